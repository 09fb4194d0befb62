// IRPs, device and driver objects, MDLs and the power calls.
#include "internal.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace plat {

namespace {

constexpr ULONG kIrpTag = 0x20707249;    // "Irp "
constexpr ULONG kMdlTag = 0x206C644D;    // "Mdl "
constexpr ULONG kBufferTag = 0x62536F49; // "IoSb"
// AllocationFlags bit: built by IoBuildDeviceIoControlRequest; the I/O
// manager finishes it (status block, event, free) when it completes.
constexpr UCHAR kThreadedIrp = 0x80;
// This flag is set when IoBuildDeviceIoControlRequest made the output MDL. FinishThreadedIrp frees
// MdlAddress only when the flag is set.
constexpr UCHAR kOwnsOutputMdl = 0x40;
// Only the address is used: it is the owner passed to PoolAllocate and PoolFree for IRPs and their
// system buffers, so PoolFree can check that a block is freed by the path that made it.
const char g_irpOwner = 0;
// This is the owner token for MDL blocks, used in the same way as g_irpOwner.
const char g_mdlOwner = 0;

// This is the single cancel spin lock behind IoAcquireCancelSpinLock and IoReleaseCancelSpinLock.
KSPIN_LOCK g_cancelLock = 0;

// The pointer must be a live pool block whose Type is IO_TYPE_IRP. IoFreeIrp clears Type before
// freeing, so a stale pointer to a block that the pool has given out again fails this test.
void CheckIrp(PIRP irp, const char* caller) {
    if (irp == NULL || !PoolIsLive(irp) || irp->Type != IO_TYPE_IRP) {
        char reason[200];
        snprintf(reason, sizeof reason, "%s(%p): not a live IRP (freed, or never allocated)",
                 caller, (void*)irp);
        BugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, (ULONG_PTR)irp, 0, 0, 0, reason);
    }
}

// The stack array follows the IRP, and index StackCount-1 is the location that
// IoBuildDeviceIoControlRequest filled. Output is copied back only for an input operation without
// an error status, limited to OutputBufferLength; for example, Information 100 with an output
// length of 64 copies 64 bytes. The event is read before IoFreeIrp releases the IRP and is set
// last, so a waiter wakes after the status block is written.
void FinishThreadedIrp(PIRP irp) {
    PIO_STACK_LOCATION first = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + irp->StackCount - 1;
    if ((irp->Flags & IRP_BUFFERED_IO) && irp->AssociatedIrp.SystemBuffer != NULL) {
        if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) &&
            irp->UserBuffer != NULL) {
            ULONG_PTR n = irp->IoStatus.Information;
            ULONG cap = first->Parameters.DeviceIoControl.OutputBufferLength;
            memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, n < cap ? n : cap);
        }
        PoolFree(irp->AssociatedIrp.SystemBuffer, kBufferTag, true, &g_irpOwner,
                 "IoCompleteRequest");
        irp->AssociatedIrp.SystemBuffer = NULL;
    }
    if ((irp->AllocationFlags & kOwnsOutputMdl) && irp->MdlAddress != NULL) {
        IoFreeMdl(irp->MdlAddress);
        irp->MdlAddress = NULL;
    }
    if (irp->UserIosb != NULL)
        *irp->UserIosb = irp->IoStatus;
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event != NULL)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// ---- devices -------------------------------------------------------------------------

struct DeviceTable {
    // This set holds the devices from IoCreateDevice that are not yet freed, including those
    // waiting on references.
    std::mutex lock;
    std::unordered_set<PDEVICE_OBJECT> live;
    // This set holds devices already passed to IoDeleteDevice whose reference count was not zero
    // at that time.
    std::unordered_set<PDEVICE_OBJECT> deletePending;
};

DeviceTable& Devices() {
    // The table is allocated on first use and never destroyed.
    static auto* t = new DeviceTable();
    return *t;
}

// This is the default handler for every major function of a new driver object. It completes the
// IRP with STATUS_INVALID_DEVICE_REQUEST and no information.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The object is overwritten with a fill byte before free, so a stale pointer reads the pattern
// instead of the old fields.
void FreeDevice(PDEVICE_OBJECT device) {
    memset(device, 0xDD, sizeof(DEVICE_OBJECT));
    free(device);
}

} // namespace

