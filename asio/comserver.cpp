// The in-process COM server; see comserver.h.
#include "asio/comserver.h"

#include "common/wstr.h"

#include <evntprov.h>

#include <new>

volatile LONG objectCount = 0;
LONG lockCount = 0;
void* activeDriver = nullptr;

// ---- CUnknown --------------------------------------------------------------------------

CUnknown::CUnknown(const WCHAR*, LPUNKNOWN outer)
    : owner(outer != nullptr
                ? outer
                : reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this))),
      refCount(0) {}

// Answers only IID_IUnknown, with the non-delegating interface rather than the owner, and adds a
// reference on success; any other IID clears *out and gives E_NOINTERFACE.
HRESULT STDMETHODCALLTYPE CUnknown::InnerQueryInterface(REFIID iid, void** out) {
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown)) {
        *out = static_cast<INonDelegatingUnknown*>(this);
        InnerAddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// The count is interlocked because COM may call from several threads; the returned value is never
// below 1, even if the count was zero or negative.
ULONG STDMETHODCALLTYPE CUnknown::InnerAddRef() {
    LONG count = InterlockedIncrement(&refCount);
    return count > 1 ? (ULONG)count : 1;
}

// The object deletes itself when the count reaches zero. The return value is 0 only in that case
// and otherwise at least 1.
ULONG STDMETHODCALLTYPE CUnknown::InnerRelease() {
    LONG count = InterlockedDecrement(&refCount);
    if (count == 0) {
        // Releases made while the object is destroyed must not delete it twice.
        refCount = 1;
        delete this;
        return 0;
    }
    return count > 1 ? (ULONG)count : 1;
}

// ---- CClassFactory -----------------------------------------------------------------------

STDMETHODIMP CClassFactory::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Unlike CUnknown, the factory's count is a plain increment and decrement, not interlocked.
STDMETHODIMP_(ULONG) CClassFactory::AddRef() {
    return ++refCount;
}

// Returns the count after the decrement; at zero the factory deletes itself, so it must not be
// touched afterwards.
STDMETHODIMP_(ULONG) CClassFactory::Release() {
    ULONG count = --refCount;
    if (count == 0)
        delete this;
    return count;
}

// An aggregating caller may only ask for IID_IUnknown, so that it receives the inner,
// non-delegating interface.
STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN outer, REFIID iid, void** out) {
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (outer != nullptr && !IsEqualIID(iid, IID_IUnknown))
        return E_NOINTERFACE;
    HRESULT result = S_OK;
    // A null object is reported as E_OUTOFMEMORY, which covers both a failed allocation and
    // CreateSingleDriver refusing while a driver lives. An object that reports failure through
    // result is deleted directly, because its count is still 0.
    CUnknown* object = entry->create(outer, &result);
    if (object == nullptr)
        return E_OUTOFMEMORY;
    if (FAILED(result)) {
        delete object;
        return result;
    }
    // The temporary reference makes a failed query delete the object in the following release. For
    // example, the count goes 0, then 1 after the add, 2 after a successful query, and 1 after the
    // release, held by the caller; after a failed query the release takes it from 1 to 0 and
    // deletes the object.
    object->InnerAddRef();
    result = object->InnerQueryInterface(iid, out);
    object->InnerRelease();
    return result;
}

// Counts net locks without interlocking; DllCanUnloadNow reports S_FALSE while the count stays
// positive.
STDMETHODIMP CClassFactory::LockServer(BOOL lock) {
    lockCount += lock ? 1 : -1;
    return S_OK;
}

// ---- exports ---------------------------------------------------------------------------------

EXTERN_C BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}

// The interface is checked before the pointer, so a bad IID with a null out still gives
// E_NOINTERFACE.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out) {
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory))
        return E_NOINTERFACE;
    if (out == nullptr)
        return E_POINTER;
    for (int i = 0; i < g_cTemplates; ++i) {
        if (!IsEqualGUID(clsid, *g_Templates[i].clsid))
            continue;
        // *out is assigned before the null check, so on E_OUTOFMEMORY the caller receives null; on
        // success the factory starts with one reference owned by the caller.
        CClassFactory* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
        *out = factory;
        if (factory == nullptr)
            return E_OUTOFMEMORY;
        factory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow(void) {
    // Unloading is allowed only with no outstanding locks and no live CBaseObject.
    return lockCount > 0 || objectCount != 0 ? S_FALSE : S_OK;
}

// The user-mode programs' event-tracing provider, registered for the time of
// a registration export.
// {1BD6AE97-0FA4-4961-B3CE-C7726572715A}
static const GUID TA_USER_TRACE_PROVIDER = {
    0x1BD6AE97L, 0x0FA4, 0x4961, {0xB3, 0xCE, 0xC7, 0x72, 0x65, 0x72, 0x71, 0x5A}};

STDAPI DllRegisterServer(void) {
    REGHANDLE trace = 0;
    // The trace provider is registered only around the registry work, and its handle is released
    // before returning.
    EventRegister(&TA_USER_TRACE_PROVIDER, nullptr, nullptr, &trace);
    int rc = RegisterDriverKeys(TA_ASIO_MODULE_NAME, TA_ASIO_DRIVER_NAME, TA_ASIO_DRIVER_NAME,
                                TA_ASIO_THREADING_MODEL);
    EventUnregister(trace);
    // Every negative code of RegisterDriverKeys is collapsed into the one failure value
    // 0xFFFFFFFF.
    return rc == 0 ? S_OK : (HRESULT)0xFFFFFFFF;
}

STDAPI DllUnregisterServer(void) {
    REGHANDLE trace = 0;
    EventRegister(&TA_USER_TRACE_PROVIDER, nullptr, nullptr, &trace);
    int rc = UnregisterDriverKeys(TA_ASIO_MODULE_NAME, TA_ASIO_DRIVER_NAME);
    EventUnregister(trace);
    // As in registration, any nonzero code becomes 0xFFFFFFFF.
    return rc == 0 ? S_OK : (HRESULT)0xFFFFFFFF;
}
