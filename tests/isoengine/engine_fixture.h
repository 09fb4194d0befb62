// A CUSBAudioCL whose streaming state a test sets directly (speed, device ids,
// interfaces, pipes, format geometry) on top of a lower device that keeps
// transfers pending until the test completes them, the way the bus driver would.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <plat/kernel.h>

#include "driver/usb/packettable.h"
#include "driver/usb/streaming.h"
#include "driver/usb/usbaudiocl.h"
#include "tests/support/fake_lower.h"

namespace isoengine_test {

using ta_test::FakeLower;
using ta_test::IsoPipe;

// The audio-class object with the start-up facts a test needs set by hand.
class EngineModel : public CUSBAudioCL {
public:
    void SetUp(PDEVICE_OBJECT lower, bool highSpeed, USHORT vendor = 0, USHORT product = 0) {
        lowerDevice = lower;
        isHighSpeed = highSpeed ? TRUE : FALSE;
        deviceDescriptor.idVendor = vendor;
        deviceDescriptor.idProduct = product;
        TakeDeviceQuirks();
    }
    StreamingInterface* AddInterface(bool isInput) {
        StreamingInterface* si = AllocateStreamingInterface();
        si->isInput = isInput ? TRUE : FALSE;
        si->next = streamingInterfaces;
        streamingInterfaces = si;
        ++streamingCount;
        (isInput ? capture : render) = si;
        return si;
    }
};

struct CallbackLog {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG value = 0;
    static void Record(NTSTATUS status, ULONG value, PVOID context) {
        CallbackLog* log = static_cast<CallbackLog*>(context);
        ++log->calls;
        log->status = status;
        log->value = value;
    }
};

// Pool, IRP and MDL accounting around one model's life: everything the engine
// took is back once the model is gone.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        usbaBefore_ = plat_pool_live_count(plat_tag("USBA"));
        irpsBefore_ = plat_irp_live_count();
        model_ = new EngineModel();
        dataPipe_ = IsoPipe(0x01, 1024, 1, 0x1001);
        feedbackPipe_ = IsoPipe(0x81, 4, 4, 0x1002);
        capturePipe_ = IsoPipe(0x82, 200, 1, 0x1003);
    }
    void TearDown() override {
        plat_fail_allocations(0, 0);
        // Whatever the test left pending is cancelled, as a removed device would.
        while (!lower_.pending.empty())
            lower_.CompleteOldest(STATUS_CANCELLED);
        delete model_;
        EXPECT_EQ(plat_pool_live_count(plat_tag("USBA")), usbaBefore_) << "USBA pool leaked";
        EXPECT_EQ(plat_pool_live_count(plat_tag("BPMT")), 0u) << "bounce buffer leaked";
        EXPECT_EQ(plat_irp_live_count(), irpsBefore_) << "IRP leaked";
    }

    // A fresh model for the next case of a table; transfers still pending are cancelled.
    void NewModel() {
        while (!lower_.pending.empty())
            lower_.CompleteOldest(STATUS_CANCELLED);
        delete model_;
        model_ = new EngineModel();
    }

    // A render interface streaming `rate` with 4-byte frames.
    StreamingInterface* Render(bool highSpeed, ULONG rate, ULONG slots, bool feedback,
                               USHORT vendor = 0, USHORT product = 0) {
        model_->SetUp(lower_.Device(), highSpeed, vendor, product);
        StreamingInterface* si = model_->AddInterface(false);
        si->dataPipe = &dataPipe_;
        si->bytesPerFrame = 4;
        si->currentRate = rate;
        ULONGLONG n = (ULONGLONG)slots * rate;
        ULONG base = highSpeed ? 8000 : 1000;
        si->bytesPerPacket = (ULONG)(n / base) * 4;
        si->ratesEven = n % base == 0;
        model_->packetTable = FindPacketSizeRow(rate);
        model_->patternIndex = 0;
        model_->slotsPerPacket = slots;
        if (feedback) {
            si->feedbackPipe = &feedbackPipe_;
            model_->SetPendingFeedback(model_->NominalFeedback(FALSE));
            model_->CommitFeedback();
        }
        return si;
    }

    // The packet lengths of a pending URB.
    static std::vector<ULONG> Lengths(PURB urb) {
        std::vector<ULONG> out;
        for (ULONG i = 0; i < urb->UrbIsochronousTransfer.NumberOfPackets; ++i)
            out.push_back(urb->UrbIsochronousTransfer.IsoPacket[i].Length);
        return out;
    }
    // Offsets must run contiguously and stay inside the transfer buffer.
    static void ExpectContiguous(PURB urb) {
        const struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        ULONG offset = 0;
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            EXPECT_EQ(iso.IsoPacket[i].Offset, offset) << "packet " << i;
            offset += iso.IsoPacket[i].Length;
        }
        EXPECT_EQ(offset, iso.TransferBufferLength);
    }

    FakeLower lower_;
    EngineModel* model_ = nullptr;
    USBD_PIPE_INFORMATION dataPipe_;
    USBD_PIPE_INFORMATION feedbackPipe_;
    USBD_PIPE_INFORMATION capturePipe_;
    std::vector<UCHAR> buffer_ = std::vector<UCHAR>(64 * 1024);

private:
    SIZE_T usbaBefore_ = 0;
    SIZE_T irpsBefore_ = 0;
};

// Runs of (value, count) written out: {{176, 9}} is nine packets of 176 bytes.
inline std::vector<ULONG> Repeat(std::initializer_list<std::pair<ULONG, ULONG>> runs) {
    std::vector<ULONG> out;
    for (const auto& run : runs)
        out.insert(out.end(), run.second, run.first);
    return out;
}

} // namespace isoengine_test
