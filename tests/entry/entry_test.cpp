// The driver's entry path through the port-class library, over a simulated USB
// device: DriverEntry, AddDevice, START (adapter, Init, power registration, the
// "vornwave" subdevice), removal, DriverUnload, and starts that fail.
#include "adapter.h"
#include "entry.h"

#include "sim/source/fixture.h"
#include "sim/usb/usb_bus.h"

#include <pc/pctest.h>
#include <plat/etw.h>
#include <plat/kernel.h>
#include <plat/trace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "tests/support/fixtures.h"

namespace {

using ta_test::LoadFixtureSpec;

// ---- the wave miniport, played by a test double ----------------------------------------
//
// It binds to the adapter the port hands it, as the driver's miniport does, and
// reports the adapter's filter description. Its factory can be told to refuse.

struct MiniportLog {
    std::atomic<int> created{0};
    std::atomic<int> live{0};
    std::atomic<int> inits{0};
    PADAPTERUSBAUDIO adapter = nullptr; // the last adapter given to Init (no reference)
    GUID factoryClass{};
    NTSTATUS factoryResult = STATUS_SUCCESS;
    NTSTATUS initResult = STATUS_SUCCESS;
    void Reset() {
        created = 0;
        inits = 0;
        adapter = nullptr;
        factoryClass = GUID{};
        factoryResult = STATUS_SUCCESS;
        initResult = STATUS_SUCCESS;
    }
};
MiniportLog gMiniport;

class WaveMiniportDouble : public IMiniportWaveCyclic {
public:
    WaveMiniportDouble() { gMiniport.live++; }
    virtual ~WaveMiniportDouble() { gMiniport.live--; }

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
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) {
            if (adapter_ != nullptr)
                adapter_->Release();
            delete this;
        }
        return left;
    }
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC) override {
        gMiniport.inits++;
        if (!NT_SUCCESS(gMiniport.initResult))
            return gMiniport.initResult;
        NTSTATUS status = unknownAdapter->QueryInterface(IID_IAdapterUsbAudio,
                                                         reinterpret_cast<PVOID*>(&adapter_));
        gMiniport.adapter = adapter_;
        return status;
    }
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        *description = adapter_->GetFilterDescriptor();
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                   PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN,
                       PKSDATAFORMAT, PDMACHANNEL*, PSERVICEGROUP*) override {
        return STATUS_NOT_IMPLEMENTED;
    }

private:
    std::atomic<ULONG> refs_{0};
    PADAPTERUSBAUDIO adapter_ = nullptr;
};

} // namespace

// The wave miniport's factory, which the driver's StartDevice names.
NTSTATUS CreateMiniportWaveCyclicUsbAudio(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN,
                                          POOL_TYPE) {
    gMiniport.factoryClass = classId;
    *unknown = nullptr;
    if (!NT_SUCCESS(gMiniport.factoryResult))
        return gMiniport.factoryResult;
    WaveMiniportDouble* miniport = new WaveMiniportDouble();
    gMiniport.created++;
    miniport->AddRef();
    *unknown = static_cast<IMiniportWaveCyclic*>(miniport);
    return STATUS_SUCCESS;
}

namespace {

// ---- what the descriptors say, read independently of the driver --------------------

struct DescriptorFacts {
    std::set<uint16_t> streamingInterfaces; // audio-streaming interface numbers
    uint32_t terminals = 0;                 // input and output terminals of the AC interface
};

DescriptorFacts ReadFacts(const std::vector<uint8_t>& config) {
    DescriptorFacts facts;
    bool inControl = false;
    for (size_t i = 0; i + 2 <= config.size() && config[i] >= 2; i += config[i]) {
        const uint8_t* d = &config[i];
        if (i + d[0] > config.size())
            break;
        if (d[1] == 0x04 && d[0] >= 9) { // interface
            const bool audio = d[5] == 0x01 || d[5] == 0xFF;
            inControl = audio && d[6] == 0x01;
            if (audio && d[6] == 0x02)
                facts.streamingInterfaces.insert(d[2]);
        } else if (inControl && d[1] == 0x24 && d[0] >= 3 && (d[2] == 0x02 || d[2] == 0x03)) {
            facts.terminals++;
        }
    }
    return facts;
}

// Vendor requests the device saw as (wValue, wIndex).
std::vector<std::pair<uint16_t, uint16_t>> VendorRequests(const sim::UsbDevice& device) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const sim::ControlRecord& r : device.ControlLog())
        if (r.bmRequestType == 0x41 && r.bRequest == 0x00)
            out.push_back({r.wValue, r.wIndex});
    return out;
}