// Device objects take part in ObReferenceObject/ObDereferenceObject.
bool DeviceAdjustReference(void* object, int delta) {
    // The count change and the free decision are both made under the table lock; the memory is
    // released after the lock is dropped. A device is freed only when the count reaches zero after
    // IoDeleteDevice has run, and a negative count bug-checks. false means the pointer is not a
    // live device object.
    DeviceTable& t = Devices();
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(object);
    bool freeIt = false;
    {
        std::lock_guard<std::mutex> lk(t.lock);
        if (t.live.count(device) == 0)
            return false;
        LONG left = InterlockedAdd(&device->ReferenceCount, delta);
        if (left < 0)
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)device, 0, 0, 0,
                     "device object dereferenced more often than referenced");
        if (left == 0 && t.deletePending.count(device)) {
            t.deletePending.erase(device);
            t.live.erase(device);
            freeIt = true;
        }
    }
    if (freeIt)
        FreeDevice(device);
    return true;
}

} // namespace plat

using namespace plat;

// ---- IRPs -------------------------------------------------------------------------------

extern "C" void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    // CurrentLocation starts at StackSize+1 and the stack pointer starts one past the array, and
    // IofCallDriver decrements both. For example, with StackSize 2 the first call uses location 2
    // at index 1, and the second uses location 1 at index 0.
    memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = (CHAR)(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

// ChargeQuota is ignored. The block is not filled by the pool because IoInitializeIrp zeroes the
// whole packet.
extern "C" PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    if (StackSize < 1)
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, (ULONG_PTR)StackSize, 0, 0, 0,
                 "IoAllocateIrp with a stack size below 1");
    USHORT size = IoSizeOfIrp(StackSize);
    auto irp = static_cast<PIRP>(PoolAllocate(NonPagedPoolNx, size, kIrpTag, &g_irpOwner, false));
    if (irp == NULL)
        return NULL;
    IoInitializeIrp(irp, size, StackSize);
    return irp;
}

// The IRP must be back with its owner, at location StackCount+1. AllocationFlags is kept across
// the reset, so the threaded and owned-MDL marks survive reuse.
extern "C" void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    CheckIrp(Irp, "IoReuseIrp");
    if (Irp->CurrentLocation != Irp->StackCount + 1)
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, (ULONG_PTR)Irp, 0, 0, 0,
                 "IoReuseIrp on an IRP that is still with a lower driver");
    UCHAR flags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Iostatus;
}

// Type is cleared before the block is freed so that CheckIrp rejects later uses of the pointer.
extern "C" void IoFreeIrp(PIRP Irp) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    CheckIrp(Irp, "IoFreeIrp");
    if (Irp->CurrentLocation != Irp->StackCount + 1)
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, (ULONG_PTR)Irp, 0, 0, 0,
                 "IoFreeIrp on an IRP that is still with a lower driver");
    Irp->Type = 0;
    PoolFree(Irp, kIrpTag, true, &g_irpOwner, "IoFreeIrp");
}

// The location is decremented first and then checked. With StackCount 1, the first call moves to
// location 1 and a second would reach 0 and bug-check. The target device is stored in its stack
// location, and the dispatch result, STATUS_PENDING included, is returned as is.
extern "C" NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    CheckIrp(Irp, "IoCallDriver");
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0)
        BugCheck(NO_MORE_IRP_STACK_LOCATIONS, (ULONG_PTR)Irp, 0, 0, 0,
                 "IoCallDriver past the last stack location of the IRP");
    PIO_STACK_LOCATION stack = --Irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = DeviceObject;
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, (ULONG_PTR)Irp, stack->MajorFunction, 0, 0,
                 "IoCallDriver with an invalid major function code");
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    return dispatch(DeviceObject, Irp);
}

