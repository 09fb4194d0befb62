// One simulated device on the bus with a CUSBAudioCL on top, the pool
// accounting that proves the model frees what it took, and the control
// requests the device saw, in a form tests write expectation tables in.
#pragma once

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <plat/kernel.h>
#include <plat/trace.h>

#include "driver/usb/streaming.h"
#include "driver/usb/usbaudiocl.h"
#include "sim/usb/usb_bus.h"
#include "sim/usb/usb_device.h"

namespace ta_test {

class Harness {
public:
    explicit Harness(const sim::DeviceSpec& spec) {
        poolBefore_ = plat_pool_live_count(plat_tag("USBA"));
        device_ = &bus_.AddDevice(spec);
        model_ = new CUSBAudioCL();
    }
    ~Harness() {
        delete model_;
        EXPECT_EQ(plat_pool_live_count(plat_tag("USBA")), poolBefore_)
            << "the model left pool blocks behind";
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    CUSBAudioCL& Model() { return *model_; }
    sim::UsbDevice& Device() { return *device_; }
    PDEVICE_OBJECT Lower() { return bus_.DeviceObject(*device_); }

    NTSTATUS Start() { return model_->Start(Lower(), 2); }
    // Start and Configure both expected to succeed; the control log is cleared
    // afterwards so that tests see only their own requests.
    void StartAndConfigure() {
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_EQ(model_->Configure(), STATUS_SUCCESS);
        device_->ClearControlLog();
    }

    template <class T> T* Entity(LONG id) { return static_cast<T*>(model_->FindEntity(id)); }

    // The streaming interface with this number, or null.
    StreamingInterface* Interface(UCHAR number) {
        for (StreamingInterface* si = model_->streamingInterfaces; si; si = si->next) {
            if (si->interfaceNumber == number)
                return si;
        }
        return nullptr;
    }

private:
    SIZE_T poolBefore_ = 0;
    sim::UsbBus bus_;
    sim::UsbDevice* device_ = nullptr;
    CUSBAudioCL* model_ = nullptr;
};

// Collects the error-level trace points of the audio-class model while alive.
class ErrorTraces {
public:
    ErrorTraces() { plat_trace_set_callback(&ErrorTraces::Capture, this); }
    ~ErrorTraces() { plat_trace_set_callback(nullptr, nullptr); }
    std::vector<std::string> lines;

private:
    static void Capture(ULONG level, const char* name, const char* text, void* context) {
        if ((level & TRACE_LEVEL_ERROR) && strncmp(name, "CUSBAudio", 9) == 0)
            static_cast<ErrorTraces*>(context)->lines.push_back(std::string(name) + ": " + text);
    }
};

// A control request as tests write them in expectation tables; dataOut is
// what an OUT request carried (left empty by Requests()).
struct Req {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    std::vector<uint8_t> dataOut{};

    bool operator==(const Req& o) const {
        return bmRequestType == o.bmRequestType && bRequest == o.bRequest && wValue == o.wValue &&
               wIndex == o.wIndex && wLength == o.wLength && dataOut == o.dataOut;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Req& r) {
    char text[64];
    snprintf(text, sizeof(text), "{%02X %02X %04X %04X %u", r.bmRequestType, r.bRequest, r.wValue,
             r.wIndex, r.wLength);
    os << text;
    for (uint8_t b : r.dataOut) {
        snprintf(text, sizeof(text), " %02X", b);
        os << text;
    }
    return os << "}";
}

// The class and vendor requests in the device's log, with their data (standard
// requests the bus driver makes on its own are left out).
inline std::vector<Req> ClassRequests(const sim::UsbDevice& device) {
    std::vector<Req> out;
    for (const sim::ControlRecord& r : device.ControlLog()) {
        if ((r.bmRequestType & 0x60) == 0)
            continue;
        out.push_back({r.bmRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength, r.dataOut});
    }
    return out;
}

// Every request in the device's log but the standard descriptor reads, setup
// packets only.
inline std::vector<Req> Requests(const sim::UsbDevice& device) {
    std::vector<Req> out;
    for (const sim::ControlRecord& r : device.ControlLog()) {
        if (r.bRequest == 0x06 && (r.bmRequestType & 0x60) == 0)
            continue; // GET_DESCRIPTOR
        out.push_back({r.bmRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength});
    }
    return out;
}

} // namespace ta_test