// ---- trace capture: what DbgPrint sent to the kernel debugger ------------------------

struct DebuggerText {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void Capture(ULONG level, const char*, const char* text, void* context) {
        if (level != PLAT_TRACE_DBGPRINT)
            return;
        auto* self = static_cast<DebuggerText*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(text);
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

// Everything a device's stack can leave behind.
struct Leaks {
    SIZE_T pccr, usba, pool, irps, mdls, devices, objects;
    static Leaks Now() {
        return {plat_pool_live_count(plat_tag("PcCr")),
                plat_pool_live_count(plat_tag("USBA")),
                plat_pool_live_total(),
                plat_irp_live_count(),
                plat_mdl_live_count(),
                plat_device_live_count(),
                plat_object_live_count()};
    }
};

void ExpectSameLeaks(const Leaks& now, const Leaks& before) {
    EXPECT_EQ(now.pccr, before.pccr) << "pool tagged PcCr";
    EXPECT_EQ(now.usba, before.usba) << "pool tagged USBA";
    EXPECT_EQ(now.pool, before.pool) << "pool blocks of every tag";
    EXPECT_EQ(now.irps, before.irps) << "IRPs";
    EXPECT_EQ(now.mdls, before.mdls) << "MDLs";
    EXPECT_EQ(now.devices, before.devices) << "device objects";
    EXPECT_EQ(now.objects, before.objects) << "referenced objects";
}

class EntryPath : public ::testing::Test {
protected:
    void SetUp() override {
        plat_registry_clear();
        gMiniport.Reset();
        plat_trace_set_callback(DebuggerText::Capture, &debugger);
        driver = plat_create_driver_object(u"\\Driver\\ta_usbaudio");
        RtlInitUnicodeString(
            &registryPath,
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ta_usbaudio");
    }
    void TearDown() override {
        if (fdo != nullptr) {
            EXPECT_EQ(pc::RemoveDevice(fdo), STATUS_SUCCESS);
        }
        plat_fail_allocations(0, 0);
        plat_trace_set_callback(nullptr, nullptr);
        plat_delete_driver_object(driver);
    }

    // Plugs the device into the simulated bus and lets the port-class library
    // add the driver's functional device above it.
    void Plug(const sim::DeviceSpec& spec) {
        facts = ReadFacts(spec.configuration);
        device = &bus.AddDevice(spec);
        pdo = bus.DeviceObject(*device);
        before = Leaks::Now();
        ASSERT_EQ(DriverEntry(driver, &registryPath), STATUS_SUCCESS);
        ASSERT_EQ(driver->DriverExtension->AddDevice(driver, pdo), STATUS_SUCCESS);
        fdo = pc::FunctionalDevice(pdo);
        ASSERT_NE(fdo, nullptr);
    }
    void Remove() {
        ASSERT_EQ(pc::RemoveDevice(fdo), STATUS_SUCCESS);
        fdo = nullptr;
        EXPECT_EQ(pc::FunctionalDevice(pdo), nullptr);
    }
    // After a start that failed: nothing of the adapter remains, the device
    // object included only what AddDevice made.
    void ExpectNothingOfTheAdapter() {
        EXPECT_FALSE(pc::IsStarted(fdo));
        EXPECT_EQ(pc::SubdeviceCount(fdo), 0u);
        EXPECT_EQ(pc::FindSubdevice(fdo, u"vornwave"), nullptr);
        EXPECT_EQ(pc::PowerManagement(fdo), nullptr);
        EXPECT_EQ(gMiniport.live.load(), 0);
        EXPECT_EQ(bus.InterfaceReferences(*device), 0);
        Leaks now = Leaks::Now();
        EXPECT_EQ(now.pccr, before.pccr);
        EXPECT_EQ(now.usba, before.usba);
        EXPECT_EQ(now.irps, before.irps);
        EXPECT_EQ(now.mdls, before.mdls);
        EXPECT_EQ(now.objects, before.objects);
    }

    DebuggerText debugger;
    sim::UsbBus bus;
    sim::UsbDevice* device = nullptr;
    DescriptorFacts facts;
    PDRIVER_OBJECT driver = nullptr;
    UNICODE_STRING registryPath{};
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    Leaks before{};
};

// ---- the whole life of a device, per fixture ------------------------------------------

class DeviceLife : public EntryPath, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeviceLife, EntryStartRemoveUnload) {
    const sim::DeviceSpec spec = LoadFixtureSpec(GetParam());
    ASSERT_NO_FATAL_FAILURE(Plug(spec));
    ASSERT_FALSE(facts.streamingInterfaces.empty());

