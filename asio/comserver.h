// The in-process COM server of the ASIO driver: the class table and its
// factory, the reference-counting base with outer-object delegation, the
// process-wide object and lock counts, and self-registration.
#pragma once

#include <objbase.h>

#include "common/wstr.h"

#include <new>

// {6F9754DA-2036-4E9C-A616-AAF438E1A83D}; a constant of each file, so that no
// translation unit has to instantiate it.
static const GUID CLSID_VornAsioDriver = {
    0x6F9754DAL, 0x2036, 0x4E9C, {0xA6, 0x16, 0xAA, 0xF4, 0x38, 0xE1, 0xA8, 0x3D}};

#define TA_ASIO_CLASS_NAME WSTR("VornAsioDriver")
#define TA_ASIO_DRIVER_NAME WSTR("Talvo ASIO Device")
#define TA_ASIO_MODULE_NAME WSTR("ta_usbaudio_asio.dll")
#define TA_ASIO_THREADING_MODEL WSTR("Apartment")

class CUnknown;

struct FactoryTemplate {
    const WCHAR* name;
    const CLSID* clsid;
    CUnknown* (*create)(LPUNKNOWN outer, HRESULT* result);
    void (*init)(BOOL loading, const CLSID* clsid);
};

// The class table of this module (one entry).
extern const FactoryTemplate g_Templates[];
extern const int g_cTemplates;

// Process-wide state, all zero at load.
extern volatile LONG objectCount; // live CBaseObject objects (interlocked)
extern LONG lockCount;            // net LockServer(TRUE) calls
extern void* activeDriver;        // the one live driver object, or null

class CBaseObject {
public:
    CBaseObject() { InterlockedIncrement(&objectCount); }
    virtual ~CBaseObject() { InterlockedDecrement(&objectCount); }
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
};

struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE InnerAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE InnerRelease() = 0;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    CUnknown(const WCHAR* name, LPUNKNOWN outer);
    ~CUnknown() override = default;
    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE InnerAddRef() override;
    ULONG STDMETHODCALLTYPE InnerRelease() override;
    // The outer unknown when aggregated, else this object's own inner one:
    // its first three slots are QueryInterface, AddRef and Release.
    LPUNKNOWN GetOwner() const { return owner; }

protected:
    LPUNKNOWN owner;
    volatile LONG refCount;
};

class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(const FactoryTemplate* entry) : refCount(0), entry(entry) {}
    virtual ~CClassFactory() = default;
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP CreateInstance(LPUNKNOWN outer, REFIID iid, void** out) override;
    STDMETHODIMP LockServer(BOOL lock) override;

private:
    ULONG refCount;
    const FactoryTemplate* entry;
};

// The create function of the one driver object per process: null while one
// lives (the factory then reports E_OUTOFMEMORY).
template <class T> CUnknown* CreateSingleDriver(LPUNKNOWN outer, HRESULT* result) {
    if (activeDriver != nullptr)
        return nullptr;
    T* driver = new (std::nothrow) T(outer, result);
    activeDriver = driver;
    return driver;
}

// Registration of the module as an ASIO driver; 0 or a negative code.
int RegisterDriverKeys(const WCHAR* module, const WCHAR* driverKey, const WCHAR* description,
                       const WCHAR* threadingModel);
int UnregisterDriverKeys(const WCHAR* module, const WCHAR* driverKey);
// Deletes root\parent\key with every subkey; 0, or -1 when nothing was there.
int DeleteKeyTree(HKEY root, const WCHAR* parent, const WCHAR* key);

EXTERN_C BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out);
STDAPI DllCanUnloadNow(void);
STDAPI DllRegisterServer(void);
STDAPI DllUnregisterServer(void);
