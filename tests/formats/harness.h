// A CUSBAudioCL on top of one simulated device, devices built in code for the
// format tests, and the control requests they expect, written as tables.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <plat/kernel.h>

#include "driver/usb/usbaudiocl.h"
#include "driver/usb/streaming.h"
#include "sim/source/fixture.h"
#include "sim/usb/usb_bus.h"
#include "sim/usb/usb_device.h"

#include "descriptors.h"

namespace formats_test {

// The path is relative to TA_FIXTURE_DIR. A load failure is a non-fatal expectation carrying the
// loader's error text; the spec is returned either way.
inline sim::DeviceSpec Fixture(const std::string& name) {
    sim::DeviceSpec spec;
    std::string error;
    EXPECT_TRUE(sim::LoadFixtureFile(std::string(TA_FIXTURE_DIR) + "/" + name, spec, error))
        << error;
    return spec;
}

// Owns the simulated bus and the model. It also checks that everything the model allocated with
// the USBA pool tag is freed by the time the model is deleted.
class Harness {
public:
    explicit Harness(const sim::DeviceSpec& spec) {
        // The snapshot is taken before the device and model exist, so only blocks they leave
        // behind change the count.
        poolBefore_ = plat_pool_live_count(plat_tag("USBA"));
        // device_ points into bus_ and stays valid while bus_ lives.
        device_ = &bus_.AddDevice(spec);
        model_ = new CUSBAudioCL();
    }
    ~Harness() {
        // The model is deleted before the count is checked. bus_ is destroyed only after this
        // body, so the check runs with the bus still alive.
        delete model_;
        EXPECT_EQ(plat_pool_live_count(plat_tag("USBA")), poolBefore_)
            << "pool blocks left behind after destruction";
    }
    // Copying is deleted because a copy would delete model_ a second time.
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    CUSBAudioCL& Model() { return *model_; }
    sim::UsbDevice& Device() { return *device_; }

    NTSTATUS Start() { return model_->Start(bus_.DeviceObject(*device_), 2); }
    // Start and Configure must succeed; the control log then starts empty.
    void StartAndConfigure() {
        // ASSERTs in this void helper return only from it. A failure is recorded, but the caller's
        // test body keeps running.
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_EQ(model_->Configure(), STATUS_SUCCESS);
        // The log is cleared, so Requests() afterwards sees only what the test itself triggers.
        device_->ClearControlLog();
    }

    // Linear search of the model's list; nullptr when no interface has that number.
    StreamingInterface* Interface(UCHAR number) {
        for (StreamingInterface* si = model_->streamingInterfaces; si; si = si->next) {
            if (si->interfaceNumber == number) {
                return si;
            }
        }
        return nullptr;
    }

private:
    // bus_ is declared before device_ and model_; the destructor relies on it still existing when
    // the pool check runs.
    SIZE_T poolBefore_ = 0;
    sim::UsbBus bus_;
    sim::UsbDevice* device_ = nullptr;
    CUSBAudioCL* model_ = nullptr;
};

// A control request as the device saw it, standard descriptor reads left out.
struct Req {
    // Only these five setup fields are compared; data stages are not recorded here.
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;

