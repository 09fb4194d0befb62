// CUSBAudioCL: start and configure steps, device quirks, the DSD tag, the
// entity list and the graph helpers the rest of the driver walks.
#include "usbaudiocl.h"
#include "streaming.h"
#include "uac_defs.h"

// Devices that need special handling, keyed on the device descriptor.
#define VENDOR_CLASS_QUIRK_VID 0x1686
#define VENDOR_CLASS_QUIRK_PID 0x00DD
#define SELECT_ALL_QUIRK_VID 0x20B1
#define SELECT_ALL_QUIRK_PID 0x0002

#define AUDIO_SUBCLASS_AUDIOCONTROL 1
#define AS_GENERAL_SUBTYPE 0x01

// Longest chain of links (terminal -> unit -> ... or clock selector -> clock)
// the model accepts. Real devices stay far below; the clock operations recurse
// along these links, so the bound also bounds their stack use.
#define MAX_GRAPH_DEPTH 32

static const WCHAR kDsdTag[] = {'[', 'D', 'S', 'D', ']'};

CUSBAudioCL::CUSBAudioCL()
    : isDsd(0), packetTable(NULL), patternIndex(0), slotsPerPacket(1), isUac2(0), acInterface(NULL),
      acHeader(NULL), entities(NULL), streamingCount(0), streamingInterfaces(NULL), render(NULL),
      capture(NULL) {}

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
    AC_TRACE(AC_TRACE_FLOW, "status 0x%08x urb %p context %p", (unsigned)status, (void*)urb,
             (void*)urbContext);
}

// ---- quirks ------------------------------------------------------------------

BOOLEAN CUSBAudioCL::IsVendorClassQuirk() const {
    const USB_DEVICE_DESCRIPTOR* d = GetDeviceDescriptor();
    return d->idVendor == VENDOR_CLASS_QUIRK_VID && d->idProduct == VENDOR_CLASS_QUIRK_PID;
}

BOOLEAN CUSBAudioCL::SelectsEveryInterface() const {
    const USB_DEVICE_DESCRIPTOR* d = GetDeviceDescriptor();
    return IsVendorClassQuirk() ||
           (d->idVendor == SELECT_ALL_QUIRK_VID && d->idProduct == SELECT_ALL_QUIRK_PID);
}

UCHAR CUSBAudioCL::AudioInterfaceClass() const {
    return IsVendorClassQuirk() ? USB_DEVICE_CLASS_VENDOR_SPECIFIC : USB_DEVICE_CLASS_AUDIO;
}

UCHAR CUSBAudioCL::AcInterfaceNumber() const {
    return acInterface ? acInterface->bInterfaceNumber : 0;
}

// ---- start --------------------------------------------------------------------

NTSTATUS CUSBAudioCL::Start(PDEVICE_OBJECT lowerDevice_, ULONG irpPoolSize) {
    NTSTATUS status = Initialize(lowerDevice_, irpPoolSize);
    if (!NT_SUCCESS(status)) {
        AC_TRACE(AC_TRACE_ERROR, "Initialize failed 0x%08x", (unsigned)status);
        return status;
    }
    return BuildModel();
}

BOOLEAN CUSBAudioCL::DescriptorFits(const UCHAR* p, const UCHAR* end, ULONG minimumLength) {
    if (!p || p >= end || (ULONG)(end - p) < 2)
        return FALSE;
    ULONG length = p[0];
    return length >= 2 && length >= minimumLength && length <= (ULONG)(end - p);
}

