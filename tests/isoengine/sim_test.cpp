// The engine against the simulated bus: the vendor-class quirk device (high
// speed, explicit feedback) started and configured through the audio-class
// layer. The bus refuses what a host controller would (more than 40 packets,
// packets longer than the endpoint allows, partial frames), so every URB the
// engine builds here must pass those checks.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <plat/kernel.h>

#include "driver/usb/feedback.h"
#include "driver/usb/streaming.h"
#include "driver/usb/usbaudiocl.h"
#include "tests/support/fixtures.h"
#include "sim/usb/usb_bus.h"
#include "sim/usb/usb_device.h"

namespace {

struct Result {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG value = 0;
    static void Record(NTSTATUS status, ULONG value, PVOID context) {
        Result* r = static_cast<Result*>(context);
        ++r->calls;
        r->status = status;
        r->value = value;
    }
};

std::string Violations(const sim::UsbDevice& device) {
    std::string out;
    for (const sim::ViolationRecord& v : device.Violations())
        out += std::string(sim::ViolationName(v.kind)) + ": " + v.detail + "\n";
    return out;
}

struct IntervalCase {
    uint8_t feedbackInterval;
    ULONG feedbackPackets;
};

class SimEngineTest : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(SimEngineTest, RenderAndFeedbackUrbsPassTheHostControllerChecks) {
    const IntervalCase& c = GetParam();
    sim::DeviceSpec spec = ta_test::LoadFixtureSpec("quirk-1686-00dd.dev");
    ASSERT_FALSE(HasFailure());
    // The feedback endpoint's bInterval, patched to the case's value.
    const uint8_t feedbackEndpoint[] = {0x07, 0x05, 0x81, 0x11, 0x04, 0x00};
    for (auto it = spec.configuration.begin();;) {
        it = std::search(it, spec.configuration.end(), std::begin(feedbackEndpoint),
                         std::end(feedbackEndpoint));
        if (it == spec.configuration.end())
            break;
        it[6] = c.feedbackInterval;
        it += 7;
    }

    SIZE_T usbaBefore = plat_pool_live_count(plat_tag("USBA"));
    {
        sim::UsbBus bus;
        sim::UsbDevice& device = bus.AddDevice(spec);
        CUSBAudioCL* model = new CUSBAudioCL();
        ASSERT_EQ(model->Start(bus.DeviceObject(device), 2), STATUS_SUCCESS);
        ASSERT_EQ(model->Configure(), STATUS_SUCCESS);
        ULONG channels = 0, bits = 0, maxBytes = 0;
        ASSERT_EQ(model->SelectStreamingFormat(FALSE, 2, 24, 48000, 1, &channels, &bits, &maxBytes),
                  STATUS_SUCCESS);
        ASSERT_TRUE(model->HasFeedbackPipe(FALSE));

        // One feedback read of the advertised size, answered with the device's
        // 16.16 value per microframe.
        ULONG length = model->FeedbackBufferLength();
        EXPECT_EQ(length, 4 * c.feedbackPackets);
        std::vector<UCHAR> feedback(length);
        Result read;
        ASSERT_EQ(model->RecvFeedback(feedback.data(), length, Result::Record, &read),
                  STATUS_SUCCESS);
        EXPECT_EQ(Violations(device), "");
        ASSERT_EQ(device.PendingCount(0x81), 1u);
        const ULONG deviceRate = 0x00060000 + 0x20; // a little fast
        device.CompletePending(0x81, [&](URB& urb) {
            struct _URB_ISOCH_TRANSFER& iso = urb.UrbIsochronousTransfer;
            EXPECT_EQ(iso.NumberOfPackets, c.feedbackPackets);
            for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
                UCHAR* p = (UCHAR*)iso.TransferBuffer + iso.IsoPacket[i].Offset;
                for (int b = 0; b < 4; ++b)
                    p[b] = (UCHAR)(deviceRate >> (8 * b));
                iso.IsoPacket[i].Length = 4;
                iso.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
            }
            return USBD_STATUS_SUCCESS;
        });
        EXPECT_EQ(read.calls, 1);
        EXPECT_EQ(read.value, deviceRate);
        EXPECT_TRUE(FeedbackAcceptable(read.value, model->NominalFeedback(FALSE)));

        // The render URB for one frame at that rate, length-prefixed for this device.
        model->SetPendingFeedback(read.value);
        ULONG bytes = model->BytesForFrames(1, model->CommitFeedback());
        EXPECT_EQ(bytes, 8u * 6 * 8) << "six 8-byte frames per microframe";
        std::vector<UCHAR> data(bytes, 0x11);
        Result sent;
        ASSERT_EQ(model->SendRenderUrb(data.data(), NULL, bytes, 1, Result::Record, &sent),
                  STATUS_SUCCESS);
        EXPECT_EQ(Violations(device), "");
        EXPECT_EQ(plat_pool_live_count(plat_tag("BPMT")), 1u);
        ASSERT_EQ(device.PendingCount(0x01), 1u);
        device.CompletePending(0x01, [](URB&) { return USBD_STATUS_SUCCESS; });
        EXPECT_EQ(sent.calls, 1);
        EXPECT_EQ(sent.status, STATUS_SUCCESS);
        EXPECT_EQ(plat_pool_live_count(plat_tag("BPMT")), 0u);
        delete model;
    }
    EXPECT_EQ(plat_pool_live_count(plat_tag("USBA")), usbaBefore);
}

INSTANTIATE_TEST_SUITE_P(FeedbackIntervals, SimEngineTest,
                         ::testing::Values(IntervalCase{4, 16}, IntervalCase{3, 32},
                                           IntervalCase{2, 32}, IntervalCase{1, 32}));

} // namespace
