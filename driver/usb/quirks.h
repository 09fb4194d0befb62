// Devices that need handling the class descriptors do not announce: one row per
// device in quirks.cpp, looked up once when the device starts.
#pragma once

#include <ntdef.h>

// What a quirk changes. Each flag has the one-line description tools show.
enum UsbAudioQuirk : ULONG {
    // The audio-control and audio-streaming interfaces carry class 0xFF, not 1.
    QUIRK_VENDOR_CLASS_INTERFACES = 0x1,
    // Configure selects every interface of the configuration, not only the audio ones.
    QUIRK_SELECT_ALL_INTERFACES = 0x2,
    // Every render packet is its payload length (4 bytes, little-endian) and the payload.
    QUIRK_RENDER_LENGTH_HEADER = 0x4,
};

// Bytes the length header of QUIRK_RENDER_LENGTH_HEADER adds to each render packet.
#define QUIRK_RENDER_HEADER_BYTES 4

// The quirk flags of a device, 0 for every device not in the table.
ULONG LookupDeviceQuirks(USHORT vendorId, USHORT productId);

// Every quirk flag with its description, in the order tools list them.
struct DeviceQuirkText {
    ULONG flag;
    const char* text;
};
extern const DeviceQuirkText DeviceQuirkTexts[];
extern const ULONG DeviceQuirkTextCount;
