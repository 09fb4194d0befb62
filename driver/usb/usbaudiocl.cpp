// CUSBAudioCL: start and configure steps, device quirks, the DSD tag, the
// entity list and the graph helpers the rest of the driver walks.
#include "usbaudiocl.h"
#include "streaming.h"
#include "uac_defs.h"

#define AUDIO_SUBCLASS_AUDIOCONTROL 1
#define AS_GENERAL_SUBTYPE 0x01

// Longest chain of links (terminal -> unit -> ... or clock selector -> clock)
// the model accepts. Real devices stay far below; the clock operations recurse
// along these links, so the bound also bounds their stack use.
#define MAX_GRAPH_DEPTH 32

// The tag as UTF-16 code units with no terminator, so sizeof(kDsdTag) / sizeof(kDsdTag[0]) gives
// its 5 characters; ReadDsdTag compares them one by one against the characters of a string
// descriptor.
static const WCHAR kDsdTag[] = {'[', 'D', 'S', 'D', ']'};

// Every pointer starts null and slotsPerPacket at 1, so the destructor and the accessors can run
// on an object whose Start never ran or failed early.
CUSBAudioCL::CUSBAudioCL()
    : quirks(0), isDsd(0), packetTable(NULL), patternIndex(0), slotsPerPacket(1), isUac2(0),
      acInterface(NULL), acHeader(NULL), entities(NULL), streamingCount(0),
      streamingInterfaces(NULL), render(NULL), capture(NULL) {}

// Each streaming record is freed together with its data ranges before the entities go; render and
// capture only point into that list, so they are cleared, not freed.
CUSBAudioCL::~CUSBAudioCL() {
    while (streamingInterfaces) {
        StreamingInterface* si = streamingInterfaces;
        streamingInterfaces = si->next;
        FreeDataRanges(si);
        FreeStreamingInterface(si);
    }
    render = capture = NULL;
    streamingCount = 0;
    while (entities) {
        CUSBAudioEntity* e = entities;
        entities = e->next;
        delete e;
    }
}

void CUSBAudioCL::OnUrbComplete(NTSTATUS status, PURB urb, UrbContext* urbContext) {
    TraceEvents(TRACE_LEVEL_FLOW, "status 0x%08x urb %p context %p", (unsigned)status, (void*)urb,
                (void*)urbContext);
}

// ---- quirks ------------------------------------------------------------------

VOID CUSBAudioCL::TakeDeviceQuirks() {
    // The flags are looked up by vendor and product ID; AudioInterfaceClass and Configure read
    // them, so this must run before BuildModel.
    quirks = LookupDeviceQuirks(deviceDescriptor.idVendor, deviceDescriptor.idProduct);
}

UCHAR CUSBAudioCL::AudioInterfaceClass() const {
    return HasQuirk(QUIRK_VENDOR_CLASS_INTERFACES) ? USB_DEVICE_CLASS_VENDOR_SPECIFIC
                                                   : USB_DEVICE_CLASS_AUDIO;
}

ULONG CUSBAudioCL::AcTotalLength() const {
    if (!acHeader)
        return 0;
    // wTotalLength sits at byte 5 in a class 1.0 header and at byte 6 in 2.0 because bCategory
    // comes first; BuildModel checks that bLength covers the chosen structure before any caller
    // relies on this.
    return isUac2 ? UacAs<UacAcHeader2>(acHeader)->wTotalLength
                  : UacAs<UacAcHeader1>(acHeader)->wTotalLength;
}

UCHAR CUSBAudioCL::AcInterfaceNumber() const {
    return acInterface ? acInterface->bInterfaceNumber : 0;
}

// ---- start --------------------------------------------------------------------

NTSTATUS CUSBAudioCL::Start(PDEVICE_OBJECT lowerDevice_, ULONG irpPoolSize) {
    NTSTATUS status = Initialize(lowerDevice_, irpPoolSize);
    // Whatever Initialize read of the device descriptor (zeroes otherwise), so
    // that a refused device still shows its quirks.
    TakeDeviceQuirks();
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "Initialize failed 0x%08x", (unsigned)status);
        return status;
    }
    // The model is built only once Initialize has succeeded.
    return BuildModel();
}

