// Event tracing provider registrations. Nothing is written anywhere: the
// registrations are kept so that tests see a driver register and unregister
// its provider, and can play a trace session enabling it.
#include <wdm.h>

#include "plat/etw.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Each registration holds its own copy of the provider GUID, so the caller's GUID storage need not
// outlive the call.
struct Registration {
    GUID provider;
    PETWENABLECALLBACK callback;
    PVOID context;
};

// Handles start at 1 and only count up, so 0 is never issued and a handle is not reused after
// EtwUnregister.
struct Registrations {
    std::mutex lock;
    REGHANDLE next = 1;
    std::map<REGHANDLE, Registration> live;
};

Registrations& Table() {
    static Registrations table;
    return table;
}

// GUIDs are compared byte for byte.
bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

} // namespace

// A NULL EnableCallback is accepted. Such a registration is still counted by
// plat_etw_registrations but receives no enable calls.
extern "C" NTSTATUS EtwRegister(LPCGUID ProviderId, PETWENABLECALLBACK EnableCallback,
                                PVOID CallbackContext, PREGHANDLE RegHandle) {
    if (ProviderId == NULL || RegHandle == NULL)
        return STATUS_INVALID_PARAMETER;
    Registrations& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    REGHANDLE handle = t.next++;
    t.live[handle] = Registration{*ProviderId, EnableCallback, CallbackContext};
    *RegHandle = handle;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS EtwUnregister(REGHANDLE RegHandle) {
    Registrations& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    // An unknown or already-removed handle returns STATUS_INVALID_HANDLE.
    return t.live.erase(RegHandle) != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// One provider registered twice counts 2.
extern "C" ULONG plat_etw_registrations(LPCGUID provider) {
    if (provider == NULL)
        return 0;
    Registrations& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    ULONG count = 0;
    for (const auto& entry : t.live)
        if (SameGuid(entry.second.provider, *provider))
            ++count;
    return count;
}

extern "C" ULONG plat_etw_enable(LPCGUID provider, BOOLEAN enable, UCHAR level,
                                 ULONGLONG keywords) {
    if (provider == NULL)
        return 0;
    // Matching registrations are copied under the lock and called after it is released. A callback
    // can then call EtwRegister or EtwUnregister without blocking on this non-recursive mutex. The
    // result is the number of callbacks invoked.
    std::vector<Registration> targets;
    {
        Registrations& t = Table();
        std::lock_guard<std::mutex> g(t.lock);
        for (const auto& entry : t.live)
            if (SameGuid(entry.second.provider, *provider) && entry.second.callback != NULL)
                targets.push_back(entry.second);
    }
    for (const Registration& r : targets)
        r.callback(&r.provider,
                   enable ? EVENT_CONTROL_CODE_ENABLE_PROVIDER
                          : EVENT_CONTROL_CODE_DISABLE_PROVIDER,
                   level, keywords, 0, NULL, r.context);
    return (ULONG)targets.size();
}
