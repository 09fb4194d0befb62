// The simulated world of one tasim command.
#include "tasim/host.h"

#include <cstdio>

#include <plat/kernel.h>
#include <plat/trace.h>

#include "sim/source/fixture.h"
#include "sim/source/lsusb_import.h"
#include "sim/usb/usb_bus.h"
#include "tasim/builtin.h"

namespace tasim {

// The bus owns the device, and device points into it. The pointer is null until Load has run, so
// LowerDevice, Device and Start need Load first.
struct Host::Impl {
    sim::UsbBus bus;
    sim::UsbDevice* device = nullptr;
};

Host::Host() : impl_(new Impl) {}

Host::~Host() {
    delete core_;
    core_ = nullptr;
}

// An lsusb path takes precedence over a fixture path. With neither, the built-in fixture text is
// parsed. source is always written through and must not be null. info may be null. On failure,
// error holds the loader's message and false is returned.
bool LoadDeviceSpec(const Options& options, sim::DeviceSpec& spec, std::string* source,
                    sim::LsusbInfo* info, std::string& error) {
    if (!options.lsusbPath.empty()) {
        sim::LsusbOptions import;
        import.device = options.lsusbDevice;
        import.vendorId = options.lsusbVendor;
        import.productId = options.lsusbProduct;
        import.configurationValue = options.lsusbConfiguration;
        import.configurationIndex = options.lsusbConfigurationIndex;
        import.speed = options.lsusbSpeed;
        sim::LsusbInfo imported;
        if (!sim::ImportLsusbFile(options.lsusbPath, import, spec, error, &imported))
            return false;
        *source = options.lsusbPath + " (lsusb device " + std::to_string(imported.chosenDevice) +
                  ", configuration " +
                  (options.lsusbConfigurationIndex >= 0
                       ? "#" + std::to_string(options.lsusbConfigurationIndex)
                       : std::to_string(options.lsusbConfiguration)) +
                  ")";
        // The importer's report is copied out only when the caller asked for it.
        if (info != nullptr)
            *info = imported;
    } else if (options.devicePath.empty()) {
        *source = std::string("built-in ") + BuiltinFixtureName();
        if (!sim::LoadFixture(BuiltinFixtureText(), spec, error))
            return false;
    } else {
        *source = options.devicePath;
        if (!sim::LoadFixtureFile(options.devicePath, spec, error))
            return false;
    }
    return true;
}

bool Host::Load(const Options& options, std::string& error) {
    if (!LoadDeviceSpec(options, spec_, &source_, &importInfo_, error))
        return false;
    // Keeps the address of the device the bus now holds; later calls reach the device through it.
    impl_->device = &impl_->bus.AddDevice(spec_);
    return true;
}

PDEVICE_OBJECT Host::LowerDevice() const {
    return impl_->bus.DeviceObject(*impl_->device);
}

sim::UsbDevice& Host::Device() const {
    return *impl_->device;
}

NTSTATUS Host::Start() {
    // The core layer is created here rather than in the constructor, so Core and Configure need
    // Start first. The destructor deletes it.
    core_ = new HostCore;
    if (!core_)
        return STATUS_INSUFFICIENT_RESOURCES;
    return core_->Initialize(impl_->bus.DeviceObject(*impl_->device), 0);
}

NTSTATUS Host::Configure() {
    LONG count = 0;
    // The core layer allocates the interface list. It is freed here whatever the configuration
    // request returns.
    PUSBD_INTERFACE_LIST_ENTRY list = core_->CreateInterfaceList(&count);
    if (!list)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = core_->ConfigurationRequest(list, count);
    ExFreePool(list);
    return status;
}

void EnableTracePrinting() {
    // With every mask bit set, trace lines of all levels are printed.
    plat_trace_set_print_mask(0xFFFFFFFFu);
}

std::string StatusText(NTSTATUS status) {
    char code[16];
    // The code is always printed as eight hex digits. When the status has a known name, the name
    // comes first and the code follows in parentheses.
    std::snprintf(code, sizeof(code), "0x%08x", (unsigned)status);
    if (const char* name = plat_status_name(status))
        return std::string(name) + " (" + code + ")";
    return code;
}

} // namespace tasim
