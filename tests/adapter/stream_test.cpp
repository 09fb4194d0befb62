// Stream control, the streaming threads and the transfer paths, against the
// scripted engine and miniport.
#include "fixture.h"

#include <numeric>

namespace adaptertest {
namespace {

using Formats = AdapterFixture;
using StreamStates = AdapterFixture;
using RenderPath = AdapterFixture;
using FeedbackPath = AdapterFixture;
using CapturePath = AdapterFixture;
using ImplicitFeedback = AdapterFixture;

std::vector<UCHAR> Ramp(size_t n) {
    std::vector<UCHAR> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// 16-bit stereo frames as the 24-bit device carries them.
std::vector<UCHAR> To24(const UCHAR* p, size_t bytes) {
    std::vector<UCHAR> out;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        out.push_back(0);
        out.push_back(p[i]);
        out.push_back(p[i + 1]);
    }
    return out;
}

// ---- formats ---------------------------------------------------------------

TEST_F(Formats, SetStoresTheClientFormatAndRepeatsAreFree) {
    ASSERT_EQ(adapter->SetFormat(FALSE, 2, 24, 96000), STATUS_SUCCESS);
    EXPECT_EQ(adapter->Stream(FALSE).format.channels, 2u);
    EXPECT_EQ(adapter->Stream(FALSE).format.bitsPerSample, 24u);
    EXPECT_EQ(adapter->Stream(FALSE).format.samplesPerSecond, 96000u);
    EXPECT_EQ(adapter->Stream(FALSE).format.bytesPerFrame, 6u);
    EXPECT_EQ(adapter->Stream(TRUE).format.channels, 0u);
    int queries = engine->formatQueries;
    EXPECT_EQ(adapter->ChangeFormat(FALSE, 2, 24, 96000), STATUS_SUCCESS);
    EXPECT_EQ(engine->formatQueries, queries);

    adapter->ClearFormat(FALSE);
    EXPECT_EQ(adapter->Stream(FALSE).format.channels, 0u);
    EXPECT_EQ(adapter->Stream(FALSE).format.bytesPerFrame, 0u);
}

TEST_F(Formats, UnsupportedFormatLeavesTheOldOne) {
    ASSERT_EQ(adapter->SetFormat(TRUE, 2, 16, 48000), STATUS_SUCCESS);
    engine->formatStatus = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(adapter->SetFormat(TRUE, 8, 32, 384000), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(adapter->Stream(TRUE).format.channels, 2u);
    EXPECT_EQ(adapter->Stream(TRUE).format.samplesPerSecond, 48000u);
}

TEST_F(Formats, ImplicitFeedbackSharesOneFormat) {
    engine->implicit = TRUE;
    ASSERT_EQ(adapter->SetFormat(FALSE, 2, 24, 48000), STATUS_SUCCESS);
    EXPECT_EQ(adapter->Stream(TRUE).format.channels, 2u);
    EXPECT_EQ(adapter->Stream(TRUE).format.bitsPerSample, 24u);
    EXPECT_EQ(adapter->Stream(TRUE).format.samplesPerSecond, 48000u);
    adapter->ClearFormat(TRUE);
    EXPECT_EQ(adapter->Stream(FALSE).format.channels, 0u);
}

TEST_F(Formats, NoChangeWhileTheThreadRuns) {
    StartRunning(TRUE, 2, 16, 48000);
    EXPECT_EQ(adapter->ChangeFormat(TRUE, 2, 16, 44100), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter->Stream(TRUE).format.samplesPerSecond, 48000u);
    StopAndClear(TRUE);
    EXPECT_EQ(adapter->SetFormat(TRUE, 2, 16, 44100), STATUS_SUCCESS);
}

// ---- start, pause, stop -------------------------------------------------------

TEST_F(StreamStates, RenderWithoutFeedbackStartsWithSlotsAndStops) {
    SIZE_T threads = plat_system_thread_count();
    ASSERT_EQ(adapter->SetFormat(FALSE, 2, 16, 44100), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    EXPECT_NE(adapter->Stream(FALSE).thread, nullptr);
    EXPECT_EQ(plat_system_thread_count(), threads + 1);
    EXPECT_EQ(adapter->renderCredits, 3);
    EXPECT_EQ(KeReadStateSemaphore(&adapter->feedbackSlots), 0);
    EXPECT_FALSE(KeReadStateEvent(&adapter->Stream(FALSE).stopEvent));
    {
        std::lock_guard<std::mutex> g(engine->lock);
        ASSERT_EQ(engine->selections.size(), 1u);
        EXPECT_FALSE(engine->selections[0].isInput);
        EXPECT_EQ(engine->selections[0].channels, 2u);
        EXPECT_EQ(engine->selections[0].bits, 16u);
        EXPECT_EQ(engine->selections[0].rate, 44100u);
        EXPECT_EQ(engine->selections[0].framesPerUrb, CAdapterUsbAudio::renderFramesPerTransfer);
    }
    EXPECT_EQ(adapter->Stream(FALSE).deviceFormat.bytesPerFrame, 4u);
    EXPECT_EQ(adapter->Stream(FALSE).transferBytes, engine->maxBytesPerUrb);

    ASSERT_EQ(adapter->PauseStream(FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(KeReadStateEvent(&adapter->Stream(FALSE).stopEvent));
    adapter->ClearFormat(FALSE);
    EXPECT_EQ(adapter->Stream(FALSE).thread, nullptr);
    EXPECT_TRUE(plat::WaitUntil([&] { return plat_system_thread_count() == threads; }, kWaitLimit,
                                "plat_system_thread_count() == threads"));
    // The thread closed its stream on the way out.
    std::lock_guard<std::mutex> g(engine->lock);
    ASSERT_EQ(engine->selections.size(), 2u);
    EXPECT_EQ(engine->selections[1].channels, 0u);
    EXPECT_EQ(engine->selections[1].rate, 0u);
}

// Pausing a running stream (RUN to PAUSE halts nothing) whose thread has spent
// its slots on underruns and waits for the next one still ends the thread, and
// the thread closes the USB stream, before the stream is closed.
TEST_F(StreamStates, PauseEndsARenderThreadThatWaitsForASlot) {
    SIZE_T threads = plat_system_thread_count();
    engine->renderBytesPerUrb = 16;
    StartRunning(FALSE, 2, 16, 48000);
    ASSERT_TRUE(plat::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> m(miniport.lock);
            return miniport.advances.size() == 3;
        },
        kWaitLimit, "miniport.advances.size() == 3"));
    // Read the way the driver writes it: the render thread is still running.
    ASSERT_TRUE(plat::WaitUntil(
        [&] { return InterlockedCompareExchange(&adapter->renderCredits, 0, 0) == 0; }, kWaitLimit,
        "InterlockedCompareExchange(&adapter->renderCredits, 0, 0) == 0"));

    ASSERT_EQ(adapter->PauseStream(FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(plat::WaitUntil([&] { return plat_system_thread_count() == threads; }, kWaitLimit,
                                "plat_system_thread_count() == threads"));
    {
        std::lock_guard<std::mutex> g(engine->lock);
        ASSERT_EQ(engine->selections.size(), 2u);
        EXPECT_EQ(engine->selections[1].channels, 0u);
    }
    adapter->ClearFormat(FALSE);
}

// A device-mode change (the ASIO filter property) stops the threads while a pin
// may be starting on another thread: the start waits until the old thread has
// ended instead of opening the stream under it.
TEST_F(StreamStates, StartWaitsForADeviceModeChangeInProgress) {
    miniport.asioRender = TRUE; // the start itself sends no mode
    engine->renderBytesPerUrb = 16;
    std::vector<UCHAR> data = Ramp(256);
    ASSERT_NO_FATAL_FAILURE(RunRender(data));
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->renders) == 3; }, kWaitLimit,
                                "engine->Pending(engine->renders) == 3"));
    SIZE_T threads = plat_system_thread_count();

    // The mode change waits for the render thread, which waits for its transfers.
    plat::Thread mode("mode change", [&] { EXPECT_EQ(adapter->SetDeviceMode(1), STATUS_SUCCESS); });
    ASSERT_TRUE(plat::WaitUntil(
        [&] {
            return InterlockedCompareExchangePointer((PVOID*)&adapter->Stream(FALSE).thread, NULL,
                                                     NULL) == NULL;
        },
        kWaitLimit,
        "InterlockedCompareExchangePointer((PVOID*)&adapter->Stream(FALSE).thread, NULL, NULL) == "
        "NULL"));
    std::atomic<bool> started{false};
    plat::Thread start("stream start", [&] {
        EXPECT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
        started = true;
    });
    plat_sleep_100ns(plat::Ms(200));
    EXPECT_FALSE(started.load());
    EXPECT_EQ(plat_system_thread_count(), threads);
    {
        DevicePump pump(engine);
        mode.join();
        start.join();
    }
    EXPECT_EQ(plat_system_thread_count(), threads);
    StopAndClear(FALSE);
}

TEST_F(StreamStates, ExplicitFeedbackStartsWithFeedbackSlotsOnly) {
    engine->feedbackPipe = TRUE;
    engine->nominalFeedback = 0x2C199A;
    ASSERT_EQ(adapter->SetFormat(FALSE, 2, 16, 44100), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(adapter->renderCredits, 0);
    EXPECT_EQ(KeReadStateSemaphore(&adapter->renderSlots), 0);
    // The thread takes a feedback slot and waits for the stream to run.
    EXPECT_TRUE(plat::WaitUntil([&] { return KeReadStateSemaphore(&adapter->feedbackSlots) == 2; },
                                kWaitLimit, "KeReadStateSemaphore(&adapter->feedbackSlots) == 2"));
    EXPECT_EQ(engine->Pending(engine->feedbacks), 0u);
    StopAndClear(FALSE);
}

TEST_F(StreamStates, ClockThatNeverLocksFailsTheStart) {
    engine->clockStable = false;
    ASSERT_EQ(adapter->SetFormat(FALSE, 2, 16, 48000), STATUS_SUCCESS);
    ULONGLONG before = plat_clock_now();
    EXPECT_EQ(adapter->StartStream(FALSE), STATUS_UNSUCCESSFUL);
    EXPECT_GE(plat_clock_now() - before, 100ULL * 10000);
    EXPECT_GT(engine->clockPolls.load(), 10);
    EXPECT_EQ(adapter->Stream(FALSE).thread, nullptr);
    EXPECT_TRUE(KeReadStateEvent(&adapter->Stream(FALSE).stopEvent));
    std::lock_guard<std::mutex> g(engine->lock);
    ASSERT_EQ(engine->selections.size(), 2u);
    EXPECT_EQ(engine->selections[1].channels, 0u);
}

TEST_F(StreamStates, RefusedStarts) {
    EXPECT_EQ(adapter->StartStream(FALSE), STATUS_INVALID_DEVICE_STATE); // no format
    ASSERT_EQ(adapter->SetFormat(FALSE, 2, 16, 48000), STATUS_SUCCESS);
    engine->dsd = TRUE;
    EXPECT_EQ(adapter->StartStream(FALSE), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(adapter->Stream(FALSE).thread, nullptr);
    engine->selectStatus = STATUS_NOT_SUPPORTED;
    miniport.asioRender = TRUE; // an ASIO stream may run on a DSD device
    EXPECT_EQ(adapter->StartStream(FALSE), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(adapter->Stream(FALSE).thread, nullptr);
    engine->selectStatus = STATUS_SUCCESS;
    EXPECT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    StopAndClear(FALSE);
}

TEST_F(StreamStates, ImplicitFeedbackRunsBothDirectionsTogether) {
    engine->implicit = TRUE;
    engine->urbBytesNominal = 192;
    ASSERT_EQ(adapter->SetFormat(FALSE, 2, 16, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    PVOID render = adapter->Stream(FALSE).thread;
    PVOID capture = adapter->Stream(TRUE).thread;
    ASSERT_NE(render, nullptr);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(adapter->positionSkipCount, CAdapterUsbAudio::renderTransfers);
    EXPECT_EQ(adapter->renderCredits, (LONG)CAdapterUsbAudio::renderTransfers);
    {
        std::lock_guard<std::mutex> g(engine->lock);
        ASSERT_EQ(engine->selectionsImplicitForm.size(), 2u);
        EXPECT_TRUE(engine->selectionsImplicitForm[0].isInput);
        EXPECT_FALSE(engine->selectionsImplicitForm[1].isInput);
    }

    // The second direction joins the running pair without restarting it.
    ASSERT_EQ(adapter->StartStream(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(adapter->Stream(FALSE).thread, render);
    EXPECT_EQ(adapter->Stream(TRUE).thread, capture);
    EXPECT_FALSE(KeReadStateEvent(&adapter->Stream(TRUE).stopEvent));

    ASSERT_EQ(adapter->PauseStream(FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(KeReadStateEvent(&adapter->Stream(FALSE).stopEvent));
    EXPECT_FALSE(KeReadStateEvent(&adapter->Stream(TRUE).stopEvent));
    {
        DevicePump pump(engine);
        ASSERT_EQ(adapter->PauseStream(TRUE), STATUS_SUCCESS);
        EXPECT_TRUE(KeReadStateEvent(&adapter->Stream(FALSE).stopEvent));
        EXPECT_TRUE(KeReadStateEvent(&adapter->Stream(TRUE).stopEvent));
        adapter->ClearFormat(TRUE);
        adapter->ClearFormat(FALSE);
    }
    EXPECT_EQ(adapter->Stream(FALSE).thread, nullptr);
    EXPECT_EQ(adapter->Stream(TRUE).thread, nullptr);
}

// ---- render data -----------------------------------------------------------------

// 16-bit stereo client data goes out as 24-bit stereo, in order, with the
// position following each transfer and an underrun advancing it.
TEST_F(RenderPath, DataIsConvertedSentAndPositioned) {
    engine->deviceBits = 24;
    engine->renderBytesPerUrb = 24; // 4 device frames
    engine->maxBytesPerUrb = 48;
    std::vector<UCHAR> data = Ramp(64); // 16 client frames
    ASSERT_NO_FATAL_FAILURE(RunRender(data));

    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->renders) == 3; }, kWaitLimit,
                                "engine->Pending(engine->renders) == 3"));
    // Each completion refills and resubmits its transfer from the work item.
    ASSERT_TRUE(engine->CompleteRender());
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Count(engine->renderHistory) == 4; },
                                kWaitLimit, "render transfers == 4"));
    {
        std::lock_guard<std::mutex> g(engine->lock);
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(engine->renderHistory[i].length, 24u);
            EXPECT_EQ(engine->renderHistory[i].frames, CAdapterUsbAudio::renderFramesPerTransfer);
            EXPECT_EQ(engine->renderHistory[i].data, To24(data.data() + 16 * i, 16)) << i;
        }
        std::lock_guard<std::mutex> m(miniport.lock);
        ASSERT_EQ(miniport.renderPositions.size(), 4u);
        for (size_t i = 0; i < 4; i++)
            EXPECT_EQ(miniport.renderPositions[i], data.data() + 16 * (i + 1));
        EXPECT_TRUE(miniport.advances.empty());
    }
    EXPECT_EQ(adapter->queuedRenderBytes, 0);

    // Nothing left: the next refill is an underrun of one transfer's client bytes.
    ASSERT_TRUE(engine->CompleteRender());
    ASSERT_TRUE(plat::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> m(miniport.lock);
            return !miniport.advances.empty();
        },
        kWaitLimit, "!miniport.advances.empty()"));
    {
        std::lock_guard<std::mutex> m(miniport.lock);
        EXPECT_EQ(miniport.advances[0], 16u);
    }
    // The partly filled transfer waits for data and is completed by the next call.
    std::vector<UCHAR> more = Ramp(16);
    adapter->QueueRenderData(more.data(), 8);
    adapter->QueueRenderData(more.data() + 8, 8);
    adapter->RenderNotify();
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Count(engine->renderHistory) == 5; },
                                kWaitLimit, "render transfers == 5"));
    {
        std::lock_guard<std::mutex> g(engine->lock);
        EXPECT_EQ(engine->renderHistory[4].data, To24(more.data(), 16));
    }
    StopAndClear(FALSE);
}

