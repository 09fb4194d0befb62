// Explicit feedback values and the window in which the render stream follows
// them. Shared by the feedback read path of the isochronous engine and the
// adapter's feedback completion, so both speak 16.16 samples per (micro)frame.
#pragma once

#include <ntdef.h>

#include "common/byteorder.h"

// Feedback packet forms defined by USB 2.0 for isochronous feedback endpoints:
// full speed sends 3 bytes holding 10.14 samples per frame, high speed 4 bytes
// holding 16.16 samples per microframe. A full-speed device that sends the
// 4-byte form is taken as 16.16 too, as such devices do. The length decides the
// format; highSpeed is part of the call so that both callers pass the same facts.
// Any other length carries no usable value and yields 0.
inline ULONG FeedbackTo16_16(ULONG raw, ULONG length, BOOLEAN highSpeed) {
    UNREFERENCED_PARAMETER(highSpeed);
    if (length == 3)
        return (raw & 0x00FFFFFF) << 2;
    if (length == 4)
        return raw;
    return 0;
}

// Little-endian feedback packet of `length` bytes at `packet`, as 16.16.
inline ULONG FeedbackPacketTo16_16(const UCHAR* packet, ULONG length, BOOLEAN highSpeed) {
    if (packet == NULL || (length != 3 && length != 4))
        return 0;
    return FeedbackTo16_16(ReadLe(packet, length), length, highSpeed);
}

// One sample per slot either way around nominal is as far as a real clock
// strays. The window never reaches down to half of nominal or below (0
// included): at 8 kHz high speed nominal is one sample per slot, and a device
// running slow there reports less than one.
constexpr ULONG FeedbackWindow = 0x10000;

inline BOOLEAN FeedbackAcceptable(ULONG value, ULONG nominal) {
    ULONG low = nominal > FeedbackWindow ? nominal - FeedbackWindow : 0;
    ULONG floor = nominal / 2 + 1;
    if (low < floor)
        low = floor;
    ULONG high = nominal <= 0xFFFFFFFF - FeedbackWindow ? nominal + FeedbackWindow : 0xFFFFFFFF;
    return value >= low && value <= high;
}
