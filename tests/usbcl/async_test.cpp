// Asynchronous transfers of the USB core layer against a lower device that the
// test completes itself: URB layout, IN compaction, completion context, IRP
// pool and the resources left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_lower.h"
#include "usbcl.h"

namespace {

using ta_test::FakeLower;

// What RecordCallback saw. The starting values differ from any the tests expect after completion
// (calls 0, status STATUS_PENDING, bytes 0xFFFFFFFF), so a missing or partial callback shows up in
// the assertions.
struct CallbackRecord {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG bytes = 0xFFFFFFFF;
    KIRQL irql = PASSIVE_LEVEL;
    // When set, the callback appends "callback" here; a test points it at TestCore::order to check
    // ordering against OnUrbComplete.
    std::vector<std::string>* order = nullptr;
};

// Completion callback handed to TransferAsync, with the CallbackRecord as its context. It counts
// calls, keeps the latest status and byte count, and notes the IRQL it ran at.
void RecordCallback(NTSTATUS status, ULONG bytes, PVOID context) {
    CallbackRecord* record = (CallbackRecord*)context;
    ++record->calls;
    record->status = status;
    record->bytes = bytes;
    record->irql = KeGetCurrentIrql();
    if (record->order)
        record->order->push_back("callback");
}

// CUSBCL with its lower device and speed set directly, so no device start is needed. It exposes
// isHighSpeed for tests that switch speed on one object, and logs each OnUrbComplete.
class TestCore : public CUSBCL {
public:
    using CUSBCL::isHighSpeed;
    TestCore(PDEVICE_OBJECT lower, bool highSpeed) {
        lowerDevice = lower;
        isHighSpeed = highSpeed ? TRUE : FALSE;
    }
    // Records what the core passes on completion and does not call the base version.
    void OnUrbComplete(NTSTATUS status, PURB urb, UrbContext* urbContext) override {
        order.push_back("OnUrbComplete");
        lastStatus = status;
        lastFunction = urb->UrbHeader.Function;
        lastContextOwner = urbContext->owner;
    }
    std::vector<std::string> order;
    NTSTATUS lastStatus = STATUS_PENDING;
    USHORT lastFunction = 0;
    CUSBCL* lastContextOwner = nullptr;
};

// Pipe handles 0x1000 + the endpoint address.
USBD_PIPE_INFORMATION IsoPipe(UCHAR address, USHORT maxPacket, UCHAR interval) {
    // Address 0x81 gets handle 0x1081, so IN and OUT endpoints with the same number get different
    // handles.
    return ta_test::IsoPipe(address, maxPacket, interval, 0x1000 + address);
}

class AsyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The IRP count is kept as a baseline rather than assumed zero, while pool blocks under
        // the core's tag must start at zero.
        irpsBefore = plat_irp_live_count();
        ASSERT_EQ(plat_pool_live_count(USBCL_POOL_TAG), 0u);
    }
    void TearDown() override {
        // Whatever a test left pending is completed, so the core can release it.
        while (!lower.pending.empty())
            lower.CompleteOldest(STATUS_CANCELLED);
        // The checks below follow the delete, so anything the core still holds when destroyed
        // counts as left behind.
        delete core;
        core = nullptr;
        EXPECT_EQ(plat_pool_live_count(USBCL_POOL_TAG), 0u) << "pool left behind";
        EXPECT_EQ(plat_irp_live_count(), irpsBefore) << "IRPs left behind";
    }
    TestCore* Make(bool highSpeed) {
        // The fixture owns the core; a test that deletes it itself must reset core to null so
        // TearDown does not delete it again.
        core = new TestCore(lower.Device(), highSpeed);
        return core;
    }

    FakeLower lower;
    TestCore* core = nullptr;
    SIZE_T irpsBefore = 0;
    // Lives as long as the fixture: a transfer left pending by a failed assertion
    // still completes into it during TearDown.
    CallbackRecord record;
};

