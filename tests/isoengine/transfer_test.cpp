// Feedback reads and their averaging, the feedback read size, capture reads,
// the render aborts and pipe resets.
#include "engine_fixture.h"

#include "driver/usb/feedback.h"

namespace isoengine_test {
namespace {

// A packet as the fake device returns it. The length goes into the packet descriptor, the value is
// written little-endian over at most its first four bytes, and the status is reported as given.
struct FeedbackPacket {
    ULONG length;
    ULONG value;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    // The -1 default leaves the engine's offset alone, so only the out-of-buffer case has to name
    // a position.
    LONG offset = -1; // -1: where the engine put the packet
};

struct AverageCase {
    const char* name;
    bool highSpeed;
    std::vector<FeedbackPacket> packets;
    // The value the completion callback must report: the integer mean of the usable packets
    // converted to 16.16, or 0 when none is usable.
    ULONG average;
};

// The device writes each packet little-endian at its offset with its length.
void PlayFeedback(PURB urb, const std::vector<FeedbackPacket>& packets) {
    // Every packet is first cleared to length 0 and success, so descriptors past packets.size()
    // read as empty packets, which the averaging must skip.
    struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    UCHAR* data = (UCHAR*)iso.TransferBuffer;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        iso.IsoPacket[i].Length = 0;
        iso.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
    }
    for (size_t i = 0; i < packets.size(); ++i) {
        const FeedbackPacket& p = packets[i];
        USBD_ISO_PACKET_DESCRIPTOR& d = iso.IsoPacket[i];
        if (p.offset >= 0)
            d.Offset = (ULONG)p.offset;
        d.Length = p.length;
        d.Status = p.status;
        // Bytes are written only while they fall inside TransferBufferLength. With offset 62 in
        // the 64-byte buffer, just two of the four bytes land, so the engine has to reject that
        // packet instead of reading past the end.
        for (ULONG b = 0; b < p.length && b < 4 && d.Offset + b < iso.TransferBufferLength; ++b)
            data[d.Offset + b] = (UCHAR)(p.value >> (8 * b));
    }
}

TEST_F(EngineTest, FeedbackReadAveragesTheUsablePackets) {
    // Worked means: 0x0B0666 << 2 is 0x2C1998, and averaged with 0x2C199A it gives 0x2C1999 =
    // 2890137. The "10.14 only" pair becomes 0x2C1998 and 0x2C199C, whose mean is 0x2C199A =
    // 2890138. The high-speed pair averages to 0x00060008. Lengths 2 and 5 are neither 3 nor 4 and
    // are dropped, like the empty and failed packets.
    const AverageCase cases[] = {
        // 44.1 samples per frame: 4-byte 16.16 and 3-byte 10.14 (0x0B0666 << 2), an
        // empty packet between them that does not count.
        {"mixed full speed", false, {{4, 0x002C199A}, {0, 0}, {3, 0x0B0666}}, 2890137},
        {"10.14 only", false, {{3, 0x0B0666}, {3, 0x0B0667}}, 2890138},
        {"failed packet skipped",
         false,
         {{4, 0x00300000, USBD_STATUS_ISO_NA_LATE_USBPORT}, {4, 0x002C0000}},
         0x002C0000},
        {"odd lengths skipped", false, {{2, 0xFFFF}, {4, 0x00300000}, {5, 0x01020304}}, 0x00300000},
        {"nothing usable", false, {{0, 0}, {1, 0xFF}}, 0},
        {"outside the buffer", false, {{4, 0x00300000, USBD_STATUS_SUCCESS, 62}}, 0},
        {"high speed 16.16", true, {{4, 0x00060000}, {4, 0x00060010}}, 0x00060008},
    };
    for (const AverageCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewModel();
        Render(c.highSpeed, 44100, 1, true);
        // A 64-byte buffer at 4 bytes per packet gives the 16 packets checked below, at offsets
        // i*4, with lengths left at 0 for the device to fill.
        ULONG length = model_->FeedbackBufferLength();
        ASSERT_EQ(length, 64u);
        std::vector<UCHAR> buffer(length);
        CallbackLog log;
        ASSERT_EQ(model_->RecvFeedback(buffer.data(), length, CallbackLog::Record, &log),
                  STATUS_SUCCESS);
        PURB urb = lower_.LastPendingUrb();
        const struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        EXPECT_EQ(iso.PipeHandle, feedbackPipe_.PipeHandle);
        EXPECT_EQ(iso.TransferFlags,
                  (ULONG)(USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP));
        ASSERT_EQ(iso.NumberOfPackets, 16u);
        for (ULONG i = 0; i < 16; ++i) {
            EXPECT_EQ(iso.IsoPacket[i].Offset, i * 4);
            EXPECT_EQ(iso.IsoPacket[i].Length, 0u);
        }
        // The lambda edits the pending URB before it completes, so PlayFeedback writes into the
        // very buffer and descriptors the engine handed down, and the callback then reports its
        // average in log.value.
        lower_.CompleteOldest(STATUS_SUCCESS, [&](PURB u) { PlayFeedback(u, c.packets); });
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(log.status, STATUS_SUCCESS);
        EXPECT_EQ(log.value, c.average);
    }
}

// A packet with a usable value is played, yet a failed URB must report value 0 and pass the URB
// status through to the callback.
TEST_F(EngineTest, FailedFeedbackReadReportsAverageZero) {
    Render(false, 48000, 1, true);
    std::vector<UCHAR> buffer(64);
    CallbackLog log;
    ASSERT_EQ(model_->RecvFeedback(buffer.data(), 64, CallbackLog::Record, &log), STATUS_SUCCESS);
    lower_.CompleteOldest(STATUS_UNSUCCESSFUL, [](PURB u) { PlayFeedback(u, {{4, 0x00300000}}); });
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log.value, 0u);
}