// bLength is read only after at least two bytes are known to remain; values 0 and 1 are refused,
// so a walk that advances by p[0] always moves forward. Example: five bytes left and bLength 9
// gives FALSE.
BOOLEAN CUSBAudioCL::DescriptorFits(const UCHAR* p, const UCHAR* end, ULONG minimumLength) {
    if (!p || p >= end || (ULONG)(end - p) < 2)
        return FALSE;
    ULONG length = p[0];
    return length >= 2 && length >= minimumLength && length <= (ULONG)(end - p);
}

// Reads the audio-control interface's string and looks for the DSD tag.
static BOOLEAN ReadDsdTag(CUSBAudioCL* self, UCHAR stringIndex) {
    // String index 0 means the interface has no string, so no tag.
    if (stringIndex == 0)
        return FALSE;
    // bLength is one byte, so 256 bytes hold any string descriptor; zeroing leaves zeros behind a
    // short read.
    UCHAR buffer[256];
    RtlZeroMemory(buffer, sizeof(buffer));
    ULONG returned = 0;
    NTSTATUS status =
        self->GetStringDescriptor(stringIndex, 0x0409, buffer, sizeof(buffer), &returned);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, "interface string %u unreadable 0x%08x", stringIndex,
                    (unsigned)status);
        return FALSE;
    }
    // bLength comes from the device: never look past what was delivered.
    ULONG bytes = buffer[0];
    // The length used is the smallest of bLength, the bytes returned and the buffer size. Example:
    // bLength 12 with 8 bytes returned gives 8 bytes, that is 3 characters.
    if (returned < bytes)
        bytes = returned;
    if (bytes > sizeof(buffer))
        bytes = sizeof(buffer);
    if (bytes < 2)
        return FALSE;
    // The two header bytes are dropped and an odd trailing byte is ignored; 12 bytes give 5
    // characters, exactly one place where the tag can sit.
    ULONG chars = (bytes - 2) / 2;
    const ULONG tagChars = sizeof(kDsdTag) / sizeof(kDsdTag[0]);
    // The tag may appear anywhere in the string; with fewer than 5 characters the loop never runs
    // and the result is FALSE.
    for (ULONG i = 0; i + tagChars <= chars; ++i) {
        ULONG k = 0;
        for (; k < tagChars; ++k) {
            const UCHAR* c = buffer + 2 + 2 * (i + k);
            WCHAR ch = (WCHAR)ReadLe16(c);
            if (ch != kDsdTag[k])
                break;
        }
        if (k == tagChars)
            return TRUE;
    }
    return FALSE;
}