    // DriverEntry announced itself and handed the driver object to port class,
    // which now dispatches its IRPs and adds devices through the driver's AddDevice.
    EXPECT_EQ(debugger.Take(), std::vector<std::string>{"UsbAudio!DriverEntry\n"});
    EXPECT_EQ(driver->DriverExtension->AddDevice, &AddDevice);
    EXPECT_EQ(driver->DriverUnload, &DriverUnload);
    EXPECT_EQ(pc::StartRoutine(fdo), &StartDevice);
    EXPECT_FALSE(pc::IsStarted(fdo));

    ASSERT_EQ(pc::StartDevice(fdo), STATUS_SUCCESS);
    EXPECT_TRUE(pc::IsStarted(fdo));

    // Init ran against the device: configured with every streaming interface at
    // alternate setting 0, then the vendor value 0 sent to each of them.
    EXPECT_TRUE(device->IsConfigured());
    const std::vector<sim::ControlRecord> log = device->ControlLog();
    size_t configured = log.size(), firstVendor = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].bmRequestType == 0x00 && log[i].bRequest == 0x09 && log[i].wValue != 0)
            configured = i;
        if (log[i].bmRequestType == 0x41 && firstVendor == log.size())
            firstVendor = i;
    }
    ASSERT_LT(configured, log.size());
    EXPECT_LT(configured, firstVendor) << "the vendor value goes to a configured device";
    std::set<uint16_t> reached;
    for (const auto& request : VendorRequests(*device)) {
        EXPECT_EQ(request.first, 0u) << "interface " << request.second;
        reached.insert(request.second);
    }
    EXPECT_EQ(reached, facts.streamingInterfaces);
    for (uint16_t number : facts.streamingInterfaces)
        EXPECT_EQ(device->CurrentAlternate(static_cast<uint8_t>(number)), 0) << number;

    // One subdevice, "vornwave": a WaveCyclic port bound to the miniport from the
    // driver's factory, which was given the adapter and reports its description.
    EXPECT_EQ(gMiniport.created.load(), 1);
    EXPECT_EQ(gMiniport.inits.load(), 1);
    EXPECT_TRUE(IsEqualGUID(gMiniport.factoryClass, CLSID_PortWaveCyclic));
    ASSERT_NE(gMiniport.adapter, nullptr);
    EXPECT_EQ(pc::SubdeviceCount(fdo), 1u);
    PUNKNOWN port = pc::FindSubdevice(fdo, u"vornwave");
    ASSERT_NE(port, nullptr);
    PMINIPORTWAVECYCLIC portMiniport = nullptr;
    ASSERT_EQ(pc::PortMiniport(port)->QueryInterface(IID_IMiniportWaveCyclic,
                                                     reinterpret_cast<PVOID*>(&portMiniport)),
              STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR described = nullptr;
    EXPECT_EQ(portMiniport->GetDescription(&described), STATUS_SUCCESS);
    portMiniport->Release();
    const PCFILTER_DESCRIPTOR* filter = pc::PortFilterDescriptor(port);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter, gMiniport.adapter->GetFilterDescriptor());
    EXPECT_EQ(filter, described);
    EXPECT_EQ(pc::ValidateFilterDescriptor(filter), STATUS_SUCCESS);
    EXPECT_EQ(filter->PinCount, facts.terminals);

    // The adapter answers port class's power interface with itself.
    PADAPTERPOWERMANAGEMENT power = pc::PowerManagement(fdo);
    ASSERT_NE(power, nullptr);
    PADAPTERPOWERMANAGEMENT asked = nullptr;
    ASSERT_EQ(gMiniport.adapter->QueryInterface(IID_IAdapterPowerManagement,
                                                reinterpret_cast<PVOID*>(&asked)),
              STATUS_SUCCESS);
    EXPECT_EQ(asked, power);
    asked->Release();

    // Exactly one adapter object lives on, held by the port's miniport and the
    // power registration.
    EXPECT_EQ(plat_pool_live_count(plat_tag("PcCr")), before.pccr + 1);

    Remove();
    EXPECT_EQ(gMiniport.live.load(), 0);
    EXPECT_EQ(bus.InterfaceReferences(*device), 0);
    ExpectSameLeaks(Leaks::Now(), before);

    debugger.Take();
    driver->DriverUnload(driver);
    EXPECT_EQ(debugger.Take(), std::vector<std::string>{"UsbAudio!DriverUnload\n"});
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DeviceLife,
                         ::testing::Values("uac2-async-dac.dev", "uac1-headset.dev",
                                           "uac2-implicit-duplex.dev", "quirk-1686-00dd.dev"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c != '.'; ++c)
                                 name += isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

