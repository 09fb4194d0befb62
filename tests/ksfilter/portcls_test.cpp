// The port-class library's start path: driver entry, AddDevice, the start IRP
// reaching the adapter's start routine, the port's Init calling the miniport,
// subdevice and power registration, removal releasing everything.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <portcls.h>
#include "pc/pctest.h"
#include <plat/kernel.h>
#include <plat/thread.h>

namespace {

// Status the fake bus gives the start IRP. FailuresOfStartAreReported sets it to refuse the start,
// and SetUp puts it back to success.
NTSTATUS g_busStartStatus = STATUS_SUCCESS;

// A bus driver that completes the PnP and power IRPs of its device.
NTSTATUS BusPnp(PDEVICE_OBJECT, PIRP irp) {
    NTSTATUS status = STATUS_SUCCESS;
    // Only the start request can fail; every other PnP IRP, removal included, completes with
    // success.
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_START_DEVICE)
        status = g_busStartStatus;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the local copy, so the IRP is not read after IoCompleteRequest.
    return status;
}
NTSTATUS BusPower(PDEVICE_OBJECT, PIRP irp) {
    // Called before completion so the next power IRP for the device can be dispatched.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// ---- a miniport and an adapter that record what they are asked --------------------

PCPIN_DESCRIPTOR g_pins[2];
PCNODE_DESCRIPTOR g_nodes[1];
// Filter pin 0 feeds node 0 at its pin 1, and node 0's pin 0 feeds filter pin 1, so the input pin
// reaches the output pin through the one node.
PCCONNECTION_DESCRIPTOR g_connections[2] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
// Version 0 with no automation table, two pins, one node, two connections and no categories.
PCFILTER_DESCRIPTOR g_filter = {0,
                                nullptr,
                                sizeof(PCPIN_DESCRIPTOR),
                                2,
                                g_pins,
                                sizeof(PCNODE_DESCRIPTOR),
                                1,
                                g_nodes,
                                2,
                                g_connections,
                                0,
                                nullptr};

struct Counted {
    std::atomic<ULONG> refs{1};
    bool* destroyed = nullptr;
};

// Starts with one reference, owned by the fixture or the case that made it. Reaching zero drops
// the port reference taken in Init and sets destroyed without freeing the object, because it lives
// on the stack or in the fixture.
class FakeMiniport : public IMiniportWaveCyclic {
public:
    // Answers only IUnknown, IMiniport and IMiniportWaveCyclic, adding a reference for the caller;
    // any other id yields null and STATUS_INVALID_PARAMETER.
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
            IsEqualGUID(iid, IID_IMiniportWaveCyclic)) {
            *object = this;
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG left = --refs;
        if (left == 0) {
            // Breaks the miniport-to-port reference once the last miniport reference goes;
            // local.port being null in the failure test depends on this.
            if (port)
                port->Release();
            port = nullptr;
            destroyed = true;
        }
        return left;
    }
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* out) override {
        // Counts calls so the start test can check that the port's Init asked exactly once.
        ++descriptionCalls;
        *out = description;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                       PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVECYCLIC p) override {
        // Recorded before the status check, so a failing Init still shows which adapter the port
        // passed.
        initAdapter = adapter;
        if (!NT_SUCCESS(initStatus))
            return initStatus;
        port = p;
        // Held until the miniport's own count reaches zero in Release.
        port->AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN,
                           PKSDATAFORMAT, PDMACHANNEL*, PSERVICEGROUP*) override {
        return STATUS_NOT_IMPLEMENTED;
    }

    std::atomic<ULONG> refs{1};
    bool destroyed = false;
    PPORTWAVECYCLIC port = nullptr;
    PUNKNOWN initAdapter = nullptr;
    // Set per case by FailuresOfStartAreReported to make Init fail.
    NTSTATUS initStatus = STATUS_SUCCESS;
    PPCFILTER_DESCRIPTOR description = &g_filter;
    int descriptionCalls = 0;
};

// Release never frees anything, so TearDown can compare refs with 1 to see that the library
// released whatever it took.
class FakeAdapter : public IAdapterPowerManagement {
public:
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
            *object = this;
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    // Keeps the last device state so the test can see that SetDevicePower reached the adapter.
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override {
        lastState = state.DeviceState;
    }
    // Returning queryStatus lets a test veto a power query.
    STDMETHODIMP QueryPowerChangeState(POWER_STATE) override { return queryStatus; }
    STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

    std::atomic<ULONG> refs{1};
    DEVICE_POWER_STATE lastState = PowerDeviceUnspecified;
    NTSTATUS queryStatus = STATUS_SUCCESS;
};

