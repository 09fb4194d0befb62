// CUSBCL: the driver's gateway to the USB bus driver for one device.
//
// It reads and keeps the standard descriptors, learns the bus speed, holds the
// bus driver's direct-call interface, selects the configuration and alternate
// settings, keeps the pipe information of every selected interface and submits
// URBs synchronously or asynchronously (IRPs from a reusable pool). The audio
// class layer derives from it; everything here runs in kernel mode.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbbusif.h>
#include <usbioctl.h>

#include "common/byteorder.h"

// A pool tag from its four letters, first character in the low byte so that a
// pool dump reads it as written.
#define DRIVER_POOL_TAG(a, b, c, d)                                                                \
    ((ULONG)(a) | ((ULONG)(b) << 8) | ((ULONG)(c) << 16) | ((ULONG)(d) << 24))

// Pool tag "USBA": everything the driver allocates but the adapter object itself
// and the length-header quirk's render copies.
#define USBCL_POOL_TAG DRIVER_POOL_TAG('U', 'S', 'B', 'A')

// The bus driver's ways of saying that the device is no longer there.
inline BOOLEAN IsDeviceGone(NTSTATUS status) {
    return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DELETE_PENDING ||
           status == STATUS_DEVICE_NOT_CONNECTED;
}

// A relative time-out of ms milliseconds, as the kernel's waits take it (100 ns units).
inline LARGE_INTEGER RelativeTimeout(LONGLONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL * ms;
    return interval;
}

// An isochronous URB buffer of isoUrbPool holds at most this many packets.
#define USBCL_MAX_ISO_PACKETS 40

// Size of one isoUrbPool entry: the isochronous URB header plus 40 packet descriptors.
#define USBCL_ISO_URB_SIZE                                                                         \
    (FIELD_OFFSET(struct _URB_ISOCH_TRANSFER, IsoPacket) +                                         \
     USBCL_MAX_ISO_PACKETS * sizeof(USBD_ISO_PACKET_DESCRIPTOR))

class CUSBCL;

// Where the data of a completed isochronous IN transfer lies in its buffer, for a
// caller that reads the packets in place instead of having them moved together:
// the packets with data, in order, each inside the submitted buffer.
struct IsoInPackets {
    BOOLEAN recorded; // set by the completion; otherwise the data was compacted
    ULONG count;
    struct {
        ULONG offset;
        ULONG length;
    } packet[USBCL_MAX_ISO_PACKETS];
};

// Called at DISPATCH_LEVEL when an asynchronous transfer finishes: the IRP's final
// status and the bytes transferred (for feedback reads: the averaged value).
typedef void (*UrbCallback)(NTSTATUS status, ULONG bytesTransferred, PVOID callbackContext);

// One record per asynchronous transfer in flight, from urbContextPool.
struct UrbContext {
    PURB urb;
    UrbCallback callback;
    PVOID callbackContext;
    CUSBCL* owner;
    PVOID bounceBuffer; // private data buffer freed by the completion, or null
    // Capacity of the URB's transfer buffer as submitted. The bus driver rewrites
    // TransferBufferLength, so the IN compaction bounds its moves by this value.
    ULONG bufferLength;
    // Isochronous IN only: where the completion records the packets instead of
    // compacting them, or null.
    IsoInPackets* packetsOut;
};