// One isochronous request and the packet count its URB must carry.
struct LayoutCase {
    const char* name;
    bool highSpeed;
    UCHAR interval;
    USHORT maxPacket;
    ULONG length;
    bool in;
    ULONG packets;
};

// Packets per URB: the bytes spread over maximum-size packets, and at high speed
// with Interval 1..4 rounded up to whole 1 ms frames (8 >> (Interval - 1) packets).
const LayoutCase kLayouts[] = {
    {"full speed OUT, last packet short", false, 1, 192, 1000, false, 6},
    {"full speed IN", false, 1, 192, 1000, true, 6},
    {"full speed exact multiple", false, 1, 100, 400, false, 4},
    {"full speed Interval above 15 only traced", false, 16, 100, 300, true, 3},
    {"high speed Interval 1: 3 packets to 8", true, 1, 64, 150, true, 8},
    {"high speed Interval 2: 5 packets to 8", true, 2, 100, 500, true, 8},
    {"high speed Interval 2 OUT: 5 packets to 8", true, 2, 100, 500, false, 8},
    {"high speed Interval 3: 3 packets to 4", true, 3, 100, 300, true, 4},
    {"high speed Interval 4: no rounding", true, 4, 100, 500, true, 5},
    {"high speed Interval 5: no rounding", true, 5, 100, 500, true, 5},
    {"high speed 33 packets to 40", true, 1, 10, 330, true, 40},
};

TEST_F(AsyncTest, IsochronousPacketLayout) {
    // Each case builds a fresh core, submits the request, checks the URB that FakeLower captured
    // field by field, then completes it.
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.name);
        TestCore* cl = Make(c.highSpeed);
        USBD_PIPE_INFORMATION pipe = IsoPipe(c.in ? 0x81 : 0x01, c.maxPacket, c.interval);
        std::vector<UCHAR> buffer(c.length);
        record = CallbackRecord();
        // The last argument, 1234, is the start frame and must appear as StartFrame.
        ASSERT_EQ(
            cl->TransferAsync(&pipe, buffer.data(), c.length, c.in, RecordCallback, &record, 1234),
            STATUS_SUCCESS);
        ASSERT_EQ(lower.pending.size(), 1u);
        const struct _URB_ISOCH_TRANSFER& iso = lower.PendingUrb(0)->UrbIsochronousTransfer;
        EXPECT_EQ(iso.Hdr.Function, URB_FUNCTION_ISOCH_TRANSFER);
        EXPECT_EQ(iso.PipeHandle, pipe.PipeHandle);
        EXPECT_EQ(iso.TransferFlags, c.in ? (ULONG)USBD_TRANSFER_DIRECTION_IN : 0u);
        EXPECT_EQ(iso.StartFrame, 1234u);
        EXPECT_EQ(iso.TransferBuffer, buffer.data());
        EXPECT_EQ(iso.TransferBufferLength, c.length);
        // Traced: 1000 bytes in 192-byte packets need five full packets plus one of 40, so 6; at
        // high speed with Interval 1, 150 bytes in 64 need 3, rounded up to 8.
        ASSERT_EQ(iso.NumberOfPackets, c.packets);
        ULONG left = c.length;
        for (ULONG i = 0; i < c.packets; ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            ULONG offset = i * c.maxPacket;
            // Packets that only fill the frame point at the end of the buffer.
            EXPECT_EQ(iso.IsoPacket[i].Offset, offset < c.length ? offset : c.length);
            ULONG size = left < c.maxPacket ? left : c.maxPacket;
            // IN packets start with Length 0 for the bus to fill; OUT packets carry their size,
            // e.g. 192 five times then 40 for 1000 bytes.
            EXPECT_EQ(iso.IsoPacket[i].Length, c.in ? 0u : size);
            left -= size;
        }
        // Completing empties the lower queue, so the next case's single-pending check holds.
        lower.CompleteOldest(STATUS_SUCCESS);
        EXPECT_EQ(record.calls, 1);
        delete cl;
        // cl was just deleted, so core is cleared to keep TearDown from deleting it again.
        core = nullptr;
    }
}

