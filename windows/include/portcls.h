// mingw-w64's ddk/portcls.h, with IDmaChannel declared for gcc.
//
// The kit declares IDmaChannel::PhysicalAddress as returning PHYSICAL_ADDRESS by
// value. For member functions the Microsoft x64 convention returns a structure
// through a hidden pointer passed after this, and hands that pointer back in
// RAX; gcc returns the value itself in RAX. Port class (built by Microsoft's
// compiler) calling our stream would read garbage. Here the kit's declaration is
// read under another name and IDmaChannel is declared again, slot for slot, with
// that slot spelled as the convention works: an out-pointer, returned.
// The layout probe defines TA_KIT_PORTCLS to see the kit's own declaration.
#pragma once

#ifdef TA_KIT_PORTCLS
#include_next <portcls.h>
#else
#define IDmaChannel IDmaChannelKitDeclaration
#include_next <portcls.h>
#undef IDmaChannel

DECLARE_INTERFACE_(IDmaChannel, IUnknown) {
    STDMETHOD_(NTSTATUS, AllocateBuffer)
    (THIS_ ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)(THIS) PURE;
    STDMETHOD_(ULONG, TransferCount)(THIS) PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, BufferSize)(THIS) PURE;
    STDMETHOD_(void, SetBufferSize)(THIS_ ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)(THIS) PURE;
    STDMETHOD_(PPHYSICAL_ADDRESS, PhysicalAddress)(THIS_ PPHYSICAL_ADDRESS Address) PURE;
    STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)(THIS) PURE;
    STDMETHOD_(void, CopyTo)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};
#endif
