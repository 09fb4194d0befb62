// The simulated USB bus: holds devices and exposes each to the driver as the
// lower device object of its stack, the way the USB hub's PDO would.
//
// IRP_MJ_INTERNAL_DEVICE_CONTROL / IOCTL_INTERNAL_USB_SUBMIT_URB carries the
// URB in Parameters.Others.Argument1. Control and pipe URBs complete inside the
// dispatch (the IRP is completed and the status returned); isochronous and
// bulk/interrupt URBs are queued on their pipe and the dispatch returns
// STATUS_PENDING (see usb_device.h for how streaming services those queues).
// IRP_MJ_PNP / IRP_MN_QUERY_INTERFACE answers USB_BUS_INTERFACE_USBDI_GUID
// versions 0 to 2; IRP_MN_START_DEVICE succeeds, as a hub's PDO does; every
// IRP_MN_QUERY_ID answers the device, hardware and instance ids of the audio
// function (interface 0 of a composite device); every
// other PnP request completes with the status the caller preset.
//
// Frames: the bus frame counter is the platform clock in milliseconds
// (KeQueryInterruptTime: simulated time) plus an offset;
// GET_CURRENT_FRAME_NUMBER and the interface's QueryBusTime both return it.
// Microframes are the same clock in 125 us steps.
//
// The frame clock thread (StartClock, or on demand through RunFrames and
// WaitForFrame) services every device's isochronous queues as (micro)frames
// pass; without it URBs stay pending until a test completes them.
#pragma once

#include <wdm.h>
#include <usbbusif.h>
#include <usbdi.h>

#include "sim/usb/usb_device.h"

#include <plat/thread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

class UsbBus {
public:
    UsbBus();
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs in a device; DeviceObject() is then the lower device to send IRPs to.
    UsbDevice& AddDevice(const DeviceSpec& spec);
    PDEVICE_OBJECT DeviceObject(const UsbDevice& device) const;

    // Surprise removal: pending URBs complete with USBD_STATUS_DEVICE_GONE and
    // every later URB fails the same way.
    void SurpriseRemove(UsbDevice& device);

    uint32_t CurrentFrame() const;
    uint64_t CurrentMicroframe() const;

    // The frame clock thread. StopClock returns once the thread has ended; the
    // destructor stops it too.
    void StartClock();
    void StopClock();
    bool ClockRunning() const;
    // Start the clock if needed and return once N more frames (or every frame
    // before `frame`) have been serviced. False if that took over 10 s of
    // simulated time.
    bool RunFrames(uint32_t frames);
    bool WaitForFrame(uint32_t frame);
    // Services every device up to now from the calling thread.
    void ServiceNow();
    // Moves the frame counter (e.g. close to the 32-bit wrap).
    void SetFrameOffset(uint32_t offset) { frameOffset_ = offset; }

    // References the driver holds on the device's bus interface (taken by the
    // query, released through InterfaceDereference).
    LONG InterfaceReferences(const UsbDevice& device) const;

private:
    struct Port {
        UsbBus* bus = nullptr;
        std::unique_ptr<UsbDevice> device;
        PDEVICE_OBJECT deviceObject = nullptr;
        std::atomic<LONG> references{0};
        uint32_t index = 0; // position on the bus, part of the instance id
    };

    static Port* PortOf(PDEVICE_OBJECT deviceObject);
    const Port* FindPort(const UsbDevice& device) const;
    static NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
    NTSTATUS QueryId(Port* port, BUS_QUERY_ID_TYPE type, ULONG_PTR* information);
    static NTSTATUS QueryUsbdiInterface(Port* port, PIO_STACK_LOCATION stack);

    // The direct-call interface; BusContext is the Port.
    static VOID InterfaceReference(PVOID context);
    static VOID InterfaceDereference(PVOID context);
    static VOID GetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version,
                                PULONG capabilities);
    static NTSTATUS QueryBusTime(PVOID context, PULONG currentFrame);
    static NTSTATUS SubmitIsoOutUrb(PVOID context, PURB urb);
    static NTSTATUS QueryBusInformation(PVOID context, ULONG level, PVOID buffer,
                                        PULONG bufferLength, PULONG actualLength);
    static BOOLEAN IsDeviceHighSpeed(PVOID context);
    static NTSTATUS EnumLogEntry(PVOID context, ULONG driverTag, ULONG enumTag, ULONG p1, ULONG p2);

    void ClockThread();
    bool WaitServiced(uint64_t micro);

    PDRIVER_OBJECT driver_ = nullptr;
    mutable std::mutex portsMutex_; // ports_ against the clock thread
    plat::Thread clock_;
    std::mutex clockMutex_; // starting and stopping the clock
    KEVENT clockStop_;
    std::atomic<uint64_t> servicedMicro_{0};
    std::atomic<bool> clockRunning_{false};
    std::vector<std::unique_ptr<Port>> ports_;
    std::atomic<uint32_t> frameOffset_{0};
};

} // namespace sim
