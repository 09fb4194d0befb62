// The settings-key watcher; see regwatch.h.
#include "cpl/regwatch.h"

#include "common/settings.h"
#include "cpl/control_panel_dlg.h"
#include "cpl/cpltext.h"
#include "cpl/cpltrace.h"

#include <cstdlib>
#include <cstring>

namespace {

// The processor report is looked up at run time. Where kernel32 lacks it, ReportProcessors returns
// 1 and threadCount keeps its value.
typedef BOOL(WINAPI* ProcessorReportFn)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);

// Each round clears the lowest set bit, so the rounds count the set bits: 0b1011 takes three
// rounds and gives 3.
ULONG SetBits(ULONG_PTR mask) {
    ULONG n = 0;
    for (; mask != 0; mask &= mask - 1)
        ++n;
    return n;
}

} // namespace

// The key is copied, cut at 1024 characters, so the caller's string need not outlive the watcher.
// The processor report runs here, so threadCount is known before Start; if the report fails,
// threadCount stays 0 and Start raises it to 1.
CRegKeyWatcher::CRegKeyWatcher(HKEY root, LPCWSTR key)
    : stopEvent(nullptr), rootKey(root), subKey(nullptr), threadCount(0) {
    size_t n = TextLength(key, 1024);
    subKey = new WCHAR[n + 1];
    memcpy(subKey, key, n * sizeof(WCHAR));
    subKey[n] = 0;
    ReportProcessors();
}

CRegKeyWatcher::~CRegKeyWatcher() {
    // Threads are stopped before stopEvent and subKey go, because every watch thread reads both.
    Stop();
    if (stopEvent != nullptr)
        CloseHandle(stopEvent);
    delete[] subKey;
}

int CRegKeyWatcher::ReportProcessors() {
    HMODULE kernel = GetModuleHandleW(WSTR("kernel32"));
    ProcessorReportFn report =
        kernel != nullptr
            ? (ProcessorReportFn)(void*)GetProcAddress(kernel, "GetLogicalProcessorInformation")
            : nullptr;
    if (report == nullptr) {
        DebugLine("\nGetLogicalProcessorInformation is not supported.\n");
        return 1;
    }
    PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer = nullptr;
    DWORD length = 0;
    // The first call, with no buffer and length 0, fails with ERROR_INSUFFICIENT_BUFFER and sets
    // length to the size needed. The loop allocates that much and retries until the call succeeds
    // or fails in some other way.
    while (!report(buffer, &length)) {
        DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            DebugLine("\nError %d\n", (int)error);
            free(buffer);
            return 3;
        }
        free(buffer);
        buffer = (PSYSTEM_LOGICAL_PROCESSOR_INFORMATION)malloc(length != 0 ? length : 1);
        if (buffer == nullptr) {
            DebugLine("\nError: Allocation failure\n");
            return 2;
        }
    }
    int numa = 0, packages = 0, cores = 0, logical = 0, l1 = 0, l2 = 0, l3 = 0;
    // Whole entries only: a length that is not a multiple is cut.
    DWORD entries = length / (DWORD)sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    for (DWORD i = 0; i < entries; ++i) {
        const SYSTEM_LOGICAL_PROCESSOR_INFORMATION& e = buffer[i];
        switch (e.Relationship) {
        case RelationProcessorCore:
            cores++;
            // Logical processors are counted from the bits of each core's mask, so two cores with
            // two bits each give 4.
            logical += (int)SetBits(e.ProcessorMask);
            break;
        case RelationNumaNode:
            numa++;
            break;
        case RelationCache:
            if (e.Cache.Level == 1)
                l1++;
            else if (e.Cache.Level == 2)
                l2++;
            else if (e.Cache.Level == 3)
                l3++;
            break;
        case RelationProcessorPackage:
            packages++;
            break;
        default:
            // Other relationship values are reported and skipped.
            DebugLine("\nError: Unsupported LOGICAL_PROCESSOR_RELATIONSHIP value.\n");
            break;
        }
    }
    DebugLine("\nGetLogicalProcessorInformation results:\n");
    DebugLine("Number of NUMA nodes: %d\n", numa);
    DebugLine("Number of physical processor packages: %d\n", packages);
    DebugLine("Number of processor cores: %d\n", cores);
    DebugLine("Number of logical processors: %d\n", logical);
    DebugLine("Number of processor L1/L2/L3 caches: %d/%d/%d\n", l1, l2, l3);
    free(buffer);
    // Start then clamps this to 1 through 16 and creates one thread more than that. For example, 8
    // logical processors give 9 threads and 20 give 17.
    threadCount = (ULONG)logical;
    return 0;
}

