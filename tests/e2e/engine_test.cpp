// The Windows audio road end to end: the driver started through the port-class
// library on a simulated device, its "vornwave" filter found through its
// device interface, and a simulated audio engine streaming through the real
// port, miniport and stream, on the virtual clock.
#include "engine_fixture.h"
#include "sim/engine/audio_engine.h"
#include "sim/harness/pcm.h"
#include "sim/harness/devices.h"
#include "sim/harness/stream_run.h"

#include <pc/pctest.h>
#include <plat/kernel.h>
#include <plat/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace e2e;

// One streaming case: the device fixture, the wanted rate and which directions stream. FormatFor
// keeps the rate only when the pin's first range covers it, and otherwise uses that range's
// highest rate.
struct StreamCase {
    const char* fixture;
    uint32_t rate;
    bool render, capture;
    // Zero keeps the fixture's own clockDriftPpm, because the override below only runs when this
    // is nonzero.
    double ppm = 0;       // device clock against the bus clock, when set
    // This also sizes the render source at rate * (seconds + 1) frames, one second more than the
    // run uses. For example, 48000 for 5 seconds gives 288000 frames.
    uint32_t seconds = 1; // of streaming
};

// This is a plain TestWithParam, not EngineFixture, because the test loads the spec itself so it
// can change the drift before the driver starts.
class EngineStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(EngineStream, BitExactThroughPortAndMiniport) {
    const StreamCase& c = GetParam();
    // These counts are taken before the driver host exists and are compared after it stops and is
    // reset.
    EngineCounts before = EngineCounts::Now();
    sim::DeviceSpec spec = LoadDevice(c.fixture);
    if (c.ppm != 0)
        spec.behaviour.clockDriftPpm = c.ppm;
    std::string error;
    auto host = sim::DriverHost::Start(spec, &error);
    ASSERT_NE(host, nullptr) << error;
    {
        NTSTATUS status;
        // The filter and pins live in this inner block, so they close before host->Stop().
        // Otherwise their handles and pool would still be open when the counts are compared.
        auto filter = sim::EngineFilter::Open(KSCATEGORY_AUDIO, &status);
        ASSERT_NE(filter, nullptr) << std::hex << status;

        std::unique_ptr<sim::EnginePin> render, capture;
        sim::EngineFormat renderFormat, captureFormat;
        std::vector<uint8_t> source;
        if (c.render) {
            int id = filter->StreamingPin(false);
            ASSERT_GE(id, 0);
            renderFormat = FormatFor(filter->Pin(id), c.rate);
            render = sim::EnginePin::Create(*filter, id, false, renderFormat, &status);
            ASSERT_NE(render, nullptr) << std::hex << status;
            source = sim::GenerateSignal(sim::SignalKind::Noise, renderFormat.channels,
                                         renderFormat.bits, renderFormat.rate, 0,
                                         renderFormat.rate * (c.seconds + 1));
            render->SetSource(source);
        }
        if (c.capture) {
            int id = filter->StreamingPin(true);
            ASSERT_GE(id, 0);
            captureFormat = FormatFor(filter->Pin(id), c.rate);
            capture = sim::EnginePin::Create(*filter, id, true, captureFormat, &status);
            ASSERT_NE(capture, nullptr) << std::hex << status;
        }
        // Each pin goes to pause and queues its first requests there, and only then runs. The
        // render pin is set up first, so it reaches run before the capture pin does.
        for (auto* pin : {render.get(), capture.get()}) {
            if (pin == nullptr)
                continue;
            ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
            pin->Pump(0, 10, 4); // requests queued before the run, as the engine does
            ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        }
        // The run in 10 ms steps, both pins served in turn.
        const ULONGLONG end = plat_clock_now() + plat::Ms(1000 * c.seconds);
        // Nothing in this loop moves the virtual clock except the pumping. The loop ends once that
        // clock passes end, after the requested number of seconds.
        while (plat_clock_now() < end) {
            for (auto* pin : {render.get(), capture.get()}) {
                if (pin != nullptr)
                    pin->Pump(5, 10, 4);
            }
        }
        // Stopping both pins takes back whatever is still queued. That is what the render pin's
        // failed count may hold below.
        for (auto* pin : {render.get(), capture.get()}) {
            if (pin != nullptr) {
                EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
            }
        }

        sim::UsbDevice& device = host->Device();
        if (render) {
            sim::EngineCounters counters = render->Counters();
            // Only what was still queued at the stop comes back cancelled.
            EXPECT_LE(counters.failed, 4u);
            if (counters.failed != 0) {
                EXPECT_EQ(counters.lastError, STATUS_CANCELLED);
            }
            // The threshold grows with the run length: a 5-second case needs at least 450
            // completed requests.
            EXPECT_GE(counters.completed, 90u * c.seconds);
            EXPECT_EQ(counters.starved, 0u) << "the device played past the client's data";
            uint8_t ep = FindEndpoint(device, 0x01, sim::EndpointRole::OutData);
            ASSERT_NE(ep, 0);
            sim::EndpointStats stats = device.Stats(ep);
            std::vector<uint8_t> sink = device.SinkBytes(ep);
            uint64_t frames = 0;
            std::string detail;
            // The device's sink bytes, laid out in the device's channels and subslot size, are
            // matched against the client's source, laid out in its channels and bytes per sample.
            // frames receives how many frames matched.
            EXPECT_TRUE(sim::CheckRender(sink, {stats.format.channels, stats.format.subslot},
                                         source, {renderFormat.channels, renderFormat.bits / 8},
                                         &frames, &detail))
                << detail;
            // The multiplication goes left to right, so at 192000 for one second this is 192000 *
            // 9 / 10 = 172800 frames, and at 48000 for five seconds it is 216000.
            EXPECT_GE(frames, renderFormat.rate * 9 / 10 * c.seconds) << detail;
        }
        if (capture) {
            sim::EngineCounters counters = capture->Counters();
            std::vector<uint8_t> captured = capture->Captured();
            // The capture buffer must hold at least 90% of the run in bytes. For example, 48000 *
            // 9 / 10 frames times a 4-byte frame is 172800 bytes.
            EXPECT_GE(captured.size(),
                      captureFormat.rate * 9 / 10 * c.seconds * captureFormat.FrameBytes());
            uint8_t ep = FindEndpoint(device, 0x81, sim::EndpointRole::CaptureData);
            ASSERT_NE(ep, 0);
            uint64_t first = 0;
            std::string detail;
            // The captured bytes are checked against the device's capture log and the fixture's
            // capture signal, using the endpoint's own format. first receives where the client's
            // data starts.
            EXPECT_TRUE(sim::CheckCapture(
                captured, {captureFormat.channels, captureFormat.bits / 8}, device.CaptureLog(ep),
                spec.behaviour.captureSignal, device.Stats(ep).format, &first, &detail))
                << detail;
            EXPECT_GE(counters.completed, 90u * c.seconds);
        }
        // The pins are released before the filter, which closes when the block ends.
        render.reset();
        capture.reset();
    }
    // The host stops only after everything in the block is gone, so the final counts see the
    // driver removed.
    host->Stop();
    host.reset();
    EngineCounts::Now().ExpectSame(before);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, EngineStream,
    ::testing::Values(StreamCase{"dac-hs-async", 48000, true, false},
                      StreamCase{"dac-hs-async", 96000, true, false},
                      StreamCase{"dac-hs-async", 192000, true, false},
                      StreamCase{"dac-fs-adaptive", 44100, true, false},
                      StreamCase{"uac1-synch-dac.dev", 44100, true, false},
                      StreamCase{"uac1-headset.dev", 48000, true, true},
                      StreamCase{"uac2-capture-only.dev", 48000, false, true},
                      // The three pacing schemes with the device's clock
                      // 500 ppm fast and slow, for five simulated seconds.
                      StreamCase{"dac-hs-async", 48000, true, false, 500, 5},
                      StreamCase{"dac-hs-async", 48000, true, false, -500, 5},
                      StreamCase{"dac-fs-adaptive", 48000, true, false, 500, 5},
                      StreamCase{"dac-fs-adaptive", 48000, true, false, -500, 5},
                      StreamCase{"uac2-implicit-duplex.dev", 48000, true, true, 500, 5},
                      StreamCase{"uac2-implicit-duplex.dev", 48000, true, true, -500, 5}),
    [](const auto& info) {
        // For example, "dac-hs-async" at 48000 with ppm -500 becomes
        // "dac_hs_async_48000_slow500ppm". The suffix keeps the fast and slow cases for the same
        // fixture and rate distinct.
        std::string name = DeviceTestName(info.param.fixture);
        name += "_" + std::to_string(info.param.rate);
        if (info.param.ppm > 0)
            name += "_fast" + std::to_string((int)info.param.ppm) + "ppm";
        if (info.param.ppm < 0)
            name += "_slow" + std::to_string((int)-info.param.ppm) + "ppm";
        return name;
    });

} // namespace