TEST_F(RenderPath, AsioUnderrunHaltsAndTogglesTheBuffer) {
    miniport.asioRender = TRUE;
    engine->renderBytesPerUrb = 16;
    ASSERT_EQ(adapter->SetFormat(FALSE, 2, 16, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    ASSERT_EQ(adapter->RunStream(FALSE), STATUS_SUCCESS);
    // The driver halts the stream first and toggles after, so wait for the toggle.
    ASSERT_TRUE(plat::WaitUntil([&] { return miniport.toggles.load() >= 1; }, kWaitLimit,
                                "miniport.toggles.load() >= 1"));
    EXPECT_FALSE(KeReadStateEvent(&adapter->Stream(FALSE).runningEvent));
    EXPECT_TRUE(miniport.advances.empty());
    EXPECT_EQ(engine->Pending(engine->renders), 0u);
    StopAndClear(FALSE);
}

TEST_F(RenderPath, FailedTransferIsRecoveredByTheThread) {
    miniport.asioRender = TRUE;
    engine->renderBytesPerUrb = 16;
    std::vector<UCHAR> data = Ramp(256);
    ASSERT_NO_FATAL_FAILURE(RunRender(data));
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->renders) == 3; }, kWaitLimit,
                                "engine->Pending(engine->renders) == 3"));

    // The completion raises the render error. The thread may take it at once
    // (the completion freed a slot), so the event itself is not read here: the
    // reset, the abort and the cleared event below show the error was handled.
    ASSERT_TRUE(engine->CompleteRender(STATUS_DEVICE_NOT_CONNECTED));
    adapter->RenderNotify(); // or it sees the error with its next slot
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->resetRender.load() == 1; }, kWaitLimit,
                                "engine->resetRender.load() == 1"));
    ASSERT_TRUE(
        plat::WaitUntil([&] { return !KeReadStateEvent(&adapter->Stream(FALSE).errorEvent); },
                        kWaitLimit, "!KeReadStateEvent(&adapter->Stream(FALSE).errorEvent)"));
    EXPECT_EQ(engine->abortRender.load(), 1);
    // An ASIO stream is cleared and must be run again by its client.
    EXPECT_EQ(miniport.clearBuffers.load(), 1);
    EXPECT_FALSE(KeReadStateEvent(&adapter->Stream(FALSE).runningEvent));
    EXPECT_EQ(adapter->queuedRenderBytes, 0);

    // And it does run again.
    adapter->QueueRenderData(data.data(), 64);
    adapter->OutputReady();
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->renders) >= 1; }, kWaitLimit,
                                "engine->Pending(engine->renders) >= 1"));
    StopAndClear(FALSE);
}

