// COM of user mode: apartments per thread, in-process activation through the
// class's HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 path (the server is
// loaded with LoadLibraryW and kept until CoFreeUnusedLibraries finds it
// unloadable or the last CoUninitialize), class-id text and task memory.
#include "user_internal.h"

#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// Per-thread nesting count of CoInitializeEx calls; only the first call on a thread joins the
// process-wide apartment count, and only the matching last CoUninitialize leaves it.
thread_local int comInits = 0;
// The threading mode fixed by the thread's first CoInitializeEx, either COINIT_APARTMENTTHREADED
// or 0; later nested calls on the thread must ask for the same one.
thread_local DWORD comMode = 0;

// Process-wide state: each server module loaded by CoGetClassObject is held once in loaded, and
// apartments counts the threads currently initialised.
struct Servers {
    std::mutex lock;
    std::vector<HMODULE> loaded;
    int apartments = 0;
};

Servers& S() {
    // Allocated and never freed, so the lock and the list stay usable even from code that runs
    // during static destruction.
    static auto* s = new Servers();
    return *s;
}

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* CanUnloadFn)();

// Formats the id as 38 characters plus a terminator, in upper-case hex registry form; e.g. Data1
// 0x1A2B3C4D starts the text "{1A2B3C4D-". Only 39 of the 40 narrow characters are widened, and
// that count includes the terminating NUL.
void ClsidText(REFCLSID id, WCHAR out[39]) {
    char text[40];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             (unsigned)id.Data1, id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
             id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    for (int i = 0; i < 39; ++i)
        out[i] = (WCHAR)(unsigned char)text[i];
}

} // namespace

STDAPI CoInitializeEx(LPVOID, DWORD dwCoInit) {
    DWORD mode = dwCoInit & COINIT_APARTMENTTHREADED;
    // A mode mismatch on a nested call fails without touching the count, so the caller must not
    // pair it with a CoUninitialize.
    if (comInits > 0 && mode != comMode)
        return RPC_E_CHANGED_MODE;
    // Nested calls only count and return S_FALSE; each one still needs its own CoUninitialize.
    if (comInits++ > 0)
        return S_FALSE;
    comMode = mode;
    std::lock_guard<std::mutex> g(S().lock);
    S().apartments++;
    return S_OK;
}

STDAPI CoInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

STDAPI_(void) CoUninitialize(void) {
    // Unbalanced calls, where the count is already 0, are ignored; inner levels just count down.
    if (comInits == 0 || --comInits > 0)
        return;
    std::vector<HMODULE> unload;
    {
        std::lock_guard<std::mutex> g(S().lock);
        if (--S().apartments == 0)
            unload.swap(S().loaded); // the last apartment unloads every server
    }
    // The servers are freed after the lock is dropped, so FreeLibrary never runs with the COM lock
    // held.
    for (HMODULE m : unload)
        FreeLibrary(m);
}

STDAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (comInits == 0)
        return CO_E_NOTINITIALIZED;
    // Only in-process servers exist here; a request without CLSCTX_INPROC_SERVER is answered as if
    // the class were not registered.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;
    WCHAR id[39];
    ClsidText(rclsid, id);
    std::u16string keyPath = u"CLSID\\" + std::u16string(id) + u"\\InprocServer32";
    HKEY key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    WCHAR path[MAX_PATH + 1] = {};
    // The size keeps the read out of the last WCHAR of path, so with the zero fill the path is
    // always terminated, even when the value fills the buffer.
    DWORD size = MAX_PATH * sizeof(WCHAR), type = 0;
    LSTATUS rc = RegQueryValueExW(key, nullptr, nullptr, &type, (LPBYTE)path, &size);
    RegCloseKey(key);
    // A missing or empty default value, or one that is not a string type, counts as unregistered.
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || path[0] == 0)
        return REGDB_E_CLASSNOTREG;
    HMODULE module = LoadLibraryW(path);
    if (module == nullptr)
        return CO_E_DLLNOTFOUND;
    auto get = (GetClassObjectFn)(void*)GetProcAddress(module, "DllGetClassObject");
    if (get == nullptr) {
        FreeLibrary(module);
        return CO_E_ERRORINDLL;
    }
    {
        // One reference per server stays with COM; the rest go back at once.
        std::lock_guard<std::mutex> g(S().lock);
        // LoadLibraryW takes a reference on every call; the first load of a module keeps that
        // reference in loaded, and later loads drop their extra one, so each server holds exactly
        // one COM reference.
        bool kept = false;
        for (HMODULE m : S().loaded)
            kept = kept || m == module;
        if (!kept)
            S().loaded.push_back(module);
        else
            FreeLibrary(module);
    }
    // The server's DllGetClassObject runs after the lock has been released.
    return get(rclsid, riid, ppv);
}

STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                        LPVOID* ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr =
        CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, (LPVOID*)&factory);
    if (FAILED(hr))
        return hr;
    // The factory's reference is dropped after CreateInstance, whether or not creation succeeded.
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

STDAPI_(void) CoFreeUnusedLibraries(void) {
    std::vector<HMODULE> unload;
    {
        std::lock_guard<std::mutex> g(S().lock);
        for (auto it = S().loaded.begin(); it != S().loaded.end();) {
            // A server without DllCanUnloadNow is never unloaded here, only by the last
            // CoUninitialize.
            auto can = (CanUnloadFn)(void*)GetProcAddress(*it, "DllCanUnloadNow");
            if (can != nullptr && can() == S_OK) {
                unload.push_back(*it);
                it = S().loaded.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (HMODULE m : unload)
        FreeLibrary(m);
}

STDAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb) {
    // A zero-byte request still allocates one byte, so callers get a non-null pointer rather than
    // what looks like an out-of-memory result.
    return malloc(cb != 0 ? cb : 1);
}

STDAPI_(void) CoTaskMemFree(LPVOID pv) {
    free(pv);
}

STDAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (lplpsz == nullptr)
        return E_INVALIDARG;
    *lplpsz = (LPOLESTR)CoTaskMemAlloc(39 * sizeof(WCHAR));
    if (*lplpsz == nullptr)
        return E_OUTOFMEMORY;
    ClsidText(rclsid, *lplpsz);
    return S_OK;
}

STDAPI CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
    if (lpsz == nullptr || pclsid == nullptr)
        return E_INVALIDARG;
    std::string text = plat::user::Narrow(lpsz);
    unsigned a, b, c, d[8];
    char close = 0;
    // The length test and the trailing %c together demand the exact braced 8-4-4-4-12 form with
    // the closing brace last; any other final character fails.
    if (text.size() != 38 ||
        sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &a, &b, &c, &d[0], &d[1],
               &d[2], &d[3], &d[4], &d[5], &d[6], &d[7], &close) != 12 ||
        close != '}')
        return (HRESULT)0x800401F3L; // CO_E_CLASSSTRING
    // Each d value was read with %2x, so it fits in a byte; a, b and c are likewise bounded by
    // their field widths.
    pclsid->Data1 = a;
    pclsid->Data2 = (USHORT)b;
    pclsid->Data3 = (USHORT)c;
    for (int i = 0; i < 8; ++i)
        pclsid->Data4[i] = (UCHAR)d[i];
    return S_OK;
}