// What the driver's start routine does: a WaveCyclic port with the miniport,
// registered as "vornwave", and the adapter's power interface.
struct StartRecord {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    // 99 marks "no resource list", which tells a null list apart from an empty one.
    ULONG resources = 99;
    NTSTATUS result = STATUS_SUCCESS;
    FakeMiniport* miniport = nullptr;
    FakeAdapter* adapter = nullptr;
    // When false, the routine builds nothing and returns result.
    bool install = true;
} g_start;

// Registers power management, creates a WaveCyclic port, initializes it with the miniport and
// adapter, then registers it as a subdevice. Each step runs only if the previous one succeeded, so
// the first failure is the status returned.
NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    ++g_start.calls;
    g_start.device = device;
    // A null list gives 99; the start test expects 0, so the start IRP carries a non-null list
    // with no entries.
    g_start.resources = resources ? resources->NumberOfEntries() : 99;
    if (irp == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (!g_start.install)
        return g_start.result;
    NTSTATUS status = PcRegisterAdapterPowerManagement(g_start.adapter, device);
    PPORT port = nullptr;
    if (NT_SUCCESS(status))
        status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (NT_SUCCESS(status))
        status = port->Init(device, irp, g_start.miniport, g_start.adapter, nullptr);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(device, u"vornwave", port);
    // The local port reference is dropped on every path. After success, the start test still
    // reaches the port through FindSubdevice.
    if (port)
        port->Release();
    // Runs on failure paths too, so a miniport that the port did not keep reaches zero here; the
    // failure test checks local.destroyed for this.
    g_start.miniport->Release(); // the port holds its own reference
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Allows one subdevice object, which is why registering a second name fails with
    // STATUS_INSUFFICIENT_RESOURCES, and asks for a 16-byte device extension.
    return PcAddAdapterDevice(driver, pdo, StartDevice, 1, 16);
}

class PortClassTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before anything is created, so TearDown can check that every device object made
        // here is gone again.
        devicesBefore = plat_device_live_count();
        g_pins[0].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
        g_pins[1].KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
        g_busStartStatus = STATUS_SUCCESS;
        // Resetting the globals keeps one test's start record and bus status from reaching the
        // next.
        g_start = StartRecord();
        g_start.miniport = &miniport;
        g_start.adapter = &adapter;
        bus = plat_create_driver_object(u"\\Driver\\bus");
        bus->MajorFunction[IRP_MJ_PNP] = BusPnp;
        bus->MajorFunction[IRP_MJ_POWER] = BusPower;
        ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo),
                  STATUS_SUCCESS);
        // Cleared as a bus driver does once its child is ready, before the adapter's AddDevice
        // attaches above it.
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        driver = plat_create_driver_object(u"\\Driver\\usbaudio");
        ASSERT_EQ(PcInitializeAdapterDriver(driver, nullptr, AddDevice), STATUS_SUCCESS);
        // Calls AddDevice through the driver extension, the entry that PcInitializeAdapterDriver
        // filled in, rather than calling the local function directly.
        ASSERT_EQ(driver->DriverExtension->AddDevice(driver, pdo), STATUS_SUCCESS);
        // The functional device object attached above the PDO; later calls in the test act on it.
        fdo = pc::FunctionalDevice(pdo);
        ASSERT_NE(fdo, nullptr);
    }
    void TearDown() override {
        if (fdo) {
            // Removal goes first, so the FDO is detached before its PDO and the drivers are
            // deleted.
            EXPECT_EQ(pc::RemoveDevice(fdo), STATUS_SUCCESS);
        }
        IoDeleteDevice(pdo);
        plat_delete_driver_object(driver);
        plat_delete_driver_object(bus);
        EXPECT_EQ(plat_device_live_count(), devicesBefore);
        // Zero live IRPs means every IRP sent down the stack was completed and freed.
        EXPECT_EQ(plat_irp_live_count(), 0u);
        // Everything the library took from the adapter and miniport went back.
        EXPECT_EQ(adapter.refs.load(), 1u);
        // If the start routine never ran, the test body must release the fixture's miniport
        // itself.
        EXPECT_TRUE(miniport.destroyed || g_start.calls == 0);
    }

    PDRIVER_OBJECT bus = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    FakeMiniport miniport;
    FakeAdapter adapter;
    SIZE_T devicesBefore = 0;
};

TEST_F(PortClassTest, DriverEntryFillsDispatchAndAddDeviceAttachesAbovePdo) {
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], PcDispatchIrp);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_POWER], PcDispatchIrp);
    EXPECT_NE(driver->DriverUnload, nullptr);
    EXPECT_EQ(pdo->AttachedDevice, fdo);
    EXPECT_EQ(fdo->DeviceType, (DEVICE_TYPE)FILE_DEVICE_KS);
    EXPECT_EQ(pc::StartRoutine(fdo), StartDevice);
    EXPECT_EQ(fdo->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_NE(pc::AdapterExtension(fdo), nullptr);
    EXPECT_FALSE(pc::IsStarted(fdo));
    miniport.Release(); // never started: nobody else takes it
}