TEST_F(RenderPath, SubmissionFailureSetsTheError) {
    engine->renderBytesPerUrb = 16;
    engine->renderSubmitStatus = STATUS_INSUFFICIENT_RESOURCES;
    std::vector<UCHAR> data = Ramp(64);
    ASSERT_NO_FATAL_FAILURE(RunRender(data));
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->resetRender.load() >= 1; }, kWaitLimit,
                                "engine->resetRender.load() >= 1"));
    engine->renderSubmitStatus = STATUS_SUCCESS;
    adapter->RenderNotify();
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->renders) >= 1; }, kWaitLimit,
                                "engine->Pending(engine->renders) >= 1"));
    StopAndClear(FALSE);
}

// ---- explicit feedback --------------------------------------------------------------

class ExplicitFeedback : public AdapterFixture {
protected:
    void StartExplicit() {
        engine->feedbackPipe = TRUE;
        engine->nominalFeedback = 0x2C199A; // 44.1 samples per frame
        engine->renderBytesPerUrb = 16;
        data = Ramp(4096);
        ASSERT_EQ(adapter->SetFormat(FALSE, 2, 16, 44100), STATUS_SUCCESS);
        ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
        adapter->QueueRenderData(data.data(), (ULONG)data.size());
        ASSERT_EQ(adapter->RunStream(FALSE), STATUS_SUCCESS);
        ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->feedbacks) == 3; },
                                    kWaitLimit, "engine->Pending(engine->feedbacks) == 3"));
        EXPECT_EQ(engine->Pending(engine->renders), 0u);
    }
    std::vector<ULONG> PendingSet() {
        std::lock_guard<std::mutex> g(engine->lock);
        return engine->pendingFeedbackSet;
    }
    std::vector<UCHAR> data;
};

