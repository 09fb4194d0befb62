// The simulated machine of the user-mode tests, seen from user mode: USB
// devices plugged with the driver started on them, as the PnP manager does,
// and the kernel's leak counters. No kernel or user headers here, so test
// code written against <windows.h> can use it.
#pragma once

#include "sim/asiohost/machine.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace world {

struct DeviceOptions {
    uint16_t vid = 0x2E5A;
    uint16_t pid = 0x0201;
    // The built-in DAC: high speed, explicit feedback (else adaptive).
    bool highSpeed = true;
    bool explicitFeedback = true;
    // Every interface made vendor-specific: the driver refuses the start.
    bool refuseStart = false;
    // What the PnP manager stores as the device's description (none when empty).
    std::u16string description = u"Talvo USB DAC";
};

class Device {
public:
    // Plugs the device on a bus of its own and starts the driver on it; null
    // with *error set when that could not be done. A refused start still
    // gives the device (Started() false).
    static std::unique_ptr<Device> Plug(const DeviceOptions& options, std::string* error);
    ~Device();
    bool Started() const { return started_; }
    // The instance id the bus reports ("USB\VID_..&PID_..&MI_00\...").
    const std::u16string& InstanceId() const { return instanceId_; }
    // Surprise removal and IRP_MN_REMOVE_DEVICE: its interfaces go away.
    void Unplug();

    struct Impl;

private:
    Device() = default;
    std::unique_ptr<Impl> impl_;
    bool started_ = false;
    std::u16string instanceId_;
};

// The kernel side's counts and the drain of its queued work, as the ASIO
// host's machine keeps them.
using asiohost::Drain;
using asiohost::KernelResidue;
using asiohost::Residue;
// Registry helpers for bad data written by hand (kernel paths).
void SetRawValue(const std::u16string& key, const std::u16string& name, uint32_t type,
                 const void* data, uint32_t length);
void ClearRegistry();

} // namespace world

namespace world {
// The kernel side resolves a user event handle as a driver does
// (ObReferenceObjectByHandle, UserMode) and sets the event; false when the
// handle does not resolve to an event.
bool KernelSetsEvent(void* handle);
} // namespace world