// A location past StackCount means no driver holds the IRP, as after a second completion. Each
// pass reads the current location's completion routine, clears it, moves one location up and then
// calls the routine. The device passed to the routine comes from the new current location, or is
// NULL at the top.
extern "C" void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    CheckIrp(Irp, "IoCompleteRequest");
    if (Irp->CurrentLocation > Irp->StackCount)
        BugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, (ULONG_PTR)Irp, 0, 0, 0,
                 "IoCompleteRequest on an IRP that no driver holds (completed twice?)");
    if (Irp->IoStatus.Status == STATUS_PENDING)
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, (ULONG_PTR)Irp, 0, 0, 0,
                 "IoCompleteRequest with IoStatus.Status = STATUS_PENDING");
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        NTSTATUS status = Irp->IoStatus.Status;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // A routine runs when the status matches its success or error flag, or when the IRP is
        // cancelled and the routine asked to run on cancel.
        bool invoke =
            routine != NULL && ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                                (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                                (Irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL)));
        stack->Control = 0;
        stack->CompletionRoutine = NULL;
        stack->Context = NULL;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        if (invoke) {
            PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                        ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                        : NULL;
            // The walk stops here and leaves the IRP at this location for the routine's owner.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return; // the routine's owner keeps the IRP
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // When no routine runs, a pending return is passed up to the next location.
            IoMarkIrpPending(Irp);
        }
    }
    // An IRP that walked off the top is finished here only if IoBuildDeviceIoControlRequest built
    // it; any other IRP bug-checks below.
    if (Irp->AllocationFlags & kThreadedIrp) {
        FinishThreadedIrp(Irp);
        return;
    }
    BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, (ULONG_PTR)Irp, 0, 0, 0,
             "an IRP from IoAllocateIrp completed all the way up: its owner's completion "
             "routine must return STATUS_MORE_PROCESSING_REQUIRED");
}

// DeviceObject is not used, and the result is always STATUS_SUCCESS.
extern "C" NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                             PIO_COMPLETION_ROUTINE CompletionRoutine,
                                             PVOID Context, BOOLEAN InvokeOnSuccess,
                                             BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError,
                           InvokeOnCancel);
    return STATUS_SUCCESS;
}

// The IRP gets the device's StackSize, and the request is written into the next stack location, so
// IoCallDriver sends it to the device's driver.
extern "C" PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                              PVOID InputBuffer, ULONG InputBufferLength,
                                              PVOID OutputBuffer, ULONG OutputBufferLength,
                                              BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (irp == NULL)
        return NULL;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    stack->Parameters.DeviceIoControl.Type3InputBuffer = NULL;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    // One system buffer serves both directions and is sized to the larger length; for example,
    // input 16 and output 64 gives 64 bytes, with the input copied to the front.
    // IRP_INPUT_OPERATION is set only when there is an output buffer, which is what makes
    // FinishThreadedIrp copy data back.
    case METHOD_BUFFERED: {
        ULONG length =
            InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (length != 0) {
            PVOID buffer = PoolAllocate(NonPagedPoolNx, length, kBufferTag, &g_irpOwner, true);
            if (buffer == NULL) {
                IoFreeIrp(irp);
                return NULL;
            }
            if (InputBuffer != NULL && InputBufferLength != 0)
                memcpy(buffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (OutputBuffer != NULL && OutputBufferLength != 0)
                irp->Flags |= IRP_INPUT_OPERATION;
        }
        irp->UserBuffer = OutputBuffer;
        break;
    }
    // For the direct methods the input is copied into a system buffer, and the output buffer is
    // described by an MDL that IoAllocateMdl hangs on MdlAddress.
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (InputBuffer != NULL && InputBufferLength != 0) {
            PVOID buffer =
                PoolAllocate(NonPagedPoolNx, InputBufferLength, kBufferTag, &g_irpOwner, true);
            if (buffer == NULL) {
                IoFreeIrp(irp);
                return NULL;
            }
            memcpy(buffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBuffer != NULL && OutputBufferLength != 0) {
            PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
            if (mdl == NULL) {
                // IoFreeIrp does not release the system buffer, so it is freed here before the
                // IRP.
                if (irp->AssociatedIrp.SystemBuffer != NULL)
                    PoolFree(irp->AssociatedIrp.SystemBuffer, kBufferTag, true, &g_irpOwner,
                             "IoBuildDeviceIoControlRequest");
                IoFreeIrp(irp);
                return NULL;
            }
            MmBuildMdlForNonPagedPool(mdl);
            irp->AllocationFlags |= kOwnsOutputMdl;
        }
        break;
    // With METHOD_NEITHER both caller pointers are passed through as they are, with no copy.
    default: // METHOD_NEITHER
        stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    // This mark makes completion end in FinishThreadedIrp, which fills the status block, sets the
    // event and frees the IRP.
    irp->AllocationFlags |= kThreadedIrp;
    return irp;
}

extern "C" void IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&g_cancelLock, Irql);
}