// A feedback endpoint whose reads cannot even be started (its wMaxPacketSize is
// 0) must not make the render thread spin on its feedback slots; render still
// runs at the nominal rate on the slots the miniport grants.
TEST_F(ExplicitFeedback, FeedbackThatCannotBeReadDoesNotSpinTheThread) {
    engine->feedbackPipe = TRUE;
    engine->feedbackLength = 0;
    engine->renderBytesPerUrb = 16;
    data = Ramp(256);
    ASSERT_EQ(adapter->SetFormat(FALSE, 2, 16, 44100), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    adapter->QueueRenderData(data.data(), (ULONG)data.size());
    ASSERT_EQ(adapter->RunStream(FALSE), STATUS_SUCCESS);
    plat_sleep_100ns(plat::Ms(200));
    // About one attempt per millisecond, each a pause of the render thread.
    EXPECT_LE(engine->feedbackLengthQueries.load(), 2 * 200);
    EXPECT_GE(engine->feedbackLengthQueries.load(), 100);
    EXPECT_EQ(engine->Pending(engine->feedbacks), 0u);

    adapter->RenderNotify();
    EXPECT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->renders) >= 1; }, kWaitLimit,
                                "engine->Pending(engine->renders) >= 1"));
    StopAndClear(FALSE);
}

