// Driver entry and unload, device add and start.
#include "entry.h"
#include "adapter.h"
#include "adapter_trace.h"
#include "common/wstr.h"

namespace {

// The physical device object of the device being added; read by the start
// that follows its AddDevice.
PDEVICE_OBJECT physicalDevice = NULL;
PDRIVER_UNLOAD savedUnload = NULL;

} // namespace

EXTERN_C NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    DbgPrint("UsbAudio!DriverEntry\n");
    NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    savedUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = DriverUnload;
    // The trace sink of this build needs no provider registration; trace points
    // are live from here on.
    TraceEvents(NT_SUCCESS(status) ? ATRACE_FLOW : ATRACE_ERROR, "port class: 0x%08X", status);
    return status;
}

void DriverUnload(PDRIVER_OBJECT driverObject) {
    DbgPrint("UsbAudio!DriverUnload\n");
    if (savedUnload != NULL)
        savedUnload(driverObject);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    PAGED_CODE();
    NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, 1, 0);
    if (NT_SUCCESS(status))
        physicalDevice = physicalDeviceObject;
    else
        TraceEvents(ATRACE_ERROR, "device not added: 0x%08X", status);
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
    PAGED_CODE();
    CAdapterUsbAudio* adapter = new (NonPagedPoolNx) CAdapterUsbAudio(NULL);
    if (adapter == NULL) {
        TraceEvents(ATRACE_ERROR, "Failure: no adapter");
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
        TraceEvents(ATRACE_FLOW, "Success");
    else
        TraceEvents(ATRACE_ERROR, "Failure 0x%08X", status);
    return status;
}