extern "C" void IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&g_cancelLock, Irql);
}

// Cancel is set under the cancel lock before the routine is taken, and exchanging it for NULL
// means a routine runs at most once. With no routine the result is FALSE, but Cancel stays set.
// The lock is still held when the routine is called, and CancelIrql holds the level for it to
// release with.
extern "C" BOOLEAN IoCancelIrp(PIRP Irp) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    CheckIrp(Irp, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, NULL);
    if (routine == NULL) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    // The cancel routine releases the cancel spin lock.
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

// This counts live pool blocks with the IRP tag.
extern "C" SIZE_T plat_irp_live_count(void) {
    return plat_pool_live_count(kIrpTag);
}

// ---- device and driver objects --------------------------------------------------------------

extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                   PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                   ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                   PDEVICE_OBJECT* DeviceObject) {
    // *DeviceObject is NULL on every failure. Memory is laid out as DEVICE_OBJECT, then the
    // extension rounded up to 16 bytes, then DEVOBJ_EXTENSION; for example, an extension size of
    // 20 takes 32. Size records the unrounded size. The device is linked at the head of the
    // driver's list, with DeviceLock signaled and StackSize 1.
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    *DeviceObject = NULL;
    if (InjectFailure())
        return STATUS_INSUFFICIENT_RESOURCES;
    SIZE_T extension = (DeviceExtensionSize + 15) & ~(SIZE_T)15;
    SIZE_T total = sizeof(DEVICE_OBJECT) + extension + sizeof(DEVOBJ_EXTENSION);
    auto* device = static_cast<PDEVICE_OBJECT>(calloc(1, total));
    if (device == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* devobjExt =
        reinterpret_cast<PDEVOBJ_EXTENSION>(reinterpret_cast<char*>(device + 1) + extension);
    device->Type = IO_TYPE_DEVICE;
    device->Size = (USHORT)(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceExtension = DeviceExtensionSize ? (PVOID)(device + 1) : NULL;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    InitializeListHead(&device->Queue.ListEntry);
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    device->SectorSize = 0;
    devobjExt->Type = IO_TYPE_DEVICE_OBJECT_EXTENSION;
    devobjExt->Size = sizeof(DEVOBJ_EXTENSION);
    devobjExt->DeviceObject = device;
    device->DeviceObjectExtension = devobjExt;
    {
        DeviceTable& t = Devices();
        std::lock_guard<std::mutex> lk(t.lock);
        t.live.insert(device);
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

extern "C" void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
    DeviceTable& t = Devices();
    bool freeNow;
    {
        std::lock_guard<std::mutex> lk(t.lock);
        // The device must be known, not already pending deletion, and not attached in either
        // direction.
        if (t.live.count(DeviceObject) == 0 || t.deletePending.count(DeviceObject))
            BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, (ULONG_PTR)DeviceObject, 0, 0, 0,
                     "IoDeleteDevice on a device object that does not exist (deleted twice?)");
        if (DeviceObject->DeviceObjectExtension->AttachedTo != NULL)
            BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, (ULONG_PTR)DeviceObject,
                     (ULONG_PTR)DeviceObject->DeviceObjectExtension->AttachedTo, 0, 0,
                     "IoDeleteDevice on a device still attached to a lower device "
                     "(IoDetachDevice first)");
        if (DeviceObject->AttachedDevice != NULL)
            BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, (ULONG_PTR)DeviceObject,
                     (ULONG_PTR)DeviceObject->AttachedDevice, 0, 0,
                     "IoDeleteDevice on a device that another device is still attached to");
        // The device is unlinked from its driver's list. If it is not found, the list is left as
        // it was.
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link != NULL && *link != DeviceObject)
            link = &(*link)->NextDevice;
        if (*link == DeviceObject)
            *link = DeviceObject->NextDevice;
        // Queued work items hold references; the memory goes with the last one.
        freeNow = DeviceObject->ReferenceCount == 0;
        if (freeNow)
            t.live.erase(DeviceObject);
        else
            t.deletePending.insert(DeviceObject);
    }
    if (freeNow)
        FreeDevice(DeviceObject);
}

