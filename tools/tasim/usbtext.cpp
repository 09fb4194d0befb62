// Readable forms of USB descriptor fields.
#include "tasim/usbtext.h"

#include "common/byteorder.h"

#include <cstdio>

namespace tasim {

// The `*` width pads with zeros up to `digits` but never truncates. Hex(10, 2) gives "0x0a", and
// Hex(0x1234, 2) gives "0x1234".
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

// Bits 1..0 of bmAttributes select the name. The mask keeps the index in 0..3, so the lookup
// always stays inside the four-entry table.
const char* TransferType(unsigned attributes) {
    static const char* const names[] = {"control", "isochronous", "bulk", "interrupt"};
    return names[attributes & 3];
}

// Bits 3..2 of bmAttributes select the synchronization name.
const char* SyncType(unsigned attributes) {
    static const char* const names[] = {"no sync", "asynchronous", "adaptive", "synchronous"};
    return names[(attributes >> 2) & 3];
}

// Bits 5..4 of bmAttributes select the usage name; the value 3 prints as "reserved".
const char* UsageType(unsigned attributes) {
    static const char* const names[] = {"data", "feedback", "implicit feedback data", "reserved"};
    return names[(attributes >> 4) & 3];
}

// Control (0) and bulk (2) endpoints print the bare number. Isochronous endpoints at any speed,
// and interrupt endpoints at high speed, wait 2^(bInterval-1) units of 125 us (high speed) or 1
// ms. High-speed bInterval 4 gives 8*125 = 1000 us, printed "4 (1 ms)", and bInterval 1 prints "1
// (125 us)". Full-speed interrupt endpoints take bInterval as milliseconds directly.
std::string IntervalText(unsigned bInterval, unsigned attributes, bool highSpeed) {
    unsigned type = attributes & 3;
    if (type == 0 || type == 2)
        return std::to_string(bInterval);
    char text[64];
    if (bInterval == 0) {
        std::snprintf(text, sizeof(text), "0 (invalid)");
    } else if (highSpeed || type == 1) {
        // Values above 16 are rejected before the shift, so the largest accepted exponent is 15.
        if (bInterval > 16) {
            std::snprintf(text, sizeof(text), "%u (out of range)", bInterval);
        } else {
            unsigned long long micro = (1ull << (bInterval - 1)) * (highSpeed ? 125 : 1000);
            if (micro % 1000 == 0)
                std::snprintf(text, sizeof(text), "%u (%llu ms)", bInterval, micro / 1000);
            else
                std::snprintf(text, sizeof(text), "%u (%llu us)", bInterval, micro);
        }
    } else {
        std::snprintf(text, sizeof(text), "%u (%u ms)", bInterval, bInterval);
    }
    return text;
}

std::string PacketSizeText(unsigned wMaxPacketSize, bool highSpeed) {
    // Bits 10..0 hold the size and bits 12..11 the additional transactions per microframe, which
    // are shown only at high speed. For example, 0x1400 gives size 1024 with extra 2, printed
    // "1024 x 3 transactions".
    unsigned size = wMaxPacketSize & 0x7FF;
    unsigned extra = (wMaxPacketSize >> 11) & 3;
    std::string text = std::to_string(size);
    if (highSpeed && extra)
        text += " x " + std::to_string(extra + 1) + " transactions";
    return text;
}

// A high surrogate followed by a low one becomes one code point, and a lone surrogate becomes
// U+FFFD. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which encodes as F0 9F 98 80.
std::string Utf16ToUtf8(const char16_t* text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// At most 255 bytes are requested into a zeroed 256-byte buffer. The length used is the smaller of
// bLength and the bytes received, so a short reply is never read past its end. An odd trailing
// byte is dropped: bLength 10 gives 4 code units.
bool ReadString(CUSBCL& core, UCHAR index, USHORT language, std::string& text) {
    UCHAR buffer[256] = {};
    ULONG got = 0;
    NTSTATUS status = core.GetStringDescriptor(index, language, buffer, 255, &got);
    if (!NT_SUCCESS(status) || got < 2 || buffer[1] != USB_STRING_DESCRIPTOR_TYPE)
        return false;
    ULONG length = buffer[0] < got ? buffer[0] : got;
    if (length < 2)
        return false;
    size_t count = (length - 2) / 2;
    std::u16string units;
    for (size_t i = 0; i < count; ++i)
        units += (char16_t)ReadLe16(&buffer[2 + 2 * i]);
    text = Utf16ToUtf8(units.data(), units.size());
    return true;
}

} // namespace tasim
