// A lower device object standing in for the bus driver where a test must see
// exactly which URBs the core layer built, or complete transfers itself.
// Control, descriptor and pipe URBs complete at once; isochronous and bulk
// transfers stay pending until the test completes them at DISPATCH_LEVEL.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include <plat/kernel.h>
#include <wdm.h>
#include <usb.h>
#include <usbioctl.h>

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

    PDEVICE_OBJECT Device() { return device_; }

    // Completes the oldest pending transfer at DISPATCH_LEVEL, after `fill` had its
    // chance to play the device (write data, packet lengths, statuses).
    void CompleteOldest(NTSTATUS status, const std::function<void(PURB)>& fill = nullptr) {
        PIRP irp = pending.front();
        pending.pop_front();
        PURB urb = (PURB)IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1;
        if (fill)
            fill(urb);
        irp->IoStatus.Status = status;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
    }

    PURB PendingUrb(size_t i) {
        return (PURB)IoGetCurrentIrpStackLocation(pending[i])->Parameters.Others.Argument1;
    }

    // What synchronous URBs get.
    NTSTATUS syncStatus = STATUS_SUCCESS;
    // A copy of every URB that reached the device, in order.
    std::vector<URB> seen;
    std::deque<PIRP> pending;

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        FakeLower* self = *(FakeLower**)device->DeviceExtension;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
            irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        PURB urb = (PURB)stack->Parameters.Others.Argument1;
        URB copy;
        memset(&copy, 0, sizeof(copy));
        size_t length = urb->UrbHeader.Length < sizeof(URB) ? urb->UrbHeader.Length : sizeof(URB);
        memcpy(&copy, urb, length);
        self->seen.push_back(copy);
        USHORT function = urb->UrbHeader.Function;
        if (function == URB_FUNCTION_ISOCH_TRANSFER ||
            function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            IoMarkIrpPending(irp);
            self->pending.push_back(irp);
            return STATUS_PENDING;
        }
        NTSTATUS status = self->syncStatus;
        urb->UrbHeader.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};
