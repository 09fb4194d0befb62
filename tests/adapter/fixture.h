// An adapter prepared for streaming against the fake engine and fake miniport,
// with the platform's leak counters taken before and checked after.
#pragma once

#include "fakes.h"
#include "streamengine.h"

#include <gtest/gtest.h>

#include <vector>

namespace adaptertest {

class AdapterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        plat_registry_clear();
        usbaBefore = plat_pool_live_count(USBCL_POOL_TAG);
        pccrBefore = plat_pool_live_count(ADAPTER_PCCR_TAG);
        mdlBefore = plat_mdl_live_count();
        threadsBefore = plat_system_thread_count();
        objectsBefore = plat_object_live_count();
        driver = plat_create_driver_object(u"\\Driver\\adaptertest");
        ASSERT_EQ(IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo),
                  STATUS_SUCCESS);
        adapter = new (NonPagedPool) CAdapterUsbAudio(nullptr);
        ASSERT_NE(adapter, nullptr);
        adapter->NonDelegatingAddRef();
        engine = new FakeEngine();
        adapter->AttachStreamEngine(engine);
        adapter->PrepareStreaming(fdo);
        adapter->SetWaveMiniport(&miniport);
        usbaReady = plat_pool_live_count(USBCL_POOL_TAG);
    }

    void TearDown() override {
        DestroyAdapter();
        EXPECT_TRUE(plat_drain_work(5000));
        IoDeleteDevice(fdo);
        plat_delete_driver_object(driver);
        EXPECT_EQ(plat_pool_live_count(USBCL_POOL_TAG), usbaBefore);
        EXPECT_EQ(plat_pool_live_count(ADAPTER_PCCR_TAG), pccrBefore);
        EXPECT_EQ(plat_mdl_live_count(), mdlBefore);
        EXPECT_TRUE(plat::WaitUntil([&] { return plat_system_thread_count() == threadsBefore; },
                                    kWaitLimit, "plat_system_thread_count() == threadsBefore"));
        EXPECT_EQ(plat_object_live_count(), objectsBefore);
    }

    void DestroyAdapter() {
        if (adapter != nullptr) {
            {
                // Threads still running drain against a working device first.
                DevicePump pump(engine);
                adapter->WaitForStopStreamThread(TRUE);
                adapter->WaitForStopStreamThread(FALSE);
            }
            adapter->NonDelegatingRelease();
            adapter = nullptr;
            engine = nullptr;
        }
    }

    // Client format and a running stream of one direction.
    void StartRunning(BOOLEAN capture, ULONG channels, ULONG bits, ULONG rate) {
        ASSERT_EQ(adapter->SetFormat(capture, channels, bits, rate), STATUS_SUCCESS);
        ASSERT_EQ(adapter->StartStream(capture), STATUS_SUCCESS);
        ASSERT_EQ(adapter->RunStream(capture), STATUS_SUCCESS);
    }

    // A capture stream (2 channels, 16 bits, 48 kHz) running into `space`
    // with all its transfers pending at the engine; *transfers is their count.
    void RunCapture(std::vector<UCHAR>& space, ULONG* transfers) {
        ASSERT_EQ(adapter->SetFormat(TRUE, 2, 16, 48000), STATUS_SUCCESS);
        ASSERT_EQ(adapter->StartStream(TRUE), STATUS_SUCCESS);
        adapter->QueueCaptureSpace(space.data(), (ULONG)space.size());
        ASSERT_EQ(adapter->RunStream(TRUE), STATUS_SUCCESS);
        const ULONG count = adapter->Stream(TRUE).params.transfers;
        *transfers = count;
        ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->captures) == count; },
                                    kWaitLimit, "every capture transfer pending"));
    }

    // A render stream (2 channels, 16 bits, 48 kHz) from `data`, running.
    void RunRender(std::vector<UCHAR>& data) {
        ASSERT_EQ(adapter->SetFormat(FALSE, 2, 16, 48000), STATUS_SUCCESS);
        ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
        adapter->QueueRenderData(data.data(), (ULONG)data.size());
        ASSERT_EQ(adapter->RunStream(FALSE), STATUS_SUCCESS);
    }

    // Render from `data` and capture into `space` (2 channels, 16 bits,
    // 48 kHz each), both started, then capture run before render.
    void RunDuplex(std::vector<UCHAR>& data, std::vector<UCHAR>& space) {
        ASSERT_EQ(adapter->SetFormat(FALSE, 2, 16, 48000), STATUS_SUCCESS);
        ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
        ASSERT_EQ(adapter->StartStream(TRUE), STATUS_SUCCESS);
        adapter->QueueCaptureSpace(space.data(), (ULONG)space.size());
        adapter->QueueRenderData(data.data(), (ULONG)data.size());
        ASSERT_EQ(adapter->RunStream(TRUE), STATUS_SUCCESS);
        ASSERT_EQ(adapter->RunStream(FALSE), STATUS_SUCCESS);
    }

    // Pause and release the format, as a closing wave stream does.
    void StopAndClear(BOOLEAN capture) {
        DevicePump pump(engine);
        EXPECT_EQ(adapter->HaltStream(capture), STATUS_SUCCESS);
        EXPECT_EQ(adapter->PauseStream(capture), STATUS_SUCCESS);
        adapter->ClearFormat(capture);
    }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    CAdapterUsbAudio* adapter = nullptr;
    FakeEngine* engine = nullptr; // owned by the adapter
    FakeMiniport miniport;
    SIZE_T usbaBefore = 0, usbaReady = 0, pccrBefore = 0, mdlBefore = 0, threadsBefore = 0,
           objectsBefore = 0;
};

} // namespace adaptertest
