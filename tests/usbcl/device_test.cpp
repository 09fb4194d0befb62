// The USB core layer against the simulated bus: start-up and its failures,
// malformed descriptor sets, configuration, alternate settings and pipes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <plat/kernel.h>

#include "tests/support/fake_lower.h"
#include "sim/source/fixture.h"
#include "sim/usb/descriptor_builder.h"
#include "sim/usb/usb_bus.h"
#include "usbcl.h"
#include "tests/support/fixtures.h"

namespace {

using ta_test::LoadFixtureSpec;

using ta_test::FakeLower;

// Concrete core layer for these tests: it ignores every URB completion it is told of, so results
// are seen only through the simulated bus, the core's getters and the callback given to
// TransferAsync.
class Core : public CUSBCL {
public:
    void OnUrbComplete(NTSTATUS, PURB, UrbContext*) override {}
};

// A minimal valid device: one vendor interface with an isochronous IN endpoint.
sim::DeviceSpec SmallSpec(const std::vector<uint8_t>& configuration) {
    sim::DeviceSpec spec;
    spec.name = "small";
    spec.highSpeed = false;
    spec.deviceDescriptor = sim::MakeDeviceDescriptor(0x1234, 0x5678);
    spec.configuration = configuration;
    spec.strings[1] = u"Maker";
    spec.strings[2] = u"Small";
    return spec;
}

// Interface 0 has a zero-endpoint alternate 0 and an alternate 1 with one endpoint, 0x81,
// attributes 0x05, 192-byte packets and interval 1. The third Interface argument is the declared
// endpoint count.
std::vector<uint8_t> SmallConfiguration() {
    return sim::ConfigBuilder()
        .Interface(0, 0, 0, 0xFF, 0)
        .Interface(0, 1, 1, 0xFF, 0)
        .Endpoint(0x81, 0x05, 192, 1)
        .Build();
}

// Every test must leave no pool allocation under USBCL_POOL_TAG, the same number of live IRPs it
// started with, and no bus interface reference. Loop tests call SetUp and TearDown once per case
// to get these checks for each case.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Records the IRP count rather than requiring zero, because the bus may hold IRPs of its
        // own; pool memory under the core's tag must start at zero.
        irpsBefore = plat_irp_live_count();
        ASSERT_EQ(plat_pool_live_count(USBCL_POOL_TAG), 0u);
    }
    void TearDown() override {
        // The core is deleted before the leak checks, so its destructor must already have returned
        // pool memory, IRPs and the bus interface. Deleting a null core, as in the framework's
        // final TearDown after a loop, does nothing.
        delete core;
        core = nullptr;
        EXPECT_EQ(plat_pool_live_count(USBCL_POOL_TAG), 0u) << "pool left behind";
        EXPECT_EQ(plat_irp_live_count(), irpsBefore) << "IRPs left behind";
        // A test that never added a bus device leaves device null and skips the interface check.
        if (device) {
            EXPECT_EQ(bus.InterfaceReferences(*device), 0) << "bus interface still referenced";
        }
    }
    // An irpPoolSize of 0 asks for the default pool, which the first test expects to be 10.
    NTSTATUS Start(const sim::DeviceSpec& spec, ULONG irpPoolSize = 0) {
        device = &bus.AddDevice(spec);
        core = new Core;
        return core->Initialize(bus.DeviceObject(*device), irpPoolSize);
    }
    // CreateInterfaceList overwrites count; the list is freed by the caller after the request
    // whatever the status, since the core does not keep it. A failed list allocation is reported
    // as STATUS_INSUFFICIENT_RESOURCES.
    NTSTATUS Configure() {
        LONG count = -1;
        PUSBD_INTERFACE_LIST_ENTRY list = core->CreateInterfaceList(&count);
        if (!list)
            return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS status = core->ConfigurationRequest(list, count);
        ExFreePool(list);
        return status;
    }

    sim::UsbBus bus;
    sim::UsbDevice* device = nullptr;
    Core* core = nullptr;
    SIZE_T irpsBefore = 0;
};

