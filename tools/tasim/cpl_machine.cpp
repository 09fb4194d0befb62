// The control panel's simulated machine; see cpl_machine.h. Kernel side.
#include "tasim/cpl_machine.h"

#include "sim/engine/audio_engine.h"
#include "tasim/commands.h"

#include <pc/pctest.h>
#include <plat/kernel.h>

namespace tasim {

// Each plugged device keeps its driver host and instance id. Plug only appends and Unplug removes
// no entry, so an index passed to Unplug or InstanceId keeps naming the same device after an
// earlier unplug.
struct CplMachine::Impl {
    struct Plugged {
        std::unique_ptr<sim::DriverHost> host;
        std::u16string instanceId;
    };
    std::vector<Plugged> devices;
};

namespace {} // namespace

CplMachine::CplMachine() : impl_(std::make_unique<Impl>()) {}

// Stops every host still held. It does not check whether Unplug was called on that device before.
CplMachine::~CplMachine() {
    for (Impl::Plugged& d : impl_->devices)
        if (d.host)
            d.host->Stop();
}

bool CplMachine::Plug(const std::string& devicePath, unsigned pid,
                      const std::u16string& description, std::string* error) {
    Options options;
    options.devicePath = devicePath;
    sim::DeviceSpec spec;
    std::string source;
    if (!LoadDeviceSpec(options, spec, &source, nullptr, *error))
        return false;
    // In a USB device descriptor, bytes 8 to 11 hold idVendor and idProduct, low byte first. A
    // shorter descriptor cannot carry them, so it is rejected before they are overwritten.
    if (spec.deviceDescriptor.size() < 12) {
        *error = "the device descriptor is too short";
        return false;
    }
    spec.deviceDescriptor[8] = 0x5A;
    spec.deviceDescriptor[9] = 0x2E;
    // The product id is split low byte first. For example, pid 0x1234 gives byte 10 = 0x34 and
    // byte 11 = 0x12. Bits above 16 are dropped.
    spec.deviceDescriptor[10] = (uint8_t)pid;
    spec.deviceDescriptor[11] = (uint8_t)(pid >> 8);
    Impl::Plugged d;
    d.host = sim::DriverHost::Plug(spec, error);
    if (d.host == nullptr)
        return false;
    PDEVICE_OBJECT fdo = d.host->Fdo();
    d.instanceId = pc::DeviceInstancePath(fdo);
    // The description is written as DeviceDesc under the device's Enum key before the driver
    // starts. Its byte size counts the terminating null.
    std::u16string key = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + d.instanceId;
    plat_registry_set_value(key.c_str(), u"DeviceDesc", REG_SZ, description.c_str(),
                            (ULONG)((description.size() + 1) * sizeof(WCHAR)));
    // A refused start stops the host and drops it without adding it to the list, so Count is
    // unchanged and error holds the message.
    if (!NT_SUCCESS(d.host->StartDevice())) {
        *error = "the driver refused the device";
        d.host->Stop();
        return false;
    }
    impl_->devices.push_back(std::move(d));
    return true;
}

void CplMachine::Unplug(size_t index) {
    // An index that is out of range, or whose host is empty, is ignored.
    if (index < impl_->devices.size() && impl_->devices[index].host)
        impl_->devices[index].host->Unplug();
}

size_t CplMachine::Count() const {
    return impl_->devices.size();
}

std::u16string CplMachine::InstanceId(size_t index) const {
    return index < impl_->devices.size() ? impl_->devices[index].instanceId : std::u16string();
}

} // namespace tasim
