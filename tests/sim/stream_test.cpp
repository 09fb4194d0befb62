// Isochronous streaming of the simulated device: packet timing per speed and
// interval, start frames, the OUT FIFO, feedback encoding, the capture signal,
// faults and the host-controller checks. Most cases step a device with a
// manual frame; the bus clock thread, on simulated time, has its own cases at
// the end.
#include "sim/usb/usb_bus.h"
#include "test_devices.h"
#include "urb_helpers.h"

#include <gtest/gtest.h>
#include <plat/kernel.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

using namespace simtest;

namespace {

// Knobs of StreamSpec and StreamRig; the defaults give a full-speed 48 kHz device with no drift,
// every endpoint at bInterval 1 and 400-byte data endpoints.
struct StreamParams {
    bool highSpeed = false;
    uint32_t rate = 48000;
    double ppm = 0;
    uint8_t outInterval = 1;
    uint8_t feedbackInterval = 1;
    uint8_t captureInterval = 1;
    uint16_t outMax = 400;
    uint16_t captureMax = 400;
};

// Class 1.0: interface 1 alt 1 = OUT 0x01 (2 ch, 16 bits) with explicit feedback
// 0x81; interface 2 alt 1 = capture IN 0x82 (2 ch, 24 bits in 3 bytes).
sim::DeviceSpec StreamSpec(const StreamParams& p) {
    sim::ConfigBuilder c;
    c.Interface(0, 0, 0, 0x01, 0x01);
    c.Append(sim::desc::AcBlock1(sim::desc::Cat({
                                     sim::desc::InputTerminal1(1, 0x0101),     // USB streaming in
                                     sim::desc::OutputTerminal1(3, 0x0301, 1), // speaker
                                     sim::desc::InputTerminal1(4, 0x0201),     // microphone
                                     sim::desc::OutputTerminal1(5, 0x0101, 4), // USB streaming out
                                 }),
                                 {1, 2}));
    // The sampling rate as three little-endian bytes, the layout a class 1.0 format type
    // descriptor uses for each frequency.
    const uint8_t r0 = uint8_t(p.rate), r1 = uint8_t(p.rate >> 8), r2 = uint8_t(p.rate >> 16);
    c.Interface(1, 0, 0, 0x01, 0x02);
    c.Interface(1, 1, 2, 0x01, 0x02);
    c.Class({0x24, 0x01, 1, 1, 0x01, 0x00});
    // Format type I: 2 channels, a 2-byte subframe, 16 bits and one discrete rate, r0 to r2.
    c.Class({0x24, 0x02, 0x01, 2, 2, 16, 1, r0, r1, r2});
    // Asynchronous isochronous OUT endpoint whose synchronization endpoint is 0x81.
    c.Endpoint(0x01, 0x05, p.outMax, p.outInterval, true, 0x81);
    c.Class({0x25, 0x01, 0x01, 0, 0, 0});
    // Feedback endpoint: 4 bytes carry the 16.16 value at high speed, 3 bytes the 10.14 value at
    // full speed.
    c.Endpoint(0x81, 0x11, p.highSpeed ? 4 : 3, p.feedbackInterval, true);
    c.Interface(2, 0, 0, 0x01, 0x02);
    c.Interface(2, 1, 1, 0x01, 0x02);
    c.Class({0x24, 0x01, 5, 1, 0x01, 0x00});
    // Capture format: 2 channels of 24 bits in 3-byte subframes, so one sample frame is 6 bytes.
    c.Class({0x24, 0x02, 0x01, 2, 3, 24, 1, r0, r1, r2});
    c.Endpoint(0x82, 0x05, p.captureMax, p.captureInterval, true);
    c.Class({0x25, 0x01, 0x00, 0, 0, 0});

    sim::DeviceSpec spec;
    spec.name = "stream";
    spec.highSpeed = p.highSpeed;
    spec.deviceDescriptor = sim::MakeDeviceDescriptor(0x1234, 0x0001, 0x0110);
    spec.configuration = c.Build();
    // Drift applies to the device's own clock, which paces OUT consumption, capture packet sizes
    // and the feedback value.
    spec.behaviour.clockDriftPpm = p.ppm;
    return spec;
}

// One URB with its buffer and completion record.
struct Transfer {
    // Holds the packets back to back plus one trailing byte that no packet covers.
    std::vector<uint8_t> data;
    UrbBuffer urb{0};
    // Written by the completion callback; tests read it after running frames to learn whether the
    // URB finished.
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = PASSIVE_LEVEL;
    struct _URB_ISOCH_TRANSFER& Iso() {
        return urb->UrbIsochronousTransfer;
    }
};

// A device with a manual frame, configured, both streaming interfaces at alt 1.
class StreamRig {
public:
    // The default frame 1000 makes every ASAP URB on an idle endpoint start at frame 1001.
    explicit StreamRig(const StreamParams& p, uint32_t frame = 1000) : device(StreamSpec(p)) {
        // Puts the device on a manual frame; frames then advance only through Service,
        // RunUntilFrame and RunFrames.
        device.SetFrame(frame);
        std::vector<uint8_t> config = device.Spec().configuration;
        auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        // Every interface at alternate setting 0; the list ends with a null entry, as
        // USBD_CreateConfigurationRequestEx expects.
        for (LONG n = 0; n < cd->bNumInterfaces; ++n)
            list.push_back(
                {USBD_ParseConfigurationDescriptorEx(cd, cd, n, 0, -1, -1, -1), nullptr});
        list.push_back({nullptr, nullptr});
        PURB select = USBD_CreateConfigurationRequestEx(cd, list.data());
        EXPECT_EQ(device.SubmitUrb(select, nullptr), STATUS_SUCCESS);
        handle = select->UrbSelectConfiguration.ConfigurationHandle;
        // The configuration handle is copied out first, since the request buffer is freed here.
        ExFreePool(select);
        // Pipes come back in endpoint descriptor order, so interface 1 gives OUT 0x01 first and
        // feedback 0x81 second.
        std::vector<USBD_PIPE_HANDLE> pipes = SelectAlt(1, 1);
        out = pipes.at(0);
        feedback = pipes.at(1);
        capture = SelectAlt(2, 1).at(0);
    }

    // Selecting a setting replaces the pipes of the previous one; handles from the setting that
    // was left are then refused (see HostChecks).
    std::vector<USBD_PIPE_HANDLE> SelectAlt(UCHAR number, UCHAR alt) {
        UrbBuffer urb = SelectInterfaceUrb(handle, number, alt, 2);
        EXPECT_EQ(device.SubmitUrb(urb.get(), nullptr), STATUS_SUCCESS);
        const USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
        std::vector<USBD_PIPE_HANDLE> pipes;
        for (ULONG i = 0; i < info.NumberOfPipes; ++i)
            pipes.push_back(info.Pipes[i].PipeHandle);
        return pipes;
    }