// A value outside the window keeps the stream on the last value it accepted;
// before any was accepted, on nominal. Falling back to nominal instead made a
// device near the window's edge flip the stream between the two.
TEST_F(ExplicitFeedback, ValuesOutsideTheWindowKeepTheLastAcceptedValue) {
    StartExplicit();
    const ULONG nominal = 0x2C199A;
    const std::pair<ULONG, ULONG> cases[] = {
        {0x8000, nominal},                      // half a sample, nothing accepted yet
        {nominal + 0x10001, nominal},           // just outside, nothing accepted yet
        {0x2C8000, 0x2C8000},                   // followed
        {nominal + 0x10000, nominal + 0x10000}, // edge of the window
        {0x8000, nominal + 0x10000},            // half a sample
        {0, nominal + 0x10000},
        {nominal + 0x10001, nominal + 0x10000},
        {0x0B0666u << 8, nominal + 0x10000}, // 10.14 taken as 24 bits << 8
        {0x0B0666u << 2, 0x0B0666u << 2},
        {0xFFFFFFFFu, 0x0B0666u << 2},
    };
    for (const auto& c : cases) {
        size_t before = PendingSet().size();
        ASSERT_TRUE(engine->CompleteFeedback(STATUS_SUCCESS, c.first));
        std::vector<ULONG> set = PendingSet();
        ASSERT_EQ(set.size(), before + 1);
        EXPECT_EQ(set.back(), c.second) << std::hex << c.first;
        // Each read is submitted again at once.
        EXPECT_EQ(engine->Pending(engine->feedbacks), 3u);
    }
    // Every completed read granted render slots: transfers went out sized by
    // the committed feedback, never more than the transfer count at once.
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->renders) == 3; }, kWaitLimit,
                                "engine->Pending(engine->renders) == 3"));
    EXPECT_LE(KeReadStateSemaphore(&adapter->renderSlots), (LONG)CAdapterUsbAudio::renderTransfers);
    StopAndClear(FALSE);
}

