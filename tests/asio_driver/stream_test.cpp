// Playback and recording through the driver object, its streaming thread and
// the kernel driver down to the simulated device: bit-exact at the smallest
// and largest buffer sizes the driver allows, at 44.1 to 192 kHz, on devices
// paced by explicit feedback, implicit feedback and the per-rate pattern; DSD
// on the DSD-capable DAC, with the DSD silence after the host stops feeding.
#include "driver_fixture.h"

#include <algorithm>

namespace asiodrv {
namespace {

struct StreamCase {
    const char* device;
    const char* pacing;
    double rate;
    ASIOLong bufferSize; // host samples (DSD: bits per channel)
    bool dsd = false;
    bool timeInfo = true; // the host takes bufferSwitchTimeInfo
};

// Enough switches for a few hundred milliseconds and at least a dozen halves.
uint64_t SwitchesFor(const StreamCase& c) {
    double halfMs = (double)c.bufferSize * 1000.0 / c.rate;
    uint64_t n = (uint64_t)(300.0 / halfMs);
    return n < 12 ? 12 : n;
}

class Stream : public DriverTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Stream, PlaysAndRecordsBitExact) {
    const StreamCase& c = GetParam();
    Plug(c.device);
    Create();
    asiohost::HostOptions o = SampleOptions(c.rate, c.bufferSize, c.dsd);
    o.timeInfo = c.timeInfo;
    std::string error;
    ASSERT_TRUE(host->Prepare(o, &error)) << error;
    const uint64_t n = SwitchesFor(c);
    ASSERT_TRUE(host->Run(n, &error)) << error;
    EXPECT_EQ(host->Dispose(), ASE_OK);
    std::string detail;
    EXPECT_TRUE(host->CheckSwitches(&detail)) << detail;
    EXPECT_EQ(host->resetRequests.load(), 0);
    for (const asiohost::SwitchRecord& r : host->switches) {
        ASSERT_EQ(r.timeInfo, c.timeInfo) << "the host said it takes time info: " << c.timeInfo;
        if (r.timeInfo) {
            ASSERT_EQ(r.flags & 7u, 7u) << "system time, position and rate not marked valid";
        }
    }
    // One switch per half, at the half's rate, once the output side's lead
    // is filled (a render-only stream asks for halves at once until then).
    double expected = c.rate / (double)c.bufferSize;
    const std::vector<asiohost::SwitchRecord>& sw = host->switches;
    const size_t from = sw.size() / 3;
    ASSERT_GT(sw.size() - from, 4u);
    double seconds = (double)(sw.back().time - sw[from].time) / 1e7;
    EXPECT_NEAR((double)(sw.size() - 1 - from) / seconds, expected, expected * 0.02);
    // What the device played by the stop: every half handed over but those
    // still queued behind the kernel driver's lead (96 frames per 8 kHz of
    // the device's rate, plus 96) when the halves are short.
    const uint64_t deviceHalf = (uint64_t)host->halfFrames / (c.dsd ? 4 : 1);
    const uint64_t deviceRate = (uint64_t)c.rate / (c.dsd ? 32 : 1);
    const uint64_t queued =
        std::max<uint64_t>(4 * deviceHalf, deviceHalf + (deviceRate / 8000) * 96 + 96);
    if (host->outputChannels > 0)
        ExpectPlayedExactly(n * deviceHalf - queued);
    if (host->inputChannels > 0 && !c.dsd)
        ExpectRecordedExactly((n - 1) * (uint64_t)host->halfFrames);
    ReleaseDriver();
}

// Per rate the smallest buffer the driver offers (a half of at least 1 ms:
// a duplex host's halves are paced by the capture transfers, which span at
// least one 1 ms frame) and the largest it allows; PCM 128 everywhere.
std::vector<StreamCase> Cases() {
    std::vector<StreamCase> cases;
    struct Device {
        const char* name;
        const char* pacing;
    } devices[] = {{"uac2-async-dac.dev", "explicit"},
                   {"uac2-implicit-duplex.dev", "implicit"},
                   // No shipped fixture paced by the pattern reaches 192 kHz
                   // with 24- or 32-bit samples: the built-in adaptive DAC.
                   {"dac-hs-adaptive", "pattern"}};
    struct Rate {
        double rate;
        ASIOLong smallest;
    } rates[] = {{44100.0, 64}, {48000.0, 64}, {96000.0, 96}, {192000.0, 192}};
    for (const Device& d : devices)
        for (const Rate& r : rates)
            for (ASIOLong size :
                 {r.smallest, std::max<ASIOLong>(128, r.smallest + 32), (ASIOLong)3840})
                // The largest buffers with plain buffer switches.
                cases.push_back({d.name, d.pacing, r.rate, size, false, size != 3840});
    // DSD64 and DSD128: the smallest DSD buffer (64 x 32 bits), 16 ms
    // halves and the largest the driver allows.
    cases.push_back({"uac2-async-dac.dev", "explicit", 2822400.0, 2048, true});
    cases.push_back({"uac2-async-dac.dev", "explicit", 5644800.0, 2048, true});
    cases.push_back({"uac2-async-dac.dev", "explicit", 2822400.0, 16384, true});
    cases.push_back({"uac2-async-dac.dev", "explicit", 5644800.0, 32768, true});
    for (double rate : {2822400.0, 5644800.0})
        cases.push_back({"uac2-async-dac.dev", "explicit", rate, 122880, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Stream, ::testing::ValuesIn(Cases()), [](const auto& info) {
    const StreamCase& c = info.param;
    return std::string(c.pacing) + "_" + std::to_string((long)c.rate) + "_" +
           std::to_string(c.bufferSize) + (c.dsd ? "_dsd" : "") + (c.timeInfo ? "" : "_plain") +
           "_" + std::to_string(info.index);
});

} // namespace
} // namespace asiodrv

namespace asiodrv {
namespace {

// The host stops filling and reporting while the stream runs: after the end
// of the host's data the device gets nothing but the DSD silence pattern,
// never PCM zeros or a stale half again.
TEST_F(DriverTest, DsdSilenceWhenTheHostStopsFeeding) {
    Plug("uac2-async-dac.dev");
    Create();
    asiohost::HostOptions o;
    o.rate = 2822400.0;
    o.bufferSize = 16384;
    o.dsd = true;
    o.inputs = 0;
    o.source = [](uint64_t frame, int channel, uint8_t* sample) {
        SampleBytes(frame, channel, sample, 1);
    };
    std::string error;
    ASSERT_TRUE(host->Prepare(o, &error)) << error;
    ASSERT_TRUE(host->Start(&error)) << error;
    ASSERT_TRUE(host->WaitSwitches(40, &error)) << error;
    uint64_t fed = host->switches.size();
    host->StopFeeding();
    uint64_t before = machine->RenderBytes();
    uint32_t underrunsBefore = machine->RenderUnderruns();
    asiohost::SleepMs(200);
    uint64_t after = machine->RenderBytes();
    uint32_t underrunsAfter = machine->RenderUnderruns();
    EXPECT_EQ(host->Stop(), ASE_OK);
    EXPECT_EQ(host->Dispose(), ASE_OK);
    // The device keeps being fed at its rate: the stream does not stop and
    // the device does not run dry while the host is silent.
    asiohost::EndpointLayout layout;
    std::vector<uint8_t> sink;
    ASSERT_TRUE(machine->RenderSink(&layout, &sink));
    const uint64_t perSecond = 2822400 / 32 * (uint64_t)layout.channels * layout.bytes;
    EXPECT_GE(after - before, perSecond / 5 * 95 / 100);
    EXPECT_EQ(underrunsAfter, underrunsBefore);
    // Everything the host handed over played in order, then the DSD silence
    // pattern for the rest of the 200 ms (never PCM zeros or a stale half).
    ExpectPlayedExactly((fed - 4) * (uint64_t)host->halfFrames / 4);
    asiohost::PlaybackResult r = asiohost::CheckPlayback(*host, *machine);
    ASSERT_TRUE(r.ok) << r.detail;
    EXPECT_GE(r.silenceAfter, perSecond / 5 * 90 / 100);
    for (size_t at = sink.size() - r.silenceAfter; at < sink.size(); ++at)
        ASSERT_EQ(sink[at], 0xAA) << "byte " << at << " of " << sink.size();
    ReleaseDriver();
}

} // namespace
} // namespace asiodrv