DWORD CRegKeyWatcher::Start() {
    // Already running: returns 0 and creates no new threads.
    if (!threads.empty())
        return 0;
    if (threadCount == 0)
        threadCount = 1;
    else if (threadCount > 16)
        threadCount = 16;
    if (stopEvent == nullptr) {
        // Manual reset, so a single SetEvent is seen by every thread. Stop resets it once all
        // threads have ended, so Start can run again.
        stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (stopEvent == nullptr)
            return GetLastError();
    }
    // Threads are created suspended, so no thread runs until every handle exists. A failure part
    // way closes the created handles and returns the error.
    for (ULONG i = 0; i < threadCount + 1; ++i) {
        HANDLE h = CreateThread(nullptr, 0, WatchProc, this, CREATE_SUSPENDED, nullptr);
        if (h == nullptr) {
            DWORD error = GetLastError();
            DebugLine("! CreateThread failed.\n");
            for (HANDLE t : threads)
                CloseHandle(t); // never resumed: they never run
            threads.clear();
            return error;
        }
        threads.push_back(h);
    }
    for (HANDLE h : threads) {
        DebugLine("start: %p\n", (void*)h);
        ResumeThread(h);
    }
    return 0;
}

// Waits without limit for each thread. Calling Stop on a watch thread, for example from OnChange,
// would therefore wait on its own handle.
void CRegKeyWatcher::Stop() {
    if (threads.empty())
        return;
    SetEvent(stopEvent);
    for (HANDLE h : threads) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    threads.clear();
    ResetEvent(stopEvent);
}

DWORD WINAPI CRegKeyWatcher::WatchProc(LPVOID parameter) {
    CRegKeyWatcher* self = (CRegKeyWatcher*)parameter;
    if (self == nullptr) {
        DebugLine("! invalid parameter\n");
        return ERROR_INVALID_PARAMETER;
    }
    // Auto-reset and owned by this thread alone, so a signal wakes only this thread.
    HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (changed == nullptr)
        return GetLastError();
    DWORD result = 0;
    HKEY key = nullptr;
    // KEY_NOTIFY is the only access the notification call needs.
    LSTATUS rc = RegOpenKeyExW(self->rootKey, self->subKey, 0, KEY_NOTIFY, &key);
    if (rc != ERROR_SUCCESS) {
        DebugLine("Error in RegOpenKeyEx (%d).\n", (int)rc);
        result = (DWORD)rc;
    } else {
        for (;;) {
            // Asynchronous and one-shot: the call returns at once and signals changed on the next
            // change of the key or its subtree. The notification is re-armed at the top of every
            // round.
            rc =
                RegNotifyChangeKeyValue(key, TRUE,
                                        REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                            REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY,
                                        changed, TRUE);
            if (rc != ERROR_SUCCESS) {
                DebugLine("Error in RegNotifyChangeKeyValue (%d).\n", (int)rc);
                result = (DWORD)rc;
                RegCloseKey(key);
                break;
            }
            // When both objects are signalled, the wait reports the lower index, so the stop event
            // wins over a pending change.
            HANDLE objects[2] = {self->stopEvent, changed};
            DWORD wait = WaitForMultipleObjects(2, objects, FALSE, INFINITE);
            if (wait == WAIT_OBJECT_0) {
                // Closing the key completes the pending notification.
                RegCloseKey(key);
                WaitForSingleObject(changed, INFINITE);
                result = 0;
                break;
            }
            if (wait == WAIT_OBJECT_0 + 1) {
                // OnChange runs on this watch thread. Every thread registers its own notification
                // on the same key, so one change calls OnChange once on each thread.
                self->OnChange();
                continue;
            }
            // Only a failed wait reaches this point. An error code of 0 goes back round the loop
            // and arms the notification again.
            DWORD error = GetLastError();
            DebugLine("Error in WaitForSingleObject (%d).\n", (int)error);
            if (error != 0) {
                result = error;
                RegCloseKey(key);
                break;
            }
        }
    }
    CloseHandle(changed);
    DebugLine("end\n");
    return result;
}

CRegistryNotify::CRegistryNotify()
    : CRegKeyWatcher(HKEY_CURRENT_USER, TA_SETTINGS_KEY), target(nullptr) {}

void CRegistryNotify::OnChange() {
    CplTrace(TRACE_LEVEL_INFORMATION, TraceRegistryChange);
    if (target != nullptr)
        PostMessageW(target->Window(), WM_APP, 0, 0);
}
