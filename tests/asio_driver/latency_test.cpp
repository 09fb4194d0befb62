// Latency as the device's clock measures it: from a buffer switch to the
// first sample of the half it asks for reaching the device, and from a
// sample's arrival at the device to the switch that hands it to the host, at
// the kernel driver's lowest and default performance parameters and several
// buffer sizes; what getLatencies reports must cover what was measured.
#include "driver_fixture.h"

namespace asiodrv {
namespace {

struct LatencyCase {
    const char* device;
    bool lowest; // performance parameters 1,1,1,1 (else the driver's defaults)
    double rate;
    ASIOLong bufferSize;
};

class Latency : public DriverTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(Latency, ReportedCoversMeasured) {
    const LatencyCase& c = GetParam();
    asiohost::MachineOptions options;
    options.device = c.device;
    if (c.lowest)
        for (uint32_t& p : options.performance)
            p = 1;
    std::string error;
    machine = asiohost::Machine::Plug(options, &error);
    ASSERT_NE(machine, nullptr) << error;
    Create();
    asiohost::HostOptions o;
    o.rate = c.rate;
    o.bufferSize = c.bufferSize;
    o.source = [](uint64_t frame, int channel, uint8_t* sample) {
        SampleBytes(frame, channel, sample, 4);
    };
    ASSERT_TRUE(host->Prepare(o, &error)) << error;
    machine->StartFlowMonitor();
    uint64_t switches = (uint64_t)(0.3 * c.rate / c.bufferSize) + 12;
    ASSERT_TRUE(host->Run(switches, &error)) << error;
    machine->StopFlowMonitor();
    // Start included, the device never ran dry: every transfer it needed was
    // there in time.
    EXPECT_EQ(machine->RenderUnderruns(), 0u);
    asiohost::PlaybackResult played = asiohost::CheckPlayback(*host, *machine);
    asiohost::RecordingResult recorded = asiohost::CheckRecording(*host, *machine);
    ASSERT_TRUE(played.ok) << played.detail;
    ASSERT_TRUE(recorded.ok) << recorded.detail;
    asiohost::LatencyFigures f = asiohost::MeasureLatency(*host, *machine, played, recorded, 8);
    EXPECT_EQ(host->Dispose(), ASE_OK);
    ASSERT_GT(f.output.count, 2u);
    ASSERT_GT(f.input.count, 2u);
    const double halfMs = c.bufferSize * 1000.0 / c.rate;
    const double frameMs = 1000.0 / c.rate;
    printf("[ latency  ] %s %s %.0f Hz %d: output %.2f/%.2f/%.2f ms (reported %d = %.2f ms), "
           "input %.2f/%.2f/%.2f ms (reported %d = %.2f ms)\n",
           c.device, c.lowest ? "lowest" : "default", c.rate, (int)c.bufferSize, f.output.min,
           f.output.mean, f.output.max, (int)host->outputLatency, host->outputLatency * frameMs,
           f.input.min, f.input.mean, f.input.max, (int)host->inputLatency,
           host->inputLatency * frameMs);
    // The half asked for plays after the one the device is playing: at least
    // one half away; the oldest input sample is at least one half old (less
    // the 1 ms a capture packet spans: its time is when the device sent it).
    EXPECT_GE(f.output.min, halfMs * 0.9);
    EXPECT_GE(f.input.min, halfMs - 1.0);
    // Sample frames, as the interface defines them, and no less than what a
    // switch typically sees (at the lowest parameters the device now and
    // then runs dry and starts again a few milliseconds later: single
    // switches then see more).
    EXPECT_GE(host->outputLatency * frameMs, f.output.mean);
    EXPECT_GE(host->inputLatency * frameMs, f.input.max * 0.98);
    // And not far above it: a host aligning recorded takes relies on them.
    EXPECT_LE(host->outputLatency * frameMs, f.output.max + 8.0);
    EXPECT_LE(host->inputLatency * frameMs, f.input.max + 1.5);
    ReleaseDriver();
}

std::vector<LatencyCase> Cases() {
    std::vector<LatencyCase> cases;
    for (bool lowest : {true, false})
        for (ASIOLong size : {64, 128, 256, 1024})
            cases.push_back({"uac2-async-dac.dev", lowest, 48000.0, size});
    cases.push_back({"uac2-implicit-duplex.dev", true, 96000.0, 256});
    cases.push_back({"uac2-implicit-duplex.dev", false, 96000.0, 256});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Latency, ::testing::ValuesIn(Cases()), [](const auto& info) {
    const LatencyCase& c = info.param;
    return std::string(c.lowest ? "lowest_" : "default_") + std::to_string((long)c.rate) + "_" +
           std::to_string(c.bufferSize) + "_" + std::to_string(info.index);
});

} // namespace
} // namespace asiodrv