// ---- DriverUnload passes on to the unload routine port class left ----------------------

int gEarlierUnloads = 0;
void EarlierUnload(PDRIVER_OBJECT) {
    gEarlierUnloads++;
}

TEST_F(EntryPath, UnloadCallsTheRoutineEntryFoundAndPassesOnPortClassFailure) {
    // Port class refuses a driver object without an extension and leaves its
    // unload routine alone; DriverEntry still chains what it found there.
    PDRIVER_EXTENSION extension = driver->DriverExtension;
    driver->DriverExtension = nullptr;
    driver->DriverUnload = EarlierUnload;
    EXPECT_EQ(DriverEntry(driver, &registryPath), STATUS_INVALID_PARAMETER);
    driver->DriverExtension = extension;
    EXPECT_EQ(driver->DriverUnload, &DriverUnload);
    gEarlierUnloads = 0;
    driver->DriverUnload(driver);
    EXPECT_EQ(gEarlierUnloads, 1);
    EXPECT_EQ(debugger.Take(),
              (std::vector<std::string>{"UsbAudio!DriverEntry\n", "UsbAudio!DriverUnload\n"}));
}

// ---- several devices, one driver --------------------------------------------------------

// Two devices added before either starts: each start talks to its own
// hardware, whatever order the starts come in.
TEST_F(EntryPath, EachDeviceStartsAgainstItsOwnHardware) {
    for (bool firstStartsFirst : {true, false}) {
        SCOPED_TRACE(firstStartsFirst ? "first added starts first" : "second added starts first");
        sim::UsbBus twoDevices;
        sim::UsbDevice& one = twoDevices.AddDevice(LoadFixtureSpec("uac2-async-dac.dev"));
        sim::UsbDevice& two = twoDevices.AddDevice(LoadFixtureSpec("uac1-headset.dev"));
        PDEVICE_OBJECT pdos[2] = {twoDevices.DeviceObject(one), twoDevices.DeviceObject(two)};
        sim::UsbDevice* devices[2] = {&one, &two};
        ASSERT_EQ(DriverEntry(driver, &registryPath), STATUS_SUCCESS);
        PDEVICE_OBJECT fdos[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(driver->DriverExtension->AddDevice(driver, pdos[i]), STATUS_SUCCESS);
            fdos[i] = pc::FunctionalDevice(pdos[i]);
            ASSERT_NE(fdos[i], nullptr);
        }
        const int order[2] = {firstStartsFirst ? 0 : 1, firstStartsFirst ? 1 : 0};
        ASSERT_EQ(pc::StartDevice(fdos[order[0]]), STATUS_SUCCESS);
        EXPECT_TRUE(devices[order[0]]->IsConfigured());
        EXPECT_FALSE(devices[order[1]]->IsConfigured());
        ASSERT_EQ(pc::StartDevice(fdos[order[1]]), STATUS_SUCCESS);
        EXPECT_TRUE(devices[order[1]]->IsConfigured());
        // Each filter describes its own device's terminals.
        for (int i = 0; i < 2; ++i) {
            PUNKNOWN port = pc::FindSubdevice(fdos[i], u"vornwave");
            ASSERT_NE(port, nullptr);
            const PCFILTER_DESCRIPTOR* filter = pc::PortFilterDescriptor(port);
            ASSERT_NE(filter, nullptr);
            sim::DeviceSpec spec =
                LoadFixtureSpec(i == 0 ? "uac2-async-dac.dev" : "uac1-headset.dev");
            EXPECT_EQ(filter->PinCount, ReadFacts(spec.configuration).terminals) << i;
        }
        for (PDEVICE_OBJECT f : fdos)
            EXPECT_EQ(pc::RemoveDevice(f), STATUS_SUCCESS);
        driver->DriverUnload(driver);
    }
}