TEST_F(PortClassTest, StartRunsTheStartRoutineWhichInstallsTheSubdevice) {
    ASSERT_EQ(pc::StartDevice(fdo), STATUS_SUCCESS);
    EXPECT_EQ(g_start.calls, 1);
    EXPECT_EQ(g_start.device, fdo);
    // A non-null resource list with no entries, not the 99 of a null list.
    EXPECT_EQ(g_start.resources, 0u);
    EXPECT_TRUE(pc::IsStarted(fdo));

    // The port's Init called the miniport's Init with the adapter and took the description.
    EXPECT_EQ(miniport.initAdapter, static_cast<PUNKNOWN>(&adapter));
    EXPECT_NE(miniport.port, nullptr);
    // Exactly one description call: the port asks once during Init.
    EXPECT_EQ(miniport.descriptionCalls, 1);
    EXPECT_EQ(pc::SubdeviceCount(fdo), 1u);
    PUNKNOWN port = pc::FindSubdevice(fdo, u"vornwave");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(pc::PortFilterDescriptor(port), &g_filter);
    EXPECT_EQ(pc::PortMiniport(port), static_cast<PUNKNOWN>(&miniport));
    EXPECT_EQ(pc::PowerManagement(fdo), static_cast<PADAPTERPOWERMANAGEMENT>(&adapter));

    // Device power reaches the adapter; a refused query fails the power IRP.
    EXPECT_EQ(pc::SetDevicePower(fdo, PowerDeviceD3), STATUS_SUCCESS);
    // SetDevicePower completed through the bus and called the adapter's PowerChangeState.
    EXPECT_EQ(adapter.lastState, PowerDeviceD3);
    adapter.queryStatus = STATUS_UNSUCCESSFUL;
    // The adapter's refusal becomes the status of the power query.
    EXPECT_EQ(pc::QueryDevicePower(fdo, PowerDeviceD1), STATUS_UNSUCCESSFUL);
    // Still alive here; the removal in TearDown releases the port, which releases the miniport.
    EXPECT_FALSE(miniport.destroyed);
}

