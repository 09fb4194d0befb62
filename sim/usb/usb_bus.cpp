// The simulated bus: device objects, IRP dispatch and the USBDI interface.
#include "sim/usb/usb_bus.h"

#include "common/byteorder.h"

#include <plat/kernel.h>
#include <usbdi.h>

#include <algorithm>
#include <cstdlib>

namespace sim {

// Only internal device control and PnP get handlers. Every other major function stays as the
// platform set it.
UsbBus::UsbBus() {
    driver_ = plat_create_driver_object(u"\\Driver\\usbsim");
    driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    driver_->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
}

// The clock is stopped first, so its thread no longer services devices while they are being
// removed. Each device is removed before its device object is deleted.
UsbBus::~UsbBus() {
    StopClock();
    for (auto& port : ports_) {
        port->device->Remove();
        IoDeleteDevice(port->deviceObject);
    }
    ports_.clear();
    plat_delete_driver_object(driver_);
}

UsbDevice& UsbBus::AddDevice(const DeviceSpec& spec) {
    // The port is fully built before it is published under the lock, so the clock thread never
    // sees a half-built port.
    auto port = std::make_unique<Port>();
    port->bus = this;
    port->index = (uint32_t)ports_.size();
    port->device = std::make_unique<UsbDevice>(spec);
    // The device reads bus time through this callback, which captures the bus; the bus must
    // therefore outlive the device.
    port->device->SetMicroframeSource([this] { return CurrentMicroframe(); });
    PDEVICE_OBJECT deviceObject = nullptr;
    // The extension holds exactly one Port pointer, and PortOf reads it back when an IRP arrives.
    NTSTATUS status = IoCreateDevice(driver_, sizeof(Port*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                     &deviceObject);
    if (!NT_SUCCESS(status) || deviceObject == nullptr)
        abort(); // the simulator cannot run without its device object
    *static_cast<Port**>(deviceObject->DeviceExtension) = port.get();
    // A device object that still carries this flag is treated as not ready to receive IRPs.
    deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    port->deviceObject = deviceObject;
    UsbDevice& device = *port->device;
    // The returned reference stays valid after the push, because the device lives in its own
    // unique_ptr and not inside the vector.
    std::lock_guard<std::mutex> lock(portsMutex_);
    ports_.push_back(std::move(port));
    return device;
}

// A linear search by identity. It returns null for a device that belongs to another bus.
const UsbBus::Port* UsbBus::FindPort(const UsbDevice& device) const {
    for (const auto& port : ports_)
        if (port->device.get() == &device)
            return port.get();
    return nullptr;
}

PDEVICE_OBJECT UsbBus::DeviceObject(const UsbDevice& device) const {
    const Port* port = FindPort(device);
    return port ? port->deviceObject : nullptr;
}

void UsbBus::SurpriseRemove(UsbDevice& device) {
    device.Remove();
}

// Eight microframes make one frame. For example, microframe 8001 gives frame 1000. The cast wraps
// the count at 32 bits.
uint32_t UsbBus::CurrentFrame() const {
    return static_cast<uint32_t>(CurrentMicroframe() >> 3);
}

// Worked example: an interrupt time of 12,500,000 divided by 1250 gives 10000 microframes. An
// offset of 5 frames adds 40, which gives microframe 10040, or frame 1255.
uint64_t UsbBus::CurrentMicroframe() const {
    // Interrupt time is in 100 ns units; one microframe is 125 us.
    return KeQueryInterruptTime() / 1250 + (uint64_t(frameOffset_.load()) << 3);
}

void UsbBus::StartClock() {
    // Starting is idempotent under the mutex. The event is reset for each start, so a stop
    // signalled earlier cannot end a new thread at once.
    std::lock_guard<std::mutex> lock(clockMutex_);
    if (clockRunning_)
        return;
    KeInitializeEvent(&clockStop_, NotificationEvent, FALSE);
    plat_name_object(&clockStop_, "USB bus clock stop");
    clockRunning_ = true;
    clock_.Start("USB bus frame clock", [this] { ClockThread(); });
}

void UsbBus::StopClock() {
    std::lock_guard<std::mutex> lock(clockMutex_);
    if (!clockRunning_)
        return;
    // The thread sees the event in its wait and returns. clockRunning_ is cleared only after the
    // join, so no second thread can overlap it.
    KeSetEvent(&clockStop_, 0, FALSE);
    clock_.join();
    plat_name_object(&clockStop_, nullptr);
    clockRunning_ = false;
}

bool UsbBus::ClockRunning() const {
    return clockRunning_;
}

void UsbBus::ServiceNow() {
    // Unlike the clock thread, this does not advance servicedMicro_, so WaitServiced does not
    // count these passes.
    const uint64_t now = CurrentMicroframe();
    std::lock_guard<std::mutex> lock(portsMutex_);
    for (auto& port : ports_)
        port->device->Service(now);
}

// Services every device as each (micro)frame begins: every 125 us while a
// high-speed device is plugged in, every millisecond otherwise. On the
// virtual clock the wait below is what moves time to the next (micro)frame.
void UsbBus::ClockThread() {
    plat_thread_runs_first();
    for (;;) {
        const uint64_t now = CurrentMicroframe();
        bool highSpeed = false;
        {
            std::lock_guard<std::mutex> ports(portsMutex_);
            for (auto& port : ports_) {
                port->device->Service(now);
                highSpeed = highSpeed || port->device->IsHighSpeed();
            }
        }
        // This is published only after every device has been serviced for now, which is what
        // WaitServiced polls for.
        servicedMicro_ = now;
        // 1250 units is one 125 us microframe, and 10000 units is one 1 ms frame.
        const ULONGLONG step = highSpeed ? 1250 : 10000; // 100 ns units
        const ULONGLONG time = KeQueryInterruptTime();
        LARGE_INTEGER timeout;
        // A negative value makes the timeout relative; it waits until the next step boundary. For
        // example, time 12,345,678 with a step of 10000 waits 4,322 units, to 12,350,000. On an
        // exact boundary it waits a full step.
        timeout.QuadPart = -(LONGLONG)((time / step + 1) * step - time);
        // A timeout falls through to the next pass. Only the stop event ends the thread.
        if (KeWaitForSingleObject(&clockStop_, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_SUCCESS)
            return;
    }
}

bool UsbBus::WaitServiced(uint64_t micro) {
    StartClock();
    // Sleep until just after the clock thread's pass at that microframe (and
    // whatever that pass woke has run), then look until it has been serviced.
    const uint64_t now = CurrentMicroframe();
    // The sleep lands one unit after the microframe starts. For example, with now 100, a target of
    // 102 and 300 units already into the microframe, it sleeps 2*1250-300+1=2201 units.
    if (micro > now)
        plat_sleep_100ns((micro - now) * 1250 - KeQueryInterruptTime() % 1250 + 1);
    // Packs the bus and the target so the wait callback can read them through its void* context.
    struct Target {
        UsbBus* bus;
        uint64_t micro;
    } target{this, micro};
    // Ten seconds of simulated time at the most.
    return plat_wait_until(
               [](void* context) -> BOOLEAN {
                   auto* t = static_cast<Target*>(context);
                   // True once a clock pass at or after the target microframe has finished.
                   return t->bus->servicedMicro_.load() >= t->micro;
               },
               &target, 10ULL * 10000000, "UsbBus::WaitServiced") != FALSE;
}

bool UsbBus::RunFrames(uint32_t frames) {
    // The target is the first microframe of the frame that lies N frames ahead. For example,
    // microframe 8003 is frame 1000, so two frames waits for microframe 8016.
    return WaitServiced(((CurrentMicroframe() >> 3) + frames) << 3);
}

bool UsbBus::WaitForFrame(uint32_t frame) {
    const uint64_t now = CurrentMicroframe() >> 3;
    // Subtracting as 32-bit values keeps the distance right across the wrap. For example, a
    // current frame 0xFFFFFFFE and a target frame 1 give ahead = 3.
    const int32_t ahead = static_cast<int32_t>(frame - static_cast<uint32_t>(now));
    // A target that is current or already past waits only for the current frame's first
    // microframe.
    if (ahead <= 0)
        return WaitServiced(now << 3);
    return WaitServiced((now + ahead) << 3);
}

LONG UsbBus::InterfaceReferences(const UsbDevice& device) const {
    const Port* port = FindPort(device);
    return port ? port->references.load() : 0;
}

UsbBus::Port* UsbBus::PortOf(PDEVICE_OBJECT deviceObject) {
    // Reads back the Port pointer that AddDevice stored in the extension.
    return *static_cast<Port**>(deviceObject->DeviceExtension);
}

NTSTATUS UsbBus::DispatchInternalDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
    Port* port = PortOf(deviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Each completion reports zero bytes of information. Any transfer length travels in the URB
    // itself.
    auto completeWith = [irp](NTSTATUS status) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
        return completeWith(STATUS_NOT_SUPPORTED);
    PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    if (urb == nullptr)
        return completeWith(STATUS_INVALID_PARAMETER);

    // Queued functions are always answered with STATUS_PENDING. When SubmitUrb finishes
    // synchronously, the dispatch completes the IRP itself, so the caller still sees it complete
    // exactly once.
    if (UsbDevice::IsQueuedFunction(urb->UrbHeader.Function)) {
        // Marked before the device sees it: the completion may come from another
        // thread before SubmitUrb returns.
        IoMarkIrpPending(irp);
        NTSTATUS status = port->device->SubmitUrb(urb, completeWith);
        if (status != STATUS_PENDING)
            completeWith(status);
        return STATUS_PENDING;
    }
    // Other functions are completed here, with the status SubmitUrb returns and no completion
    // callback.
    return completeWith(port->device->SubmitUrb(urb, nullptr));
}

NTSTATUS UsbBus::DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    Port* port = PortOf(deviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Minor functions that are not handled keep the status the caller preset, as a PDO should.
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
        stack->Parameters.QueryInterface.InterfaceType != nullptr &&
        IsEqualGUID(*stack->Parameters.QueryInterface.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID))
        status = QueryUsbdiInterface(port, stack);
    else if (stack->MinorFunction == IRP_MN_START_DEVICE)
        status = STATUS_SUCCESS; // the hub has the device ready; the function driver starts next
    else if (stack->MinorFunction == IRP_MN_QUERY_ID)
        status =
            port->bus->QueryId(port, stack->Parameters.QueryId.IdType, &irp->IoStatus.Information);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The ids the hub's driver reports for interface 0 of a composite device, as
// the audio function's PDO has them: "USB\VID_v&PID_p&MI_00" with and without
// the revision, and an instance id unique on this bus.
NTSTATUS UsbBus::QueryId(Port* port, BUS_QUERY_ID_TYPE type, ULONG_PTR* information) {
    const std::vector<uint8_t>& d = port->device->Spec().deviceDescriptor;
    // idVendor, idProduct and bcdDevice lie at offsets 8, 10 and 12, so 14 bytes are needed.
    if (d.size() < 14)
        return STATUS_NOT_SUPPORTED;
    const unsigned vid = ReadLe16(&d[8]), pid = ReadLe16(&d[10]), rev = ReadLe16(&d[12]);
    char text[160];
    int n;
    switch (type) {
    case BusQueryDeviceID:
        // Each embedded 0 ends one string, and snprintf adds one more terminator. The hardware IDs
        // therefore form a multi-string that ends in a double terminator.
        n = snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X&MI_00%c", vid, pid, 0);
        break;
    case BusQueryHardwareIDs:
        n = snprintf(text, sizeof(text),
                     "USB\\VID_%04X&PID_%04X&REV_%04X&MI_00%cUSB\\VID_%04X&PID_%04X&MI_00%c%c", vid,
                     pid, rev, 0, vid, pid, 0, 0);
        break;
    case BusQueryInstanceID:
        // The hex part comes from this bus object's address, and the port index keeps devices on
        // this bus apart.
        n = snprintf(text, sizeof(text), "7&%08X&0&%04u%c",
                     (unsigned)(((uintptr_t)this >> 4) & 0xFFFFFFFF), port->index, 0);
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    // Paged pool the caller frees, as every PnP id.
    auto* out = static_cast<WCHAR*>(
        ExAllocatePoolWithTag(PagedPool, (n + 1) * sizeof(WCHAR), plat_tag("UsID")));
    if (out == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The copy runs to n inclusive, so snprintf's own terminator is copied too. Each byte is
    // widened on its own, which only fits ASCII text.
    for (int i = 0; i <= n; ++i)
        out[i] = (WCHAR)(unsigned char)text[i];
    *information = (ULONG_PTR)out;
    return STATUS_SUCCESS;
}

NTSTATUS UsbBus::QueryUsbdiInterface(Port* port, PIO_STACK_LOCATION stack) {
    const USHORT version = stack->Parameters.QueryInterface.Version;
    const USHORT size = stack->Parameters.QueryInterface.Size;
    PINTERFACE target = stack->Parameters.QueryInterface.Interface;
    size_t needed;
    switch (version) {
    case USB_BUSIF_USBDI_VERSION_0:
        needed = sizeof(USB_BUS_INTERFACE_USBDI_V0);
        break;
    case USB_BUSIF_USBDI_VERSION_1:
        needed = sizeof(USB_BUS_INTERFACE_USBDI_V1);
        break;
    case USB_BUSIF_USBDI_VERSION_2:
        needed = sizeof(USB_BUS_INTERFACE_USBDI_V2);
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    // Filling a structure larger than the caller declared would write past it.
    if (target == nullptr || size < needed)
        return STATUS_INVALID_PARAMETER;

    // V2 extends V1 extends V0 field by field, so one V2 view fills all three.
    auto* bi = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V2>(target);
    // Size reports the structure of the version requested, not the size of the caller's buffer.
    bi->Size = static_cast<USHORT>(needed);
    bi->Version = version;
    bi->BusContext = port;
    bi->InterfaceReference = InterfaceReference;
    bi->InterfaceDereference = InterfaceDereference;
    bi->GetUSBDIVersion = GetUsbdiVersion;
    bi->QueryBusTime = QueryBusTime;
    bi->SubmitIsoOutUrb = SubmitIsoOutUrb;
    bi->QueryBusInformation = QueryBusInformation;
    // The members added in V1 and in V2 are written only for those versions; writing them for an
    // older version would go beyond the size checked above.
    if (version >= USB_BUSIF_USBDI_VERSION_1)
        bi->IsDeviceHighSpeed = IsDeviceHighSpeed;
    if (version >= USB_BUSIF_USBDI_VERSION_2)
        bi->EnumLogEntry = EnumLogEntry;
    // The exporter references the interface on the caller's behalf.
    InterfaceReference(port);
    return STATUS_SUCCESS;
}

// An atomic count with no lower or upper bound. Extra dereferences can drive it below zero.
VOID UsbBus::InterfaceReference(PVOID context) {
    static_cast<Port*>(context)->references++;
}

VOID UsbBus::InterfaceDereference(PVOID context) {
    static_cast<Port*>(context)->references--;
}

VOID UsbBus::GetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version,
                             PULONG capabilities) {
    if (version != nullptr) {
        // Supported_USB_Version is BCD: 2.0 for a high-speed device, 1.1 otherwise. No capability
        // bits are reported.
        version->USBDI_Version = USBDI_VERSION;
        version->Supported_USB_Version =
            static_cast<Port*>(context)->device->IsHighSpeed() ? 0x0200 : 0x0110;
    }
    if (capabilities != nullptr)
        *capabilities = 0;
}

NTSTATUS UsbBus::QueryBusTime(PVOID context, PULONG currentFrame) {
    if (context == nullptr || currentFrame == nullptr)
        return STATUS_INVALID_PARAMETER;
    *currentFrame = static_cast<Port*>(context)->bus->CurrentFrame();
    return STATUS_SUCCESS;
}

// Isochronous OUT through the interface always fails. URBs must come through IRPs instead.
NTSTATUS UsbBus::SubmitIsoOutUrb(PVOID, PURB) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS UsbBus::QueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) {
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN UsbBus::IsDeviceHighSpeed(PVOID context) {
    return static_cast<Port*>(context)->device->IsHighSpeed() ? TRUE : FALSE;
}

// Log entries are accepted and dropped.
NTSTATUS UsbBus::EnumLogEntry(PVOID, ULONG, ULONG, ULONG, ULONG) {
    return STATUS_SUCCESS;
}

} // namespace sim
