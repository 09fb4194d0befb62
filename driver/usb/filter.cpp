// BuildFilter: one pin per terminal, a DAC and an ADC node for the streaming
// paths, one node per feature-unit control group and one device-specific node
// per other unit, connected along the device's render and capture paths.
#include "filter.h"
#include "filter_tables.h"
#include "usbaudiocl.h"
#include "streaming.h"
#include "../trace.h"
#include "uac_defs.h"

// ---- feature-unit node types ----------------------------------------------------

namespace {

// Bit mask of the node-type rows a unit gets.
ULONG UnitNodeRows(CUSBAudioCL* usb, CUSBAudioEntity* unit) {
    if (unit->GetSubtype() != AC_FEATURE_UNIT)
        return 0;
    ULONG present = 0;
    for (ULONG control = 0; control < FEATURE_CONTROL_COUNT; ++control) {
        if (usb->HasControlOnAnyChannel(unit, control))
            present |= 1u << control;
    }
    ULONG rows = 0;
    for (ULONG row = 0; row < FeatureNodeRowCount; ++row) {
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

namespace {

// What the steps of BuildFilter hand on to each other: the arrays made so far
// and the two signal paths, each a ring behind a temporary head.
struct FilterBuild {
    CUSBAudioCL* usb;
    PPCFILTER_DESCRIPTOR descriptor;
    ULONG pinCount;
    FilterPinEntry* pins;
    FilterElement capturePath, renderPath;
    // Bridge pins beyond the first of a direction stay out of the path and
    // are connected straight to the converter node afterwards.
    FilterPinEntry* firstBridgeIn;
    FilterPinEntry* firstBridgeOut;
    ULONG extraBridgeIn, extraBridgeOut;
    FilterNodeEntry* adc;
    FilterNodeEntry* dac;
};

// One pin per terminal: streaming pins carry the interfaces' data ranges,
// bridge pins the analog range; the first pins of each kind open the paths.
NTSTATUS BuildPins(FilterBuild* b) {
    CUSBAudioCL* usb = b->usb;
    // The pin block carries, after the entries, the pointer lists of the
    // streaming pins' usable data ranges.
    ULONG renderRanges = CountDataRanges(usb->render, NULL);
    ULONG captureRanges = CountDataRanges(usb->capture, NULL);
    SIZE_T pinBytes = (SIZE_T)b->pinCount * FILTER_ENTRY_SIZE +
                      (SIZE_T)(renderRanges + captureRanges) * sizeof(PKSDATARANGE);
    PUCHAR pinBlock = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, pinBytes, USBCL_POOL_TAG);
    if (pinBlock == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "pin array allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(pinBlock, pinBytes);
    FilterPinEntry* pins = (FilterPinEntry*)pinBlock;
    PKSDATARANGE* renderRangeList =
        (PKSDATARANGE*)(pinBlock + (SIZE_T)b->pinCount * FILTER_ENTRY_SIZE);
    PKSDATARANGE* captureRangeList = renderRangeList + renderRanges;
    CountDataRanges(usb->render, renderRangeList);
    CountDataRanges(usb->capture, captureRangeList);

    b->pins = pins;
    b->descriptor->Version = 0;
    b->descriptor->AutomationTable = &FilterAutomationTable;
    b->descriptor->PinSize = FILTER_ENTRY_SIZE;
    b->descriptor->PinCount = b->pinCount;
    b->descriptor->Pins = &pins->descriptor;

    FilterPinEntry* firstRender = NULL;
    FilterPinEntry* firstCapture = NULL;
    // The streaming pin that opens is the terminal the direction's interface
    // streams to; only without such a link the first of the direction.
    CUSBAudioEntity* renderTerminal = StreamingTerminal(usb, usb->render, TRUE);
    CUSBAudioEntity* captureTerminal = StreamingTerminal(usb, usb->capture, FALSE);

    ULONG pinIndex = 0;
    for (CUSBAudioEntity* terminal = usb->NextEntity(NULL, EntityFilterTerminals);
         terminal != NULL && pinIndex < b->pinCount;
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
                    InsertAfter(&b->renderPath, &pin->link);
            } else {
                ks->DataFlow = KSPIN_DATAFLOW_OUT;
                d->AutomationTable = &CapturePinAutomationTable;
                ks->DataRangesCount = captureRanges;
                ks->DataRanges = captureRanges ? captureRangeList : NULL;
                if (firstCapture == pin)
                    InsertBefore(&b->capturePath, &pin->link);
            }
        } else {
            ks->Communication = KSPIN_COMMUNICATION_NONE;
            ks->Category = UsbTerminalCategory(type);
            ks->DataRangesCount = 1;
            ks->DataRanges = BridgeDataRanges;
            if (isInput) {
                ks->DataFlow = KSPIN_DATAFLOW_IN;
                if (b->firstBridgeIn == NULL) {
                    b->firstBridgeIn = pin;
                    InsertAfter(&b->capturePath, &pin->link);
                } else {
                    ++b->extraBridgeIn;
                }
            } else {
                ks->DataFlow = KSPIN_DATAFLOW_OUT;
                if (b->firstBridgeOut == NULL) {
                    b->firstBridgeOut = pin;
                    InsertBefore(&b->renderPath, &pin->link);
                } else {
                    ++b->extraBridgeOut;
                }
            }
        }
    }
    return STATUS_SUCCESS;
}

// Creates the converter nodes and the units' nodes (a feature unit's nodes form
// one ring, the last created first).
NTSTATUS CreateNodes(FilterBuild* b) {
    CUSBAudioCL* usb = b->usb;
    BOOLEAN hasCapture = PathLength(&b->capturePath) != 0;
    BOOLEAN hasRender = PathLength(&b->renderPath) != 0;
    ULONG nodeCount = (hasCapture ? 1 : 0) + (hasRender ? 1 : 0);
    for (CUSBAudioEntity* unit = usb->NextEntity(NULL, EntityFilterUnits); unit != NULL;
         unit = usb->NextEntity(unit, EntityFilterUnits)) {
        nodeCount += unit->GetSubtype() == AC_FEATURE_UNIT ? RowCount(UnitNodeRows(usb, unit)) : 1;
    }
    if (nodeCount == 0)
        return STATUS_SUCCESS;

    SIZE_T nodeBytes = (SIZE_T)nodeCount * FILTER_ENTRY_SIZE;
    FilterNodeEntry* nodes =
        (FilterNodeEntry*)ExAllocatePoolWithTag(NonPagedPoolNx, nodeBytes, USBCL_POOL_TAG);
    if (nodes == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "node array allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(nodes, nodeBytes);
    for (ULONG i = 0; i < nodeCount; ++i) {
        nodes[i].link.id = i;
        nodes[i].link.isPin = 0;
        InitRing(&nodes[i].link);
    }
    b->descriptor->NodeSize = FILTER_ENTRY_SIZE;
    b->descriptor->NodeCount = nodeCount;
    b->descriptor->Nodes = &nodes->descriptor;

    ULONG n = 0;
    if (hasCapture) {
        b->adc = &nodes[n++];
        b->adc->descriptor.Type = &KSNODETYPE_ADC;
    }
    if (hasRender) {
        b->dac = &nodes[n++];
        b->dac->descriptor.Type = &KSNODETYPE_DAC;
    }
    for (CUSBAudioEntity* unit = usb->NextEntity(NULL, EntityFilterUnits);
         unit != NULL && n < nodeCount; unit = usb->NextEntity(unit, EntityFilterUnits)) {
        if (unit->GetSubtype() != AC_FEATURE_UNIT) {
            nodes[n].entity = unit;
            nodes[n].descriptor.Type = &KSNODETYPE_DEV_SPECIFIC;
            ++n;
            continue;
        }
        FilterNodeEntry* previous = NULL;
        ULONG rows = UnitNodeRows(usb, unit);
        for (ULONG row = 0; row < FeatureNodeRowCount && n < nodeCount; ++row) {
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
    return STATUS_SUCCESS;
}

// Puts every unit's node right after the element that feeds it, and the
// converters between the bridge pins and the units.
void LinkNodes(FilterBuild* b) {
    ULONG nodeCount = b->descriptor->NodeCount;
    FilterNodeEntry* nodes = GetFilterNode(b->descriptor, 0);
    FilterElement* capturePath = &b->capturePath;
    FilterElement* renderPath = &b->renderPath;
    for (ULONG i = 0; i < nodeCount; ++i) {
        FilterNodeEntry* node = &nodes[i];
        if (node->entity == NULL)
            continue;
        LONG source = node->entity->GetSourceId(0);
        FilterElement* found = NULL;
        if (capturePath->next != capturePath)
            found = FindById(capturePath->next, capturePath, renderPath, source);
        if (found == NULL && renderPath->next != renderPath)
            found = FindById(renderPath->next, capturePath, renderPath, source);
        if (found == NULL && i + 1 < nodeCount)
            found = FindById(&nodes[i + 1].link, capturePath, renderPath, source);
        if (found != NULL && found != &node->link)
            InsertAfter(found, &node->link);
    }
    if (b->firstBridgeIn != NULL && b->adc != NULL)
        InsertAfter(&b->firstBridgeIn->link, &b->adc->link);
    if (b->firstBridgeOut != NULL && b->dac != NULL)
        InsertBefore(&b->firstBridgeOut->link, &b->dac->link);
}

// One connection per neighbouring pair of each path, and one from every further
// bridge pin to its direction's converter.
NTSTATUS BuildConnections(FilterBuild* b) {
    ULONG captureLength = PathLength(&b->capturePath);
    ULONG renderLength = PathLength(&b->renderPath);
    ULONG connectionCount = (captureLength ? captureLength - 1 : 0) +
                            (renderLength ? renderLength - 1 : 0) +
                            (b->adc ? b->extraBridgeIn : 0) + (b->dac ? b->extraBridgeOut : 0);
    if (connectionCount == 0)
        return STATUS_SUCCESS;
    SIZE_T bytes = (SIZE_T)connectionCount * sizeof(PCCONNECTION_DESCRIPTOR);
    PCCONNECTION_DESCRIPTOR* connections =
        (PCCONNECTION_DESCRIPTOR*)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, USBCL_POOL_TAG);
    if (connections == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "connection array allocation failed");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(connections, bytes);
    ULONG c = 0;
    FilterElement* paths[] = {&b->capturePath, &b->renderPath};
    for (FilterElement* head : paths) {
        for (FilterElement* e = head->next; e != head && e->next != head; e = e->next) {
            FillConnectionEnd(e, TRUE, &connections[c]);
            FillConnectionEnd(e->next, FALSE, &connections[c]);
            ++c;
        }
    }
    for (ULONG i = 0; i < b->pinCount; ++i) {
        FilterPinEntry* pin = &b->pins[i];
        if (pin == b->firstBridgeIn || pin == b->firstBridgeOut ||
            pin->descriptor.KsPinDescriptor.Communication != KSPIN_COMMUNICATION_NONE ||
            pin->entity == NULL)
            continue;
        if (pin->descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_IN && b->adc != NULL) {
            FillConnectionEnd(&pin->link, TRUE, &connections[c]);
            FillConnectionEnd(&b->adc->link, FALSE, &connections[c]);
            ++c;
        } else if (pin->descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT &&
                   b->dac != NULL) {
            FillConnectionEnd(&b->dac->link, TRUE, &connections[c]);
            FillConnectionEnd(&pin->link, FALSE, &connections[c]);
            ++c;
        }
    }
    b->descriptor->ConnectionCount = c;
    b->descriptor->Connections = connections;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS BuildFilter(CUSBAudioCL* usb, PPCFILTER_DESCRIPTOR descriptor) {
    if (usb == NULL || descriptor == NULL)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(descriptor, sizeof(*descriptor));

    FilterBuild b;
    RtlZeroMemory(&b, sizeof(b));
    b.usb = usb;
    b.descriptor = descriptor;
    b.pinCount = usb->CountTerminals();
    if (b.pinCount == 0) {
        TraceEvents(TRACE_LEVEL_WARNING, "no terminals: empty filter description");
        return STATUS_SUCCESS;
    }
    InitRing(&b.capturePath);
    InitRing(&b.renderPath);

    NTSTATUS status = BuildPins(&b);
    if (NT_SUCCESS(status))
        status = CreateNodes(&b);
    if (NT_SUCCESS(status)) {
        LinkNodes(&b);
        status = BuildConnections(&b);
    }
    if (!NT_SUCCESS(status)) {
        FreeFilterDescriptor(descriptor);
        return status;
    }

    // The path heads are temporary: what remains are rings of the elements.
    Unlink(&b.capturePath);
    Unlink(&b.renderPath);
    TraceEvents(TRACE_LEVEL_FLOW, "%u pins, %u nodes, %u connections", descriptor->PinCount,
                descriptor->NodeCount, descriptor->ConnectionCount);
    return STATUS_SUCCESS;
}
