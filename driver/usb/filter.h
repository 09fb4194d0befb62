// The port-class filter description built from the audio-class entity graph.
//
// Pin and node entries are port-class descriptors followed by a private tail:
// the entity behind the element and its links into a signal path. The tail of
// both kinds sits at the same offset and both entries have the same size, so a
// path can be walked across pins and nodes and the port steps through either
// array with PinSize / NodeSize.
#pragma once

#include <portcls.h>

class CUSBAudioCL;
class CUSBAudioEntity;

// Links of one element of a signal path: a circular doubly linked list.
struct FilterElement {
    ULONG id;      // pin index or node index
    BOOLEAN isPin; // 1 for pins, 0 for nodes
    FilterElement* next;
    FilterElement* prev;
};

struct FilterPinEntry {
    PCPIN_DESCRIPTOR descriptor;
    CUSBAudioEntity* entity; // the terminal behind the pin
    FilterElement link;
};

struct FilterNodeEntry {
    PCNODE_DESCRIPTOR descriptor;
    CUSBAudioEntity* entity; // the unit behind the node; null for the DAC and ADC
    UCHAR reserved[sizeof(PCPIN_DESCRIPTOR) - sizeof(PCNODE_DESCRIPTOR)];
    FilterElement link;
};

C_ASSERT(sizeof(FilterPinEntry) == sizeof(FilterNodeEntry));
C_ASSERT(offsetof(FilterPinEntry, link) == offsetof(FilterNodeEntry, link));
C_ASSERT(offsetof(FilterPinEntry, entity) == sizeof(PCPIN_DESCRIPTOR));
C_ASSERT(offsetof(FilterNodeEntry, entity) == sizeof(PCNODE_DESCRIPTOR));

#define FILTER_ENTRY_SIZE ((ULONG)sizeof(FilterPinEntry))

inline FilterPinEntry* FilterPinFromElement(FilterElement* element) {
    return CONTAINING_RECORD(element, FilterPinEntry, link);
}
inline FilterNodeEntry* FilterNodeFromElement(FilterElement* element) {
    return CONTAINING_RECORD(element, FilterNodeEntry, link);
}
// The entity behind a pin or node of a path (null for the DAC and ADC nodes).
inline CUSBAudioEntity* FilterElementEntity(FilterElement* element) {
    return element->isPin ? FilterPinFromElement(element)->entity
                          : FilterNodeFromElement(element)->entity;
}

// Pin or node entry by index, or null when the index is out of range.
FilterPinEntry* GetFilterPin(const PCFILTER_DESCRIPTOR* descriptor, ULONG index);
FilterNodeEntry* GetFilterNode(const PCFILTER_DESCRIPTOR* descriptor, ULONG index);

// The KS node type of a USB terminal type, or null for a type without one.
const GUID* UsbTerminalCategory(USHORT terminalType);

// Builds the description of usb's entity graph into descriptor (zeroed first).
// On failure every array is released and the descriptor left empty.
NTSTATUS BuildFilter(CUSBAudioCL* usb, PPCFILTER_DESCRIPTOR descriptor);

// Releases the pin, node and connection arrays and zeroes the descriptor.
VOID FreeFilterDescriptor(PPCFILTER_DESCRIPTOR descriptor);

// Automation tables the description attaches.
extern const PCAUTOMATION_TABLE FilterAutomationTable;
extern const PCAUTOMATION_TABLE RenderPinAutomationTable;
extern const PCAUTOMATION_TABLE CapturePinAutomationTable;
extern const PCAUTOMATION_TABLE VolumeNodeAutomationTable;
extern const PCAUTOMATION_TABLE MuteNodeAutomationTable;
