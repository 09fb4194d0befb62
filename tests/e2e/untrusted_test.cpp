// Values the device supplies are untrusted: feedback of 0 or absurdly large,
// capture packets longer than their room, completions reporting more bytes
// than were asked. None may make the driver write outside a buffer (guard
// zones around the stream buffers, and the sanitizer build) or stall a stream.
#include "e2e_util.h"

#include "adapter.h"

namespace {

class Untrusted : public ::testing::Test {
protected:
    void Open(const std::string& device, bool render, bool capture) {
        std::string error;
        stack = sim::Stack::Create(e2e::LoadDevice(device), e2e::Session("", {}, 0).stack, &error);
        ASSERT_TRUE(stack) << error;
        source = sim::GenerateSignal(sim::SignalKind::Noise, 2, 16, 48000, 0, 48000 * 4);
        if (render) {
            ASSERT_EQ(stack->SetFormat(false, format), STATUS_SUCCESS);
            stack->SetRenderSource(source);
            ASSERT_EQ(stack->Run(false), STATUS_SUCCESS);
        }
        if (capture) {
            ASSERT_EQ(stack->SetFormat(true, format), STATUS_SUCCESS);
            ASSERT_EQ(stack->Run(true), STATUS_SUCCESS);
        }
    }
    uint64_t SinkBytes() { return stack->Device().Stats(stack->RenderEndpoint()).bytes; }
    void ExpectRenderExact() {
        const uint8_t ep = stack->RenderEndpoint();
        const sim::StreamFormat f = stack->Device().Stats(ep).format;
        uint64_t frames = 0;
        std::string detail;
        EXPECT_TRUE(sim::CheckRender(stack->Device().SinkBytes(ep), {f.channels, f.subslot}, source,
                                     {2, 2}, &frames, &detail))
            << detail;
    }
    void Finish() {
        EXPECT_TRUE(stack->BuffersIntact());
        sim::LeakReport leaks = stack->TearDown();
        EXPECT_TRUE(leaks.Clean()) << leaks.Describe();
    }

    std::unique_ptr<sim::Stack> stack;
    std::vector<uint8_t> source;
    sim::ClientFormat format{2, 16, 48000};
};

class BadFeedback : public Untrusted,
                    public ::testing::WithParamInterface<sim::StreamFaultAction> {};

// The nominal value stands in for a value outside the window: the stream keeps
// its rate and every frame still arrives.
TEST_P(BadFeedback, IsReplacedByNominalAndTheStreamGoesOn) {
    for (const char* device : {"dac-hs-async", "dac-fs-async"}) {
        // At full speed the 4-byte form does not fit the 3-byte endpoint: the bus
        // refuses those packets and the reads fail, which is recovery's case.
        if (GetParam() == sim::StreamFaultAction::FeedbackOtherFormat &&
            std::string(device) == "dac-fs-async")
            continue;
        SCOPED_TRACE(device);
        Open(device, true, false);
        ASSERT_TRUE(stack->RunFor(100));
        sim::StreamFault fault;
        fault.endpoint = stack->FeedbackEndpoint();
        ASSERT_NE(fault.endpoint, 0);
        fault.times = -1;
        fault.action = GetParam();
        stack->Device().AddStreamFault(fault);
        const uint64_t before = SinkBytes();
        ASSERT_TRUE(stack->RunFor(300));
        EXPECT_GT(SinkBytes(), before + 48000 * 2 * 2 / 4); // a quarter second at least
        stack->Device().ClearStreamFaults();
        ASSERT_TRUE(stack->RunFor(100));

        const sim::StackCounters c = stack->Counters();
        const bool highSpeed = stack->Device().IsHighSpeed();
        const uint32_t nominal = uint32_t(48000ull * 65536 / (highSpeed ? 8000 : 1000));
        EXPECT_GE(c.feedbackMin + 0x10000u, nominal);
        EXPECT_LE(c.feedbackMax, nominal + 0x10000u);
        EXPECT_EQ(c.renderPipeResets, 0u);
        EXPECT_EQ(stack->Device().Stats(stack->RenderEndpoint()).overflows, 0u);
        ExpectRenderExact();
        EXPECT_TRUE(stack->Device().Violations().empty());
        Finish();
    }
}

INSTANTIATE_TEST_SUITE_P(Values, BadFeedback,
                         ::testing::Values(sim::StreamFaultAction::FeedbackZero,
                                           sim::StreamFaultAction::FeedbackHuge,
                                           sim::StreamFaultAction::FeedbackShort,
                                           sim::StreamFaultAction::FeedbackOtherFormat));

// With the bus clock held, the oldest capture read is completed the way a
// broken device or controller might: packet lengths beyond their room and a
// byte count beyond the buffer; a render URB reports more than it carried.
TEST_F(Untrusted, OversizedCompletionsWriteNothingOutsideAndStreamingContinues) {
    Open("dac-hs-async", true, true);
    ASSERT_TRUE(stack->RunFor(100));
    stack->Bus().StopClock();
    const uint8_t in = stack->CaptureEndpoint(), out = stack->RenderEndpoint();
    ASSERT_TRUE(stack->Device().CompletePending(in, [](URB& urb) {
        struct _URB_ISOCH_TRANSFER& iso = urb.UrbIsochronousTransfer;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            iso.IsoPacket[i].Length = 0x10000;
            iso.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        }
        iso.TransferBufferLength *= 16;
        return USBD_STATUS_SUCCESS;
    }));
    ASSERT_TRUE(stack->Device().CompletePending(in, [](URB& urb) {
        // One packet claims a length that wraps the offset arithmetic.
        struct _URB_ISOCH_TRANSFER& iso = urb.UrbIsochronousTransfer;
        iso.IsoPacket[0].Length = 0xFFFFFFF0u;
        iso.IsoPacket[0].Status = USBD_STATUS_SUCCESS;
        return USBD_STATUS_SUCCESS;
    }));
    ASSERT_TRUE(stack->Device().CompletePending(out, [](URB& urb) {
        urb.UrbIsochronousTransfer.TransferBufferLength = 0x7FFFFFFF;
        return USBD_STATUS_SUCCESS;
    }));
    stack->Bus().StartClock();
    const uint64_t captured = stack->CapturedBytes(), sent = SinkBytes();
    ASSERT_TRUE(stack->RunFor(300));
    EXPECT_GT(stack->CapturedBytes(), captured + 48000 * 4 / 5);
    EXPECT_GT(SinkBytes(), sent + 48000 * 4 / 5);
    Finish();
}

} // namespace
