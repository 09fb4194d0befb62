// The static Kernel Streaming tables BuildFilter attaches (filter_tables.cpp).
#pragma once

#include <portcls.h>

// The one data range of a bridge pin: an analog signal entering or leaving the device.
extern const PKSDATARANGE BridgeDataRanges[1];

// A feature unit's node of one type: made when the unit has any of the controls.
struct NodeTypeRow {
    ULONG controls; // bit mask of feature-unit controls, any of which makes the node
    const GUID* type;
    const PCAUTOMATION_TABLE* automation;
};
extern const NodeTypeRow FeatureNodeRows[];
extern const ULONG FeatureNodeRowCount;
// Feature-unit controls the rows look at (0 .. 14).
#define FEATURE_CONTROL_COUNT 15
