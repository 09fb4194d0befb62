// The audio engine controlling a running filter: pause and run in the middle
// of a stream, a format change refused while running, mute and the nodes'
// basic support, and the device removed under a streaming engine.
#include "engine_fixture.h"
#include "sim/engine/audio_engine.h"
#include "sim/harness/devices.h"
#include "sim/harness/pcm.h"
#include "sim/harness/stream_run.h"

#include <pc/pctest.h>
#include <plat/kernel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace e2e;

class EngineControl : public EngineFixture<> {
protected:
    void Start(const std::string& device) {
        before = EngineCounts::Now();
        StartEngine(device);
    }
    void TearDown() override {
        StopEngine();
        EngineCounts::Now().ExpectSame(before);
    }
    EngineCounts before = {};
};

// Pause and run five times in the middle of a render stream, requests kept
// queued while paused, and a format change tried while running: the device
// plays the client's frames in order, none lost or repeated, and the client
// saw no glitch.
TEST_F(EngineControl, PauseRunCyclesAndFormatChangeWhileRunning) {
    ASSERT_NO_FATAL_FAILURE(Start("dac-hs-async"));
    int id = filter->StreamingPin(false);
    ASSERT_GE(id, 0);
    const sim::EngineFormat format = FormatFor(filter->Pin(id), 48000);
    NTSTATUS status;
    auto pin = sim::EnginePin::Create(*filter, id, false, format, &status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    std::vector<uint8_t> source = sim::GenerateSignal(sim::SignalKind::Noise, format.channels,
                                                      format.bits, format.rate, 0, format.rate * 2);
    pin->SetSource(source);
    ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    pin->Pump(0, 10, 4);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    pin->Pump(200, 10, 4);
    for (int cycle = 0; cycle < 5; ++cycle) {
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS) << cycle;
        pin->Pump(30 + 7 * cycle, 10, 4);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS) << cycle;
        pin->Pump(100 + 13 * cycle, 10, 4);
    }
    // A format change on the running pin is refused and the stream goes on.
    sim::EngineFormat other = format;
    other.rate = format.rate == 48000 ? 44100 : 48000;
    EXPECT_NE(pin->SetFormat(other), STATUS_SUCCESS);
    EXPECT_NE(pin->SetFormat(format), STATUS_SUCCESS);
    pin->Pump(200, 10, 4);
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);

    sim::EngineCounters counters = pin->Counters();
    EXPECT_EQ(counters.starved, 0u) << "the device played past the client's data";
    EXPECT_EQ(counters.starvations, 0u);
    EXPECT_GE(counters.completed, 80u);
    sim::UsbDevice& device = host->Device();
    uint8_t ep = FindEndpoint(device, 0x01, sim::EndpointRole::OutData);
    ASSERT_NE(ep, 0);
    sim::StreamFormat f = device.Stats(ep).format;
    EXPECT_EQ(f.rate, format.rate) << "the refused change reached the device";
    const uint32_t clientFrame = format.FrameBytes();
    const uint32_t deviceFrame = f.BytesPerFrame();
    std::vector<uint8_t> sink = SoundingFrames(device.SinkBytes(ep), deviceFrame);
    std::vector<uint8_t> sounding = SoundingFrames(source, clientFrame);
    uint64_t frames = 0;
    std::string detail;
    EXPECT_TRUE(sim::CheckRender(sink, {f.channels, f.subslot}, sounding,
                                 {format.channels, format.bits / 8}, &frames, &detail))
        << detail;
    // About a second of running time went through.
    EXPECT_GE(frames, format.rate * 8 / 10) << detail;
    pin.reset();
}

// Pause and run five times in the middle of a capture stream, requests kept
// queued while paused: what the client receives is the device's signal in the
// order the device sent it, nothing repeated, and the client saw no glitch.
TEST_F(EngineControl, CapturePauseRunCyclesLoseAndRepeatNothing) {
    ASSERT_NO_FATAL_FAILURE(Start("dac-hs-async"));
    int id = filter->StreamingPin(true);
    ASSERT_GE(id, 0);
    const sim::EngineFormat format = FormatFor(filter->Pin(id), 48000);
    NTSTATUS status;
    auto pin = sim::EnginePin::Create(*filter, id, true, format, &status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    pin->Pump(0, 10, 4);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    uint32_t runningMs = 200;
    pin->Pump(runningMs, 10, 4);
    for (int cycle = 0; cycle < 5; ++cycle) {
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS) << cycle;
        pin->Pump(30 + 7 * cycle, 10, 4);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS) << cycle;
        pin->Pump(100 + 13 * cycle, 10, 4);
        runningMs += 100 + 13 * cycle;
    }
    ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    const sim::EngineCounters counters = pin->Counters();
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(counters.Glitches(), 0u)
        << "late " << counters.late << ", starving " << counters.starvations;
    EXPECT_EQ(counters.failed, 0u);

    sim::UsbDevice& device = host->Device();
    const uint8_t ep = FindEndpoint(device, 0x81, sim::EndpointRole::CaptureData);
    ASSERT_NE(ep, 0);
    const std::vector<uint8_t> captured = pin->Captured();
    std::vector<sim::CaptureRun> runs;
    std::string detail;
    EXPECT_TRUE(sim::CheckCaptureRuns(captured, {format.channels, format.bits / 8},
                                      device.CaptureLog(ep), device.Spec().behaviour.captureSignal,
                                      device.Stats(ep).format, &runs, &detail))
        << detail;
    // The device's signal comes in stretches of packets that continue each
    // other; a run opens its stream again and restarts the signal. The capture
    // transfers in flight at a pause complete into the buffer, and the pause
    // hands the client their last frame too, so every stretch reaches the client
    // whole as one run: nothing lost at a pause. Only the last one ends in the
    // request the stop takes back.
    const std::vector<sim::CaptureRun> stretches = SignalStretches(device.CaptureLog(ep));
    EXPECT_EQ(stretches.size(), 6u);
    ExpectWholeStretches(runs, stretches, detail);
    // Most of the running time reached the client.
    EXPECT_GE(captured.size() / format.FrameBytes(),
              uint64_t(format.rate) * runningMs / 1000 * 8 / 10)
        << detail;
    pin.reset();
}

