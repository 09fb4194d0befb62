// Descriptor sets of the devices the simulator tests run against: one class
// 2.0 and one class 1.0 audio function, built in code.
#pragma once

#include "sim/device_spec.h"
#include "sim/usb/descriptor_builder.h"

namespace simtest {

// Class 2.0: clock source 10 (programmable, validity readable), clock source 12
// (fixed rate, no validity control), selector 11 over {10, 12}, input terminal
// 1 -> feature unit 2 (master mute+volume, channels 1-2 volume only) -> output
// terminal 3. Interface 1 streams out: alt 1 = OUT 0x01 (high-bandwidth,
// 2 x 392 bytes) + feedback 0x81; alt 2 = OUT 0x01 only.
inline sim::DeviceSpec Uac2Spec(bool highSpeed = true) {
    sim::ConfigBuilder c;
    c.Interface(0, 0, 0, 0x01, 0x01, 0x20);
    c.Append(sim::desc::AcBlock2(sim::desc::Cat({
                                     sim::desc::ClockSource2(10),
                                     sim::desc::ClockSource2(12, 0x01, 0x01), // fixed rate
                                     sim::desc::ClockSelector2(11, {10, 12}),
                                     sim::desc::InputTerminal2(1, 0x0101, 11),
                                     sim::desc::FeatureUnit2(2, 1, {0x0F, 0x0C, 0x0C}),
                                     sim::desc::OutputTerminal2(3, 0x0301, 2, 11),
                                 }),
                                 0x08));
    c.Interface(1, 0, 0, 0x01, 0x02, 0x20);
    c.Interface(1, 1, 2, 0x01, 0x02, 0x20);
    c.Class({0x24, 0x01, 1, 0, 0x01, 0x01, 0, 0, 0, 2, 0x03, 0, 0, 0, 0});
    c.Class({0x24, 0x02, 0x01, 4, 24});
    c.Endpoint(0x01, 0x05, 0x0800 | 392, 1);
    c.Class({0x25, 0x01, 0, 0, 0, 0, 0});
    c.Endpoint(0x81, 0x11, 4, 4);
    c.Interface(1, 2, 1, 0x01, 0x02, 0x20);
    c.Class({0x24, 0x01, 1, 0, 0x01, 0x01, 0, 0, 0, 2, 0x03, 0, 0, 0, 0});
    c.Class({0x24, 0x02, 0x01, 2, 16});
    c.Endpoint(0x01, 0x0D, 200, 1);
    c.Class({0x25, 0x01, 0, 0, 0, 0, 0});

    sim::DeviceSpec spec;
    spec.name = "uac2";
    spec.highSpeed = highSpeed;
    spec.deviceDescriptor = sim::MakeDeviceDescriptor(0x1234, 0x5678);
    spec.configuration = c.Build();
    spec.strings[1] = u"Talvo";
    spec.strings[2] = u"Test DAC";
    sim::ClockBehaviour clock;
    clock.id = 10;
    clock.ranges = {{44100, 44100, 0}, {48000, 48000, 0}, {88200, 192000, 3900}};
    spec.behaviour.clocks.push_back(clock);
    sim::VolumeBehaviour volume;
    volume.unitId = 2;
    volume.min = -0x6000;
    volume.max = 0x0600;
    volume.res = 0x0080;
    volume.current = -0x0100;
    spec.behaviour.volumes.push_back(volume);
    return spec;
}

// Class 1.0: input terminal 1 -> feature unit 2 (bControlSize 1: master mute +
// volume, channels 1-2 volume) -> output terminal 3. Interface 1: OUT 0x01 with
// the sampling-frequency control, rates 44100 and 48000; interface 2: IN 0x82
// without it.
inline sim::DeviceSpec Uac1Spec() {
    sim::ConfigBuilder c;
    c.Interface(0, 0, 0, 0x01, 0x01, 0x00);
    c.Append(sim::desc::AcBlock1(sim::desc::Cat({
                                     sim::desc::InputTerminal1(1, 0x0101),
                                     sim::desc::FeatureUnit1(2, 1, 1, {0x03, 0x02, 0x02}),
                                     sim::desc::OutputTerminal1(3, 0x0301, 2),
                                 }),
                                 {1, 2}));
    c.Interface(1, 0, 0, 0x01, 0x02);
    c.Interface(1, 1, 1, 0x01, 0x02);
    c.Class({0x24, 0x01, 1, 1, 0x01, 0x00});
    c.Class({0x24, 0x02, 0x01, 2, 2, 16, 2, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00});
    c.Endpoint(0x01, 0x09, 192, 1, true);
    c.Class({0x25, 0x01, 0x01, 0, 0, 0});
    c.Interface(2, 0, 0, 0x01, 0x02);
    c.Interface(2, 1, 1, 0x01, 0x02);
    c.Class({0x24, 0x01, 3, 1, 0x01, 0x00});
    c.Class({0x24, 0x02, 0x01, 2, 2, 16, 1, 0x80, 0xBB, 0x00});
    c.Endpoint(0x82, 0x05, 192, 1, true);
    c.Class({0x25, 0x01, 0x00, 0, 0, 0});

    sim::DeviceSpec spec;
    spec.name = "uac1";
    spec.highSpeed = false;
    spec.deviceDescriptor = sim::MakeDeviceDescriptor(0x0D8C, 0x0102, 0x0110);
    spec.configuration = c.Build();
    spec.strings[2] = u"Old DAC";
    return spec;
}

} // namespace simtest
