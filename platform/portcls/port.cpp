// The WaveCyclic port, service groups, resource lists and the check of a
// miniport's filter description.
#include "internal.h"
#include "pc/pctest.h"

#include <algorithm>
#include <chrono>

namespace pc {

// ---- WaveCyclic port ----------------------------------------------------------

STDMETHODIMP CPortWaveCyclic::QueryInterface(REFIID iid, PVOID* object) {
    // The three public IIDs get the IPortWaveCyclic pointer. IID_PcPortImplementation returns the
    // object itself, which lets From recognise this class. Any other IID gives null and
    // STATUS_INVALID_PARAMETER.
    if (object == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) ||
        IsEqualGUID(iid, IID_IPortWaveCyclic)) {
        *object = static_cast<IPortWaveCyclic*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(iid, IID_PcPortImplementation)) {
        *object = this;
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Asks for the private IID and gives back the added reference at once, so the pointer is borrowed:
// it lives only as long as the caller's own reference to unknown. It is null for a null argument
// or an object of another class.
CPortWaveCyclic* CPortWaveCyclic::From(PUNKNOWN unknown) {
    PVOID object = nullptr;
    if (unknown == nullptr ||
        !NT_SUCCESS(unknown->QueryInterface(IID_PcPortImplementation, &object)) || !object)
        return nullptr;
    auto* port = static_cast<CPortWaveCyclic*>(object);
    port->Release();
    return port;
}

STDMETHODIMP CPortWaveCyclic::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                   PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) {
    (void)Irp;
    // initialized is set only on success, so a failed Init can be tried again. So can an Init
    // after ReleaseChildren cleared the flag.
    if (initialized)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (DeviceObject == nullptr || UnknownMiniport == nullptr)
        return STATUS_INVALID_PARAMETER;

    PMINIPORTWAVECYCLIC mp = nullptr;
    // The reference added by QueryInterface is the one the port keeps in miniport, so each failure
    // path below releases it.
    NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, (PVOID*)&mp);
    if (!NT_SUCCESS(status))
        return status;
    if (mp == nullptr)
        return STATUS_INVALID_PARAMETER;

    status = mp->Init(UnknownAdapter, ResourceList, this);
    if (!NT_SUCCESS(status)) {
        mp->Release();
        return status;
    }

    PPCFILTER_DESCRIPTOR description = nullptr;
    status = mp->GetDescription(&description);
    // A description reported as successful but null is treated as a failure.
    if (NT_SUCCESS(status) && description == nullptr)
        status = STATUS_INVALID_DEVICE_REQUEST;
    if (NT_SUCCESS(status))
        status = ValidateFilterDescriptor(description);
    if (!NT_SUCCESS(status)) {
        mp->Release();
        return status;
    }

    // Nothing is stored until every check has passed, so a failed Init leaves the port's fields as
    // they were.
    deviceObject = DeviceObject;
    miniport = mp;
    descriptor = description;
    initialized = TRUE;
    return STATUS_SUCCESS;
}

// Counts every call, even one with a null group, for PortNotifyCount, then has the group serve its
// members.
STDMETHODIMP_(void) CPortWaveCyclic::Notify(PSERVICEGROUP ServiceGroup) {
    ++notifyCount;
    if (ServiceGroup != nullptr)
        ServiceGroup->RequestService();
}

// The fields are cleared before Release, so the port keeps no pointer into a miniport that Release
// may destroy; the descriptor came from that miniport too.
void CPortWaveCyclic::ReleaseChildren() {
    PMINIPORTWAVECYCLIC mp = miniport;
    miniport = nullptr;
    descriptor = nullptr;
    initialized = FALSE;
    if (mp != nullptr)
        mp->Release();
}

// IPowerNotify is optional: a miniport without it, or a port with no miniport, gets no call.
void CPortWaveCyclic::PowerChangeNotify(POWER_STATE state) {
    if (miniport == nullptr)
        return;
    PPOWERNOTIFY notify = nullptr;
    if (NT_SUCCESS(miniport->QueryInterface(IID_IPowerNotify, (PVOID*)&notify)) && notify) {
        notify->PowerChangeNotify(state);
        notify->Release();
    }
}

CPortWaveCyclic::~CPortWaveCyclic() {
    ReleaseChildren();
}

// ---- service group ----------------------------------------------------------------