// Start-up must send exactly five standard GET_DESCRIPTOR reads (bmRequestType 0x80, bRequest
// 0x06, high byte of wValue the descriptor type): the 18-byte device descriptor, the 9-byte
// configuration header, the whole configuration at its announced length, then string descriptor 0
// twice. Both string reads are 4 bytes because this fixture lists one language, so the header read
// already covers the list.
TEST_F(DeviceTest, StartUpReadsDescriptorsInOrder) {
    sim::DeviceSpec spec = LoadFixtureSpec("uac2-async-dac.dev");
    ASSERT_EQ(Start(spec), STATUS_SUCCESS);
    EXPECT_TRUE(core->IsHighSpeed());
    EXPECT_EQ(memcmp(core->GetDeviceDescriptor(), spec.deviceDescriptor.data(), 18), 0);
    ASSERT_EQ(core->GetConfigurationLength(), spec.configuration.size());
    EXPECT_EQ(memcmp(core->GetConfigurationDescriptor(), spec.configuration.data(),
                     spec.configuration.size()),
              0);
    ASSERT_NE(core->GetLanguageIds(), nullptr);
    EXPECT_EQ(core->GetLanguageIds()->bLength, 4);
    EXPECT_EQ(core->GetLanguageIds()->bString[0], 0x0409);
    EXPECT_EQ(core->GetIrpPoolCount(), 10u) << "irpPoolSize 0 means 10";

    struct Read {
        uint16_t wValue;
        uint16_t wLength;
    };
    const Read expected[] = {{0x0100, 18},
                             {0x0200, 9},
                             {0x0200, (uint16_t)spec.configuration.size()},
                             {0x0300, 4},
                             {0x0300, 4}};
    std::vector<sim::ControlRecord> log = device->ControlLog();
    ASSERT_EQ(log.size(), 5u);
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(log[i].bmRequestType, 0x80);
        EXPECT_EQ(log[i].bRequest, 0x06);
        EXPECT_EQ(log[i].wValue, expected[i].wValue);
        EXPECT_EQ(log[i].wIndex, 0);
        EXPECT_EQ(log[i].wLength, expected[i].wLength);
    }

    // The current frame has to come from the bus through the interface kept after start-up.
    ULONG frame = 0;
    EXPECT_EQ(core->QueryCurrentFrame(&frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, bus.CurrentFrame());

    // The speed query's interface is released at once; the kept one on destruction.
    EXPECT_EQ(bus.InterfaceReferences(*device), 1);
    ASSERT_EQ(core->GetBusInterface(), STATUS_SUCCESS);
    // Asking for the bus interface again leaves the count at 1, so a core that already holds the
    // interface takes no second reference.
    EXPECT_EQ(bus.InterfaceReferences(*device), 1);
}

// A nonzero irpPoolSize is taken as given, and the small spec reports full speed.
TEST_F(DeviceTest, FullSpeedDeviceAndIrpPoolSize) {
    ASSERT_EQ(Start(SmallSpec(SmallConfiguration()), 3), STATUS_SUCCESS);
    EXPECT_FALSE(core->IsHighSpeed());
    EXPECT_EQ(core->GetIrpPoolCount(), 3u);
}

// One start-up fault and its outcome. requests is compared with the control log, so it also counts
// the request that failed.
struct FaultCase {
    const char* name;
    sim::FaultRule rule;
    NTSTATUS expected; // 0: any failure
    size_t requests;   // control requests sent before start-up gave up
};

// The nth control request, counted from 1 in the order traced above, delivers only length bytes.
// In the cases below the core answers every such short read with STATUS_NOT_SUPPORTED.
sim::FaultRule ShortRead(uint32_t nth, uint16_t length) {
    sim::FaultRule rule;
    rule.nth = nth;
    rule.action = sim::FaultAction::ShortTransfer;
    rule.shortLength = length;
    return rule;
}

// Matches GET_DESCRIPTOR reads with the given wValue, with the action left at its default. The
// cases expect only some failure status from it, not a particular one.
sim::FaultRule StallOf(uint16_t wValue) {
    sim::FaultRule rule;
    rule.bRequest = 0x06;
    rule.wValue = wValue;
    rule.times = -1;
    return rule;
}

