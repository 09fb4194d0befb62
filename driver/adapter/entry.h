// The driver's entry points and device start.
#pragma once

#include <wdm.h>
#include <portcls.h>

EXTERN_C NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
void DriverUnload(PDRIVER_OBJECT driverObject);
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// Trace levels (the trace points' level bits) a trace session enabled on the
// driver's provider; 0 while none listens.
ULONG TraceSessionLevels();

// Creates a port of portClass with its miniport (from miniportFactory, or
// PcNewMiniport when none is given), binds them to the adapter and registers
// the pair as a subdevice under name.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name, REFCLSID portClass,
                          PFNCREATEINSTANCE miniportFactory, PUNKNOWN adapterUnknown);

// The wave miniport's factory.
NTSTATUS CreateMiniportWaveCyclicUsbAudio(PUNKNOWN* unknown, REFCLSID classId,
                                          PUNKNOWN outerUnknown, POOL_TYPE poolType);