// Mute through KS on a class 1.0 unit with a master mute: any channel's set
// reaches the master channel, reads back, and basic support describes it.
TEST_F(EngineControl, MuteRoundTripAndBasicSupport) {
    ASSERT_NO_FATAL_FAILURE(Start("uac1-headset.dev"));
    int mute = Node(KSNODETYPE_MUTE);
    ASSERT_GE(mute, 0);
    for (LONG channel : {0, 1, -1}) {
        for (ULONG value : {1u, 0u}) {
            host->Device().ClearControlLog();
            sim::PropertyResult r = NodeProperty(KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, mute,
                                                 channel, sizeof(ULONG), &value);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            std::vector<sim::ControlRecord> log = host->Device().ControlLog();
            ASSERT_EQ(log.size(), 1u) << channel;
            EXPECT_EQ(log[0].bmRequestType, 0x21);
            EXPECT_EQ(log[0].bRequest, 0x01);
            EXPECT_EQ(log[0].wValue, 0x0100); // mute, master channel
            ASSERT_EQ(log[0].dataOut.size(), 1u);
            EXPECT_EQ(log[0].dataOut[0], value);
            r = NodeProperty(KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, mute, channel,
                             sizeof(ULONG));
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            ASSERT_EQ(r.returned, sizeof(ULONG));
            ULONG read;
            memcpy(&read, r.value.data(), sizeof(read));
            EXPECT_EQ(read, value) << channel;
        }
    }
    // A channel past the node: success, nothing sent, reads 0.
    host->Device().ClearControlLog();
    ULONG on = 1;
    EXPECT_EQ(NodeProperty(KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, mute, 9, sizeof(ULONG), &on)
                  .status,
              STATUS_SUCCESS);
    EXPECT_TRUE(host->Device().ControlLog().empty());

    sim::PropertyResult basic =
        NodeProperty(KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_BASICSUPPORT, mute, 0, 60);
    ASSERT_EQ(basic.status, STATUS_SUCCESS);
    ASSERT_EQ(basic.returned, 60u);
    KSPROPERTY_DESCRIPTION description;
    memcpy(&description, basic.value.data(), sizeof(description));
    EXPECT_EQ(description.AccessFlags, 0x203u);
    EXPECT_EQ(description.DescriptionSize, 60u);
    EXPECT_TRUE(IsEqualGUID(description.PropTypeSet.Set, KSPROPTYPESETID_General));
    EXPECT_EQ(description.PropTypeSet.Id, (ULONG)VT_BOOL);
    KSPROPERTY_MEMBERSHEADER members;
    memcpy(&members, basic.value.data() + sizeof(description), sizeof(members));
    EXPECT_EQ(members.MembersFlags, (ULONG)KSPROPERTY_MEMBER_VALUES);
    EXPECT_EQ(members.MembersCount, 2u); // the render unit's two logical channels
    EXPECT_EQ(members.Flags, 6u);
    // A 40-byte buffer gets the description alone, 4 bytes the access flags.
    basic = NodeProperty(KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_BASICSUPPORT, mute, 0, 40);
    EXPECT_EQ(basic.status, STATUS_SUCCESS);
    EXPECT_EQ(basic.returned, 40u);
    basic = NodeProperty(KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_BASICSUPPORT, mute, 0, 4);
    EXPECT_EQ(basic.status, STATUS_SUCCESS);
    ASSERT_EQ(basic.returned, 4u);
    ULONG flags;
    memcpy(&flags, basic.value.data(), sizeof(flags));
    EXPECT_EQ(flags, 0x203u);
}

// Volume basic support: each channel's stepped range from the device's own
// range, in KS units, for per-channel and master-only units.
struct RangeCase {
    const char* fixture;
    uint32_t channels;
    int16_t minimum, maximum, resolution;
};