TEST_F(ExplicitFeedback, ThreeFailedReadsInARowSetTheRenderError) {
    StartExplicit();
    ASSERT_TRUE(engine->CompleteFeedback(STATUS_UNSUCCESSFUL, 0));
    ASSERT_TRUE(engine->CompleteFeedback(STATUS_UNSUCCESSFUL, 0));
    EXPECT_FALSE(KeReadStateEvent(&adapter->Stream(FALSE).errorEvent));
    // A success in between starts the count again.
    ASSERT_TRUE(engine->CompleteFeedback(STATUS_SUCCESS, 0x2C199A));
    ASSERT_TRUE(engine->CompleteFeedback(STATUS_UNSUCCESSFUL, 0));
    ASSERT_TRUE(engine->CompleteFeedback(STATUS_UNSUCCESSFUL, 0));
    EXPECT_FALSE(KeReadStateEvent(&adapter->Stream(FALSE).errorEvent));
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->feedbacks) == 3; }, kWaitLimit,
                                "engine->Pending(engine->feedbacks) == 3"));
    ASSERT_TRUE(engine->CompleteFeedback(STATUS_UNSUCCESSFUL, 0));
    // The thread recovers: both pipes aborted and reset, the error cleared.
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->resetFeedback.load() == 1; }, kWaitLimit,
                                "engine->resetFeedback.load() == 1"));
    EXPECT_GE(engine->renderPipeAbort.load(), 1);
    EXPECT_EQ(engine->resetRender.load(), 1);
    ASSERT_TRUE(
        plat::WaitUntil([&] { return !KeReadStateEvent(&adapter->Stream(FALSE).errorEvent); },
                        kWaitLimit, "!KeReadStateEvent(&adapter->Stream(FALSE).errorEvent)"));
    EXPECT_EQ(adapter->feedbackErrorCount, 0u);
    // A non-ASIO stream keeps running and reads feedback again.
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->feedbacks) == 3; }, kWaitLimit,
                                "engine->Pending(engine->feedbacks) == 3"));
    StopAndClear(FALSE);
}

TEST_F(ExplicitFeedback, DeviceRemovalMidStreamStopsCleanlyAndRestarts) {
    StartExplicit();
    engine->renderPipeAbortStatus = STATUS_DEVICE_NOT_CONNECTED;
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(engine->CompleteFeedback(STATUS_DEVICE_NOT_CONNECTED, 0));
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->resetFeedback.load() == 1; }, kWaitLimit,
                                "engine->resetFeedback.load() == 1"));
    StopAndClear(FALSE);
    EXPECT_EQ(plat_pool_live_count(USBCL_POOL_TAG), usbaReady); // transfers and entries freed

    engine->renderPipeAbortStatus = STATUS_SUCCESS;
    ASSERT_EQ(adapter->SetFormat(FALSE, 2, 16, 44100), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    ASSERT_EQ(adapter->RunStream(FALSE), STATUS_SUCCESS);
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->feedbacks) == 3; }, kWaitLimit,
                                "engine->Pending(engine->feedbacks) == 3"));
    StopAndClear(FALSE);
}

// ---- capture -------------------------------------------------------------------------

TEST_F(CapturePath, TransfersStartAheadAndFillTheClientBuffer) {
    engine->deviceBits = 24;
    engine->maxBytesPerUrb = 24; // 4 device frames
    engine->frame = 1000;
    std::vector<UCHAR> space(40, 0xEE);
    ASSERT_EQ(adapter->SetFormat(TRUE, 2, 16, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(TRUE), STATUS_SUCCESS);
    adapter->QueueCaptureSpace(space.data(), 24);
    adapter->QueueCaptureSpace(space.data() + 24, 16);
    ASSERT_EQ(adapter->RunStream(TRUE), STATUS_SUCCESS);
    const ULONG transfers = CAdapterUsbAudio::captureTransfers;
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->captures) == transfers; },
                                kWaitLimit, "engine->Pending(engine->captures) == transfers"));
    {
        std::lock_guard<std::mutex> g(engine->lock);
        for (ULONG i = 0; i < transfers; i++) {
            EXPECT_EQ(engine->captures[i].startFrame,
                      1000 + CAdapterUsbAudio::captureStartLead +
                          i * CAdapterUsbAudio::captureFramesPerTransfer);
            EXPECT_EQ(engine->captures[i].length, 24u);
        }
    }

    // Device samples (24-bit) arrive as the client's 16-bit samples, across the
    // two regions, and the position follows the last byte written.
    std::vector<UCHAR> device = Ramp(24);
    ASSERT_TRUE(engine->CompleteCapture(STATUS_SUCCESS, device));
    ASSERT_TRUE(engine->CompleteCapture(STATUS_SUCCESS, device));
    std::vector<UCHAR> expected;
    for (int t = 0; t < 2; t++)
        for (size_t i = 0; i < device.size(); i += 3) {
            expected.push_back(device[i + 1]);
            expected.push_back(device[i + 2]);
        }
    EXPECT_EQ(std::vector<UCHAR>(space.begin(), space.begin() + 32),
              std::vector<UCHAR>(expected.begin(), expected.begin() + 32));
    EXPECT_EQ(space[32], 0xEE);
    {
        std::lock_guard<std::mutex> m(miniport.lock);
        ASSERT_EQ(miniport.capturePositions.size(), 2u);
        EXPECT_EQ(miniport.capturePositions[0], space.data() + 16);
        EXPECT_EQ(miniport.capturePositions[1], space.data() + 32);
    }
    EXPECT_EQ(miniport.captureNotifications.load(), 2);

    // Resubmitted at once with the next frame; a stream that fell behind
    // restarts the lead ahead of the current frame. The capture thread
    // resubmits, so each step waits for it before the frame moves.
    auto resubmitted = [&](size_t count) {
        return plat::WaitUntil([&] { return engine->Count(engine->captureHistory) >= count; },
                               kWaitLimit, "capture transfers >= count");
    };
    ASSERT_TRUE(resubmitted(transfers + 2));
    engine->frame = 5000;
    ASSERT_TRUE(engine->CompleteCapture(STATUS_SUCCESS, device));
    ASSERT_TRUE(resubmitted(transfers + 3));
    {
        std::lock_guard<std::mutex> g(engine->lock);
        ASSERT_EQ(engine->captureHistory.size(), transfers + 3);
        EXPECT_EQ(engine->captureHistory[transfers].startFrame, 1000 + 7 + transfers);
        EXPECT_EQ(engine->captureHistory[transfers + 1].startFrame, 1000 + 7 + transfers + 1);
        EXPECT_EQ(engine->captureHistory[transfers + 2].startFrame, 5000 + 7);
    }
    StopAndClear(TRUE);
}