    // Submits an isochronous URB whose packet i has sizes[i] bytes (OUT data
    // bytes count up from `fill`).
    std::shared_ptr<Transfer> Submit(USBD_PIPE_HANDLE pipe, bool in,
                                     const std::vector<ULONG>& sizes,
                                     ULONG flags = USBD_START_ISO_TRANSFER_ASAP,
                                     ULONG startFrame = 0, uint8_t fill = 0) {
        auto t = std::make_shared<Transfer>();
        ULONG total = 0;
        for (ULONG s : sizes)
            total += s;
        // One byte more than the packets need; OUT checks compare everything but that last byte,
        // so any byte sent past the final packet shows up.
        t->data.resize(total + 1);
        for (size_t i = 0; i < t->data.size(); ++i)
            t->data[i] = static_cast<uint8_t>(fill + i);
        t->urb = IsoUrb(pipe, in, t->data.data(), ULONG(sizes.size()), 0, flags);
        ULONG offset = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            t->Iso().IsoPacket[i].Offset = offset;
            // IN packets start with length 0; the device writes the received length at completion.
            t->Iso().IsoPacket[i].Length = in ? 0 : sizes[i];
            offset += sizes[i];
        }
        t->Iso().TransferBufferLength = total;
        t->Iso().StartFrame = startFrame;
        // The callback keeps only a raw pointer, so the caller must hold the returned shared_ptr
        // until the URB completes or is cancelled.
        Transfer* raw = t.get();
        // Returns STATUS_PENDING for an accepted URB; a refused URB returns its error here and
        // never calls the callback.
        t->status = device.SubmitUrb(t->urb.get(), [raw](NTSTATUS st) {
            raw->completions++;
            raw->status = st;
            raw->irql = KeGetCurrentIrql();
        });
        return t;
    }

    sim::UsbDevice device;
    USBD_CONFIGURATION_HANDLE handle = nullptr;
    USBD_PIPE_HANDLE out = nullptr, feedback = nullptr, capture = nullptr;
};

// Formats every recorded violation as a name: detail line, for assertion messages.
std::string ViolationText(const sim::UsbDevice& device) {
    std::string text;
    for (const sim::ViolationRecord& v : device.Violations())
        text += std::string(sim::ViolationName(v.kind)) + ": " + v.detail + "\n";
    return text;
}

} // namespace

// ---- timing -------------------------------------------------------------------------

struct TimingCase {
    const char* name;
    bool highSpeed;
    uint8_t interval;
    ULONG packets;
    uint32_t periodMicro; // microframes between packets
};

class OutTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(OutTiming, PacketsGoOutInTheirFrameAndTheUrbCompletesAfterTheLast) {
    const TimingCase& c = GetParam();
    StreamParams p;
    p.highSpeed = c.highSpeed;
    p.outInterval = c.interval;
    StreamRig rig(p);
    std::vector<ULONG> sizes;
    for (ULONG i = 0; i < c.packets; ++i)
        sizes.push_back(4 * (i + 1));
    // ASAP on an idle endpoint starts in the frame after the current one, 1001.
    auto t = rig.Submit(rig.out, false, sizes);
    ASSERT_EQ(t->status, STATUS_PENDING) << ViolationText(rig.device);
    EXPECT_EQ(t->Iso().StartFrame, 1001u);
    // Time is counted in microframes, 8 per frame; packet i is due at first + i * periodMicro.
    const uint64_t first = 1001 * 8;
    // Full speed is serviced once per frame, high speed once per microframe.
    const uint64_t tick = c.highSpeed ? 1 : 8;
    const uint64_t last = first + (c.packets - 1) * c.periodMicro;
    for (uint64_t now = first; now <= last + tick; now += tick) {
        rig.device.Service(now);
        size_t due = 0;
        for (ULONG i = 0; i < c.packets; ++i)
            due += first + i * c.periodMicro + tick <= now;
        ASSERT_EQ(rig.device.SinkPacketSizes(0x01).size(), due) << "at microframe " << now;
        // The URB completes on the same tick its last packet is seen, and never earlier.
        ASSERT_EQ(t->completions, now >= last + tick ? 1 : 0) << "at microframe " << now;
    }
    EXPECT_EQ(t->status, STATUS_SUCCESS);
    // Completion callbacks run at DISPATCH_LEVEL.
    EXPECT_EQ(t->irql, DISPATCH_LEVEL);
    EXPECT_EQ(t->Iso().ErrorCount, 0u);
    EXPECT_EQ(rig.device.SinkPacketSizes(0x01), std::vector<uint32_t>(sizes.begin(), sizes.end()));
    // The trailing byte is left out, so a byte sent beyond the last packet would fail the
    // comparison.
    std::vector<uint8_t> sent(t->data.begin(), t->data.end() - 1);
    EXPECT_EQ(rig.device.SinkBytes(0x01), sent);
    EXPECT_TRUE(rig.device.Violations().empty()) << ViolationText(rig.device);
}