// A request that TransferAsync must refuse with STATUS_INVALID_PARAMETER.
struct RefusalCase {
    const char* name;
    bool highSpeed;
    UCHAR interval;
    USHORT maxPacket;
    ULONG length;
};

// More than 40 packets would run past the isochronous URB buffer; a zero packet
// size or length has no packet layout at all.
const RefusalCase kRefusals[] = {
    {"41 packets at full speed", false, 1, 10, 410},
    {"rounding 33 packets to 48 at high speed", true, 1, 10, 410},
    {"rounding 41 packets up at Interval 2", true, 2, 100, 4100},
    {"huge length", false, 1, 1, 0xFFFFFFFFu},
    {"zero packet size", false, 1, 0, 100},
    {"zero length", false, 1, 100, 0},
};

TEST_F(AsyncTest, RefusesRequestsWithoutAValidPacketLayout) {
    TestCore* cl = Make(false);
    // Traced: 410 bytes in 10-byte packets need 41, above the 40 limit; at Interval 2, 4100 bytes
    // in 100 need 41, rounded up to 44.
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.name);
        // One core serves every case, so the speed is switched per case through the exposed
        // member.
        cl->isHighSpeed = c.highSpeed ? TRUE : FALSE;
        USBD_PIPE_INFORMATION pipe = IsoPipe(0x81, c.maxPacket, c.interval);
        // Only eight bytes, smaller than most lengths: each case is expected to be refused before
        // the buffer is used.
        static UCHAR buffer[8];
        record = CallbackRecord();
        EXPECT_EQ(cl->TransferAsync(&pipe, buffer, c.length, TRUE, RecordCallback, &record, 0),
                  STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(lower.seen.empty()) << "a refused request reached the bus";
        EXPECT_EQ(record.calls, 0);
    }
    // Nothing taken by the refusals is still held: only the object itself is live.
    EXPECT_EQ(plat_pool_live_count(USBCL_POOL_TAG), 1u);
}

TEST_F(AsyncTest, IsoUrbBuilderEnforcesTheBound) {
    TestCore* cl = Make(true);
    NTSTATUS status = STATUS_SUCCESS;
    // Both 41 and 0 packets are refused with a null URB and STATUS_INVALID_PARAMETER; 40 is the
    // largest count accepted.
    EXPECT_EQ(cl->AllocateIsoUrb(41, &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cl->AllocateIsoUrb(0, &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    PURB urb = cl->AllocateIsoUrb(40, &status);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbIsochronousTransfer.NumberOfPackets, 40u);
    // The last packet descriptor lies inside the entry (ASan checks the write).
    urb->UrbIsochronousTransfer.IsoPacket[39].Length = 1;
    // The URB came from AllocateIsoUrb, so it goes back through FreeIsoUrb; the TearDown pool
    // check would report it otherwise.
    cl->FreeIsoUrb(urb);
}

// Fills IN packets the way a device delivers short packets: packet i holds
// lengths[i] bytes of value (i + 1) at its offset.
void DeliverIn(PURB urb, const std::vector<ULONG>& lengths) {
    // lengths needs an entry for every packet in the URB.
    struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    UCHAR* data = (UCHAR*)iso.TransferBuffer;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        iso.IsoPacket[i].Length = lengths[i];
        // Filling with i + 1 gives each packet distinct bytes (packet 0 holds 1s, packet 1 holds
        // 2s), so the order after compaction can be checked.
        memset(data + iso.IsoPacket[i].Offset, (int)(i + 1), lengths[i]);
    }
}

struct CompactionCase {
    const char* name;
    std::vector<ULONG> lengths;
};

// 400 bytes in 100-byte packets give four packets at offsets 0, 100, 200 and 300; each case lists
// the bytes the device puts in each.
const CompactionCase kCompactions[] = {
    {"all full", {100, 100, 100, 100}},
    {"second short", {100, 60, 100, 100}},
    {"first short, then empty", {1, 0, 100, 30}},
    {"all empty", {0, 0, 0, 0}},
    {"only the last", {0, 0, 0, 7}},
};

TEST_F(AsyncTest, IsochronousInDataIsCompacted) {
    TestCore* cl = Make(false);
    for (const CompactionCase& c : kCompactions) {
        SCOPED_TRACE(c.name);
        USBD_PIPE_INFORMATION pipe = IsoPipe(0x82, 100, 1);
        // Prefilled with 0xEE so that bytes the device never wrote stand out.
        std::vector<UCHAR> buffer(400, 0xEE);
        record = CallbackRecord();
        ASSERT_EQ(cl->TransferAsync(&pipe, buffer.data(), 400, TRUE, RecordCallback, &record, 0),
                  STATUS_SUCCESS);
        // The lambda plays the device: it fills the packets before the core handles the
        // completion.
        lower.CompleteOldest(STATUS_SUCCESS, [&](PURB urb) { DeliverIn(urb, c.lengths); });
        ULONG total = 0;
        std::vector<UCHAR> expected;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            total += c.lengths[i];
            expected.insert(expected.end(), c.lengths[i], (UCHAR)(i + 1));
        }
        EXPECT_EQ(record.bytes, total);
        // Traced for "second short" {100, 60, 100, 100}: 360 bytes, holding 100 ones, 60 twos, 100
        // threes and 100 fours packed from offset 0.
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + total), expected);
    }
}

