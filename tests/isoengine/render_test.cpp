// Render URB layouts: the per-rate pattern, explicit feedback steps, implicit
// feedback packet sizes, the bounce-buffer packets of the vendor-class device,
// and the prediction that the render thread sizes its transfers with.
#include "engine_fixture.h"

#include <numeric>

namespace isoengine_test {
namespace {

ULONG Sum(const std::vector<ULONG>& v) {
    return std::accumulate(v.begin(), v.end(), 0u);
}

// ---- the layouts the engine is known by ------------------------------------------------

TEST_F(EngineTest, FullSpeed44100PatternTenFrames) {
    Render(false, 44100, 1, false);
    EXPECT_EQ(model_->BytesForFrames(10, 0), 1764u);
    EXPECT_EQ(model_->patternIndex, 0u) << "the prediction moves nothing";
    CallbackLog log;
    ASSERT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 1764, 10, CallbackLog::Record, &log),
              STATUS_SUCCESS);
    ASSERT_EQ(lower_.pending.size(), 1u);
    PURB urb = lower_.PendingUrb(0);
    const struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    EXPECT_EQ(iso.Hdr.Function, URB_FUNCTION_ISOCH_TRANSFER);
    EXPECT_EQ(iso.PipeHandle, dataPipe_.PipeHandle);
    EXPECT_EQ(iso.TransferFlags, (ULONG)USBD_START_ISO_TRANSFER_ASAP);
    EXPECT_EQ(iso.TransferBuffer, buffer_.data());
    EXPECT_EQ(iso.TransferBufferLength, 1764u);
    EXPECT_EQ(Lengths(urb), Repeat({{180, 1}, {176, 9}}));
    ExpectContiguous(urb);
    EXPECT_EQ(model_->patternIndex, 0u) << "ten slots are one whole 44100 Hz pattern";

    lower_.CompleteOldest(STATUS_SUCCESS);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.status, STATUS_SUCCESS);
    EXPECT_EQ(log.value, 1764u);
}

TEST_F(EngineTest, HighSpeedShortUrbIsPaddedToAWholeFrame) {
    Render(true, 48000, 1, false);
    EXPECT_EQ(model_->BytesForFrames(1, 0), 192u) << "8 microframes of 6 frames of 4 bytes";
    ASSERT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 100, 1, NULL, NULL), STATUS_SUCCESS);
    PURB urb = lower_.PendingUrb(0);
    EXPECT_EQ(Lengths(urb), (std::vector<ULONG>{24, 24, 24, 24, 4, 0, 0, 0}));
    ExpectContiguous(urb);
}

struct FeedbackCase {
    ULONG phaseBefore;
    ULONG frames;
    std::vector<ULONG> lengths;
    ULONG phaseAfter;
};

// F = 44.1 samples per frame rounded up: nine steps of 44 and one of 45 per ten, the
// 16-bit phase carried from URB to URB.
TEST_F(EngineTest, ExplicitFeedbackStepsCarryThePhase) {
    const ULONG F = 2890138;
    const FeedbackCase cases[] = {
        {0, 10, Repeat({{176, 9}, {180, 1}}), 4},
        {0, 5, Repeat({{176, 5}}), 32770},
        {32770, 5, Repeat({{176, 4}, {180, 1}}), 4},
        {65530, 3, Repeat({{180, 1}, {176, 2}}), 19656},
    };
    StreamingInterface* si = Render(false, 44100, 1, true);
    model_->SetPendingFeedback(F);
    for (const FeedbackCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "phase " << c.phaseBefore << " frames " << c.frames);
        si->feedbackPhase = c.phaseBefore;
        ULONG bytes = model_->BytesForFrames(c.frames, model_->CommitFeedback());
        EXPECT_EQ(bytes, Sum(c.lengths));
        ASSERT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, bytes, c.frames, NULL, NULL),
                  STATUS_SUCCESS);
        EXPECT_EQ(Lengths(lower_.LastPendingUrb()), c.lengths);
        EXPECT_EQ(si->feedbackPhase, c.phaseAfter);
    }
    // Two URBs in a row: the second starts from the phase the first left.
    si->feedbackPhase = 0;
    ASSERT_EQ(
        model_->SendRenderUrb(buffer_.data(), NULL, model_->BytesForFrames(5, F), 5, NULL, NULL),
        STATUS_SUCCESS);
    ULONG second = model_->BytesForFrames(5, F);
    EXPECT_EQ(second, 884u);
    ASSERT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, second, 5, NULL, NULL), STATUS_SUCCESS);
    EXPECT_EQ(Lengths(lower_.LastPendingUrb()), Repeat({{176, 4}, {180, 1}}));
}

