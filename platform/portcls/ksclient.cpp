// The user-mode side of Kernel Streaming for tests and the simulator: device
// interfaces found by category, handles opened with IRP_MJ_CREATE, and
// property and stream requests sent as the I/O manager sends them.
#include "internal.h"
#include "pc/pctest.h"

#include <atomic>
#include <cstring>
#include <new>

namespace pc {

namespace {

// Counts handles opened with counted set and not yet closed with counted set, which KsOpenHandles
// reports. It is atomic, so threads can open and close handles without a shared lock.
std::atomic<ULONG> openHandles{0};

// Follows AttachedDevice links to the highest device in the stack, which is where the I/O manager
// sends requests. A device with nothing attached is returned as it is.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device) {
    while (device->AttachedDevice != nullptr)
        device = device->AttachedDevice;
    return device;
}

// Wakes the waiter in SendAndWait. Returning STATUS_MORE_PROCESSING_REQUIRED stops completion
// there, so the IRP stays with the sender, which reads IoStatus and frees it afterwards.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one request to the device of file and waits for it.
NTSTATUS SendAndWait(PFILE_OBJECT file, UCHAR major, ULONG code, PVOID input, ULONG inputLength,
                     PVOID output, ULONG outputLength, ULONG_PTR* information) {
    // The IRP gets one stack location per device in the stack it is sent to, counted from the top.
    PDEVICE_OBJECT device = TopOf(file->DeviceObject);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The event lives in this stack frame, so the wait below must end before the function returns.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->RequestorMode = UserMode;
    irp->UserBuffer = output;
    // If the driver completes without writing IoStatus.Status, the caller sees
    // STATUS_NOT_SUPPORTED.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    // The input travels as a raw Type3InputBuffer pointer with no system copy, and the output as
    // UserBuffer. Create and close pass null pointers and zero lengths here.
    next->Parameters.DeviceIoControl.Type3InputBuffer = input;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    // With all three flags TRUE the routine runs on success, error and cancel, so the event is set
    // however the IRP ends.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device, irp);
    // Only STATUS_PENDING needs a wait; any other return means the completion routine has already
    // run. The result is then read from the IRP, because after pending the returned value was only
    // STATUS_PENDING.
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, UserMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
    if (information != nullptr)
        *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

// Carries the caller's callback and context through the IRP; KsSubmit allocates it and
// SubmissionDone deletes it.
struct Submission {
    KsCompletion completion;
    PVOID context;
};

NTSTATUS SubmissionDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    Submission* s = (Submission*)context;
    // The callback runs before the IRP is freed, so it sees the final status and byte count. The
    // returned status then keeps the I/O manager away from the freed IRP.
    s->completion(irp->IoStatus.Status, irp->IoStatus.Information, s->context);
    delete s;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A handle references its device object, as the object manager's handles do:
// a device removed while handles are open stays in memory until the last one
// is closed, so requests and closes on them still reach its driver.
PFILE_OBJECT NewFile(PDEVICE_OBJECT device) {
    PFILE_OBJECT file = new (std::nothrow) FILE_OBJECT();
    if (file != nullptr) {
        file->DeviceObject = device;
        ObReferenceObject(device);
    }
    return file;
}

void FreeFile(PFILE_OBJECT file) {
    // The device is read before the delete because the file is gone afterwards. Dropping this
    // reference may be the last one, which frees a removed device.
    PDEVICE_OBJECT device = file->DeviceObject;
    delete file;
    ObDereferenceObject(device);
}

} // namespace

// Opens a handle to the device an interface link resolves to. The create names the file "\" plus
// the reference string; for "Wave" that gives "\Wave", with Length 5 × 2 = 10 bytes.
NTSTATUS KsOpen(const std::u16string& link, PFILE_OBJECT* file, bool counted) {
    if (file == nullptr)
        return STATUS_INVALID_PARAMETER;
    *file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::u16string reference;
    if (!ResolveDeviceInterface(link, &device, &reference))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    PFILE_OBJECT object = NewFile(device);
    if (object == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::u16string name = u"\\" + reference;
    // FileName only borrows the buffer owned by name, so it is cleared right after the create,
    // before name is destroyed.
    object->FileName.Buffer = (PWCH)name.data();
    object->FileName.Length = (USHORT)(name.size() * sizeof(WCHAR));
    object->FileName.MaximumLength = object->FileName.Length;
    NTSTATUS status = SendAndWait(object, IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0, nullptr);
    object->FileName.Buffer = nullptr;
    object->FileName.Length = object->FileName.MaximumLength = 0;
    // A failed create frees the file and drops the device reference NewFile took; *file stays
    // null.
    if (!NT_SUCCESS(status)) {
        FreeFile(object);
        return status;
    }
    if (counted)
        openHandles++;
    *file = object;
    return status;
}

// Opens a pin on the filter's device. The file is tied to the filter through RelatedFileObject,
// and the connection structure's raw bytes follow the pin name string.
NTSTATUS KsCreatePin(PFILE_OBJECT filter, const void* connect, ULONG connectBytes,
                     PFILE_OBJECT* pin, bool counted) {
    if (filter == nullptr || pin == nullptr || (connect == nullptr && connectBytes != 0))
        return STATUS_INVALID_PARAMETER;
    *pin = nullptr;
    PFILE_OBJECT object = NewFile(filter->DeviceObject);
    if (object == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    object->RelatedFileObject = filter;
    // "\{146F1A80-...}" and then the connection's bytes, as the name carries them.
    const size_t prefix = 1 + KSSTRING_Pin_Chars;
    // The buffer is sized in 16-bit units, rounding odd byte counts up. With connectBytes 5, (5 +
    // 1) / 2 = 3 units are added, and the sixth byte stays zero.
    std::u16string name(prefix + (connectBytes + 1) / 2, u'\0');
    name[0] = u'\\';
    memcpy(&name[1], KSSTRING_Pin, KSSTRING_Pin_Chars * sizeof(WCHAR));
    if (connectBytes != 0)
        memcpy(&name[prefix], connect, connectBytes);
    object->FileName.Buffer = (PWCH)name.data();
    // Length is in bytes, so it stays exact for odd sizes: prefix × 2 + 5 in the example above.
    object->FileName.Length = (USHORT)(prefix * sizeof(WCHAR) + connectBytes);
    object->FileName.MaximumLength = object->FileName.Length;
    NTSTATUS status = SendAndWait(object, IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0, nullptr);
    object->FileName.Buffer = nullptr;
    object->FileName.Length = object->FileName.MaximumLength = 0;
    if (!NT_SUCCESS(status)) {
        FreeFile(object);
        return status;
    }
    if (counted)
        openHandles++;
    *pin = object;
    return status;
}

// The file is freed whatever the close returns, and the close status is passed back. counted must
// match the value used at open so the count balances.
NTSTATUS KsClose(PFILE_OBJECT file, bool counted) {
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    NTSTATUS status = SendAndWait(file, IRP_MJ_CLOSE, 0, nullptr, 0, nullptr, 0, nullptr);
    FreeFile(file);
    if (counted)
        openHandles--;
    return status;
}

NTSTATUS KsDeviceIoControl(PFILE_OBJECT file, ULONG code, PVOID input, ULONG inputLength,
                           PVOID output, ULONG outputLength, ULONG_PTR* returned) {
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    // returned, which may be null, receives IoStatus.Information, the byte count the driver
    // reports.
    return SendAndWait(file, IRP_MJ_DEVICE_CONTROL, code, input, inputLength, output, outputLength,
                       returned);
}

// Sends a request without waiting and returns IoCallDriver's status, such as STATUS_PENDING. After
// the null-callback check, every path reports its result through completion exactly once.
NTSTATUS KsSubmit(PFILE_OBJECT file, ULONG code, PVOID output, ULONG outputLength,
                  KsCompletion completion, PVOID context) {
    if (completion == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (file == nullptr) {
        completion(STATUS_INVALID_PARAMETER, 0, context);
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT device = TopOf(file->DeviceObject);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    // Both allocations happen before the check, so either failure takes the one cleanup path
    // below.
    Submission* s = new (std::nothrow) Submission{completion, context};
    if (irp == nullptr || s == nullptr) {
        // The request never reached the driver; the caller still hears of it
        // once, through its completion, like every other request.
        if (irp)
            IoFreeIrp(irp);
        delete s;
        completion(STATUS_INSUFFICIENT_RESOURCES, 0, context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->RequestorMode = UserMode;
    irp->UserBuffer = output;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = file;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    // From here on, SubmissionDone owns s and the IRP.
    IoSetCompletionRoutine(irp, SubmissionDone, s, TRUE, TRUE, TRUE);
    // The IRP and s may already be freed when IoCallDriver returns, so neither is touched
    // afterwards.
    return IoCallDriver(device, irp);
}

ULONG KsOpenHandles() {
    return openHandles.load();
}

} // namespace pc