// A caller that reads the packets in place gets the same data, in the same order,
// as compaction would have produced, and the buffer is left as the bus wrote it.
TEST_F(AsyncTest, RecordedInPacketsDescribeTheCompactedData) {
    TestCore* cl = Make(false);
    for (const CompactionCase& c : kCompactions) {
        SCOPED_TRACE(c.name);
        USBD_PIPE_INFORMATION pipe = IsoPipe(0x82, 100, 1);
        std::vector<UCHAR> buffer(400, 0xEE);
        IsoInPackets packets;
        // Filled with 0xA5 so recorded and count hold garbage unless the core writes them.
        memset(&packets, 0xA5, sizeof(packets));
        record = CallbackRecord();
        ASSERT_EQ(cl->TransferAsync(&pipe, buffer.data(), 400, TRUE, RecordCallback, &record, 0,
                                    &packets),
                  STATUS_SUCCESS);
        EXPECT_FALSE(packets.recorded) << "marked before the completion";
        std::vector<UCHAR> delivered;
        lower.CompleteOldest(STATUS_SUCCESS, [&](PURB urb) {
            DeliverIn(urb, c.lengths);
            // The snapshot is taken right after the device writes and before the core handles the
            // completion, so the later comparison shows the core left the data in place.
            delivered = buffer;
        });
        EXPECT_EQ(buffer, delivered) << "the data was moved";
        ASSERT_TRUE(packets.recorded);
        std::vector<UCHAR> expected, gathered;
        for (size_t i = 0; i < c.lengths.size(); ++i)
            expected.insert(expected.end(), c.lengths[i], (UCHAR)(i + 1));
        ASSERT_LE(packets.count, (ULONG)USBCL_MAX_ISO_PACKETS);
        // Joining the recorded packets in order must give what compaction would have produced,
        // with empty packets left out.
        for (ULONG i = 0; i < packets.count; ++i) {
            EXPECT_NE(packets.packet[i].length, 0u) << "empty packet " << i << " recorded";
            const UCHAR* at = buffer.data() + packets.packet[i].offset;
            gathered.insert(gathered.end(), at, at + packets.packet[i].length);
        }
        EXPECT_EQ(gathered, expected);
        EXPECT_EQ(record.bytes, (ULONG)expected.size());
    }
}