namespace {
// This lock guards the AttachedDevice and AttachedTo links. It is separate from the device table
// lock.
std::mutex& StackLock() {
    static auto* m = new std::mutex();
    return *m;
}
} // namespace

// The source is attached to the current top of the target's stack, which is returned, and not
// necessarily to TargetDevice itself. StackSize becomes the top's plus one, so a top of 1 gives 2,
// one location per device below. The larger alignment requirement wins.
extern "C" PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                      PDEVICE_OBJECT TargetDevice) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack");
    std::lock_guard<std::mutex> lk(StackLock());
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != NULL)
        top = top->AttachedDevice;
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    if (SourceDevice->AlignmentRequirement < top->AlignmentRequirement)
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

extern "C" void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDetachDevice");
    std::lock_guard<std::mutex> lk(StackLock());
    // This clears both links between TargetDevice and the device directly above it, and bug-checks
    // when nothing is attached.
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (upper == NULL)
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, (ULONG_PTR)TargetDevice, 0, 0, 0,
                 "IoDetachDevice on a device that nothing is attached to");
    upper->DeviceObjectExtension->AttachedTo = NULL;
    TargetDevice->AttachedDevice = NULL;
}

extern "C" PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT top;
    {
        std::lock_guard<std::mutex> lk(StackLock());
        top = DeviceObject;
        while (top->AttachedDevice != NULL)
            top = top->AttachedDevice;
    }
    // The top is found under the stack lock, and the reference is taken after the lock is
    // released.
    ObfReferenceObject(top);
    return top;
}

extern "C" SIZE_T plat_device_live_count(void) {
    DeviceTable& t = Devices();
    std::lock_guard<std::mutex> lk(t.lock);
    return t.live.size();
}

// A single calloc holds the driver object, its extension and the name with a terminator. For
// example, a 5-character name gives Length 10 and MaximumLength 12. A NULL name gives an empty
// string. Each major function starts at InvalidDeviceRequest.
extern "C" PDRIVER_OBJECT plat_create_driver_object(PCWSTR name) {
    SIZE_T chars = 0;
    while (name != NULL && name[chars] != 0)
        ++chars;
    SIZE_T total = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) + (chars + 1) * sizeof(WCHAR);
    auto* driver = static_cast<PDRIVER_OBJECT>(calloc(1, total));
    auto* extension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
    auto* buffer = reinterpret_cast<PWCH>(extension + 1);
    if (chars != 0)
        memcpy(buffer, name, chars * sizeof(WCHAR));
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    extension->DriverObject = driver;
    driver->DriverName.Buffer = buffer;
    driver->DriverName.Length = (USHORT)(chars * sizeof(WCHAR));
    driver->DriverName.MaximumLength = (USHORT)((chars + 1) * sizeof(WCHAR));
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
        driver->MajorFunction[i] = InvalidDeviceRequest;
    return driver;
}

extern "C" void plat_delete_driver_object(PDRIVER_OBJECT driver) {
    // A driver object is freed only after all its devices have left its list.
    if (driver->DeviceObject != NULL)
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, (ULONG_PTR)driver,
                 (ULONG_PTR)driver->DeviceObject, 0, 0,
                 "driver object deleted while it still has device objects");
    free(driver);
}

// ---- power --------------------------------------------------------------------------------

extern "C" void PoStartNextPowerIrp(PIRP Irp) {}

extern "C" NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Power IRPs go through the same path as IofCallDriver.
    return IofCallDriver(DeviceObject, Irp);
}

extern "C" POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                       POWER_STATE State) {
    // The requested state is returned unchanged.
    return State;
}

// ---- MDLs -------------------------------------------------------------------------------------

