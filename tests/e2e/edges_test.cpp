// The streaming engine at its edges, on simulated time: feedback at the limit
// of an endpoint's packet budget and below one sample per microframe, queues
// the registry allows at both ends, the end of a file, a device that goes away,
// a clock two directions share, full-speed endpoints that claim a longer
// interval, and two devices streaming at once on one bus.
#include "e2e_util.h"

#include "adapter.h"
#include "streamengine.h"

#include <plat/kernel.h>

#include <cstdio>
#include <unistd.h>

namespace {

sim::StreamOptions Queued(const std::string& device, sim::ClientFormat format, double seconds,
                          uint32_t rf, uint32_t rt, uint32_t cf, uint32_t ct) {
    sim::StreamOptions o = e2e::Session(device, format, seconds);
    o.stack.renderFramesPerTransfer = rf;
    o.stack.renderTransfers = rt;
    o.stack.captureFramesPerTransfer = cf;
    o.stack.captureTransfers = ct;
    return o;
}

// Everything tasim stream holds against a run, nothing allowed.
void ExpectNoProblems(const sim::StreamReport& r) {
    for (const std::string& p : sim::StreamProblems(r, sim::AllowedProblems()))
        ADD_FAILURE() << p;
}

// ---- feedback ---------------------------------------------------------------------------

struct FeedbackCase {
    const char* name;
    const char* device;
    sim::ClientFormat format;
    double driftPpm;
    double seconds;
};

class Feedback : public ::testing::TestWithParam<FeedbackCase> {};

// A device running off nominal is followed: at bInterval 4 with a packet budget
// just above nominal (eight feedback steps per packet), at full speed near the
// edge of the acceptance window, and at 8 kHz high speed where nominal is one
// sample per microframe and a slow device reports less.
TEST_P(Feedback, DeviceOffNominalIsFollowed) {
    const FeedbackCase& c = GetParam();
    sim::StreamOptions o = e2e::Session(c.device, c.format, c.seconds);
    o.driftPpm = c.driftPpm;
    sim::StreamReport r = sim::RunStreamSession(o);
    SCOPED_TRACE(sim::FormatReport(r, true));
    ExpectNoProblems(r);
    EXPECT_EQ(r.pacing, "explicit");
    EXPECT_EQ(r.deviceUnderruns, 0u);
    EXPECT_EQ(r.deviceOverflows, 0u);
    EXPECT_GT(r.renderExactFrames, uint64_t(c.format.rate * c.seconds * 0.8));
    // The driver sized transfers with the device's rate, not nominal.
    const uint32_t nominal =
        uint32_t((uint64_t(c.format.rate) << 16) / (r.highSpeed ? 8000 : 1000));
    if (c.driftPpm > 0) {
        EXPECT_GT(r.driverFeedbackMax, nominal);
    } else {
        EXPECT_LT(r.driverFeedbackMin, nominal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drift, Feedback,
    ::testing::Values(
        FeedbackCase{"tight_budget_192k", "hs-int4-tight.dev", {2, 24, 192000}, 2000, 3},
        FeedbackCase{"full_speed_96k_fast", "uac1-synch-dac.dev", {2, 16, 96000}, 10000, 3},
        FeedbackCase{"slow_8k_high_speed", "hs-8k-explicit.dev", {2, 16, 8000}, -1000, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- queues -----------------------------------------------------------------------------

struct QueueCase {
    const char* name;
    const char* device;
    sim::ClientFormat format;
    uint32_t rf, rt, cf, ct;
};

class Queues : public ::testing::TestWithParam<QueueCase> {};

// Every queue the registry accepts streams: the shallowest are deepened to what
// streams, and the deepest implicit-feedback queue keeps the client feeding.
TEST_P(Queues, EveryAcceptedQueueStreams) {
    const QueueCase& c = GetParam();
    const double seconds = 1.0;
    sim::StreamReport r =
        sim::RunStreamSession(Queued(c.device, c.format, seconds, c.rf, c.rt, c.cf, c.ct));
    SCOPED_TRACE(sim::FormatReport(r, true));
    ExpectNoProblems(r);
    EXPECT_GT(r.renderExactFrames, uint64_t(c.format.rate * seconds * 0.7));
    if (r.captured) {
        EXPECT_GT(r.captureClientBytes,
                  uint64_t(c.format.rate * seconds * 0.6) * r.captureFormat.FrameBytes());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Registry, Queues,
    ::testing::Values(
        QueueCase{"one_transfer_each", "dac-hs-async", {2, 16, 48000}, 4, 1, 1, 1},
        QueueCase{"one_frame_two_transfers", "dac-hs-adaptive", {2, 16, 48000}, 1, 2, 1, 2},
        QueueCase{"implicit_deepest", "uac2-implicit-duplex.dev", {2, 16, 48000}, 5, 20, 5, 20},
        QueueCase{"implicit_shallowest", "uac2-implicit-duplex.dev", {2, 16, 44100}, 1, 1, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the end of a file ------------------------------------------------------------------

// A file shorter than one render transfer at its end: every frame reaches the
// device, the last partial transfer included, and the verdict says so only then.
TEST(FileEnd, EveryFrameOfAShortFileReachesTheDevice) {
    for (uint32_t frames : {2400u, 2401u, 4799u}) {
        SCOPED_TRACE(frames);
        sim::WavData wav;
        wav.channels = 2;
        wav.bits = 16;
        wav.rate = 48000;
        wav.samples = sim::GenerateSignal(sim::SignalKind::Noise, 2, 16, 48000, 0, frames);
        // A name of this process's own: copies of the suite may run side by side.
        const std::string path =
            testing::TempDir() + "edges_short_" + std::to_string(getpid()) + ".wav";
        std::string error;
        ASSERT_TRUE(sim::WriteWav(path, wav, error)) << error;
        for (const char* device : {"dac-hs-adaptive", "dac-hs-async", "uac2-implicit-duplex.dev"}) {
            SCOPED_TRACE(device);
            sim::StreamOptions o = e2e::Session(device, {2, 16, 48000}, 2);
            o.inWav = path;
            sim::StreamReport r = sim::RunStreamSession(o);
            SCOPED_TRACE(sim::FormatReport(r, true));
            ExpectNoProblems(r);
            EXPECT_TRUE(r.renderExact) << r.renderDetail;
            EXPECT_EQ(r.renderExactFrames, frames);
        }
        std::remove(path.c_str());
    }
}

// The render check itself: a sink that lacks the end of a file played to its
// end is not exact.
TEST(FileEnd, AMissingTailIsNotExact) {
    const sim::PcmLayout layout{2, 2};
    std::vector<uint8_t> source = sim::GenerateSignal(sim::SignalKind::Noise, 2, 16, 48000, 0, 100);
    std::vector<uint8_t> sink(source.begin(), source.begin() + 96 * 4);
    uint64_t frames = 0;
    std::string detail;
    EXPECT_TRUE(sim::CheckRender(sink, layout, source, layout, &frames, &detail, false));
    EXPECT_FALSE(sim::CheckRender(sink, layout, source, layout, &frames, &detail, true));
    EXPECT_NE(detail.find("never reached"), std::string::npos) << detail;
    EXPECT_TRUE(sim::CheckRender(source, layout, source, layout, &frames, &detail, true));
}

// ---- stacks driven step by step -------------------------------------------------------

struct Side {
    bool render = false, capture = false;
    sim::ClientFormat format;
    std::vector<uint8_t> source;
};

std::unique_ptr<sim::Stack> Bring(sim::UsbBus* bus, const std::string& device,
                                  const sim::StackOptions& options, Side* side) {
    std::string error;
    sim::DeviceSpec spec = e2e::LoadDevice(device);
    std::unique_ptr<sim::Stack> stack = bus ? sim::Stack::CreateOnBus(*bus, spec, options, &error)
                                            : sim::Stack::Create(spec, options, &error);
    EXPECT_NE(stack, nullptr) << error;
    if (!stack)
        return nullptr;
    if (side->render) {
        EXPECT_EQ(stack->SetFormat(false, side->format), STATUS_SUCCESS);
        side->source =
            sim::GenerateSignal(sim::SignalKind::Noise, side->format.channels, side->format.bits,
                                side->format.rate, 0, side->format.rate * 10);
        stack->SetRenderSource(side->source);
    }
    if (side->capture) {
        EXPECT_EQ(stack->SetFormat(true, side->format), STATUS_SUCCESS);
    }
    return stack;
}

void RunSides(sim::Stack& stack, const Side& side) {
    if (side.render) {
        EXPECT_EQ(stack.Run(false), STATUS_SUCCESS);
    }
    if (side.capture) {
        EXPECT_EQ(stack.Run(true), STATUS_SUCCESS);
    }
}

void PauseSides(sim::Stack& stack, const Side& side) {
    if (side.capture)
        stack.Pause(true);
    if (side.render)
        stack.Pause(false);
}

// What the device got and gave, checked as tasim stream checks it.
void ExpectDeviceClean(sim::Stack& stack, const Side& side, double minSeconds) {
    sim::UsbDevice& device = stack.Device();
    for (const sim::ViolationRecord& v : device.Violations())
        ADD_FAILURE() << sim::ViolationName(v.kind) << ": " << v.detail;
    if (side.render) {
        const uint8_t ep = stack.RenderEndpoint();
        const sim::EndpointStats stats = device.Stats(ep);
        EXPECT_EQ(stats.underruns, 0u);
        EXPECT_EQ(stats.overflows, 0u);
        uint64_t frames = 0;
        std::string detail;
        EXPECT_TRUE(sim::CheckRender(
            device.SinkBytes(ep), {stats.format.channels, stats.format.subslot}, side.source,
            {side.format.channels, side.format.bits / 8}, &frames, &detail))
            << detail;
        EXPECT_GT(frames, uint64_t(side.format.rate * minSeconds));
    }
    if (side.capture) {
        const uint8_t ep = stack.CaptureEndpoint();
        const sim::EndpointStats stats = device.Stats(ep);
        uint64_t first = 0;
        std::string detail;
        const std::vector<uint8_t> captured = stack.Captured();
        EXPECT_TRUE(sim::CheckCapture(
            captured, {side.format.channels, side.format.bits / 8}, device.CaptureLog(ep),
            stack.Device().Spec().behaviour.captureSignal, stats.format, &first, &detail))
            << detail;
        EXPECT_GT(captured.size(),
                  uint64_t(side.format.rate * minSeconds) * side.format.FrameBytes());
    }
    EXPECT_EQ(stack.Counters().captureFailures, 0u);
    EXPECT_EQ(stack.Counters().renderPipeResets, 0u);
}

// Render starting under a running capture with deep capture queues: the capture
// transfers already queued keep their schedule, none is late.
TEST(CaptureSchedule, RenderStartingUnderARunningCaptureMakesNoTransferLate) {
    sim::StackOptions options;
    options.captureFramesPerTransfer = 2;
    options.captureTransfers = 16;
    Side capture;
    capture.capture = true;
    capture.format = {2, 16, 48000};
    Side render;
    render.render = true;
    render.format = {2, 16, 48000};
    Side both = render;
    std::unique_ptr<sim::Stack> stack = Bring(nullptr, "dac-hs-async", options, &both);
    ASSERT_NE(stack, nullptr);
    ASSERT_EQ(stack->SetFormat(true, capture.format), STATUS_SUCCESS);
    for (int round = 0; round < 4; ++round) {
        RunSides(*stack, capture);
        ASSERT_TRUE(stack->RunFor(100 + 37 * round));
        RunSides(*stack, both);
        ASSERT_TRUE(stack->RunFor(150));
        stack->Pause(false);
        ASSERT_TRUE(stack->RunFor(50));
        stack->Pause(true);
        stack->Close(false);
        ASSERT_EQ(stack->SetFormat(false, both.format), STATUS_SUCCESS);
    }
    for (const sim::ViolationRecord& v : stack->Device().Violations())
        ADD_FAILURE() << sim::ViolationName(v.kind) << ": " << v.detail;
    EXPECT_EQ(stack->Counters().captureFailures, 0u);
    sim::LeakReport leaks = stack->TearDown();
    EXPECT_TRUE(leaks.Clean()) << leaks.Describe();
}

// Each streaming thread closes its own pipes as it ends, outside the stream
// mutex, while the other direction starts, pauses or ends: the selections of the
// two directions run against each other. (The sanitizer builds watch the pipe
// information one frees and the other walks.) Both directions keep streaming.
TEST(PipeSelections, BothDirectionsPauseAndRunAgainstEachOther) {
    Side both;
    both.render = both.capture = true;
    both.format = {2, 16, 48000};
    std::unique_ptr<sim::Stack> stack = Bring(nullptr, "dac-hs-async", {}, &both);
    ASSERT_NE(stack, nullptr);
    for (int round = 0; round < 12; ++round) {
        RunSides(*stack, both);
        ASSERT_TRUE(stack->RunFor(15 + round % 4));
        // Neither pause waits for its thread: the render thread closes its pipes
        // while capture pauses, and both while render starts again.
        stack->Pause(round % 2 == 0);
        stack->Pause(round % 2 != 0);
        EXPECT_EQ(stack->Run(false), STATUS_SUCCESS);
        stack->Pause(false);
        // The stand-in stream starts its render buffer afresh, as a new format does.
        stack->Close(false);
        ASSERT_EQ(stack->SetFormat(false, both.format), STATUS_SUCCESS);
        stack->SetRenderSource(both.source);
    }
    const uint64_t renderBefore = stack->Device().Stats(stack->RenderEndpoint()).bytes;
    const uint64_t capturedBefore = stack->CapturedBytes();
    RunSides(*stack, both);
    ASSERT_TRUE(stack->RunFor(200));
    // Both directions stream again: a tenth of a second of audio each way at least.
    EXPECT_GT(stack->Device().Stats(stack->RenderEndpoint()).bytes, renderBefore + 48000 / 10 * 4);
    EXPECT_GT(stack->CapturedBytes(), capturedBefore + 48000 / 10 * 4);
    EXPECT_NE(stack->Device().CurrentAlternate(1), 0);
    EXPECT_NE(stack->Device().CurrentAlternate(2), 0);
    PauseSides(*stack, both);
    sim::LeakReport leaks = stack->TearDown();
    EXPECT_TRUE(leaks.Clean()) << leaks.Describe();
}

// One clock (10) for both directions: render at another rate than a running capture
// is refused, and capture goes on at its rate, in order.
TEST(SharedClock, RenderAtAnotherRateIsRefusedWhileCaptureRuns) {
    Side capture;
    capture.capture = true;
    capture.format = {2, 24, 48000};
    std::unique_ptr<sim::Stack> stack = Bring(nullptr, "dac-hs-async", {}, &capture);
    ASSERT_NE(stack, nullptr);
    RunSides(*stack, capture);
    ASSERT_TRUE(stack->RunFor(200));
    Side render;
    render.render = true;
    render.format = {2, 24, 44100};
    ASSERT_EQ(stack->SetFormat(false, render.format), STATUS_SUCCESS);
    stack->SetRenderSource(sim::GenerateSignal(sim::SignalKind::Noise, 2, 24, 44100, 0, 44100));
    EXPECT_EQ(stack->Run(false), STATUS_DEVICE_BUSY);
    EXPECT_EQ(stack->Device().ClockRate(10).value_or(0), 48000u);
    ASSERT_TRUE(stack->RunFor(300));
    stack->Pause(true);
    ExpectDeviceClean(*stack, capture, 0.3);
    sim::LeakReport leaks = stack->TearDown();
    EXPECT_TRUE(leaks.Clean()) << leaks.Describe();
}

// ---- a device that goes away ------------------------------------------------------------

class Gone : public ::testing::TestWithParam<const char*> {};

// After a surprise removal nothing keeps trying: a recovery or two, then no
// transfer at all while the streams stay in RUN.
TEST_P(Gone, ARemovedDeviceCostsNothing) {
    Side side;
    side.render = true;
    side.format = {2, 16, 48000};
    sim::DeviceSpec spec = e2e::LoadDevice(GetParam());
    std::unique_ptr<sim::Stack> stack = Bring(nullptr, GetParam(), {}, &side);
    ASSERT_NE(stack, nullptr);
    const bool implicit = stack->Adapter()->ImplicitFeedback() != FALSE;
    if (implicit) {
        side.capture = true;
        ASSERT_EQ(stack->SetFormat(true, side.format), STATUS_SUCCESS);
    }
    RunSides(*stack, side);
    ASSERT_TRUE(stack->RunFor(200));
    stack->Bus().SurpriseRemove(stack->Device());
    ASSERT_TRUE(stack->RunFor(300));
    const sim::StackCounters settled = stack->Counters();
    ASSERT_TRUE(stack->RunFor(2000));
    const sim::StackCounters later = stack->Counters();
    EXPECT_LE(settled.renderPipeResets, 2u);
    // The capture transfers that met the gone device were counted as failed.
    if (implicit) {
        EXPECT_GT(settled.captureFailures, 0u);
    }
    EXPECT_EQ(later.renderPipeResets, settled.renderPipeResets);
    EXPECT_EQ(later.renderUrbs, settled.renderUrbs);
    EXPECT_EQ(later.captureUrbs, settled.captureUrbs);
    EXPECT_EQ(later.feedbackReads, settled.feedbackReads);
    sim::LeakReport leaks = stack->TearDown();
    EXPECT_TRUE(leaks.Clean()) << leaks.Describe();
}

INSTANTIATE_TEST_SUITE_P(Pacing, Gone,
                         ::testing::Values("dac-hs-adaptive", "dac-hs-async",
                                           "uac2-implicit-duplex.dev"));

// ---- full speed, bInterval 2 ------------------------------------------------------------

// Windows polls a full-speed isochronous pipe every frame whatever bInterval
// says; so does the simulated host controller, and the device gets all the audio.
TEST(FullSpeedInterval, EveryFrameCarriesItsOwnAudio) {
    for (uint32_t rf : {1u, 4u, 5u}) {
        for (uint32_t rate : {44100u, 48000u}) {
            SCOPED_TRACE(testing::Message() << rf << " frames per transfer, " << rate << " Hz");
            const double seconds = 1.0;
            sim::StreamReport r = sim::RunStreamSession(
                Queued("fs-int2-adaptive.dev", {2, 16, rate}, seconds, rf, 0, 0, 0));
            SCOPED_TRACE(sim::FormatReport(r, true));
            ExpectNoProblems(r);
            EXPECT_EQ(r.pacing, "pattern");
            EXPECT_GT(r.renderExactFrames, uint64_t(rate * seconds * 0.8));
            // One packet per frame of the run, each about a millisecond of audio.
            EXPECT_GT(r.renderPackets, uint64_t(seconds * 1000 * 0.8));
        }
    }
}

// ---- two devices on one bus ---------------------------------------------------------------

struct Order {
    const char* name;
    bool secondStartsFirst;
    bool secondStopsFirst;
};

class TwoDevices : public ::testing::TestWithParam<Order> {};

// Two devices of one driver streaming at once on one bus, different fixtures
// and rates, the registry changed between their starts: each keeps its own
// parameters, both play and capture exactly, whatever the order of starts and
// stops, and nothing is left behind.
TEST_P(TwoDevices, StreamAtOnceWithARegistryChangeBetweenTheirStarts) {
    const Order& order = GetParam();
    const SIZE_T usbaBefore = plat_pool_live_count(USBCL_POOL_TAG);
    const SIZE_T pccrBefore = plat_pool_live_count(ADAPTER_PCCR_TAG);
    const SIZE_T irpsBefore = plat_irp_live_count();
    const SIZE_T threadsBefore = plat_system_thread_count();
    plat_registry_clear();
    {
        sim::UsbBus bus;
        Side sides[2];
        sides[0].render = sides[0].capture = true;
        sides[0].format = {2, 24, 48000};
        sides[1].render = sides[1].capture = true;
        sides[1].format = {2, 16, 44100};
        const char* devices[2] = {"dac-hs-async", "uac2-implicit-duplex.dev"};
        sim::StackOptions options[2];
        options[0].renderTransfers = 3;
        options[0].captureTransfers = 8;
        options[1].renderTransfers = 6;
        options[1].captureFramesPerTransfer = 2;
        options[1].captureTransfers = 16;

        std::unique_ptr<sim::Stack> stacks[2];
        const int first = order.secondStartsFirst ? 1 : 0, second = 1 - first;
        // Each start reads the registry as the stack before it left it.
        stacks[first] = Bring(&bus, devices[first], options[first], &sides[first]);
        ASSERT_NE(stacks[first], nullptr);
        RunSides(*stacks[first], sides[first]);
        ASSERT_TRUE(stacks[first]->RunFor(150));
        stacks[second] = Bring(&bus, devices[second], options[second], &sides[second]);
        ASSERT_NE(stacks[second], nullptr);
        RunSides(*stacks[second], sides[second]);
        ASSERT_TRUE(stacks[second]->RunFor(500));
        EXPECT_EQ(stacks[first]->Adapter()->Stream(FALSE).params.transfers,
                  std::max<ULONG>(options[first].renderTransfers, 3));
        EXPECT_EQ(stacks[second]->Adapter()->Stream(FALSE).params.transfers,
                  options[second].renderTransfers);

        const int stopFirst = order.secondStopsFirst ? second : first, stopLast = 1 - stopFirst;
        PauseSides(*stacks[stopFirst], sides[stopFirst]);
        ASSERT_TRUE(stacks[stopLast]->RunFor(150));
        PauseSides(*stacks[stopLast], sides[stopLast]);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(devices[i]);
            ExpectDeviceClean(*stacks[i], sides[i], 0.4);
        }
        stacks[stopFirst]->TearDown();
        stacks[stopLast]->TearDown();
    }
    EXPECT_EQ(plat_pool_live_count(USBCL_POOL_TAG), usbaBefore);
    EXPECT_EQ(plat_pool_live_count(ADAPTER_PCCR_TAG), pccrBefore);
    EXPECT_EQ(plat_irp_live_count(), irpsBefore);
    EXPECT_TRUE(plat::WaitUntil([&] { return plat_system_thread_count() <= threadsBefore; },
                                plat::Ms(5000), "system threads ending"));
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoDevices,
                         ::testing::Values(Order{"first_in_first_out", false, false},
                                           Order{"first_in_last_out", false, true},
                                           Order{"second_in_first_out", true, true},
                                           Order{"second_in_last_out", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