NTSTATUS CUSBAudioCL::BuildModel() {
    PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor();
    if (!config) {
        TraceEvents(TRACE_LEVEL_ERROR, "no configuration descriptor");
        return STATUS_NOT_SUPPORTED;
    }
    PUCHAR base = (PUCHAR)config;
    PUCHAR end = base + GetConfigurationLength();

    // The search starts at the configuration's start and matches any interface number, alternate
    // setting 0, the class chosen by quirk, the audio-control subclass and any protocol.
    acInterface = USBD_ParseConfigurationDescriptorEx(config, config, -1, 0, AudioInterfaceClass(),
                                                      AUDIO_SUBCLASS_AUDIOCONTROL, -1);
    if (!acInterface ||
        !DescriptorFits((PUCHAR)acInterface, end, sizeof(USB_INTERFACE_DESCRIPTOR))) {
        TraceEvents(TRACE_LEVEL_ERROR, "no audio-control interface");
        acInterface = NULL;
        return STATUS_NOT_SUPPORTED;
    }

    // A string that cannot be read leaves isDsd FALSE without failing the build.
    isDsd = ReadDsdTag(this, acInterface->iInterface);
    TraceEvents(TRACE_LEVEL_FLOW, "isDsd %u", isDsd);

    // The audio-control block runs up to the next interface descriptor.
    PUCHAR afterAc = (PUCHAR)acInterface + acInterface->bLength;
    PUCHAR blockEnd = end;
    // DescriptorFits with a minimum of 2 stops the walk at the configuration end or at a malformed
    // descriptor; blockEnd then stays at the configuration end.
    for (PUCHAR p = afterAc; DescriptorFits(p, end, 2); p += p[0]) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            blockEnd = p;
            break;
        }
    }

    // The class-specific header must directly follow the audio-control interface descriptor; all
    // later length checks are made against blockEnd.
    if (!DescriptorFits(afterAc, blockEnd, 3) || afterAc[1] != UAC_CS_INTERFACE_DESCRIPTOR_TYPE ||
        afterAc[2] != AC_HEADER) {
        TraceEvents(TRACE_LEVEL_ERROR, "no class-specific header after the AC interface");
        return STATUS_NOT_SUPPORTED;
    }
    // Five bytes (the head plus bcdADC) must be present before bcdADC can choose between the two
    // header layouts.
    if (afterAc[0] < FIELD_OFFSET(UacAcHeader1, wTotalLength)) {
        TraceEvents(TRACE_LEVEL_ERROR, "header too short for bcdADC");
        return STATUS_NOT_SUPPORTED;
    }
    acHeader = afterAc;
    // Any bcdADC other than 2.0 is handled with the class 1.0 layouts.
    isUac2 = UacAs<UacAcHeader1>(acHeader)->bcdADC == UAC_BCD_ADC_2_0;
    // 7 bytes for a class 1.0 header, 8 for 2.0, so that AcTotalLength reads inside the
    // descriptor.
    if (acHeader[0] < (isUac2 ? sizeof(UacAcHeader2) : sizeof(UacAcHeader1))) {
        TraceEvents(TRACE_LEVEL_ERROR, "header too short for wTotalLength");
        return STATUS_NOT_SUPPORTED;
    }
    ULONG acTotal = AcTotalLength();
    // Example: a block of 60 bytes from the header on with wTotalLength 70 is refused; this keeps
    // the entity walk limit of ParseEntities inside the configuration.
    if (acTotal > (ULONG)(blockEnd - acHeader)) {
        TraceEvents(TRACE_LEVEL_ERROR, "header wTotalLength %lu runs past the AC block",
                    (unsigned long)acTotal);
        return STATUS_NOT_SUPPORTED;
    }
    TraceEvents(TRACE_LEVEL_FLOW, "class %s, AC interface %u", isUac2 ? "2.0" : "1.0",
                acInterface->bInterfaceNumber);

    NTSTATUS status = ParseEntities();
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "entity parse failed 0x%08x", (unsigned)status);
        return status;
    }

    status = EnumStreamingInterfaces();
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "streaming interfaces failed 0x%08x", (unsigned)status);
        return status;
    }

    // Runs after both parses, since it needs the entity list and the alternate settings of each
    // interface.
    status = LinkStreamingTerminals();
    if (!NT_SUCCESS(status))
        return status;

    render = capture = NULL;
    // Only the first interface of each direction is picked; later ones of the same direction stay
    // in the list without becoming render or capture.
    for (StreamingInterface* si = streamingInterfaces; si; si = si->next) {
        if (si->isInput) {
            if (!capture)
                capture = si;
        } else if (!render) {
            render = si;
        }
    }

    // The last build made decides: a failed render build followed by a good
    // capture build still starts the device.
    status = STATUS_SUCCESS;
    // With no streaming interface in either direction the result is STATUS_SUCCESS; a failed build
    // has its ranges freed so the record holds none.
    StreamingInterface* builds[2] = {render, capture};
    for (ULONG i = 0; i < 2; ++i) {
        if (!builds[i])
            continue;
        status = BuildDataRanges(builds[i]);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, "data ranges of interface %u failed 0x%08x",
                        builds[i]->interfaceNumber, (unsigned)status);
            FreeDataRanges(builds[i]);
        }
    }
    return status;
}

NTSTATUS CUSBAudioCL::LinkStreamingTerminals() {
    for (StreamingInterface* si = streamingInterfaces; si; si = si->next) {
        // The terminal link is read only from setting 1. The check asks for 4 bytes, enough for
        // bTerminalLink, which sits at byte 3 in both class versions, so the 1.0 layout serves
        // both.
        const UCHAR* general =
            (si->alts && si->altCount > 1) ? (const UCHAR*)si->alts[1].asGeneral : NULL;
        if (!general || general[0] < FIELD_OFFSET(UacAsGeneral1, bDelay)) {
            TraceEvents(TRACE_LEVEL_ERROR, "interface %u has no AS_GENERAL in setting 1",
                        si->interfaceNumber);
            return STATUS_NOT_SUPPORTED;
        }
        UCHAR link = UacAs<UacAsGeneral1>(general)->bTerminalLink;
        CUSBAudioEntity* terminal = FindEntity(link);
        // The streaming side reads the clock and direction of a terminal; a
        // link to any other entity kind would be read as the wrong class.
        if (!terminal || !IsTerminal(terminal)) {
            TraceEvents(TRACE_LEVEL_ERROR, "interface %u links to terminal %u, none found",
                        si->interfaceNumber, link);
            return STATUS_NOT_SUPPORTED;
        }
        si->terminal = terminal;
    }
    return STATUS_SUCCESS;
}