namespace {

struct MdlTable {
    std::mutex lock;
    // Pages given out by MmAllocatePagesForMdlEx: MDL -> shared memory file.
    struct Pages {
        int fd;
        void* base;
        SIZE_T bytes;
    };
    // This maps each MDL from MmAllocatePagesForMdlEx to its memfd, its base mapping and its
    // page-rounded size.
    std::unordered_map<PMDL, Pages> pages;
    // User-mode mappings: address -> MDL.
    std::map<void*, PMDL> userMappings;
};

MdlTable& Mdls() {
    static auto* t = new MdlTable();
    return *t;
}

// StartVa is the page base and ByteOffset is the offset within the page; with 4 KiB pages, 0x1234
// gives StartVa 0x1000 and offset 0x234.
void InitMdl(PMDL mdl, PVOID va, SIZE_T length) {
    mdl->Next = NULL;
    mdl->Size = (CSHORT)MmSizeOfMdl(va, length);
    mdl->MdlFlags = 0;
    mdl->Process = NULL;
    mdl->MappedSystemVa = NULL;
    mdl->StartVa = PAGE_ALIGN(va);
    mdl->ByteCount = (ULONG)length;
    mdl->ByteOffset = BYTE_OFFSET(va);
}

// The frame numbers are the consecutive virtual page numbers of the buffer. With 4 KiB pages,
// StartVa 0x5000 spanning 2 pages gives 5 and 6.
void FillPfns(PMDL mdl) {
    PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
    SIZE_T pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    ULONG_PTR first = (ULONG_PTR)mdl->StartVa >> PAGE_SHIFT;
    for (SIZE_T i = 0; i < pages; ++i)
        pfn[i] = first + i;
}

// This is a linear scan over every user view, for a match on the MDL.
bool HasUserMappings(MdlTable& t, PMDL mdl) {
    for (auto& kv : t.userMappings)
        if (kv.second == mdl)
            return true;
    return false;
}

} // namespace

extern "C" SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
    // The PFN array has one entry per page touched. For example, with 4 KiB pages, 0x20 bytes at
    // 0xFF0 span 2 pages.
    return sizeof(MDL) + ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length) * sizeof(PFN_NUMBER);
}

extern "C" PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                              BOOLEAN ChargeQuota, PIRP Irp) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    // A zero length or a length above the limit gives NULL.
    if (Length == 0 || Length > 0x7FFFFFFF - PAGE_SIZE)
        return NULL;
    SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
    auto mdl = static_cast<PMDL>(PoolAllocate(NonPagedPoolNx, size, kMdlTag, &g_mdlOwner, false));
    if (mdl == NULL)
        return NULL;
    InitMdl(mdl, VirtualAddress, Length);
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    // A secondary buffer is appended at the end of the IRP's MDL chain. A primary one replaces
    // MdlAddress, and any MDL already there is not freed by this call.
    if (Irp != NULL) {
        if (SecondaryBuffer) {
            PMDL last = Irp->MdlAddress;
            if (last == NULL)
                Irp->MdlAddress = mdl;
            else {
                while (last->Next != NULL)
                    last = last->Next;
                last->Next = mdl;
            }
        } else {
            Irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

extern "C" void IoFreeMdl(PMDL Mdl) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl");
    // The table checks run only for live pool blocks; PoolFree then checks the tag and the MDL
    // owner.
    if (PoolIsLive(Mdl)) {
        {
            MdlTable& t = Mdls();
            std::lock_guard<std::mutex> lk(t.lock);
            if (t.pages.count(Mdl) != 0)
                BugCheck(BAD_POOL_CALLER, 0x0D, (ULONG_PTR)Mdl, 0, 0,
                         "IoFreeMdl on an MDL from MmAllocatePagesForMdl (free its pages with "
                         "MmFreePagesFromMdl, then the MDL with ExFreePool)");
        }
        if (Mdl->MdlFlags & MDL_PAGES_LOCKED)
            BugCheck(DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS, (ULONG_PTR)Mdl, 0, 0, 0,
                     "IoFreeMdl on an MDL whose pages are still locked (MmUnlockPages first)");
        MdlTable& t = Mdls();
        std::lock_guard<std::mutex> lk(t.lock);
        if (HasUserMappings(t, Mdl))
            BugCheck(DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS, (ULONG_PTR)Mdl, 1, 0, 0,
                     "IoFreeMdl on an MDL that is still mapped into user space");
    }
    PoolFree(Mdl, kMdlTag, true, &g_mdlOwner, "IoFreeMdl");
}

extern "C" void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
    PMDL mdl = MemoryDescriptorList;
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL))
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)mdl, mdl->MdlFlags, 0, 0,
                 "MmBuildMdlForNonPagedPool on a locked, mapped or partial MDL");
    FillPfns(mdl);
    // The system address is the buffer's own address, because everything here shares one address
    // space.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

