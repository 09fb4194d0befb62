// Installing the wave subdevice through the port-class library, with a small
// miniport that binds to the adapter the way the driver's miniport does.
#include "adapter.h"
#include "entry.h"

#include "tests/support/fixtures.h"
#include "sim/usb/usb_bus.h"

#include <pc/pctest.h>
#include <plat/kernel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

// Test miniport that binds to the adapter: Init queries the adapter for IID_IAdapterUsbAudio and
// keeps that pointer, and the final Release detaches from the adapter and gives that reference
// back.
class BindingMiniport : public IMiniportWaveCyclic {
public:
    // Number of miniports constructed and not yet destroyed; TearDown expects it to be back at
    // zero.
    static std::atomic<int> live;
    // Accumulates across tests, so each test compares against a snapshot taken before starting.
    static std::atomic<int> initCalls;
    BindingMiniport() { live++; }
    virtual ~BindingMiniport() { live--; }

    // Answers for IUnknown, IMiniport and IMiniportWaveCyclic with one added reference; any other
    // interface gets a null pointer and an error.
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
            IsEqualGUID(iid, IID_IMiniportWaveCyclic)) {
            *object = static_cast<IMiniportWaveCyclic*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++refs; }
    // The count is read into left before delete, so nothing touches the object after it is freed.
    ULONG Release() override {
        ULONG left = --refs;
        if (left == 0) {
            // Clears the adapter's wave miniport before dropping the reference taken in Init, so
            // the adapter never keeps a pointer to a deleted miniport.
            if (adapter != nullptr) {
                adapter->SetWaveMiniport(nullptr);
                adapter->Release();
            }
            delete this;
        }
        return left;
    }
    // Relies on adapter having been set by a successful Init.
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        *description = adapter->GetFilterDescriptor();
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                   PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The query adds the adapter reference that Release later gives back; its status becomes
    // Init's result.
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC) override {
        initCalls++;
        return unknownAdapter->QueryInterface(IID_IAdapterUsbAudio, (PVOID*)&adapter);
    }
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN,
                       PKSDATAFORMAT, PDMACHANNEL*, PSERVICEGROUP*) override {
        return STATUS_NOT_IMPLEMENTED;
    }

    PADAPTERUSBAUDIO adapter = nullptr;

private:
    // Starts at zero; the factory's AddRef makes the caller's first reference.
    std::atomic<ULONG> refs{0};
};

std::atomic<int> BindingMiniport::live{0};
std::atomic<int> BindingMiniport::initCalls{0};

// Factory handed to InstallSubdevice; returns a new miniport carrying one reference owned by the
// caller.
NTSTATUS CreateBindingMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
    BindingMiniport* miniport = new BindingMiniport();
    miniport->AddRef();
    *unknown = static_cast<IMiniportWaveCyclic*>(miniport);
    return STATUS_SUCCESS;
}

// Factory that always fails, so installation sees an error and no miniport is created.
NTSTATUS RefusingMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
    *unknown = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
}

