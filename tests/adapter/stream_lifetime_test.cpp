// What a stream keeps from its start to its end (its parameters, its capture
// schedule), how it ends (the last partial transfer) and what a gone device
// costs, against the scripted engine and miniport.
#include "fixture.h"
#include "common/wstr.h"

#include <numeric>

namespace adaptertest {
namespace {

using StreamParameters = AdapterFixture;
using CaptureSchedule = AdapterFixture;
using RenderEnd = AdapterFixture;
using DeviceGone = AdapterFixture;

const WCHAR* const kKey = WSTR(ADAPTER_PERFORMANCE_KEY);

void SetParam(const char16_t* name, ULONG value) {
    plat_registry_create_key(kKey);
    plat_registry_set_dword(kKey, name, value);
}

std::vector<UCHAR> Ramp(size_t n) {
    std::vector<UCHAR> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// A second adapter on its own scripted device, as a second device of the
// same driver.
struct SecondAdapter {
    explicit SecondAdapter(PDEVICE_OBJECT fdo) {
        adapter = new (NonPagedPool) CAdapterUsbAudio(nullptr);
        adapter->NonDelegatingAddRef();
        engine = new FakeEngine();
        adapter->AttachStreamEngine(engine);
        adapter->PrepareStreaming(fdo);
        adapter->SetWaveMiniport(&miniport);
    }
    ~SecondAdapter() {
        {
            DevicePump pump(engine);
            adapter->WaitForStopStreamThread(TRUE);
            adapter->WaitForStopStreamThread(FALSE);
        }
        adapter->NonDelegatingRelease();
    }
    CAdapterUsbAudio* adapter = nullptr;
    FakeEngine* engine = nullptr;
    FakeMiniport miniport;
};

// A registry change between the starts of two devices: the device started
// first keeps the transfer count its render-slot semaphore was made with, so
// grants never release that semaphore past its limit (a bug check).
TEST_F(StreamParameters, AnotherDevicesStartDoesNotChangeARunningStream) {
    ASSERT_EQ(adapter->SetFormat(FALSE, 2, 16, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(FALSE), STATUS_SUCCESS);
    // Not running: the thread takes one slot and waits; two stay in the semaphore.
    ASSERT_TRUE(plat::WaitUntil([&] { return KeReadStateSemaphore(&adapter->renderSlots) == 2; },
                                kWaitLimit, "KeReadStateSemaphore(&adapter->renderSlots) == 2"));

    SetParam(u"param2", 6);
    SetParam(u"param4", 12);
    SecondAdapter other(fdo);
    ASSERT_EQ(other.adapter->SetFormat(FALSE, 2, 16, 44100), STATUS_SUCCESS);
    ASSERT_EQ(other.adapter->StartStream(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(CAdapterUsbAudio::renderTransfers, 6u);
    EXPECT_EQ(other.adapter->Stream(FALSE).params.transfers, 6u);

    // Grants to the first device: at most its own three slots exist.
    for (int i = 0; i < 4; ++i)
        adapter->RenderNotify();
    adapter->GrantRenderSlots(6);
    EXPECT_EQ(adapter->Stream(FALSE).params.transfers, 3u);
    EXPECT_LE(KeReadStateSemaphore(&adapter->renderSlots), 3);
    EXPECT_LE(adapter->renderCredits, 3);

    // Its capture, started now, takes the new values; its render keeps the old.
    ASSERT_EQ(adapter->SetFormat(TRUE, 2, 16, 48000), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStream(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(adapter->Stream(TRUE).params.transfers, 12u);
    EXPECT_EQ(adapter->Stream(FALSE).params.transfers, 3u);

    StopAndClear(TRUE);
    StopAndClear(FALSE);
    {
        DevicePump pump(other.engine);
        other.adapter->PauseStream(FALSE);
        other.adapter->ClearFormat(FALSE);
    }
}

struct QueueCase {
    ULONG framesPerTransfer, transfers;
    ULONG used; // transfers the stream runs with
};

// Too few transfers leave a gap after each one: the transfers behind the one
// being refilled must cover the driver's capture start lead (7 frames). Such
// values are raised at the start; the driver-wide values keep what the
// registry says.
TEST_F(StreamParameters, QueuesTooShallowToStreamAreDeepened) {
    const QueueCase cases[] = {
        {1, 1, 8}, {1, 8, 8}, {2, 2, 5}, {3, 1, 4},   {4, 1, 3},   {4, 2, 3},
        {4, 3, 3}, {5, 2, 3}, {5, 1, 3}, {2, 16, 16}, {1, 20, 20},
    };
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.framesPerTransfer << " x " << c.transfers);
        for (BOOLEAN capture : {FALSE, TRUE}) {
            SetParam(capture ? u"param3" : u"param1", c.framesPerTransfer);
            SetParam(capture ? u"param4" : u"param2", c.transfers);
            ASSERT_EQ(adapter->SetFormat(capture, 2, 16, 48000), STATUS_SUCCESS);
            ASSERT_EQ(adapter->StartStream(capture), STATUS_SUCCESS);
            const CAdapterUsbAudio::StreamParameters& p =
                capture ? adapter->Stream(TRUE).params : adapter->Stream(FALSE).params;
            EXPECT_EQ(p.framesPerTransfer, c.framesPerTransfer);
            EXPECT_EQ(p.transfers, c.used);
            EXPECT_EQ(capture ? CAdapterUsbAudio::captureTransfers
                              : CAdapterUsbAudio::renderTransfers,
                      c.transfers);
            if (capture) {
                // The capture thread keeps that many transfers in flight.
                ASSERT_EQ(adapter->RunStream(TRUE), STATUS_SUCCESS);
                EXPECT_TRUE(
                    plat::WaitUntil([&] { return engine->Pending(engine->captures) == c.used; },
                                    kWaitLimit, "engine->Pending(engine->captures) == c.used"));
                plat_sleep_100ns(plat::Ms(5));
                EXPECT_EQ(engine->Pending(engine->captures), c.used);
            } else {
                EXPECT_EQ(adapter->renderSlots.Limit, (LONG)c.used);
            }
            StopAndClear(capture);
            std::lock_guard<std::mutex> g(engine->lock);
            engine->captures.clear();
        }
    }
}

// ---- the capture schedule --------------------------------------------------------

// Render starting under a running capture leaves the queued capture transfers'
// schedule alone: a fresh start frame would land inside the frames they cover.
TEST_F(CaptureSchedule, RenderStartingDoesNotRestartARunningCapture) {
    std::vector<UCHAR> space(8192);
    ULONG transfers = 0;
    ASSERT_NO_FATAL_FAILURE(RunCapture(space, &transfers));
    const ULONG last = 1000 + CAdapterUsbAudio::captureStartLead + transfers - 1;

    std::vector<UCHAR> data = Ramp(4096);
    engine->renderBytesPerUrb = 192;
    ASSERT_NO_FATAL_FAILURE(RunRender(data));

    ASSERT_TRUE(engine->CompleteCapture(STATUS_SUCCESS, std::vector<UCHAR>(192)));
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->captures) == transfers; },
                                kWaitLimit, "engine->Pending(engine->captures) == transfers"));
    {
        std::lock_guard<std::mutex> g(engine->lock);
        EXPECT_EQ(engine->captureHistory.back().startFrame, last + 1);
    }
    StopAndClear(FALSE);
    StopAndClear(TRUE);
}

struct MarginCase {
    ULONG currentFrame; // when the next transfer is submitted
    bool restarts;
};

// A continuing transfer must start at least two frames ahead: one starting in
// the next frame is late as soon as a frame boundary passes before the host
// controller takes it.
TEST_F(CaptureSchedule, ContinuingTransfersKeepAMarginOfTwoFrames) {
    std::vector<UCHAR> space(8192);
    ULONG transfers = 0;
    ASSERT_NO_FATAL_FAILURE(RunCapture(space, &transfers));

    const MarginCase cases[] = {{0, false}, {3, false}, {4, true}, {5, true}};
    for (const MarginCase& c : cases) {
        ULONG next;
        {
            std::lock_guard<std::mutex> g(engine->lock);
            next = engine->captureHistory.back().startFrame + 1;
        }
        const ULONG now = next - 5 + c.currentFrame; // next is 5 - currentFrame frames ahead
        SCOPED_TRACE(testing::Message() << "next " << next << " at frame " << now);
        engine->frame = now;
        ASSERT_TRUE(engine->CompleteCapture(STATUS_SUCCESS, std::vector<UCHAR>(192)));
        ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->captures) == transfers; },
                                    kWaitLimit, "engine->Pending(engine->captures) == transfers"));
        std::lock_guard<std::mutex> g(engine->lock);
        EXPECT_EQ(engine->captureHistory.back().startFrame,
                  c.restarts ? now + CAdapterUsbAudio::captureStartLead : next);
    }
    StopAndClear(TRUE);
}

