// Built-in class 2.0 devices for streaming runs.
#include "sim/harness/devices.h"

#include "common/byteorder.h"

#include "sim/usb/descriptor_builder.h"

namespace sim {

// Adds interface 0 with its class descriptors, then render interface 1 (alternates 1 and 2), then
// capture interface 2 (alternate 1), in that order; each interface's alternate 0 has no endpoints.
DeviceSpec MakeStreamDevice(bool highSpeed, bool explicitFeedback) {
    ConfigBuilder c;
    c.Interface(0, 0, 0, 0x01, 0x01, 0x20);
    std::vector<std::vector<uint8_t>> ac = {
        {0x24, 0x01, 0x00, 0x02, 0x08, 0, 0, 0x00},                       // header, length below
        {0x24, 0x0A, 10, 0x03, 0x07, 0, 0},                               // clock 10, programmable
        {0x24, 0x02, 1, 0x01, 0x01, 0, 10, 2, 0x03, 0, 0, 0, 0, 0, 0, 0}, // IT 1: USB streaming
        {0x24, 0x06, 2, 1, 0x0F, 0, 0, 0, 0x0C, 0, 0, 0, 0x0C, 0, 0, 0, 0}, // FU 2
        {0x24, 0x03, 3, 0x01, 0x03, 0, 2, 10, 0, 0, 0},                     // OT 3: speaker
        {0x24, 0x02, 4, 0x03, 0x06, 0, 10, 2, 0x03, 0, 0, 0, 0, 0, 0, 0},   // IT 4: line in
        {0x24, 0x03, 5, 0x01, 0x01, 0, 4, 10, 0, 0, 0},                     // OT 5: USB streaming
    };
    // Each entry counts its vector size plus one byte, since the vectors start at the descriptor
    // type. Here the sizes 8+7+16+17+11+16+11 = 86, plus 7, give 93.
    size_t acLength = 0;
    for (auto& d : ac)
        acLength += d.size() + 1;
    // The total goes into the header entry before the loop below hands the entries to the builder.
    WriteLe16(&ac[0][5], static_cast<unsigned>(acLength));
    for (auto& d : ac)
        c.Class(d);

    // Render: 24 bits in 4-byte slots, then 16 bits in 2-byte slots.
    const uint8_t outAttributes = explicitFeedback ? 0x05 : 0x09; // asynchronous / adaptive
    // The data endpoint, plus the feedback endpoint when `explicitFeedback` is set.
    const uint8_t endpoints = explicitFeedback ? 2 : 1;
    const uint16_t maxPacket = highSpeed ? 1024 : 1023;
    const uint8_t feedbackInterval = highSpeed ? 4 : 1; // every 1 ms
    const uint16_t feedbackSize = highSpeed ? 4 : 3;
    c.Interface(1, 0, 0, 0x01, 0x02, 0x20);
    // Indexed by `alt - 1`: alternate 1 takes {4, 24}, alternate 2 takes {2, 16}.
    const uint8_t slots[2][2] = {{4, 24}, {2, 16}};
    for (uint8_t alt = 1; alt <= 2; ++alt) {
        c.Interface(1, alt, endpoints, 0x01, 0x02, 0x20);
        c.Class({0x24, 0x01, 1, 0, 0x01, 0x01, 0, 0, 0, 2, 0x03, 0, 0, 0, 0});
        c.Class({0x24, 0x02, 0x01, slots[alt - 1][0], slots[alt - 1][1]});
        c.Endpoint(0x01, outAttributes, maxPacket, 1);
        c.Class({0x25, 0x01, 0, 0, 0, 0, 0});
        if (explicitFeedback)
            c.Endpoint(0x81, 0x11, feedbackSize, feedbackInterval);
    }
    // Capture: 24 bits in 4-byte slots.
    c.Interface(2, 0, 0, 0x01, 0x02, 0x20);
    c.Interface(2, 1, 1, 0x01, 0x02, 0x20);
    c.Class({0x24, 0x01, 5, 0, 0x01, 0x01, 0, 0, 0, 2, 0x03, 0, 0, 0, 0});
    c.Class({0x24, 0x02, 0x01, 4, 24});
    c.Endpoint(0x82, 0x05, maxPacket, 1);
    c.Class({0x25, 0x01, 0, 0, 0, 0, 0});

    DeviceSpec spec;
    spec.name = std::string(highSpeed ? "high-speed " : "full-speed ") +
                (explicitFeedback ? "asynchronous DAC" : "adaptive DAC");
    spec.highSpeed = highSpeed;
    // The product id differs between the asynchronous and adaptive variants, so the two enumerate
    // as different devices.
    spec.deviceDescriptor = MakeDeviceDescriptor(0x2E5A, explicitFeedback ? 0x0201 : 0x0202,
                                                 highSpeed ? 0x0200 : 0x0110);
    spec.configuration = c.Build();
    spec.strings[1] = u"Talvo";
    spec.strings[2] = explicitFeedback ? u"Talvo Async DAC" : u"Talvo Adaptive DAC";
    ClockBehaviour clock;
    clock.id = 10;
    // Each rate becomes a range whose minimum and maximum are both that rate, with a step of 0.
    std::vector<uint32_t> rates = {44100, 48000, 88200, 96000};
    if (highSpeed) {
        rates.push_back(176400);
        rates.push_back(192000);
    }
    for (uint32_t r : rates)
        clock.ranges.push_back({r, r, 0});
    clock.current = 48000;
    // `clock.id` 10 and `volume.unitId` 2 must match the clock and feature unit ids in the class
    // descriptors above.
    spec.behaviour.clocks.push_back(clock);
    VolumeBehaviour volume;
    volume.unitId = 2;
    spec.behaviour.volumes.push_back(volume);
    return spec;
}

// FindStreamDevice reads meaning from this order: the first two names are high speed, and even
// indices are asynchronous.
std::vector<std::string> StreamDeviceNames() {
    return {"dac-hs-async", "dac-hs-adaptive", "dac-fs-async", "dac-fs-adaptive"};
}

bool FindStreamDevice(const std::string& name, DeviceSpec& out) {
    const std::vector<std::string> names = StreamDeviceNames();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) {
            // Example: "dac-fs-async" is index 2, which gives highSpeed false and explicitFeedback
            // true.
            out = MakeStreamDevice(i < 2, i % 2 == 0);
            out.name = name;
            return true;
        }
    return false;
}

} // namespace sim