struct InPlaceCase {
    const char* name;
    std::vector<std::pair<ULONG, ULONG>> packets; // offset, length in the transfer buffer
};

// Packets left where the device wrote them are read in place; one that ends
// inside a frame still yields that frame whole, and a trailing partial frame
// is dropped as before.
const InPlaceCase kInPlace[] = {
    {"whole frames", {{0, 12}, {20, 18}, {42, 6}}},
    {"a frame split across packets", {{0, 8}, {20, 10}, {40, 18}}},
    {"a trailing partial frame", {{0, 12}, {18, 8}}},
    {"more than the space holds", {{0, 30}, {30, 30}}},
    {"no packets", {}},
};

TEST_F(CapturePath, PacketsAreReadWhereTheDeviceWroteThem) {
    engine->deviceBits = 24;
    engine->maxBytesPerUrb = 60; // 10 device frames
    for (const InPlaceCase& c : kInPlace) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> space(36 + 4, 0xEE); // 9 client frames, then a guard
        ASSERT_EQ(adapter->SetFormat(TRUE, 2, 16, 48000), STATUS_SUCCESS);
        ASSERT_EQ(adapter->StartStream(TRUE), STATUS_SUCCESS);
        adapter->QueueCaptureSpace(space.data(), 8);
        adapter->QueueCaptureSpace(space.data() + 8, 28);
        ASSERT_EQ(adapter->RunStream(TRUE), STATUS_SUCCESS);
        ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->captures) > 0; },
                                    kWaitLimit, "engine->Pending(engine->captures) > 0"));
        std::vector<FakeEngine::CapturePacket> packets;
        std::vector<UCHAR> stream; // the device bytes in order
        UCHAR next = 1;
        for (const auto& p : c.packets) {
            std::vector<UCHAR> data(p.second);
            for (UCHAR& b : data)
                b = next++;
            stream.insert(stream.end(), data.begin(), data.end());
            packets.push_back({p.first, data});
        }
        ASSERT_TRUE(engine->CompleteCapturePackets(packets));
        std::vector<UCHAR> expected;
        for (size_t i = 0; i + 6 <= stream.size() && expected.size() < 36; i += 6)
            for (size_t s = 0; s < 6; s += 3) {
                expected.push_back(stream[i + s + 1]);
                expected.push_back(stream[i + s + 2]);
            }
        expected.resize(space.size(), 0xEE);
        EXPECT_EQ(space, expected);
        StopAndClear(TRUE);
    }
}

TEST_F(CapturePath, DeviceReportsNeverWriteOutsideTheRegions) {
    engine->maxBytesPerUrb = 16;
    std::vector<UCHAR> space(12 + 4, 0xEE);
    ASSERT_EQ(adapter->SetFormat(TRUE, 2, 16, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(TRUE), STATUS_SUCCESS);
    adapter->QueueCaptureSpace(space.data(), 12);
    ASSERT_EQ(adapter->RunStream(TRUE), STATUS_SUCCESS);
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->captures) > 0; }, kWaitLimit,
                                "engine->Pending(engine->captures) > 0"));
    // More bytes reported than the buffer holds, and more than the space left.
    ASSERT_TRUE(engine->CompleteCapture(STATUS_SUCCESS, std::vector<UCHAR>(16, 0x11), 100000));
    EXPECT_EQ(std::vector<UCHAR>(space.begin(), space.begin() + 12), std::vector<UCHAR>(12, 0x11));
    EXPECT_EQ(std::vector<UCHAR>(space.begin() + 12, space.end()), std::vector<UCHAR>(4, 0xEE));
    StopAndClear(TRUE);
}