// ---- the end of the render data --------------------------------------------------

// RUN -> PAUSE with the data used up: the transfer holding the end of the data
// goes out, short, instead of being dropped with the thread's transfers.
TEST_F(RenderEnd, PauseSendsTheLastPartialTransfer) {
    engine->renderBytesPerUrb = 64;
    std::vector<UCHAR> data = Ramp(100);
    ASSERT_NO_FATAL_FAILURE(RunRender(data));
    // The first transfer is full; the second holds the other 36 bytes and waits
    // for data that never comes (the client's position is advanced meanwhile).
    ASSERT_TRUE(plat::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> g(miniport.lock);
            return !miniport.advances.empty();
        },
        kWaitLimit, "!miniport.advances.empty()"));
    ASSERT_EQ(engine->Count(engine->renderHistory), 1u);

    ASSERT_EQ(adapter->PauseStream(FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(plat::WaitUntil([&] { return engine->Count(engine->renderHistory) == 2; },
                                kWaitLimit, "render transfers == 2"));
    {
        std::lock_guard<std::mutex> g(engine->lock);
        ASSERT_EQ(engine->renderHistory.size(), 2u);
        EXPECT_EQ(engine->renderHistory[0].data,
                  std::vector<UCHAR>(data.begin(), data.begin() + 64));
        EXPECT_EQ(engine->renderHistory[1].data, std::vector<UCHAR>(data.begin() + 64, data.end()));
    }
    StopAndClear(FALSE);
    EXPECT_EQ(engine->Count(engine->renderHistory), 2u);
}

// The same when the stream pauses while transfers are still in flight: the
// last refill, finding the stream stopping, sends what it holds.
TEST_F(RenderEnd, RefillDuringPauseSendsTheLastPartialTransfer) {
    engine->renderBytesPerUrb = 64;
    std::vector<UCHAR> data = Ramp(64 * 3 + 20);
    ASSERT_NO_FATAL_FAILURE(RunRender(data));
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->renders) == 3; }, kWaitLimit,
                                "engine->Pending(engine->renders) == 3"));
    ASSERT_EQ(adapter->PauseStream(FALSE), STATUS_SUCCESS);
    {
        DevicePump pump(engine);
        EXPECT_TRUE(plat::WaitUntil([&] { return engine->Count(engine->renderHistory) == 4; },
                                    kWaitLimit, "render transfers == 4"));
        adapter->ClearFormat(FALSE);
    }
    std::lock_guard<std::mutex> g(engine->lock);
    ASSERT_EQ(engine->renderHistory.size(), 4u);
    EXPECT_EQ(engine->renderHistory[3].data, std::vector<UCHAR>(data.begin() + 192, data.end()));
}

