// Readable forms of USB descriptor fields, shared by the simulator's reports.
#pragma once

#include <cstddef>
#include <string>

#include "usbcl.h"

namespace tasim {

// "0x0a" style hex with the given number of digits.
std::string Hex(unsigned value, int digits);

const char* TransferType(unsigned attributes);
const char* SyncType(unsigned attributes);
const char* UsageType(unsigned attributes);

// bInterval with its meaning for the endpoint's transfer type and bus speed.
std::string IntervalText(unsigned bInterval, unsigned attributes, bool highSpeed);
// wMaxPacketSize with the extra high-speed transactions it declares.
std::string PacketSizeText(unsigned wMaxPacketSize, bool highSpeed);

std::string Utf16ToUtf8(const char16_t* text, size_t count);

// Reads string descriptor `index` through the driver; false when the device has none.
bool ReadString(CUSBCL& core, UCHAR index, USHORT language, std::string& text);

} // namespace tasim
