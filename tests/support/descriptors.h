// The descriptor builder for tests (sim/usb/descriptor_builder.h: one helper
// per descriptor, audio-control blocks that fill in their own wTotalLength)
// and the typical pieces many tests start from, so that each test states the
// device it needs in a few lines and can break any byte of it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "sim/device_spec.h"
#include "sim/usb/descriptor_builder.h"

namespace ta_test {

using namespace sim::desc;

// A class 2.0 streaming interface: setting 0 idle, setting 1 one format with a
// data endpoint (and an explicit feedback endpoint for OUT).
inline Bytes StreamingInterface2(uint8_t number, uint8_t terminal, bool input, uint8_t cls = 1) {
    uint8_t ep = input ? 0x82 : 0x01;
    Bytes alt1 = Cat({Interface(number, 1, input ? 1 : 2, 2, cls), AsGeneral2(terminal),
                      FormatType2(4, 24), Endpoint(ep, 0x05, 0x0400, 1), EpGeneral1(0)});
    if (!input)
        alt1 = Cat({alt1, Endpoint(0x81, 0x11, 4, 4)});
    return Cat({Interface(number, 0, 0, 2, cls), alt1});
}

// A class 1.0 streaming interface with one 16-bit stereo setting.
inline Bytes StreamingInterface1(uint8_t number, uint8_t terminal, bool input,
                                 std::initializer_list<uint32_t> rates = {44100, 48000}) {
    uint8_t ep = input ? 0x82 : 0x01;
    return Cat({Interface(number, 0, 0, 2), Interface(number, 1, 1, 2), AsGeneral1(terminal),
                FormatType1(2, 2, 16, rates), Endpoint1(ep, input ? 0x05 : 0x09, 192, 1),
                EpGeneral1(0x01)});
}

// The typical class 2.0 playback device: clock 10, IT 1 (USB streaming),
// feature unit 2 (mute and volume on master), OT 3 (speaker).
inline Bytes Uac2PlaybackEntities() {
    return Cat({ClockSource2(10), InputTerminal2(1, 0x0101, 10), FeatureUnit2(2, 1, {0x0F, 0, 0}),
                OutputTerminal2(3, 0x0301, 2, 10)});
}

// Audio control (interface 0) with the given entities, and a playback
// streaming interface 1 linked to terminalLink unless left out.
inline Bytes Uac2Config(const Bytes& entities, bool withStreaming = true,
                        uint8_t terminalLink = 1) {
    Bytes body = Cat({Interface(0, 0, 0, 1), AcBlock2(entities)});
    if (withStreaming)
        body = Cat({body, StreamingInterface2(1, terminalLink, false)});
    return Configuration(body, withStreaming ? 2 : 1);
}

inline sim::DeviceSpec MakeSpec(const Bytes& configuration, uint16_t vid = 0x1234,
                                uint16_t pid = 0x5678, bool highSpeed = true) {
    sim::DeviceSpec spec;
    spec.name = "test";
    spec.highSpeed = highSpeed;
    spec.deviceDescriptor = DeviceDescriptor(vid, pid);
    spec.configuration = configuration;
    spec.strings[1] = u"Maker";
    spec.strings[2] = u"Device";
    return spec;
}

} // namespace ta_test
