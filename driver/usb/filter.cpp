// BuildFilter: one pin per terminal, a DAC and an ADC node for the streaming
// paths, one node per feature-unit control group and one device-specific node
// per other unit, connected along the device's render and capture paths.
#include "filter.h"
#include "filter_handlers.h"
#include "usbaudiocl.h"
#include "streaming.h"
#include "../trace.h"
#include "uac_defs.h"

// ---- automation tables ------------------------------------------------------

static const PCPROPERTY_ITEM FilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyHandler_ComponentId},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_DEVICE_MODE, PCPROPERTY_ITEM_FLAG_SET,
     PropertyHandler_PrivateFilter},
};

#define PIN_GET_SET_SUPPORT                                                                        \
    (PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT)
#define PIN_SET_SUPPORT (PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT)

static const PCPROPERTY_ITEM RenderPinProperties[] = {
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_BUFFERS, PIN_GET_SET_SUPPORT,
     PropertyHandler_PrivatePin},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_EVENT_REGISTER, PIN_GET_SET_SUPPORT,
     PropertyHandler_PrivatePin},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_EVENT_UNREGISTER, PIN_GET_SET_SUPPORT,
     PropertyHandler_PrivatePin},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_OUTPUT_READY, PIN_SET_SUPPORT,
     PropertyHandler_PrivatePin},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_OUTPUT_DELAY, PIN_SET_SUPPORT,
     PropertyHandler_PrivatePin},
};

static const PCPROPERTY_ITEM CapturePinProperties[] = {
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_BUFFERS, PIN_GET_SET_SUPPORT,
     PropertyHandler_PrivatePin},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_EVENT_REGISTER, PIN_GET_SET_SUPPORT,
     PropertyHandler_PrivatePin},
    {&KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_EVENT_UNREGISTER, PIN_GET_SET_SUPPORT,
     PropertyHandler_PrivatePin},
};

static const PCPROPERTY_ITEM VolumeNodeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, PIN_GET_SET_SUPPORT,
     PropertyHandler_Topology},
};

static const PCPROPERTY_ITEM MuteNodeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, PIN_GET_SET_SUPPORT, PropertyHandler_Topology},
};

