// The I/O manager's and object manager's side of the user-mode layer: it
// builds the IRPs a Win32 call turns into and resolves handles to dispatcher
// objects. Kernel headers only; see bridge.h for what crosses.
#include "bridge.h"

#include <wdm.h>
#include <ks.h>
#include <pc/pctest.h>
#include <plat/etw.h>
#include <plat/kernel.h>

#include <cstring>
#include <new>

namespace plat {
namespace ubridge {

namespace {

// Requests go to the top of the device's attached stack, so any filter attached above the device
// sees them first.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device) {
    while (device->AttachedDevice != nullptr)
        device = device->AttachedDevice;
    return device;
}

// STATUS_MORE_PROCESSING_REQUIRED stops completion here and leaves the IRP to the waiting sender,
// which reads its status and frees it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A create, cleanup or close on the file's device, waited for.
NTSTATUS SendFileIrp(PFILE_OBJECT file, UCHAR major) {
    PDEVICE_OBJECT device = TopOf(file->DeviceObject);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->RequestorMode = UserMode;
    // A driver that completes the IRP without setting a status reports STATUS_NOT_SUPPORTED.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    // The event is waited on only when the driver pends; a driver that completes at once has
    // already run SignalDone. The wait also keeps the stack KEVENT alive until the completion
    // routine has used it.
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, UserMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// One device-control request in flight and its buffers.
struct Request {
    // The transfer type taken from the control code; it decides how the buffers are built and how
    // RequestDone copies back.
    ULONG method;
    PVOID system = nullptr; // METHOD_BUFFERED and the input of the direct methods
    // The locked description of the caller's output buffer, used only by METHOD_IN_DIRECT and
    // METHOD_OUT_DIRECT.
    PMDL mdl = nullptr;
    // outputLength is 0 whenever output is null.
    PVOID output;
    ULONG outputLength;
    IoDone done;
    void* context;
};

// Runs once per request: it copies buffered output back, releases the MDL, the system buffer and
// the IRP, then calls done and deletes the Request. The IRP is already freed, so
// STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager from touching it.
NTSTATUS RequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    Request* r = (Request*)context;
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    // Output is copied back only for METHOD_BUFFERED; success, informational and warning statuses
    // copy, while error statuses do not.
    if (r->method == METHOD_BUFFERED && r->output != nullptr && !NT_ERROR(status)) {
        // The I/O manager copies back what the driver reported, never more
        // than the caller's buffer holds.
        ULONG_PTR n = information < r->outputLength ? information : r->outputLength;
        // e.g. information 100 with a 64-byte output buffer copies 64 bytes; information 0 copies
        // nothing.
        if (n != 0)
            memcpy(r->output, r->system, n);
    }
    if (r->mdl != nullptr) {
        MmUnlockPages(r->mdl);
        IoFreeMdl(r->mdl);
    }
    if (r->system != nullptr)
        ExFreePool(r->system);
    IoFreeIrp(irp);
    // done runs only after every buffer is unlocked or freed, so the caller may reuse output and
    // context from inside it.
    r->done(status, information, r->context);
    delete r;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// Files are opened and closed as the KS client of the port-class layer does
// it; their handles are counted by the user side's own table, not its.
NTSTATUS OpenInterface(const std::u16string& path, void** out) {
    *out = nullptr;
    PFILE_OBJECT file = nullptr;
    // On failure *out stays null.
    NTSTATUS status = pc::KsOpen(path, &file, false);
    if (NT_SUCCESS(status))
        *out = file;
    return status;
}

NTSTATUS CreatePin(void* filter, const void* connect, ULONG connectBytes, void** out) {
    *out = nullptr;
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = pc::KsCreatePin((PFILE_OBJECT)filter, connect, connectBytes, &file, false);
    if (NT_SUCCESS(status))
        *out = file;
    return status;
}

void CloseFile(void* f) {
    PFILE_OBJECT file = (PFILE_OBJECT)f;
    // CLEANUP is sent here first; KsClose then finishes the close of the file object.
    SendFileIrp(file, IRP_MJ_CLEANUP); // its status does not matter to the caller
    pc::KsClose(file, false);
}

NTSTATUS SendIoctl(void* f, ULONG code, void* input, ULONG inputLength, void* output,
                   ULONG outputLength, IoDone done, void* context) {
    PFILE_OBJECT file = (PFILE_OBJECT)f;
    PDEVICE_OBJECT device = TopOf(file->DeviceObject);
    // Both allocations are made before the check, so one failure path releases whichever
    // succeeded; done still runs once, synchronously, before the return.
    Request* r = new (std::nothrow) Request();
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (r == nullptr || irp == nullptr) {
        delete r;
        if (irp != nullptr)
            IoFreeIrp(irp);
        done(STATUS_INSUFFICIENT_RESOURCES, 0, context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    r->method = METHOD_FROM_CTL_CODE(code);
    r->output = output;
    // A null output buffer means no output whatever length was passed; a null input likewise gives
    // an input length of 0.
    r->outputLength = output != nullptr ? outputLength : 0;
    r->done = done;
    r->context = context;
    irp->RequestorMode = UserMode;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = file;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = input != nullptr ? inputLength : 0;
    next->Parameters.DeviceIoControl.OutputBufferLength = r->outputLength;
    NTSTATUS failed = STATUS_SUCCESS;
    if (r->method == METHOD_NEITHER) {
        // The driver sees the caller's own pointers and must treat them as untrusted.
        next->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
    } else {
        // For METHOD_BUFFERED one system buffer serves both directions and is sized for the larger
        // of the two: e.g. 8 input bytes and 64 output bytes give 64 bytes, zeroed, with the input
        // in the first 8. For the direct methods it holds only the input.
        ULONG systemLength = input != nullptr ? inputLength : 0;
        if (r->method == METHOD_BUFFERED && r->outputLength > systemLength)
            systemLength = r->outputLength;
        if (systemLength != 0) {
            r->system = ExAllocatePoolWithTag(NonPagedPool, systemLength, plat_tag("IoSb"));
            if (r->system == nullptr)
                failed = STATUS_INSUFFICIENT_RESOURCES;
            else {
                // Zeroing means stale pool bytes are never copied back when the driver reports
                // more than it wrote.
                memset(r->system, 0, systemLength);
                if (input != nullptr && inputLength != 0)
                    memcpy(r->system, input, inputLength);
            }
        }
        irp->AssociatedIrp.SystemBuffer = r->system;
        // The direct methods describe the output with an MDL over the caller's buffer; it is
        // locked before the IRP is sent and unlocked in RequestDone.
        if (failed == STATUS_SUCCESS && r->method != METHOD_BUFFERED && r->outputLength != 0) {
            r->mdl = IoAllocateMdl(output, r->outputLength, FALSE, FALSE, nullptr);
            if (r->mdl == nullptr)
                failed = STATUS_INSUFFICIENT_RESOURCES;
            else {
                MmProbeAndLockPages(r->mdl, UserMode,
                                    r->method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
                irp->MdlAddress = r->mdl;
            }
        }
    }
    // On a setup failure nothing has been sent; everything built so far is freed and done still
    // runs once. In this branch the MDL was never locked, so it is freed without unlocking.
    if (failed != STATUS_SUCCESS) {
        if (r->mdl != nullptr)
            IoFreeMdl(r->mdl);
        if (r->system != nullptr)
            ExFreePool(r->system);
        IoFreeIrp(irp);
        delete r;
        done(failed, 0, context);
        return failed;
    }
    IoSetCompletionRoutine(irp, RequestDone, r, TRUE, TRUE, TRUE);
    // After this call r may already have been deleted by RequestDone; only the driver's status is
    // returned, and STATUS_PENDING means done will run later.
    return IoCallDriver(device, irp);
}

// ---- dispatcher objects --------------------------------------------------------------------

HANDLE NewEvent(bool manualReset, bool initialState) {
    // A manual-reset event maps to a notification event, an auto-reset one to a synchronization
    // event.
    return plat_create_user_event(manualReset ? NotificationEvent : SynchronizationEvent,
                                  initialState ? TRUE : FALSE);
}

void* ReferenceEvent(HANDLE handle) {
    PVOID object = nullptr;
    // This fails for handles that are not open in the table and for handles that are not events,
    // since the object type is checked.
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *ExEventObjectType, UserMode,
                                              &object, nullptr)))
        return nullptr;
    return object;
}

void SignalEvent(void* event) {
    KeSetEvent((PKEVENT)event, IO_NO_INCREMENT, FALSE);
}

void DereferenceEvent(void* event) {
    ObDereferenceObject(event);
}

HANDLE DuplicateHandle(HANDLE handle) {
    // Only event handles can be duplicated, because the object is found through ReferenceEvent,
    // whose reference is not released here.
    void* object = ReferenceEvent(handle);
    if (object == nullptr)
        return nullptr;
    // The object manager's table keeps one reference per handle.
    return plat_duplicate_object_handle(object);
}

bool SetEvent(HANDLE handle) {
    // The temporary reference keeps the event alive while it is set, even if another thread closes
    // the handle at the same time.
    void* event = ReferenceEvent(handle);
    if (event == nullptr)
        return false;
    KeSetEvent((PKEVENT)event, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(event);
    return true;
}

bool ResetEvent(HANDLE handle) {
    void* event = ReferenceEvent(handle);
    if (event == nullptr)
        return false;
    KeClearEvent((PKEVENT)event);
    ObDereferenceObject(event);
    return true;
}

bool CloseHandle(HANDLE handle) {
    // The lookup only validates the handle: unknown or non-event handles return false without
    // ZwClose.
    void* event = ReferenceEvent(handle);
    if (event == nullptr)
        return false;
    ObDereferenceObject(event);
    ZwClose(handle);
    return true;
}

NTSTATUS Wait(const HANDLE* handles, ULONG count, bool all, ULONG milliseconds) {
    // Zero handles, or more than MAXIMUM_WAIT_OBJECTS, are rejected before any reference is taken.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        return STATUS_INVALID_PARAMETER;
    PVOID objects[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < count; ++i) {
        objects[i] = ReferenceEvent(handles[i]);
        // A bad handle releases the references taken so far, so a failed call holds nothing.
        if (objects[i] == nullptr) {
            for (ULONG j = 0; j < i; ++j)
                ObDereferenceObject(objects[j]);
            return STATUS_INVALID_HANDLE;
        }
    }
    LARGE_INTEGER timeout;
    // A negative value means relative time in 100 ns units: 250 ms becomes -2,500,000.
    timeout.QuadPart = -(LONGLONG)milliseconds * 10000;
    // INFINITE (0xFFFFFFFF) passes no timeout and waits without limit; 0 gives a zero timeout that
    // only polls.
    PLARGE_INTEGER limit = milliseconds == 0xFFFFFFFF ? nullptr : &timeout;
    NTSTATUS status;
    if (count == 1) {
        status = KeWaitForSingleObject(objects[0], UserRequest, UserMode, FALSE, limit);
    } else {
        KWAIT_BLOCK* blocks = nullptr;
        // Up to THREAD_WAIT_OBJECTS objects use the thread's built-in wait blocks, so blocks stays
        // null; more objects need an array supplied by the caller.
        if (count > THREAD_WAIT_OBJECTS)
            blocks = new (std::nothrow) KWAIT_BLOCK[count];
        if (count > THREAD_WAIT_OBJECTS && blocks == nullptr)
            status = STATUS_INSUFFICIENT_RESOURCES;
        else
            status = KeWaitForMultipleObjects(count, objects, all ? WaitAll : WaitAny, UserRequest,
                                              UserMode, FALSE, limit, blocks);
        delete[] blocks;
    }
    // References are dropped only after the wait returns, so the objects stay alive while they are
    // waited on.
    for (ULONG i = 0; i < count; ++i)
        ObDereferenceObject(objects[i]);
    return status;
}

// ---- time and threads ------------------------------------------------------------------

void SleepMs(ULONG milliseconds) {
    // 1 ms is 10,000 units of 100 ns.
    plat_sleep_100ns((ULONGLONG)milliseconds * 10000);
}

ULONGLONG NowMs() {
    // The clock counts 100 ns units; the division truncates to whole milliseconds.
    return plat_clock_now() / 10000;
}

void ThreadExpect() {
    plat_thread_expect();
}

void ThreadAdopt(const char* name) {
    plat_thread_adopt(name);
}

void ThreadUnregister() {
    plat_thread_unregister();
}

// ---- devices ---------------------------------------------------------------------------

std::vector<Interface> Interfaces(const GUID& category) {
    std::vector<Interface> out;
    for (const pc::DeviceInterfaceEntry& e : pc::DeviceInterfaceEntries(category))
        out.push_back({e.link, e.device});
    return out;
}

void WatchInterfaces(InterfaceChange watcher) {
    pc::SetInterfaceWatcher(watcher);
}

bool DeviceIds(void* device, std::u16string* hardwareIds, std::u16string* instanceId) {
    PDEVICE_OBJECT fdo = (PDEVICE_OBJECT)device;
    std::u16string deviceId, instance;
    // The queries run in order: hardware ids, device id, instance id. A failure stops the rest,
    // and hardwareIds may already hold a value while instanceId is left unchanged.
    if (!pc::QueryDeviceId(fdo, BusQueryHardwareIDs, hardwareIds, true) ||
        !pc::QueryDeviceId(fdo, BusQueryDeviceID, &deviceId, false) ||
        !pc::QueryDeviceId(fdo, BusQueryInstanceID, &instance, false))
        return false;
    *instanceId = deviceId + u"\\" + instance;
    return true;
}

NTSTATUS EtwRegister(const GUID* provider, void* callback, void* context, ULONGLONG* handle) {
    REGHANDLE h = 0;
    // *handle is written whatever the status; it is 0 unless the kernel's call set it.
    NTSTATUS status = ::EtwRegister(provider, (PETWENABLECALLBACK)callback, context, &h);
    *handle = h;
    return status;
}

NTSTATUS EtwUnregister(ULONGLONG handle) {
    return ::EtwUnregister((REGHANDLE)handle);
}

ULONG EtwRegistrations(const GUID* provider) {
    return plat_etw_registrations(provider);
}

KernelCounts Counts() {
    // Each count is read separately, so the four do not form one consistent snapshot.
    KernelCounts c;
    c.handles = plat_handle_live_count();
    c.objects = plat_object_live_count();
    c.irps = plat_irp_live_count();
    c.userMappings = plat_user_mapping_count();
    return c;
}

} // namespace ubridge
} // namespace plat