// The driver's event-tracing provider is registered by a successful entry and
// unregistered by the unload; a failed entry leaves none behind. A session
// enabling it reaches the driver.
TEST_F(EntryPath, TraceProviderLivesFromEntryToUnload) {
    const GUID provider = {
        0x8EF416CF, 0x0A56, 0x4050, {0x87, 0x14, 0x32, 0x76, 0x26, 0xA0, 0x34, 0xDB}};
    const ULONG before = plat_etw_registrations(&provider);
    ASSERT_EQ(DriverEntry(driver, &registryPath), STATUS_SUCCESS);
    EXPECT_EQ(plat_etw_registrations(&provider), before + 1);
    EXPECT_EQ(TraceSessionLevels(), 0u);
    EXPECT_GE(plat_etw_enable(&provider, TRUE, 4, 0x803), 1u);
    EXPECT_EQ(TraceSessionLevels(), 0x803u);
    plat_etw_enable(&provider, FALSE, 0, 0);
    EXPECT_EQ(TraceSessionLevels(), 0u);
    driver->DriverUnload(driver);
    EXPECT_EQ(plat_etw_registrations(&provider), before);

    PDRIVER_EXTENSION extension = driver->DriverExtension;
    driver->DriverExtension = nullptr;
    driver->DriverUnload = nullptr;
    EXPECT_EQ(DriverEntry(driver, &registryPath), STATUS_INVALID_PARAMETER);
    driver->DriverExtension = extension;
    EXPECT_EQ(plat_etw_registrations(&provider), before);
    driver->DriverUnload(driver);
    EXPECT_EQ(plat_etw_registrations(&provider), before);
}

// ---- starts that fail leave nothing behind ---------------------------------------------

struct FailingStart {
    const char* name;
    const char* fixture;
    std::vector<sim::FaultRule> faults;
    NTSTATUS factoryResult;  // what the miniport factory answers
    NTSTATUS miniportInit;   // what the miniport's Init answers
    bool vendorRequestsSeen; // Init got as far as the vendor value
    bool factoryCalled;      // the start got as far as the subdevice
    NTSTATUS expected;       // 0 = any failure
    NTSTATUS retry;          // the next start, faults spent and the miniport willing
};

std::ostream& operator<<(std::ostream& os, const FailingStart& c) {
    return os << c.name;
}

sim::FaultRule Nth(uint32_t n) {
    sim::FaultRule rule;
    rule.nth = n;
    return rule;
}
sim::FaultRule VendorStall() {
    sim::FaultRule rule;
    rule.bmRequestType = 0x41;
    rule.bRequest = 0x00;
    return rule;
}
sim::FaultRule GoneAtSetConfiguration() {
    sim::FaultRule rule;
    rule.bmRequestType = 0x00;
    rule.bRequest = 0x09;
    rule.action = sim::FaultAction::RemoveDevice;
    return rule;
}