DEFINE_PCAUTOMATION_TABLE_PROP(FilterAutomationTable, FilterProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(RenderPinAutomationTable, RenderPinProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(CapturePinAutomationTable, CapturePinProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(VolumeNodeAutomationTable, VolumeNodeProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(MuteNodeAutomationTable, MuteNodeProperties);

// ---- bridge pins and terminal categories -------------------------------------

// An analog signal entering or leaving the device: the one data range of a
// bridge pin.
// The GUIDs are spelled as static initializers: copying the named extern GUIDs
// would make this a dynamic initializer, which nothing runs in a driver.
static const KSDATARANGE BridgeDataRange = {{sizeof(KSDATARANGE),
                                             0,
                                             0,
                                             0,
                                             {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                             {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                                             {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};
static const PKSDATARANGE BridgeDataRanges[] = {(PKSDATARANGE)&BridgeDataRange};

#define USB_TERMINAL_GUID(t)                                                                       \
    {                                                                                              \
        UAC_TERMINAL_NODETYPE_BASE + (t), 0xF70F, 0x11D0, {                                        \
            0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96                                         \
        }                                                                                          \
    }

// The terminal types that have a KS node type, as ranges of consecutive types.
static const struct {
    USHORT first;
    USHORT last;
} TerminalTypeRanges[] = {
    {0x0201, 0x0206}, {0x0301, 0x0307}, {0x0401, 0x0405},
    {0x0501, 0x0503}, {0x0601, 0x0607}, {0x0701, 0x0713},
};

// One GUID per terminal type of the ranges above, in the same order.
static const GUID TerminalCategories[] = {
    USB_TERMINAL_GUID(0x0201), USB_TERMINAL_GUID(0x0202), USB_TERMINAL_GUID(0x0203),
    USB_TERMINAL_GUID(0x0204), USB_TERMINAL_GUID(0x0205), USB_TERMINAL_GUID(0x0206),
    USB_TERMINAL_GUID(0x0301), USB_TERMINAL_GUID(0x0302), USB_TERMINAL_GUID(0x0303),
    USB_TERMINAL_GUID(0x0304), USB_TERMINAL_GUID(0x0305), USB_TERMINAL_GUID(0x0306),
    USB_TERMINAL_GUID(0x0307), USB_TERMINAL_GUID(0x0401), USB_TERMINAL_GUID(0x0402),
    USB_TERMINAL_GUID(0x0403), USB_TERMINAL_GUID(0x0404), USB_TERMINAL_GUID(0x0405),
    USB_TERMINAL_GUID(0x0501), USB_TERMINAL_GUID(0x0502), USB_TERMINAL_GUID(0x0503),
    USB_TERMINAL_GUID(0x0601), USB_TERMINAL_GUID(0x0602), USB_TERMINAL_GUID(0x0603),
    USB_TERMINAL_GUID(0x0604), USB_TERMINAL_GUID(0x0605), USB_TERMINAL_GUID(0x0606),
    USB_TERMINAL_GUID(0x0607), USB_TERMINAL_GUID(0x0701), USB_TERMINAL_GUID(0x0702),
    USB_TERMINAL_GUID(0x0703), USB_TERMINAL_GUID(0x0704), USB_TERMINAL_GUID(0x0705),
    USB_TERMINAL_GUID(0x0706), USB_TERMINAL_GUID(0x0707), USB_TERMINAL_GUID(0x0708),
    USB_TERMINAL_GUID(0x0709), USB_TERMINAL_GUID(0x070A), USB_TERMINAL_GUID(0x070B),
    USB_TERMINAL_GUID(0x070C), USB_TERMINAL_GUID(0x070D), USB_TERMINAL_GUID(0x070E),
    USB_TERMINAL_GUID(0x070F), USB_TERMINAL_GUID(0x0710), USB_TERMINAL_GUID(0x0711),
    USB_TERMINAL_GUID(0x0712), USB_TERMINAL_GUID(0x0713),
};
C_ASSERT(sizeof(TerminalCategories) / sizeof(TerminalCategories[0]) == 47);

const GUID* UsbTerminalCategory(USHORT terminalType) {
    ULONG index = 0;
    for (const auto& range : TerminalTypeRanges) {
        if (terminalType >= range.first && terminalType <= range.last)
            return &TerminalCategories[index + (terminalType - range.first)];
        index += range.last - range.first + 1;
    }
    return NULL;
}

// ---- feature-unit node types ----------------------------------------------------

namespace {

struct NodeTypeRow {
    ULONG controls; // bit mask of feature-unit controls, any of which makes the node
    const GUID* type;
    const PCAUTOMATION_TABLE* automation;
};

const NodeTypeRow FeatureNodeRows[] = {
    {1u << FU_CONTROL_MUTE, &KSNODETYPE_MUTE, &MuteNodeAutomationTable},
    {1u << FU_CONTROL_VOLUME, &KSNODETYPE_VOLUME, &VolumeNodeAutomationTable},
    {(1u << FU_CONTROL_BASS) | (1u << FU_CONTROL_MID) | (1u << FU_CONTROL_TREBLE) |
         (1u << FU_CONTROL_BASS_BOOST),
     &KSNODETYPE_TONE, NULL},
    {1u << FU_CONTROL_GRAPHIC_EQUALIZER, &KSNODETYPE_EQUALIZER, NULL},
    {1u << FU_CONTROL_AUTOMATIC_GAIN, &KSNODETYPE_AGC, NULL},
    {1u << FU_CONTROL_DELAY, &KSNODETYPE_DELAY, NULL},
    {1u << FU_CONTROL_LOUDNESS, &KSNODETYPE_LOUDNESS, NULL},
    {1u << 10, &KSNODETYPE_DEV_SPECIFIC, NULL},
    {1u << 11, &KSNODETYPE_DEV_SPECIFIC, NULL},
    {1u << 12, &KSNODETYPE_DEV_SPECIFIC, NULL},
    {1u << 13, &KSNODETYPE_DEV_SPECIFIC, NULL},
    {1u << 14, &KSNODETYPE_DEV_SPECIFIC, NULL},
};
const ULONG FeatureControlCount = 15;

// Bit mask of the node-type rows a unit gets.
ULONG UnitNodeRows(CUSBAudioCL* usb, CUSBAudioEntity* unit) {
    if (unit->GetSubtype() != AC_FEATURE_UNIT)
        return 0;
    ULONG present = 0;
    for (ULONG control = 0; control < FeatureControlCount; ++control) {
        if (usb->HasControlOnAnyChannel(unit, control))
            present |= 1u << control;
    }
    ULONG rows = 0;
    for (ULONG row = 0; row < SIZEOF_ARRAY(FeatureNodeRows); ++row) {
        if (present & FeatureNodeRows[row].controls)
            rows |= 1u << row;
    }
    return rows;
}

ULONG RowCount(ULONG rows) {
    ULONG count = 0;
    for (; rows != 0; rows &= rows - 1)
        ++count;
    return count;
}

// ---- path lists -------------------------------------------------------------------

void InitRing(FilterElement* element) {
    element->next = element->prev = element;
}

// Takes element out of the ring it is in (a one-element ring stays as it is).
void Unlink(FilterElement* element) {
    element->prev->next = element->next;
    element->next->prev = element->prev;
    InitRing(element);
}

// Moves element from wherever it is to the place right after `after`.
void InsertAfter(FilterElement* after, FilterElement* element) {
    Unlink(element);
    element->next = after->next;
    element->prev = after;
    after->next->prev = element;
    after->next = element;
}

void InsertBefore(FilterElement* before, FilterElement* element) {
    InsertAfter(before->prev, element);
}

ULONG PathLength(const FilterElement* head) {
    ULONG count = 0;
    for (const FilterElement* e = head->next; e != head; e = e->next)
        ++count;
    return count;
}

// The first element of a list, walked from `start` along next until it comes
// back round, whose entity has the given ID. Every element is examined but the
// two temporary path heads, which are no entries.
FilterElement* FindById(FilterElement* start, const FilterElement* head1,
                        const FilterElement* head2, LONG id) {
    FilterElement* e = start;
    do {
        if (e != head1 && e != head2) {
            CUSBAudioEntity* entity = FilterElementEntity(e);
            if (entity != NULL && entity->GetId() == id)
                return e;
        }
        e = e->next;
    } while (e != start);
    return NULL;
}

} // namespace

FilterPinEntry* GetFilterPin(const PCFILTER_DESCRIPTOR* descriptor, ULONG index) {
    if (descriptor == NULL || descriptor->Pins == NULL || index >= descriptor->PinCount)
        return NULL;
    return (FilterPinEntry*)((PUCHAR)descriptor->Pins + (SIZE_T)index * descriptor->PinSize);
}

FilterNodeEntry* GetFilterNode(const PCFILTER_DESCRIPTOR* descriptor, ULONG index) {
    if (descriptor == NULL || descriptor->Nodes == NULL || index >= descriptor->NodeCount)
        return NULL;
    return (FilterNodeEntry*)((PUCHAR)descriptor->Nodes + (SIZE_T)index * descriptor->NodeSize);
}

VOID FreeFilterDescriptor(PPCFILTER_DESCRIPTOR descriptor) {
    if (descriptor == NULL)
        return;
    if (descriptor->Pins != NULL)
        ExFreePoolWithTag((PVOID)descriptor->Pins, USBCL_POOL_TAG);
    if (descriptor->Nodes != NULL)
        ExFreePoolWithTag((PVOID)descriptor->Nodes, USBCL_POOL_TAG);
    if (descriptor->Connections != NULL)
        ExFreePoolWithTag((PVOID)descriptor->Connections, USBCL_POOL_TAG);
    RtlZeroMemory(descriptor, sizeof(*descriptor));
}

// Usable data ranges of a streaming interface: entries 1 and up that describe
// a format (settings of another format type leave an all-zero entry, which a
// KS client could not step over).
static ULONG CountDataRanges(StreamingInterface* si, PKSDATARANGE* out) {
    ULONG count = 0;
    if (si == NULL || si->dataRanges == NULL)
        return 0;
    for (ULONG i = 1; i < si->dataRangeCount; ++i) {
        PKSDATARANGE_AUDIO range = si->dataRanges[i];
        if (range == NULL || range->DataRange.FormatSize == 0)
            continue;
        if (out != NULL)
            out[count] = &range->DataRange;
        ++count;
    }
    return count;
}

// The USB-streaming terminal an interface links to, when it is one of the
// expected kind (an input terminal for render), else null.
static CUSBAudioEntity* StreamingTerminal(CUSBAudioCL* usb, StreamingInterface* si,
                                          BOOLEAN inputTerminal) {
    CUSBAudioEntity* terminal = si != NULL ? si->terminal : NULL;
    if (terminal == NULL || usb->IsInputTerminal(terminal) != inputTerminal ||
        usb->GetTerminalType(terminal) != UAC_TERMINAL_USB_STREAMING)
        return NULL;
    return terminal;
}

static VOID FillConnectionEnd(FilterElement* e, BOOLEAN from, PCCONNECTION_DESCRIPTOR* c) {
    ULONG node = e->isPin ? PCFILTER_NODE : e->id;
    ULONG pin = e->isPin ? e->id : (from ? 0 : 1);
    if (from) {
        c->FromNode = node;
        c->FromNodePin = pin;
    } else {
        c->ToNode = node;
        c->ToNodePin = pin;
    }
}

NTSTATUS CUSBAudioCL::BuildFilter(PPCFILTER_DESCRIPTOR descriptor) {
    return ::BuildFilter(this, descriptor);
}

NTSTATUS BuildFilter(CUSBAudioCL* usb, PPCFILTER_DESCRIPTOR descriptor) {
    if (usb == NULL || descriptor == NULL)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(descriptor, sizeof(*descriptor));

    ULONG pinCount = usb->CountTerminals();
    if (pinCount == 0) {
        TraceEvents(TRACE_LEVEL_WARNING, "no terminals: empty filter description");
        return STATUS_SUCCESS;
    }

    // ---- pins --------------------------------------------------------------
    // The pin block carries, after the entries, the pointer lists of the
    // streaming pins' usable data ranges.
    ULONG renderRanges = CountDataRanges(usb->render, NULL);
    ULONG captureRanges = CountDataRanges(usb->capture, NULL);
    SIZE_T pinBytes = (SIZE_T)pinCount * FILTER_ENTRY_SIZE +
                      (SIZE_T)(renderRanges + captureRanges) * sizeof(PKSDATARANGE);
    PUCHAR pinBlock = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, pinBytes, USBCL_POOL_TAG);
    if (pinBlock == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "pin array allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pinBlock, pinBytes);
    FilterPinEntry* pins = (FilterPinEntry*)pinBlock;
    PKSDATARANGE* renderRangeList =
        (PKSDATARANGE*)(pinBlock + (SIZE_T)pinCount * FILTER_ENTRY_SIZE);
    PKSDATARANGE* captureRangeList = renderRangeList + renderRanges;
    CountDataRanges(usb->render, renderRangeList);
    CountDataRanges(usb->capture, captureRangeList);

    descriptor->Version = 0;
    descriptor->AutomationTable = &FilterAutomationTable;
    descriptor->PinSize = FILTER_ENTRY_SIZE;
    descriptor->PinCount = pinCount;
    descriptor->Pins = &pins->descriptor;

    FilterElement capturePath, renderPath;
    InitRing(&capturePath);
    InitRing(&renderPath);
    // Bridge pins beyond the first of a direction stay out of the path and
    // are connected straight to the converter node afterwards.
    FilterPinEntry* firstBridgeIn = NULL;
    FilterPinEntry* firstBridgeOut = NULL;
    FilterPinEntry* firstRender = NULL;
    FilterPinEntry* firstCapture = NULL;
    ULONG extraBridgeIn = 0, extraBridgeOut = 0;
    // The streaming pin that opens is the terminal the direction's interface
    // streams to; only without such a link the first of the direction.
    CUSBAudioEntity* renderTerminal = StreamingTerminal(usb, usb->render, TRUE);
    CUSBAudioEntity* captureTerminal = StreamingTerminal(usb, usb->capture, FALSE);

    ULONG pinIndex = 0;
    for (CUSBAudioEntity* terminal = usb->NextEntity(NULL, EntityFilterTerminals);
         terminal != NULL && pinIndex < pinCount;
         terminal = usb->NextEntity(terminal, EntityFilterTerminals), ++pinIndex) {
        FilterPinEntry* pin = &pins[pinIndex];
        PCPIN_DESCRIPTOR* d = &pin->descriptor;
        KSPIN_DESCRIPTOR* ks = &d->KsPinDescriptor;
        pin->entity = terminal;
        pin->link.id = pinIndex;
        pin->link.isPin = 1;
        InitRing(&pin->link);
        ks->Name = NULL;
        BOOLEAN isInput = usb->IsInputTerminal(terminal);
        USHORT type = usb->GetTerminalType(terminal);

        if (type == UAC_TERMINAL_USB_STREAMING) {
            ks->Category = &KSCATEGORY_AUDIO;
            ks->Communication = KSPIN_COMMUNICATION_SINK;
            FilterPinEntry** first = isInput ? &firstRender : &firstCapture;
            CUSBAudioEntity* linked = isInput ? renderTerminal : captureTerminal;
            if (*first == NULL && (linked == NULL || linked == terminal)) {
                *first = pin;
                d->MaxGlobalInstanceCount = 1;
                d->MaxFilterInstanceCount = 1;
                d->MinFilterInstanceCount = 0;
            }
            // A second streaming terminal of a direction would stream through
            // the same interface: it is described but cannot be opened.
            if (isInput) {
                ks->DataFlow = KSPIN_DATAFLOW_IN;
                d->AutomationTable = &RenderPinAutomationTable;
                ks->DataRangesCount = renderRanges;
                ks->DataRanges = renderRanges ? renderRangeList : NULL;
                if (firstRender == pin)
                    InsertAfter(&renderPath, &pin->link);
            } else {
                ks->DataFlow = KSPIN_DATAFLOW_OUT;
                d->AutomationTable = &CapturePinAutomationTable;
                ks->DataRangesCount = captureRanges;
                ks->DataRanges = captureRanges ? captureRangeList : NULL;
                if (firstCapture == pin)
                    InsertBefore(&capturePath, &pin->link);
            }
        } else {
            ks->Communication = KSPIN_COMMUNICATION_NONE;
            ks->Category = UsbTerminalCategory(type);
            ks->DataRangesCount = 1;
            ks->DataRanges = BridgeDataRanges;
            if (isInput) {
                ks->DataFlow = KSPIN_DATAFLOW_IN;
                if (firstBridgeIn == NULL) {
                    firstBridgeIn = pin;
                    InsertAfter(&capturePath, &pin->link);
                } else {
                    ++extraBridgeIn;
                }
            } else {
                ks->DataFlow = KSPIN_DATAFLOW_OUT;
                if (firstBridgeOut == NULL) {
                    firstBridgeOut = pin;
                    InsertBefore(&renderPath, &pin->link);
                } else {
                    ++extraBridgeOut;
                }
            }
        }
    }

    // ---- nodes ---------------------------------------------------------------
    BOOLEAN hasCapture = PathLength(&capturePath) != 0;
    BOOLEAN hasRender = PathLength(&renderPath) != 0;
    ULONG nodeCount = (hasCapture ? 1 : 0) + (hasRender ? 1 : 0);
    for (CUSBAudioEntity* unit = usb->NextEntity(NULL, EntityFilterUnits); unit != NULL;
         unit = usb->NextEntity(unit, EntityFilterUnits)) {
        nodeCount += unit->GetSubtype() == AC_FEATURE_UNIT ? RowCount(UnitNodeRows(usb, unit)) : 1;
    }

    FilterNodeEntry* nodes = NULL;
    FilterNodeEntry* adc = NULL;
    FilterNodeEntry* dac = NULL;
    if (nodeCount != 0) {
        SIZE_T nodeBytes = (SIZE_T)nodeCount * FILTER_ENTRY_SIZE;
        nodes = (FilterNodeEntry*)ExAllocatePoolWithTag(NonPagedPoolNx, nodeBytes, USBCL_POOL_TAG);
        if (nodes == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, "node array allocation failed");
            FreeFilterDescriptor(descriptor);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(nodes, nodeBytes);
        for (ULONG i = 0; i < nodeCount; ++i) {
            nodes[i].link.id = i;
            nodes[i].link.isPin = 0;
            InitRing(&nodes[i].link);
        }
        descriptor->NodeSize = FILTER_ENTRY_SIZE;
        descriptor->NodeCount = nodeCount;
        descriptor->Nodes = &nodes->descriptor;

        ULONG n = 0;
        if (hasCapture) {
            adc = &nodes[n++];
            adc->descriptor.Type = &KSNODETYPE_ADC;
        }
        if (hasRender) {
            dac = &nodes[n++];
            dac->descriptor.Type = &KSNODETYPE_DAC;
        }
        for (CUSBAudioEntity* unit = usb->NextEntity(NULL, EntityFilterUnits);
             unit != NULL && n < nodeCount; unit = usb->NextEntity(unit, EntityFilterUnits)) {
            if (unit->GetSubtype() != AC_FEATURE_UNIT) {
                nodes[n].entity = unit;
                nodes[n].descriptor.Type = &KSNODETYPE_DEV_SPECIFIC;
                ++n;
                continue;
            }
            // The unit's nodes form one ring, the last created first.
            FilterNodeEntry* previous = NULL;
            ULONG rows = UnitNodeRows(usb, unit);
            for (ULONG row = 0; row < SIZEOF_ARRAY(FeatureNodeRows) && n < nodeCount; ++row) {
                if (!(rows & (1u << row)))
                    continue;
                FilterNodeEntry* node = &nodes[n++];
                node->entity = unit;
                node->descriptor.Type = FeatureNodeRows[row].type;
                node->descriptor.AutomationTable = FeatureNodeRows[row].automation;
                if (previous != NULL)
                    InsertBefore(&previous->link, &node->link);
                previous = node;
            }
        }

        // Link every unit's node right after the element that feeds it.
        for (ULONG i = 0; i < nodeCount; ++i) {
            FilterNodeEntry* node = &nodes[i];
            if (node->entity == NULL)
                continue;
            LONG source = node->entity->GetSourceId(0);
            FilterElement* found = NULL;
            if (capturePath.next != &capturePath)
                found = FindById(capturePath.next, &capturePath, &renderPath, source);
            if (found == NULL && renderPath.next != &renderPath)
                found = FindById(renderPath.next, &capturePath, &renderPath, source);
            if (found == NULL && i + 1 < nodeCount)
                found = FindById(&nodes[i + 1].link, &capturePath, &renderPath, source);
            if (found != NULL && found != &node->link)
                InsertAfter(found, &node->link);
        }

        // The converters sit between the bridge pins and the units.
        if (firstBridgeIn != NULL && adc != NULL)
            InsertAfter(&firstBridgeIn->link, &adc->link);
        if (firstBridgeOut != NULL && dac != NULL)
            InsertBefore(&firstBridgeOut->link, &dac->link);
    }

    // ---- connections ----------------------------------------------------------
    ULONG captureLength = PathLength(&capturePath);
    ULONG renderLength = PathLength(&renderPath);
    ULONG connectionCount = (captureLength ? captureLength - 1 : 0) +
                            (renderLength ? renderLength - 1 : 0) + (adc ? extraBridgeIn : 0) +
                            (dac ? extraBridgeOut : 0);
    if (connectionCount != 0) {
        SIZE_T bytes = (SIZE_T)connectionCount * sizeof(PCCONNECTION_DESCRIPTOR);
        PCCONNECTION_DESCRIPTOR* connections =
            (PCCONNECTION_DESCRIPTOR*)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, USBCL_POOL_TAG);
        if (connections == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, "connection array allocation failed");
            FreeFilterDescriptor(descriptor);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(connections, bytes);
        ULONG c = 0;
        FilterElement* paths[] = {&capturePath, &renderPath};
        for (FilterElement* head : paths) {
            for (FilterElement* e = head->next; e != head && e->next != head; e = e->next) {
                FillConnectionEnd(e, TRUE, &connections[c]);
                FillConnectionEnd(e->next, FALSE, &connections[c]);
                ++c;
            }
        }
        // Further bridge pins of a direction share its converter.
        for (ULONG i = 0; i < pinCount; ++i) {
            FilterPinEntry* pin = &pins[i];
            if (pin == firstBridgeIn || pin == firstBridgeOut ||
                pin->descriptor.KsPinDescriptor.Communication != KSPIN_COMMUNICATION_NONE ||
                pin->entity == NULL)
                continue;
            if (pin->descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_IN && adc != NULL) {
                FillConnectionEnd(&pin->link, TRUE, &connections[c]);
                FillConnectionEnd(&adc->link, FALSE, &connections[c]);
                ++c;
            } else if (pin->descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT &&
                       dac != NULL) {
                FillConnectionEnd(&dac->link, TRUE, &connections[c]);
                FillConnectionEnd(&pin->link, FALSE, &connections[c]);
                ++c;
            }
        }
        descriptor->ConnectionCount = c;
        descriptor->Connections = connections;
    }

    // The path heads are temporary: what remains are rings of the elements.
    Unlink(&capturePath);
    Unlink(&renderPath);
    TraceEvents(TRACE_LEVEL_FLOW, "%u pins, %u nodes, %u connections", descriptor->PinCount,
                descriptor->NodeCount, descriptor->ConnectionCount);
    return STATUS_SUCCESS;
}