extern "C" void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                    LOCK_OPERATION Operation) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "MmProbeAndLockPages");
    PMDL mdl = MemoryDescriptorList;
    if (mdl->MdlFlags & MDL_PAGES_LOCKED)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)mdl, 0, 0, 0,
                 "MmProbeAndLockPages on an MDL that is already locked");
    // AccessMode is ignored. Any operation other than IoReadAccess marks the MDL for writing.
    FillPfns(mdl);
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    if (Operation != IoReadAccess)
        mdl->MdlFlags |= MDL_WRITE_OPERATION;
}

extern "C" void MmUnlockPages(PMDL MemoryDescriptorList) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "MmUnlockPages");
    PMDL mdl = MemoryDescriptorList;
    if ((mdl->MdlFlags & MDL_PAGES_LOCKED) == 0)
        BugCheck(PFN_LIST_CORRUPT, (ULONG_PTR)mdl, 0, 0, 0,
                 "MmUnlockPages on an MDL whose pages are not locked");
    // This also drops a system mapping, so MappedSystemVa is reset with it.
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
    mdl->MappedSystemVa = NULL;
}

extern "C" PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                              MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                              ULONG BugCheckOnFailure, ULONG Priority) {
    PMDL mdl = MemoryDescriptorList;
    if (AccessMode == UserMode)
        RequireIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache(UserMode)");
    else
        RequireIrqlAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
    // The MDL must be locked or built for non-paged pool before it can be mapped.
    if ((mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) == 0)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)mdl, 0, 0, 0,
                 "MmMapLockedPagesSpecifyCache on an MDL that is neither locked nor built for "
                 "non-paged pool");
    if (InjectFailure()) {
        // A user view that cannot be made raises, whatever BugCheckOnFailure says.
        if (AccessMode == UserMode)
            RaiseStatus(STATUS_INSUFFICIENT_RESOURCES,
                        "MmMapLockedPagesSpecifyCache(UserMode) raised outside a guarded call");
        if (BugCheckOnFailure)
            BugCheck(NO_MORE_SYSTEM_PTES, (ULONG_PTR)mdl, 0, 0, 0,
                     "MmMapLockedPagesSpecifyCache failed with BugCheckOnFailure set");
        return NULL;
    }
    MdlTable& t = Mdls();
    std::lock_guard<std::mutex> lk(t.lock);
    PVOID va = MmGetMdlVirtualAddress(mdl);
    // A kernel mapping is the buffer's own address. It is marked as mapped only when
    // MmBuildMdlForNonPagedPool has not already set MappedSystemVa.
    if (AccessMode == KernelMode) {
        if (!(mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))) {
            mdl->MappedSystemVa = va;
            mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        }
        return mdl->MappedSystemVa;
    }
    // User mapping: pages from MmAllocatePagesForMdlEx get a second view at a
    // different address, as a process sees them; other memory is shared as is.
    auto it = t.pages.find(mdl);
    if (it != t.pages.end()) {
        // Each user view of memfd pages is a new shared mapping, recorded at its base, and the
        // pointer returned adds ByteOffset.
        void* view =
            mmap(NULL, it->second.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, it->second.fd, 0);
        if (view == MAP_FAILED)
            return NULL;
        t.userMappings[view] = mdl;
        return static_cast<char*>(view) + mdl->ByteOffset;
    }
    if (t.userMappings.count(va) != 0)
        return NULL; // one user view per buffer in this layer
    t.userMappings[va] = mdl;
    return va;
}

extern "C" void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    PMDL mdl = MemoryDescriptorList;
    MdlTable& t = Mdls();
    std::lock_guard<std::mutex> lk(t.lock);
    // A memfd view is recorded at its page-aligned base while other views are recorded at the
    // buffer address, so both keys are tried. Only memfd views are unmapped.
    void* base = PAGE_ALIGN(BaseAddress);
    auto user = t.userMappings.find(base);
    if (user == t.userMappings.end())
        user = t.userMappings.find(BaseAddress);
    if (user != t.userMappings.end() && user->second == mdl) {
        auto pages = t.pages.find(mdl);
        if (pages != t.pages.end())
            munmap(user->first, pages->second.bytes);
        t.userMappings.erase(user);
        return;
    }
    if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) && BaseAddress == mdl->MappedSystemVa) {
        mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        mdl->MappedSystemVa = NULL;
        return;
    }
    // An address that is neither a user view of this MDL nor its system mapping bug-checks.
    BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)BaseAddress, (ULONG_PTR)mdl, 0, 0,
             "MmUnmapLockedPages on an address this MDL is not mapped at");
}

