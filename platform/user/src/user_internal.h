// Shared internals of the user-mode layer (user side of the line).
#pragma once

#include <windows.h>

#include <string>

namespace plat {
namespace user {

// Win32 error from an NTSTATUS, as RtlNtStatusToDosError gives it for the
// statuses the simulated kernel returns.
DWORD Win32FromStatus(NTSTATUS status);

std::u16string FromW(LPCWSTR text);
std::string Narrow(const std::u16string& text);
std::u16string Widen(const std::string& text);
// ASCII letters folded to lower case, as the "C" locale does.
char16_t FoldAscii(char16_t c);

// Registry keys, setup sets and modules open (for the leak counters).
size_t OpenRegistryKeys();
size_t OpenDeviceInfoSets();
size_t LoadedModules();
// Window stand-ins and device notifications alive.
size_t LiveWindows();
size_t LiveDeviceNotifications();
// Whether kernel32 exports GetLogicalProcessorInformation (a test may hide it).
bool ProcessorReportExported();
// A file handle's kernel file object, referenced so that it outlives a
// concurrent CloseHandle; null when the handle is not a file.
void* ReferenceFile(HANDLE handle, bool* overlapped);
void ReleaseFile(void* file);
// A handle for a newly opened kernel file.
HANDLE AddFile(void* file, bool overlapped, void* parentFile);

} // namespace user
} // namespace plat
