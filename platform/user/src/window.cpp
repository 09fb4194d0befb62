// The window-manager subset (window stand-ins with message queues, finding
// and activating them, device notifications), process creation as recorded
// calls, the processor report, common controls and classic trace providers.
#include "bridge.h"
#include "user_internal.h"

#include <commctrl.h>
#include <dbt.h>
#include <evntrace.h>
#include <plat/user.h>

#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using plat::user::FromW;

namespace {

// A queued message. The payload shared pointer keeps alive the buffer that msg.lParam points into,
// for as long as the entry sits in the queue.
struct Message {
    MSG msg;
    // A device broadcast record lParam points at: it stays valid until the
    // window's next message is taken, as the message being handled.
    std::shared_ptr<std::vector<BYTE>> payload;
};

// State behind one window handle. The title is what FindWindowW matches. The owning thread limits
// which queues PeekMessageW reads when its window argument is null. showCommand stays -1 until
// ShowWindow first records a command.
struct Window {
    std::u16string title;
    std::thread::id owner;
    std::deque<Message> queue;
    // Holds the payload of the message most recently removed by PeekMessageW with PM_REMOVE, so
    // its lParam stays valid after the queue entry is erased. It is replaced on the next removal
    // from this window.
    std::shared_ptr<std::vector<BYTE>> current;
    int showCommand = -1;
};

// One RegisterDeviceNotificationW registration: the recipient window and the interface class GUID
// that OnInterfaceChange compares against.
struct Notification {
    HWND window;
    GUID category;
};

// All window, notification, process-start, processor-report and common-control state shares this
// one mutex. Every entry point in this part takes it before reading or writing any field.
struct Windows {
    std::mutex lock;
    std::map<HWND, Window> windows;
    // Window handles are counter values stepping by 0x10 from here. DestroyWindow does not rewind
    // the counter, so later creations do not hand out a destroyed handle's value again.
    ULONG_PTR next = 0x00010010;
    HWND foreground = nullptr;
    std::map<HDEVNOTIFY, Notification> notifications;
    ULONG_PTR nextNotification = 0x7D000000;
    // Set when the first registration installs the bridge watch and never cleared, so
    // WatchInterfaces is called at most once, even after every registration is removed.
    bool watching = false;
    std::vector<PlatProcessStart> starts;
    // Nonzero makes every CreateProcessW call fail with this error after it has been recorded.
    DWORD failStarts = 0;
    // A negative count makes GetLogicalProcessorInformation fail with ERROR_INVALID_FUNCTION.
    int logicalProcessors = 4;
    bool reportHidden = false;
    DWORD commonControls = 0;
};

// Created on first use and never freed, so calls made while other statics are being destroyed
// still find the state.
Windows& W() {
    static auto* w = new Windows();
    return *w;
}

DWORD lastErrorSet(DWORD error) {
    SetLastError(error);
    return error;
}

// Arrival and removal of interfaces of a registered category reach each
// registered window as WM_DEVICECHANGE with a DEV_BROADCAST_DEVICEINTERFACE_W.
void OnInterfaceChange(const GUID& category, const std::u16string& link, bool arrived) {
    // Holds the window lock for the whole broadcast, so queues are not changed while PeekMessageW
    // or PostMessageW work on them.
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    for (auto& [handle, n] : w.notifications) {
        if (!IsEqualGUID(n.category, category))
            continue;
        // A registration whose window was destroyed is skipped but kept; it lasts until
        // UnregisterDeviceNotification removes it.
        auto it = w.windows.find(n.window);
        if (it == w.windows.end())
            continue;
        // The record is the header up to dbcc_name plus the link and its terminating zero. For a
        // 10-character link that is offsetof(..., dbcc_name) + 11 * sizeof(WCHAR) bytes, which is
        // also stored in dbcc_size.
        size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                      (link.size() + 1) * sizeof(WCHAR);
        // Each matching registration gets its own zero-filled copy, so one window consuming its
        // message leaves another window's record intact.
        auto payload = std::make_shared<std::vector<BYTE>>(size, 0);
        DEV_BROADCAST_DEVICEINTERFACE_W* b = (DEV_BROADCAST_DEVICEINTERFACE_W*)payload->data();
        b->dbcc_size = (DWORD)size;
        b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        b->dbcc_classguid = category;
        memcpy(b->dbcc_name, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
        Message m = {};
        m.msg.hwnd = n.window;
        m.msg.message = WM_DEVICECHANGE;
        m.msg.wParam = arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
        // lParam is a raw pointer into payload. It is valid only while this queue entry, or the
        // window's current slot after removal, still holds the shared pointer.
        m.msg.lParam = (LPARAM)b;
        m.msg.time = (DWORD)plat::ubridge::NowMs();
        m.payload = payload;
        it->second.queue.push_back(m);
    }
}

} // namespace

size_t plat::user::LiveWindows() {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    return w.windows.size();
}

size_t plat::user::LiveDeviceNotifications() {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    return w.notifications.size();
}

// Reports false only after plat_user_hide_processor_report(true), until it is called again with
// false.
bool plat::user::ProcessorReportExported() {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    return !w.reportHidden;
}

// ---- windows and messages -----------------------------------------------------------------

HWND plat_user_create_window(const char16_t* title) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    HWND h = (HWND)w.next;
    w.next += 0x10;
    // operator[] default-constructs the Window: showCommand -1, empty queue, no current payload.
    Window& win = w.windows[h];
    // A null title is stored as an empty string.
    win.title = title != nullptr ? title : u"";
    win.owner = std::this_thread::get_id();
    return h;
}