// A correct full-speed device value (10.14) lands inside the window the render
// stream accepts around the nominal value, for every table rate the format can
// carry; as 24 bits shifted by 8 it would land 64 times too high.
TEST_F(EngineTest, FullSpeedTenFourteenFeedbackPassesTheAcceptanceWindow) {
    for (ULONG row = 0; row < PACKET_SIZE_TABLE_ROWS; ++row) {
        ULONG rate = g_PacketSizeTable[row].rate;
        SCOPED_TRACE(rate);
        NewModel();
        Render(false, rate, 1, true);
        // This is the 10.14 value for the rate. For 44100 it is 44100 * 16384 / 1000 = 722534,
        // which is 0x0B0666, and the engine must report it shifted left by 2 as 16.16.
        ULONG tenFourteen = (ULONG)((ULONGLONG)rate * 16384 / 1000);
        std::vector<UCHAR> buffer(64);
        CallbackLog log;
        ASSERT_EQ(model_->RecvFeedback(buffer.data(), 64, CallbackLog::Record, &log),
                  STATUS_SUCCESS);
        // A 3-byte packet is what marks the value as 10.14 rather than 16.16.
        lower_.CompleteOldest(STATUS_SUCCESS, [&](PURB u) { PlayFeedback(u, {{3, tenFourteen}}); });
        ULONG nominal = model_->NominalFeedback(FALSE);
        EXPECT_EQ(log.value, tenFourteen << 2);
        EXPECT_TRUE(FeedbackAcceptable(log.value, nominal))
            << log.value << " against nominal " << nominal;
    }
}

struct BufferLengthCase {
    bool highSpeed;
    UCHAR interval;
    USHORT maxPacket;
    ULONG length;
    ULONG packets;
};