class EngineVolumeRange : public EngineControl, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(EngineVolumeRange, BasicSupportReadsTheDeviceRange) {
    const RangeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.fixture));
    int volume = Node(KSNODETYPE_VOLUME);
    ASSERT_GE(volume, 0);
    const ULONG size = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                       c.channels * sizeof(KSPROPERTY_STEPPING_LONG);
    sim::PropertyResult r =
        NodeProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, volume, 0, size);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.returned, size);
    KSPROPERTY_DESCRIPTION description;
    memcpy(&description, r.value.data(), sizeof(description));
    EXPECT_EQ(description.DescriptionSize, size);
    EXPECT_EQ(description.PropTypeSet.Id, (ULONG)VT_I4);
    KSPROPERTY_MEMBERSHEADER members;
    memcpy(&members, r.value.data() + sizeof(description), sizeof(members));
    EXPECT_EQ(members.MembersFlags, (ULONG)KSPROPERTY_MEMBER_STEPPEDRANGES);
    EXPECT_EQ(members.MembersCount, c.channels);
    for (uint32_t i = 0; i < c.channels; ++i) {
        KSPROPERTY_STEPPING_LONG step;
        memcpy(&step, r.value.data() + sizeof(description) + sizeof(members) + i * sizeof(step),
               sizeof(step));
        EXPECT_EQ(step.Bounds.SignedMinimum, (LONG)c.minimum * 256) << i;
        EXPECT_EQ(step.Bounds.SignedMaximum, (LONG)c.maximum * 256) << i;
        EXPECT_EQ(step.SteppingDelta, (ULONG)c.resolution * 256) << i;
    }
    // Too short for the ranges: the description alone.
    r = NodeProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, volume, 0,
                     size - 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.returned, sizeof(KSPROPERTY_DESCRIPTION));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EngineVolumeRange,
                         ::testing::Values(RangeCase{"uac1-headset.dev", 2, -11520, 0, 384},
                                           RangeCase{"uac1-synch-dac.dev", 2, -16384, 0, 256},
                                           RangeCase{"uac2-capture-only.dev", 2, -12288, 12288,
                                                     256}),
                         [](const auto& info) { return DeviceTestName(info.param.fixture); });

// The device pulled while the engine renders and captures: every request
// comes back with an error, the pins refuse further work, closing the pins
// and the filter works, and nothing leaks.
TEST_F(EngineControl, RemovalWhileStreaming) {
    ASSERT_NO_FATAL_FAILURE(Start("uac1-headset.dev"));
    std::unique_ptr<sim::EnginePin> pins[2];
    for (bool capture : {false, true}) {
        int id = filter->StreamingPin(capture);
        ASSERT_GE(id, 0);
        sim::EngineFormat format = FormatFor(filter->Pin(id), 48000);
        NTSTATUS status;
        pins[capture] = sim::EnginePin::Create(*filter, id, capture, format, &status);
        ASSERT_NE(pins[capture], nullptr) << std::hex << status;
        if (!capture)
            pins[capture]->SetSource(sim::GenerateSignal(sim::SignalKind::Noise, format.channels,
                                                         format.bits, format.rate, 0,
                                                         format.rate * 2));
        ASSERT_EQ(pins[capture]->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        ASSERT_EQ(pins[capture]->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        pins[capture]->Pump(0, 10, 4);
        ASSERT_EQ(pins[capture]->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    for (int i = 0; i < 20; ++i)
        for (auto& pin : pins)
            pin->Pump(5, 10, 4);
    uint64_t completedBefore[2] = {pins[0]->Counters().completed, pins[1]->Counters().completed};
    EXPECT_GT(completedBefore[0], 0u);
    EXPECT_GT(completedBefore[1], 0u);

    host->Unplug();
    for (int p = 0; p < 2; ++p) {
        sim::EnginePin& pin = *pins[p];
        const char* which = p ? "capture" : "render";
        // What was in flight comes back: with its data when the port had
        // already taken it, else with an error.
        EXPECT_TRUE(pin.Drain(1000)) << which << ": requests still pending after the removal";
        sim::EngineCounters counters = pin.Counters();
        EXPECT_EQ(counters.submitted, counters.completed + counters.failed) << which;
        if (counters.failed != 0) {
            EXPECT_FALSE(NT_SUCCESS(counters.lastError)) << which;
        }
        // New work fails at once, with an error.
        const uint64_t completed = counters.completed, failed = counters.failed;
        pin.Pump(20, 10, 4);
        EXPECT_TRUE(pin.Drain(1000)) << which;
        counters = pin.Counters();
        EXPECT_EQ(counters.completed, completed) << which;
        EXPECT_GT(counters.failed, failed) << which;
        EXPECT_FALSE(NT_SUCCESS(counters.lastError)) << which;
        EXPECT_NE(counters.lastError, STATUS_CANCELLED) << which;
        EXPECT_NE(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS) << which;
    }
    for (auto& pin : pins)
        pin.reset();
    filter.reset();
    EXPECT_EQ(pc::KsOpenHandles(), before.handles);
}

} // namespace