// Returns -1 both for an unknown handle and for a live window never passed to ShowWindow.
int plat_user_window_show_command(HWND window) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    auto it = w.windows.find(window);
    return it == w.windows.end() ? -1 : it->second.showCommand;
}

HWND plat_user_foreground_window() {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    return w.foreground;
}

// A message value of 0 counts every queued message; any other value counts only messages with that
// id.
size_t plat_user_queued_messages(HWND window, UINT message) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    auto it = w.windows.find(window);
    if (it == w.windows.end())
        return 0;
    size_t n = 0;
    for (const Message& m : it->second.queue)
        if (message == 0 || m.msg.message == message)
            n++;
    return n;
}

// Appends to the window's queue and wakes nothing; messages leave only through PeekMessageW.
// lParam is stored as given, so whatever it points to must outlive the queue entry.
EXTERN_C BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    auto it = w.windows.find(hWnd);
    if (it == w.windows.end()) {
        lastErrorSet(1400); // ERROR_INVALID_WINDOW_HANDLE
        return FALSE;
    }
    Message m = {};
    m.msg.hwnd = hWnd;
    m.msg.message = Msg;
    m.msg.wParam = wParam;
    m.msg.lParam = lParam;
    m.msg.time = (DWORD)plat::ubridge::NowMs();
    it->second.queue.push_back(m);
    return TRUE;
}

// Returns the oldest queued message within the filter. Without PM_REMOVE the message stays queued
// and the next peek returns it again.
EXTERN_C BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                                  UINT wRemoveMsg) {
    if (lpMsg == nullptr)
        return FALSE;
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    auto take = [&](Window& win) -> bool {
        for (auto m = win.queue.begin(); m != win.queue.end(); ++m) {
            // Both bounds 0 means every message; otherwise the range is inclusive. For example,
            // min = max = WM_DEVICECHANGE returns only device notifications.
            bool all = wMsgFilterMin == 0 && wMsgFilterMax == 0;
            if (!all && (m->msg.message < wMsgFilterMin || m->msg.message > wMsgFilterMax))
                continue;
            *lpMsg = m->msg;
            if (wRemoveMsg & PM_REMOVE) {
                // The payload moves to current before the erase, so a device-broadcast lParam
                // copied into *lpMsg stays readable until the next removal from this window.
                win.current = m->payload;
                win.queue.erase(m);
            }
            return true;
        }
        return false;
    };
    // With an explicit window the owner thread is not checked, so any thread can read that queue.
    if (hWnd != nullptr) {
        auto it = w.windows.find(hWnd);
        return it != w.windows.end() && take(it->second);
    }
    // With a null window, queues are searched in handle order, limited to windows created by the
    // calling thread. A lower handle's queue is therefore drained before a higher one's.
    for (auto& [h, win] : w.windows)
        if (win.owner == std::this_thread::get_id() && take(win))
            return TRUE;
    return FALSE;
}

