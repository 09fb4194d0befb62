// The format tests' devices built in code (a class 2.0 and a class 1.0 audio
// function with render and capture terminals, streaming settings on request)
// and the control requests the model sends, by name.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/device_spec.h"
#include "tests/support/descriptors.h"
#include "tests/support/model_harness.h"

namespace formats_test {

using namespace ta_test;

// Requests the model sends, by name.
inline Req SetInterface(uint8_t number, uint8_t alt) {
    return {0x01, 0x0B, alt, number, 0};
}
inline Req ClockRangeHead(uint8_t clock) {
    return {0xA1, 0x02, 0x0100, uint16_t(clock << 8), 16};
}
inline Req ClockRange(uint8_t clock, uint16_t subranges) {
    return {0xA1, 0x02, 0x0100, uint16_t(clock << 8), uint16_t(2 + 12 * subranges)};
}
inline Req ClockSetRate(uint8_t clock) {
    return {0x21, 0x01, 0x0100, uint16_t(clock << 8), 4};
}
inline Req EndpointSetRate(uint8_t endpoint) {
    return {0x22, 0x01, 0x0100, endpoint, 3};
}
inline Req EndpointGetRate(uint8_t endpoint) {
    return {0xA2, 0x81, 0x0100, endpoint, 3};
}

// ---- devices built in code ----------------------------------------------------------

// The class 2.0 clock all built devices use, and their terminals: render links
// to input terminal 1, capture to output terminal 6.
constexpr uint8_t kClock = 10;
constexpr uint8_t kRenderTerminal = 1;
constexpr uint8_t kCaptureTerminal = 6;

inline sim::DeviceSpec Uac2Device(bool highSpeed, const Bytes& streaming, uint8_t interfaces,
                                  std::vector<sim::RangeTriple> ranges = {
                                      {44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}}) {
    // Attributes 0x01: an internal fixed clock.
    Bytes entities = Cat({ClockSource2(kClock, 0x07, 0x01), InputTerminal2(1, 0x0101, kClock),
                          OutputTerminal2(3, 0x0301, 1, kClock), InputTerminal2(4, 0x0201, kClock),
                          OutputTerminal2(6, 0x0101, 4, kClock)});
    sim::DeviceSpec spec;
    spec.name = "formats uac2";
    spec.highSpeed = highSpeed;
    spec.deviceDescriptor = DeviceDescriptor();
    spec.configuration =
        Configuration({Interface(0, 0, 0, 1), AcBlock2(entities), streaming}, interfaces);
    sim::ClockBehaviour clock;
    clock.id = kClock;
    clock.ranges = ranges;
    spec.behaviour.clocks.push_back(clock);
    return spec;
}

inline sim::DeviceSpec Uac1Device(bool highSpeed, const Bytes& streaming, uint8_t interfaces) {
    Bytes entities = Cat({InputTerminal1(1, 0x0101), OutputTerminal1(3, 0x0301, 1),
                          InputTerminal1(4, 0x0201), OutputTerminal1(6, 0x0101, 4)});
    sim::DeviceSpec spec;
    spec.name = "formats uac1";
    spec.highSpeed = highSpeed;
    spec.deviceDescriptor = DeviceDescriptor();
    spec.configuration =
        Configuration({Interface(0, 0, 0, 1), AcBlock1(entities, {1, 2}), streaming}, interfaces);
    return spec;
}

// One class 2.0 streaming setting: interface, AS_GENERAL, FORMAT_TYPE I, then the
// endpoints, the first followed by its EP_GENERAL.
inline Bytes Setting2(uint8_t number, uint8_t alt, uint8_t terminal, uint8_t channels,
                      uint8_t subslot, uint8_t resolution, std::vector<Bytes> endpoints,
                      uint32_t formats = 1) {
    Bytes b = Cat({Interface(number, alt, uint8_t(endpoints.size())),
                   AsGeneral2(terminal, channels, formats), FormatType2(subslot, resolution)});
    for (size_t i = 0; i < endpoints.size(); i++) {
        b.insert(b.end(), endpoints[i].begin(), endpoints[i].end());
        if (i == 0) {
            Bytes g = EpGeneral2();
            b.insert(b.end(), g.begin(), g.end());
        }
    }
    return b;
}

// One class 1.0 streaming setting with the given FORMAT_TYPE and endpoints; the
// first endpoint is followed by an EP_GENERAL with epAttributes (none when < 0).
inline Bytes Setting1(uint8_t number, uint8_t alt, uint8_t terminal, uint16_t formatTag,
                      const Bytes& format, std::vector<Bytes> endpoints, int epAttributes = 0) {
    Bytes b = Cat({Interface(number, alt, uint8_t(endpoints.size())),
                   AsGeneral1(terminal, formatTag), format});
    for (size_t i = 0; i < endpoints.size(); i++) {
        b.insert(b.end(), endpoints[i].begin(), endpoints[i].end());
        if (i == 0 && epAttributes >= 0) {
            Bytes g = EpGeneral1(uint8_t(epAttributes));
            b.insert(b.end(), g.begin(), g.end());
        }
    }
    return b;
}

} // namespace formats_test
