// The simulated bus as the driver meets it: IRPs to the lower device object,
// URB completion through IoCompleteRequest, the USBDI query interface and the
// frame clock.
#include "sim/usb/usb_bus.h"
#include "test_devices.h"
#include "urb_helpers.h"

#include <gtest/gtest.h>
#include <plat/kernel.h>

using namespace simtest;

namespace {

// returned holds what IofCallDriver gave back, and completed holds what the completion routine
// saw. Both start as STATUS_PENDING, so an untouched value shows up in the assertions. completions
// counts how often the routine ran.
struct IrpResult {
    NTSTATUS returned = STATUS_PENDING;
    NTSTATUS completed = STATUS_PENDING;
    int completions = 0;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion processing here. The IRP therefore
// stays with the sender, which must free it with IoFreeIrp.
NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<IrpResult*>(context);
    r->completed = irp->IoStatus.Status;
    r->completions++;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one IRP the way the driver's asynchronous path does; the IRP is kept by
// the completion routine and freed by the caller.
PIRP SendUrb(PDEVICE_OBJECT lower, PURB urb, IrpResult* result) {
    // The IRP gets the lower device's stack size. Only the next stack location is filled in,
    // because that is the one the lower driver reads.
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // The three TRUE arguments make the routine run on success, on error and on cancellation
    // alike, so completions counts every path.
    IoSetCompletionRoutine(irp, RecordCompletion, result, TRUE, TRUE, TRUE);
    // The returned status is recorded separately from the completed one, because the two can
    // differ. For example, a URB refused after removal returns STATUS_PENDING yet has already
    // completed.
    result->returned = IofCallDriver(lower, irp);
    return irp;
}

// preset is placed in IoStatus.Status before the call. A bus that does not recognise the GUID
// leaves the status as it is, which UsbdiQueryRefusals checks against both presets.
NTSTATUS QueryInterface(PDEVICE_OBJECT lower, const GUID& guid, USHORT size, USHORT version,
                        PINTERFACE target, NTSTATUS preset = STATUS_NOT_SUPPORTED) {
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    irp->IoStatus.Status = preset;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &guid;
    next->Parameters.QueryInterface.Size = size;
    next->Parameters.QueryInterface.Version = version;
    next->Parameters.QueryInterface.Interface = target;
    IrpResult result;
    IoSetCompletionRoutine(irp, RecordCompletion, &result, TRUE, TRUE, TRUE);
    NTSTATUS status = IofCallDriver(lower, irp);
    // Every query must complete exactly once and report the same status it returned.
    EXPECT_EQ(result.completions, 1);
    EXPECT_EQ(result.completed, status);
    // The IRP is freed here, so the caller only ever sees the status.
    IoFreeIrp(irp);
    return status;
}

} // namespace

// Each test gets a fresh bus holding one high-speed class 2.0 device. Members initialise in
// declaration order, so device exists before lower asks the bus for its device object.
class BusTest : public ::testing::Test {
protected:
    sim::UsbBus bus;
    sim::UsbDevice& device = bus.AddDevice(Uac2Spec(true));
    PDEVICE_OBJECT lower = bus.DeviceObject(device);
};

// A control URB has completed by the time IofCallDriver returns: the routine has already run once,
// and the device descriptor's first byte (its length, 18) is in the buffer.
TEST_F(BusTest, ControlUrbCompletesInsideTheDispatch) {
    uint8_t buffer[18] = {};
    UrbBuffer urb = DescriptorUrb(1, 0, 0, buffer, sizeof(buffer));
    IrpResult r;
    PIRP irp = SendUrb(lower, urb.get(), &r);
    EXPECT_EQ(r.returned, STATUS_SUCCESS);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.completed, STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 18);
    IoFreeIrp(irp);