STDMETHODIMP CServiceGroup::QueryInterface(REFIID iid, PVOID* object) {
    // Follows the port's pattern: the public interfaces get the IServiceGroup pointer, and the
    // private IID returns the object for From.
    if (object == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink) ||
        IsEqualGUID(iid, IID_IServiceGroup)) {
        *object = static_cast<IServiceGroup*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(iid, IID_PcServiceGroupImplementation)) {
        *object = this;
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Returns a borrowed pointer, like CPortWaveCyclic::From, or null for other objects.
CServiceGroup* CServiceGroup::From(PUNKNOWN unknown) {
    PVOID object = nullptr;
    if (unknown == nullptr ||
        !NT_SUCCESS(unknown->QueryInterface(IID_PcServiceGroupImplementation, &object)) || !object)
        return nullptr;
    auto* group = static_cast<CServiceGroup*>(object);
    group->Release();
    return group;
}

STDMETHODIMP_(void) CServiceGroup::RequestService() {
    // Members are called outside the lock: a member may add or remove members.
    std::vector<PSERVICESINK> members;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The snapshot holds its own references, so a member removed during the loop stays alive
        // until its call ends. Members added during the loop are not called this round.
        members = members_;
        for (PSERVICESINK sink : members)
            sink->AddRef();
    }
    for (PSERVICESINK sink : members) {
        sink->RequestService();
        sink->Release();
    }
}

STDMETHODIMP CServiceGroup::AddMember(PSERVICESINK ServiceSink) {
    if (ServiceSink == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(lock_);
    // The group holds a reference per entry. Duplicates are kept, so a sink added twice is called
    // twice on each request.
    ServiceSink->AddRef();
    members_.push_back(ServiceSink);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CServiceGroup::RemoveMember(PSERVICESINK ServiceSink) {
    PSERVICESINK removed = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Only the first matching entry is removed; a sink that is not a member is ignored.
        // Release runs outside the lock.
        auto it = std::find(members_.begin(), members_.end(), ServiceSink);
        if (it == members_.end())
            return;
        removed = *it;
        members_.erase(it);
    }
    removed->Release();
}

// Repeat calls do nothing, so the timer and DPC, whose context is this group, are set up once.
STDMETHODIMP_(void) CServiceGroup::SupportDelayedService() {
    std::lock_guard<std::mutex> guard(lock_);
    if (delayedSupported_)
        return;
    delayedSupported_ = TRUE;
    KeInitializeTimer(&timer_);
    KeInitializeDpc(&timerDpc_, TimerDpc, this);
}

// As the port does it: a kernel timer whose DPC requests service.
STDMETHODIMP_(void) CServiceGroup::RequestDelayedService(ULONGLONG ullDelay) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!delayedSupported_)
        return;
    // KeSetTimer reads a negative due time as relative, in 100 ns units, and a positive one as
    // absolute. A delay of 10 ms is therefore passed as -100000. Setting the timer again replaces
    // any pending expiry; without SupportDelayedService the call is ignored.
    LARGE_INTEGER due;
    due.QuadPart = (LONGLONG)ullDelay;
    KeSetTimer(&timer_, due, &timerDpc_);
}

STDMETHODIMP_(void) CServiceGroup::CancelDelayedService() {
    std::lock_guard<std::mutex> guard(lock_);
    if (delayedSupported_)
        KeCancelTimer(&timer_);
}

void CServiceGroup::TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<CServiceGroup*>(context)->RequestService();
}

ULONG CServiceGroup::MemberCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return (ULONG)members_.size();
}

// The timer is cancelled and a queued DPC removed, so no DPC starts on a destroyed group. The
// flush runs only at PASSIVE_LEVEL, the level KeFlushQueuedDpcs requires. Each member then loses
// the reference AddMember took.
CServiceGroup::~CServiceGroup() {
    if (delayedSupported_) {
        KeCancelTimer(&timer_);
        KeRemoveQueueDpc(&timerDpc_);
        if (KeGetCurrentIrql() == PASSIVE_LEVEL)
            KeFlushQueuedDpcs(); // a DPC already running finishes first
    }
    for (PSERVICESINK sink : members_)
        sink->Release();
}

// ---- resource list ----------------------------------------------------------------