// Reads the audio-control interface's string and looks for the DSD tag.
static BOOLEAN ReadDsdTag(CUSBAudioCL* self, UCHAR stringIndex) {
    if (stringIndex == 0)
        return FALSE;
    UCHAR buffer[256];
    RtlZeroMemory(buffer, sizeof(buffer));
    ULONG returned = 0;
    NTSTATUS status =
        self->GetStringDescriptor(stringIndex, 0x0409, buffer, sizeof(buffer), &returned);
    if (!NT_SUCCESS(status)) {
        AC_TRACE(AC_TRACE_WARNING, "interface string %u unreadable 0x%08x", stringIndex,
                 (unsigned)status);
        return FALSE;
    }
    // bLength comes from the device: never look past what was delivered.
    ULONG bytes = buffer[0];
    if (returned < bytes)
        bytes = returned;
    if (bytes > sizeof(buffer))
        bytes = sizeof(buffer);
    if (bytes < 2)
        return FALSE;
    ULONG chars = (bytes - 2) / 2;
    const ULONG tagChars = sizeof(kDsdTag) / sizeof(kDsdTag[0]);
    for (ULONG i = 0; i + tagChars <= chars; ++i) {
        ULONG k = 0;
        for (; k < tagChars; ++k) {
            const UCHAR* c = buffer + 2 + 2 * (i + k);
            WCHAR ch = (WCHAR)(c[0] | (c[1] << 8));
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
        AC_TRACE(AC_TRACE_ERROR, "no configuration descriptor");
        return STATUS_NOT_SUPPORTED;
    }
    PUCHAR base = (PUCHAR)config;
    PUCHAR end = base + GetConfigurationLength();

    acInterface = USBD_ParseConfigurationDescriptorEx(config, config, -1, 0, AudioInterfaceClass(),
                                                      AUDIO_SUBCLASS_AUDIOCONTROL, -1);
    if (!acInterface ||
        !DescriptorFits((PUCHAR)acInterface, end, sizeof(USB_INTERFACE_DESCRIPTOR))) {
        AC_TRACE(AC_TRACE_ERROR, "no audio-control interface");
        acInterface = NULL;
        return STATUS_NOT_SUPPORTED;
    }

    isDsd = ReadDsdTag(this, acInterface->iInterface);
    AC_TRACE(AC_TRACE_FLOW, "isDsd %u", isDsd);

    // The audio-control block runs up to the next interface descriptor.
    PUCHAR afterAc = (PUCHAR)acInterface + acInterface->bLength;
    PUCHAR blockEnd = end;
    for (PUCHAR p = afterAc; DescriptorFits(p, end, 2); p += p[0]) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            blockEnd = p;
            break;
        }
    }

    if (!DescriptorFits(afterAc, blockEnd, 3) || afterAc[1] != UAC_CS_INTERFACE_DESCRIPTOR_TYPE ||
        afterAc[2] != AC_HEADER) {
        AC_TRACE(AC_TRACE_ERROR, "no class-specific header after the AC interface");
        return STATUS_NOT_SUPPORTED;
    }
    if (afterAc[0] < 5) {
        AC_TRACE(AC_TRACE_ERROR, "header too short for bcdADC");
        return STATUS_NOT_SUPPORTED;
    }
    acHeader = afterAc;
    isUac2 = (acHeader[3] | (acHeader[4] << 8)) == 0x0200;
    ULONG totalOffset = isUac2 ? 6 : 5;
    if (acHeader[0] < totalOffset + 2) {
        AC_TRACE(AC_TRACE_ERROR, "header too short for wTotalLength");
        return STATUS_NOT_SUPPORTED;
    }
    ULONG acTotal = acHeader[totalOffset] | (acHeader[totalOffset + 1] << 8);
    if (acTotal > (ULONG)(blockEnd - acHeader)) {
        AC_TRACE(AC_TRACE_ERROR, "header wTotalLength %lu runs past the AC block",
                 (unsigned long)acTotal);
        return STATUS_NOT_SUPPORTED;
    }
    AC_TRACE(AC_TRACE_FLOW, "class %s, AC interface %u", isUac2 ? "2.0" : "1.0",
             acInterface->bInterfaceNumber);

    NTSTATUS status = ParseEntities();
    if (!NT_SUCCESS(status)) {
        AC_TRACE(AC_TRACE_ERROR, "entity parse failed 0x%08x", (unsigned)status);
        return status;
    }

    status = EnumStreamingInterfaces();
    if (!NT_SUCCESS(status)) {
        AC_TRACE(AC_TRACE_ERROR, "streaming interfaces failed 0x%08x", (unsigned)status);
        return status;
    }

    status = LinkStreamingTerminals();
    if (!NT_SUCCESS(status))
        return status;

    render = capture = NULL;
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
    StreamingInterface* builds[2] = {render, capture};
    for (ULONG i = 0; i < 2; ++i) {
        if (!builds[i])
            continue;
        status = BuildDataRanges(builds[i]);
        if (!NT_SUCCESS(status)) {
            AC_TRACE(AC_TRACE_ERROR, "data ranges of interface %u failed 0x%08x",
                     builds[i]->interfaceNumber, (unsigned)status);
            FreeDataRanges(builds[i]);
        }
    }
    return status;
}

NTSTATUS CUSBAudioCL::LinkStreamingTerminals() {
    for (StreamingInterface* si = streamingInterfaces; si; si = si->next) {
        const UCHAR* general =
            (si->alts && si->altCount > 1) ? (const UCHAR*)si->alts[1].asGeneral : NULL;
        if (!general || general[0] < 4) {
            AC_TRACE(AC_TRACE_ERROR, "interface %u has no AS_GENERAL in setting 1",
                     si->interfaceNumber);
            return STATUS_NOT_SUPPORTED;
        }
        CUSBAudioEntity* terminal = FindEntity(general[3]);
        // The streaming side reads the clock and direction of a terminal; a
        // link to any other entity kind would be read as the wrong class.
        if (!terminal || !IsTerminal(terminal)) {
            AC_TRACE(AC_TRACE_ERROR, "interface %u links to terminal %u, none found",
                     si->interfaceNumber, general[3]);
            return STATUS_NOT_SUPPORTED;
        }
        si->terminal = terminal;
    }
    return STATUS_SUCCESS;
}