// Every feedback read fits one URB of at most 40 packets in whole frames.
TEST_F(EngineTest, FeedbackBufferLengthStaysWithinFortyPackets) {
    // Each row is speed, interval, max packet, then the expected bytes and packets. Full speed
    // with 3-byte packets gives 16 * 3 = 48 bytes. High speed at interval 1 gives 32 packets of 4
    // = 128 bytes, and at interval 4 it gives 16 packets = 64 bytes.
    const BufferLengthCase cases[] =
        {
            {false, 1, 3, 48, 16}, {false, 1, 4, 64, 16}, {true, 1, 4, 128, 32},
            {true, 2, 4, 128, 32}, {true, 3, 4, 128, 32}, {true, 4, 4, 64, 16},
            {true, 0, 4, 128, 32}, // an interval the bus never reports, taken as 1
        };
    for (const BufferLengthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "hs " << c.highSpeed << " interval " << int(c.interval)
                                        << " max " << c.maxPacket);
        NewModel();
        feedbackPipe_.Interval = c.interval;
        feedbackPipe_.MaximumPacketSize = c.maxPacket;
        Render(c.highSpeed, 48000, 1, true);
        ASSERT_EQ(model_->FeedbackBufferLength(), c.length);
        std::vector<UCHAR> buffer(c.length);
        // A null callback and context are accepted for a read whose result nobody waits on.
        ASSERT_EQ(model_->RecvFeedback(buffer.data(), c.length, NULL, NULL), STATUS_SUCCESS);
        ULONG packets = lower_.LastPendingUrb()->UrbIsochronousTransfer.NumberOfPackets;
        EXPECT_EQ(packets, c.packets);
        if (c.highSpeed) {
            // At high speed a frame holds 8 >> (interval - 1) packets: 8, 4, 2 and 1 for intervals
            // 1 to 4, with interval 0 treated as 1. The count must be a whole multiple of that.
            EXPECT_EQ(packets % (8u >> ((c.interval ? c.interval : 1) - 1)), 0u);
        }
    }
}

