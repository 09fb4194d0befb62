// Installing a port-class subdevice: port, miniport, binding and registration.
#include "entry.h"
#include "driver/trace.h"

// Each step runs only if every earlier one succeeded, and the first failing status is the one
// returned and traced.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name, REFCLSID portClass,
                          PFNCREATEINSTANCE miniportFactory, PUNKNOWN adapterUnknown) {
    PAGED_CODE();
    PPORT port = NULL;
    PUNKNOWN miniport = NULL;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (NT_SUCCESS(status)) {
        // A given factory is called with the port class, no outer unknown and non-paged pool.
        // Without a factory, the port-class library's own miniport for that class is used.
        if (miniportFactory != NULL)
            status = miniportFactory(&miniport, portClass, NULL, NonPagedPoolNx);
        else
            status = PcNewMiniport((PMINIPORT*)&miniport, portClass);
    }
    if (NT_SUCCESS(status))
        status = port->Init(deviceObject, irp, miniport, adapterUnknown, NULL);
    if (NT_SUCCESS(status))
        // The library only reads the name; its prototype predates const.
        status = PcRegisterSubdevice(deviceObject, const_cast<PWSTR>(name), port);
    // The local references are released on success and failure alike, once the port has been
    // initialized and registered or the sequence has stopped.
    if (miniport != NULL)
        miniport->Release();
    if (port != NULL)
        port->Release();
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, "subdevice not installed: 0x%08X", status);
    return status;
}
