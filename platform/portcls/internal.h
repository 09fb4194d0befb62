// Objects of the port-class library shared by its translation units.
#pragma once

#include <portcls.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pc {

// Private identifiers under which the library's objects answer QueryInterface
// with their implementation, so the library can recognise its own objects.
// {6B1E7A30-4C2D-4E8F-9A51-0C3D2E7F1A01}
DEFINE_GUID(IID_PcPortImplementation, 0x6B1E7A30L, 0x4C2D, 0x4E8F, 0x9A, 0x51, 0x0C, 0x3D, 0x2E,
            0x7F, 0x1A, 0x01);
// {6B1E7A30-4C2D-4E8F-9A51-0C3D2E7F1A02}
DEFINE_GUID(IID_PcServiceGroupImplementation, 0x6B1E7A30L, 0x4C2D, 0x4E8F, 0x9A, 0x51, 0x0C, 0x3D,
            0x2E, 0x7F, 0x1A, 0x02);

// Reference counting shared by the library's objects; an object deletes
// itself when its count reaches 0.
class RefCounted {
public:
    virtual ~RefCounted() = default;
    ULONG AddRefImpl() { return ++refs_; }
    ULONG ReleaseImpl() {
        ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<ULONG> refs_{1};
};

#define PC_IMPLEMENT_REFCOUNT                                                                      \
    STDMETHODIMP_(ULONG) AddRef() override {                                                       \
        return AddRefImpl();                                                                       \
    }                                                                                              \
    STDMETHODIMP_(ULONG) Release() override {                                                      \
        return ReleaseImpl();                                                                      \
    }

class CPortWaveCyclic : public IPortWaveCyclic, public RefCounted {
public:
    PC_IMPLEMENT_REFCOUNT
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override;
    STDMETHODIMP Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                      PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override;
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override;

    // Drops the miniport, which breaks the port <-> miniport reference cycle
    // when the device goes away.
    void ReleaseChildren();
    // Tells the miniport about a device power change when it listens.
    void PowerChangeNotify(POWER_STATE state);
    // The implementation behind an interface of a port made by PcNewPort, or null.
    static CPortWaveCyclic* From(PUNKNOWN unknown);

    BOOLEAN initialized = FALSE;
    PDEVICE_OBJECT deviceObject = nullptr;
    PMINIPORTWAVECYCLIC miniport = nullptr;
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    std::atomic<ULONG> notifyCount{0};

private:
    ~CPortWaveCyclic() override;
};

class CServiceGroup : public IServiceGroup, public RefCounted {
public:
    PC_IMPLEMENT_REFCOUNT
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override;
    STDMETHODIMP_(void) RequestService() override;
    STDMETHODIMP AddMember(PSERVICESINK ServiceSink) override;
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK ServiceSink) override;
    STDMETHODIMP_(void) SupportDelayedService() override;
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG ullDelay) override;
    STDMETHODIMP_(void) CancelDelayedService() override;

    ULONG MemberCount();
    static CServiceGroup* From(PUNKNOWN unknown);

private:
    ~CServiceGroup() override;
    static void TimerDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

    std::mutex lock_;
    std::vector<PSERVICESINK> members_;
    BOOLEAN delayedSupported_ = FALSE;
    // Delayed service: a timer whose DPC requests service unless cancelled.
    KTIMER timer_;
    KDPC timerDpc_;
};

class CResourceList : public IResourceList, public RefCounted {
public:
    PC_IMPLEMENT_REFCOUNT
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override;
    // A USB device has no hardware resources: the list is empty.
    STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }
    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(UCHAR) override { return 0; }
};

} // namespace pc
