// Soak: an hour of simulated streaming per pacing scheme, against a device
// clock far off the bus clock. Whatever the run's length, the device must
// receive exactly what was sent, never run dry or over, and the capture must
// arrive whole. TA_SOAK_SECONDS sets the length (default an hour; the test
// command runs five minutes, scripts/soak.sh the hour).
#include "e2e_util.h"
#include "tests/support/soak.h"

#include <algorithm>

namespace {

using testsupport::SoakSeconds;

struct SoakCase {
    const char* name;
    const char* device;
    double ppm;
    const char* pacing;
    uint32_t bits; // a sample width the device's pins offer
};

void PrintTo(const SoakCase& c, std::ostream* os) {
    *os << c.name;
}

class Soak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(Soak, StaysBitExactWithoutUnderrunsAndTheFifoInBounds) {
    const SoakCase& c = GetParam();
    const double seconds = SoakSeconds();
    sim::StreamOptions o = e2e::Session(c.device, {2, c.bits, 48000}, seconds);
    // As Windows plays: the audio engine's requests through the port and the miniport.
    o.path = sim::StreamPath::Engine;
    o.driftPpm = c.ppm;
    // Deep enough that each millisecond costs few thread switches; the
    // scheduling itself is what the shorter tests cover.
    o.stack.renderFramesPerTransfer = 5;
    o.stack.renderTransfers = 8;
    o.stack.captureFramesPerTransfer = 4;
    o.stack.captureTransfers = 8;
    // The engine keeps more queued than the driver's 40 ms of render
    // transfers, so the port never runs dry while the driver fills them.
    o.requestsQueued = 8;
    sim::StreamReport r = sim::RunStreamSession(o);
    SCOPED_TRACE(sim::FormatReport(r, true));
    e2e::ExpectCleanRun(r);
    EXPECT_EQ(r.seconds, seconds);
    EXPECT_EQ(r.pacing, c.pacing);
    EXPECT_TRUE(r.renderExact) << r.renderDetail;
    // All but the last second reached the device, at the device's clock: a slow
    // one takes fewer frames in the time (3.6 s fewer over an hour at -1000 ppm).
    const double deviceSeconds = seconds * (1 + std::min(c.ppm, 0.0) / 1e6);
    EXPECT_GT(r.renderExactFrames, uint64_t(48000 * (deviceSeconds - 1)));
    if (r.captured) {
        EXPECT_TRUE(r.captureExact) << r.captureDetail;
    }
    EXPECT_EQ(r.hostUnderruns, 0u);
    EXPECT_EQ(r.recoveries, 0u);
    EXPECT_EQ(r.renderClient.Glitches(), 0u);
    EXPECT_EQ(r.captureClient.Glitches(), 0u);
    EXPECT_EQ(r.renderClient.positionBackwards + r.captureClient.positionBackwards, 0u);
    e2e::ExpectFifoInBounds(r);
}

INSTANTIATE_TEST_SUITE_P(
    Pacing, Soak,
    ::testing::Values(SoakCase{"explicit_fast_clock", "dac-fs-async", 1000, "explicit", 16},
                      SoakCase{"explicit_slow_clock", "dac-hs-async", -1000, "explicit", 16},
                      SoakCase{"implicit_duplex", "uac2-implicit-duplex.dev", 1000, "implicit", 24},
                      SoakCase{"fixed_pattern", "dac-fs-adaptive", 0, "pattern", 16}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