// Traced on the small device: a stall on 0x0300 hits the fourth request, the language header, so
// four requests are logged and none after it. A short third read, one byte under the configuration
// size, stops at three.
TEST_F(DeviceTest, StartUpFailures) {
    const std::vector<uint8_t> configuration = SmallConfiguration();
    const FaultCase cases[] = {
        {"short device descriptor", ShortRead(1, 8), STATUS_NOT_SUPPORTED, 1},
        {"short configuration header", ShortRead(2, 4), STATUS_NOT_SUPPORTED, 2},
        {"short configuration read", ShortRead(3, (uint16_t)(configuration.size() - 1)),
         STATUS_NOT_SUPPORTED, 3},
        {"short language header", ShortRead(4, 2), STATUS_NOT_SUPPORTED, 4},
        {"short language list", ShortRead(5, 2), STATUS_NOT_SUPPORTED, 5},
        {"device descriptor stalls", StallOf(0x0100), 0, 1},
        {"configuration stalls", StallOf(0x0200), 0, 2},
        {"no string descriptor 0", StallOf(0x0300), 0, 4},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework already ran SetUp once; calling it here re-records the IRP count and
        // re-checks that no pool is left from the previous case.
        SetUp();
        // Start is not used, because the fault must be added after the device exists and before
        // Initialize sends its first request.
        device = &bus.AddDevice(SmallSpec(configuration));
        device->AddFault(c.rule);
        core = new Core;
        NTSTATUS status = core->Initialize(bus.DeviceObject(*device), 0);
        if (c.expected)
            EXPECT_EQ(status, c.expected);
        else
            EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
        EXPECT_EQ(device->ControlLog().size(), c.requests);
        TearDown();
        // Clearing device makes the framework's final TearDown skip the interface check for a
        // device the loop already checked.
        device = nullptr;
    }
}

// With no language IDs and no strings, start-up must fail; the test pins no particular status.
TEST_F(DeviceTest, DeviceWithoutLanguageIdsFailsToStart) {
    sim::DeviceSpec spec = SmallSpec(SmallConfiguration());
    spec.languageIds.clear();
    spec.strings.clear();
    EXPECT_FALSE(NT_SUCCESS(Start(spec)));
}

TEST_F(DeviceTest, BusInterfaceQueryFailureStopsStartUp) {
    // A lower device that answers no PnP request: the query's status comes back
    // and no descriptor is read.
    FakeLower lower;
    // No bus device is used, so device stays null and TearDown checks only pool and IRPs.
    core = new Core;
    NTSTATUS status = core->Initialize(lower.Device(), 2);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_TRUE(lower.seen.empty());
    ULONG frame = 0;
    // After a start-up that never got a bus interface, the frame query fails with
    // STATUS_UNSUCCESSFUL.
    EXPECT_EQ(core->QueryCurrentFrame(&frame), STATUS_UNSUCCESSFUL);
}

struct MalformedCase {
    const char* name;
    std::vector<uint8_t> configuration;
    NTSTATUS expected;
};

// Writes wTotalLength little-endian into bytes 2 and 3 of the configuration header, on a copy:
// 0x0123 becomes bytes 0x23 and 0x01.
std::vector<uint8_t> WithTotalLength(std::vector<uint8_t> bytes, uint16_t total) {
    bytes[2] = (uint8_t)total;
    bytes[3] = (uint8_t)(total >> 8);
    return bytes;
}