TEST_F(AsyncTest, RecordedPacketsStayInsideTheBuffer) {
    // The same hostile layout as below: only the packet inside the buffer is kept.
    TestCore* cl = Make(false);
    // 250 bytes in 100-byte packets give three packets at offsets 0, 100 and 200.
    USBD_PIPE_INFORMATION pipe = IsoPipe(0x82, 100, 1);
    std::vector<UCHAR> buffer(250);
    IsoInPackets packets = {};
    record = CallbackRecord();
    ASSERT_EQ(
        cl->TransferAsync(&pipe, buffer.data(), 250, TRUE, RecordCallback, &record, 0, &packets),
        STATUS_SUCCESS);
    lower.CompleteOldest(STATUS_SUCCESS, [&](PURB urb) {
        struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        ASSERT_EQ(iso.NumberOfPackets, 3u);
        iso.IsoPacket[0].Length = 10;
        // Offset 100 plus 200 ends at 300, beyond the 250-byte buffer.
        iso.IsoPacket[1].Length = 200;
        // In 32-bit arithmetic 0xFFFFFF00 + 0x200 wraps to 0x100, which is below 250 although the
        // packet starts far outside.
        iso.IsoPacket[2].Offset = 0xFFFFFF00;
        iso.IsoPacket[2].Length = 0x200;
    });
    EXPECT_EQ(record.bytes, 10u);
    ASSERT_TRUE(packets.recorded);
    // Only packet 0 (offset 0, 10 bytes) fits, so one packet and 10 bytes are reported.
    ASSERT_EQ(packets.count, 1u);
    EXPECT_EQ(packets.packet[0].offset, 0u);
    EXPECT_EQ(packets.packet[0].length, 10u);
}

TEST_F(AsyncTest, OnlyIsochronousInTransfersRecordPackets) {
    // OUT and bulk transfers report their length and never touch the record.
    TestCore* cl = Make(false);
    USBD_PIPE_INFORMATION iso = IsoPipe(0x02, 100, 1);
    // Made as an isochronous pipe and then switched to bulk; its interval is 0.
    USBD_PIPE_INFORMATION bulk = IsoPipe(0x83, 64, 0);
    bulk.PipeType = UsbdPipeTypeBulk;
    struct Case {
        const char* name;
        USBD_PIPE_INFORMATION* pipe;
        BOOLEAN in;
    } cases[] = {{"isochronous OUT", &iso, FALSE}, {"bulk IN", &bulk, TRUE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> buffer(200);
        // Zeroed, so recorded stays false unless the core writes the record.
        IsoInPackets packets = {};
        record = CallbackRecord();
        ASSERT_EQ(cl->TransferAsync(c.pipe, buffer.data(), 200, c.in, RecordCallback, &record, 0,
                                    &packets),
                  STATUS_SUCCESS);
        lower.CompleteOldest(STATUS_SUCCESS);
        EXPECT_EQ(record.bytes, 200u);
        EXPECT_FALSE(packets.recorded);
    }
}

TEST_F(AsyncTest, CompactionNeverLeavesTheBuffer) {
    // A bus driver reporting packets beyond the submitted buffer: those are dropped.
    TestCore* cl = Make(false);
    USBD_PIPE_INFORMATION pipe = IsoPipe(0x82, 100, 1);
    std::vector<UCHAR> buffer(250);
    record = CallbackRecord();
    ASSERT_EQ(cl->TransferAsync(&pipe, buffer.data(), 250, TRUE, RecordCallback, &record, 0),
              STATUS_SUCCESS);
    lower.CompleteOldest(STATUS_SUCCESS, [&](PURB urb) {
        struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        ASSERT_EQ(iso.NumberOfPackets, 3u);
        memset(buffer.data(), 1, 250);
        iso.IsoPacket[0].Length = 10;
        iso.IsoPacket[1].Length = 200;        // runs past the end of the buffer
        iso.IsoPacket[2].Offset = 0xFFFFFF00; // points far outside
        iso.IsoPacket[2].Length = 0x200;
    });
    EXPECT_EQ(record.calls, 1);
    // Only packet 0 survives, as in the recorded-packets test above, so 10 bytes.
    EXPECT_EQ(record.bytes, 10u);
}

TEST_F(AsyncTest, CompletionRunsAtDispatchLevelAfterOnUrbComplete) {
    TestCore* cl = Make(true);
    // At high speed Interval 4 applies no rounding: 192 bytes in 96-byte packets give 2 packets;
    // the start frame is 7.
    USBD_PIPE_INFORMATION pipe = IsoPipe(0x01, 96, 4);
    std::vector<UCHAR> buffer(192);
    record = CallbackRecord();
    // Points the callback's log at the core's, so both entries land in one vector in call order.
    record.order = &cl->order;
    ASSERT_EQ(cl->TransferAsync(&pipe, buffer.data(), 192, FALSE, RecordCallback, &record, 7),
              STATUS_SUCCESS);
    EXPECT_EQ(record.calls, 0) << "called before the bus completed";
    lower.CompleteOldest(STATUS_SUCCESS);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.status, STATUS_SUCCESS);
    EXPECT_EQ(record.bytes, 192u); // OUT: the URB's TransferBufferLength
    // The callback runs at DISPATCH_LEVEL, not at the test's PASSIVE_LEVEL.
    EXPECT_EQ(record.irql, DISPATCH_LEVEL);
    EXPECT_EQ(cl->order, (std::vector<std::string>{"OnUrbComplete", "callback"}));
    EXPECT_EQ(cl->lastFunction, URB_FUNCTION_ISOCH_TRANSFER);
    // The UrbContext handed to OnUrbComplete names this core as its owner.
    EXPECT_EQ(cl->lastContextOwner, cl);
}

