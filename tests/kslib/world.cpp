// The simulated machine of the user-mode tests; see world.h. Kernel side.
#include "world.h"

#include "sim/engine/audio_engine.h"
#include "sim/harness/devices.h"

#include <pc/pctest.h>
#include <plat/kernel.h>

namespace world {

// Declared in world.h but defined only here, so world.h needs no simulator headers. The driver
// host it holds lives exactly as long as the Device.
struct Device::Impl {
    std::unique_ptr<sim::DriverHost> host;
};

namespace {

void MakeVendorSpecific(std::vector<uint8_t>& config) {
    // Walks the configuration as a chain of descriptors, where byte 0 is the length and byte 1 is
    // the type. A zero length ends the walk, since stepping by 0 would loop forever. For example,
    // a 9-byte configuration descriptor at 0 moves the walk to 9; an interface descriptor (type
    // 0x04) there has byte 14 overwritten.
    for (size_t at = 0; at + 1 < config.size() && config[at] != 0; at += config[at])
        if (config[at + 1] == 0x04 && at + 5 < config.size())
            config[at + 5] = 0xFF; // bInterfaceClass
}

} // namespace

std::unique_ptr<Device> Device::Plug(const DeviceOptions& options, std::string* error) {
    sim::DeviceSpec spec = sim::MakeStreamDevice(options.highSpeed, options.explicitFeedback);
    // Bytes 8 to 11 hold idVendor and idProduct, little-endian: the default vid 0x2E5A is stored
    // as 0x5A, then 0x2E.
    spec.deviceDescriptor[8] = (uint8_t)options.vid;
    spec.deviceDescriptor[9] = (uint8_t)(options.vid >> 8);
    spec.deviceDescriptor[10] = (uint8_t)options.pid;
    spec.deviceDescriptor[11] = (uint8_t)(options.pid >> 8);
    if (options.refuseStart)
        MakeVendorSpecific(spec.configuration);
    std::unique_ptr<Device> device(new Device());
    device->impl_ = std::make_unique<Impl>();
    device->impl_->host = sim::DriverHost::Plug(spec, error);
    // The failed Device is dropped here; its destructor finds host null and stops nothing.
    if (device->impl_->host == nullptr)
        return nullptr;
    PDEVICE_OBJECT fdo = device->impl_->host->Fdo();
    device->instanceId_ = pc::DeviceInstancePath(fdo);
    if (!options.description.empty()) {
        std::u16string key =
            u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + device->instanceId_;
        // The length counts the terminating NUL, so the default 13-character description is
        // written as 14 * 2 = 28 bytes.
        plat_registry_set_value(key.c_str(), u"DeviceDesc", REG_SZ, options.description.c_str(),
                                (ULONG)((options.description.size() + 1) * sizeof(WCHAR)));
    }
    // A failed start still returns the device; callers see the refusal through Started().
    device->started_ = NT_SUCCESS(device->impl_->host->StartDevice());
    return device;
}

Device::~Device() {
    // The check covers a Device whose plug failed, which reaches this destructor with a null host.
    if (impl_ && impl_->host)
        impl_->host->Stop();
}

void Device::Unplug() {
    if (impl_ && impl_->host)
        impl_->host->Unplug();
}

void SetRawValue(const std::u16string& key, const std::u16string& name, uint32_t type,
                 const void* data, uint32_t length) {
    plat_registry_set_value(key.c_str(), name.c_str(), type, data, length);
}

void ClearRegistry() {
    plat_registry_clear();
}

} // namespace world

namespace world {
bool KernelSetsEvent(void* handle) {
    PVOID object = nullptr;
    // Resolving with UserMode access fails for a handle that is not an event or lacks
    // EVENT_MODIFY_STATE. The reference taken here is released once the event is set.
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                              UserMode, &object, nullptr)))
        return false;
    KeSetEvent((PKEVENT)object, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(object);
    return true;
}
} // namespace world