// ---- implicit feedback with a deep queue ------------------------------------------

// After a duplex start the first position reports are held back, but not the
// one that takes the last queued data: with 20 transfers of 5 ms the held-back
// reports covered everything the client had queued, and a client that queues
// only as the position moves never queued again.
TEST_F(RenderEnd, DuplexStartReportsThePositionBeforeTheDataRunsOut) {
    SetParam(u"param1", 5);
    SetParam(u"param2", 20);
    SetParam(u"param3", 5);
    SetParam(u"param4", 20);
    engine->implicit = TRUE;
    engine->urbBytesNominal = 960; // 5 ms of 48 kHz, 4-byte frames
    engine->maxBytesPerUrb = 2048;
    std::vector<UCHAR> data = Ramp(960 * 20);
    std::vector<UCHAR> space(8192);
    ASSERT_NO_FATAL_FAILURE(RunDuplex(data, space));
    ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->renders) == 20; }, kWaitLimit,
                                "engine->Pending(engine->renders) == 20"));
    {
        std::lock_guard<std::mutex> m(miniport.lock);
        ASSERT_FALSE(miniport.renderPositions.empty());
        EXPECT_EQ(miniport.renderPositions.back(), (PVOID)(data.data() + data.size()));
        // Held back while queued data remained behind the transfer.
        EXPECT_EQ(miniport.renderPositions.size(), 1u);
    }
    DevicePump pump(engine);
    adapter->PauseStream(FALSE);
    adapter->PauseStream(TRUE);
    adapter->ClearFormat(FALSE);
    adapter->ClearFormat(TRUE);
}

