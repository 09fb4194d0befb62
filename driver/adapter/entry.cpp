// Driver entry and unload, device add and start.
#include "entry.h"
#include "adapter.h"
#include "driver/trace.h"
#include "common/wstr.h"

namespace {

// What the driver keeps in each functional device object, after the bytes the
// port-class library owns: every device remembers its own physical device
// object, so that several devices added before any of them starts each talk to
// their own hardware.
struct AdapterDeviceExtension {
    PDEVICE_OBJECT physicalDevice;
};

AdapterDeviceExtension* ExtensionOf(PDEVICE_OBJECT functionalDevice) {
    if (functionalDevice == NULL || functionalDevice->DeviceExtension == NULL)
        return NULL;
    return (AdapterDeviceExtension*)((PUCHAR)functionalDevice->DeviceExtension +
                                     PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

PDRIVER_UNLOAD savedUnload = NULL;

// The driver's event-tracing provider and the trace levels a session enabled.
// {8EF416CF-0A56-4050-8714-327626A034DB}
const GUID TraceProviderGuid = {
    0x8EF416CF, 0x0A56, 0x4050, {0x87, 0x14, 0x32, 0x76, 0x26, 0xA0, 0x34, 0xDB}};
REGHANDLE traceHandle = 0;
volatile LONG traceEnabledLevels = 0;

VOID TraceEnableCallback(LPCGUID, ULONG controlCode, UCHAR, ULONGLONG matchAnyKeyword, ULONGLONG,
                         PEVENT_FILTER_DESCRIPTOR, PVOID) {
    LONG levels = controlCode == EVENT_CONTROL_CODE_ENABLE_PROVIDER
                      ? (LONG)(ULONG)(matchAnyKeyword & 0xFFFFFFFFu)
                      : 0;
    InterlockedExchange(&traceEnabledLevels, levels);
}

} // namespace

ULONG TraceSessionLevels() {
    return (ULONG)traceEnabledLevels;
}

EXTERN_C NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    DbgPrint("UsbAudio!DriverEntry\n");
    NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    savedUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = DriverUnload;
    // A driver whose entry fails is never unloaded through DriverUnload, so only a
    // successful entry registers the provider that DriverUnload unregisters.
    if (NT_SUCCESS(status)) {
        NTSTATUS traced = EtwRegister(&TraceProviderGuid, TraceEnableCallback, NULL, &traceHandle);
        if (!NT_SUCCESS(traced)) {
            traceHandle = 0;
            DbgPrint("UsbAudio!trace provider not registered: 0x%08X\n", (unsigned)traced);
        }
    }
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_FLOW : TRACE_LEVEL_ERROR, "port class: 0x%08X",
                status);
    return status;
}

void DriverUnload(PDRIVER_OBJECT driverObject) {
    DbgPrint("UsbAudio!DriverUnload\n");
    if (traceHandle != 0) {
        EtwUnregister(traceHandle);
        traceHandle = 0;
        InterlockedExchange(&traceEnabledLevels, 0);
    }
    if (savedUnload != NULL)
        savedUnload(driverObject);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    PAGED_CODE();
    NTSTATUS status =
        PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, 1,
                           PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterDeviceExtension));
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, "device not added: 0x%08X", status);
        return status;
    }
    // Right after PcAddAdapterDevice the top of the physical device's stack is the
    // functional device it attached; upper filters attach only after this returns.
    PDEVICE_OBJECT functionalDevice = IoGetAttachedDeviceReference(physicalDeviceObject);
    if (functionalDevice != NULL && functionalDevice->DriverObject != driverObject) {
        ObDereferenceObject(functionalDevice);
        functionalDevice = NULL;
    }
    AdapterDeviceExtension* extension = ExtensionOf(functionalDevice);
    if (extension == NULL) {
        // The device was added but cannot be started: its start finds no
        // physical device and fails.
        TraceEvents(TRACE_LEVEL_ERROR, "functional device of %p not found",
                    (void*)physicalDeviceObject);
    } else {
        extension->physicalDevice = physicalDeviceObject;
    }
    if (functionalDevice != NULL)
        ObDereferenceObject(functionalDevice);
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
    PAGED_CODE();
    AdapterDeviceExtension* extension = ExtensionOf(deviceObject);
    PDEVICE_OBJECT physicalDevice = extension != NULL ? extension->physicalDevice : NULL;
    if (physicalDevice == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "Failure: no physical device");
        return STATUS_NO_SUCH_DEVICE;
    }
    CAdapterUsbAudio* adapter = new (NonPagedPoolNx) CAdapterUsbAudio(NULL);
    if (adapter == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, "Failure: no adapter");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    adapter->NonDelegatingAddRef();

    PADAPTERUSBAUDIO usbAdapter = NULL;
    NTSTATUS status =
        adapter->NonDelegatingQueryInterface(IID_IAdapterUsbAudio, (PVOID*)&usbAdapter);
    if (NT_SUCCESS(status)) {
        IStreamEngine* engine = CreateUsbStreamEngine(adapter->Usb());
        if (engine != NULL)
            adapter->AttachStreamEngine(engine);
        else
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status))
        status = usbAdapter->Init(physicalDevice, deviceObject);
    if (NT_SUCCESS(status))
        status = PcRegisterAdapterPowerManagement(usbAdapter, deviceObject);
    if (NT_SUCCESS(status))
        status = InstallSubdevice(deviceObject, irp, WSTR("vornwave"), CLSID_PortWaveCyclic,
                                  CreateMiniportWaveCyclicUsbAudio, usbAdapter);

    // The port, the miniport and the power registration hold their own references.
    if (usbAdapter != NULL)
        usbAdapter->Release();
    adapter->NonDelegatingRelease();
    if (NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_FLOW, "Success");
    else
        TraceEvents(TRACE_LEVEL_ERROR, "Failure 0x%08X", status);
    return status;
}