struct ImplicitCase {
    ULONG length;
    std::vector<ULONG> lengths;
};

TEST_F(EngineTest, ImplicitFeedbackFollowsTheLengthHandedIn) {
    // Full speed, 48000 Hz, 4-byte frames: d = 192, b = 4, packets all nominal.
    Render(false, 48000, 1, false);
    StreamingInterface* cap = model_->AddInterface(true);
    cap->dataPipe = &capturePipe_;
    cap->altCount = 2;
    cap->alts =
        (AltSetting*)ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(AltSetting), plat_tag("USBA"));
    memset(cap->alts, 0, 2 * sizeof(AltSetting));
    USB_ENDPOINT_DESCRIPTOR ep = {7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x82, 0x25, 200, 1};
    cap->alts[1].dataEndpoint = &ep;
    ASSERT_TRUE(model_->HasImplicitSource());
    // The selection of the implicit form marks "nominal differs from minimum" here.
    model_->render->ratesEven = TRUE;

    const ImplicitCase cases[] = {
        {1536, Repeat({{192, 8}})},
        {1532, Repeat({{192, 7}, {188, 1}})},
        {1540, Repeat({{196, 1}, {192, 7}})},
        {1544, Repeat({{196, 2}, {192, 6}})},
        {1524, Repeat({{192, 5}, {188, 3}})},
        {500, Repeat({{192, 2}, {116, 1}})}, // far below: nominal packets, the last one short
    };
    for (const ImplicitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length);
        ASSERT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, c.length, 8, NULL, NULL),
                  STATUS_SUCCESS);
        PURB urb = lower_.LastPendingUrb();
        EXPECT_EQ(Lengths(urb), c.lengths);
        ExpectContiguous(urb);
    }
    EXPECT_EQ(model_->patternIndex, 0u);
}

// ---- prediction and layout agree ------------------------------------------------------

struct Geometry {
    bool highSpeed;
    ULONG slots;
    ULONG frames;
};

// For every rate of the table, both speeds and several intervals: the bytes
// BytesForFrames predicts fill exactly the packets of one URB of that many
// frames, and the pattern index or phase lands where the next prediction starts.
TEST_F(EngineTest, PredictionMatchesTheUrbForEveryRateAndInterval) {
    const Geometry geometries[] = {
        {false, 1, 10}, {false, 2, 10}, {true, 1, 4}, {true, 2, 5}, {true, 4, 8}, {true, 8, 20},
    };
    for (bool feedback : {false, true}) {
        for (const Geometry& g : geometries) {
            for (ULONG row = 0; row < PACKET_SIZE_TABLE_ROWS; ++row) {
                ULONG rate = g_PacketSizeTable[row].rate;
                SCOPED_TRACE(testing::Message()
                             << rate << " Hz, " << (g.highSpeed ? "high" : "full") << " speed, "
                             << g.slots << " slots, feedback " << feedback);
                NewModel();
                dataPipe_.MaximumPacketSize = 3072;
                StreamingInterface* si = Render(g.highSpeed, rate, g.slots, feedback);
                ULONG expectedPackets =
                    g.highSpeed ? g.frames * 8 / g.slots : (g.frames + g.slots - 1) / g.slots;
                ULONG nominalSamples = (ULONG)((ULONGLONG)rate * g.frames / 1000);
                ULONG patternLength =
                    g.highSpeed ? g_PacketSizeTable[row].hsLength : g_PacketSizeTable[row].fsLength;
                ULONG slotsPerUrb = g.highSpeed ? g.frames * 8 : g.frames;
                for (int urbIndex = 0; urbIndex < 3; ++urbIndex) {
                    ULONG bytes = model_->BytesForFrames(g.frames, model_->CommitFeedback());
                    ULONG samples = bytes / 4;
                    EXPECT_LE(samples, nominalSamples + 1);
                    EXPECT_GE(samples + 1, nominalSamples);
                    ULONG indexBefore = model_->patternIndex;
                    ASSERT_EQ(
                        model_->SendRenderUrb(buffer_.data(), NULL, bytes, g.frames, NULL, NULL),
                        STATUS_SUCCESS);
                    PURB urb = lower_.LastPendingUrb();
                    EXPECT_EQ(urb->UrbIsochronousTransfer.NumberOfPackets, expectedPackets);
                    EXPECT_EQ(Sum(Lengths(urb)), bytes);
                    for (ULONG length : Lengths(urb))
                        EXPECT_LE(length, dataPipe_.MaximumPacketSize);
                    ExpectContiguous(urb);
                    if (!feedback) {
                        EXPECT_EQ(model_->patternIndex,
                                  (indexBefore + slotsPerUrb) % patternLength);
                    } else {
                        EXPECT_LT(si->feedbackPhase, 0x10000u);
                    }
                }
                while (!lower_.pending.empty())
                    lower_.CompleteOldest(STATUS_SUCCESS);
            }
        }
    }
}