TEST_F(CapturePath, FailedTransferIsReplaced) {
    engine->maxBytesPerUrb = 16;
    ASSERT_EQ(adapter->SetFormat(TRUE, 2, 16, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(TRUE), STATUS_SUCCESS);
    ASSERT_EQ(adapter->RunStream(TRUE), STATUS_SUCCESS);
    const ULONG transfers = CAdapterUsbAudio::captureTransfers;
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->captures) == transfers; },
                                kWaitLimit, "engine->Pending(engine->captures) == transfers"));
    ASSERT_TRUE(engine->CompleteCapture(STATUS_UNSUCCESSFUL, {}));
    // The failed one is not resubmitted; the thread clears the error and
    // submits a fresh transfer in its slot.
    ASSERT_TRUE(
        plat::WaitUntil([&] { return engine->Count(engine->captureHistory) == transfers + 1; },
                        kWaitLimit, "capture transfers == transfers + 1"));
    EXPECT_TRUE(
        plat::WaitUntil([&] { return !KeReadStateEvent(&adapter->Stream(TRUE).errorEvent); },
                        kWaitLimit, "!KeReadStateEvent(&adapter->Stream(TRUE).errorEvent)"));
    EXPECT_EQ(engine->Pending(engine->captures), transfers);
    // A device that is gone halts capture.
    ASSERT_TRUE(engine->CompleteCapture(STATUS_DEVICE_NOT_CONNECTED, {}));
    EXPECT_FALSE(KeReadStateEvent(&adapter->Stream(TRUE).runningEvent));
    StopAndClear(TRUE);
}

// ---- implicit feedback -------------------------------------------------------------------

// A capture transfer two frames above nominal, within the bounds, makes the
// next render transfer two frames longer; outside the bounds it counts nothing.
TEST_F(ImplicitFeedback, RenderFollowsTheCaptureSizes) {
    engine->implicit = TRUE;
    engine->urbBytesNominal = 192; // 48 frames of 4 bytes
    engine->framesBelow = -1;
    engine->framesAbove = 2;
    engine->maxBytesPerUrb = 256;
    std::vector<UCHAR> data = Ramp(4096);
    std::vector<UCHAR> space(4096);
    ASSERT_NO_FATAL_FAILURE(RunDuplex(data, space));
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->renders) == 3; }, kWaitLimit,
                                "engine->Pending(engine->renders) == 3"));
    ASSERT_TRUE(plat::WaitUntil(
        [&] { return engine->Pending(engine->captures) == CAdapterUsbAudio::captureTransfers; },
        kWaitLimit, "engine->Pending(engine->captures) == CAdapterUsbAudio::captureTransfers"));
    // The first transfers after a duplex start skip the position report.
    {
        std::lock_guard<std::mutex> m(miniport.lock);
        EXPECT_TRUE(miniport.renderPositions.empty());
    }

    ASSERT_TRUE(engine->CompleteCapture(STATUS_SUCCESS, std::vector<UCHAR>(200)));
    EXPECT_EQ(adapter->implicitCredit, 2);
    ASSERT_TRUE(engine->CompleteCapture(STATUS_SUCCESS, std::vector<UCHAR>(192 + 4 * 3)));
    EXPECT_EQ(adapter->implicitCredit, 2); // 3 frames above is out of bounds
    ASSERT_TRUE(engine->CompleteRender());
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Count(engine->renderHistory) == 4; },
                                kWaitLimit, "render transfers == 4"));
    ASSERT_TRUE(engine->CompleteRender());
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Count(engine->renderHistory) == 5; },
                                kWaitLimit, "render transfers == 5"));
    {
        std::lock_guard<std::mutex> g(engine->lock);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(engine->renderHistory[i].length, 192u) << i;
        EXPECT_EQ(engine->renderHistory[3].length, 200u);
        EXPECT_EQ(engine->renderHistory[4].length, 192u);
        // Data continues without a gap across the longer transfer.
        EXPECT_EQ(engine->renderHistory[3].data,
                  std::vector<UCHAR>(data.begin() + 576, data.begin() + 776));
    }
    EXPECT_EQ(adapter->implicitCredit, 0);
    {
        // A credit below the lower bound still takes only that bound.
        KIRQL old;
        KeAcquireSpinLock(&adapter->implicitCreditLock, &old);
        adapter->implicitCredit = -5;
        KeReleaseSpinLock(&adapter->implicitCreditLock, old);
    }
    ASSERT_TRUE(engine->CompleteRender());
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Count(engine->renderHistory) == 6; },
                                kWaitLimit, "render transfers == 6"));
    {
        std::lock_guard<std::mutex> g(engine->lock);
        EXPECT_EQ(engine->renderHistory[5].length, 188u);
    }
    EXPECT_EQ(adapter->implicitCredit, -4);

    DevicePump pump(engine);
    adapter->HaltStream(FALSE);
    adapter->HaltStream(TRUE);
    adapter->PauseStream(FALSE);
    adapter->PauseStream(TRUE);
    adapter->ClearFormat(FALSE);
    adapter->ClearFormat(TRUE);
}

} // namespace
} // namespace adaptertest