// The class name is ignored. A null window name returns the lowest live handle, and the search
// returns nullptr when no window exists.
EXTERN_C HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    for (auto& [h, win] : w.windows)
        if (lpWindowName == nullptr || win.title == FromW(lpWindowName))
            return h;
    return nullptr;
}

// Returns whether the previous command was positive, then stores the new one. The first call
// returns FALSE (from -1). SW_HIDE after SW_SHOW returns TRUE, and a call after that returns
// FALSE.
EXTERN_C BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    auto it = w.windows.find(hWnd);
    if (it == w.windows.end())
        return FALSE;
    BOOL wasVisible = it->second.showCommand > 0 ? TRUE : FALSE;
    it->second.showCommand = nCmdShow;
    return wasVisible;
}

// Only live handles can become foreground; no message is queued to the window.
EXTERN_C BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    if (w.windows.count(hWnd) == 0)
        return FALSE;
    w.foreground = hWnd;
    return TRUE;
}

EXTERN_C BOOL WINAPI IsWindow(HWND hWnd) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    return w.windows.count(hWnd) != 0 ? TRUE : FALSE;
}

// Erasing the window discards its queued messages and current payload. Device registrations naming
// it stay, but receive nothing further.
EXTERN_C BOOL WINAPI DestroyWindow(HWND hWnd) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    if (w.windows.erase(hWnd) == 0) {
        lastErrorSet(1400);
        return FALSE;
    }
    // Clearing foreground keeps plat_user_foreground_window from returning a handle that no longer
    // exists.
    if (w.foreground == hWnd)
        w.foreground = nullptr;
    return TRUE;
}

// ---- device notifications -----------------------------------------------------------------