STDMETHODIMP CResourceList::QueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Only IUnknown and IResourceList are answered.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IResourceList)) {
        *object = static_cast<IResourceList*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ---- filter description check -------------------------------------------------------

static const PCPIN_DESCRIPTOR* PinAt(const PCFILTER_DESCRIPTOR* d, ULONG i) {
    // Steps by PinSize rather than sizeof, so larger pin descriptor types still index correctly.
    // Pin 2 is found at Pins + 2 × PinSize bytes.
    return (const PCPIN_DESCRIPTOR*)((const UCHAR*)d->Pins + (SIZE_T)i * d->PinSize);
}

// Checks the description's shape and returns STATUS_INVALID_PARAMETER at the first fault. Arrays
// must exist wherever their count is nonzero, and element sizes must cover the base structures.
// Pins must flow IN or OUT, with well-formed ranges. Connection ends must name existing pins or
// nodes. A description with all counts zero passes.
NTSTATUS ValidateFilterDescriptor(const PCFILTER_DESCRIPTOR* d) {
    if (d == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A PinSize below the structure size would make PinAt return overlapping entries.
    if (d->PinCount != 0 && (d->Pins == nullptr || d->PinSize < sizeof(PCPIN_DESCRIPTOR)))
        return STATUS_INVALID_PARAMETER;
    if (d->NodeCount != 0 && (d->Nodes == nullptr || d->NodeSize < sizeof(PCNODE_DESCRIPTOR)))
        return STATUS_INVALID_PARAMETER;
    if (d->ConnectionCount != 0 && d->Connections == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (d->CategoryCount != 0 && d->Categories == nullptr)
        return STATUS_INVALID_PARAMETER;

    for (ULONG i = 0; i < d->PinCount; ++i) {
        const KSPIN_DESCRIPTOR& ks = PinAt(d, i)->KsPinDescriptor;
        if (ks.DataFlow != KSPIN_DATAFLOW_IN && ks.DataFlow != KSPIN_DATAFLOW_OUT)
            return STATUS_INVALID_PARAMETER;
        if (ks.DataRangesCount != 0 && ks.DataRanges == nullptr)
            return STATUS_INVALID_PARAMETER;
        for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
            // A client steps through a pin's ranges by FormatSize.
            if (ks.DataRanges[r] == nullptr || ks.DataRanges[r]->FormatSize < sizeof(KSDATARANGE))
                return STATUS_INVALID_PARAMETER;
        }
    }

    for (ULONG c = 0; c < d->ConnectionCount; ++c) {
        const PCCONNECTION_DESCRIPTOR& k = d->Connections[c];
        // Data enters the filter at a pin of data flow IN and leaves at one of flow OUT.
        if (k.FromNode == PCFILTER_NODE) {
            // A filter end uses FromNodePin as a pin index. With PinCount 2, index 2 fails, and so
            // does index 0 if pin 0 flows OUT.
            if (k.FromNodePin >= d->PinCount ||
                PinAt(d, k.FromNodePin)->KsPinDescriptor.DataFlow != KSPIN_DATAFLOW_IN)
                return STATUS_INVALID_PARAMETER;
        } else if (k.FromNode >= d->NodeCount) {
            return STATUS_INVALID_PARAMETER;
        }
        if (k.ToNode == PCFILTER_NODE) {
            if (k.ToNodePin >= d->PinCount ||
                PinAt(d, k.ToNodePin)->KsPinDescriptor.DataFlow != KSPIN_DATAFLOW_OUT)
                return STATUS_INVALID_PARAMETER;
        } else if (k.ToNode >= d->NodeCount) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

// ---- test access ---------------------------------------------------------------------

static CPortWaveCyclic* AsPort(PUNKNOWN port) {
    return CPortWaveCyclic::From(port);
}

// These accessors return null or 0 when given an object that is not this library's port. Pointers
// come back borrowed, with no reference added.
const PCFILTER_DESCRIPTOR* PortFilterDescriptor(PUNKNOWN port) {
    CPortWaveCyclic* p = AsPort(port);
    return p ? p->descriptor : nullptr;
}

PUNKNOWN PortMiniport(PUNKNOWN port) {
    CPortWaveCyclic* p = AsPort(port);
    return p ? static_cast<PUNKNOWN>(p->miniport) : nullptr;
}

ULONG PortNotifyCount(PUNKNOWN port) {
    CPortWaveCyclic* p = AsPort(port);
    return p ? p->notifyCount.load() : 0;
}

ULONG ServiceGroupMemberCount(PSERVICEGROUP group) {
    CServiceGroup* g = CServiceGroup::From(group);
    return g ? g->MemberCount() : 0;
}

} // namespace pc

// ---- library entry points ------------------------------------------------------------

EXTERN_C NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    if (OutPort == nullptr)
        return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    // Only the WaveCyclic port class is made. The new port has no miniport until Init succeeds.
    if (!IsEqualGUID(ClassId, CLSID_PortWaveCyclic))
        return STATUS_NOT_SUPPORTED;
    auto* port = new (std::nothrow) pc::CPortWaveCyclic();
    if (port == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    *OutPort = port;
    return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId) {
    (void)ClassId;
    if (OutMiniport == nullptr)
        return STATUS_INVALID_PARAMETER;
    // This library carries no built-in miniports.
    *OutMiniport = nullptr;
    return STATUS_NOT_SUPPORTED;
}

EXTERN_C NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    (void)OuterUnknown;
    if (OutServiceGroup == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto* group = new (std::nothrow) pc::CServiceGroup();
    *OutServiceGroup = group;
    return group ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
