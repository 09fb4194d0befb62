// COM basics of user mode: IUnknown and IClassFactory returning HRESULTs.
#pragma once

#include <windows.h>

// Placed after a STDMETHOD declaration it becomes "= 0", so every method below is pure virtual.
// IUnknown and IClassFactory therefore cannot be instantiated, and implementers must override each
// method.
#define PURE = 0
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
// STDAPICALLTYPE is defined empty on the next line. Macros expand where they are used, so defining
// it after STDAPI is harmless: STDAPI becomes EXTERN_C HRESULT.
#define STDAPI EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(type) EXTERN_C type STDAPICALLTYPE
#define STDAPICALLTYPE
// Interfaces are structs, so their methods are public without an access label.
#define DECLARE_INTERFACE(iface) struct iface
#define DECLARE_INTERFACE_(iface, baseiface) struct iface : public baseiface

// {00000000-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IUnknown, 0x00000000L, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
// {00000001-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IClassFactory, 0x00000001L, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x46);

// The declaration order fixes the vtable slots: QueryInterface 0, AddRef 1, Release 2. Callers
// reach methods by slot, so reordering these breaks every object built against them.
DECLARE_INTERFACE(IUnknown) {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;
};
typedef IUnknown* LPUNKNOWN;

// Derives from IUnknown, so its own methods take the next slots: CreateInstance 3, LockServer 4.
DECLARE_INTERFACE_(IClassFactory, IUnknown) {
    STDMETHOD(CreateInstance)(IUnknown * pUnkOuter, REFIID riid, void** ppvObject) PURE;
    STDMETHOD(LockServer)(BOOL fLock) PURE;
};
typedef IClassFactory* LPCLASSFACTORY;
