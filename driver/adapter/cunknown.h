// Reference-counted base of the driver's COM-style objects (adapter, miniport,
// stream). The object's own lifetime lives in the non-delegating unknown; its
// other interfaces forward QueryInterface/AddRef/Release to the outer unknown,
// which is the object itself unless an aggregating owner was given.
#pragma once

#include <wdm.h>
#include <portcls.h>

struct INonDelegatingUnknown {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

class CUnknown : public INonDelegatingUnknown {
public:
    // Objects are freed to pool by the class that allocated them; this keeps
    // the deleting destructor away from any global operator delete.
    static void operator delete(void* p) noexcept {
        if (p != NULL)
            ExFreePool(p);
    }

    explicit CUnknown(PUNKNOWN outerUnknown);
    virtual ~CUnknown();

    // Answers IID_IUnknown only; derived objects add their interfaces.
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;

    // The aggregating owner, or null when the object is its own outer unknown.
    PUNKNOWN GetOuterUnknown() const { return outerUnknown; }

    NTSTATUS OuterQueryInterface(REFIID iid, PVOID* object) {
        return outerUnknown ? outerUnknown->QueryInterface(iid, object)
                            : NonDelegatingQueryInterface(iid, object);
    }
    ULONG OuterAddRef() { return outerUnknown ? outerUnknown->AddRef() : NonDelegatingAddRef(); }
    ULONG OuterRelease() { return outerUnknown ? outerUnknown->Release() : NonDelegatingRelease(); }

private:
    volatile LONG refCount;
    PUNKNOWN outerUnknown;
};

// The IUnknown methods of every interface of a CUnknown-derived class.
#define IMP_CUNKNOWN_FORWARDERS                                                                    \
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {                                  \
        return OuterQueryInterface(iid, object);                                                   \
    }                                                                                              \
    ULONG AddRef() override {                                                                      \
        return OuterAddRef();                                                                      \
    }                                                                                              \
    ULONG Release() override {                                                                     \
        return OuterRelease();                                                                     \
    }