// At high speed the period is 2 to the power bInterval - 1 microframes: 1, 2, 8 and 16 for
// bInterval 1, 2, 4 and 5.
INSTANTIATE_TEST_SUITE_P(All, OutTiming,
                         ::testing::Values(TimingCase{"fs_interval1", false, 1, 5, 8},
                                           // Every frame at full speed, whatever bInterval.
                                           TimingCase{"fs_interval2", false, 2, 4, 8},
                                           TimingCase{"hs_interval1", true, 1, 16, 1},
                                           TimingCase{"hs_interval2", true, 2, 8, 2},
                                           TimingCase{"hs_interval4", true, 4, 3, 8},
                                           TimingCase{"hs_interval5", true, 5, 2, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without recording the device keeps nothing per packet: each OUT packet goes
// to the observer as it is taken, in order, and the feedback and capture it
// sends are kept as a summary and as runs of the signal.
TEST(Recording, OffHandsEveryPacketToTheObserverAndKeepsOnlySummaries) {
    StreamRig rig(StreamParams{});
    rig.device.SetRecording(false);
    std::vector<uint8_t> observed;
    std::vector<size_t> packets;
    rig.device.SetSinkObserver(
        [&](uint8_t endpoint, const sim::StreamFormat&, const uint8_t* data, size_t bytes) {
            EXPECT_EQ(endpoint, 0x01);
            observed.insert(observed.end(), data, data + bytes);
            packets.push_back(bytes);
        });
    std::vector<std::shared_ptr<Transfer>> urbs;
    for (int i = 0; i < 3; ++i)
        urbs.push_back(rig.Submit(rig.out, false, std::vector<ULONG>(4, 192),
                                  USBD_START_ISO_TRANSFER_ASAP, 0, uint8_t(i * 64)));
    auto capture = rig.Submit(rig.capture, true, std::vector<ULONG>(8, 300));
    // Three back-to-back 4-packet URBs cover frames 1001 to 1012, so all are complete by 1013.
    rig.device.RunUntilFrame(1013);
    std::vector<uint8_t> expected;
    for (auto& u : urbs) {
        EXPECT_EQ(u->status, STATUS_SUCCESS);
        expected.insert(expected.end(), u->data.begin(), u->data.end() - 1);
    }
    EXPECT_EQ(observed, expected);
    // Twelve packets of 192 bytes, each 48 sample frames of 4 bytes.
    EXPECT_EQ(packets, std::vector<size_t>(12, 192));
    EXPECT_TRUE(rig.device.SinkBytes(0x01).empty());
    EXPECT_TRUE(rig.device.SinkPacketSizes(0x01).empty());
    // With recording off no per-packet record is kept for either endpoint.
    EXPECT_TRUE(rig.device.CaptureLog(0x82).empty());
    ASSERT_EQ(capture->status, STATUS_SUCCESS);
    // Eight packets of one continuous stretch of the signal: one run.
    std::vector<sim::CaptureRecord> runs = rig.device.CaptureRuns(0x82);
    ASSERT_EQ(runs.size(), 1u);
    // The run's sample count times the 6-byte frame size must equal all the bytes the capture URB
    // received.
    EXPECT_EQ(runs[0].samples * rig.device.EndpointFormat(0x82)->BytesPerFrame(),
              capture->Iso().TransferBufferLength);
    rig.device.SetSinkObserver(nullptr);
}

TEST(Scheduling, AsapUrbsRunBackToBackAndAnIdleEndpointRestartsNextFrame) {
    StreamRig rig(StreamParams{});
    std::vector<std::shared_ptr<Transfer>> urbs;
    for (int i = 0; i < 3; ++i)
        urbs.push_back(rig.Submit(rig.out, false, std::vector<ULONG>(4, 192),
                                  USBD_START_ISO_TRANSFER_ASAP, 0, uint8_t(i * 64)));
    EXPECT_EQ(urbs[0]->Iso().StartFrame, 1001u);
    // Back to back: each 4-packet URB starts right after the previous one's last frame.
    EXPECT_EQ(urbs[1]->Iso().StartFrame, 1005u);
    EXPECT_EQ(urbs[2]->Iso().StartFrame, 1009u);
    rig.device.RunUntilFrame(1008);
    EXPECT_EQ(urbs[0]->completions, 1);
    EXPECT_EQ(urbs[1]->completions, 0); // its last packet is in frame 1008, still running
    rig.device.RunUntilFrame(1013);
    std::vector<uint8_t> expected;
    for (auto& u : urbs) {
        EXPECT_EQ(u->status, STATUS_SUCCESS);
        expected.insert(expected.end(), u->data.begin(), u->data.end() - 1);
    }
    EXPECT_EQ(rig.device.SinkBytes(0x01), expected);

    // The schedule ended with frame 1012: a URB after a gap starts at the next frame.
    rig.device.RunUntilFrame(1020);
    auto late = rig.Submit(rig.out, false, {192});
    EXPECT_EQ(late->Iso().StartFrame, 1021u);
}

struct StartCase {
    const char* name;
    int32_t ahead; // start frame relative to the current frame
    NTSTATUS submit;
    ULONG latePackets;
    int violation; // -1: none
};

class ExplicitStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ExplicitStart, ScheduledLateOrRefusedAsAHostController) {
    const StartCase& c = GetParam();
    StreamRig rig(StreamParams{});
    // Flags 0 make the device use the given StartFrame instead of ASAP; the current frame is 1000.
    auto t = rig.Submit(rig.capture, true, std::vector<ULONG>(8, 300), 0, uint32_t(1000 + c.ahead));
    EXPECT_EQ(t->status, c.submit);
    auto v = rig.device.Violations();
    if (c.violation < 0) {
        EXPECT_TRUE(v.empty()) << ViolationText(rig.device);
    } else {
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(int(v[0].kind), c.violation) << v[0].detail;
    }
    // A refused URB is marked with a bad start frame in its header and never completes.
    if (c.submit != STATUS_PENDING) {
        EXPECT_EQ(t->urb->UrbHeader.Status, USBD_STATUS_BAD_START_FRAME);
        EXPECT_EQ(t->completions, 0);
        return;
    }
    // Runs to at least one frame past the last packet; for future the packets take frames 1003 to
    // 1010 and the run ends at 1012.
    rig.device.RunUntilFrame(1000 + std::max(c.ahead, 0) + 9);
    ASSERT_EQ(t->completions, 1);
    EXPECT_EQ(t->status, STATUS_SUCCESS);
    EXPECT_EQ(t->Iso().ErrorCount, c.latePackets);
    for (ULONG i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        if (i < c.latePackets) {
            // A packet whose frame is not after the current frame is late: late status, no data,
            // and it counts in ErrorCount.
            EXPECT_EQ(t->Iso().IsoPacket[i].Status, USBD_STATUS_ISO_NA_LATE_USBPORT);
            EXPECT_EQ(t->Iso().IsoPacket[i].Length, 0u);
        } else {
            EXPECT_EQ(t->Iso().IsoPacket[i].Status, USBD_STATUS_SUCCESS);
            EXPECT_GT(t->Iso().IsoPacket[i].Length, 0u);
        }
    }
}

// current_frame has its first packet in frame 1000 itself, one late packet; partly_past starts at
// 997, so frames 997 to 1000 give four; wholly_past covers 992 to 999 and is refused, as are
// starts 1024 frames ahead or 1500 behind.
INSTANTIATE_TEST_SUITE_P(
    All, ExplicitStart,
    ::testing::Values(
        StartCase{"future", 3, STATUS_PENDING, 0, -1},
        StartCase{"current_frame", 0, STATUS_PENDING, 1, int(sim::Violation::LateStartFrame)},
        StartCase{"partly_past", -3, STATUS_PENDING, 4, int(sim::Violation::LateStartFrame)},
        StartCase{"wholly_past", -8, STATUS_UNSUCCESSFUL, 0, int(sim::Violation::BadStartFrame)},
        StartCase{"too_far_ahead", 1024, STATUS_UNSUCCESSFUL, 0,
                  int(sim::Violation::BadStartFrame)},
        StartCase{"far_past", -1500, STATUS_UNSUCCESSFUL, 0, int(sim::Violation::BadStartFrame)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- feedback -------------------------------------------------------------------------

struct FeedbackCase {
    const char* name;
    bool highSpeed;
    uint32_t rate;
    double ppm;
    // The expected bytes of every feedback packet, least significant first.
    std::vector<uint8_t> bytes;
};

class FeedbackEncoding : public ::testing::TestWithParam<FeedbackCase> {};

TEST_P(FeedbackEncoding, DeviceRateInTheSpeedsFormat) {
    const FeedbackCase& c = GetParam();
    StreamParams p;
    p.highSpeed = c.highSpeed;
    p.rate = c.rate;
    p.ppm = c.ppm;
    // At high speed bInterval 4 is 8 microframes.
    p.feedbackInterval = c.highSpeed ? 4 : 1; // one packet per frame either way
    StreamRig rig(p);
    const ULONG size = ULONG(c.bytes.size());
    // Four packets of exactly the feedback size for the speed.
    auto t = rig.Submit(rig.feedback, true, std::vector<ULONG>(4, size));
    ASSERT_EQ(t->status, STATUS_PENDING) << ViolationText(rig.device);
    rig.device.RunUntilFrame(1004);
    EXPECT_EQ(t->completions, 0) << "4 packets at one per frame end with frame 1004";
    rig.device.RunUntilFrame(1005);
    ASSERT_EQ(t->completions, 1);
    EXPECT_EQ(t->status, STATUS_SUCCESS);
    EXPECT_EQ(t->Iso().TransferBufferLength, 4 * size);
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(t->Iso().IsoPacket[i].Length, size);
        std::vector<uint8_t> got(t->data.begin() + i * size, t->data.begin() + (i + 1) * size);
        EXPECT_EQ(got, c.bytes) << "packet " << i;
    }
    // One value is recorded for each feedback packet sent.
    EXPECT_EQ(rig.device.FeedbackValues(0x81).size(), 4u);
}

// fs_44100_exact: 44.1 samples a frame as 10.14 is 722534.4, giving 0x0B0666; hs_44100_minus500:
// 5.50974 a microframe as 16.16 is 361086.56, rounded to 0x0005827F.
INSTANTIATE_TEST_SUITE_P(
    All, FeedbackEncoding,
    ::testing::Values(
        // 48.024 samples per frame as 10.14: 786825.2 -> 0x0C0189
        FeedbackCase{"fs_48000_plus500", false, 48000, 500, {0x89, 0x01, 0x0C}},
        FeedbackCase{"fs_44100_exact", false, 44100, 0, {0x66, 0x06, 0x0B}},
        // 6.003 samples per microframe as 16.16: 393412.6 -> 0x000600C5
        FeedbackCase{"hs_48000_plus500", true, 48000, 500, {0xC5, 0x00, 0x06, 0x00}},
        FeedbackCase{"hs_44100_minus500", true, 44100, -500, {0x7F, 0x82, 0x05, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

struct GarbageCase {
    const char* name;
    sim::StreamFaultAction action;
    bool highSpeed;
    std::vector<uint8_t> bytes; // what the packet carries
};

class FeedbackGarbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(FeedbackGarbage, OnlyTheFaultedUrbCarriesIt) {
    const GarbageCase& c = GetParam();
    StreamParams p;
    p.highSpeed = c.highSpeed;
    p.feedbackInterval = c.highSpeed ? 4 : 1;
    StreamRig rig(p);
    // The fault targets endpoint 0x81; the checks below show it lands in the second of the three
    // URBs only.
    rig.device.AddStreamFault({0x81, 2, 1, c.action});
    // Room for the larger layout, as a host reading 4 bytes at full speed gives.
    const ULONG m = std::max<ULONG>(c.highSpeed ? 4 : 3, ULONG(c.bytes.size()));
    auto first = rig.Submit(rig.feedback, true, {m});
    auto faulted = rig.Submit(rig.feedback, true, {m});
    auto after = rig.Submit(rig.feedback, true, {m});
    // Each one-packet URB takes one frame, 1001, 1002 and 1003, so all three are done by 1004.
    rig.device.RunUntilFrame(1004);
    ASSERT_EQ(after->completions, 1);
    EXPECT_EQ(faulted->status, STATUS_SUCCESS);
    EXPECT_EQ(faulted->Iso().IsoPacket[0].Length, c.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(faulted->data.begin(), faulted->data.begin() + c.bytes.size()),
              c.bytes);
    // The URBs without the fault still get the normal length for the speed.
    EXPECT_EQ(first->Iso().IsoPacket[0].Length, c.highSpeed ? 4u : 3u);
    // With no drift the real feedback value does not change, so the URBs on either side of the
    // fault carry the same bytes.
    EXPECT_EQ(std::vector<uint8_t>(first->data.begin(), first->data.begin() + m),
              std::vector<uint8_t>(after->data.begin(), after->data.begin() + m));
}

INSTANTIATE_TEST_SUITE_P(
    All, FeedbackGarbage,
    ::testing::Values(
        GarbageCase{"zero", sim::StreamFaultAction::FeedbackZero, false, {0, 0, 0}},
        GarbageCase{"huge", sim::StreamFaultAction::FeedbackHuge, true, {0xFF, 0xFF, 0xFF, 0xFF}},
        GarbageCase{"short", sim::StreamFaultAction::FeedbackShort, false, {0x00, 0x00}},
        // 48.0 samples per frame in 16.16 instead of 10.14
        GarbageCase{"fs_in_16_16",
                    sim::StreamFaultAction::FeedbackOtherFormat,
                    false,
                    {0x00, 0x00, 0x30, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the device FIFO ------------------------------------------------------------------

struct FifoCase {
    const char* name;
    uint32_t samplesPerFrame; // what the host sends (48 kHz nominal)
    double ppm;
    bool underruns, overflows;
};

class OutFifo : public ::testing::TestWithParam<FifoCase> {};

TEST_P(OutFifo, FillFollowsWhatTheHostSendsAgainstTheDeviceClock) {
    const FifoCase& c = GetParam();
    StreamParams p;
    p.ppm = c.ppm;
    StreamRig rig(p);
    std::deque<std::shared_ptr<Transfer>> queued;
    // Steps ten frames at a time, keeping three 10-packet URBs queued, so the host side never runs
    // dry.
    for (uint32_t frame = 1000; frame < 1300; frame += 10) {
        while (queued.size() < 3)
            queued.push_back(
                rig.Submit(rig.out, false, std::vector<ULONG>(10, 4 * c.samplesPerFrame)));
        rig.device.RunUntilFrame(frame + 10);
        // Completed URBs leave the front in order; the queue refills at the next step.
        while (!queued.empty() && queued.front()->completions)
            queued.pop_front();
    }
    sim::EndpointStats s = rig.device.Stats(0x01);
    EXPECT_EQ(s.role, sim::EndpointRole::OutData);
    EXPECT_DOUBLE_EQ(s.fifoCapacity, 384.0); // 8 ms at 48 kHz
    EXPECT_TRUE(s.playing);
    EXPECT_EQ(s.underruns > 0, c.underruns);
    EXPECT_EQ(s.overflows > 0, c.overflows);
    if (!c.underruns && !c.overflows) {
        // Prefilled to half, then within a packet of it.
        EXPECT_GE(s.fillMin, 192.0 - 48.0 - 1);
        EXPECT_LE(s.fillMax, 192.0 + 48.0 + 1);
    }
    // The host stops: the device plays out and stops without counting an underrun.
    const uint32_t before = s.underruns;
    // No more URBs are submitted, so the FIFO plays out to empty.
    rig.device.RunFrames(100);
    s = rig.device.Stats(0x01);
    EXPECT_FALSE(s.playing);
    EXPECT_EQ(s.stops, 1u);
    EXPECT_EQ(s.underruns, before);
}

// At 40 samples a frame the device loses 8 a frame and empties the half-full 384-sample FIFO in
// about 24 frames; at 56 it gains 8 a frame and fills the other half as fast.
INSTANTIATE_TEST_SUITE_P(All, OutFifo,
                         ::testing::Values(FifoCase{"matched", 48, 0, false, false},
                                           FifoCase{"host_short", 40, 0, true, false},
                                           FifoCase{"host_long", 56, 0, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that follows the feedback (10.14 per frame) keeps a drifting device's
// FIFO near half full; one that ignores it sees the fill walk away.
TEST(OutFifo, FollowingFeedbackKeepsTheFillBounded) {
    for (double ppm : {+500.0, -500.0}) {
        SCOPED_TRACE(ppm);
        StreamParams p;
        p.ppm = ppm;
        p.outMax = 400;
        StreamRig rig(p);
        // The nominal 48.0 samples a frame in 10.14, used until the first feedback URB returns.
        uint32_t feedback = 48u << 14;
        uint64_t phase = 0;
        std::deque<std::shared_ptr<Transfer>> out, fb;
        for (uint32_t frame = 1000; frame < 5000; ++frame) {
            while (out.size() < 2) {
                std::vector<ULONG> sizes;
                for (int i = 0; i < 4; ++i) {
                    // Phase accumulator: the integer part is this packet's sample count and the 14
                    // fractional bits carry over. At 48.024 (786825) the fraction grows by 393 a
                    // packet, so about one packet in 42 has 49 samples.
                    phase += feedback;
                    sizes.push_back(ULONG(phase >> 14) * 4);
                    phase &= 0x3FFF;
                }
                out.push_back(rig.Submit(rig.out, false, sizes));
            }
            while (fb.size() < 2)
                fb.push_back(rig.Submit(rig.feedback, true, std::vector<ULONG>(4, 3)));
            rig.device.RunUntilFrame(frame + 1);
            while (!out.empty() && out.front()->completions)
                out.pop_front();
            while (!fb.empty() && fb.front()->completions) {
                // Packets 0 to 3 sit at offsets 0, 3, 6 and 9, so offset 9 holds the newest value.
                const uint8_t* d = fb.front()->data.data() + 9; // the last packet
                // Three little-endian bytes of 10.14.
                feedback = d[0] | d[1] << 8 | d[2] << 16;
                fb.pop_front();
            }
        }
        sim::EndpointStats s = rig.device.Stats(0x01);
        EXPECT_EQ(s.underruns, 0u);
        EXPECT_EQ(s.overflows, 0u);
        EXPECT_GT(s.fillMin, 192.0 * 0.5);
        EXPECT_LT(s.fillMax, 192.0 * 1.5);
        // Over 4 s, ±500 ppm alone would have moved the fill by 96 samples.
        EXPECT_NEAR(s.fillLast, 192.0, 40.0);
    }
}

// Implicit feedback: a host that sends what the capture endpoint delivered keeps
// the device FIFO level, since both run on the device clock; nominal sizes do not.
TEST(OutFifo, RenderFollowingCaptureSizesStaysLevel) {
    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "following" : "nominal");
        StreamParams p;
        p.ppm = 2000; // 96 samples a second over 48 kHz
        StreamRig rig(p);
        std::deque<std::shared_ptr<Transfer>> out, in;
        std::deque<uint32_t> sizes;
        size_t seen = 0;
        for (uint32_t frame = 1000; frame < 4000; ++frame) {
            // Returns every size logged so far; seen skips those already taken, so each capture
            // packet size is used once.
            std::vector<uint32_t> produced = rig.device.CaptureSizes(0x82);
            for (; seen < produced.size(); ++seen)
                sizes.push_back(produced[seen]);
            while (out.size() < 2) {
                std::vector<ULONG> packet;
                for (int i = 0; i < 2; ++i) {
                    // 48 is the nominal size at 48 kHz, also used while no capture size is known
                    // yet.
                    uint32_t n = 48;
                    if (follow && !sizes.empty()) {
                        n = sizes.front();
                        sizes.pop_front();
                    }
                    // 4 bytes per sample frame.
                    packet.push_back(4 * n);
                }
                out.push_back(rig.Submit(rig.out, false, packet));
            }
            while (in.size() < 2)
                in.push_back(rig.Submit(rig.capture, true, std::vector<ULONG>(2, 300)));
            rig.device.RunUntilFrame(frame + 1);
            while (!out.empty() && out.front()->completions)
                out.pop_front();
            while (!in.empty() && in.front()->completions)
                in.pop_front();
        }
        sim::EndpointStats s = rig.device.Stats(0x01);
        EXPECT_EQ(s.overflows, 0u);
        if (follow) {
            EXPECT_EQ(s.underruns, 0u);
            EXPECT_GT(s.fillMin, 96.0);
            EXPECT_LT(s.fillMax, 288.0);
        } else {
            EXPECT_GT(s.underruns, 0u); // 288 samples short over 3 s: the half-full FIFO ran dry
        }
    }
}

// ---- capture -----------------------------------------------------------------------------

struct CaptureCase {
    const char* name;
    bool highSpeed;
    double ppm;
    uint32_t low, high; // the two packet sizes, in sample frames
};

class CaptureSignal : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureSignal, SizesFollowTheDeviceClockAndTheSignalIsContinuous) {
    const CaptureCase& c = GetParam();
    StreamParams p;
    p.highSpeed = c.highSpeed;
    p.ppm = c.ppm;
    p.captureMax = 300;
    StreamRig rig(p);
    // 16 packets at high speed and 10 at full speed make each URB span two and ten frames.
    const ULONG packetsPerUrb = c.highSpeed ? 16 : 10;
    std::deque<std::shared_ptr<Transfer>> queued;
    std::vector<uint8_t> received;
    for (uint32_t frame = 1000; frame < 1400; ++frame) {
        while (queued.size() < 2)
            queued.push_back(rig.Submit(rig.capture, true, std::vector<ULONG>(packetsPerUrb, 300)));
        rig.device.RunUntilFrame(frame + 1);
        while (!queued.empty() && queued.front()->completions) {
            auto& t = queued.front();
            ASSERT_EQ(t->status, STATUS_SUCCESS);
            for (ULONG i = 0; i < packetsPerUrb; ++i) {
                const auto& packet = t->Iso().IsoPacket[i];
                // Only the Length the device wrote for each packet is taken, from that packet's
                // Offset, so unused room in the 300-byte slots is skipped.
                received.insert(received.end(), t->data.begin() + packet.Offset,
                                t->data.begin() + packet.Offset + packet.Length);
            }
            queued.pop_front();
        }
    }
    std::vector<sim::CaptureRecord> log = rig.device.CaptureLog(0x82);
    ASSERT_GT(log.size(), 300u);
    uint64_t total = 0, highs = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        // Every packet holds one of the two sizes for the case.
        ASSERT_TRUE(log[i].samples == c.low || log[i].samples == c.high) << log[i].samples;
        // Counts long packets only when the two sizes differ; with fs_exact both are 48 and highs
        // stays 0.
        highs += c.high != c.low && log[i].samples == c.high;
        if (i > 0) {
            // Each packet must start at the sample after the previous packet's last one, so the
            // signal has no gap or repeat.
            ASSERT_EQ(log[i].firstSample, log[i - 1].firstSample + log[i - 1].samples)
                << "gap or repeat at packet " << i;
        }
        total += log[i].samples;
    }
    // The ppm excess shows up as occasional long packets (none without drift).
    const double perPacket = 48000.0 * (1 + c.ppm * 1e-6) / (c.highSpeed ? 8000 : 1000);
    EXPECT_NEAR(double(total), perPacket * log.size(), 1.0);
    EXPECT_EQ(highs > 0, c.ppm > 0);

    sim::StreamFormat f = *rig.device.EndpointFormat(0x82);
    EXPECT_EQ(f.rate, 48000u);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.subslot, 3);
    std::vector<uint8_t> expected;
    // Rebuilds the expected bytes packet by packet from the log, until as many bytes as were
    // received.
    for (size_t i = 0; i < log.size() && expected.size() < received.size(); ++i) {
        auto bytes = sim::UsbDevice::SignalBytes(sim::CaptureSignal::Counter, f, log[i].firstSample,
                                                 log[i].samples);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    // Channel 0 of sample n is n + 1: check the first frame outright.
    const uint64_t n = log[0].firstSample;
    // 24-bit little-endian samples in 3-byte subslots; channel 1 is channel 0 plus 0x0101.
    EXPECT_EQ(uint32_t(received[0] | received[1] << 8 | received[2] << 16), uint32_t(n + 1));
    EXPECT_EQ(uint32_t(received[3] | received[4] << 8 | received[5] << 16),
              uint32_t(n + 1 + 0x0101));
}

// fs_plus500 sends 48 and now and then 49 samples; hs_plus500 sends 6 and now and then 7.
INSTANTIATE_TEST_SUITE_P(All, CaptureSignal,
                         ::testing::Values(CaptureCase{"fs_exact", false, 0, 48, 48},
                                           CaptureCase{"fs_plus500", false, 500, 48, 49},
                                           CaptureCase{"hs_plus500", true, 500, 6, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureSignal, SubslotLayoutOfBothSignals) {
    sim::StreamFormat f{48000, 2, 4, 24};
    // Sample 0x123456: channel 0 is 0x123457 and channel 1 adds 0x0101 to give 0x123558; shifted
    // up by 8 in 4 bytes, each starts with a zero byte.
    auto bytes = sim::UsbDevice::SignalBytes(sim::CaptureSignal::Counter, f, 0x123456, 1);
    // 24 valid bits left-justified in 4 bytes: low byte 0.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x57, 0x34, 0x12, 0x00, 0x58, 0x35, 0x12}));
    sim::StreamFormat s16{48000, 1, 2, 16};
    int32_t peak = 0;
    for (uint64_t i = 0; i < 48; ++i)
        peak = std::max<int32_t>(
            peak, int16_t(sim::UsbDevice::SignalSample(sim::CaptureSignal::Sine, s16, i, 0)));
    // Over the first 48 samples the 16-bit sine must peak within 0x200 of 0x4000.
    EXPECT_NEAR(peak, 0x4000, 0x200);
}

// ---- faults ------------------------------------------------------------------------------

struct UrbFaultCase {
    const char* name;
    sim::StreamFaultAction action;
    bool in;
    NTSTATUS status;
    ULONG errorCount;
    ULONG bytes; // TransferBufferLength after completion
};

class UrbFaults : public ::testing::TestWithParam<UrbFaultCase> {};

TEST_P(UrbFaults, TheNthUrbCompletesAsInjected) {
    const UrbFaultCase& c = GetParam();
    StreamRig rig(StreamParams{});
    const uint8_t ep = c.in ? 0x82 : 0x01;
    USBD_PIPE_HANDLE pipe = c.in ? rig.capture : rig.out;
    // The second of three URBs on the endpoint gets the fault; the first and third must complete
    // normally.
    rig.device.AddStreamFault({ep, 2, 1, c.action});
    // 300 bytes is room for a 6-byte-frame capture packet; 192 bytes is 48 sample frames of 4
    // bytes.
    const ULONG size = c.in ? 300 : 192;
    auto a = rig.Submit(pipe, c.in, std::vector<ULONG>(4, size));
    auto b = rig.Submit(pipe, c.in, std::vector<ULONG>(4, size));
    auto d = rig.Submit(pipe, c.in, std::vector<ULONG>(4, size));
    // The three 4-packet URBs cover frames 1001 to 1012.
    rig.device.RunUntilFrame(1013);
    EXPECT_EQ(a->status, STATUS_SUCCESS);
    EXPECT_EQ(d->status, STATUS_SUCCESS);
    EXPECT_EQ(b->status, c.status);
    EXPECT_EQ(b->Iso().ErrorCount, c.errorCount);
    EXPECT_EQ(b->Iso().TransferBufferLength, c.bytes);
    if (!c.in) {
        // Only the 8 packets of the two unfaulted URBs reach the sink, for both fault actions.
        EXPECT_EQ(rig.device.SinkPacketSizes(0x01).size(), 8u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, UrbFaults,
    ::testing::Values(
        UrbFaultCase{"fail_out", sim::StreamFaultAction::FailUrb, false, STATUS_UNSUCCESSFUL, 4, 0},
        UrbFaultCase{"fail_in", sim::StreamFaultAction::FailUrb, true, STATUS_UNSUCCESSFUL, 4, 0},
        UrbFaultCase{"zero_out", sim::StreamFaultAction::ZeroLength, false, STATUS_SUCCESS, 0, 0},
        UrbFaultCase{"zero_in", sim::StreamFaultAction::ZeroLength, true, STATUS_SUCCESS, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PipeFaults, StallFailsUntilResetAndClear) {
    StreamRig rig(StreamParams{});
    // The second URB on the OUT endpoint stalls.
    rig.device.AddStreamFault({0x01, 2, 1, sim::StreamFaultAction::Stall});
    auto a = rig.Submit(rig.out, false, std::vector<ULONG>(2, 192));
    auto b = rig.Submit(rig.out, false, std::vector<ULONG>(2, 192));
    auto c = rig.Submit(rig.out, false, std::vector<ULONG>(2, 192));
    rig.device.RunUntilFrame(1010);
    EXPECT_EQ(a->status, STATUS_SUCCESS);
    // The stalled URB reports the stall; the URB queued behind it fails as halted.
    EXPECT_EQ(b->urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(c->urb->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_EQ(c->completions, 1);
    // While halted the endpoint refuses new URBs at submission, with no completion.
    auto refused = rig.Submit(rig.out, false, {192});
    EXPECT_EQ(refused->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused->urb->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_EQ(refused->completions, 0);

    // Clearing the halt lets the endpoint accept URBs again; the frame is then 1010, so the next
    // ASAP URB starts at 1011.
    UrbBuffer reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, rig.out);
    EXPECT_EQ(rig.device.SubmitUrb(reset.get(), nullptr), STATUS_SUCCESS);
    auto again = rig.Submit(rig.out, false, {192});
    EXPECT_EQ(again->status, STATUS_PENDING);
    EXPECT_EQ(again->Iso().StartFrame, 1011u);
    rig.device.RunUntilFrame(1012);
    EXPECT_EQ(again->status, STATUS_SUCCESS);
}

TEST(PipeFaults, AbortCancelsPendingUrbsAtDispatchLevel) {
    StreamRig rig(StreamParams{});
    auto a = rig.Submit(rig.capture, true, std::vector<ULONG>(4, 300));
    auto b = rig.Submit(rig.capture, true, std::vector<ULONG>(4, 300));
    rig.device.RunUntilFrame(1003); // two packets of the first URB are through
    UrbBuffer abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, rig.capture);
    EXPECT_EQ(rig.device.SubmitUrb(abort.get(), nullptr), STATUS_SUCCESS);
    for (auto& t : {a, b}) {
        // Abort completes both URBs within the call, at DISPATCH_LEVEL.
        EXPECT_EQ(t->completions, 1);
        EXPECT_EQ(t->status, STATUS_CANCELLED);
        EXPECT_EQ(t->urb->UrbHeader.Status, USBD_STATUS_CANCELED);
        EXPECT_EQ(t->irql, DISPATCH_LEVEL);
    }
    EXPECT_EQ(a->Iso().IsoPacket[1].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(a->Iso().IsoPacket[2].Status, USBD_STATUS_CANCELED);
    // Packets 2 and 3 of the first URB were cancelled; its length counts only packets 0 and 1.
    EXPECT_EQ(a->Iso().ErrorCount, 2u);
    EXPECT_EQ(a->Iso().TransferBufferLength,
              a->Iso().IsoPacket[0].Length + a->Iso().IsoPacket[1].Length);
    // The endpoint is idle again: the next ASAP URB starts at the next frame.
    auto c = rig.Submit(rig.capture, true, {300});
    EXPECT_EQ(c->Iso().StartFrame, 1004u);
}

TEST(PipeFaults, RemovalMidStream) {
    // Covers removal by the bus while the first URB is mid-transfer, and removal injected as a
    // fault on the second OUT URB.
    for (bool byFault : {false, true}) {
        SCOPED_TRACE(byFault ? "fault" : "bus");
        StreamRig rig(StreamParams{});
        if (byFault)
            rig.device.AddStreamFault({0x01, 2, 1, sim::StreamFaultAction::RemoveDevice});
        auto a = rig.Submit(rig.out, false, std::vector<ULONG>(4, 192));
        auto b = rig.Submit(rig.out, false, std::vector<ULONG>(4, 192));
        auto c = rig.Submit(rig.capture, true, std::vector<ULONG>(8, 300));
        // With the fault, the first URB finishes before removal; without it, Remove runs at frame
        // 1003, partway through the first URB.
        rig.device.RunUntilFrame(byFault ? 1010 : 1003);
        if (!byFault)
            rig.device.Remove();
        EXPECT_EQ(a->status, byFault ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED);
        for (auto& t : {b, c}) {
            EXPECT_EQ(t->completions, 1);
            EXPECT_EQ(t->status, STATUS_DEVICE_NOT_CONNECTED);
            EXPECT_EQ(t->urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        }
        // A removed device refuses URBs at submission.
        auto later = rig.Submit(rig.out, false, {192});
        EXPECT_EQ(later->status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(later->completions, 0);
    }
}

// ---- host-controller checks -------------------------------------------------------------

TEST(HostChecks, RefusedUrbsAreRecorded) {
    StreamRig rig(StreamParams{});
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Transfer>()> submit;
        sim::Violation kind;
    } cases[] = {
        {"out_packet_too_long",
         [&] {
             // outMax is 400, so a 401-byte OUT packet exceeds the endpoint's maximum.
             return rig.Submit(rig.out, false, {192, 401});
         },
         sim::Violation::OutPacketTooLong},
        {"beyond_40_packets", [&] { return rig.Submit(rig.out, false, std::vector<ULONG>(41, 4)); },
         sim::Violation::TooManyPackets},
        {"packet_beyond_buffer", nullptr, sim::Violation::PacketOutsideBuffer},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must add exactly one violation, of its own kind.
        rig.device.ClearViolations();
        // This case has no submit function; its URB is built inline so a packet offset can be set
        // by hand.
        if (c.kind == sim::Violation::PacketOutsideBuffer) {
            // Offsets past the transfer buffer.
            std::vector<uint8_t> data(200);
            UrbBuffer urb = IsoUrb(rig.capture, true, data.data(), 2, 100);
            // Packet 1 at offset 250 lies past the 200-byte buffer.
            urb->UrbIsochronousTransfer.IsoPacket[1].Offset = 250;
            EXPECT_EQ(rig.device.SubmitUrb(urb.get(), nullptr), STATUS_INVALID_PARAMETER);
        } else {
            auto t = c.submit();
            EXPECT_EQ(t->status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(t->completions, 0);
        }
        auto v = rig.device.Violations();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].kind, c.kind) << v[0].detail;
    }

    // A pipe of a setting that was left.
    rig.device.ClearViolations();
    USBD_PIPE_HANDLE old = rig.out;
    // Leaves alternate setting 1 of interface 1, which invalidates the OUT pipe handle taken from
    // it.
    rig.SelectAlt(1, 0);
    auto stale = rig.Submit(old, false, {192});
    EXPECT_EQ(stale->status, STATUS_INVALID_PARAMETER);
    ASSERT_EQ(rig.device.Violations().size(), 1u);
    EXPECT_EQ(rig.device.Violations()[0].kind, sim::Violation::PipeNotInCurrentSetting);
}

TEST(HostChecks, CapturePacketRoomBelowWhatTheDeviceSends) {
    StreamRig rig(StreamParams{});
    auto t = rig.Submit(rig.capture, true, {300, 120}); // 48 frames of 6 bytes need 288
    rig.device.RunUntilFrame(1003);
    ASSERT_EQ(t->completions, 1);
    EXPECT_EQ(t->Iso().IsoPacket[0].Status, USBD_STATUS_SUCCESS);
    // The short packet is filled to its 120 bytes and flagged as overrun; only that packet counts
    // as an error.
    EXPECT_EQ(t->Iso().IsoPacket[1].Status, USBD_STATUS_DATA_OVERRUN);
    EXPECT_EQ(t->Iso().IsoPacket[1].Length, 120u);
    EXPECT_EQ(t->Iso().ErrorCount, 1u);
    ASSERT_EQ(rig.device.Violations().size(), 1u);
    EXPECT_EQ(rig.device.Violations()[0].kind, sim::Violation::InBufferTooSmall);
}

// ---- rates -------------------------------------------------------------------------------

TEST(Rates, Class2EndpointsRunAtTheClockBehindTheirTerminal) {
    sim::UsbDevice device(Uac2Spec(true));
    std::vector<uint8_t> config = device.Spec().configuration;
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    USBD_INTERFACE_LIST_ENTRY list[3] = {
        {USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1), nullptr},
        {USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 0, -1, -1, -1), nullptr},
        {nullptr, nullptr}};
    PURB select = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_EQ(device.SubmitUrb(select, nullptr), STATUS_SUCCESS);
    // Interface 1 at alternate setting 1 gives the endpoints whose format follows the clock.
    UrbBuffer alt = SelectInterfaceUrb(select->UrbSelectConfiguration.ConfigurationHandle, 1, 1, 2);
    // The configuration handle was already passed to SelectInterfaceUrb, so the request can be
    // freed.
    ExFreePool(select);
    ASSERT_EQ(device.SubmitUrb(alt.get(), nullptr), STATUS_SUCCESS);
    auto f = device.EndpointFormat(0x01);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->rate, 44100u); // clock 10 through selector 11, pin 1
    EXPECT_EQ(f->channels, 2);
    EXPECT_EQ(f->subslot, 4);
    EXPECT_EQ(f->bits, 24);
    uint8_t rate[4] = {0x80, 0xBB, 0, 0};
    // SET CUR of the sampling frequency control on clock 10, named in the high byte of wIndex;
    // 48000 as four little-endian bytes.
    UrbBuffer set = ClassUrb(0x21, 0x01, 0x0100, 10 << 8, 4, rate);
    ASSERT_EQ(device.SubmitUrb(set.get(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(device.EndpointFormat(0x01)->rate, 48000u);
    // Endpoint 0x81 runs from the same clock and changes with it.
    EXPECT_EQ(device.EndpointFormat(0x81)->rate, 48000u);
    uint8_t pin = 2;
    // Selects input pin 2 on clock selector 11.
    UrbBuffer sel = ClassUrb(0x21, 0x01, 0x0100, 11 << 8, 1, &pin);
    ASSERT_EQ(device.SubmitUrb(sel.get(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(device.EndpointFormat(0x01)->rate, 44100u); // clock 12's default
}

// ---- the bus clock -------------------------------------------------------------------------

namespace {

struct IrpRecord {
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = PASSIVE_LEVEL;
};

NTSTATUS RecordIrp(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<IrpRecord*>(context);
    r->status = irp->IoStatus.Status;
    r->irql = KeGetCurrentIrql();
    r->completions++;
    // STATUS_MORE_PROCESSING_REQUIRED stops completion processing, so each IRP stays with the test
    // and is freed by IoFreeIrp at the end.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

TEST(BusClock, ServicesUrbsAsFramesPassAndStopsCleanly) {
    {
        sim::UsbBus bus;
        StreamParams p;
        p.highSpeed = true;
        // A reference into the bus; the device lives as long as bus.
        sim::UsbDevice& device = bus.AddDevice(StreamSpec(p));
        PDEVICE_OBJECT lower = bus.DeviceObject(device);
        // Configure through the device directly; streaming goes through IRPs.
        std::vector<uint8_t> config = device.Spec().configuration;
        auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        USBD_INTERFACE_LIST_ENTRY list[4] = {
            {USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1), nullptr},
            {USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 0, -1, -1, -1), nullptr},
            {USBD_ParseConfigurationDescriptorEx(cd, cd, 2, 0, -1, -1, -1), nullptr},
            {nullptr, nullptr}};
        PURB select = USBD_CreateConfigurationRequestEx(cd, list);
        ASSERT_EQ(device.SubmitUrb(select, nullptr), STATUS_SUCCESS);
        // Interface 2 at alternate setting 1 has only the capture endpoint 0x82.
        UrbBuffer alt =
            SelectInterfaceUrb(select->UrbSelectConfiguration.ConfigurationHandle, 2, 1, 1);
        ExFreePool(select);
        ASSERT_EQ(device.SubmitUrb(alt.get(), nullptr), STATUS_SUCCESS);
        USBD_PIPE_HANDLE capture = alt->UrbSelectInterface.Interface.Pipes[0].PipeHandle;

        const int kUrbs = 4;
        std::vector<std::vector<uint8_t>> buffers(kUrbs, std::vector<uint8_t>(16 * 300));
        std::vector<UrbBuffer> urbs;
        // Sized up front and never resized, so each &records[i] handed to a completion routine
        // stays valid.
        std::vector<IrpRecord> records(kUrbs);
        std::vector<PIRP> irps;
        for (int i = 0; i < kUrbs; ++i) {
            urbs.push_back(IsoUrb(capture, true, buffers[i].data(), 16, 300));
            PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
            next->Parameters.Others.Argument1 = urbs.back().get();
            IoSetCompletionRoutine(irp, RecordIrp, &records[i], TRUE, TRUE, TRUE);
            // URBs go through the IRP path to the bus's device object and stay pending until the
            // clock services them.
            EXPECT_EQ(IofCallDriver(lower, irp), STATUS_PENDING);
            irps.push_back(irp);
        }
        // At high speed and bInterval 1 each packet takes a microframe, so 16 packets span two
        // frames and the last URB is done before frame last + 1.
        const uint32_t last = urbs.back()->UrbIsochronousTransfer.StartFrame + 2;
        // Nothing has started the clock yet; the checks below show WaitForFrame starts it.
        EXPECT_FALSE(bus.ClockRunning());
        const ULONGLONG before = plat_clock_now();
        ASSERT_TRUE(bus.WaitForFrame(last + 1));
        EXPECT_TRUE(bus.ClockRunning());
        // The frames took simulated time, frame by frame, and no more.
        EXPECT_EQ(bus.CurrentFrame(), last + 1);
        // Treats frame n as starting at simulated time n × 10000 in 100 ns units, one frame a
        // millisecond; the elapsed time may fall short of the frames waited by at most one frame.
        EXPECT_GE(plat_clock_now() - before, 10000ULL * (last + 1 - (before / 10000)) - 10000);
        for (int i = 0; i < kUrbs; ++i) {
            EXPECT_EQ(records[i].completions, 1);
            EXPECT_EQ(records[i].status, STATUS_SUCCESS);
            EXPECT_EQ(records[i].irql, DISPATCH_LEVEL);
        }
        // 16 packets in each of the 4 URBs.
        EXPECT_EQ(device.CaptureLog(0x82).size(), size_t(16 * kUrbs));
        bus.StopClock();
        EXPECT_FALSE(bus.ClockRunning());
        // RunFrames succeeds after StopClock by restarting the clock.
        ASSERT_TRUE(bus.RunFrames(3)); // starts it again on demand
        // Freed only after every IRP was serviced, since RecordIrp kept them from being completed
        // back.
        for (PIRP irp : irps)
            IoFreeIrp(irp);
        // The bus goes away with its clock running.
    }
}