// Over a long run the nominal feedback, stepped per slot, delivers exactly the
// rate: the value is per microframe at high speed for every render interval.
TEST_F(EngineTest, NominalFeedbackIsPerSlotForEveryInterval) {
    struct Case {
        bool highSpeed;
        ULONG slots;
        ULONG rate;
        ULONG nominal;
    };
    const Case cases[] = {
        {false, 1, 44100, 2890137}, {false, 1, 48000, 48u << 16}, {true, 1, 48000, 6u << 16},
        {true, 2, 48000, 6u << 16}, {true, 4, 44100, 361267},     {true, 8, 384000, 48u << 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz slots " << c.slots);
        NewModel();
        StreamingInterface* si = Render(c.highSpeed, c.rate, c.slots, true);
        EXPECT_EQ(model_->NominalFeedback(FALSE), c.nominal);
        EXPECT_EQ(model_->SlotsPerPacketFor(FALSE), c.slots);
        EXPECT_EQ(model_->SlotsPerPacketFor(TRUE), 1u);
        // One second of frames at the nominal value is the rate, within the fraction.
        si->feedbackPhase = 0;
        ULONG samples = model_->BytesForFrames(1000, model_->GetFeedback()) / 4;
        EXPECT_LE(samples, c.rate);
        EXPECT_GE(samples + 1, c.rate);
    }
}

// ---- untrusted feedback ---------------------------------------------------------------

TEST_F(EngineTest, UnusableFeedbackFallsBackToNominal) {
    const ULONG values[] = {0, 0xFFFFFFFFu, 0x7FFF0000u, 300u << 16};
    for (ULONG value : values) {
        SCOPED_TRACE(value);
        NewModel();
        dataPipe_.MaximumPacketSize = 1024;
        Render(false, 48000, 1, true);
        model_->SetPendingFeedback(value);
        ULONG current = model_->CommitFeedback();
        ULONG bytes = model_->BytesForFrames(10, current);
        EXPECT_EQ(bytes, 1920u) << "48 samples of 4 bytes per frame";
        ASSERT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, bytes, 10, NULL, NULL),
                  STATUS_SUCCESS);
        PURB urb = lower_.LastPendingUrb();
        EXPECT_EQ(Lengths(urb), Repeat({{192, 10}}));
    }
}

struct BudgetCase {
    const char* name;
    ULONG maxPacket;
    double ppm;    // the device against nominal
    bool followed; // its value is used as it is
};

