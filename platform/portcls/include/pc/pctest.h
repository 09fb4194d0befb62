// Test and simulator side of the port-class library: what the PnP and power
// managers would send to an adapter's device stack, and read access to what
// the adapter registered. Product code never includes this header.
#pragma once

#include <portcls.h>

#include <string>
#include <vector>

namespace pc {

// Sends IRP_MN_START_DEVICE to the top of the device stack of fdo, as the PnP
// manager does after AddDevice, and waits for it; returns the IRP's status.
NTSTATUS StartDevice(PDEVICE_OBJECT fdo);
// IRP_MN_STOP_DEVICE: the registered subdevices and power interface are released.
NTSTATUS StopDevice(PDEVICE_OBJECT fdo);
// IRP_MN_REMOVE_DEVICE: releases everything, detaches and deletes fdo.
NTSTATUS RemoveDevice(PDEVICE_OBJECT fdo);
// IRP_MN_QUERY_ID sent to the top of the device's stack, as the PnP manager
// sends it; false when the stack refuses it or the IRP cannot be had. A
// multi-string (the hardware ids) keeps its terminators.
bool QueryDeviceId(PDEVICE_OBJECT device, BUS_QUERY_ID_TYPE type, std::u16string* out,
                   bool multi = false);
// "device id\instance id", the instance path SetupAPI and the settings key use;
// empty when either query fails.
std::u16string DeviceInstancePath(PDEVICE_OBJECT device);
// IRP_MN_SET_POWER / IRP_MN_QUERY_POWER for a device power state.
NTSTATUS SetDevicePower(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE state);
NTSTATUS QueryDevicePower(PDEVICE_OBJECT fdo, DEVICE_POWER_STATE state);

// The port-class functional device object above pdo, or null.
PDEVICE_OBJECT FunctionalDevice(PDEVICE_OBJECT pdo);
// Whether the last start of fdo succeeded and it has not been stopped since.
BOOLEAN IsStarted(PDEVICE_OBJECT fdo);
// The start routine given to PcAddAdapterDevice.
PCPFNSTARTDEVICE StartRoutine(PDEVICE_OBJECT fdo);
// The adapter's own device-extension bytes (after port class's).
PVOID AdapterExtension(PDEVICE_OBJECT fdo);

// Registered subdevices: count, and the port registered under a name (no
// reference taken), or null.
ULONG SubdeviceCount(PDEVICE_OBJECT fdo);
PUNKNOWN FindSubdevice(PDEVICE_OBJECT fdo, PCWSTR name);
// The registered adapter power interface (no reference taken), or null.
PADAPTERPOWERMANAGEMENT PowerManagement(PDEVICE_OBJECT fdo);

// What a port made by PcNewPort holds after Init: the miniport's filter
// description (null before a successful Init) and the miniport (no reference).
const PCFILTER_DESCRIPTOR* PortFilterDescriptor(PUNKNOWN port);
PUNKNOWN PortMiniport(PUNKNOWN port);
// Times the port's Notify asked its service group for service.
ULONG PortNotifyCount(PUNKNOWN port);

// Members of a service group made by PcNewServiceGroup.
ULONG ServiceGroupMemberCount(PSERVICEGROUP group);

// Checks a filter description as the port does in Init: counts, entry sizes,
// data ranges, and connections naming existing pins and nodes with the pin's
// data flow matching its end of the connection. STATUS_SUCCESS or the reason.
NTSTATUS ValidateFilterDescriptor(const PCFILTER_DESCRIPTOR* descriptor);

// ---- Kernel Streaming as a user-mode client sees it ----------------------------------

// Symbolic links of the device interfaces registered for subdevices in a category
// (KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE), in registration order.
std::vector<std::u16string> DeviceInterfaces(const GUID& category);
// The same with the functional device object that registered each one (what
// the Setup API asks for the device's ids), and a link's device and reference
// string (what the I/O manager opens).
struct DeviceInterfaceEntry {
    std::u16string link;
    PDEVICE_OBJECT device;
};
std::vector<DeviceInterfaceEntry> DeviceInterfaceEntries(const GUID& category);
bool ResolveDeviceInterface(const std::u16string& link, PDEVICE_OBJECT* device,
                            std::u16string* reference);
// Told of every interface that is enabled (arrived) or disabled, after the
// change, outside the library's locks, on the thread that started or
// removed the device: what the PnP manager's interface notifications carry.
typedef void (*InterfaceWatcher)(const GUID& category, const std::u16string& link, bool arrived);
void SetInterfaceWatcher(InterfaceWatcher watcher);

// Opens the filter behind a device interface (IRP_MJ_CREATE); *file is the handle.
// `counted`: the handle counts in KsOpenHandles; the user-mode layer, which
// keeps its own handle table, opens and closes its handles uncounted.
NTSTATUS KsOpen(const std::u16string& link, PFILE_OBJECT* file, bool counted = true);
// Creates a pin on an open filter as KsCreatePin does: connectBytes bytes of a
// KSPIN_CONNECT followed by its KSDATAFORMAT (the bytes are passed as given).
NTSTATUS KsCreatePin(PFILE_OBJECT filter, const void* connect, ULONG connectBytes,
                     PFILE_OBJECT* pin, bool counted = true);
// IRP_MJ_CLOSE and the handle freed.
NTSTATUS KsClose(PFILE_OBJECT file, bool counted = true);
// A synchronous METHOD_NEITHER request; *returned gets IoStatus.Information.
NTSTATUS KsDeviceIoControl(PFILE_OBJECT file, ULONG code, PVOID input, ULONG inputLength,
                           PVOID output, ULONG outputLength, ULONG_PTR* returned);
// An asynchronous one (stream requests): completion runs at the completing
// IRQL with the request's status and information; the IRP is freed after it.
// It runs exactly once, also for a request that could not be sent.
typedef void (*KsCompletion)(NTSTATUS status, ULONG_PTR information, PVOID context);
NTSTATUS KsSubmit(PFILE_OBJECT file, ULONG code, PVOID output, ULONG outputLength,
                  KsCompletion completion, PVOID context);
// Handles open (filters and pins).
ULONG KsOpenHandles();

// What the port did on one pin.
struct PinCounters {
    ULONGLONG irpsQueued = 0, irpsCompleted = 0, bytes = 0, services = 0;
    // Times the running pin had no request and no data left (starving), and
    // times the device played past the data the port had written.
    ULONGLONG starvations = 0, starved = 0;
};
PinCounters PinStatistics(PFILE_OBJECT pin);

} // namespace pc
