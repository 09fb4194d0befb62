// Adapter driver entry points of the port-class library: the driver object's
// dispatch, the functional device object with its start routine, PnP start,
// stop and remove, device power, and the registration of subdevices and the
// adapter's power interface.
#include "internal.h"
#include "pc/pctest.h"

#include <new>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>

#ifndef STATUS_OBJECT_NAME_COLLISION
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#endif

namespace pc {
namespace {

const ULONG DeviceMagic = 0x44436350; // "PcCD"

// One registered subdevice: the name passed to PcRegisterSubdevice and the port object. A
// reference on that object is held from registration until ReleaseRegistrations drops it.
struct Subdevice {
    std::u16string name;
    PUNKNOWN unknown; // counted reference
};

// Port class's part of the functional device object's extension.
struct PcDevice {
    // DeviceOf accepts a device extension only if its first slot points to a PcDevice carrying
    // this value, so foreign or already removed device objects are rejected.
    ULONG magic = DeviceMagic;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    // Device returned by IoAttachDeviceToDeviceStack; PnP and power IRPs are passed down to it,
    // and it is detached on IRP_MN_REMOVE_DEVICE.
    PDEVICE_OBJECT lower = nullptr;
    // Adapter start routine, run on IRP_MN_START_DEVICE only after the lower drivers have
    // completed the start successfully.
    PCPFNSTARTDEVICE start = nullptr;
    // Upper bound on registered subdevices, enforced in PcRegisterSubdevice; PcAddAdapterDevice
    // refuses zero.
    ULONG maxObjects = 0;
    // Set only from the outcome of IRP_MN_START_DEVICE and cleared on stop and remove;
    // DispatchCreate refuses to open filters while it is FALSE.
    BOOLEAN started = FALSE;
    // Kept in registration order; PcRegisterSubdevice rejects duplicate names, so each name
    // appears at most once.
    std::vector<Subdevice> subdevices;
    PADAPTERPOWERMANAGEMENT power = nullptr; // counted reference
};

// Device interfaces of registered subdevices, as the system keeps them.
struct InterfaceEntry {
    // Symbolic link text built by RegisterInterfaces in the form \\?\ROOT#PCDEV#<fdo
    // pointer>#<category GUID>\<subdevice name>.
    std::u16string link;
    GUID category;
    PDEVICE_OBJECT fdo;
    // The subdevice name; ResolveDeviceInterface returns it so a link can be mapped back to its
    // filter.
    std::u16string reference;
};
// Guards the interfaces list only. TellWatcher runs after the lock is released, so a watcher may
// call DeviceInterfaces or ResolveDeviceInterface without deadlocking on this non-recursive mutex.
std::mutex interfaceLock;
std::vector<InterfaceEntry> interfaces;
// Atomic so SetInterfaceWatcher can replace the callback while TellWatcher reads it; nullptr means
// no one is notified.
std::atomic<InterfaceWatcher> interfaceWatcher{nullptr};

// The watcher is loaded once, so every entry of one change is reported to the same callback;
// arrived is true on registration and false on removal.
void TellWatcher(const std::vector<InterfaceEntry>& changed, bool arrived) {
    InterfaceWatcher watcher = interfaceWatcher.load();
    if (watcher != nullptr)
        for (const InterfaceEntry& e : changed)
            watcher(e.category, e.link, arrived);
}

// Formats the GUID in braced, upper-case 8-4-4-4-12 form, 38 characters plus the terminator, which
// fits the 40-byte buffer; each ASCII character is then widened to char16_t.
std::u16string GuidText(const GUID& g) {
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(text, text + strlen(text));
}

// KSCATEGORY_AUDIO for every wave filter, and render or capture as its
// streaming pins allow (a sink pin taking data in renders, one giving data out captures).
void RegisterInterfaces(PDEVICE_OBJECT fdo, const std::u16string& name,
                        const PCFILTER_DESCRIPTOR* d) {
    bool render = false, capture = false;
    // Pins are stepped by PinSize rather than by sizeof(PCPIN_DESCRIPTOR), so descriptor arrays
    // with larger entries still land on each pin; a null descriptor registers only the audio
    // category.
    for (ULONG i = 0; d != nullptr && i < d->PinCount; ++i) {
        const KSPIN_DESCRIPTOR& ks =
            ((const PCPIN_DESCRIPTOR*)((const UCHAR*)d->Pins + (SIZE_T)i * d->PinSize))
                ->KsPinDescriptor;
        // Only pins that can be the sink of a connection (SINK or BOTH) decide render or capture;
        // source-only and unconnected pins are skipped.
        if (ks.Communication != KSPIN_COMMUNICATION_SINK &&
            ks.Communication != KSPIN_COMMUNICATION_BOTH)
            continue;
        // Data flowing in renders, any other flow captures. Example: one sink pin with flow IN and
        // one with flow OUT set both flags, so three entries are added: audio, render and capture.
        if (ks.DataFlow == KSPIN_DATAFLOW_IN)
            render = true;
        else
            capture = true;
    }
    char device[32];
    // Embedding the fdo pointer keeps links distinct when two devices register subdevices of the
    // same name.
    snprintf(device, sizeof(device), "PCDEV#%p#", (void*)fdo);
    std::u16string prefix = u"\\\\?\\ROOT#" + std::u16string(device, device + strlen(device));
    // Entries are built without the lock, appended in one step under it, and reported only after
    // it is released.
    std::vector<InterfaceEntry> added;
    auto add = [&](const GUID& category) {
        added.push_back({prefix + GuidText(category) + u"\\" + name, category, fdo, name});
    };
    add(KSCATEGORY_AUDIO);
    if (render)
        add(KSCATEGORY_RENDER);
    if (capture)
        add(KSCATEGORY_CAPTURE);
    {
        std::lock_guard<std::mutex> guard(interfaceLock);
        interfaces.insert(interfaces.end(), added.begin(), added.end());
    }
    TellWatcher(added, true);
}

// Splits the list into kept and removed entries by fdo and swaps the kept ones in, so every
// interface of this device goes in one locked step; removals are reported after unlocking.
void UnregisterInterfaces(PDEVICE_OBJECT fdo) {
    std::vector<InterfaceEntry> removed;
    {
        std::lock_guard<std::mutex> guard(interfaceLock);
        std::vector<InterfaceEntry> kept;
        for (InterfaceEntry& e : interfaces)
            (e.fdo != fdo ? kept : removed).push_back(e);
        interfaces.swap(kept);
    }
    TellWatcher(removed, false);
}

// Reads a PcDevice pointer from the first pointer-sized slot of the extension. Null device
// objects, a slot cleared on remove, and a wrong magic all yield nullptr, which every entry point
// treats as an invalid device.
PcDevice* DeviceOf(PDEVICE_OBJECT fdo) {
    if (fdo == nullptr || fdo->DeviceExtension == nullptr)
        return nullptr;
    PcDevice* device = *(PcDevice**)fdo->DeviceExtension;
    return device != nullptr && device->magic == DeviceMagic ? device : nullptr;
}

// Gives up every interface the adapter registered; the ports drop their
// miniports, which in turn release the adapter.
void ReleaseRegistrations(PcDevice* device) {
    // Interfaces are withdrawn and watchers told before any port is released.
    UnregisterInterfaces(device->fdo);
    std::vector<Subdevice> subdevices;
    // Swapping the list out leaves device->subdevices empty before any Release runs, so code
    // reached during release sees no subdevices and a second call releases nothing twice.
    subdevices.swap(device->subdevices);
    for (Subdevice& s : subdevices) {
        // Wave cyclic ports have their pins disconnected and children released first; then the
        // reference taken at registration is dropped for every subdevice.
        if (CPortWaveCyclic* port = CPortWaveCyclic::From(s.unknown)) {
            DisconnectPins(port);
            port->ReleaseChildren();
        }
        s.unknown->Release();
    }
    // Drops the reference taken in PcRegisterAdapterPowerManagement and clears the field so
    // repeated calls do not release it again.
    if (device->power != nullptr) {
        device->power->Release();
        device->power = nullptr;
    }
}

// Sets the final status and completes the IRP, returning that status so dispatch routines can
// return the call directly.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP remains owned by the
// waiting code, which must complete or free it.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the IRP down and waits for the lower drivers to finish with it; the
// IRP is ours again afterwards.
NTSTATUS ForwardAndWait(PcDevice* device, PIRP irp) {
    // With nothing below there is nothing to wait for; the IRP is left uncompleted for the caller.
    if (device->lower == nullptr)
        return STATUS_SUCCESS;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Registered for success, error and cancel, so the event is signalled however the lower
    // drivers finish.
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device->lower, irp);
    // A synchronous return already carries the final status; the event is waited on only when the
    // call pends.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

// Passes the IRP down without a completion routine and does not touch it afterwards; with no lower
// device it is completed here with whatever status is already set.
NTSTATUS ForwardAndForget(PcDevice* device, PIRP irp) {
    if (device->lower == nullptr)
        return CompleteIrp(irp, irp->IoStatus.Status);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(device->lower, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    PcDevice* device = DeviceOf(fdo);
    if (device == nullptr)
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The bus starts the device first; then the adapter's start routine.
        NTSTATUS status = ForwardAndWait(device, irp);
        if (NT_SUCCESS(status)) {
            if (device->start == nullptr) {
                status = STATUS_INVALID_DEVICE_STATE;
            } else {
                // A new resource list is created for each start and released as soon as the start
                // routine returns.
                CResourceList* resources = new (std::nothrow) CResourceList();
                if (resources == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                } else {
                    status = device->start(fdo, irp, resources);
                    resources->Release();
                }
            }
        }
        // started mirrors the outcome. On failure, subdevices and the power interface that the
        // start routine registered before failing are released, so a later start begins with no
        // registrations.
        device->started = NT_SUCCESS(status);
        if (!NT_SUCCESS(status))
            ReleaseRegistrations(device);
        // Completed here on every path, because ForwardAndWait returned the IRP still owned by
        // this driver.
        return CompleteIrp(irp, status);
    }
    case IRP_MN_STOP_DEVICE:
        // Registrations are dropped before the stop goes down; the success status set first is the
        // one ForwardAndForget completes with when there is no lower device.
        device->started = FALSE;
        ReleaseRegistrations(device);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return ForwardAndForget(device, irp);
    case IRP_MN_REMOVE_DEVICE: {
        device->started = FALSE;
        ReleaseRegistrations(device);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The lower device is saved because the IRP must not be touched once forwarded. The
        // extension slot is then cleared before the PcDevice is freed, so DeviceOf rejects the fdo
        // and never follows a freed pointer.
        PDEVICE_OBJECT lower = device->lower;
        NTSTATUS status = ForwardAndForget(device, irp);
        if (lower != nullptr)
            IoDetachDevice(lower);
        *(PcDevice**)fdo->DeviceExtension = nullptr;
        delete device;
        IoDeleteDevice(fdo);
        return status;
    }
    default:
        return ForwardAndForget(device, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
    PcDevice* device = DeviceOf(fdo);
    if (device == nullptr)
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Only device power IRPs are acted on here; system power IRPs are passed down unchanged.
    if (stack->Parameters.Power.Type == DevicePowerState) {
        POWER_STATE state = stack->Parameters.Power.State;
        // A query is vetoed only when a registered power interface rejects it; with none
        // registered every query passes. On a veto the next power IRP is started before this one
        // is completed.
        if (stack->MinorFunction == IRP_MN_QUERY_POWER && device->power != nullptr) {
            NTSTATUS status = device->power->QueryPowerChangeState(state);
            if (!NT_SUCCESS(status)) {
                PoStartNextPowerIrp(irp);
                return CompleteIrp(irp, status);
            }
        } else if (stack->MinorFunction == IRP_MN_SET_POWER) {
            // On a set, the adapter is told first, then each wave cyclic port, and finally the
            // power manager records the new state.
            if (device->power != nullptr)
                device->power->PowerChangeState(state);
            for (Subdevice& s : device->subdevices) {
                if (CPortWaveCyclic* port = CPortWaveCyclic::From(s.unknown))
                    port->PowerChangeNotify(state);
            }
            PoSetPowerState(fdo, DevicePowerState, state);
        }
    }
    // Every path except a veto reaches this point and passes the IRP down with success already
    // set; PoCallDriver is used because this is a power IRP.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    if (device->lower == nullptr)
        return CompleteIrp(irp, STATUS_SUCCESS);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(device->lower, irp);
}

void PcUnload(PDRIVER_OBJECT) {
    // Devices are deleted on IRP_MN_REMOVE_DEVICE; the library keeps no
    // driver-wide state of its own.
}

// Follows AttachedDevice to the highest device, so a self-sent IRP passes through any drivers
// attached above the fdo.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
    while (device->AttachedDevice != nullptr)
        device = device->AttachedDevice;
    return device;
}

// Sends a PnP or power IRP to the top of the stack and waits for it. The status is preset to
// STATUS_NOT_SUPPORTED, so a stack in which no driver sets one reports that; a non-null power
// fills the device power parameters.
NTSTATUS SendIrp(PDEVICE_OBJECT fdo, UCHAR major, UCHAR minor, POWER_STATE* power) {
    if (DeviceOf(fdo) == nullptr)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT top = TopOfStack(fdo);
    // Sized from the top device so that every driver in the stack below it gets a stack location.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (power != nullptr) {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = *power;
    }
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The final status is read from the IRP in both the synchronous and the pending case; the IRP
    // is freed here because the completion routine halted completion.
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

} // namespace

// ---- test access --------------------------------------------------------------------

NTSTATUS StartDevice(PDEVICE_OBJECT fdo) {
    // These test helpers send their IRPs from the top of the stack, so each one passes every
    // attached driver before reaching PcDispatchIrp.
    return SendIrp(fdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr);
}
NTSTATUS StopDevice(PDEVICE_OBJECT fdo) {
    return SendIrp(fdo, IRP_MJ_PNP, IRP_MN_STOP_DEVICE, nullptr);
}
NTSTATUS RemoveDevice(PDEVICE_OBJECT fdo) {
    return SendIrp(fdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr);
}
NTSTATUS SetDevicePower(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE state) {
    POWER_STATE power;
    power.DeviceState = state;
    return SendIrp(fdo, IRP_MJ_POWER, IRP_MN_SET_POWER, &power);
}
NTSTATUS QueryDevicePower(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE state) {
    POWER_STATE power;
    power.DeviceState = state;
    return SendIrp(fdo, IRP_MJ_POWER, IRP_MN_QUERY_POWER, &power);
}

PDEVICE_OBJECT FunctionalDevice(PDEVICE_OBJECT pdo) {
    // Searches the devices attached above pdo for the first one DeviceOf accepts; returns nullptr
    // when pdo is null or none is found.
    for (PDEVICE_OBJECT d = pdo ? pdo->AttachedDevice : nullptr; d; d = d->AttachedDevice) {
        if (DeviceOf(d) != nullptr)
            return d;
    }
    return nullptr;
}

BOOLEAN IsStarted(PDEVICE_OBJECT fdo) {
    PcDevice* device = DeviceOf(fdo);
    return device != nullptr && device->started;
}

PCPFNSTARTDEVICE StartRoutine(PDEVICE_OBJECT fdo) {
    PcDevice* device = DeviceOf(fdo);
    return device ? device->start : nullptr;
}

PVOID AdapterExtension(PDEVICE_OBJECT fdo) {
    // The adapter's own extension starts right after the PORT_CLASS_DEVICE_EXTENSION_SIZE bytes
    // reserved by port class, matching the layout allocated in PcAddAdapterDevice.
    return DeviceOf(fdo) ? (PUCHAR)fdo->DeviceExtension + PORT_CLASS_DEVICE_EXTENSION_SIZE
                         : nullptr;
}

ULONG SubdeviceCount(PDEVICE_OBJECT fdo) {
    PcDevice* device = DeviceOf(fdo);
    return device ? (ULONG)device->subdevices.size() : 0;
}

// Returns the registered unknown without adding a reference; the pointer stays usable only while
// the registration holds its own.
PUNKNOWN FindSubdevice(PDEVICE_OBJECT fdo, PCWSTR name) {
    PcDevice* device = DeviceOf(fdo);
    if (device == nullptr || name == nullptr)
        return nullptr;
    for (Subdevice& s : device->subdevices) {
        if (s.name == name)
            return s.unknown;
    }
    return nullptr;
}

// Builds a separate vector under the lock, so callers can use the links after it is released.
std::vector<std::u16string> DeviceInterfaces(const GUID& category) {
    std::vector<std::u16string> links;
    std::lock_guard<std::mutex> guard(interfaceLock);
    for (const InterfaceEntry& e : interfaces)
        if (IsEqualGUID(e.category, category))
            links.push_back(e.link);
    return links;
}

std::vector<DeviceInterfaceEntry> DeviceInterfaceEntries(const GUID& category) {
    std::vector<DeviceInterfaceEntry> entries;
    std::lock_guard<std::mutex> guard(interfaceLock);
    for (const InterfaceEntry& e : interfaces)
        if (IsEqualGUID(e.category, category))
            entries.push_back({e.link, e.fdo});
    return entries;
}

void SetInterfaceWatcher(InterfaceWatcher watcher) {
    interfaceWatcher.store(watcher);
}

// Maps a link back to its fdo and subdevice name; both outputs stay untouched when no entry
// matches.
bool ResolveDeviceInterface(const std::u16string& link, PDEVICE_OBJECT* device,
                            std::u16string* reference) {
    std::lock_guard<std::mutex> guard(interfaceLock);
    for (const InterfaceEntry& e : interfaces) {
        if (e.link == link) {
            *device = e.fdo;
            *reference = e.reference;
            return true;
        }
    }
    return false;
}

// Kernel Streaming creates: a filter by its subdevice name, a pin under its filter.
NTSTATUS DispatchCreate(PDEVICE_OBJECT fdo, PIRP irp) {
    PcDevice* device = DeviceOf(fdo);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (device == nullptr || file == nullptr)
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    CPortWaveCyclic* port = nullptr;
    // Only a create with no related file object names a filter; any other create reaches
    // DispatchKsCreate with port left null.
    if (file->RelatedFileObject == nullptr) {
        const UNICODE_STRING& n = file->FileName;
        std::u16string name;
        // FileName.Length counts bytes, hence the division by the size of WCHAR; a leading
        // backslash is stripped so that "\Wave" matches a subdevice named "Wave".
        if (n.Buffer != nullptr)
            name.assign((const char16_t*)n.Buffer, n.Length / sizeof(WCHAR));
        if (!name.empty() && name[0] == u'\\')
            name.erase(0, 1);
        if (!device->started)
            return CompleteIrp(irp, STATUS_DEVICE_NOT_READY);
        // A name that matches no subdevice, or matches one that is not a wave cyclic port, leaves
        // port null for DispatchKsCreate.
        for (Subdevice& s : device->subdevices)
            if (s.name == name)
                port = CPortWaveCyclic::From(s.unknown);
    }
    return DispatchKsCreate(fdo, irp, port);
}

PADAPTERPOWERMANAGEMENT PowerManagement(PDEVICE_OBJECT fdo) {
    PcDevice* device = DeviceOf(fdo);
    return device ? device->power : nullptr;
}

// Queries an ID through the top of the stack, holding the reference from
// IoGetAttachedDeviceReference until the IRP is freed. Information is preset to zero, so a stack
// that never answers yields no string and false.
bool QueryDeviceId(PDEVICE_OBJECT device, BUS_QUERY_ID_TYPE type, std::u16string* out, bool multi) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return false;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_ID;
    next->Parameters.QueryId.IdType = type;
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    const WCHAR* text = (const WCHAR*)irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    if (!NT_SUCCESS(status) || text == nullptr)
        return false;
    // A multi-string list ends with two NULs, and n counts through that pair: for "A\0B\0\0" the
    // scan stops at index 3 and n becomes 5, copying both terminators. A single string is copied
    // without its NUL.
    size_t n = 0;
    if (multi) {
        while (text[n] != 0 || text[n + 1] != 0)
            ++n;
        n += 2;
    } else {
        while (text[n] != 0)
            ++n;
    }
    out->assign((const char16_t*)text, n);
    // The returned buffer is freed once its text has been copied.
    ExFreePool((PVOID)text);
    return true;
}