// Descriptor sets a device might deliver. None may make the core layer read
// outside its buffer (run under ASan); each fails start-up with a clear status.
std::vector<MalformedCase> MalformedCases() {
    // Every case below builds on this layout: a 9-byte configuration header, two interface
    // descriptors and a 7-byte endpoint last.
    const std::vector<uint8_t> good = SmallConfiguration();
    std::vector<MalformedCase> cases;
    cases.push_back(
        {"wTotalLength below the header", WithTotalLength(good, 5), STATUS_DEVICE_DATA_ERROR});
    cases.push_back({"wTotalLength 0", WithTotalLength(good, 0), STATUS_DEVICE_DATA_ERROR});
    // The device delivers fewer bytes than the header announces.
    cases.push_back({"wTotalLength beyond the data", WithTotalLength(good, good.size() + 20),
                     STATUS_NOT_SUPPORTED});
    // The header cuts the set inside the endpoint descriptor.
    cases.push_back({"wTotalLength inside a descriptor", WithTotalLength(good, good.size() - 3),
                     STATUS_DEVICE_DATA_ERROR});
    // A configuration header must be 9 bytes long; 4 is refused.
    std::vector<uint8_t> header = good;
    header[0] = 4;
    cases.push_back({"header bLength 4", header, STATUS_DEVICE_DATA_ERROR});
    std::vector<uint8_t> type = good;
    // Descriptor type 0x04 marks an interface, not a configuration, so the header is refused.
    type[1] = 0x04;
    cases.push_back({"header of the wrong type", type, STATUS_DEVICE_DATA_ERROR});
    // A zero bLength descriptor would never advance a walk that steps by bLength, so it must be
    // refused rather than looped on.
    cases.push_back({"bLength 0",
                     sim::ConfigBuilder()
                         .Interface(0, 0, 0, 0xFF, 0)
                         .Raw({0x00, 0x24, 0x01, 0x02})
                         .Interface(0, 1, 0, 0xFF, 0)
                         .Build(),
                     STATUS_DEVICE_DATA_ERROR});
    // One byte cannot hold even the length and type fields of a descriptor.
    cases.push_back({"bLength 1",
                     sim::ConfigBuilder().Interface(0, 0, 0, 0xFF, 0).Raw({0x01, 0x24}).Build(),
                     STATUS_DEVICE_DATA_ERROR});
    // bLength 0x20 claims 32 bytes where only 5 remain in the set.
    cases.push_back({"descriptor past the end",
                     sim::ConfigBuilder()
                         .Interface(0, 0, 0, 0xFF, 0)
                         .Raw({0x20, 0x24, 0x01, 0x00, 0x02})
                         .Build(),
                     STATUS_DEVICE_DATA_ERROR});
    // A trailing single byte is too short to be a descriptor.
    cases.push_back({"stray last byte",
                     sim::ConfigBuilder().Interface(0, 0, 0, 0xFF, 0).Raw({0x09}).Build(),
                     STATUS_DEVICE_DATA_ERROR});
    // Interface descriptors need 9 bytes and endpoint descriptors 7, so bLength 5 and bLength 4
    // below are both too short.
    cases.push_back({"truncated interface descriptor",
                     sim::ConfigBuilder().Raw({0x05, 0x04, 0x00, 0x00, 0x01}).Build(),
                     STATUS_DEVICE_DATA_ERROR});
    cases.push_back(
        {"truncated endpoint descriptor",
         sim::ConfigBuilder().Interface(0, 0, 1, 0xFF, 0).Raw({0x04, 0x05, 0x81, 0x05}).Build(),
         STATUS_DEVICE_DATA_ERROR});
    // Alternate 1 declares two endpoints but the next interface follows after one. The last case
    // declares one endpoint and the set simply ends.
    cases.push_back({"fewer endpoints than declared",
                     sim::ConfigBuilder()
                         .Interface(0, 0, 0, 0xFF, 0)
                         .Interface(0, 1, 2, 0xFF, 0)
                         .Endpoint(0x81, 0x05, 192, 1)
                         .Interface(1, 0, 0, 0xFF, 0)
                         .Build(),
                     STATUS_DEVICE_DATA_ERROR});
    cases.push_back({"last interface lacks its endpoint",
                     sim::ConfigBuilder().Interface(0, 0, 1, 0xFF, 0).Build(),
                     STATUS_DEVICE_DATA_ERROR});
    return cases;
}

// Each malformed set must fail with its status and must leave no configuration descriptor held. No
// string descriptor read follows, so checking stops at the configuration step.
TEST_F(DeviceTest, MalformedConfigurationDescriptors) {
    for (const MalformedCase& c : MalformedCases()) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(Start(SmallSpec(c.configuration)), c.expected);
        EXPECT_EQ(core->GetConfigurationDescriptor(), nullptr);
        // Nothing after the configuration step was asked for.
        for (const sim::ControlRecord& r : device->ControlLog())
            EXPECT_NE(r.wValue, 0x0300);
        TearDown();
        device = nullptr;
    }
}

