// The adapter object: interfaces, lifetime, power management and small slots.
#include "fixture.h"

namespace adaptertest {
namespace {

// {12345678-0000-0000-0000-000000000001}
DEFINE_GUID(IID_Unrelated, 0x12345678, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);

using AdapterObject = AdapterFixture;

// The primary identifier and IID_IUnknown both resolve to the IAdapterUsbAudio base pointer. The
// power identifier resolves to the separate IAdapterPowerManagement base, so the two pointers
// differ within one object.
TEST_F(AdapterObject, QueryInterfaceAnswersItsThreeIdentifiers) {
    PVOID primary = nullptr, unknown = nullptr, power = nullptr;
    ASSERT_EQ(adapter->NonDelegatingQueryInterface(IID_IAdapterUsbAudio, &primary), STATUS_SUCCESS);
    ASSERT_EQ(adapter->NonDelegatingQueryInterface(IID_IUnknown, &unknown), STATUS_SUCCESS);
    ASSERT_EQ(adapter->NonDelegatingQueryInterface(IID_IAdapterPowerManagement, &power),
              STATUS_SUCCESS);
    EXPECT_EQ(primary, static_cast<IAdapterUsbAudio*>(adapter));
    EXPECT_EQ(unknown, primary);
    EXPECT_EQ(power, static_cast<IAdapterPowerManagement*>(adapter));
    EXPECT_NE(power, primary);

    // Every interface answers through the same object.
    PVOID again = nullptr;
    // A query made through the power interface pointer reaches the same object, so the pointer it
    // returns equals the primary one.
    EXPECT_EQ(
        static_cast<IAdapterPowerManagement*>(power)->QueryInterface(IID_IAdapterUsbAudio, &again),
        STATUS_SUCCESS);
    EXPECT_EQ(again, primary);

    // Each successful query took a reference: four here plus the fixture's one.
    EXPECT_EQ(static_cast<IUnknown*>(again)->Release(), 4u);
    // The count is 5 after four successful queries. Releasing again leaves 4, power leaves 3,
    // unknown leaves 2 and primary leaves 1, which is the fixture's reference that DestroyAdapter
    // drops.
    static_cast<IUnknown*>(power)->Release();
    static_cast<IUnknown*>(unknown)->Release();
    EXPECT_EQ(static_cast<IUnknown*>(primary)->Release(), 1u);
}

// The out pointer is preset to a non-null value, so a refused query that left it untouched would
// fail the check. IID_IPinCount and IID_IMiniportUsbAudio are refused here like the unrelated
// identifier.
TEST_F(AdapterObject, QueryInterfaceRefusesOtherIdentifiers) {
    for (const GUID* iid : {&IID_IPinCount, &IID_Unrelated, &IID_IMiniportUsbAudio}) {
        PVOID object = reinterpret_cast<PVOID>(0x1);
        EXPECT_EQ(adapter->NonDelegatingQueryInterface(*iid, &object), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(object, nullptr);
    }
    // Refused queries take no reference: only the fixture's one remains, so AddRef gives 2 and
    // Release returns to 1.
    EXPECT_EQ(adapter->NonDelegatingAddRef(), 2u);
    EXPECT_EQ(adapter->NonDelegatingRelease(), 1u);
}

// The fixture's adapter holds exactly one live allocation under ADAPTER_PCCR_TAG and at least one
// under USBCL_POOL_TAG. Releasing the last reference returns both counts to their values from
// before the adapter was created, and TearDown then finds the adapter already null.
TEST_F(AdapterObject, LastReleaseFreesTheObjectAndItsEngine) {
    EXPECT_EQ(plat_pool_live_count(ADAPTER_PCCR_TAG), pccrBefore + 1);
    EXPECT_GT(plat_pool_live_count(USBCL_POOL_TAG), usbaBefore); // the engine
    DestroyAdapter();
    EXPECT_EQ(plat_pool_live_count(ADAPTER_PCCR_TAG), pccrBefore);
    EXPECT_EQ(plat_pool_live_count(USBCL_POOL_TAG), usbaBefore);
}

// Each pair is (requested, recorded). Values below 2 rise to 2, values above 768 fall to 768, and
// 2 through 768 pass unchanged: 1000 gives 768, 0 gives 2. outputDelay is static and outlives the
// test, so it is set to 128 at the end.
TEST_F(AdapterObject, OutputDelayIsClamped) {
    const std::pair<ULONG, ULONG> cases[] = {{1000, 768}, {0, 2},     {1, 2},    {2, 2},
                                             {100, 100},  {768, 768}, {769, 768}};
    for (const auto& c : cases) {
        adapter->OutputDelay(c.first);
        EXPECT_EQ(CAdapterUsbAudio::outputDelay, c.second) << c.first;
    }
    adapter->OutputDelay(128);
}

TEST_F(AdapterObject, PowerStatesAreRecordedAndQueriesSucceed) {
    EXPECT_EQ(adapter->powerState, PowerDeviceD0);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    adapter->PowerChangeState(state);
    EXPECT_EQ(adapter->powerState, PowerDeviceD3);
    // A DEVICE_POWER_STATE value of 17 is not recorded, so the state stays at D3.
    state.DeviceState = (DEVICE_POWER_STATE)17;
    adapter->PowerChangeState(state);
    EXPECT_EQ(adapter->powerState, PowerDeviceD3);
    state.DeviceState = PowerDeviceD0;
    adapter->PowerChangeState(state);
    EXPECT_EQ(adapter->powerState, PowerDeviceD0);
    EXPECT_EQ(adapter->QueryPowerChangeState(state), STATUS_SUCCESS);

    DEVICE_CAPABILITIES caps;
    // The structure is zeroed so that only the adapter can have set SurpriseRemovalOK.
    memset(&caps, 0, sizeof(caps));
    EXPECT_EQ(adapter->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_TRUE(caps.SurpriseRemovalOK);
}

TEST_F(AdapterObject, PinBeyondThePinCountIsRefused) {
    ULONG channels = 2, minBits = 16, maxBits = 24, minRate = 44100, maxRate = 96000;
    // Pin 0 is refused on the fixture's adapter, and the refused call leaves the rate bounds as
    // they were passed.
    EXPECT_EQ(adapter->IntersectPinFormat(0, &channels, &minBits, &maxBits, &minRate, &maxRate),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(minRate, 44100u);
    EXPECT_EQ(maxRate, 96000u);
}

// Grants beyond the render-transfer count are dropped, so the slot semaphore
// never passes its limit (which would be a bug check).
TEST_F(AdapterObject, RenderSlotGrantsStopAtTheTransferCount) {
    // With three render transfers, ten grants stop both the credit count and the semaphore at 3.
    ASSERT_EQ(CAdapterUsbAudio::renderTransfers, 3u);
    for (int i = 0; i < 10; i++)
        adapter->GrantRenderSlot();
    EXPECT_EQ(adapter->renderCredits, 3);
    EXPECT_EQ(KeReadStateSemaphore(&adapter->renderSlots), 3);
}

// With nothing queued, RenderNotify notifies the miniport once and takes no slot. Once 64 bytes
// are queued, a second notify sends nothing. StopStream(FALSE) empties the queue before the flush.
TEST_F(AdapterObject, RenderNotifyAsksForDataOnlyWhenNoneIsQueued) {
    adapter->RenderNotify();
    EXPECT_EQ(miniport.renderNotifications.load(), 1);
    EXPECT_EQ(KeReadStateSemaphore(&adapter->renderSlots), 3);

    static UCHAR data[64];
    adapter->QueueRenderData(data, sizeof(data));
    EXPECT_EQ(adapter->queuedRenderBytes, 64);
    adapter->RenderNotify();
    EXPECT_EQ(miniport.renderNotifications.load(), 1);
    adapter->StopStream(FALSE);
    EXPECT_EQ(adapter->queuedRenderBytes, 0);
    adapter->FlushRenderData();
}

} // namespace
} // namespace adaptertest
