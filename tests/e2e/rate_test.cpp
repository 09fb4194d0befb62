// Rate tracking over long runs with the device clock 500 ppm off the bus clock,
// in simulated time. Over 10 s a 500 ppm error is 240 frames at 48 kHz, more than half the
// device's 8 ms FIFO: a driver that sent at the nominal rate would overflow or
// run it dry.
#include "e2e_util.h"

#include "adapter.h"

#include <cmath>

namespace {

const double kSeconds = 10.0;

// Deep queues, so that a late resubmission would show as a gap rather than as
// a rate error.
void DeepQueues(sim::StackOptions* options) {
    options->renderFramesPerTransfer = 4;
    options->renderTransfers = 16;
    options->captureFramesPerTransfer = 4;
    options->captureTransfers = 16;
}

struct DriftCase {
    const char* device;
    uint32_t rate;
    double ppm;
};

void PrintTo(const DriftCase& c, std::ostream* os) {
    *os << c.device << " " << c.rate << " Hz " << c.ppm << " ppm";
}

class ExplicitFeedback : public ::testing::TestWithParam<DriftCase> {};

TEST_P(ExplicitFeedback, KeepsTheDeviceFifoWithinBounds) {
    const DriftCase& c = GetParam();
    sim::StreamOptions o = e2e::Session(c.device, {2, 16, c.rate}, kSeconds);
    o.driftPpm = c.ppm;
    o.capture = false;
    DeepQueues(&o.stack);
    sim::StreamReport r = sim::RunStreamSession(o);
    SCOPED_TRACE(sim::FormatReport(r, true));
    e2e::ExpectCleanRun(r);
    EXPECT_EQ(r.pacing, "explicit");
    EXPECT_TRUE(r.renderExact) << r.renderDetail;
    EXPECT_EQ(r.deviceOverflows, 0u);
    EXPECT_EQ(r.deviceUnderruns, 0u);
    EXPECT_EQ(r.deviceStops, 0u);
    ASSERT_GT(r.fifoCapacity, 0);
    EXPECT_GT(r.fifoMin, r.fifoCapacity * 0.15);
    EXPECT_LT(r.fifoMax, r.fifoCapacity * 0.85);
    // The driver sized its transfers from the device's rate, not the nominal one.
    const double perSecond = r.highSpeed ? 8000.0 : 1000.0;
    const double nominal = c.rate * 65536.0 / perSecond;
    if (c.ppm > 0)
        EXPECT_GT(double(r.driverFeedbackMax), nominal * (1 + c.ppm * 0.5e-6));
    else
        EXPECT_LT(double(r.driverFeedbackMin), nominal * (1 + c.ppm * 0.5e-6));
}

INSTANTIATE_TEST_SUITE_P(Drift, ExplicitFeedback,
                         ::testing::Values(DriftCase{"dac-hs-async", 48000, 500},
                                           DriftCase{"dac-hs-async", 48000, -500},
                                           DriftCase{"uac1-synch-dac.dev", 44100, 500},
                                           DriftCase{"uac1-synch-dac.dev", 44100, -500}));

class ImplicitFeedback : public ::testing::TestWithParam<double> {};

// Render transfers are sized by what capture delivers: over the second half
// of the run the device receives as many frames as it produced, to within a
// few packets, whichever way its clock is off.
TEST_P(ImplicitFeedback, RenderFollowsTheCaptureSizes) {
    const double ppm = GetParam();
    sim::DeviceSpec spec = e2e::LoadDevice("uac2-implicit-duplex.dev");
    spec.behaviour.clockDriftPpm = ppm;
    sim::StackOptions options;
    DeepQueues(&options);
    std::string error;
    auto stack = sim::Stack::Create(spec, options, &error);
    ASSERT_TRUE(stack) << error;
    const sim::ClientFormat format{2, 24, 48000};
    ASSERT_EQ(stack->SetFormat(false, format), STATUS_SUCCESS);
    ASSERT_EQ(stack->SetFormat(true, format), STATUS_SUCCESS);
    stack->SetRenderSource(sim::GenerateSignal(sim::SignalKind::Noise, 2, 24, 48000, 0,
                                               uint64_t((kSeconds * 3.5 + 1) * 48000)));
    ASSERT_EQ(stack->Run(false), STATUS_SUCCESS);
    ASSERT_EQ(stack->Run(true), STATUS_SUCCESS);

    sim::UsbDevice& device = stack->Device();
    auto frames = [&](uint8_t ep) {
        sim::EndpointStats s = device.Stats(ep);
        return double(s.bytes) / std::max<uint32_t>(s.format.BytesPerFrame(), 1);
    };
    ASSERT_TRUE(stack->RunFor(uint32_t(kSeconds * 500)));
    const uint8_t out = stack->RenderEndpoint(), in = stack->CaptureEndpoint();
    ASSERT_NE(out, 0);
    ASSERT_NE(in, 0);
    // One window of simulated time: both counters are read at the same instant.
    const double render0 = frames(out), capture0 = frames(in);
    const uint64_t dropped0 = device.Stats(in).droppedSamples;
    ASSERT_TRUE(stack->RunFor(uint32_t(kSeconds * 1000)));
    const double rendered = frames(out) - render0;
    const double captured = frames(in) - capture0;
    EXPECT_EQ(device.Stats(in).droppedSamples, dropped0) << "capture fell behind";
    const sim::EndpointStats stats = device.Stats(out);
    // Render sent at nominal size would drift 480 frames from capture over the
    // window at 500 ppm. Following it, the two match: read at the same
    // simulated instant they are equal today; allow one packet of alignment.
    EXPECT_NEAR(rendered, captured, 6.0)
        << "render " << rendered << " frames against capture " << captured << "; recoveries "
        << stack->Counters().renderPipeResets << ", host underruns "
        << stack->Counters().renderUnderruns << ", violations " << device.Violations().size()
        << ", failed render packets " << device.Stats(out).failedPackets;
    // Capture itself followed the device clock (measured on the device's own
    // packet times), so the comparison above means something.
    const std::vector<sim::CaptureRecord> log = device.CaptureLog(in);
    ASSERT_GT(log.size(), 1000u);
    const double span = double(log.back().microframe - log.front().microframe) / 8000.0;
    const double rate = double(log.back().firstSample - log.front().firstSample) / span;
    EXPECT_NEAR(rate, 48000.0 * (1 + ppm * 1e-6), 6.0);
    EXPECT_EQ(stats.overflows, 0u);
    EXPECT_LT(stats.fillMax, stats.fifoCapacity * 0.9);
    sim::LeakReport leaks = stack->TearDown();
    EXPECT_TRUE(leaks.Clean()) << leaks.Describe();
}

INSTANTIATE_TEST_SUITE_P(Drift, ImplicitFeedback, ::testing::Values(500.0, -500.0));

// Harsher clocks than a constant drift: one that wanders in 20 ppm steps
// (every half second, a random walk around its offset) and feedback values
// that jitter by up to a sample per millisecond. Rate tracking must hold the
// FIFO in bounds and lose nothing, whichever pacing follows the device.
struct HarshCase {
    const char* name;
    const char* device;
    double ppm;
    double wanderPpm;
    double jitter;
    const char* pacing;
};

void PrintTo(const HarshCase& c, std::ostream* os) {
    *os << c.name;
}

class HarshClock : public ::testing::TestWithParam<HarshCase> {};

TEST_P(HarshClock, StaysBitExactWithTheFifoInBounds) {
    const HarshCase& c = GetParam();
    sim::StreamOptions o = e2e::Session(c.device, {2, 16, 48000}, 20.0);
    o.driftPpm = c.ppm;
    o.driftWanderPpm = c.wanderPpm;
    o.driftWanderSeconds = 0.5;
    o.feedbackJitterSamples = c.jitter;
    DeepQueues(&o.stack);
    sim::StreamReport r = sim::RunStreamSession(o);
    SCOPED_TRACE(sim::FormatReport(r, true));
    e2e::ExpectCleanRun(r);
    EXPECT_EQ(r.pacing, c.pacing);
    EXPECT_TRUE(r.renderExact) << r.renderDetail;
    if (r.captured) {
        EXPECT_TRUE(r.captureExact) << r.captureDetail;
    }
    EXPECT_EQ(r.deviceOverflows, 0u);
    EXPECT_EQ(r.deviceUnderruns, 0u);
    EXPECT_EQ(r.deviceStops, 0u);
    EXPECT_EQ(r.hostUnderruns, 0u);
    ASSERT_GT(r.fifoCapacity, 0);
    EXPECT_GT(r.fifoMin, r.fifoCapacity * 0.15);
    EXPECT_LT(r.fifoMax, r.fifoCapacity * 0.85);
    if (r.pacing == "explicit" && c.wanderPpm > 0) {
        // The device really wandered: its feedback spans several steps.
        const double spanPpm = (r.feedbackMaxHz - r.feedbackMinHz) / 48000.0 * 1e6;
        EXPECT_GT(spanPpm, 2 * c.wanderPpm);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, HarshClock,
    ::testing::Values(HarshCase{"hs_explicit_wanders", "dac-hs-async", 300, 20, 0, "explicit"},
                      HarshCase{"fs_explicit_wanders", "dac-fs-async", -300, 20, 0, "explicit"},
                      HarshCase{"implicit_wanders", "uac2-implicit-duplex.dev", 300, 20, 0,
                                "implicit"},
                      HarshCase{"hs_noisy_feedback", "dac-hs-async", 500, 0, 1, "explicit"},
                      HarshCase{"fs_noisy_feedback", "dac-fs-async", -500, 0, 1, "explicit"},
                      HarshCase{"fs_noisy_and_wandering", "dac-fs-async", 500, 20, 1, "explicit"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