// Each spoiled device descriptor must stop start-up after the first request. A correct bLength of
// 8 on an 8-byte reply still counts as a short read, STATUS_NOT_SUPPORTED. A bad length or type in
// a full reply is STATUS_DEVICE_DATA_ERROR.
TEST_F(DeviceTest, MalformedDeviceDescriptors) {
    struct Case {
        const char* name;
        void (*spoil)(std::vector<uint8_t>& descriptor);
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"bLength 0", [](std::vector<uint8_t>& d) { d[0] = 0; }, STATUS_DEVICE_DATA_ERROR},
        {"bLength 17", [](std::vector<uint8_t>& d) { d[0] = 17; }, STATUS_DEVICE_DATA_ERROR},
        {"wrong type", [](std::vector<uint8_t>& d) { d[1] = 0x02; }, STATUS_DEVICE_DATA_ERROR},
        {"only 8 bytes",
         [](std::vector<uint8_t>& d) {
             d.resize(8);
             d[0] = 8;
         },
         STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::DeviceSpec spec = SmallSpec(SmallConfiguration());
        c.spoil(spec.deviceDescriptor);
        EXPECT_EQ(Start(spec), c.expected);
        EXPECT_EQ(device->ControlLog().size(), 1u)
            << "start-up went on after the device descriptor";
        TearDown();
        device = nullptr;
    }
}

// The list holds one entry per interface of the fixture, in interface-number order, each at
// alternate 0, and one more entry with a null descriptor. Because those settings have no
// endpoints, configuring opens no pipes.
TEST_F(DeviceTest, ConfigurationSelectsAlternateZeroOfEveryInterface) {
    sim::DeviceSpec spec = LoadFixtureSpec("uac2-async-dac.dev");
    ASSERT_EQ(Start(spec), STATUS_SUCCESS);
    LONG count = -1;
    PUSBD_INTERFACE_LIST_ENTRY list = core->CreateInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 3);
    for (LONG i = 0; i < count; ++i) {
        ASSERT_NE(list[i].InterfaceDescriptor, nullptr);
        EXPECT_EQ(list[i].InterfaceDescriptor->bInterfaceNumber, i);
        EXPECT_EQ(list[i].InterfaceDescriptor->bAlternateSetting, 0);
    }
    EXPECT_EQ(list[count].InterfaceDescriptor, nullptr) << "terminating entry";
    ASSERT_EQ(core->ConfigurationRequest(list, count), STATUS_SUCCESS);
    ExFreePool(list);

    EXPECT_TRUE(device->IsConfigured());
    EXPECT_NE(core->GetConfigurationHandle(), nullptr);
    ASSERT_EQ(core->GetInterfaceCount(), 3);
    for (LONG i = 0; i < 3; ++i) {
        PUSBD_INTERFACE_INFORMATION info = core->GetInterfaceInfo(i);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->InterfaceNumber, i);
        EXPECT_EQ(info->AlternateSetting, 0);
        EXPECT_EQ(info->NumberOfPipes, 0u); // zero-bandwidth settings
    }
    EXPECT_EQ(core->FindPipe(0x01), nullptr);
}

