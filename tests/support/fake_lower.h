// A lower device object standing in for the bus driver where a test must see
// exactly which URBs the driver built, or complete transfers itself.
// Control, descriptor and pipe URBs complete at once (with syncStatus);
// isochronous and bulk transfers stay pending until the test completes them at
// DISPATCH_LEVEL; an abort-pipe URB first cancels the pending transfers of its
// pipe, then completes with abortStatus.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <plat/kernel.h>
#include <usb.h>
#include <usbioctl.h>
#include <wdm.h>

namespace ta_test {

class FakeLower {
public:
    FakeLower() {
        driver_ = plat_create_driver_object(u"\\Driver\\fakeusb");
        driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
        IoCreateDevice(driver_, sizeof(FakeLower*), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_);
        *(FakeLower**)device_->DeviceExtension = this;
    }
    ~FakeLower() {
        IoDeleteDevice(device_);
        plat_delete_driver_object(driver_);
    }
    FakeLower(const FakeLower&) = delete;
    FakeLower& operator=(const FakeLower&) = delete;

    PDEVICE_OBJECT Device() { return device_; }

    PURB PendingUrb(size_t i) const { return UrbOf(pending.at(i)); }
    PURB LastPendingUrb() const { return UrbOf(pending.back()); }

    // Completes the oldest pending transfer at DISPATCH_LEVEL, after `fill` had its
    // chance to play the device (write data, packet lengths, statuses).
    void CompleteOldest(NTSTATUS status, const std::function<void(PURB)>& fill = nullptr) {
        ASSERT_FALSE(pending.empty());
        PIRP irp = pending.front();
        pending.pop_front();
        if (fill)
            fill(UrbOf(irp));
        Complete(irp, status);
    }

    // What synchronous URBs other than abort-pipe get.
    NTSTATUS syncStatus = STATUS_SUCCESS;
    // What abort-pipe URBs get.
    NTSTATUS abortStatus = STATUS_SUCCESS;
    // A copy of every URB that reached the device, in order.
    std::vector<URB> seen;
    std::vector<USHORT> functions;            // every URB function seen, in order
    std::vector<USBD_PIPE_HANDLE> abortPipes; // pipes of the abort URBs
    std::deque<PIRP> pending;

private:
    static PURB UrbOf(PIRP irp) {
        return (PURB)IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1;
    }
    static void Complete(PIRP irp, NTSTATUS status) {
        irp->IoStatus.Status = status;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
    }
    // Cancels the pending transfers of `pipe`.
    void CancelPending(USBD_PIPE_HANDLE pipe) {
        std::deque<PIRP> keep;
        std::vector<PIRP> cancelled;
        for (PIRP p : pending) {
            if (UrbOf(p)->UrbIsochronousTransfer.PipeHandle == pipe)
                cancelled.push_back(p);
            else
                keep.push_back(p);
        }
        pending = keep;
        for (PIRP p : cancelled) {
            UrbOf(p)->UrbHeader.Status = USBD_STATUS_CANCELED;
            Complete(p, STATUS_CANCELLED);
        }
    }
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        FakeLower* self = *(FakeLower**)device->DeviceExtension;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
            irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        PURB urb = UrbOf(irp);
        URB copy;
        memset(&copy, 0, sizeof(copy));
        size_t length = urb->UrbHeader.Length < sizeof(URB) ? urb->UrbHeader.Length : sizeof(URB);
        memcpy(&copy, urb, length);
        self->seen.push_back(copy);
        USHORT function = urb->UrbHeader.Function;
        self->functions.push_back(function);
        if (function == URB_FUNCTION_ISOCH_TRANSFER ||
            function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            IoMarkIrpPending(irp);
            self->pending.push_back(irp);
            return STATUS_PENDING;
        }
        NTSTATUS status = self->syncStatus;
        if (function == URB_FUNCTION_ABORT_PIPE) {
            USBD_PIPE_HANDLE pipe = urb->UrbPipeRequest.PipeHandle;
            self->abortPipes.push_back(pipe);
            self->CancelPending(pipe);
            status = self->abortStatus;
        }
        urb->UrbHeader.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

// An isochronous pipe as the bus driver describes it after select-interface.
inline USBD_PIPE_INFORMATION IsoPipe(UCHAR address, USHORT maxPacket, UCHAR interval,
                                     uintptr_t handle) {
    USBD_PIPE_INFORMATION pipe;
    memset(&pipe, 0, sizeof(pipe));
    pipe.EndpointAddress = address;
    pipe.MaximumPacketSize = maxPacket;
    pipe.Interval = interval;
    pipe.PipeType = UsbdPipeTypeIsochronous;
    pipe.PipeHandle = (USBD_PIPE_HANDLE)handle;
    return pipe;
}

} // namespace ta_test
