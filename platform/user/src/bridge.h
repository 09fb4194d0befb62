// What the user-mode layer asks of the kernel layer: the I/O manager's side of
// files and device I/O control, dispatcher objects behind user handles, the
// clock and thread registration, and the device interfaces with their ids.
// Only basic types cross here, so each side includes its own headers.
#pragma once

#include <ntdef.h>

#include <string>
#include <vector>

namespace plat {
namespace ubridge {

// ---- files -----------------------------------------------------------------------------

// IRP_MJ_CREATE on the device registered for a device-interface path.
NTSTATUS OpenInterface(const std::u16string& path, void** file);
// IRP_MJ_CREATE of a pin under an open filter: "\<KSSTRING_Pin>" and the
// connection's bytes as the file name.
NTSTATUS CreatePin(void* filter, const void* connect, ULONG connectBytes, void** pin);
// IRP_MJ_CLEANUP and IRP_MJ_CLOSE, then the file object is freed.
void CloseFile(void* file);

// Runs once when a request is done, at the completing IRQL.
typedef void (*IoDone)(NTSTATUS status, ULONG_PTR information, void* context);
// IRP_MJ_DEVICE_CONTROL with the control code's buffer method; done runs once
// whatever happens. Returns STATUS_PENDING when the request had not finished
// when the driver returned, else its final status.
NTSTATUS SendIoctl(void* file, ULONG code, void* input, ULONG inputLength, void* output,
                   ULONG outputLength, IoDone done, void* context);

// ---- dispatcher objects behind handles -----------------------------------------------------

// A kernel event with a handle of the kernel's handle table (what
// ObReferenceObjectByHandle resolves).
HANDLE NewEvent(bool manualReset, bool initialState);
// A second handle to the object behind a handle; null when it is not open.
HANDLE DuplicateHandle(HANDLE handle);
bool SetEvent(HANDLE handle);
bool ResetEvent(HANDLE handle);
bool CloseHandle(HANDLE handle);
// The event object behind a handle, referenced (null when not an event), and
// signalling or dropping such a reference from any IRQL up to dispatch.
void* ReferenceEvent(HANDLE handle);
void SignalEvent(void* event);
void DereferenceEvent(void* event);
// Waits on the objects behind handles; STATUS_WAIT_0 + i, STATUS_TIMEOUT or a
// failure status.
NTSTATUS Wait(const HANDLE* handles, ULONG count, bool all, ULONG milliseconds);

// ---- time and threads ------------------------------------------------------------------

void SleepMs(ULONG milliseconds);
ULONGLONG NowMs();
void ThreadExpect();
void ThreadAdopt(const char* name);
void ThreadUnregister();

// ---- devices ---------------------------------------------------------------------------

struct Interface {
    std::u16string link;
    void* device;
};
std::vector<Interface> Interfaces(const GUID& category);
// Interfaces enabled and disabled from now on (one watcher for the layer).
typedef void (*InterfaceChange)(const GUID& category, const std::u16string& link, bool arrived);
void WatchInterfaces(InterfaceChange watcher);
// IRP_MN_QUERY_ID of the device's stack: the hardware ids as a multi-string
// and the instance id as "<device id>\<instance>".
bool DeviceIds(void* device, std::u16string* hardwareIds, std::u16string* instanceId);

// ---- event tracing -----------------------------------------------------------------

// The kernel's provider registrations (the callback has the kernel's shape).
NTSTATUS EtwRegister(const GUID* provider, void* callback, void* context, ULONGLONG* handle);
NTSTATUS EtwUnregister(ULONGLONG handle);
ULONG EtwRegistrations(const GUID* provider);

// ---- counters ----------------------------------------------------------------------------

struct KernelCounts {
    size_t handles = 0, objects = 0, irps = 0, userMappings = 0;
};
KernelCounts Counts();

} // namespace ubridge
} // namespace plat