EXTERN_C HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter,
                                                       DWORD Flags) {
    // The generic header is checked before the filter is read as the larger interface record.
    const DEV_BROADCAST_HDR* header = (const DEV_BROADCAST_HDR*)NotificationFilter;
    if (header == nullptr || (Flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0) {
        lastErrorSet(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only device-interface filters of one class are supported here.
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) ||
        (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0) {
        lastErrorSet(ERROR_INVALID_DATA);
        return nullptr;
    }
    const DEV_BROADCAST_DEVICEINTERFACE_W* filter =
        (const DEV_BROADCAST_DEVICEINTERFACE_W*)NotificationFilter;
    Windows& w = W();
    bool install = false;
    HDEVNOTIFY handle;
    {
        std::lock_guard<std::mutex> g(w.lock);
        // The recipient must be a live window created by plat_user_create_window; the lock is
        // released on return.
        if (w.windows.count((HWND)hRecipient) == 0) {
            lastErrorSet(1400);
            return nullptr;
        }
        handle = (HDEVNOTIFY)w.nextNotification;
        w.nextNotification += 4;
        w.notifications[handle] = Notification{(HWND)hRecipient, filter->dbcc_classguid};
        // The install decision is made under the lock, but WatchInterfaces runs after the lock is
        // released. OnInterfaceChange takes the same non-recursive mutex, so a callback made from
        // inside WatchInterfaces cannot deadlock.
        install = !w.watching;
        w.watching = true;
    }
    if (install)
        plat::ubridge::WatchInterfaces(OnInterfaceChange);
    return handle;
}

// Only the registration is removed; the bridge watch stays installed.
EXTERN_C BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    if (w.notifications.erase(Handle) == 0) {
        lastErrorSet(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// ---- processes ----------------------------------------------------------------------------

EXTERN_C BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                    DWORD dwCreationFlags, LPVOID lpEnvironment,
                                    LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                                    LPPROCESS_INFORMATION lpProcessInformation) {
    // Every call is recorded before any validation, so plat_user_process_starts also lists calls
    // that are then rejected.
    PlatProcessStart s;
    // Each null pointer gets its own flag beside the converted text.
    s.applicationNameNull = lpApplicationName == nullptr;
    s.applicationName = FromW(lpApplicationName);
    s.commandLineNull = lpCommandLine == nullptr;
    s.commandLine = FromW(lpCommandLine);
    s.processAttributesNull = lpProcessAttributes == nullptr;
    s.threadAttributesNull = lpThreadAttributes == nullptr;
    s.inheritHandles = bInheritHandles;
    s.creationFlags = dwCreationFlags;
    s.environmentNull = lpEnvironment == nullptr;
    s.currentDirectoryNull = lpCurrentDirectory == nullptr;
    s.startupInfoNull = lpStartupInfo == nullptr;
    // Exactly sizeof(STARTUPINFOW) raw bytes are copied, whatever the caller put in cb.
    if (lpStartupInfo != nullptr)
        s.startupInfo.assign((const BYTE*)lpStartupInfo,
                             (const BYTE*)lpStartupInfo + sizeof(STARTUPINFOW));
    s.processInformationNull = lpProcessInformation == nullptr;
    DWORD fail;
    {
        Windows& w = W();
        std::lock_guard<std::mutex> g(w.lock);
        w.starts.push_back(s);
        fail = w.failStarts;
    }
    // Parameter errors are checked before failStarts, so a malformed call reports
    // ERROR_INVALID_PARAMETER even while failures are forced.
    if (lpStartupInfo == nullptr || lpProcessInformation == nullptr ||
        (lpApplicationName == nullptr && lpCommandLine == nullptr)) {
        lastErrorSet(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (fail != 0) {
        lastErrorSet(fail);
        return FALSE;
    }
    // The new process and its first thread: handles the caller must close.
    lpProcessInformation->hProcess = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    lpProcessInformation->hThread = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Fixed ids, the same for every successful call.
    lpProcessInformation->dwProcessId = 0x2000;
    lpProcessInformation->dwThreadId = 0x2004;
    return TRUE;
}

// Returns a copy taken under the lock, so the caller can read it while other calls keep recording.
std::vector<PlatProcessStart> plat_user_process_starts() {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    return w.starts;
}

void plat_user_process_starts_clear() {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    w.starts.clear();
}

// Passing 0 restores success; a nonzero error stays in force until it is changed.
void plat_user_fail_process_starts(DWORD error) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    w.failStarts = error;
}

// ---- processor report ---------------------------------------------------------------------

void plat_user_set_logical_processors(int count) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    w.logicalProcessors = count;
}

void plat_user_hide_processor_report(bool hidden) {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    w.reportHidden = hidden;
}

// Cores of two logical processors each (one of one for an odd count), one
// package, one NUMA node, and an L1, L2 and L3 cache.
EXTERN_C BOOL WINAPI GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION Buffer,
                                                    PDWORD ReturnedLength) {
    int count;
    {
        Windows& w = W();
        std::lock_guard<std::mutex> g(w.lock);
        count = w.logicalProcessors;
    }
    // A null ReturnedLength is checked first, so it wins over a negative count.
    if (ReturnedLength == nullptr || count < 0) {
        lastErrorSet(ReturnedLength == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info;
    auto add = [&](LOGICAL_PROCESSOR_RELATIONSHIP r, ULONG_PTR mask, BYTE level) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION e;
        // Zero-filling leaves every cache field except Level (size, associativity, type) at 0.
        memset(&e, 0, sizeof(e));
        e.ProcessorMask = mask;
        e.Relationship = r;
        if (r == RelationCache)
            e.Cache.Level = level;
        info.push_back(e);
    };
    ULONG_PTR all = 0;
    // A count of 0 produces no core entries but still the five shared entries, each with mask 0.
    for (int cpu = 0; cpu < count; cpu += 2) {
        ULONG_PTR mask = 0;
        for (int k = cpu; k < cpu + 2 && k < count; ++k)
            mask |= (ULONG_PTR)1 << (k % (int)(8 * sizeof(ULONG_PTR)));
        all |= mask;
        add(RelationProcessorCore, mask, 0);
    }
    add(RelationNumaNode, all, 0);
    add(RelationProcessorPackage, all, 0);
    for (BYTE level = 1; level <= 3; ++level)
        add(RelationCache, all, level);
    DWORD need = (DWORD)(info.size() * sizeof(info[0]));
    // The caller's room is read before ReturnedLength is overwritten with the needed size.
    DWORD room = *ReturnedLength;
    *ReturnedLength = need;
    // ReturnedLength holds the needed size even on failure, which supports the usual first call
    // with a null buffer to learn the length.
    if (Buffer == nullptr || room < need) {
        lastErrorSet(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(Buffer, info.data(), need);
    return TRUE;
}

// ---- common controls ----------------------------------------------------------------------

EXTERN_C BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
    // dwSize must match exactly; a mismatch fails without setting a last error.
    if (picce == nullptr || picce->dwSize != sizeof(INITCOMMONCONTROLSEX))
        return FALSE;
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    // Requested classes accumulate across calls; only plat_user_common_controls_clear resets them.
    w.commonControls |= picce->dwICC;
    return TRUE;
}

DWORD plat_user_common_controls() {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    return w.commonControls;
}

void plat_user_common_controls_clear() {
    Windows& w = W();
    std::lock_guard<std::mutex> g(w.lock);
    w.commonControls = 0;
}

// ---- classic trace providers --------------------------------------------------------------

namespace {

struct Provider {
    GUID control;
    WMIDPREQUEST callback;
    PVOID context;
};

// Level and flags given by plat_user_trace_control, returned by GetTraceEnableLevel and
// GetTraceEnableFlags.
struct Logger {
    UCHAR level;
    ULONG flags;
};

// Trace state has its own mutex, separate from the window state.
struct Tracing {
    std::mutex lock;
    std::map<TRACEHANDLE, Provider> providers;
    TRACEHANDLE next = 0x100;
    std::map<TRACEHANDLE, Logger> loggers;
    // Each enable creates a new logger handle. Loggers are never removed, so handles from earlier
    // sessions still answer level, flags and TraceMessage.
    TRACEHANDLE nextLogger = 0x5000;
    // Maps a logger handle to the control GUID it was enabled for, used to label TraceMessage
    // records.
    std::map<TRACEHANDLE, GUID> loggerProvider;
    // Sessions that enable a control GUID: a provider registering later is
    // enabled at once, as a running session does.
    std::map<std::string, TRACEHANDLE> sessions;
    // Each entry is "{GUID} number" for one TraceMessage call.
    std::vector<std::string> messages;
};

Tracing& Tr() {
    static auto* t = new Tracing();
    return *t;
}

// What the enable request's buffer carries: the session's logger handle.
struct EnableBuffer {
    TRACEHANDLE logger;
};

// Uppercase braced form: 38 characters plus the terminating zero fit the 40-byte buffer.
std::string GuidString(const GUID& g) {
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             (unsigned)g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
             g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

} // namespace

EXTERN_C ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext,
                                          LPCGUID ControlGuid, ULONG GuidCount,
                                          PTRACE_GUID_REGISTRATION TraceGuidReg, LPCWSTR, LPCWSTR,
                                          PTRACEHANDLE RegistrationHandle) {
    // Failures are returned as the status code; no last error is set.
    if (RequestAddress == nullptr || ControlGuid == nullptr || RegistrationHandle == nullptr ||
        (GuidCount != 0 && TraceGuidReg == nullptr))
        return ERROR_INVALID_PARAMETER;
    Tracing& t = Tr();
    EnableBuffer buffer = {0};
    {
        std::lock_guard<std::mutex> g(t.lock);
        TRACEHANDLE h = t.next++;
        t.providers[h] = Provider{*ControlGuid, RequestAddress, RequestContext};
        // Every registration entry in the array receives the same provider handle.
        for (ULONG i = 0; i < GuidCount; ++i)
            TraceGuidReg[i].RegHandle = (HANDLE)(ULONG_PTR)h;
        *RegistrationHandle = h;
        // If a session already enables this control GUID, its logger is captured here and the
        // callback is made after the lock is released. The callback can then call
        // GetTraceEnableLevel or GetTraceEnableFlags, which take the same lock.
        auto s = t.sessions.find(GuidString(*ControlGuid));
        if (s != t.sessions.end())
            buffer.logger = s->second;
    }
    if (buffer.logger != 0) {
        ULONG size = sizeof(buffer);
        RequestAddress(WMI_ENABLE_EVENTS, RequestContext, &size, &buffer);
    }
    return ERROR_SUCCESS;
}

// Only the provider is removed; its session and logger entries stay.
EXTERN_C ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle) {
    Tracing& t = Tr();
    std::lock_guard<std::mutex> g(t.lock);
    return t.providers.erase(RegistrationHandle) != 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// A non-null Buffer is read as an EnableBuffer, the form this file's callbacks pass.
EXTERN_C TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer) {
    if (Buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return (TRACEHANDLE)INVALID_HANDLE_VALUE;
    }
    return ((const EnableBuffer*)Buffer)->logger;
}

// An unknown handle reports level 0, the same as a session enabled at level 0.
EXTERN_C UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle) {
    Tracing& t = Tr();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.loggers.find(TraceHandle);
    return it == t.loggers.end() ? 0 : it->second.level;
}

EXTERN_C ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle) {
    Tracing& t = Tr();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.loggers.find(TraceHandle);
    return it == t.loggers.end() ? 0 : it->second.flags;
}

// The flags, message GUID and variadic arguments are ignored; only the message number is recorded,
// under the session's control GUID.
EXTERN_C ULONG TraceMessage(TRACEHANDLE LoggerHandle, ULONG, LPCGUID, USHORT MessageNumber, ...) {
    Tracing& t = Tr();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.loggerProvider.find(LoggerHandle);
    if (it == t.loggerProvider.end())
        return ERROR_INVALID_HANDLE;
    t.messages.push_back(GuidString(it->second) + " " + std::to_string(MessageNumber));
    return ERROR_SUCCESS;
}

// Matching providers are copied under the lock and called after it is released. A null control
// reaches every provider, but its session is stored under GUID_NULL's text, so it does not enable
// providers registering later.
void plat_user_trace_control(const GUID* control, bool enable, UCHAR level, ULONG flags) {
    std::vector<Provider> targets;
    EnableBuffer buffer = {0};
    {
        Tracing& t = Tr();
        std::lock_guard<std::mutex> g(t.lock);
        for (auto& [h, p] : t.providers)
            if (control == nullptr || IsEqualGUID(p.control, *control))
                targets.push_back(p);
        GUID guid = control != nullptr ? *control : GUID_NULL;
        if (enable) {
            buffer.logger = t.nextLogger++;
            t.loggers[buffer.logger] = Logger{level, flags};
            t.loggerProvider[buffer.logger] = guid;
            // Re-enabling a GUID points its session at the new logger, and later registrations
            // receive that one.
            t.sessions[GuidString(guid)] = buffer.logger;
        } else {
            // Disable only stops later registrations from being enabled at once. Callbacks then
            // receive a buffer whose logger is 0.
            t.sessions.erase(GuidString(guid));
        }
    }
    for (const Provider& p : targets) {
        ULONG size = sizeof(buffer);
        p.callback(enable ? WMI_ENABLE_EVENTS : WMI_DISABLE_EVENTS, p.context, &size, &buffer);
    }
}

std::vector<std::string> plat_user_trace_messages() {
    Tracing& t = Tr();
    std::lock_guard<std::mutex> g(t.lock);
    return t.messages;
}

void plat_user_trace_messages_clear() {
    Tracing& t = Tr();
    std::lock_guard<std::mutex> g(t.lock);
    t.messages.clear();
}
