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
    size_t windows = 0;        // window stand-ins not destroyed
    size_t deviceNotifications = 0;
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

// ---- windows, processes and the machine ------------------------------------------------

// A top-level window stand-in owned by the calling thread: a title that
// FindWindowW finds and a message queue PostMessageW fills and PeekMessageW
// empties. DestroyWindow ends it.
HWND plat_user_create_window(const char16_t* title);
// The last ShowWindow command given to a window (-1 when none) and the
// window SetForegroundWindow last brought to the front (null when none).
int plat_user_window_show_command(HWND window);
HWND plat_user_foreground_window();
// Messages waiting in a window's queue, of one message number (all when 0).
size_t plat_user_queued_messages(HWND window, UINT message);

// Every CreateProcessW call since the last clear, with its arguments as
// given (strings copied, pointers reduced to whether they were null).
struct PlatProcessStart {
    bool applicationNameNull = true;
    std::u16string applicationName;
    bool commandLineNull = true;
    std::u16string commandLine;
    bool processAttributesNull = true, threadAttributesNull = true;
    BOOL inheritHandles = FALSE;
    DWORD creationFlags = 0;
    bool environmentNull = true, currentDirectoryNull = true;
    bool startupInfoNull = true;
    std::vector<BYTE> startupInfo; // the STARTUPINFOW's bytes
    bool processInformationNull = true;
};
std::vector<PlatProcessStart> plat_user_process_starts();
void plat_user_process_starts_clear();
// Makes every following CreateProcessW fail with this error (0: succeed).
void plat_user_fail_process_starts(DWORD error);

// What GetLogicalProcessorInformation reports: this many logical processors,
// two per core in one package and one NUMA node, with L1, L2 and L3 caches
// (default 4). Negative: the call fails with ERROR_INVALID_FUNCTION; and
// plat_user_hide_processor_report(true) takes the export out of kernel32.
void plat_user_set_logical_processors(int count);
void plat_user_hide_processor_report(bool hidden);

// The program runs as a 32-bit process under WOW64: opens and creates under
// HKEY_LOCAL_MACHINE\SOFTWARE without KEY_WOW64_64KEY are redirected to
// SOFTWARE\WOW6432Node, as Windows does for 32-bit programs.
void plat_user_set_wow64(bool wow64);

// The ICC_* classes InitCommonControlsEx registered so far (0 after a clear).
DWORD plat_user_common_controls();
void plat_user_common_controls_clear();

// A trace session enables (level, flags) or disables the classic providers
// registered with this control GUID: their callbacks get WMI_ENABLE_EVENTS or
// WMI_DISABLE_EVENTS. Until it is disabled, a provider that registers with
// the GUID is enabled during its registration. The messages written through TraceMessage, as
// "provider message-number" lines.
void plat_user_trace_control(const GUID* control, bool enable, UCHAR level, ULONG flags);
std::vector<std::string> plat_user_trace_messages();
void plat_user_trace_messages_clear();
