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

UCHAR CUSBAudioEntity::Byte(ULONG offset) const {
    if (!descriptor || offset >= descriptor[0])
        return 0;
    return descriptor[offset];
}

VOID CUSBAudioEntity::Dump() {
    AC_TRACE(AC_TRACE_FLOW, "bLength %u bDescriptorType 0x%02x subtype 0x%02x id %u", Byte(0),
             Byte(1), Byte(2), Byte(3));
}

LONG CUSBAudioEntity::GetId() {
    return Byte(3);
}

ULONG CUSBAudioEntity::MinimumLength(BOOLEAN isUac2, UCHAR subtype, const UCHAR* d) {
    // d is known to hold at least 3 bytes and bLength bytes in all.
    const ULONG length = d[0];
    if (isUac2) {
        switch (subtype) {
        case AC2_CLOCK_SOURCE:
            return 8;
        case AC2_CLOCK_SELECTOR:
            // The pin count comes first; the source IDs follow it.
            return length < 5 ? 5 : 5 + (ULONG)d[4];
        case AC_INPUT_TERMINAL:
            return 17;
        case AC_OUTPUT_TERMINAL:
            return 12;
        case AC_FEATURE_UNIT:
            // Header, the master channel's 4-byte controls and iFeature.
            return 10;
        default:
            return 0;
        }
    }
    switch (subtype) {
    case AC_INPUT_TERMINAL:
        return 12;
    case AC_OUTPUT_TERMINAL:
        return 9;
    case AC_FEATURE_UNIT: {
        // bControlSize 0 would leave no room for any control and divide by zero
        // when the channels are counted.
        if (length < 6 || d[5] == 0)
            return 0x100;
        return 7 + (ULONG)d[5];
    }
    case AC1_PROCESSING_UNIT:
        return 4;
    default:
        return 0;
    }
}

NTSTATUS CUSBAudioEntity::FormatName(PCHAR buffer, ULONG size, const char* prefix) {
    if (!buffer || size == 0)
        return STATUS_INVALID_PARAMETER;
    char text[32];
    ULONG n = 0;
    while (*prefix && n < sizeof(text) - 16)
        text[n++] = *prefix++;
    text[n++] = '(';
    LONG id = GetId();
    ULONG value;
    if (id < 0) {
        text[n++] = '-';
        value = (ULONG)(-(LONGLONG)id);
    } else {
        value = (ULONG)id;
    }
    char digits[12];
    ULONG d = 0;
    do {
        digits[d++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (d)
        text[n++] = digits[--d];
    text[n++] = ')';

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
        AC_TRACE(AC_TRACE_ERROR, "clock entity on a class 1.0 device");
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSource::GetName(PCHAR buffer, ULONG size) {
    return FormatName(buffer, size, "ClockSource");
}

LONG CUSBAudioClockSource::GetSourceId(ULONG) {
    return -1;
}

CUSBAudioClockSelector::CUSBAudioClockSelector(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioClock(owner_, descriptor_) {}

NTSTATUS CUSBAudioClockSelector::Resolve() {
    if (!owner->IsUac2()) {
        AC_TRACE(AC_TRACE_ERROR, "clock entity on a class 1.0 device");
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSelector::GetName(PCHAR buffer, ULONG size) {
    return FormatName(buffer, size, "ClockSelector");
}

LONG CUSBAudioClockSelector::GetSourceId(ULONG pin) {
    if (pin >= InputPins())
        return -1;
    return Byte(5 + pin);
}

CUSBAudioClock* CUSBAudioClockSelector::PinClock(ULONG pin) {
    if (pin == 0 || pin > InputPins())
        return NULL;
    CUSBAudioEntity* e = owner->FindEntity(GetSourceId(pin - 1));
    if (!e || (e->GetSubtype() != AC2_CLOCK_SOURCE && e->GetSubtype() != AC2_CLOCK_SELECTOR)) {
        AC_TRACE(AC_TRACE_ERROR, "selector %ld pin %lu names no clock", (long)GetId(),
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
    CUSBAudioEntity* e = owner->FindEntity(id);
    if (!e || (e->GetSubtype() != AC2_CLOCK_SOURCE && e->GetSubtype() != AC2_CLOCK_SELECTOR))
        return NULL;
    return static_cast<CUSBAudioClock*>(e);
}

CUSBAudioInputTerminal::CUSBAudioInputTerminal(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioTerminal(owner_, descriptor_) {}

NTSTATUS CUSBAudioInputTerminal::Resolve() {
    if (!owner->IsUac2()) {
        clock = NULL;
        return STATUS_SUCCESS;
    }
    clock = FindClock(owner, GetClockSourceId());
    if (!clock) {
        AC_TRACE(AC_TRACE_ERROR, "IT(%ld): clock %ld not found", (long)GetId(),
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

LONG CUSBAudioInputTerminal::GetClockSourceId() {
    return owner->IsUac2() ? Byte(7) : -1;
}

CUSBAudioOutputTerminal::CUSBAudioOutputTerminal(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioTerminal(owner_, descriptor_), source(NULL) {}

NTSTATUS CUSBAudioOutputTerminal::Resolve() {
    source = owner->FindEntity(GetSourceId(0));
    if (!source) {
        AC_TRACE(AC_TRACE_ERROR, "OT(%ld): source %ld not found", (long)GetId(),
                 (long)GetSourceId(0));
        return STATUS_NOT_SUPPORTED;
    }
    if (!owner->IsUac2()) {
        clock = NULL;
        return STATUS_SUCCESS;
    }
    clock = FindClock(owner, GetClockSourceId());
    if (!clock) {
        AC_TRACE(AC_TRACE_ERROR, "OT(%ld): clock %ld not found", (long)GetId(),
                 (long)GetClockSourceId());
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioOutputTerminal::GetName(PCHAR buffer, ULONG size) {
    return FormatName(buffer, size, "OT");
}

LONG CUSBAudioOutputTerminal::GetSourceId(ULONG) {
    return Byte(7);
}

LONG CUSBAudioOutputTerminal::GetClockSourceId() {
    return owner->IsUac2() ? Byte(8) : -1;
}

// ---- units ------------------------------------------------------------------

CUSBAudioFeatureUnit::CUSBAudioFeatureUnit(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioEntity(owner_, descriptor_), source(NULL) {}

NTSTATUS CUSBAudioFeatureUnit::Resolve() {
    source = owner->FindEntity(GetSourceId(0));
    if (!source) {
        AC_TRACE(AC_TRACE_ERROR, "Feature(%ld): source %ld not found", (long)GetId(),
                 (long)GetSourceId(0));
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioFeatureUnit::GetName(PCHAR buffer, ULONG size) {
    return FormatName(buffer, size, "Feature");
}

LONG CUSBAudioFeatureUnit::GetSourceId(ULONG) {
    return Byte(4);
}

CUSBAudioProcessingUnit::CUSBAudioProcessingUnit(CUSBAudioCL* owner_, PUCHAR descriptor_)
    : CUSBAudioEntity(owner_, descriptor_) {}

NTSTATUS CUSBAudioProcessingUnit::Resolve() {
    AC_TRACE(AC_TRACE_ERROR, "Processing(%ld) is not supported", (long)GetId());
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUSBAudioProcessingUnit::GetName(PCHAR buffer, ULONG size) {
    return FormatName(buffer, size, "Processing");
}

LONG CUSBAudioProcessingUnit::GetSourceId(ULONG) {
    return -1;
}