    bool operator==(const Req& o) const {
        return bmRequestType == o.bmRequestType && bRequest == o.bRequest && wValue == o.wValue &&
               wIndex == o.wIndex && wLength == o.wLength;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Req& r) {
    char text[48];
    snprintf(text, sizeof(text), "{%02X %02X %04X %04X %u}", r.bmRequestType, r.bRequest, r.wValue,
             r.wIndex, r.wLength);
    return os << text;
}

// Drops standard GET_DESCRIPTOR requests: bRequest 6 with type bits 0x60 clear. A class or vendor
// request that happens to use bRequest 6 is kept.
inline std::vector<Req> Requests(const sim::UsbDevice& device) {
    std::vector<Req> out;
    for (const sim::ControlRecord& r : device.ControlLog()) {
        if (r.bRequest == 0x06 && (r.bmRequestType & 0x60) == 0) {
            continue; // GET_DESCRIPTOR
        }
        out.push_back({r.bmRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength});
    }
    return out;
}

// Requests the model sends, by name.
inline Req SetInterface(uint8_t number, uint8_t alt) {
    // A standard request to an interface recipient, with the alternate in wValue, the interface in
    // wIndex and no data stage.
    return {0x01, 0x0B, alt, number, 0};
}
inline Req ClockRangeHead(uint8_t clock) {
    // The clock id goes into the high byte of wIndex, with interface 0 in the low byte. The fixed
    // 16-byte length is the first read the model makes.
    return {0xA1, 0x02, 0x0100, uint16_t(clock << 8), 16};
}
inline Req ClockRange(uint8_t clock, uint16_t subranges) {
    // 2 bytes plus 12 per subrange: 8 subranges make 98.
    return {0xA1, 0x02, 0x0100, uint16_t(clock << 8), uint16_t(2 + 12 * subranges)};
}
inline Req ClockSetRate(uint8_t clock) {
    // A four-byte rate sent to the clock entity.
    return {0x21, 0x01, 0x0100, uint16_t(clock << 8), 4};
}
inline Req EndpointSetRate(uint8_t endpoint) {
    // Addressed to an endpoint, whose address goes in wIndex, carrying a three-byte rate.
    return {0x22, 0x01, 0x0100, endpoint, 3};
}
inline Req EndpointGetRate(uint8_t endpoint) {
    // The matching three-byte read from the same endpoint.
    return {0xA2, 0x81, 0x0100, endpoint, 3};
}

// ---- devices built in code ----------------------------------------------------------

// The class 2.0 clock all built devices use, and their terminals: render links
// to input terminal 1, capture to output terminal 6.
constexpr uint8_t kClock = 10;
// Render settings link to input terminal 1; capture settings link to output terminal 6.
constexpr uint8_t kRenderTerminal = 1;
constexpr uint8_t kCaptureTerminal = 6;

inline sim::DeviceSpec Uac2Device(bool highSpeed, const Bytes& streaming, uint8_t interfaces,
                                  std::vector<sim::RangeTriple> ranges = {
                                      {44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}}) {
    // The entity chain: clock 10, input terminal 1 to output terminal 3, and input terminal 4 to
    // output terminal 6, all on the same clock.
    Bytes entities = Join({ClockSource2(kClock), InputTerminal2(1, 0x0101, kClock),
                           OutputTerminal2(3, 0x0301, 1, kClock), InputTerminal2(4, 0x0201, kClock),
                           OutputTerminal2(6, 0x0101, 4, kClock)});
    // The total length covers the nine-byte header and the entities, not the streaming interfaces.
    Bytes header = AcHeader2(uint16_t(9 + entities.size()));
    sim::DeviceSpec spec;
    spec.name = "formats uac2";
    spec.highSpeed = highSpeed;
    spec.deviceDescriptor = DeviceDescriptor();
    // The interface count is the caller's and must include control interface 0.
    spec.configuration =
        Configuration({Interface(0, 0, 0, 1), header, entities, streaming}, interfaces);
    sim::ClockBehaviour clock;
    clock.id = kClock;
    // The simulated clock answers range requests with these triples.
    clock.ranges = ranges;
    spec.behaviour.clocks.push_back(clock);
    return spec;
}

inline sim::DeviceSpec Uac1Device(bool highSpeed, const Bytes& streaming, uint8_t interfaces) {
    Bytes entities = Join({InputTerminal1(1, 0x0101), OutputTerminal1(3, 0x0301, 1),
                           InputTerminal1(4, 0x0201), OutputTerminal1(6, 0x0101, 4)});
    // 10 is the header size with the two listed streaming interfaces, 1 and 2. They are listed
    // whatever the streaming bytes actually contain.
    Bytes header = AcHeader1(uint16_t(10 + entities.size()), {1, 2});
    sim::DeviceSpec spec;
    spec.name = "formats uac1";
    spec.highSpeed = highSpeed;
    spec.deviceDescriptor = DeviceDescriptor();
    spec.configuration =
        Configuration({Interface(0, 0, 0, 1), header, entities, streaming}, interfaces);
    return spec;
}

// One class 2.0 streaming setting: interface, AS_GENERAL, FORMAT_TYPE I, then the
// endpoints, the first followed by its EP_GENERAL.
inline Bytes Setting2(uint8_t number, uint8_t alt, uint8_t terminal, uint8_t channels,
                      uint8_t subslot, uint8_t resolution, std::vector<Bytes> endpoints,
                      uint32_t formats = 1) {
    // The endpoint count in the interface descriptor comes from the vector, so it matches the
    // endpoints appended below.
    Bytes b = Join({Interface(number, alt, uint8_t(endpoints.size())),
                    AsGeneral2(terminal, channels, formats), FormatType2(subslot, resolution)});
    for (size_t i = 0; i < endpoints.size(); i++) {
        b.insert(b.end(), endpoints[i].begin(), endpoints[i].end());
        // Only the first endpoint gets an EP_GENERAL; a second endpoint, such as feedback, is
        // appended bare.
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
    Bytes b = Join({Interface(number, alt, uint8_t(endpoints.size())),
                    AsGeneral1(terminal, formatTag), format});
    for (size_t i = 0; i < endpoints.size(); i++) {
        b.insert(b.end(), endpoints[i].begin(), endpoints[i].end());
        // A negative epAttributes omits the descriptor; other values are cut to one byte.
        if (i == 0 && epAttributes >= 0) {
            Bytes g = EpGeneral1(uint8_t(epAttributes));
            b.insert(b.end(), g.begin(), g.end());
        }
    }
    return b;
}

} // namespace formats_test
