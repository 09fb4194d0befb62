// The simulated world one tasim command runs in: the device loaded from a
// fixture, the simulated bus it sits on and the driver's USB core layer on top.
#pragma once

#include <memory>
#include <string>

#include "sim/device_spec.h"
#include "sim/source/lsusb_import.h"
#include "sim/usb/usb_device.h"
#include "tasim/commands.h"
#include "usbcl.h"

namespace tasim {

// The core layer is abstract; the tools need no asynchronous bookkeeping.
class HostCore : public CUSBCL {
public:
    void OnUrbComplete(NTSTATUS, PURB, UrbContext*) override {}
};

class Host {
public:
    Host();
    ~Host();

    // Loads the device named by the options (a fixture, an lsusb dump or the
    // built-in one) and plugs it into the bus. False with a message when the
    // file cannot be read or parsed.
    bool Load(const Options& options, std::string& error);
    // Runs the core layer's start-up; the status of CUSBCL::Initialize.
    NTSTATUS Start();
    // Lists every interface at alternate setting 0 and selects the configuration.
    NTSTATUS Configure();

    const sim::DeviceSpec& Spec() const { return spec_; }
    const std::string& Source() const { return source_; }
    HostCore& Core() { return *core_; }
    // The lower device object a driver layer starts on, and the device behind it.
    PDEVICE_OBJECT LowerDevice() const;
    sim::UsbDevice& Device() const;
    // What the importer reported; empty unless the device came from an lsusb dump.
    const sim::LsusbInfo& ImportInfo() const { return importInfo_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    sim::DeviceSpec spec_;
    sim::LsusbInfo importInfo_;
    std::string source_;
    HostCore* core_ = nullptr;
};

// Turns on printing of the driver's trace lines to stderr.
void EnableTracePrinting();

// Readable form of an NTSTATUS ("STATUS_NOT_SUPPORTED (0xc00000bb)").
std::string StatusText(NTSTATUS status);

} // namespace tasim
