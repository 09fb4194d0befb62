// Adapter start-up against the simulated bus and devices: start, configure, the
// device-mode vendor value, the filter description, and what depends on them.
#include "adapter.h"
#include "filter.h"
#include "streaming.h"

#include "sim/source/fixture.h"
#include "sim/usb/usb_bus.h"
#include "sim/usb/usb_device.h"

#include <plat/kernel.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "tests/support/fixtures.h"

namespace {

using ta_test::LoadFixtureSpec;

// Vendor requests the device saw: (wValue, wIndex) in order.
std::vector<std::pair<uint16_t, uint16_t>> VendorValues(const sim::UsbDevice& device) {
    // Keeps only requests whose bmRequestType 0x41 marks a host-to-device vendor request to an
    // interface, and whose bRequest is 0. The pairs keep the log's order, so a test can compare
    // the whole sequence, and a log without such requests gives an empty vector.
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const sim::ControlRecord& r : device.ControlLog())
        if (r.bmRequestType == 0x41 && r.bRequest == 0x00)
            out.push_back({r.wValue, r.wIndex});
    return out;
}

// Each test gets a fresh registry, driver object and fdo. TearDown then requires the live
// allocation counts under both pool tags to be back at their SetUp values, so anything an adapter
// leaves allocated fails the test.
class AdapterInit : public ::testing::Test {
protected:
    void SetUp() override {
        plat_registry_clear();
        usbaBefore = plat_pool_live_count(USBCL_POOL_TAG);
        pccrBefore = plat_pool_live_count(ADAPTER_PCCR_TAG);
        driver = plat_create_driver_object(u"\\Driver\\adapterinit");
        ASSERT_EQ(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        // The adapter goes first because Init was handed this fdo, which is deleted on the next
        // line.
        Release();
        IoDeleteDevice(fdo);
        plat_delete_driver_object(driver);
        EXPECT_EQ(plat_pool_live_count(USBCL_POOL_TAG), usbaBefore);
        EXPECT_EQ(plat_pool_live_count(ADAPTER_PCCR_TAG), pccrBefore);
    }
    // Adds a new device to the bus on every call and repoints device at it. A caller that calls
    // this twice must Release in between, or the first adapter's reference is lost.
    NTSTATUS Create(const std::string& fixture) {
        device = &bus.AddDevice(LoadFixtureSpec(fixture));
        adapter = new (NonPagedPool) CAdapterUsbAudio(nullptr);
        EXPECT_NE(adapter, nullptr);
        // This is the reference that Release drops.
        adapter->NonDelegatingAddRef();
        return adapter->Init(bus.DeviceObject(*device), fdo);
    }
    // Safe to repeat: a test that has already released leaves adapter null, and TearDown's call
    // then does nothing.
    void Release() {
        if (adapter != nullptr)
            adapter->NonDelegatingRelease();
        adapter = nullptr;
    }
    // Builds one pair per streaming interface, in list order. Compared with VendorValues, this
    // demands exactly one mode request per interface and nothing else. For example, interfaces 1
    // and 2 with value 1 give {(1,1),(1,2)}.
    std::vector<std::pair<uint16_t, uint16_t>> Expected(uint16_t value) {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        for (StreamingInterface* si = adapter->usb.streamingInterfaces; si; si = si->next)
            out.push_back({value, si->interfaceNumber});
        return out;
    }

    sim::UsbBus bus;
    sim::UsbDevice* device = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    CAdapterUsbAudio* adapter = nullptr;
    SIZE_T usbaBefore = 0, pccrBefore = 0;
};

TEST_F(AdapterInit, EveryFixtureStartsWithModeZeroAndAFilter) {
    for (const char* fixture : {"uac2-async-dac.dev", "uac1-headset.dev",
                                "uac2-implicit-duplex.dev", "uac1-synch-dac.dev"}) {
        SCOPED_TRACE(fixture);
        ASSERT_EQ(Create(fixture), STATUS_SUCCESS);
        EXPECT_EQ(adapter->powerState, PowerDeviceD0);
        ASSERT_NE(adapter->usb.streamingInterfaces, nullptr);
        EXPECT_EQ(VendorValues(*device), Expected(0));
        PPCFILTER_DESCRIPTOR filter = adapter->GetFilterDescriptor();
        EXPECT_EQ(filter, &adapter->filterDescriptor);
        EXPECT_GT(filter->PinCount, 0u);
        EXPECT_NE(filter->Pins, nullptr);
        EXPECT_GT(filter->ConnectionCount, 0u);
        Release();
        // Checked inside the loop so that each adapter's own release frees its allocations under
        // this tag, not only the final teardown.
        EXPECT_EQ(plat_pool_live_count(ADAPTER_PCCR_TAG), pccrBefore);
    }
}

TEST_F(AdapterInit, FailedStartLeavesNothingBehind) {
    sim::FaultRule rule;
    rule.nth = 1;
    rule.action = sim::FaultAction::Stall;
    // Built by hand instead of through Create so that the fault is on the device before Init sends
    // its first request.
    device = &bus.AddDevice(LoadFixtureSpec("uac2-async-dac.dev"));
    device->AddFault(rule);
    adapter = new (NonPagedPool) CAdapterUsbAudio(nullptr);
    adapter->NonDelegatingAddRef();
    EXPECT_FALSE(NT_SUCCESS(adapter->Init(bus.DeviceObject(*device), fdo)));
    // Init failed before any device-mode request went out.
    EXPECT_TRUE(VendorValues(*device).empty());
    Release();
}

TEST_F(AdapterInit, DeviceModeIsSentAndResentOnReturnToFullPower) {
    ASSERT_EQ(Create("uac2-async-dac.dev"), STATUS_SUCCESS);
    // Leaves only SetDeviceMode's own requests in the log.
    device->ClearControlLog();
    ASSERT_EQ(adapter->SetDeviceMode(1), STATUS_SUCCESS);
    EXPECT_EQ(VendorValues(*device), Expected(1));

    device->ClearControlLog();
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    adapter->PowerChangeState(state); // already D0: nothing
    state.DeviceState = PowerDeviceD3;
    // D3 sends nothing. The return to D0 below resends the last mode set (1), not the 0 that Init
    // sent.
    adapter->PowerChangeState(state);
    EXPECT_TRUE(VendorValues(*device).empty());
    state.DeviceState = PowerDeviceD0;
    adapter->PowerChangeState(state);
    EXPECT_EQ(VendorValues(*device), Expected(1));

    // A stalled vendor request fails the mode change.
    sim::FaultRule rule;
    // Matches the vendor mode request, so SetDeviceMode's first send stalls and the call must
    // fail.
    rule.bmRequestType = 0x41;
    rule.bRequest = 0x00;
    device->AddFault(rule);
    EXPECT_FALSE(NT_SUCCESS(adapter->SetDeviceMode(0)));
}

TEST_F(AdapterInit, FormatRangesAndPinIntersection) {
    ASSERT_EQ(Create("uac2-async-dac.dev"), STATUS_SUCCESS);
    ULONG maxChannels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
    ASSERT_EQ(adapter->GetFormatRange(FALSE, &maxChannels, &minBits, &maxBits, &minRate, &maxRate),
              STATUS_SUCCESS);
    EXPECT_GE(maxChannels, 1u);
    EXPECT_LE(maxChannels, 8u);
    EXPECT_LE(minBits, maxBits);
    EXPECT_LE(minRate, maxRate);
    EXPECT_GT(maxRate, 0u);

    // The render streaming pin narrows a client range to what the device offers.
    PPCFILTER_DESCRIPTOR filter = adapter->GetFilterDescriptor();
    bool found = false;
    for (ULONG pin = 0; pin < filter->PinCount; pin++) {
        FilterPinEntry* entry = GetFilterPin(filter, pin);
        // Keeps render pins: data flowing into the filter, with at least one data range to
        // intersect.
        if (entry->descriptor.KsPinDescriptor.DataFlow != KSPIN_DATAFLOW_IN ||
            entry->descriptor.KsPinDescriptor.DataRangesCount == 0)
            continue;
        // A client range wider than any device on every axis. The rates must come back as the
        // device's own minimum and maximum, while the two channels and the 32-bit top stay as
        // asked.
        ULONG channels = 2, lowBits = 16, highBits = 32, low = 1000, high = 10000000;
        ASSERT_EQ(adapter->IntersectPinFormat(pin, &channels, &lowBits, &highBits, &low, &high),
                  STATUS_SUCCESS);
        EXPECT_EQ(low, minRate);
        EXPECT_EQ(high, maxRate);
        EXPECT_EQ(channels, 2u);
        EXPECT_EQ(highBits, 32u);
        found = true;
    }
    EXPECT_TRUE(found);
    ULONG c = 2, b1 = 16, b2 = 24, r1 = 44100, r2 = 48000;
    // PinCount is one past the last valid index.
    EXPECT_EQ(adapter->IntersectPinFormat(filter->PinCount, &c, &b1, &b2, &r1, &r2),
              STATUS_INVALID_PARAMETER);
}

} // namespace