TEST_F(AsyncTest, FailedTransferReportsZeroBytes) {
    TestCore* cl = Make(false);
    USBD_PIPE_INFORMATION pipe = IsoPipe(0x82, 100, 1);
    std::vector<UCHAR> buffer(300);
    record = CallbackRecord();
    ASSERT_EQ(cl->TransferAsync(&pipe, buffer.data(), 300, TRUE, RecordCallback, &record, 0),
              STATUS_SUCCESS);
    lower.CompleteOldest(STATUS_UNSUCCESSFUL, [](PURB urb) {
        // Every packet claims 100 bytes, yet the failed status makes the callback report 0.
        urb->UrbHeader.Status = USBD_STATUS_BAD_START_FRAME;
        for (ULONG i = 0; i < urb->UrbIsochronousTransfer.NumberOfPackets; ++i)
            urb->UrbIsochronousTransfer.IsoPacket[i].Length = 100;
    });
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(record.bytes, 0u);
    EXPECT_EQ(cl->lastStatus, STATUS_UNSUCCESSFUL);
}

TEST_F(AsyncTest, BulkTransfer) {
    TestCore* cl = Make(false);
    USBD_PIPE_INFORMATION pipe = IsoPipe(0x83, 64, 0);
    pipe.PipeType = UsbdPipeTypeBulk;
    std::vector<UCHAR> buffer(512);
    record = CallbackRecord();
    ASSERT_EQ(cl->TransferAsync(&pipe, buffer.data(), 512, TRUE, RecordCallback, &record, 0),
              STATUS_SUCCESS);
    const struct _URB_BULK_OR_INTERRUPT_TRANSFER& bulk =
        lower.PendingUrb(0)->UrbBulkOrInterruptTransfer;
    EXPECT_EQ(bulk.Hdr.Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    // Bulk IN adds USBD_SHORT_TRANSFER_OK, so the device may return fewer bytes than asked.
    EXPECT_EQ(bulk.TransferFlags, (ULONG)(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
    EXPECT_EQ(bulk.PipeHandle, pipe.PipeHandle);
    EXPECT_EQ(bulk.TransferBufferLength, 512u);
    lower.CompleteOldest(STATUS_SUCCESS, [](PURB urb) {
        // The device's 77 bytes replace the requested 512, and that count reaches the callback.
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 77;
    });
    EXPECT_EQ(record.bytes, 77u);
}

TEST_F(AsyncTest, IrpPoolGrowsWithFreshIrpsAndReusesThem) {
    TestCore* cl = Make(false);
    // A new core holds no pooled IRPs.
    EXPECT_EQ(cl->GetIrpPoolCount(), 0u);
    // With the pool empty, AcquireIrp supplies a newly made IRP.
    PIRP fresh = cl->AcquireIrp();
    ASSERT_NE(fresh, nullptr);
    cl->ReleaseIrp(fresh);
    EXPECT_EQ(cl->GetIrpPoolCount(), 1u);
    // Releasing null is ignored, so the count stays at 1.
    cl->ReleaseIrp(nullptr);
    EXPECT_EQ(cl->GetIrpPoolCount(), 1u);
    EXPECT_EQ(cl->AcquireIrp(), fresh); // the pooled IRP comes back
    cl->ReleaseIrp(fresh);

    // Two transfers in flight need two IRPs; both end up in the pool.
    USBD_PIPE_INFORMATION pipe = IsoPipe(0x01, 100, 1);
    std::vector<UCHAR> buffer(100);
    record = CallbackRecord();
    ASSERT_EQ(cl->TransferAsync(&pipe, buffer.data(), 100, FALSE, RecordCallback, &record, 0),
              STATUS_SUCCESS);
    ASSERT_EQ(cl->TransferAsync(&pipe, buffer.data(), 100, FALSE, RecordCallback, &record, 0),
              STATUS_SUCCESS);
    // The first transfer takes the pooled IRP and the second needs a fresh one, so with both in
    // flight the pool is empty.
    EXPECT_EQ(cl->GetIrpPoolCount(), 0u);
    lower.CompleteOldest(STATUS_SUCCESS);
    lower.CompleteOldest(STATUS_SUCCESS);
    EXPECT_EQ(record.calls, 2);
    // Each completion returns its IRP to the pool, giving two.
    EXPECT_EQ(cl->GetIrpPoolCount(), 2u);
}

TEST_F(AsyncTest, AllocationFailuresReleaseEverything) {
    TestCore* cl = Make(false);
    USBD_PIPE_INFORMATION pipe = IsoPipe(0x01, 100, 1);
    std::vector<UCHAR> buffer(100);
    record = CallbackRecord();
    // Context, then URB, then IRP: each one failing in turn.
    for (ULONG skip = 0; skip < 3; ++skip) {
        SCOPED_TRACE("allocation " + std::to_string(skip) + " fails");
        // skip steps through 0, 1 and 2, moving the single failure one allocation further along
        // each pass.
        plat_fail_allocations(skip, 1);
        EXPECT_EQ(cl->TransferAsync(&pipe, buffer.data(), 100, FALSE, RecordCallback, &record, 0),
                  STATUS_INSUFFICIENT_RESOURCES);
        plat_fail_allocations(0, 0);
        EXPECT_TRUE(lower.pending.empty());
        // Only the core's own block remains under the tag, so whatever the request took before the
        // failing allocation was given back.
        EXPECT_EQ(plat_pool_live_count(USBCL_POOL_TAG), 1u);
    }
    // A refused request never calls back.
    EXPECT_EQ(record.calls, 0);
}

TEST_F(AsyncTest, QueryCurrentFrameWithoutBusInterface) {
    TestCore* cl = Make(false);
    ULONG frame = 5;
    // TestCore is built without a bus interface, so the frame query fails with
    // STATUS_UNSUCCESSFUL.
    EXPECT_EQ(cl->QueryCurrentFrame(&frame), STATUS_UNSUCCESSFUL);
}

} // namespace