extern "C" PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                        PHYSICAL_ADDRESS SkipBytes, SIZE_T TotalBytes,
                                        MEMORY_CACHING_TYPE CacheType, ULONG Flags) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "MmAllocatePagesForMdlEx");
    if (TotalBytes == 0 || TotalBytes > 0x7FFFF000)
        return NULL;
    if (InjectFailure())
        return NULL;
    // The memfd size is TotalBytes rounded up to whole pages; for example, 5000 bytes gives 8192
    // with 4 KiB pages.
    SIZE_T bytes = ROUND_TO_PAGES(TotalBytes);
    int fd = memfd_create("plat-pages", 0);
    if (fd < 0)
        return NULL;
    if (ftruncate(fd, (off_t)bytes) != 0) {
        close(fd);
        return NULL;
    }
    void* base = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        close(fd);
        return NULL;
    }
    if (Flags & MM_DONT_ZERO_ALLOCATION)
        memset(base, 0xA5, bytes);
    // The caller frees this MDL with ExFreePool after MmFreePagesFromMdl.
    SIZE_T size = MmSizeOfMdl(base, TotalBytes);
    // The owner is nullptr, so the block can be freed with ExFreePool and not only by IoFreeMdl.
    auto mdl = static_cast<PMDL>(PoolAllocate(NonPagedPoolNx, size, kMdlTag, nullptr, false));
    if (mdl == NULL) {
        munmap(base, bytes);
        close(fd);
        return NULL;
    }
    InitMdl(mdl, base, TotalBytes);
    FillPfns(mdl);
    // Only MDL_PAGES_LOCKED is set, so the MDL can be mapped without MmProbeAndLockPages.
    mdl->MdlFlags = MDL_PAGES_LOCKED;
    MdlTable& t = Mdls();
    std::lock_guard<std::mutex> lk(t.lock);
    t.pages[mdl] = MdlTable::Pages{fd, base, bytes};
    return mdl;
}

extern "C" PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                      PHYSICAL_ADDRESS SkipBytes, SIZE_T TotalBytes) {
    return MmAllocatePagesForMdlEx(LowAddress, HighAddress, SkipBytes, TotalBytes, MmCached, 0);
}

extern "C" void MmFreePagesFromMdl(PMDL MemoryDescriptorList) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "MmFreePagesFromMdl");
    PMDL mdl = MemoryDescriptorList;
    MdlTable& t = Mdls();
    std::lock_guard<std::mutex> lk(t.lock);
    // Erasing the table entry is what later lets IoFreeMdl or ExFreePool accept this MDL.
    // ByteCount is then zeroed and the locked flag cleared.
    auto it = t.pages.find(mdl);
    if (it == t.pages.end())
        BugCheck(PFN_LIST_CORRUPT, (ULONG_PTR)mdl, 0, 0, 0,
                 "MmFreePagesFromMdl on an MDL not from MmAllocatePagesForMdl (or freed twice)");
    if (HasUserMappings(t, mdl))
        BugCheck(DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS, (ULONG_PTR)mdl, 0, 0, 0,
                 "MmFreePagesFromMdl while the pages are still mapped into user space");
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)mdl, 0, 0, 0,
                 "MmFreePagesFromMdl while the pages are still mapped to system space "
                 "(MmUnmapLockedPages first)");
    munmap(it->second.base, it->second.bytes);
    close(it->second.fd);
    t.pages.erase(it);
    mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
    mdl->ByteCount = 0;
}

extern "C" SIZE_T plat_mdl_live_count(void) {
    return plat_pool_live_count(kMdlTag);
}

// This counts the user views still recorded, of either kind.
extern "C" SIZE_T plat_user_mapping_count(void) {
    MdlTable& t = Mdls();
    std::lock_guard<std::mutex> lk(t.lock);
    return t.userMappings.size();
}