// ---- a gone device --------------------------------------------------------------------

// A render transfer failing because the device is gone halts the stream after
// one recovery: the thread waits for the client instead of failing a transfer a
// millisecond. The client running it again tries once more.
TEST_F(DeviceGone, RenderHaltsAfterOneRecovery) {
    for (NTSTATUS gone :
         {STATUS_DEVICE_NOT_CONNECTED, STATUS_NO_SUCH_DEVICE, STATUS_DELETE_PENDING}) {
        SCOPED_TRACE(testing::Message() << std::hex << gone);
        engine->abortRender = 0;
        engine->renderSubmitStatus = STATUS_SUCCESS;
        engine->renderBytesPerUrb = 64;
        std::vector<UCHAR> data = Ramp(64 * 64);
        ASSERT_NO_FATAL_FAILURE(RunRender(data));
        ASSERT_TRUE(plat::WaitUntil([&] { return engine->Pending(engine->renders) == 3; },
                                    kWaitLimit, "engine->Pending(engine->renders) == 3"));

        engine->renderSubmitStatus = gone;
        ASSERT_TRUE(engine->CompleteRender(gone));
        ASSERT_TRUE(plat::WaitUntil([&] { return engine->abortRender.load() >= 1; }, kWaitLimit,
                                    "engine->abortRender.load() >= 1"));
        ASSERT_TRUE(
            plat::WaitUntil([&] { return !KeReadStateEvent(&adapter->Stream(FALSE).errorEvent); },
                            kWaitLimit, "!KeReadStateEvent(&adapter->Stream(FALSE).errorEvent)"));
        for (int i = 0; i < 20; ++i)
            adapter->RenderNotify();
        plat_sleep_100ns(plat::Ms(100));
        EXPECT_EQ(engine->abortRender.load(), 1);
        EXPECT_FALSE(KeReadStateEvent(&adapter->Stream(FALSE).runningEvent));

        // Running it again tries again, and halts again.
        ASSERT_EQ(adapter->RunStream(FALSE), STATUS_SUCCESS);
        adapter->RenderNotify();
        ASSERT_TRUE(plat::WaitUntil([&] { return engine->abortRender.load() == 2; }, kWaitLimit,
                                    "engine->abortRender.load() == 2"));
        plat_sleep_100ns(plat::Ms(50));
        EXPECT_EQ(engine->abortRender.load(), 2);
        engine->renderSubmitStatus = STATUS_SUCCESS;
        StopAndClear(FALSE);
    }
}

// Capture halts on each of the statuses a gone device completes with.
TEST_F(DeviceGone, CaptureHalts) {
    for (NTSTATUS gone :
         {STATUS_DEVICE_NOT_CONNECTED, STATUS_NO_SUCH_DEVICE, STATUS_DELETE_PENDING}) {
        SCOPED_TRACE(testing::Message() << std::hex << gone);
        std::vector<UCHAR> space(4096);
        ULONG transfers = 0;
        ASSERT_NO_FATAL_FAILURE(RunCapture(space, &transfers));
        ASSERT_TRUE(engine->CompleteCapture(gone, {}));
        EXPECT_FALSE(KeReadStateEvent(&adapter->Stream(TRUE).runningEvent));
        size_t submitted;
        {
            std::lock_guard<std::mutex> g(engine->lock);
            submitted = engine->captureHistory.size();
        }
        plat_sleep_100ns(plat::Ms(50));
        {
            std::lock_guard<std::mutex> g(engine->lock);
            EXPECT_EQ(engine->captureHistory.size(), submitted);
        }
        StopAndClear(TRUE);
        std::lock_guard<std::mutex> g(engine->lock);
        engine->captures.clear();
    }
}

} // namespace
} // namespace adaptertest
