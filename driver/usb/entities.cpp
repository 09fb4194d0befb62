// Entity objects of the audio-control graph: construction, links, names.
// The clock operations that talk to the device live with the other class
// requests in classreq.cpp.
#include "usbaudiocl.h"

void* CUSBAudioEntity::operator new(size_t size) noexcept {
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, size, USBCL_POOL_TAG);
    if (p)
        RtlZeroMemory(p, size);
    return p;
}

void CUSBAudioEntity::operator delete(void* p) {
    if (p)
        ExFreePool(p);
}

CUSBAudioEntity::CUSBAudioEntity(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : next(NULL), descriptor(descriptor_), owner(owner_) {}

CUSBAudioEntity::~CUSBAudioEntity() {}

// bLength at offset 0 bounds every read. With bLength 8, offsets 0 to 7 return the descriptor byte
// and offset 8 or more returns 0, as does a null descriptor. A real zero byte and an out-of-range
// offset look the same to callers.
UCHAR CUSBAudioEntity::Byte(ULONG offset) const {
    if (!descriptor || offset >= descriptor[0])
        return 0;
    return descriptor[offset];
}

// Going through Byte means a descriptor shorter than 4 bytes prints zeros for the missing fields
// instead of reading past bLength.
VOID CUSBAudioEntity::Dump() {
    TraceEvents(TRACE_LEVEL_FLOW, "bLength %u bDescriptorType 0x%02x subtype 0x%02x id %u", Byte(0),
                Byte(1), Byte(2), Byte(3));
}

// The ID is the byte at offset 3. It is 0 when bLength is 3 or less, so it is never negative here,
// though overrides and FormatName allow for a negative ID.
LONG CUSBAudioEntity::GetId() {
    return Byte(3);
}

// size 0 is rejected first because the later size - 1 would wrap to 0xFFFFFFFF. In the worst case
// text holds 16 prefix characters, then '(', '-', 10 digits and ')', which is 29 of its 32 bytes.
// text is never terminated itself: the terminator is written only into buffer.
NTSTATUS CUSBAudioEntity::FormatName(PCHAR buffer, ULONG size, const char* prefix) {
    if (!buffer || size == 0)
        return STATUS_INVALID_PARAMETER;
    char text[32];
    ULONG n = 0;
    // Stopping at 16 characters keeps room for the 13 characters that can follow the prefix.
    while (*prefix && n < sizeof(text) - 16)
        text[n++] = *prefix++;
    text[n++] = '(';
    LONG id = GetId();
    ULONG value;
    if (id < 0) {
        text[n++] = '-';
        // The negation is done in 64 bits so that an ID of -2147483648 becomes 2147483648, which
        // fits a ULONG, instead of overflowing a LONG.
        value = (ULONG)(-(LONGLONG)id);
    } else {
        value = (ULONG)id;
    }
    char digits[12];
    ULONG d = 0;
    // A do-while emits at least one digit, so ID 0 gives "0". Digits come out least significant
    // first; for 42 digits holds '2','4' and the loop below copies them back as "42".
    do {
        digits[d++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (d)
        text[n++] = digits[--d];
    text[n++] = ')';

    // One byte is always left for the terminator. For "ClockSource(5)" (n = 14) with size 10, 9
    // characters "ClockSour" are copied and STATUS_BUFFER_OVERFLOW is returned. With size 15 all
    // 14 characters fit and the call succeeds.
    ULONG copy = n < size - 1 ? n : size - 1;
    RtlCopyMemory(buffer, text, copy);
    buffer[copy] = 0;
    return copy < n ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// ---- clocks ----------------------------------------------------------------

CUSBAudioClock::CUSBAudioClock(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioEntity(owner_, descriptor_) {}

CUSBAudioClockSource::CUSBAudioClockSource(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioClock(owner_, descriptor_) {}

NTSTATUS CUSBAudioClockSource::Resolve() {
    if (!owner->IsUac2()) {
        TraceEvents(TRACE_LEVEL_ERROR, "clock entity on a class 1.0 device");
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSource::GetName(PCHAR buffer, ULONG size) {
    return FormatName(buffer, size, "ClockSource");
}

// A clock source has no inputs, so every pin gives -1.
LONG CUSBAudioClockSource::GetSourceId(ULONG) {
    return -1;
}

CUSBAudioClockSelector::CUSBAudioClockSelector(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioClock(owner_, descriptor_) {}

NTSTATUS CUSBAudioClockSelector::Resolve() {
    if (!owner->IsUac2()) {
        TraceEvents(TRACE_LEVEL_ERROR, "clock entity on a class 1.0 device");
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSelector::GetName(PCHAR buffer, ULONG size) {
    return FormatName(buffer, size, "ClockSelector");
}

// The source IDs follow the fixed head, one byte per pin. With bNrInPins 3, pins 0 to 2 read bytes
// head+0 to head+2 and pin 3 gives -1. ClockSelectorLength required bLength to cover these bytes
// at creation.
LONG CUSBAudioClockSelector::GetSourceId(ULONG pin) {
    if (pin >= InputPins())
        return -1;
    return Byte(sizeof(UacClockSelector2) + pin);
}

// Pins are counted from 1 here but from 0 in GetSourceId, so pin 1 reads GetSourceId(0). Pin 0 and
// pins above bNrInPins give null.
CUSBAudioClock* CUSBAudioClockSelector::PinClock(ULONG pin) {
    if (pin == 0 || pin > InputPins())
        return NULL;
    CUSBAudioEntity* e = owner->FindEntity(GetSourceId(pin - 1));
    // The subtype check is what makes the static_cast below valid: the subtype table creates these
    // two subtypes only as CUSBAudioClockSource and CUSBAudioClockSelector.
    if (!e || (e->GetSubtype() != AC2_CLOCK_SOURCE && e->GetSubtype() != AC2_CLOCK_SELECTOR)) {
        TraceEvents(TRACE_LEVEL_ERROR, "selector %ld pin %lu names no clock", (long)GetId(),
                    (unsigned long)pin);
        return NULL;
    }
    return static_cast<CUSBAudioClock*>(e);
}

// ---- terminals --------------------------------------------------------------

CUSBAudioTerminal::CUSBAudioTerminal(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioEntity(owner_, descriptor_), clock(NULL) {}

// The clock entity with the given ID, or null when there is none or the ID
// names something that is not a clock.
static CUSBAudioClock* FindClock(CUSBAudioCL* owner, LONG id) {
    // This is the same subtype test as PinClock, shared by both terminal kinds.
    CUSBAudioEntity* e = owner->FindEntity(id);
    if (!e || (e->GetSubtype() != AC2_CLOCK_SOURCE && e->GetSubtype() != AC2_CLOCK_SELECTOR))
        return NULL;
    return static_cast<CUSBAudioClock*>(e);
}

CUSBAudioInputTerminal::CUSBAudioInputTerminal(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioTerminal(owner_, descriptor_) {}

// A class 1.0 terminal has no clock field, so clock stays null and resolution succeeds. On class
// 2.0 a bCSourceID that names no clock source or selector fails the entity.
NTSTATUS CUSBAudioInputTerminal::Resolve() {
    if (!owner->IsUac2()) {
        clock = NULL;
        return STATUS_SUCCESS;
    }
    clock = FindClock(owner, GetClockSourceId());
    if (!clock) {
        TraceEvents(TRACE_LEVEL_ERROR, "IT(%ld): clock %ld not found", (long)GetId(),
                    (long)GetClockSourceId());
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioInputTerminal::GetName(PCHAR buffer, ULONG size) {
    return FormatName(buffer, size, "IT");
}

LONG CUSBAudioInputTerminal::GetSourceId(ULONG) {
    return -1;
}

// Returns -1 on class 1.0, whose input-terminal descriptor has no clock field.
LONG CUSBAudioInputTerminal::GetClockSourceId() {
    return owner->IsUac2() ? As<UacInputTerminal2>()->bCSourceID : -1;
}

CUSBAudioOutputTerminal::CUSBAudioOutputTerminal(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioTerminal(owner_, descriptor_), source(NULL) {}

// The source is needed in both class versions and is checked first. If it is missing, the call
// returns before clock is assigned.
NTSTATUS CUSBAudioOutputTerminal::Resolve() {
    source = owner->FindEntity(GetSourceId(0));
    if (!source) {
        TraceEvents(TRACE_LEVEL_ERROR, "OT(%ld): source %ld not found", (long)GetId(),
                    (long)GetSourceId(0));
        return STATUS_NOT_SUPPORTED;
    }
    if (!owner->IsUac2()) {
        clock = NULL;
        return STATUS_SUCCESS;
    }
    clock = FindClock(owner, GetClockSourceId());
    if (!clock) {
        TraceEvents(TRACE_LEVEL_ERROR, "OT(%ld): clock %ld not found", (long)GetId(),
                    (long)GetClockSourceId());
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioOutputTerminal::GetName(PCHAR buffer, ULONG size) {
    return FormatName(buffer, size, "OT");
}

// bSourceID sits at the same place in both class versions.
LONG CUSBAudioOutputTerminal::GetSourceId(ULONG) {
    return As<UacOutputTerminal1>()->bSourceID;
}

LONG CUSBAudioOutputTerminal::GetClockSourceId() {
    return owner->IsUac2() ? As<UacOutputTerminal2>()->bCSourceID : -1;
}

// ---- units ------------------------------------------------------------------

CUSBAudioFeatureUnit::CUSBAudioFeatureUnit(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioEntity(owner_, descriptor_), source(NULL) {}

// A feature unit resolves only its single upstream entity.
NTSTATUS CUSBAudioFeatureUnit::Resolve() {
    source = owner->FindEntity(GetSourceId(0));
    if (!source) {
        TraceEvents(TRACE_LEVEL_ERROR, "Feature(%ld): source %ld not found", (long)GetId(),
                    (long)GetSourceId(0));
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioFeatureUnit::GetName(PCHAR buffer, ULONG size) {
    return FormatName(buffer, size, "Feature");
}

// Reads bSourceID through the class 1.0 layout for both versions.
LONG CUSBAudioFeatureUnit::GetSourceId(ULONG) {
    return As<UacFeatureUnit1>()->bSourceID;
}

CUSBAudioProcessingUnit::CUSBAudioProcessingUnit(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioEntity(owner_, descriptor_) {}

// Resolve always fails, although the class 1.0 table still creates this entity and lets it pass
// the length check.
NTSTATUS CUSBAudioProcessingUnit::Resolve() {
    TraceEvents(TRACE_LEVEL_ERROR, "Processing(%ld) is not supported", (long)GetId());
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUSBAudioProcessingUnit::GetName(PCHAR buffer, ULONG size) {
    return FormatName(buffer, size, "Processing");
}

LONG CUSBAudioProcessingUnit::GetSourceId(ULONG) {
    return -1;
}

// ---- the subtype table ---------------------------------------------------------

namespace {

// operator new is noexcept, so a failed pool allocation makes this return null without running the
// constructor. Callers must check the result.
template <typename T> CUSBAudioEntity* Create(CUSBAudioCL* owner, PUCHAR d) {
    return new T(owner, d);
}

// Clock selector: the pin count, then that many source IDs.
ULONG ClockSelectorLength(const UCHAR* d) {
    // If bLength is shorter than the head, returning the head makes the length check fail without
    // reading bNrInPins. Otherwise 3 pins give head + 3.
    const ULONG head = sizeof(UacClockSelector2);
    return d[0] < head ? head : head + UacAs<UacClockSelector2>(d)->bNrInPins;
}

// Class 1.0 feature unit: the master channel's controls and iFeature after the
// head. bControlSize 0 would leave no room for any control and divide by zero
// when the channels are counted, so no bLength is enough for it.
ULONG FeatureUnit1Length(const UCHAR* d) {
    // Returning 0x100 fails every check, because bLength is a single byte and at most 255. For
    // bControlSize 2 the result is the head + 2 + 1.
    if (d[0] < sizeof(UacFeatureUnit1) || UacAs<UacFeatureUnit1>(d)->bControlSize == 0)
        return 0x100;
    return sizeof(UacFeatureUnit1) + UacAs<UacFeatureUnit1>(d)->bControlSize + 1;
}

// The ID is truncated to a byte. room 0 writes nothing and reports 0 IDs.
ULONG SourceLink(CUSBAudioEntity* e, UCHAR* ids, ULONG room) {
    if (room == 0)
        return 0;
    ids[0] = (UCHAR)e->GetSourceId(0);
    return 1;
}

ULONG ClockLink(CUSBAudioEntity* e, UCHAR* ids, ULONG room) {
    if (room == 0)
        return 0;
    // This is used only in rows for terminal subtypes, which are created as CUSBAudioTerminal
    // subclasses, so the cast holds. On a class 1.0 terminal the -1 would become 0xFF.
    ids[0] = (UCHAR) static_cast<CUSBAudioTerminal*>(e)->GetClockSourceId();
    return 1;
}

ULONG SourceAndClockLinks(CUSBAudioEntity* e, UCHAR* ids, ULONG room) {
    ULONG n = SourceLink(e, ids, room);
    // n is at most room, so room - n cannot wrap. With room 1 only the source ID is written and
    // the clock call gets room 0.
    return n + ClockLink(e, ids + n, room - n);
}

ULONG SelectorLinks(CUSBAudioEntity* e, UCHAR* ids, ULONG room) {
    CUSBAudioClockSelector* s = static_cast<CUSBAudioClockSelector*>(e);
    ULONG n = 0;
    // Source IDs are written in pin order, stopping at room or at bNrInPins, whichever comes
    // first.
    for (ULONG pin = 0; pin < s->InputPins() && n < room; ++pin)
        ids[n++] = (UCHAR)s->GetSourceId(pin);
    return n;
}

// Feature unit, class 2.0: the head, the master channel's 4-byte controls and iFeature.
const ULONG FeatureUnit2Length = sizeof(UacFeatureUnit2) + 4 + 1;
// Processing unit, class 1.0: the entity reads no more than its ID.
const ULONG ProcessingUnit1Length = sizeof(UacEntityHead);

// AC1_PROCESSING_UNIT and AC2_EFFECT_UNIT share the value 0x07, and AC1_EXTENSION_UNIT and
// AC2_PROCESSING_UNIT share 0x08. The uac2 column is what keeps them apart. Rows with a validator
// leave fixedLength at 0. Refuse rows carry no create or links function. Any subtype without a
// row, such as AC_HEADER, is looked up as null.
const EntitySubtype EntitySubtypes[] = {
    // uac2  subtype                    action         length / validator
    {FALSE, AC_INPUT_TERMINAL, SubtypeCreate, sizeof(UacInputTerminal1), NULL,
     Create<CUSBAudioInputTerminal>, NULL},
    {FALSE, AC_OUTPUT_TERMINAL, SubtypeCreate, sizeof(UacOutputTerminal1), NULL,
     Create<CUSBAudioOutputTerminal>, SourceLink},
    {FALSE, AC_MIXER_UNIT, SubtypeRefuse, 0, NULL, NULL, NULL},
    {FALSE, AC_SELECTOR_UNIT, SubtypeRefuse, 0, NULL, NULL, NULL},
    {FALSE, AC_FEATURE_UNIT, SubtypeCreate, 0, FeatureUnit1Length, Create<CUSBAudioFeatureUnit>,
     SourceLink},
    {FALSE, AC1_PROCESSING_UNIT, SubtypeCreate, ProcessingUnit1Length, NULL,
     Create<CUSBAudioProcessingUnit>, NULL},
    {FALSE, AC1_EXTENSION_UNIT, SubtypeRefuse, 0, NULL, NULL, NULL},

    {TRUE, AC_INPUT_TERMINAL, SubtypeCreate, sizeof(UacInputTerminal2), NULL,
     Create<CUSBAudioInputTerminal>, ClockLink},
    {TRUE, AC_OUTPUT_TERMINAL, SubtypeCreate, sizeof(UacOutputTerminal2), NULL,
     Create<CUSBAudioOutputTerminal>, SourceAndClockLinks},
    {TRUE, AC_MIXER_UNIT, SubtypeRefuse, 0, NULL, NULL, NULL},
    {TRUE, AC_SELECTOR_UNIT, SubtypeRefuse, 0, NULL, NULL, NULL},
    {TRUE, AC_FEATURE_UNIT, SubtypeCreate, FeatureUnit2Length, NULL, Create<CUSBAudioFeatureUnit>,
     SourceLink},
    {TRUE, AC2_EFFECT_UNIT, SubtypeRefuse, 0, NULL, NULL, NULL},
    {TRUE, AC2_PROCESSING_UNIT, SubtypeRefuse, 0, NULL, NULL, NULL},
    {TRUE, AC2_EXTENSION_UNIT, SubtypeRefuse, 0, NULL, NULL, NULL},
    {TRUE, AC2_CLOCK_SOURCE, SubtypeCreate, sizeof(UacClockSource2), NULL,
     Create<CUSBAudioClockSource>, NULL},
    {TRUE, AC2_CLOCK_SELECTOR, SubtypeCreate, 0, ClockSelectorLength,
     Create<CUSBAudioClockSelector>, SelectorLinks},
    {TRUE, AC2_CLOCK_MULTIPLIER, SubtypeRefuse, 0, NULL, NULL, NULL},
    {TRUE, AC2_SAMPLE_RATE_CONVERTER, SubtypeRefuse, 0, NULL, NULL, NULL},
};

} // namespace

// Both flags are normalised with != FALSE, so any nonzero isUac2 matches the TRUE rows. The scan
// returns the first matching row.
const EntitySubtype* FindEntitySubtype(BOOLEAN isUac2, UCHAR subtype) {
    for (const EntitySubtype& row : EntitySubtypes)
        if ((row.uac2 != FALSE) == (isUac2 != FALSE) && row.subtype == subtype)
            return &row;
    return NULL;
}