// ---- entity parse ---------------------------------------------------------------

NTSTATUS CUSBAudioCL::AppendEntity(PUCHAR d) {
    // At least the three head bytes are needed to read the subtype.
    if (!d || d[0] < 3)
        return STATUS_INVALID_PARAMETER;
    UCHAR subtype = d[2];
    const EntitySubtype* row = FindEntitySubtype(isUac2, subtype);
    if (!row || row->action == SubtypeStop)
        return STATUS_NO_MORE_ENTRIES;
    if (row->action == SubtypeRefuse) {
        TraceEvents(TRACE_LEVEL_ERROR, "unit subtype 0x%02x not supported", subtype);
        return STATUS_NOT_IMPLEMENTED;
    }
    // The minimum can depend on the descriptor itself (see MinimumLength); a row that yields less
    // than the 4-byte entity head is treated as inconsistent too.
    ULONG minimum = row->MinimumLength(d);
    if (minimum < sizeof(UacEntityHead) || d[0] < minimum) {
        TraceEvents(TRACE_LEVEL_ERROR, "subtype 0x%02x: bLength %u inconsistent (needs %lu)",
                    subtype, d[0], (unsigned long)minimum);
        return STATUS_NOT_SUPPORTED;
    }
    CUSBAudioEntity* e = row->create(this, d);
    if (!e)
        return STATUS_INSUFFICIENT_RESOURCES;
    e->Dump();
    // Appending at the tail keeps descriptor order, which FindEntity and CheckGraph rely on when
    // they take the first entity with an ID.
    CUSBAudioEntity** tail = &entities;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::ParseEntities() {
    if (!acHeader)
        return STATUS_NOT_SUPPORTED;
    PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor();
    PUCHAR base = (PUCHAR)config;
    ULONG configLength = GetConfigurationLength();
    // The entity block ends wTotalLength bytes after the header; descriptors past it belong to the
    // streaming interfaces.
    PUCHAR limit = acHeader + AcTotalLength();

    PUCHAR position = acHeader + acHeader[0];
    for (;;) {
        if (position >= base + configLength)
            break;
        // Finds the next class-specific interface descriptor at or after position, skipping any
        // other descriptor type.
        PUCHAR d = (PUCHAR)USBD_ParseDescriptors(config, configLength, position,
                                                 UAC_CS_INTERFACE_DESCRIPTOR_TYPE);
        if (!d || d >= limit)
            break;
        if (!DescriptorFits(d, base + configLength, 3))
            break;
        NTSTATUS added = AppendEntity(d);
        if (added == STATUS_NO_MORE_ENTRIES)
            break;
        // Running out of memory ends the walk but keeps the entities made so far; they are still
        // resolved and checked.
        if (added == STATUS_INSUFFICIENT_RESOURCES) {
            TraceEvents(TRACE_LEVEL_ERROR, "out of memory, walk stops");
            break;
        }
        if (!NT_SUCCESS(added))
            return added;
        position = d + d[0];
    }

    NTSTATUS status = STATUS_SUCCESS;
    // Every entity is resolved; the status kept is that of the last entity in the list.
    for (CUSBAudioEntity* e = entities; e; e = e->next)
        status = e->Resolve();
    if (!NT_SUCCESS(status))
        return status;
    return CheckGraph();
}

// The IDs an entity links to (sources and clocks), for the graph check.
static ULONG EntityLinks(CUSBAudioCL* self, CUSBAudioEntity* e, UCHAR* ids, ULONG room) {
    const EntitySubtype* row = FindEntitySubtype(self->IsUac2(), e->GetSubtype());
    return row && row->links ? row->links(e, ids, room) : 0;
}

NTSTATUS CUSBAudioCL::CheckGraph() {
    ULONG count = 0;
    for (CUSBAudioEntity* e = entities; e; e = e->next)
        ++count;
    if (count == 0)
        return STATUS_SUCCESS;

    // Links go through FindEntity (the first entity with an ID), so each ID
    // maps to one node. Repeatedly peel off the entities nothing links to:
    // what remains sits on a cycle; the number of rounds is the longest chain.
    ULONG* incoming =
        (ULONG*)ExAllocatePoolWithTag(NonPagedPoolNx, count * sizeof(ULONG) * 2, USBCL_POOL_TAG);
    if (!incoming)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG* removed = incoming + count;
    RtlZeroMemory(incoming, count * sizeof(ULONG) * 2);

    LONG indexOfId[256];
    for (ULONG i = 0; i < 256; ++i)
        indexOfId[i] = -1;
    {
        ULONG i = 0;
        for (CUSBAudioEntity* e = entities; e; e = e->next, ++i) {
            LONG id = e->GetId();
            // Only the first entity with an ID is indexed, matching FindEntity; a later duplicate
            // gets no incoming links and is peeled in the first round.
            if (id >= 0 && id < 256 && indexOfId[id] < 0)
                indexOfId[id] = (LONG)i;
        }
    }

    UCHAR ids[256];
    for (CUSBAudioEntity* e = entities; e; e = e->next) {
        ULONG n = EntityLinks(this, e, ids, sizeof(ids));
        for (ULONG k = 0; k < n; ++k)
            if (indexOfId[ids[k]] >= 0)
                ++incoming[indexOfId[ids[k]]];
    }

    ULONG remaining = count;
    ULONG rounds = 0;
    NTSTATUS status = STATUS_SUCCESS;
    while (remaining) {
        // Mark this round's entities first so that a chain is peeled one link per round.
        ULONG peeled = 0;
        ULONG i = 0;
        for (CUSBAudioEntity* e = entities; e; e = e->next, ++i) {
            if (!removed[i] && incoming[i] == 0) {
                // removed holds the round number plus one, so 0 means still present; marking every
                // peelable entity before any decrement makes an entity freed in this round wait
                // for the next. In the example, the three entities peel in rounds 1, 2 and 3.
                removed[i] = rounds + 1;
                ++peeled;
            }
        }
        // No entity without incoming links while some remain means every remaining one is on or
        // behind a cycle, for example a unit A sourcing B while B sources A.
        if (peeled == 0) {
            TraceEvents(TRACE_LEVEL_ERROR, "the entity graph has a cycle");
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        // A chain of exactly MAX_GRAPH_DEPTH entities passes; one more is refused.
        if (++rounds > MAX_GRAPH_DEPTH) {
            TraceEvents(TRACE_LEVEL_ERROR, "entity chain deeper than %u", MAX_GRAPH_DEPTH);
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        i = 0;
        for (CUSBAudioEntity* e = entities; e; e = e->next, ++i) {
            if (removed[i] != rounds)
                continue;
            ULONG n = EntityLinks(this, e, ids, sizeof(ids));
            for (ULONG k = 0; k < n; ++k)
                if (indexOfId[ids[k]] >= 0)
                    --incoming[indexOfId[ids[k]]];
        }
        remaining -= peeled;
    }
    ExFreePool(incoming);
    return status;
}

// ---- graph helpers -----------------------------------------------------------------

CUSBAudioEntity* CUSBAudioCL::FindEntity(LONG id) {
    // The first entity in list order with the ID wins.
    for (CUSBAudioEntity* e = entities; e; e = e->next)
        if (e->GetId() == id)
            return e;
    return NULL;
}

BOOLEAN CUSBAudioCL::IsTerminal(CUSBAudioEntity* entity) {
    if (!entity)
        return FALSE;
    UCHAR subtype = entity->GetSubtype();
    return subtype == AC_INPUT_TERMINAL || subtype == AC_OUTPUT_TERMINAL;
}

BOOLEAN CUSBAudioCL::IsUnit(CUSBAudioEntity* entity) {
    if (!entity || IsTerminal(entity))
        return FALSE;
    // Class 1.0 has no clock entities, so every non-terminal is a unit; class 2.0 also leaves out
    // its clock subtypes.
    if (!isUac2)
        return TRUE;
    UCHAR subtype = entity->GetSubtype();
    return subtype != AC2_CLOCK_SOURCE && subtype != AC2_CLOCK_SELECTOR &&
           subtype != AC2_CLOCK_MULTIPLIER;
}

USHORT CUSBAudioCL::GetTerminalType(CUSBAudioEntity* terminal) {
    if (!terminal || !terminal->descriptor || !IsTerminal(terminal))
        return UAC_TERMINAL_USB_UNDEFINED;
    // The cast is valid because IsTerminal has checked the subtype.
    return static_cast<CUSBAudioTerminal*>(terminal)->GetTerminalType();
}

BOOLEAN CUSBAudioCL::IsInputTerminal(CUSBAudioEntity* terminal) {
    return terminal && terminal->GetSubtype() == AC_INPUT_TERMINAL;
}

ULONG CUSBAudioCL::CountTerminals() {
    ULONG n = 0;
    for (CUSBAudioEntity* e = entities; e; e = e->next)
        if (IsTerminal(e))
            ++n;
    return n;
}

CUSBAudioEntity* CUSBAudioCL::NextEntity(CUSBAudioEntity* after, EntityFilter filter) {
    // Passing the entity last returned continues the iteration, so a caller loops with e =
    // NextEntity(e, filter) until null.
    for (CUSBAudioEntity* e = after ? after->next : entities; e; e = e->next) {
        switch (filter) {
        case EntityFilterAll:
            return e;
        case EntityFilterTerminals:
            if (IsTerminal(e))
                return e;
            break;
        case EntityFilterUnits:
            if (IsUnit(e))
                return e;
            break;
        }
    }
    return NULL;
}

CUSBAudioClock* CUSBAudioCL::TerminalClock(StreamingInterface* si) {
    if (!si || !IsTerminal(si->terminal))
        return NULL;
    // The clock pointer is returned as the terminal holds it and may be null.
    return static_cast<CUSBAudioTerminal*>(si->terminal)->clock;
}

CUSBAudioClock* CUSBAudioCL::GetStreamClock(BOOLEAN isInput) {
    return TerminalClock(isInput ? capture : render);
}

// ---- configure ----------------------------------------------------------------------

NTSTATUS CUSBAudioCL::Configure() {
    if (!acInterface) {
        TraceEvents(TRACE_LEVEL_ERROR, "called before a successful Start");
        return STATUS_INVALID_DEVICE_STATE;
    }
    PUSBD_INTERFACE_LIST_ENTRY list = NULL;
    LONG count = 0;
    if (HasQuirk(QUIRK_SELECT_ALL_INTERFACES)) {
        list = CreateInterfaceList(&count);
    } else {
        // Two entries beyond the streaming count: one for the audio-control interface and at least
        // one zeroed entry that ends the list.
        ULONG entries = 2 + (ULONG)(streamingCount > 0 ? streamingCount : 0);
        list = (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(
            NonPagedPoolNx, entries * sizeof(USBD_INTERFACE_LIST_ENTRY), USBCL_POOL_TAG);
        if (list) {
            RtlZeroMemory(list, entries * sizeof(USBD_INTERFACE_LIST_ENTRY));
            list[count++].InterfaceDescriptor = acInterface;
            // The count + 1 < entries bound keeps the last entry zero. Example: two streaming
            // interfaces give 4 entries, 3 filled and list[3] zero.
            for (StreamingInterface* si = streamingInterfaces; si && (ULONG)count + 1 < entries;
                 si = si->next) {
                if (si->alts && si->alts[0].interfaceDescriptor)
                    list[count++].InterfaceDescriptor = si->alts[0].interfaceDescriptor;
            }
        }
    }
    if (!list) {
        TraceEvents(TRACE_LEVEL_ERROR, "no interface list");
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // The list is freed as soon as the request returns, whether it succeeded or not.
    NTSTATUS status = ConfigurationRequest(list, count);
    ExFreePool(list);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "configuration request failed 0x%08x", (unsigned)status);
        return status;
    }

    for (StreamingInterface* si = streamingInterfaces; si; si = si->next) {
        si->currentAlt = 0;
        // Every streaming interface is put back on setting 0 after configuration; a failure is
        // only traced and does not stop Configure.
        NTSTATUS s = SelectAlternate(si->interfaceNumber, 0);
        if (!NT_SUCCESS(s))
            TraceEvents(TRACE_LEVEL_WARNING, "interface %u setting 0: 0x%08x", si->interfaceNumber,
                        (unsigned)s);
    }
    // Pipes are bound only after the configuration has been selected and every interface set to
    // setting 0.
    return BindPipes();
}