// Alternate 1 of interface 1 opens two isochronous pipes, data OUT 0x01 and its 4-byte feedback IN
// 0x81; alternate 0 closes them again and alternate 2 opens 0x01 once more.
TEST_F(DeviceTest, SelectAlternateFillsThePipes) {
    ASSERT_EQ(Start(LoadFixtureSpec("uac2-async-dac.dev")), STATUS_SUCCESS);
    ASSERT_EQ(Configure(), STATUS_SUCCESS);

    ASSERT_EQ(core->SelectAlternate(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(device->CurrentAlternate(1), 1);
    PUSBD_INTERFACE_INFORMATION info = core->GetInterfaceInfo(1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->AlternateSetting, 1);
    ASSERT_EQ(info->NumberOfPipes, 2u);
    PUSBD_PIPE_INFORMATION data = core->FindPipe(0x01);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(data->MaximumPacketSize, 3 * 1024); // high-bandwidth: 3 transactions
    EXPECT_EQ(data->Interval, 4);
    EXPECT_NE(data->PipeHandle, nullptr);
    PUSBD_PIPE_INFORMATION feedback = core->FindPipe(0x81);
    ASSERT_NE(feedback, nullptr);
    EXPECT_EQ(feedback->MaximumPacketSize, 4);

    // Unknown interface or alternate setting: refused, the old pipes stay.
    EXPECT_EQ(core->SelectAlternate(9, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(core->SelectAlternate(1, 9), STATUS_INVALID_PARAMETER);
    // Same pointers: a refused selection keeps the existing interface information and pipe entries
    // in place rather than rebuilding them.
    EXPECT_EQ(core->GetInterfaceInfo(1), info);
    EXPECT_EQ(core->FindPipe(0x01), data);
    EXPECT_EQ(device->CurrentAlternate(1), 1);

    // Back to zero bandwidth: the pipes are gone.
    ASSERT_EQ(core->SelectAlternate(1, 0), STATUS_SUCCESS);
    EXPECT_EQ(core->GetInterfaceInfo(1)->NumberOfPipes, 0u);
    EXPECT_EQ(core->FindPipe(0x01), nullptr);

    // Pipe requests reach the device for an open pipe.
    ASSERT_EQ(core->SelectAlternate(1, 2), STATUS_SUCCESS);
    PUSBD_PIPE_INFORMATION pipe = core->FindPipe(0x01);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(core->ResetPipe(pipe), STATUS_SUCCESS);
    EXPECT_EQ(core->AbortPipe(pipe), STATUS_SUCCESS);
    EXPECT_TRUE(device->Violations().empty());
}

// Both interfaces use endpoint 0x81; the pipe found must be the one in interface 1, told apart by
// its 32-byte packets.
TEST_F(DeviceTest, FindPipePrefersTheLaterInterface) {
    std::vector<uint8_t> configuration = sim::ConfigBuilder()
                                             .Interface(0, 0, 1, 0xFF, 0)
                                             .Endpoint(0x81, 0x03, 16, 4)
                                             .Interface(1, 0, 1, 0xFF, 0)
                                             .Endpoint(0x81, 0x03, 32, 4)
                                             .Build();
    ASSERT_EQ(Start(SmallSpec(configuration)), STATUS_SUCCESS);
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    PUSBD_PIPE_INFORMATION pipe = core->FindPipe(0x81);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe, &core->GetInterfaceInfo(1)->Pipes[0]);
    EXPECT_EQ(pipe->MaximumPacketSize, 32);
}

TEST_F(DeviceTest, ConfigurationRequestFailureAndBadArguments) {
    ASSERT_EQ(Start(SmallSpec(SmallConfiguration())), STATUS_SUCCESS);
    LONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = core->CreateInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    // Argument checks come before any request: a null list, or a count larger than the list holds,
    // is refused and no interface information is stored.
    EXPECT_EQ(core->ConfigurationRequest(NULL, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(core->ConfigurationRequest(list, count + 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(core->GetInterfaceCount(), 0);

    // Once the device is gone, the request fails on the bus and the interface count stays 0. The
    // list is still the caller's to free.
    device->Remove();
    EXPECT_FALSE(NT_SUCCESS(core->ConfigurationRequest(list, count)));
    EXPECT_EQ(core->GetInterfaceCount(), 0);
    ExFreePool(list);
}

TEST_F(DeviceTest, StringDescriptorsThroughTheDevice) {
    ASSERT_EQ(Start(LoadFixtureSpec("uac2-async-dac.dev")), STATUS_SUCCESS);
    UCHAR buffer[256] = {};
    ULONG got = 0;
    // 255 is the most a one-byte bLength can describe. For the 20-character fixture string the
    // reply is 2 + 2 × 20 = 42 bytes, and bLength must equal it.
    ASSERT_EQ(core->GetStringDescriptor(4, 0x0409, buffer, 255, &got), STATUS_SUCCESS);
    std::u16string expected = u"Vorn USB Audio [DSD]";
    EXPECT_EQ(got, 2 + 2 * expected.size());
    EXPECT_EQ(buffer[0], got);
    EXPECT_EQ(buffer[1], USB_STRING_DESCRIPTOR_TYPE);
    std::u16string text;
    // Characters are UTF-16 little-endian pairs after the 2-byte header.
    for (ULONG i = 2; i + 1 < got; i += 2)
        text += (char16_t)(buffer[i] | (buffer[i + 1] << 8));
    EXPECT_EQ(text, expected);
}

TEST_F(DeviceTest, ClassRequestsReachTheDevice) {
    ASSERT_EQ(Start(LoadFixtureSpec("uac2-async-dac.dev")), STATUS_SUCCESS);
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    // Clearing the log leaves only the class request to inspect.
    device->ClearControlLog();
    // Class 2.0 clock source 41 (0x29) CUR sampling frequency on the AC interface.
    UCHAR rate[4] = {};
    ASSERT_EQ(core->ControlRequest(0xA1, 0x01, 0x0100, 0x2900, 4, rate), STATUS_SUCCESS);
    std::vector<sim::ControlRecord> log = device->ControlLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bmRequestType, 0xA1);
    EXPECT_EQ(log[0].wIndex, 0x2900);
    EXPECT_EQ(log[0].wLength, 4);
    // Little-endian 32-bit rate: bytes 0x80 0xBB 0x00 0x00 give 48000.
    uint32_t value = rate[0] | (rate[1] << 8) | (rate[2] << 16) | ((uint32_t)rate[3] << 24);
    EXPECT_EQ(value, device->ClockRate(0x29).value());
    // A request the device does not know stalls and fails.
    EXPECT_FALSE(NT_SUCCESS(core->ControlRequest(0xA1, 0x01, 0x0100, 0x6300, 4, rate)));
}

TEST_F(DeviceTest, AsynchronousCaptureThroughTheBus) {
    ASSERT_EQ(Start(LoadFixtureSpec("uac2-async-dac.dev")), STATUS_SUCCESS);
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    // The capture interface of the fixture is interface 2.
    ASSERT_EQ(core->SelectAlternate(2, 1), STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION info = core->GetInterfaceInfo(2);
    ASSERT_NE(info, nullptr);
    ASSERT_GE(info->NumberOfPipes, 1u);
    PUSBD_PIPE_INFORMATION pipe = &info->Pipes[0];
    ASSERT_EQ(pipe->PipeType, UsbdPipeTypeIsochronous);
    ASSERT_TRUE(pipe->EndpointAddress & 0x80);
    ULONG m = pipe->MaximumPacketSize;
    // Room for eight packets at the pipe's maximum size.
    std::vector<UCHAR> buffer(8 * m);
    struct Result {
        int calls = 0;
        NTSTATUS status = 0;
        ULONG bytes = 0;
    } result;
    // Without captures the lambda converts to a plain function pointer, so the result travels
    // through the context argument.
    auto callback = [](NTSTATUS status, ULONG bytes, PVOID context) {
        Result* r = (Result*)context;
        ++r->calls;
        r->status = status;
        r->bytes = bytes;
    };
    ULONG frame = 0;
    ASSERT_EQ(core->QueryCurrentFrame(&frame), STATUS_SUCCESS);
    // The transfer is asked to start two frames after the current one. It must stay pending on the
    // bus until the test completes it.
    ASSERT_EQ(core->TransferAsync(pipe, buffer.data(), (ULONG)buffer.size(), TRUE, callback,
                                  &result, frame + 2),
              STATUS_SUCCESS);
    ASSERT_EQ(device->PendingCount(pipe->EndpointAddress), 1u);
    // The simulated device returns 24 bytes in every packet, each filled with its packet number
    // plus one.
    ASSERT_TRUE(device->CompletePending(pipe->EndpointAddress, [&](URB& urb) {
        struct _URB_ISOCH_TRANSFER& iso = urb.UrbIsochronousTransfer;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            iso.IsoPacket[i].Length = 24;
            memset((UCHAR*)iso.TransferBuffer + iso.IsoPacket[i].Offset, (int)(i + 1), 24);
        }
        return (USBD_STATUS)USBD_STATUS_SUCCESS;
    }));
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // The callback runs once with the sum of the packet lengths, 8 × 24 = 192.
    EXPECT_EQ(result.bytes, 8u * 24);
    for (ULONG i = 0; i < 8; ++i)
        EXPECT_EQ(buffer[i * 24], i + 1);
    EXPECT_TRUE(device->Violations().empty());
}

} // namespace