TEST_F(EngineTest, FeedbackReadRefusals) {
    model_->SetUp(lower_.Device(), true);
    // The buffer is 41 packets long, so the oversize request is backed by real memory and only the
    // packet count is at fault.
    std::vector<UCHAR> buffer(41 * 4);
    EXPECT_EQ(model_->RecvFeedback(buffer.data(), 4, NULL, NULL), STATUS_INVALID_PARAMETER)
        << "no render interface";
    EXPECT_EQ(model_->FeedbackBufferLength(), 0u);
    Render(true, 48000, 1, false);
    EXPECT_EQ(model_->RecvFeedback(buffer.data(), 4, NULL, NULL), STATUS_INVALID_PARAMETER)
        << "no feedback pipe";
    EXPECT_EQ(model_->FeedbackBufferLength(), 0u);
    EXPECT_FALSE(model_->HasFeedbackPipe(FALSE));
    // With no feedback pipe, a pending value is neither committed nor returned by GetFeedback.
    model_->SetPendingFeedback(0x60000);
    EXPECT_EQ(model_->CommitFeedback(), 0u);
    EXPECT_EQ(model_->GetFeedback(), 0u);

    // The pipe is attached by hand so that a wrong pipe type and a zero packet size can each be
    // refused on their own.
    model_->render->feedbackPipe = &feedbackPipe_;
    feedbackPipe_.PipeType = UsbdPipeTypeInterrupt;
    EXPECT_EQ(model_->RecvFeedback(buffer.data(), 4, NULL, NULL), STATUS_INVALID_PARAMETER)
        << "not isochronous";
    feedbackPipe_.PipeType = UsbdPipeTypeIsochronous;
    feedbackPipe_.MaximumPacketSize = 0;
    EXPECT_EQ(model_->RecvFeedback(buffer.data(), 4, NULL, NULL), STATUS_INVALID_PARAMETER)
        << "no packet size";
    feedbackPipe_.MaximumPacketSize = 4;

    // 41 packets: refused before anything is allocated.
    plat_fail_allocations(0, 100);
    EXPECT_EQ(model_->RecvFeedback(buffer.data(), 41 * 4, NULL, NULL), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(plat_failed_allocations(), 0u);
    plat_fail_allocations(0, 0);
    EXPECT_TRUE(lower_.functions.empty());

    // Each pass lets skip allocations succeed and fails the next one. Every such failure must
    // return insufficient resources and send nothing. With allocations restored, the 40-packet
    // read then goes through, so 40 is the limit.
    for (ULONG skip = 0; skip < 3; ++skip) { // context, URB, IRP
        SCOPED_TRACE(skip);
        plat_fail_allocations(skip, 1);
        EXPECT_EQ(model_->RecvFeedback(buffer.data(), 40 * 4, NULL, NULL),
                  STATUS_INSUFFICIENT_RESOURCES);
        plat_fail_allocations(0, 0);
    }
    EXPECT_TRUE(lower_.functions.empty());
    EXPECT_EQ(model_->RecvFeedback(buffer.data(), 40 * 4, NULL, NULL), STATUS_SUCCESS);
}

// ---- capture -------------------------------------------------------------------------------

TEST_F(EngineTest, CaptureReads) {
    model_->SetUp(lower_.Device(), false);
    std::vector<UCHAR> buffer(400);
    // The refusals come in order: no capture interface, then an interface without a data pipe,
    // then 41 packets of 200 bytes, one more than a read may carry.
    EXPECT_EQ(model_->ReadCapture(buffer.data(), 400, NULL, NULL, 0), STATUS_INVALID_PARAMETER);
    StreamingInterface* cap = model_->AddInterface(true);
    EXPECT_EQ(model_->ReadCapture(buffer.data(), 400, NULL, NULL, 0), STATUS_NOT_SUPPORTED);
    cap->dataPipe = &capturePipe_;
    EXPECT_EQ(model_->ReadCapture(buffer.data(), 41 * 200, NULL, NULL, 0),
              STATUS_INVALID_PARAMETER);

    CallbackLog log;
    // The last argument becomes StartFrame, and without the ASAP flag the transfer starts at that
    // frame. The 400 bytes split into 2 packets.
    ASSERT_EQ(model_->ReadCapture(buffer.data(), 400, CallbackLog::Record, &log, 1234),
              STATUS_SUCCESS);
    const struct _URB_ISOCH_TRANSFER& iso = lower_.LastPendingUrb()->UrbIsochronousTransfer;
    EXPECT_EQ(iso.PipeHandle, capturePipe_.PipeHandle);
    EXPECT_EQ(iso.StartFrame, 1234u);
    EXPECT_EQ(iso.TransferFlags, (ULONG)USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(iso.NumberOfPackets, 2u);
    // A short first packet and a second one claiming more than its room: the data
    // comes together at the start, the oversized packet is not taken.
    lower_.CompleteOldest(STATUS_SUCCESS, [](PURB u) {
        struct _URB_ISOCH_TRANSFER& in = u->UrbIsochronousTransfer;
        memset(in.TransferBuffer, 0x5A, 196);
        in.IsoPacket[0].Length = 196;
        in.IsoPacket[1].Length = 300;
    });
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.status, STATUS_SUCCESS);
    EXPECT_EQ(log.value, 196u);
}

// ---- aborts and resets ----------------------------------------------------------------------

TEST_F(EngineTest, RenderPipeAbortWithOnlyADataPipeIssuesOneIrp) {
    Render(false, 48000, 1, false);
    CallbackLog render;
    ASSERT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 192, 1, CallbackLog::Record, &render),
              STATUS_SUCCESS);
    // IRPs are counted while the render URB is still pending, so an equal count afterwards means
    // the abort's own IRP was freed before RenderPipeAbort returned.
    SIZE_T irps = plat_irp_live_count();
    // Aborting the data pipe must complete the pending render with cancelled and zero bytes, and
    // leave nothing pending below.
    EXPECT_EQ(model_->RenderPipeAbort(), STATUS_SUCCESS);
    EXPECT_EQ(lower_.abortPipes, std::vector<USBD_PIPE_HANDLE>{dataPipe_.PipeHandle});
    EXPECT_EQ(render.calls, 1);
    EXPECT_EQ(render.status, STATUS_CANCELLED);
    EXPECT_EQ(render.value, 0u);
    EXPECT_TRUE(lower_.pending.empty());
    EXPECT_EQ(plat_irp_live_count(), irps) << "the abort IRP is freed";
}