// The hub's side of the device stack: plug-and-play and power requests succeed.
NTSTATUS BusPnp(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
NTSTATUS BusPower(PDEVICE_OBJECT, PIRP irp) {
    // Lets the next power request through before this one is completed.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// The USB device the adapter talks to (the simulated device's lower object).
PDEVICE_OBJECT gPdo = nullptr;
// Set by each test before StartDevice; StartWithFactory passes it to InstallSubdevice.
PFNCREATEINSTANCE gFactory = nullptr;
// Keeps the install step's own status so tests can compare it with what StartDevice returns.
NTSTATUS gInstallStatus = STATUS_UNSUCCESSFUL;

// The driver's start with the test's miniport factory.
NTSTATUS StartWithFactory(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST) {
    // The start routine holds one reference for its own duration and drops it at the end.
    CAdapterUsbAudio* adapter = new (NonPagedPool) CAdapterUsbAudio(nullptr);
    adapter->NonDelegatingAddRef();
    NTSTATUS status = adapter->Init(gPdo, fdo);
    // Each step runs only if the previous one succeeded, so the first failing status is the one
    // returned.
    if (NT_SUCCESS(status))
        status = PcRegisterAdapterPowerManagement(static_cast<IAdapterUsbAudio*>(adapter), fdo);
    if (NT_SUCCESS(status))
        status = InstallSubdevice(fdo, irp, u"vornwave", CLSID_PortWaveCyclic, gFactory,
                                  static_cast<IAdapterUsbAudio*>(adapter));
    gInstallStatus = status;
    // Dropped on success and failure alike; TearDown's pool count check depends on no other
    // reference being left behind after a failed start.
    adapter->NonDelegatingRelease();
    return status;
}

NTSTATUS AddWithFactory(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Registers StartWithFactory as the start routine the port-class library calls on StartDevice.
    return PcAddAdapterDevice(driver, pdo, StartWithFactory, 1, 0);
}

class Subdevice : public ::testing::Test {
protected:
    void SetUp() override {
        plat_registry_clear();
        // Snapshot taken first, so TearDown can require that adapter allocations return exactly to
        // this count.
        pccrBefore = plat_pool_live_count(ADAPTER_PCCR_TAG);
        sim::DeviceSpec spec = ta_test::LoadFixtureSpec("uac2-async-dac.dev");
        // Stops SetUp when loading the fixture reported a failure.
        ASSERT_FALSE(HasFailure());
        device = &bus.AddDevice(spec);
        gPdo = bus.DeviceObject(*device);
        hub = plat_create_driver_object(u"\\Driver\\subdevicehub");
        hub->MajorFunction[IRP_MJ_PNP] = BusPnp;
        hub->MajorFunction[IRP_MJ_POWER] = BusPower;
        ASSERT_EQ(IoCreateDevice(hub, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo),
                  STATUS_SUCCESS);
        // Clears the initializing flag, as a bus driver does once its device is ready.
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        driver = plat_create_driver_object(u"\\Driver\\subdevicetest");
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\Test");
        ASSERT_EQ(PcInitializeAdapterDriver(driver, &path, AddWithFactory), STATUS_SUCCESS);
        ASSERT_EQ(driver->DriverExtension->AddDevice(driver, pdo), STATUS_SUCCESS);
        // The FDO the library created over the hub's PDO; both tests drive it.
        fdo = pc::FunctionalDevice(pdo);
        ASSERT_NE(fdo, nullptr);
    }
    // Removes the FDO before deleting the driver and hub objects beneath it, then checks that no
    // miniport or adapter allocation outlived the device.
    void TearDown() override {
        EXPECT_EQ(pc::RemoveDevice(fdo), STATUS_SUCCESS);
        plat_delete_driver_object(driver);
        IoDeleteDevice(pdo);
        plat_delete_driver_object(hub);
        EXPECT_EQ(BindingMiniport::live.load(), 0);
        EXPECT_EQ(plat_pool_live_count(ADAPTER_PCCR_TAG), pccrBefore);
    }

    sim::UsbBus bus;
    sim::UsbDevice* device = nullptr;
    PDRIVER_OBJECT hub = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    SIZE_T pccrBefore = 0;
};

TEST_F(Subdevice, WavePortIsRegisteredWithTheAdaptersFilter) {
    gFactory = CreateBindingMiniport;
    int initsBefore = BindingMiniport::initCalls;
    ASSERT_EQ(pc::StartDevice(fdo), STATUS_SUCCESS);
    EXPECT_EQ(gInstallStatus, STATUS_SUCCESS);
    // Exactly one Init per start.
    EXPECT_EQ(BindingMiniport::initCalls - initsBefore, 1);
    EXPECT_EQ(pc::SubdeviceCount(fdo), 1u);
    PUNKNOWN port = pc::FindSubdevice(fdo, u"vornwave");
    ASSERT_NE(port, nullptr);
    const PCFILTER_DESCRIPTOR* filter = pc::PortFilterDescriptor(port);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(pc::ValidateFilterDescriptor(filter), STATUS_SUCCESS);
    EXPECT_GT(filter->PinCount, 0u);
    // The adapter lives on through the references of the miniport and the
    // power registration, and answers for the power interface.
    EXPECT_EQ(plat_pool_live_count(ADAPTER_PCCR_TAG), pccrBefore + 1);
    PADAPTERPOWERMANAGEMENT power = pc::PowerManagement(fdo);
    ASSERT_NE(power, nullptr);
    EXPECT_EQ(power->QueryPowerChangeState(POWER_STATE{}), STATUS_SUCCESS);
}

// The factory's error must flow through InstallSubdevice to StartDevice and leave no subdevice;
// TearDown then confirms the adapter was freed.
TEST_F(Subdevice, MiniportFailureFailsTheStartAndReleasesEverything) {
    gFactory = RefusingMiniport;
    EXPECT_EQ(pc::StartDevice(fdo), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(gInstallStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pc::SubdeviceCount(fdo), 0u);
}

} // namespace
