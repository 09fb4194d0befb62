// Test and simulator controls of the user-mode layer. Product code never
// includes this header. It sits on the user side of the line: it may be
// included with <windows.h>, never with <wdm.h>.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// What user-mode calls left open: handles of every kind the layer hands out
// (events, mutexes, threads, files, registry keys, device information sets,
// loaded modules) and the kernel's own counters they feed (kernel handles and
// objects, IRPs, user mappings).
struct PlatUserCounts {
    size_t userHandles = 0; // CloseHandle handles of every kind
    size_t files = 0;       // of which files (filters and pins)
    size_t registryKeys = 0;
    size_t deviceInfoSets = 0;
    size_t modules = 0; // LoadLibraryW references not freed (system modules excluded)
    size_t namedObjects = 0;
    size_t kernelHandles = 0;
    size_t kernelObjects = 0;
    size_t irps = 0;
    size_t userMappings = 0;
    size_t threadsRunning = 0; // CreateThread threads not yet ended
};
PlatUserCounts plat_user_counts();
// "" when a and b count the same, else what differs ("files 1 -> 2, irps 0 -> 1").
std::string plat_user_counts_diff(const PlatUserCounts& before, const PlatUserCounts& after);

// Every OutputDebugStringW line since the last clear, in order, as UTF-8.
std::string plat_user_debug_output();
void plat_user_debug_clear();

// The simulated logon user whose hive HKEY_CURRENT_USER opens:
// \Registry\User\<sid>. The default is "S-1-5-21-1000-1000-1000-1001".
void plat_user_set_current_user(const char16_t* sid);
// The kernel path behind a predefined key, e.g. HKEY_CURRENT_USER.
std::u16string plat_user_root_path(HKEY root);

// Times AvSetMmThreadCharacteristicsW gave a task handle that is still live.
size_t plat_user_mmcss_tasks();

// UTF-16 <-> UTF-8 for tests.
std::string plat_user_narrow(const char16_t* text);
std::u16string plat_user_widen(const char* text);

// Event tracing: live registrations of a provider (user and kernel mode
// alike) and the strings written to it (every provider's when null).
ULONG plat_user_trace_registrations(const GUID* provider);
std::vector<std::string> plat_user_trace_strings(const GUID* provider);

// CreateProcessW calls, in order: what a program asked to start.
struct PlatUserProcess {
    std::u16string application; // empty when null
    std::u16string commandLine; // empty when null
    bool inheritHandles = false;
    DWORD creationFlags = 0;
    bool environment = false;      // an environment block was passed
    bool currentDirectory = false; // a directory was passed
    DWORD startupInfoSize = 0;
    bool startupInfoZeroed = false; // every field but cb is zero
};
std::vector<PlatUserProcess> plat_user_processes();
void plat_user_processes_clear();