TEST_F(EngineTest, RenderPipeAbortCoversBothPipes) {
    Render(true, 48000, 1, true);
    CallbackLog render, feedback;
    std::vector<UCHAR> fb(model_->FeedbackBufferLength());
    ASSERT_EQ(model_->SendRenderUrb(buffer_.data(), NULL, 192, 1, CallbackLog::Record, &render),
              STATUS_SUCCESS);
    ASSERT_EQ(model_->RecvFeedback(fb.data(), (ULONG)fb.size(), CallbackLog::Record, &feedback),
              STATUS_SUCCESS);
    // AbortRender returns no status. It aborts the data pipe first and then the feedback pipe,
    // cancelling both outstanding requests.
    model_->AbortRender();
    EXPECT_EQ(lower_.abortPipes,
              (std::vector<USBD_PIPE_HANDLE>{dataPipe_.PipeHandle, feedbackPipe_.PipeHandle}));
    EXPECT_EQ(render.status, STATUS_CANCELLED);
    EXPECT_EQ(feedback.calls, 1);
    EXPECT_EQ(feedback.status, STATUS_CANCELLED);
    EXPECT_EQ(feedback.value, 0u);

    // The first failing IRP in issue order is the result.
    lower_.abortStatus = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(model_->RenderPipeAbort(), STATUS_DEVICE_NOT_CONNECTED);
    lower_.abortStatus = STATUS_SUCCESS;

    // A pipe that could not be aborted is no success.
    lower_.abortPipes.clear();
    // Only the first allocation fails. The abortPipes check shows it was the data pipe's abort.
    // The feedback pipe is still aborted, yet the overall result stays insufficient resources.
    plat_fail_allocations(0, 1);
    EXPECT_EQ(model_->RenderPipeAbort(), STATUS_INSUFFICIENT_RESOURCES);
    plat_fail_allocations(0, 0);
    EXPECT_EQ(lower_.abortPipes, std::vector<USBD_PIPE_HANDLE>{feedbackPipe_.PipeHandle});
}

TEST_F(EngineTest, AbortRenderWithoutFeedbackAbortsTheDataPipe) {
    model_->SetUp(lower_.Device(), false);
    // With no render interface bound, AbortRender sends nothing and RenderPipeAbort reports
    // unsuccessful.
    model_->AbortRender(); // nothing bound: nothing sent
    EXPECT_EQ(model_->RenderPipeAbort(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(lower_.functions.empty());
    Render(false, 48000, 1, false);
    model_->AbortRender();
    EXPECT_EQ(lower_.abortPipes, std::vector<USBD_PIPE_HANDLE>{dataPipe_.PipeHandle});

    // The IRQL is lowered again before the check, so a failing expectation does not leave the rest
    // of the tests running at dispatch level.
    plat_set_irql(DISPATCH_LEVEL);
    NTSTATUS atDispatch = model_->RenderPipeAbort();
    plat_set_irql(PASSIVE_LEVEL);
    EXPECT_EQ(atDispatch, STATUS_UNSUCCESSFUL) << "it waits, so never above PASSIVE_LEVEL";
}

TEST_F(EngineTest, PipeResets) {
    model_->SetUp(lower_.Device(), true);
    // Resets need a bound render interface, and a feedback reset also needs a feedback pipe. Once
    // both exist, each reset sends exactly one sync reset-and-clear-stall URB, two in all.
    EXPECT_EQ(model_->ResetRenderPipe(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(model_->ResetFeedbackPipe(), STATUS_INVALID_PARAMETER);
    Render(true, 48000, 1, false);
    EXPECT_EQ(model_->ResetFeedbackPipe(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(model_->ResetRenderPipe(), STATUS_SUCCESS);
    model_->render->feedbackPipe = &feedbackPipe_;
    EXPECT_EQ(model_->ResetFeedbackPipe(), STATUS_SUCCESS);
    EXPECT_EQ(lower_.functions,
              (std::vector<USHORT>{URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                                   URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL}));
}

} // namespace
} // namespace isoengine_test