// ---- entity parse ---------------------------------------------------------------

static CUSBAudioEntity* CreateEntity(CUSBAudioCL* owner, BOOLEAN isUac2, PUCHAR d) {
    switch (d[2]) {
    case AC_INPUT_TERMINAL:
        return new CUSBAudioInputTerminal(owner, d);
    case AC_OUTPUT_TERMINAL:
        return new CUSBAudioOutputTerminal(owner, d);
    case AC_FEATURE_UNIT:
        return new CUSBAudioFeatureUnit(owner, d);
    case AC2_CLOCK_SOURCE:
        return isUac2 ? new CUSBAudioClockSource(owner, d) : NULL;
    case AC2_CLOCK_SELECTOR:
        return isUac2 ? new CUSBAudioClockSelector(owner, d) : NULL;
    case AC1_PROCESSING_UNIT:
        return isUac2 ? NULL : new CUSBAudioProcessingUnit(owner, d);
    default:
        return NULL;
    }
}

// What the walk does with a descriptor subtype.
enum SubtypeAction { SubtypeStop, SubtypeCreate, SubtypeRefuse };

static SubtypeAction ClassifySubtype(BOOLEAN isUac2, UCHAR subtype) {
    if (isUac2) {
        if (subtype < AC_INPUT_TERMINAL || subtype > AC2_SAMPLE_RATE_CONVERTER)
            return SubtypeStop;
        switch (subtype) {
        case AC_INPUT_TERMINAL:
        case AC_OUTPUT_TERMINAL:
        case AC_FEATURE_UNIT:
        case AC2_CLOCK_SOURCE:
        case AC2_CLOCK_SELECTOR:
            return SubtypeCreate;
        default:
            return SubtypeRefuse;
        }
    }
    switch (subtype) {
    case AC_INPUT_TERMINAL:
    case AC_OUTPUT_TERMINAL:
    case AC_FEATURE_UNIT:
    case AC1_PROCESSING_UNIT:
        return SubtypeCreate;
    case AC_MIXER_UNIT:
    case AC_SELECTOR_UNIT:
    case AC1_EXTENSION_UNIT:
        return SubtypeRefuse;
    default:
        return SubtypeStop;
    }
}

NTSTATUS CUSBAudioCL::ParseEntities() {
    if (!acHeader)
        return STATUS_NOT_SUPPORTED;
    PUSB_CONFIGURATION_DESCRIPTOR config = GetConfigurationDescriptor();
    PUCHAR base = (PUCHAR)config;
    ULONG configLength = GetConfigurationLength();
    ULONG totalOffset = isUac2 ? 6 : 5;
    PUCHAR limit = acHeader + (acHeader[totalOffset] | (acHeader[totalOffset + 1] << 8));

    CUSBAudioEntity** tail = &entities;
    while (*tail)
        tail = &(*tail)->next;

    PUCHAR position = acHeader + acHeader[0];
    for (;;) {
        if (position >= base + configLength)
            break;
        PUCHAR d = (PUCHAR)USBD_ParseDescriptors(config, configLength, position,
                                                 UAC_CS_INTERFACE_DESCRIPTOR_TYPE);
        if (!d || d >= limit)
            break;
        if (!DescriptorFits(d, base + configLength, 3))
            break;
        UCHAR subtype = d[2];
        SubtypeAction action = ClassifySubtype(isUac2, subtype);
        if (action == SubtypeStop)
            break;
        if (action == SubtypeRefuse) {
            AC_TRACE(AC_TRACE_ERROR, "unit subtype 0x%02x not supported", subtype);
            return STATUS_NOT_IMPLEMENTED;
        }
        ULONG minimum = CUSBAudioEntity::MinimumLength(isUac2, subtype, d);
        if (minimum < 4 || d[0] < minimum) {
            AC_TRACE(AC_TRACE_ERROR, "subtype 0x%02x: bLength %u inconsistent (needs %lu)", subtype,
                     d[0], (unsigned long)minimum);
            return STATUS_NOT_SUPPORTED;
        }
        CUSBAudioEntity* e = CreateEntity(this, isUac2, d);
        if (!e) {
            AC_TRACE(AC_TRACE_ERROR, "out of memory, walk stops");
            break;
        }
        e->Dump();
        *tail = e;
        tail = &e->next;
        position = d + d[0];
    }

    NTSTATUS status = STATUS_SUCCESS;
    for (CUSBAudioEntity* e = entities; e; e = e->next)
        status = e->Resolve();
    if (!NT_SUCCESS(status))
        return status;
    return CheckGraph();
}

