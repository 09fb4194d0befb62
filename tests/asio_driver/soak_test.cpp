// Soak: an hour of simulated streaming per case through the ASIO driver, with
// the host's checks made as the run goes (no records kept): the device must
// play exactly what the host wrote and the host record exactly what the device
// sent, every buffer switch in order and on time, no output-ready report late,
// no underrun. TA_SOAK_SECONDS sets the length (default an hour; the test
// command runs five minutes, scripts/soak.sh the hour).
#include "driver_fixture.h"
#include "tests/support/soak.h"

#include <algorithm>
#include <cmath>

namespace asiodrv {
namespace {

using testsupport::SoakSeconds;

struct AsioSoakCase {
    const char* name;
    const char* device;
    double rate;
    ASIOLong bufferSize; // host samples (DSD: bits per channel)
    bool dsd;
    double ppm; // the device's clock against the bus clock
};

void PrintTo(const AsioSoakCase& c, std::ostream* os) {
    *os << c.name;
}

class AsioSoak : public DriverTest, public ::testing::WithParamInterface<AsioSoakCase> {};

TEST_P(AsioSoak, PlaysAndRecordsBitExactWithEverySwitchOnTime) {
    const AsioSoakCase& c = GetParam();
    const double seconds = SoakSeconds();
    asiohost::MachineOptions mo;
    mo.device = c.device;
    mo.clockDriftPpm = c.ppm;
    Plug(mo);
    Create();
    asiohost::HostOptions o = SampleOptions(c.rate, c.bufferSize, c.dsd);
    o.keepRecords = false;
    std::string error;
    ASSERT_TRUE(host->Prepare(o, &error)) << error;
    machine->KeepRecords(false);
    asiohost::PlaybackCheck playing(*host);
    playing.Attach(*machine);
    asiohost::RecordingCheck recording(*machine, host->recorded.size());
    host->options.checkInputs = &recording;

    const double samplesPerHalf = (double)host->halfFrames * (c.dsd ? 8.0 : 1.0);
    const uint64_t n = (uint64_t)std::ceil(seconds * c.rate / samplesPerHalf);
    ASSERT_TRUE(host->Run(n, &error)) << error;
    playing.Detach();
    EXPECT_EQ(host->Dispose(), ASE_OK);

    const asiohost::SwitchTally& t = host->tally;
    EXPECT_EQ(t.switches, n);
    EXPECT_EQ(t.positionErrors, 0u);
    EXPECT_EQ(t.repeatedHalves, 0u);
    EXPECT_EQ(t.late, 0u) << "longest gap " << (double)t.maxGap / 1e4 << " ms";
    EXPECT_EQ(machine->LateOutputReadyReports(), 0u);
    EXPECT_EQ(machine->RenderUnderruns(), 0u);
    EXPECT_EQ(host->resetRequests.load(), 0);
    // The halves come at the device's clock.
    const double expected = c.rate / samplesPerHalf * (1 + c.ppm / 1e6);
    EXPECT_NEAR(host->SwitchesPerSecond(), expected, expected * 2e-4);

    // Device frames per host half: DSD packs four bytes of a channel in one.
    const uint64_t deviceHalf = (uint64_t)host->halfFrames / (c.dsd ? 4 : 1);
    asiohost::PlaybackResult played = playing.Result();
    EXPECT_TRUE(played.ok) << played.detail;
    // Every half but the last few (queued behind the driver's lead at the stop).
    EXPECT_GE(played.framesMatched, (n - 8) * deviceHalf);
    if (!c.dsd) {
        asiohost::RecordingResult recorded = recording.Result();
        EXPECT_TRUE(recorded.ok) << recorded.detail;
        EXPECT_EQ(recorded.frames, n * (uint64_t)host->halfFrames);
    }
    ReleaseDriver();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AsioSoak,
    ::testing::Values(AsioSoakCase{"pcm_duplex", "uac2-async-dac.dev", 48000.0, 512, false, 0},
                      AsioSoakCase{"pcm_fast_clock", "uac2-async-dac.dev", 96000.0, 1024, false,
                                   1000},
                      AsioSoakCase{"pcm_implicit_slow_clock", "uac2-implicit-duplex.dev", 48000.0,
                                   512, false, -1000},
                      AsioSoakCase{"dsd64", "uac2-async-dac.dev", 2822400.0, 16384, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace asiodrv