// Joins device ID and instance ID with a backslash; an empty string means either query failed.
std::u16string DeviceInstancePath(PDEVICE_OBJECT device) {
    std::u16string deviceId, instance;
    if (!QueryDeviceId(device, BusQueryDeviceID, &deviceId) ||
        !QueryDeviceId(device, BusQueryInstanceID, &instance))
        return std::u16string();
    return deviceId + u"\\" + instance;
}

} // namespace pc

// ---- library entry points ------------------------------------------------------------

EXTERN_C NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // PcInitializeAdapterDriver points every major function here; majors not listed are completed
    // as invalid requests.
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return pc::DispatchPnp(DeviceObject, Irp);
    case IRP_MJ_POWER:
        return pc::DispatchPower(DeviceObject, Irp);
    case IRP_MJ_CREATE:
        return pc::DispatchCreate(DeviceObject, Irp);
    case IRP_MJ_CLOSE:
        return pc::DispatchKsClose(Irp);
    case IRP_MJ_DEVICE_CONTROL:
        return pc::DispatchKsDeviceControl(Irp);
    default:
        return pc::CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

EXTERN_C NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject,
                                            PUNICODE_STRING RegistryPathName,
                                            PDRIVER_ADD_DEVICE AddDevice) {
    (void)RegistryPathName;
    if (DriverObject == nullptr || DriverObject->DriverExtension == nullptr || AddDevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    // The bound is inclusive, so every slot up to and including IRP_MJ_MAXIMUM_FUNCTION is set.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
        DriverObject->MajorFunction[i] = PcDispatchIrp;
    DriverObject->DriverUnload = pc::PcUnload;
    return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject,
                                     PDEVICE_OBJECT PhysicalDeviceObject,
                                     PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                     ULONG DeviceExtensionSize) {
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr ||
        MaxObjects == 0)
        return STATUS_INVALID_PARAMETER;
    auto* device = new (std::nothrow) pc::PcDevice();
    if (device == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT fdo = nullptr;
    // One allocation holds the port class area followed by the adapter's DeviceExtensionSize
    // bytes; it is zeroed so the adapter part starts cleared.
    NTSTATUS status =
        IoCreateDevice(DriverObject, (ULONG)PORT_CLASS_DEVICE_EXTENSION_SIZE + DeviceExtensionSize,
                       nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        delete device;
        return status;
    }
    RtlZeroMemory(fdo->DeviceExtension, PORT_CLASS_DEVICE_EXTENSION_SIZE + DeviceExtensionSize);
    device->fdo = fdo;
    device->pdo = PhysicalDeviceObject;
    device->start = StartDevice;
    device->maxObjects = MaxObjects;
    device->lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    // On attach failure the device object is deleted while its extension slot is still zero, so
    // nothing can resolve the freed PcDevice.
    if (device->lower == nullptr) {
        IoDeleteDevice(fdo);
        delete device;
        return STATUS_NO_SUCH_DEVICE;
    }
    *(pc::PcDevice**)fdo->DeviceExtension = device;
    // One more stack location than the lower device, so IRPs forwarded with
    // IoCopyCurrentIrpStackLocationToNext have a slot to copy into.
    fdo->StackSize = (CCHAR)(device->lower->StackSize + 1);
    // Clearing DO_DEVICE_INITIALIZING lets the I/O manager start sending requests to the new
    // device.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Checks run in order: valid arguments, an initialized wave cyclic port, a unique name, then room
// below maxObjects. Only after all pass is a reference taken and the interfaces registered; with
// maxObjects 2 and two registered, a third fails with STATUS_INSUFFICIENT_RESOURCES.
EXTERN_C NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
    pc::PcDevice* device = pc::DeviceOf(DeviceObject);
    if (device == nullptr || Name == nullptr || Name[0] == 0 || Unknown == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Only an initialised port can serve as a subdevice.
    pc::CPortWaveCyclic* port = pc::CPortWaveCyclic::From(Unknown);
    if (port == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!port->initialized)
        return STATUS_INVALID_DEVICE_STATE;
    for (pc::Subdevice& s : device->subdevices) {
        if (s.name == Name)
            return STATUS_OBJECT_NAME_COLLISION;
    }
    if (device->subdevices.size() >= device->maxObjects)
        return STATUS_INSUFFICIENT_RESOURCES;
    Unknown->AddRef();
    device->subdevices.push_back({std::u16string(Name), Unknown});
    pc::RegisterInterfaces(DeviceObject, std::u16string(Name), port->descriptor);
    return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1) {
    // pvContext1 is taken as the functional device object.
    pc::PcDevice* device = pc::DeviceOf((PDEVICE_OBJECT)pvContext1);
    if (device == nullptr || Unknown == nullptr)
        return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    // QueryInterface supplies the reference that device->power keeps; a previously registered
    // interface is released when it is replaced.
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, (PVOID*)&power);
    if (!NT_SUCCESS(status))
        return status;
    if (power == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (device->power != nullptr)
        device->power->Release();
    device->power = power;
    return STATUS_SUCCESS;
}
