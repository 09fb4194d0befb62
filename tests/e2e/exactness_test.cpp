// Bit exactness through the whole stack: client-format render data queued with
// QueueRenderData reaches the simulated device as exactly the expected
// device-format samples, in order, without gap or duplicate, under each pacing
// scheme at both speeds; capture data the device generates reaches the regions
// given with QueueCaptureSpace, converted to the client format, continuous.
#include "e2e_util.h"

namespace {

struct ExactCase {
    const char* device;
    const char* pacing;
    bool highSpeed;
    sim::ClientFormat format;
    bool capture; // the device captures in this format too
};

void PrintTo(const ExactCase& c, std::ostream* os) {
    *os << c.device << " " << c.format.channels << "ch/" << c.format.bits << "/" << c.format.rate;
}

class Exactness : public ::testing::TestWithParam<ExactCase> {};

TEST_P(Exactness, DeviceReceivesWhatWasQueuedAndCaptureArrivesInOrder) {
    const ExactCase& c = GetParam();
    const double seconds = 0.6;
    sim::StreamReport r = sim::RunStreamSession(e2e::Session(c.device, c.format, seconds));
    SCOPED_TRACE(sim::FormatReport(r, true));
    e2e::ExpectCleanRun(r);
    EXPECT_EQ(r.highSpeed, c.highSpeed);
    EXPECT_EQ(r.pacing, c.pacing);
    ASSERT_TRUE(r.rendered);
    EXPECT_TRUE(r.renderExact) << r.renderDetail;
    // Most of the run reached the device: the stream did not stall early.
    EXPECT_GT(r.renderExactFrames, uint64_t(c.format.rate * seconds * 0.7));
    EXPECT_EQ(r.hostUnderruns, 0u);
    EXPECT_EQ(r.recoveries, 0u);
    EXPECT_EQ(r.deviceUnderruns, 0u);
    EXPECT_EQ(r.captured, c.capture);
    if (c.capture) {
        EXPECT_TRUE(r.captureExact) << r.captureDetail;
        EXPECT_GT(r.captureClientBytes,
                  uint64_t(c.format.rate * seconds * 0.6) * r.captureFormat.FrameBytes());
    }
}

const sim::ClientFormat k16_44{2, 16, 44100}, k16_48{2, 16, 48000}, k24_44{2, 24, 44100},
    k24_48{2, 24, 48000};

INSTANTIATE_TEST_SUITE_P(
    Pacing, Exactness,
    ::testing::Values(
        // Pattern: a class 1.0 adaptive device and class 2.0 devices without feedback.
        ExactCase{"uac1-headset.dev", "pattern", false, k16_44, false},
        ExactCase{"uac1-headset.dev", "pattern", false, k16_48, true},
        ExactCase{"dac-fs-adaptive", "pattern", false, k24_44, true},
        ExactCase{"dac-hs-adaptive", "pattern", true, k16_44, true},
        ExactCase{"dac-hs-adaptive", "pattern", true, k24_48, true},
        // Explicit feedback: 3-byte 10.14 at full speed, 4-byte 16.16 at high speed;
        // 16-bit client data goes into 24-in-32 slots on the clock-selector DAC.
        ExactCase{"uac1-synch-dac.dev", "explicit", false, k16_44, false},
        ExactCase{"uac1-synch-dac.dev", "explicit", false, k24_48, false},
        ExactCase{"dac-fs-async", "explicit", false, k16_48, true},
        ExactCase{"uac2-clock-selector.dev", "explicit", true, k16_44, false},
        ExactCase{"uac2-clock-selector.dev", "explicit", true, k16_48, false},
        ExactCase{"dac-hs-async", "explicit", true, k24_44, true},
        // The vendor-class quirk device: length-prefixed packets from a bounce buffer.
        ExactCase{"quirk-1686-00dd.dev", "explicit", true, k16_48, false},
        // Implicit feedback: both directions together, 16-bit client in 24-in-32 slots.
        ExactCase{"uac2-implicit-duplex.dev", "implicit", true, k16_44, true},
        ExactCase{"uac2-implicit-duplex.dev", "implicit", true, k16_48, true},
        ExactCase{"uac2-implicit-duplex.dev", "implicit", true, k24_48, true}));

} // namespace