    // The spec defines only string indexes 1 and 2, so index 9 is stalled. The IRP fails with
    // STATUS_UNSUCCESSFUL and the URB carries USBD_STATUS_STALL_PID.
    UrbBuffer missing = DescriptorUrb(3, 9, 0x0409, buffer, sizeof(buffer));
    IrpResult stalled;
    irp = SendUrb(lower, missing.get(), &stalled);
    EXPECT_EQ(stalled.returned, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled.completed, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(missing->UrbHeader.Status, USBD_STATUS_STALL_PID);
    IoFreeIrp(irp);
}

TEST_F(BusTest, IsochronousUrbPendsUntilServicedOrRemoved) {
    // Configure through IRPs as the driver does.
    std::vector<uint8_t> config = device.Spec().configuration;
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    // Interfaces 0 and 1 at alternate setting 0, ended by a null entry, as
    // USBD_CreateConfigurationRequestEx requires.
    USBD_INTERFACE_LIST_ENTRY list[3] = {
        {USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1), nullptr},
        {USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 0, -1, -1, -1), nullptr},
        {nullptr, nullptr}};
    PURB select = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(select, nullptr);
    IrpResult r;
    // The IRP is freed as soon as it returns, because control URBs complete inside the dispatch.
    // The same IrpResult is reused for the next request.
    IoFreeIrp(SendUrb(lower, select, &r));
    ASSERT_EQ(r.returned, STATUS_SUCCESS);
    // Room for two pipes, because alternate setting 1 of interface 1 has the OUT endpoint and the
    // feedback endpoint. The configuration handle is read before ExFreePool releases the URB that
    // holds it.
    UrbBuffer alt = SelectInterfaceUrb(select->UrbSelectConfiguration.ConfigurationHandle, 1, 1, 2);
    ExFreePool(select);
    IoFreeIrp(SendUrb(lower, alt.get(), &r));
    ASSERT_EQ(r.returned, STATUS_SUCCESS);
    USBD_PIPE_HANDLE out = alt->UrbSelectInterface.Interface.Pipes[0].PipeHandle;

    // 784 bytes is 2 x 392, the high-speed packet size of OUT 0x01 with its one extra transaction
    // per microframe. Eight packets is a count the device accepts, unlike the five in
    // not_whole_frames.
    std::vector<uint8_t> data(784 * 8);
    UrbBuffer first = IsoUrb(out, false, data.data(), 8, 784);
    IrpResult one;
    PIRP irp1 = SendUrb(lower, first.get(), &one);
    // Isochronous URBs are queued rather than completed: the dispatch returns STATUS_PENDING and
    // the routine has not yet run.
    EXPECT_EQ(one.returned, STATUS_PENDING);
    EXPECT_EQ(one.completions, 0);
    UrbBuffer second = IsoUrb(out, false, data.data(), 8, 784);
    IrpResult two;
    PIRP irp2 = SendUrb(lower, second.get(), &two);

    // CompletePending finishes one pending URB on endpoint 0x01 using the status the lambda
    // returns. The expectations show it takes the first URB submitted and leaves the second
    // queued.
    EXPECT_TRUE(device.CompletePending(0x01, [](URB&) { return USBD_STATUS_SUCCESS; }));
    EXPECT_EQ(one.completions, 1);
    EXPECT_EQ(one.completed, STATUS_SUCCESS);

    // Surprise removal completes the URB still queued with STATUS_DEVICE_NOT_CONNECTED and sets
    // its URB status to USBD_STATUS_DEVICE_GONE.
    bus.SurpriseRemove(device);
    EXPECT_EQ(two.completions, 1);
    EXPECT_EQ(two.completed, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(second->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

    // Refused before queueing: the IRP still completes exactly once.
    UrbBuffer third = IsoUrb(out, false, data.data(), 8, 784);
    IrpResult three;
    PIRP irp3 = SendUrb(lower, third.get(), &three);
    // Even a URB refused after removal returns STATUS_PENDING, and it has completed exactly once
    // by then. A caller must wait for its completion routine rather than act on the return value.
    EXPECT_EQ(three.returned, STATUS_PENDING);
    EXPECT_EQ(three.completions, 1);
    EXPECT_EQ(three.completed, STATUS_DEVICE_NOT_CONNECTED);
    // All three IRPs were kept by RecordCompletion, so they are freed only here.
    IoFreeIrp(irp1);
    IoFreeIrp(irp2);
    IoFreeIrp(irp3);
}

// Version 2 of the USBDI interface fills in every function the assertions check and binds them to
// the device's BusContext.
TEST_F(BusTest, UsbdiInterfaceVersions) {
    USB_BUS_INTERFACE_USBDI_V2 v2 = {};
    ASSERT_EQ(QueryInterface(lower, USB_BUS_INTERFACE_USBDI_GUID, sizeof(v2), 2,
                             reinterpret_cast<PINTERFACE>(&v2)),
              STATUS_SUCCESS);
    EXPECT_EQ(v2.Version, 2);
    ASSERT_NE(v2.BusContext, nullptr);
    ASSERT_NE(v2.IsDeviceHighSpeed, nullptr);
    ASSERT_NE(v2.QueryBusTime, nullptr);
    EXPECT_NE(v2.EnumLogEntry, nullptr);
    EXPECT_TRUE(v2.IsDeviceHighSpeed(v2.BusContext));
    // A successful query holds one interface reference, and InterfaceDereference drops it back to
    // zero.
    EXPECT_EQ(bus.InterfaceReferences(device), 1);
    v2.InterfaceDereference(v2.BusContext);
    EXPECT_EQ(bus.InterfaceReferences(device), 0);

    // Putting the frame counter just below the 32-bit wrap checks QueryBusTime across the
    // overflow. Unsigned subtraction measures distance from before, so if before were 0xFFFFFFF0
    // and frame 0x00000002, frame - before would be 0x12 and still fall inside the range.
    bus.SetFrameOffset(0xFFFFFF00u);
    ULONG before = bus.CurrentFrame();
    ULONG frame = 0;
    EXPECT_EQ(v2.QueryBusTime(v2.BusContext, &frame), STATUS_SUCCESS);
    ULONG after = bus.CurrentFrame();
    EXPECT_LE(frame - before, after - before); // within [before, after], across the wrap

    USB_BUS_INTERFACE_USBDI_V1 v1 = {};
    ASSERT_EQ(QueryInterface(lower, USB_BUS_INTERFACE_USBDI_GUID, sizeof(v1), 1,
                             reinterpret_cast<PINTERFACE>(&v1)),
              STATUS_SUCCESS);
    // The version 1 query fills in Size with the version 1 structure size, not the version 2 one.
    EXPECT_EQ(v1.Size, sizeof(v1));
    EXPECT_TRUE(v1.IsDeviceHighSpeed(v1.BusContext));
}

TEST_F(BusTest, UsbdiQueryRefusals) {
    // 32-bit sizes cannot hold the x64 structures: filling them would overrun.
    USB_BUS_INTERFACE_USBDI_V2 v2;
    // The 0xCD pattern shows whether the refused query wrote anything.
    memset(&v2, 0xCD, sizeof(v2));
    // A size of 40 is refused with STATUS_INVALID_PARAMETER, and Size still holds the pattern, so
    // nothing was written.
    EXPECT_EQ(QueryInterface(lower, USB_BUS_INTERFACE_USBDI_GUID, 40, 2,
                             reinterpret_cast<PINTERFACE>(&v2)),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(v2.Size, 0xCDCD);
    // A correct size with an unknown version 7 is STATUS_NOT_SUPPORTED.
    EXPECT_EQ(QueryInterface(lower, USB_BUS_INTERFACE_USBDI_GUID, sizeof(v2), 7,
                             reinterpret_cast<PINTERFACE>(&v2)),
              STATUS_NOT_SUPPORTED);
    // Another interface: the preset status comes back untouched.
    const GUID other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // For a GUID the bus does not serve, whatever status was preset comes back: not-supported in
    // this call, success in the next.
    EXPECT_EQ(QueryInterface(lower, other, sizeof(v2), 1, reinterpret_cast<PINTERFACE>(&v2),
                             STATUS_NOT_SUPPORTED),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(QueryInterface(lower, other, sizeof(v2), 1, reinterpret_cast<PINTERFACE>(&v2),
                             STATUS_SUCCESS),
              STATUS_SUCCESS);
    // No refused or foreign query may leave a reference behind.
    EXPECT_EQ(bus.InterfaceReferences(device), 0);
}

// The class 1.0 spec sets highSpeed false, and IsDeviceHighSpeed reports it.
TEST(BusSpeed, FullSpeedDeviceReportsSo) {
    sim::UsbBus bus;
    sim::UsbDevice& device = bus.AddDevice(Uac1Spec());
    USB_BUS_INTERFACE_USBDI_V1 v1 = {};
    ASSERT_EQ(QueryInterface(bus.DeviceObject(device), USB_BUS_INTERFACE_USBDI_GUID, sizeof(v1), 1,
                             reinterpret_cast<PINTERFACE>(&v1)),
              STATUS_SUCCESS);
    EXPECT_FALSE(v1.IsDeviceHighSpeed(v1.BusContext));
}