std::vector<FailingStart> FailingStarts() {
    const NTSTATUS ok = STATUS_SUCCESS;
    return {
        // The audio-class layer refuses the graph: an unconnected processing unit last.
        {"refused_processing_unit",
         "uac1-processing-unit.dev",
         {},
         ok,
         ok,
         false,
         false,
         STATUS_NOT_IMPLEMENTED,
         STATUS_NOT_IMPLEMENTED},
        {"first_descriptor_read_stalls",
         "uac2-async-dac.dev",
         {Nth(1)},
         ok,
         ok,
         false,
         false,
         0,
         ok},
        {"vendor_value_stalls", "uac2-async-dac.dev", {VendorStall()}, ok, ok, true, false, 0, ok},
        {"miniport_factory_refuses",
         "uac2-async-dac.dev",
         {},
         STATUS_INSUFFICIENT_RESOURCES,
         ok,
         true,
         true,
         STATUS_INSUFFICIENT_RESOURCES,
         ok},
        {"miniport_init_refuses",
         "uac1-headset.dev",
         {},
         ok,
         STATUS_DEVICE_DATA_ERROR,
         true,
         true,
         STATUS_DEVICE_DATA_ERROR,
         ok},
    };
}

class FailedStart : public EntryPath, public ::testing::WithParamInterface<FailingStart> {};

TEST_P(FailedStart, LeavesNothingAndTheNextStartDecides) {
    const FailingStart& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Plug(LoadFixtureSpec(c.fixture)));
    for (const sim::FaultRule& rule : c.faults)
        device->AddFault(rule);
    gMiniport.factoryResult = c.factoryResult;
    gMiniport.initResult = c.miniportInit;

    NTSTATUS status = pc::StartDevice(fdo);
    EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
    if (c.expected != 0) {
        EXPECT_EQ(status, c.expected);
    }
    EXPECT_EQ(!VendorRequests(*device).empty(), c.vendorRequestsSeen);
    EXPECT_EQ(gMiniport.factoryClass != GUID{}, c.factoryCalled);
    ExpectNothingOfTheAdapter();

    // A second start on the same device object: the device's verdict, not
    // anything left over from the first attempt.
    gMiniport.factoryResult = STATUS_SUCCESS;
    gMiniport.initResult = STATUS_SUCCESS;
    EXPECT_EQ(pc::StartDevice(fdo), c.retry);
    EXPECT_EQ(pc::IsStarted(fdo), NT_SUCCESS(c.retry));
    EXPECT_EQ(pc::SubdeviceCount(fdo), NT_SUCCESS(c.retry) ? 1u : 0u);

    Remove();
    EXPECT_EQ(gMiniport.live.load(), 0);
    ExpectSameLeaks(Leaks::Now(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStart, ::testing::ValuesIn(FailingStarts()),
                         [](const ::testing::TestParamInfo<FailingStart>& info) {
                             return std::string(info.param.name);
                         });

// The device goes away while the start configures it.
TEST_F(EntryPath, DeviceGoneDuringStartFailsItCleanly) {
    ASSERT_NO_FATAL_FAILURE(Plug(LoadFixtureSpec("uac2-async-dac.dev")));
    device->AddFault(GoneAtSetConfiguration());
    EXPECT_FALSE(NT_SUCCESS(pc::StartDevice(fdo)));
    ExpectNothingOfTheAdapter();
    Remove();
    ExpectSameLeaks(Leaks::Now(), before);
}

// Every allocation of the start path, failed in turn. A failure either fails
// the start and takes back everything taken, or is one the driver can do
// without (a smaller IRP pool) and the start succeeds; the device is then
// stopped, which must release the adapter as fully.
TEST_F(EntryPath, EachAllocationFailureFailsTheStartCleanly) {
    ASSERT_NO_FATAL_FAILURE(Plug(LoadFixtureSpec("uac1-headset.dev")));
    ULONG failedStarts = 0;
    ULONG skip = 0;
    for (; skip < 2000 && !HasFailure(); ++skip) {
        SCOPED_TRACE(skip);
        plat_fail_allocations(skip, 1);
        NTSTATUS status = pc::StartDevice(fdo);
        const bool injected = plat_failed_allocations() > 0;
        plat_fail_allocations(0, 0);
        if (!injected) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(pc::SubdeviceCount(fdo), 1u);
            ASSERT_EQ(pc::StopDevice(fdo), STATUS_SUCCESS);
        } else {
            failedStarts++;
        }
        ExpectNothingOfTheAdapter();
    }
    EXPECT_TRUE(pc::IsStarted(fdo));
    EXPECT_GT(failedStarts, 10u) << "the start path allocates more than that";
    Remove();
    ExpectSameLeaks(Leaks::Now(), before);
}

} // namespace