// A packet of eight feedback steps (bInterval 4 at high speed) carries at most
// ceil(8 x F) samples, not 8 x ceil(F): at 192 kHz with a budget of one frame
// above nominal (193 x 4 bytes) a device slightly fast is followed. A value whose
// packets do not fit is cut to the largest that fits, never back to nominal; an
// implausible one still falls back to nominal.
TEST_F(EngineTest, FeedbackIsFollowedUpToThePacketBudget) {
    const BudgetCase cases[] = {
        {"+100 ppm within one frame", 772, 100, true},
        {"+4000 ppm within one frame", 772, 4000, true},
        {"-1000 ppm", 772, -1000, true},
        {"+8000 ppm beyond the budget", 772, 8000, false},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewModel();
        dataPipe_.MaximumPacketSize = c.maxPacket;
        Render(true, 192000, 8, true);
        const ULONG nominal = model_->NominalFeedback(FALSE);
        ASSERT_EQ(nominal, 24u << 16);
        const ULONG value = (ULONG)(nominal * (1.0 + c.ppm / 1e6));
        model_->SetPendingFeedback(value);
        const ULONG current = model_->CommitFeedback();
        ULONGLONG bytes = 0;
        for (int urb = 0; urb < 200; ++urb) {
            ULONG length = model_->BytesForFrames(1, current);
            ASSERT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, length, 1, NULL, NULL),
                      STATUS_SUCCESS);
            PURB sent = lower_.LastPendingUrb();
            ASSERT_EQ(sent->UrbIsochronousTransfer.NumberOfPackets, 1u);
            EXPECT_LE(Lengths(sent)[0], c.maxPacket);
            bytes += length;
            lower_.CompleteOldest(STATUS_SUCCESS);
        }
        const double samples = bytes / 4.0;
        const double nominalSamples = 200.0 * 192;
        if (c.followed) {
            EXPECT_NEAR(samples, nominalSamples * (1.0 + c.ppm / 1e6), 1.0);
        } else {
            // As much as the budget carries at every phase: above nominal, below asked.
            EXPECT_GT(samples, nominalSamples * 1.004);
            EXPECT_LT(samples, nominalSamples * (1.0 + c.ppm / 1e6));
        }
    }
}

TEST_F(EngineTest, TinyFeedbackCannotStretchAnUrbBeyondFortyPackets) {
    Render(false, 48000, 1, true);
    model_->SetPendingFeedback(1);
    model_->CommitFeedback();
    ULONG index = model_->patternIndex;
    EXPECT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 1920, 10, NULL, NULL),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(lower_.pending.empty());
    EXPECT_EQ(model_->patternIndex, index);
    EXPECT_EQ(model_->render->feedbackPhase, 0u);
}

// ---- refusals ----------------------------------------------------------------------------

TEST_F(EngineTest, RenderRefusals) {
    model_->SetUp(lower_.Device(), false);
    EXPECT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 100, 1, NULL, NULL), STATUS_NOT_SUPPORTED)
        << "no render interface";
    StreamingInterface* si = model_->AddInterface(false);
    EXPECT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 100, 1, NULL, NULL), STATUS_NOT_SUPPORTED)
        << "no data pipe";
    si->dataPipe = &dataPipe_;
    si->bytesPerFrame = 4;
    EXPECT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 100, 1, NULL, NULL),
              STATUS_INVALID_DEVICE_STATE)
        << "no rate selected";
    EXPECT_EQ(model_->BytesForFrames(10, 0), 0u);

    Render(true, 48000, 1, false);
    // At high speed a frame of 192 bytes is 8 packets: 6 frames need 48.
    ULONG index = model_->patternIndex;
    EXPECT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 6 * 192, 6, NULL, NULL),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 5 * 192, 5, NULL, NULL), STATUS_SUCCESS)
        << "40 packets fit";
    EXPECT_EQ(model_->patternIndex, index);
    EXPECT_EQ(model_->SendRenderUrb(NULL, NULL, 100, 1, NULL, NULL), STATUS_INVALID_PARAMETER)
        << "bytes without a buffer";
    EXPECT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 0, 1, NULL, NULL),
              STATUS_INVALID_PARAMETER)
        << "no packet to send";
    EXPECT_EQ(lower_.pending.size(), 1u);
}