class CUSBCL {
public:
    // Objects live in non-paged pool with the subsystem's tag.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* p);
    // Placement form so that an owner can embed the object in its own storage.
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) {}

    CUSBCL();
    virtual ~CUSBCL();

    // Called by UrbCompletion for every asynchronous URB before the URB is released.
    virtual void OnUrbComplete(NTSTATUS status, PURB urb, UrbContext* urbContext) = 0;

    // Start-up: IRP pool (irpPoolSize IRPs, 10 when 0), bus interface, speed, device,
    // configuration and language-ID descriptors. PASSIVE_LEVEL.
    NTSTATUS Initialize(PDEVICE_OBJECT lowerDevice, ULONG irpPoolSize);
    NTSTATUS GetBusInterface();
    NTSTATUS QueryDeviceSpeed();

    // Alternate setting 0 of every interface 0 .. bNumInterfaces-1 present in the
    // configuration, terminated by an all-null entry; the caller frees the array with
    // ExFreePool. Null when nothing could be listed.
    PUSBD_INTERFACE_LIST_ENTRY CreateInterfaceList(LONG* count);
    NTSTATUS ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY list, LONG count);
    NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting);
    // Valid only until the next SelectAlternate of the pipe's interface.
    PUSBD_PIPE_INFORMATION FindPipe(UCHAR endpointAddress);

    NTSTATUS ControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                            USHORT wLength, PVOID buffer);
    // bytesReturned (optional) receives the length the device delivered.
    NTSTATUS GetStringDescriptor(UCHAR index, USHORT languageId, PVOID buffer, ULONG length,
                                 PULONG bytesReturned = NULL);
    NTSTATUS ResetPipe(PUSBD_PIPE_INFORMATION pipe);
    NTSTATUS AbortPipe(PUSBD_PIPE_INFORMATION pipe);

    NTSTATUS SubmitUrb(PURB urb);
    NTSTATUS SubmitUrbAsync(PURB urb, UrbContext* urbContext);
    NTSTATUS TransferAsync(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length,
                           BOOLEAN directionIn, UrbCallback callback, PVOID callbackContext,
                           ULONG startFrame, IsoInPackets* packets = NULL);
    NTSTATUS QueryCurrentFrame(PULONG frame);

    PIRP AcquireIrp();
    void ReleaseIrp(PIRP irp);
    NTSTATUS CallLowerDriver(PIRP irp);

    // Building blocks for URB builders of derived classes.
    // A zeroed UrbContext with owner set, or null.
    UrbContext* AllocateUrbContext();
    void FreeUrbContext(UrbContext* urbContext);
    // STATUS_SUCCESS when an isochronous URB of that many packets fits an isoUrbPool
    // entry; STATUS_INVALID_PARAMETER (traced) for 0 or more than 40 packets.
    static NTSTATUS CheckIsoPacketCount(ULONG packets);
    // An isoUrbPool entry zeroed over the real size of a URB with that many packets,
    // Hdr.Length and Function set. Null with *status set when refused or exhausted.
    PURB AllocateIsoUrb(ULONG packets, NTSTATUS* status);
    void FreeIsoUrb(PURB urb);

    // Read-only views for the audio-class layer and the tools.
    BOOLEAN IsHighSpeed() const { return isHighSpeed; }
    const USB_DEVICE_DESCRIPTOR* GetDeviceDescriptor() const { return &deviceDescriptor; }
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() const {
        return configurationDescriptor;
    }
    // Length of the configuration descriptor buffer (wTotalLength as validated).
    ULONG GetConfigurationLength() const { return configurationLength; }
    PDEVICE_OBJECT GetLowerDevice() const { return lowerDevice; }
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() const { return configurationHandle; }
    LONG GetInterfaceCount() const { return interfaceCount; }
    // Slot i's interface information, or null (slot empty or out of range).
    PUSBD_INTERFACE_INFORMATION GetInterfaceInfo(LONG i) const;
    const USB_STRING_DESCRIPTOR* GetLanguageIds() const { return languageIds; }
    const USB_BUS_INTERFACE_USBDI_V2* GetBusInterfaceData() const { return &busInterface; }
    PNPAGED_LOOKASIDE_LIST GetIsoUrbPool() { return &isoUrbPool; }
    PNPAGED_LOOKASIDE_LIST GetUrbContextPool() { return &urbContextPool; }
    // Number of IRPs waiting in irpPool.
    ULONG GetIrpPoolCount();

protected:
    static NTSTATUS UrbCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

    // Completion routine of the synchronous PnP queries: signals the event, keeps the IRP.
    static NTSTATUS QueryCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
    NTSTATUS QueryBusInterface(USHORT size, USHORT version, PINTERFACE target);
    NTSTATUS ReadDescriptor(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length,
                            PULONG bytesReturned);
    NTSTATUS ReadWholeDescriptor(UCHAR type, PVOID buffer, ULONG length);
    NTSTATUS ValidateConfiguration(const UCHAR* buffer, ULONG length);
    NTSTATUS CopyInterfaceInfo(const USBD_INTERFACE_INFORMATION* source, ULONG room,
                               PUSBD_INTERFACE_INFORMATION* copy);
    void FreeInterfaceInfo();
    void TraceFailedUrb(PURB urb);
    ULONG CompactIsoIn(PURB urb, ULONG capacity);
    ULONG RecordIsoIn(PURB urb, ULONG capacity, IsoInPackets* packets);

    BOOLEAN isHighSpeed;
    USB_DEVICE_DESCRIPTOR deviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor;
    PDEVICE_OBJECT lowerDevice;
    USBD_CONFIGURATION_HANDLE configurationHandle;
    LONG interfaceCount;
    PUSBD_INTERFACE_INFORMATION* interfaceInfo;
    PUSB_STRING_DESCRIPTOR languageIds;
    USB_BUS_INTERFACE_USBDI_V2 busInterface;
    NPAGED_LOOKASIDE_LIST urbContextPool;
    NPAGED_LOOKASIDE_LIST isoUrbPool;
    KSPIN_LOCK irpPoolLock;
    // Serialises alternate-setting selections and the pipe look-ups that follow
    // them: a selection frees and replaces its interface's pipe information while
    // a selection of the other direction, from another thread, walks every
    // interface's. Taken at PASSIVE_LEVEL; recursive for its owner.
    KMUTEX selectionMutex;
    LIST_ENTRY irpPool;
    ULONG configurationLength; // bytes in configurationDescriptor
};
