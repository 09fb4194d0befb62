// The device quirk table and the descriptions of its flags.
#include "quirks.h"

namespace {

// Quirk flags of one device, matched on both the vendor ID and the product ID.
struct DeviceQuirkRow {
    USHORT vendorId;
    USHORT productId;
    ULONG flags;
};

// The flags of each row are UsbAudioQuirk values ORed together.
const DeviceQuirkRow DeviceQuirkTable[] = {
    {0x1686, 0x00DD,
     QUIRK_VENDOR_CLASS_INTERFACES | QUIRK_SELECT_ALL_INTERFACES | QUIRK_RENDER_LENGTH_HEADER},
    {0x20B1, 0x0002, QUIRK_SELECT_ALL_INTERFACES},
};

} // namespace

const DeviceQuirkText DeviceQuirkTexts[] = {
    {QUIRK_VENDOR_CLASS_INTERFACES, "vendor-class audio interfaces (class 0xFF)"},
    {QUIRK_SELECT_ALL_INTERFACES, "every interface of the configuration selected at configure"},
    {QUIRK_RENDER_LENGTH_HEADER, "render packets carry a 4-byte length header"},
};
// Derived from the array, so the count follows any description added above.
const ULONG DeviceQuirkTextCount = sizeof(DeviceQuirkTexts) / sizeof(DeviceQuirkTexts[0]);

// Returns the flags of the first row matching both IDs, so a later duplicate row would never be
// read.
ULONG LookupDeviceQuirks(USHORT vendorId, USHORT productId) {
    for (const DeviceQuirkRow& row : DeviceQuirkTable)
        if (row.vendorId == vendorId && row.productId == productId)
            return row.flags;
    return 0;
}