TEST_F(PortClassTest, FailuresOfStartAreReported) {
    struct Case {
        const char* name;
        NTSTATUS bus;
        NTSTATUS miniportInit;
        PPCFILTER_DESCRIPTOR description;
        NTSTATUS expected;
        int startCalls;
    };
    // Leaves from filter pin 5, while the descriptor has only pins 0 and 1.
    static PCCONNECTION_DESCRIPTOR badConnection[1] = {{PCFILTER_NODE, 5, PCFILTER_NODE, 1}};
    // Static so the descriptor and its connection array outlive each start attempt that points at
    // them.
    static PCFILTER_DESCRIPTOR bad = g_filter;
    bad.ConnectionCount = 1;
    bad.Connections = badConnection;
    Case cases[] = {
        {"bus refuses the start", STATUS_DEVICE_NOT_READY, STATUS_SUCCESS, &g_filter,
         STATUS_DEVICE_NOT_READY, 0},
        {"miniport init fails", STATUS_SUCCESS, STATUS_NO_MEMORY, &g_filter, STATUS_NO_MEMORY, 1},
        {"description names a missing pin", STATUS_SUCCESS, STATUS_SUCCESS, &bad,
         STATUS_INVALID_PARAMETER, 1},
        {"no description", STATUS_SUCCESS, STATUS_SUCCESS, nullptr, STATUS_INVALID_DEVICE_REQUEST,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh miniport, since a failed start is expected to drop it to zero.
        FakeMiniport local;
        local.initStatus = c.miniportInit;
        local.description = c.description;
        g_start = StartRecord();
        g_start.miniport = &local;
        g_start.adapter = &adapter;
        g_busStartStatus = c.bus;
        // pc::StartDevice sends the start IRP down the stack. A bus refusal returns before the
        // start routine runs, so startCalls is 0 for that case.
        EXPECT_EQ(pc::StartDevice(fdo), c.expected);
        EXPECT_EQ(g_start.calls, c.startCalls);
        EXPECT_FALSE(pc::IsStarted(fdo));
        EXPECT_EQ(pc::SubdeviceCount(fdo), 0u);
        // Even after a failure past power registration, the device ends with no power interface,
        // so the failed start undid it.
        EXPECT_EQ(pc::PowerManagement(fdo), nullptr);
        // With no start routine run, nothing released the case's initial reference.
        if (c.startCalls == 0)
            local.Release();
        EXPECT_TRUE(local.destroyed);
        // Null port shows the miniport gave up the port reference from Init, including in the
        // missing-pin case, where Init itself succeeded.
        EXPECT_EQ(local.port, nullptr);
    }
    // g_start.miniport would otherwise point at a destroyed local, and the zero call count makes
    // TearDown skip the destroyed check.
    g_start = StartRecord();
    miniport.Release();
}

TEST_F(PortClassTest, RegisterSubdeviceChecksThePortAndTheName) {
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    // A port that has not been initialized is refused.
    EXPECT_EQ(PcRegisterSubdevice(fdo, u"vornwave", port), STATUS_INVALID_DEVICE_STATE);
    // An object that is not a port is refused by type, before any name check.
    EXPECT_EQ(PcRegisterSubdevice(fdo, u"vornwave", &adapter), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(port->Init(fdo, nullptr, &miniport, &adapter, nullptr), STATUS_SUCCESS);
    // Drops the test's own reference; the port took one during Init.
    miniport.Release();
    // A second Init on the same port is refused.
    EXPECT_EQ(port->Init(fdo, nullptr, &miniport, &adapter, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(PcRegisterSubdevice(fdo, u"vornwave", port), STATUS_SUCCESS);
    // Registering an already used name a second time collides.
    EXPECT_EQ(PcRegisterSubdevice(fdo, u"vornwave", port),
              (NTSTATUS)0xC0000035L); // STATUS_OBJECT_NAME_COLLISION
    // One subdevice object was asked for in AddDevice.
    EXPECT_EQ(PcRegisterSubdevice(fdo, u"other", port), STATUS_INSUFFICIENT_RESOURCES);
    port->Release();
    g_start.calls = 1; // the miniport is released by the removal in TearDown
    PPORT other = nullptr;
    // An unknown class id fails and leaves the output pointer null.
    EXPECT_EQ(PcNewPort(&other, IID_IUnknown), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(other, nullptr);
}

// Counts RequestService calls and never frees itself, so refs shows whether the group released
// what it took.
class CountingSink : public IServiceSink {
public:
    STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP_(void) RequestService() override { ++calls; }
    std::atomic<ULONG> refs{1};
    std::atomic<int> calls{0};
};

TEST(ServiceGroupTest, NotifyAndDelayedService) {
    CountingSink sink;
    PSERVICEGROUP group = nullptr;
    // No outer unknown, so the group is not aggregated.
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(&sink), STATUS_SUCCESS);
    EXPECT_EQ(pc::ServiceGroupMemberCount(group), 1u);

    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    PPORTWAVECYCLIC wave = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortWaveCyclic, (PVOID*)&wave), STATUS_SUCCESS);
    wave->Notify(group);
    // Notify serviced the group's member at once: the count is already 1 when Notify returns.
    EXPECT_EQ(sink.calls.load(), 1);
    EXPECT_EQ(pc::PortNotifyCount(port), 1u);
    wave->Release();
    port->Release();

    // Delayed service fires once after the delay unless cancelled.
    group->SupportDelayedService();
    const ULONGLONG requested = plat_clock_now();
    // Negative means relative time in 100 ns units: -10000 * 5 = -50000, which is 5 ms.
    group->RequestDelayedService((ULONGLONG)-10000LL * 5); // 5 ms
    EXPECT_TRUE(plat::WaitUntil([&] { return sink.calls.load() >= 2; }, plat::Ms(2000), "service"));
    EXPECT_EQ(sink.calls.load(), 2);
    // Serviced when the delay ran out; the poll above looks once per microframe.
    EXPECT_GE(plat_clock_now() - requested, plat::Ms(5));
    // The bound is 5 ms plus 1250 units of 100 ns (125 µs), so 50000 + 1250 = 51250 units at most.
    EXPECT_LE(plat_clock_now() - requested, plat::Ms(5) + 1250);
    group->RequestDelayedService((ULONGLONG)-10000LL * 200);
    group->CancelDelayedService();
    // Sleeping past the 200 ms deadline shows the cancel stopped the service, as the count stays
    // at 2.
    plat_sleep_100ns(plat::Ms(300));
    EXPECT_EQ(sink.calls.load(), 2);

    group->RemoveMember(&sink);
    EXPECT_EQ(pc::ServiceGroupMemberCount(group), 0u);
    // Back to 1 after RemoveMember, so the group released every reference it took for the sink.
    EXPECT_EQ(sink.refs.load(), 1u);
    group->Release();
}

} // namespace