TEST_F(EngineTest, AllocationFailuresReleaseEverythingAndKeepThePattern) {
    Render(false, 44100, 1, false);
    for (ULONG skip = 0; skip < 3; ++skip) { // context, URB, IRP
        SCOPED_TRACE(skip);
        plat_fail_allocations(skip, 1);
        EXPECT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 180, 1, NULL, NULL),
                  STATUS_INSUFFICIENT_RESOURCES);
        plat_fail_allocations(0, 0);
        EXPECT_EQ(model_->patternIndex, 0u);
    }
    EXPECT_TRUE(lower_.pending.empty());
    ASSERT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 180, 1, NULL, NULL), STATUS_SUCCESS);
    EXPECT_EQ(Lengths(lower_.PendingUrb(0)), Repeat({{180, 1}}));
    EXPECT_EQ(model_->patternIndex, 1u);
}

// ---- the vendor-class device's length-prefixed packets --------------------------------

TEST_F(EngineTest, BouncePacketsCarryTheirLengthAndAreFreedAtCompletion) {
    struct Case {
        bool feedback;
        ULONG length;
        std::vector<ULONG> payloads;
    };
    const Case cases[] = {
        // Explicit feedback, the device's own setup: six 4-byte frames per microframe at
        // 48000 Hz, padded to whole frames; then the pattern.
        {true, 192, Repeat({{24, 8}})},
        {true, 100, {24, 24, 24, 24, 4, 0, 0, 0}},
        {false, 200, {24, 24, 24, 24, 24, 24, 24, 24, 8, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "feedback " << c.feedback << " length " << c.length);
        NewModel();
        Render(true, 48000, 1, c.feedback, 0x1686, 0x00DD);
        // The render data comes as an MDL over non-paged memory, as the adapter sends it.
        PUCHAR source = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, c.length, plat_tag("Test"));
        for (ULONG i = 0; i < c.length; ++i)
            source[i] = (UCHAR)(i * 7 + 1);
        PMDL mdl = IoAllocateMdl(source, c.length, FALSE, FALSE, NULL);
        MmBuildMdlForNonPagedPool(mdl);

        CallbackLog log;
        ASSERT_EQ(model_->SendRenderUrb(NULL, mdl, c.length, 1, CallbackLog::Record, &log),
                  STATUS_SUCCESS);
        EXPECT_EQ(plat_pool_live_count(plat_tag("BPMT")), 1u);
        PURB urb = lower_.PendingUrb(0);
        const struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        ASSERT_EQ(iso.NumberOfPackets, c.payloads.size());
        EXPECT_EQ(iso.TransferBufferMDL, nullptr);
        EXPECT_EQ(iso.TransferBufferLength, c.length + 4 * c.payloads.size());
        ASSERT_NE(iso.TransferBuffer, nullptr);
        const UCHAR* bounce = (const UCHAR*)iso.TransferBuffer;
        ULONG offset = 0, in = 0;
        for (size_t i = 0; i < c.payloads.size(); ++i) {
            SCOPED_TRACE(i);
            ULONG n = c.payloads[i];
            EXPECT_EQ(iso.IsoPacket[i].Offset, offset);
            EXPECT_EQ(iso.IsoPacket[i].Length, n + 4);
            ULONG prefix = bounce[offset] | bounce[offset + 1] << 8 | bounce[offset + 2] << 16 |
                           (ULONG)bounce[offset + 3] << 24;
            EXPECT_EQ(prefix, n);
            EXPECT_EQ(memcmp(bounce + offset + 4, source + in, n), 0);
            offset += n + 4;
            in += n;
        }
        EXPECT_EQ(in, c.length);
        lower_.CompleteOldest(STATUS_SUCCESS);
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(plat_pool_live_count(plat_tag("BPMT")), 0u);
        IoFreeMdl(mdl);
        ExFreePoolWithTag(source, plat_tag("Test"));
    }
}

TEST_F(EngineTest, BounceBufferFailureReleasesTheContext) {
    Render(true, 48000, 1, false, 0x1686, 0x00DD);
    plat_fail_allocations(1, 1); // the context succeeds, the bounce buffer fails
    EXPECT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 192, 1, NULL, NULL),
              STATUS_INSUFFICIENT_RESOURCES);
    plat_fail_allocations(0, 0);
    EXPECT_EQ(plat_pool_live_count(plat_tag("BPMT")), 0u);
    EXPECT_TRUE(lower_.pending.empty());
    EXPECT_EQ(model_->patternIndex, 0u);
}

} // namespace
} // namespace isoengine_test