// The IDs an entity links to (sources and clocks), for the graph check.
static ULONG EntityLinks(CUSBAudioCL* self, CUSBAudioEntity* e, UCHAR* ids, ULONG room) {
    ULONG n = 0;
    switch (e->GetSubtype()) {
    case AC_OUTPUT_TERMINAL:
        ids[n++] = (UCHAR)e->GetSourceId(0);
        if (self->IsUac2())
            ids[n++] = (UCHAR) static_cast<CUSBAudioTerminal*>(e)->GetClockSourceId();
        break;
    case AC_INPUT_TERMINAL:
        if (self->IsUac2())
            ids[n++] = (UCHAR) static_cast<CUSBAudioTerminal*>(e)->GetClockSourceId();
        break;
    case AC_FEATURE_UNIT:
        ids[n++] = (UCHAR)e->GetSourceId(0);
        break;
    case AC2_CLOCK_SELECTOR:
        if (self->IsUac2()) {
            CUSBAudioClockSelector* s = static_cast<CUSBAudioClockSelector*>(e);
            for (ULONG pin = 0; pin < s->InputPins() && n < room; ++pin)
                ids[n++] = (UCHAR)s->GetSourceId(pin);
        }
        break;
    default:
        break;
    }
    return n;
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
                removed[i] = rounds + 1;
                ++peeled;
            }
        }
        if (peeled == 0) {
            AC_TRACE(AC_TRACE_ERROR, "the entity graph has a cycle");
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        if (++rounds > MAX_GRAPH_DEPTH) {
            AC_TRACE(AC_TRACE_ERROR, "entity chain deeper than %u", MAX_GRAPH_DEPTH);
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
    if (!isUac2)
        return TRUE;
    UCHAR subtype = entity->GetSubtype();
    return subtype != AC2_CLOCK_SOURCE && subtype != AC2_CLOCK_SELECTOR &&
           subtype != AC2_CLOCK_MULTIPLIER;
}

USHORT CUSBAudioCL::GetTerminalType(CUSBAudioEntity* terminal) {
    if (!terminal || !terminal->descriptor || !IsTerminal(terminal))
        return 0x0100;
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
    return static_cast<CUSBAudioTerminal*>(si->terminal)->clock;
}

CUSBAudioClock* CUSBAudioCL::GetStreamClock(BOOLEAN isInput) {
    return TerminalClock(isInput ? capture : render);
}

// ---- configure ----------------------------------------------------------------------

NTSTATUS CUSBAudioCL::Configure() {
    if (!acInterface) {
        AC_TRACE(AC_TRACE_ERROR, "called before a successful Start");
        return STATUS_INVALID_DEVICE_STATE;
    }
    PUSBD_INTERFACE_LIST_ENTRY list = NULL;
    LONG count = 0;
    if (SelectsEveryInterface()) {
        list = CreateInterfaceList(&count);
    } else {
        ULONG entries = 2 + (ULONG)(streamingCount > 0 ? streamingCount : 0);
        list = (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(
            NonPagedPoolNx, entries * sizeof(USBD_INTERFACE_LIST_ENTRY), USBCL_POOL_TAG);
        if (list) {
            RtlZeroMemory(list, entries * sizeof(USBD_INTERFACE_LIST_ENTRY));
            list[count++].InterfaceDescriptor = acInterface;
            for (StreamingInterface* si = streamingInterfaces; si && (ULONG)count + 1 < entries;
                 si = si->next) {
                if (si->alts && si->alts[0].interfaceDescriptor)
                    list[count++].InterfaceDescriptor = si->alts[0].interfaceDescriptor;
            }
        }
    }
    if (!list) {
        AC_TRACE(AC_TRACE_ERROR, "no interface list");
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS status = ConfigurationRequest(list, count);
    ExFreePool(list);
    if (!NT_SUCCESS(status)) {
        AC_TRACE(AC_TRACE_ERROR, "configuration request failed 0x%08x", (unsigned)status);
        return status;
    }

    for (StreamingInterface* si = streamingInterfaces; si; si = si->next) {
        si->currentAlt = 0;
        NTSTATUS s = SelectAlternate(si->interfaceNumber, 0);
        if (!NT_SUCCESS(s))
            AC_TRACE(AC_TRACE_WARNING, "interface %u setting 0: 0x%08x", si->interfaceNumber,
                     (unsigned)s);
    }
    return BindPipes();
}
