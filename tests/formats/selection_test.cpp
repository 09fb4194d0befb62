// Format matching, the class 1.0 capture probe, format selection with its packet
// geometry and the requests it sends, pipe binding and implicit feedback.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "devices.h"
#include "tests/support/fixtures.h"

#include <plat/thread.h>
#include "packettable.h"

namespace formats_test {
namespace {

// ---- FindAlternate ---------------------------------------------------------------------

struct Match {
    // One FindAlternate outcome. operator== compares all four fields, so a single EXPECT_EQ checks
    // a whole case.
    NTSTATUS status;
    ULONG alt, channels, bits;
    bool operator==(const Match& o) const {
        return status == o.status && alt == o.alt && channels == o.channels && bits == o.bits;
    }
};
// Prints the status in hex, so a gtest mismatch shows the NTSTATUS code.
std::ostream& operator<<(std::ostream& os, const Match& m) {
    return os << std::hex << m.status << std::dec << " alt " << m.alt << " ch " << m.channels
              << " bits " << m.bits;
}

Match Find(CUSBAudioCL& m, StreamingInterface* si, ULONG channels, ULONG bits, ULONG rate) {
    // 99 marks outputs FindAlternate did not set. On failure they are forced back to 99, so a
    // refused case compares equal whatever the call wrote.
    Match r{0, 99, 99, 99};
    r.status = m.FindAlternate(si, channels, bits, rate, &r.alt, &r.channels, &r.bits);
    if (!NT_SUCCESS(r.status)) {
        r.alt = r.channels = r.bits = 99;
    }
    return r;
}

struct MatchCase {
    ULONG channels, bits, rate;
    Match expected;
};

TEST(FindAlternate, Class2ExactAndFallback) {
    Bytes streaming = Cat({
        Interface(1, 0, 0),
        Setting2(1, 1, kRenderTerminal, 2, 2, 16, {Endpoint(0x01, 0x05, 0x0400, 1)}),
        Setting2(1, 2, kRenderTerminal, 2, 4, 24, {Endpoint(0x01, 0x05, 0x0400, 1)}),
        Setting2(1, 3, kRenderTerminal, 2, 4, 24, {Endpoint(0x01, 0x05, 0x0400, 1)}),
        Setting2(1, 4, kRenderTerminal, 1, 1, 8, {Endpoint(0x01, 0x05, 0x0400, 1)}, 0x02),
        // 16 bits announced as float only: no PCM bit, never chosen.
        Setting2(1, 5, kRenderTerminal, 8, 2, 16, {Endpoint(0x01, 0x05, 0x0400, 1)}, 0x04),
        // 8 bits with the PCM bit instead of PCM8: refused.
        Setting2(1, 6, kRenderTerminal, 8, 1, 8, {Endpoint(0x01, 0x05, 0x0400, 1)}, 0x01),
        // No usable data endpoint (interval too long at high speed).
        Setting2(1, 7, kRenderTerminal, 8, 4, 32, {Endpoint(0x01, 0x05, 0x0400, 6)}),
    });
    // High speed matters for setting 7: only at high speed does its endpoint interval count as too
    // long.
    Harness h(Uac2Device(true, streaming, 2));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    // Fallback trace for 2/20/48000: settings 5, 6 and 7 are unusable, 1 has two channels in 2
    // bytes, and 2 and 3 have two channels in 4 bytes. The larger container wins, and the tie
    // between 2 and 3 goes to 3. The 6- and 8-channel requests land there too, since the only
    // 8-channel settings are unusable.
    const MatchCase cases[] = {
        {2, 16, 48000, {STATUS_SUCCESS, 1, 2, 16}},
        // The first exact match wins: 24 bits go to setting 2 in a 32-bit container.
        {2, 24, 96000, {STATUS_SUCCESS, 2, 2, 32}},
        {1, 8, 44100, {STATUS_SUCCESS, 4, 1, 8}},
        // No 20-bit setting: most channels and largest container, later on ties.
        {2, 20, 48000, {STATUS_SUCCESS, 3, 2, 32}},
        {6, 16, 48000, {STATUS_SUCCESS, 3, 2, 32}},
        {8, 32, 48000, {STATUS_SUCCESS, 3, 2, 32}},
        // The clock does not run at that rate.
        {2, 16, 12345, {STATUS_NOT_SUPPORTED, 99, 99, 99}},
        // A zero format asks for setting 0.
        {2, 0, 48000, {STATUS_SUCCESS, 0, 2, 0}},
        {0, 16, 48000, {STATUS_SUCCESS, 0, 0, 0}},
        {2, 16, 0, {STATUS_SUCCESS, 0, 2, 0}},
    };
    // A zero channel count, bit depth or rate answers alt 0 with bits 0, and the channel count
    // reported is the one asked for.
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + "/" + std::to_string(c.bits) + "/" +
                     std::to_string(c.rate));
        EXPECT_EQ(Find(m, m.render, c.channels, c.bits, c.rate), c.expected);
    }
    EXPECT_EQ(Requests(h.Device()).size() % 2, 0u) << "only clock RANGE reads were sent";
    // Every request has bRequest 0x02, so matching only read clock ranges and never sent a CUR
    // request.
    for (const Req& r : Requests(h.Device())) {
        EXPECT_EQ(r.bRequest, 0x02) << r;
    }
}

TEST(FindAlternate, Class1RatesAndFormatTags) {
    Bytes streaming = Cat({
        Interface(1, 0, 0),
        Setting1(1, 1, kRenderTerminal, 1, FormatType1(2, 2, 16, {44100, 48000}),
                 {Endpoint1(0x01, 0x09, 192, 1)}),
        Setting1(1, 2, kRenderTerminal, 1, FormatType1(2, 3, 24, {8000, 96000}, true),
                 {Endpoint1(0x01, 0x09, 576, 1)}),
        Setting1(1, 3, kRenderTerminal, 1, FormatType1(2, 4, 32, {192000}),
                 {Endpoint1(0x01, 0x09, 0x3FF, 1)}),
        Setting1(1, 4, kRenderTerminal, 2, FormatType1(1, 1, 8, {8000}),
                 {Endpoint1(0x01, 0x09, 8, 1)}),
        // 8 bits tagged PCM instead of PCM8, and 16 bits tagged float: refused.
        Setting1(1, 5, kRenderTerminal, 1, FormatType1(2, 1, 8, {8000}),
                 {Endpoint1(0x01, 0x09, 16, 1)}),
        Setting1(1, 6, kRenderTerminal, 3, FormatType1(4, 2, 16, {48000}),
                 {Endpoint1(0x01, 0x09, 384, 1)}),
    });
    // Full speed, class 1.0: every rate this matching accepts comes from the format type
    // descriptors.
    Harness h(Uac1Device(false, streaming, 2));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    // Traces: 2/24/192000 needs setting 3, since setting 2's range stops at 96000. For 2/8/8000,
    // setting 5 is refused and setting 4 is mono, so setting 2's continuous range gives the stereo
    // fallback. For 4/16/48000, the float setting 6 is refused and setting 2 beats setting 1 on
    // container size.
    const MatchCase cases[] = {
        {2, 16, 44100, {STATUS_SUCCESS, 1, 2, 16}},
        {2, 16, 32000, {STATUS_SUCCESS, 2, 2, 24}}, // only the continuous range has it
        {2, 24, 8000, {STATUS_SUCCESS, 2, 2, 24}},
        {2, 24, 96000, {STATUS_SUCCESS, 2, 2, 24}},
        {2, 24, 96001, {STATUS_NOT_SUPPORTED, 99, 99, 99}},
        {2, 32, 192000, {STATUS_SUCCESS, 3, 2, 32}},
        {2, 24, 192000, {STATUS_SUCCESS, 3, 2, 32}},
        {1, 8, 8000, {STATUS_SUCCESS, 4, 1, 8}},
        {2, 8, 8000, {STATUS_SUCCESS, 2, 2, 24}},
        {4, 16, 48000, {STATUS_SUCCESS, 2, 2, 24}},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + "/" + std::to_string(c.bits) + "/" +
                     std::to_string(c.rate));
        EXPECT_EQ(Find(m, m.render, c.channels, c.bits, c.rate), c.expected);
    }
    EXPECT_TRUE(Requests(h.Device()).empty()) << "render settings are never probed";
}

// A class 1.0 capture setting listing several rates without a rate control.
sim::DeviceSpec ProbeDevice(int epAttributes, std::initializer_list<uint32_t> rates) {
    // A negative epAttributes leaves EP_GENERAL out; any other value becomes its attribute byte.
    Bytes streaming = Cat({
        Interface(1, 0, 0),
        Interface(1, 1, 1),
        AsGeneral1(kCaptureTerminal, 1),
        FormatType1(1, 2, 16, rates),
        Endpoint1(0x82, 0x0D, 96, 1),
        epAttributes >= 0 ? EpGeneral1(uint8_t(epAttributes)) : Bytes{},
    });
    return Uac1Device(false, streaming, 2);
}

TEST(FindAlternate, Class1CaptureProbeSelectsReadsAndReturns) {
    // Two listed rates and attributes 0 leave the rate unknown, so matching probes the device.
    Harness h(ProbeDevice(0x00, {16000, 48000}));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    // The device does not answer the rate read: the setting is refused.
    EXPECT_EQ(Find(m, m.capture, 1, 16, 48000), (Match{STATUS_NOT_SUPPORTED, 99, 99, 99}));
    // The probe selects setting 1, reads the endpoint rate and returns to setting 0, even though
    // the read fails.
    EXPECT_EQ(Requests(h.Device()),
              (std::vector<Req>{SetInterface(1, 1), EndpointGetRate(0x82), SetInterface(1, 0)}));
    EXPECT_EQ(h.Device().CurrentAlternate(1), 0);
    // The model's own state stays closed as well: no current setting and no data pipe.
    EXPECT_EQ(m.capture->currentAlt, 0u);
    EXPECT_EQ(m.capture->dataPipe, nullptr);
}

// With a rate control declared, or only one rate listed, matching decides from the descriptors
// alone and sends nothing.
TEST(FindAlternate, Class1CaptureProbeOnlyWhenNeeded) {
    struct Case {
        const char* name;
        int epAttributes;
        std::initializer_list<uint32_t> rates;
    } cases[] = {
        {"rate control present", 0x01, {16000, 48000}},
        {"single rate", 0x00, {48000}},
        {"no EP_GENERAL but single rate", -1, {48000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(ProbeDevice(c.epAttributes, c.rates));
        h.StartAndConfigure();
        CUSBAudioCL& m = h.Model();
        EXPECT_EQ(Find(m, m.capture, 1, 16, 48000), (Match{STATUS_SUCCESS, 1, 1, 16}));
        EXPECT_TRUE(Requests(h.Device()).empty());
    }
}

// Devices that answer the rate read without declaring the control: the setting
// is taken only at the rate it really runs at.
TEST(FindAlternate, Class1CaptureProbeAnsweredByTheDevice) {
    // The device reports 16000, its first listed rate, unless readBack overrides it. Only a
    // request at exactly the reported rate is accepted, so 48000 and a read-back of 44100 are both
    // refused.
    struct Case {
        const char* name;
        uint32_t readBack; // 0: the setting's own rate (its first, 16000)
        uint32_t rate;
        Match expected;
    } cases[] = {
        {"runs at the asked rate", 0, 16000, {STATUS_SUCCESS, 1, 1, 16}},
        {"runs at another rate", 0, 48000, {STATUS_NOT_SUPPORTED, 99, 99, 99}},
        {"reads back a rate it was not set to", 44100, 16000, {STATUS_NOT_SUPPORTED, 99, 99, 99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceSpec spec = ProbeDevice(0x00, {16000, 48000});
        spec.behaviour.endpointRateWithoutControl = true;
        spec.behaviour.endpointRateReadBack = c.readBack;
        Harness h(spec);
        h.StartAndConfigure();
        CUSBAudioCL& m = h.Model();
        EXPECT_EQ(Find(m, m.capture, 1, 16, c.rate), c.expected);
        // The probe sequence is identical in every case: the answer only decides acceptance, and
        // the interface is always put back to setting 0.
        EXPECT_EQ(Requests(h.Device()), (std::vector<Req>{SetInterface(1, 1), EndpointGetRate(0x82),
                                                          SetInterface(1, 0)}));
        EXPECT_EQ(h.Device().CurrentAlternate(1), 0);
    }
}

// Leaving out EP_GENERAL does not skip the probe when several rates are listed. The device does
// not answer, so even 16000 is refused.
TEST(FindAlternate, ProbeWithoutEpGeneralIsSentToo) {
    Harness h(ProbeDevice(-1, {16000, 48000}));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    EXPECT_EQ(Find(m, m.capture, 1, 16, 16000).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Requests(h.Device()),
              (std::vector<Req>{SetInterface(1, 1), EndpointGetRate(0x82), SetInterface(1, 0)}));
}

// ---- SelectStreamingFormat: geometry -------------------------------------------------

struct Geometry {
    // Everything SelectStreamingFormat leaves behind for one selection, gathered so one EXPECT_EQ
    // compares a whole case.
    NTSTATUS status;
    ULONG alt, channels, bits, bytesPerFrame, bytesPerPacket;
    bool ratesEven;
    ULONG slots, maxBytesPerUrb;
    bool operator==(const Geometry& o) const {
        return status == o.status && alt == o.alt && channels == o.channels && bits == o.bits &&
               bytesPerFrame == o.bytesPerFrame && bytesPerPacket == o.bytesPerPacket &&
               ratesEven == o.ratesEven && slots == o.slots && maxBytesPerUrb == o.maxBytesPerUrb;
    }
};
std::ostream& operator<<(std::ostream& os, const Geometry& g) {
    return os << std::hex << g.status << std::dec << " alt " << g.alt << " ch " << g.channels
              << " bits " << g.bits << " frame " << g.bytesPerFrame << " packet "
              << g.bytesPerPacket << " even " << g.ratesEven << " slots " << g.slots << " urb "
              << g.maxBytesPerUrb;
}

// interval and maxPacket go into both settings' endpoints, and framesPerUrb counts 1 ms frames per
// URB.
struct GeometryCase {
    const char* name;
    bool highSpeed;
    uint8_t interval;
    uint16_t maxPacket;
    ULONG channels, bits, rate, framesPerUrb;
    Geometry expected;
};

TEST(SelectStreamingFormat, PacketGeometry) {
    // Worked values: at 44.1 kHz full speed a packet carries 44 frames of 4 bytes (176), and the
    // rates are uneven. maxBytesPerUrb is packet size times packets per URB: 196 × 10 = 1960. At
    // high speed 0x1400 means three 1024-byte transactions (3072 bytes), so one packet per
    // microframe over two frames gives 3072 × 8 × 2 = 49152.
    const GeometryCase cases[] = {
        {"44.1 kHz full speed",
         false,
         1,
         196,
         2,
         16,
         44100,
         10,
         {STATUS_SUCCESS, 1, 2, 16, 4, 176, false, 1, 1960}},
        {"48 kHz full speed",
         false,
         1,
         196,
         2,
         16,
         48000,
         10,
         {STATUS_SUCCESS, 1, 2, 16, 4, 192, true, 1, 1960}},
        {"24 bits in 4 bytes",
         false,
         1,
         392,
         2,
         24,
         48000,
         1,
         {STATUS_SUCCESS, 2, 2, 32, 8, 384, true, 1, 392}},
        {"20 bits fall back to 32",
         false,
         1,
         392,
         2,
         20,
         44100,
         2,
         {STATUS_SUCCESS, 2, 2, 32, 8, 352, false, 1, 784}},
        {"high speed 3x1024",
         true,
         1,
         0x1400,
         2,
         24,
         96000,
         2,
         {STATUS_SUCCESS, 2, 2, 32, 8, 96, true, 1, 49152}},
        {"high speed 44.1 kHz",
         true,
         1,
         0x0200,
         2,
         16,
         44100,
         1,
         {STATUS_SUCCESS, 1, 2, 16, 4, 20, false, 1, 4096}},
        {"high speed two microframes",
         true,
         2,
         0x0200,
         2,
         16,
         48000,
         1,
         {STATUS_SUCCESS, 1, 2, 16, 4, 48, true, 2, 2048}},
        {"high speed eight microframes",
         true,
         4,
         0x0400,
         2,
         16,
         44100,
         4,
         {STATUS_SUCCESS, 1, 2, 16, 4, 176, false, 8, 4096}},
        // Windows polls a full-speed isochronous pipe every frame whatever its
        // bInterval: one slot per packet, one packet per frame.
        {"full speed, bInterval 2",
         false,
         2,
         196,
         2,
         16,
         48000,
         5,
         {STATUS_SUCCESS, 1, 2, 16, 4, 192, true, 1, 980}},
        {"full speed 44.1 kHz, bInterval 3",
         false,
         3,
         196,
         2,
         16,
         44100,
         5,
         {STATUS_SUCCESS, 1, 2, 16, 4, 176, false, 1, 980}},
        // Mono asked of a stereo-only interface: the frame is the device's.
        {"mono request, stereo setting",
         false,
         1,
         392,
         1,
         16,
         48000,
         1,
         {STATUS_SUCCESS, 2, 2, 32, 8, 384, true, 1, 392}},
        {"high speed 384 kHz",
         true,
         1,
         0x0C00,
         2,
         32,
         384000,
         1,
         {STATUS_SUCCESS, 2, 2, 32, 8, 384, true, 1, 16384}},
    };
    // High-speed bInterval 2 and 4 put 2 and 8 microframes into one packet. At 48 kHz, two slots
    // hold 12 frames (48 bytes), and 2048 = 512 × 4 packets per ms. At 44.1 kHz, eight slots hold
    // 44 frames (176 bytes), and 4096 = 1024 × 4 ms. 0x0C00 gives two 1024-byte transactions, so
    // 16384 = 2048 × 8.
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes streaming = Cat({
            Interface(1, 0, 0),
            Setting2(1, 1, kRenderTerminal, 2, 2, 16,
                     {Endpoint(0x01, 0x05, c.maxPacket, c.interval)}),
            Setting2(1, 2, kRenderTerminal, 2, 4, 24,
                     {Endpoint(0x01, 0x05, c.maxPacket, c.interval)}),
        });
        // One clock range from 8000 to 384000 in steps of 100, so the clock accepts every rate the
        // cases ask for.
        Harness h(Uac2Device(c.highSpeed, streaming, 2, {{8000, 384000, 100}}));
        h.StartAndConfigure();
        CUSBAudioCL& m = h.Model();
        // A stale pattern position: a successful selection must restart the pattern at 0.
        m.patternIndex = 7;
        Geometry got{};
        got.status = m.SelectStreamingFormat(false, c.channels, c.bits, c.rate, c.framesPerUrb,
                                             &got.channels, &got.bits, &got.maxBytesPerUrb);
        StreamingInterface* si = m.render;
        got.alt = si->currentAlt;
        got.bytesPerFrame = si->bytesPerFrame;
        got.bytesPerPacket = si->bytesPerPacket;
        got.ratesEven = si->ratesEven;
        got.slots = m.slotsPerPacket;
        EXPECT_EQ(got, c.expected);
        // Besides the geometry, selection records the rate, picks the packet table row for it,
        // sets the alternate on the bus, programs clock kClock and binds the data pipe at 0x01.
        EXPECT_EQ(si->currentRate, c.rate);
        ASSERT_NE(m.packetTable, nullptr);
        EXPECT_EQ(m.packetTable->rate, c.rate);
        EXPECT_EQ(m.patternIndex, 0u);
        EXPECT_EQ(h.Device().CurrentAlternate(1), int(c.expected.alt));
        EXPECT_EQ(h.Device().ClockRate(kClock).value_or(0), c.rate);
        ASSERT_NE(si->dataPipe, nullptr);
        EXPECT_EQ(si->dataPipe->EndpointAddress, 0x01);
    }
}

TEST(SelectStreamingFormat, Class2SendsRateThenInterface) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    ULONG channels = 0, bits = 0, urb = 0;
    ASSERT_EQ(m.SelectStreamingFormat(false, 2, 24, 96000, 1, &channels, &bits, &urb),
              STATUS_SUCCESS);
    // The clock's range is read before the rate is written, and the interface is selected last,
    // once the clock already runs at 96000.
    EXPECT_EQ(Requests(h.Device()), (std::vector<Req>{ClockRangeHead(41), ClockRange(41, 8),
                                                      ClockSetRate(41), SetInterface(1, 1)}));
    EXPECT_EQ(h.Device().ClockRate(41).value_or(0), 96000u);
    // bInterval 4 at high speed: one packet per millisecond of 3 x 1024 bytes.
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(bits, 32u);
    EXPECT_EQ(urb, 3072u);
    // bInterval 4 gives 8 microframe slots per packet and one packet per ms, so one frame per URB
    // is 3072 bytes.
    EXPECT_EQ(m.slotsPerPacket, 8u);
}

// 12000 has no packet table row, so the render selection is refused before any request goes out,
// leaving setting 0 and no table.
TEST(SelectStreamingFormat, RenderRateWithoutTableRowTouchesNothing) {
    Bytes streaming = Cat({
        Interface(1, 0, 0),
        Setting2(1, 1, kRenderTerminal, 2, 2, 16, {Endpoint(0x01, 0x05, 196, 1)}),
    });
    Harness h(Uac2Device(false, streaming, 2, {{8000, 48000, 1000}}));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    ULONG channels = 0, bits = 0, urb = 0;
    EXPECT_EQ(m.SelectStreamingFormat(false, 2, 16, 12000, 1, &channels, &bits, &urb),
              STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(Requests(h.Device()).empty());
    EXPECT_EQ(m.render->currentAlt, 0u);
    EXPECT_EQ(m.packetTable, nullptr);
    // Capture needs no table row.
    EXPECT_EQ(m.IsFormatSupported(false, 2, 16, 12000), STATUS_NOT_SUPPORTED);
}

// Both terminals of this device run on clock 41. A direction may not retune the
// clock the other direction streams on: the other stream would go on as the old
// rate while the device runs at the new one. The same rate, or a clock no
// stream uses, is fine.
TEST(SelectStreamingFormat, SharedClockIsNeverRetunedUnderTheOtherDirection) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    ULONG channels = 0, bits = 0, urb = 0;
    ASSERT_EQ(m.SelectStreamingFormat(true, 2, 24, 48000, 1, &channels, &bits, &urb),
              STATUS_SUCCESS);
    ASSERT_EQ(h.Device().ClockRate(0x29).value_or(0), 48000u);
    const size_t requestsBefore = Requests(h.Device()).size();
    // Capture already runs clock 41 (0x29) at 48000, so render asking for 44100 on the same clock
    // is refused with DEVICE_BUSY.
    EXPECT_EQ(m.SelectStreamingFormat(false, 2, 24, 44100, 4, &channels, &bits, &urb),
              STATUS_DEVICE_BUSY);
    const std::vector<Req> after = Requests(h.Device());
    // Bit 7 of bmRequestType marks device-to-host, so every request after the capture selection
    // only read from the device.
    for (size_t i = requestsBefore; i < after.size(); ++i)
        EXPECT_NE(after[i].bmRequestType & 0x80, 0) << "only questions asked, request " << i;
    EXPECT_EQ(h.Device().ClockRate(0x29).value_or(0), 48000u);
    EXPECT_EQ(m.render->currentAlt, 0u);
    EXPECT_EQ(m.capture->currentRate, 48000u);

    // The same rate on the shared clock is allowed, since it changes nothing for capture.
    EXPECT_EQ(m.SelectStreamingFormat(false, 2, 24, 48000, 4, &channels, &bits, &urb),
              STATUS_SUCCESS);
    // And the other way round.
    EXPECT_EQ(m.SelectStreamingFormat(true, 2, 24, 96000, 1, &channels, &bits, &urb),
              STATUS_DEVICE_BUSY);
    // The refused capture request left the clock at the rate render now streams at.
    EXPECT_EQ(h.Device().ClockRate(0x29).value_or(0), 48000u);

    // Once capture closes, render may take the clock to another rate.
    ASSERT_EQ(m.SelectStreamingFormat(true, 0, 0, 0, 1, &channels, &bits, &urb), STATUS_SUCCESS);
    // With both directions closed, no stream uses clock 41, so render may retune it.
    ASSERT_EQ(m.SelectStreamingFormat(false, 0, 0, 0, 4, &channels, &bits, &urb), STATUS_SUCCESS);
    EXPECT_EQ(m.SelectStreamingFormat(false, 2, 24, 44100, 4, &channels, &bits, &urb),
              STATUS_SUCCESS);
    EXPECT_EQ(h.Device().ClockRate(0x29).value_or(0), 44100u);
}

// Each streaming thread closes its own direction's stream as it ends, outside
// the adapter's stream mutex, while the other direction may be opening or
// closing: a selection frees and replaces its interface's pipe information that
// the other selection walks. Run against each other, neither ever reads freed
// memory (the sanitizer builds watch) and each ends with its own pipes.
TEST(SelectStreamingFormat, BothDirectionsSelectFromTwoThreads) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    std::atomic<int> failures{0};
    // Each round opens its direction at 48 kHz, 24 bits, checks its own data pipe, then closes it
    // again; each thread runs 300 rounds.
    auto cycle = [&](BOOLEAN capture) {
        ULONG channels = 0, bits = 0, urb = 0;
        for (int i = 0; i < 300; ++i) {
            if (m.SelectStreamingFormat(capture, 2, 24, 48000, capture ? 1 : 4, &channels, &bits,
                                        &urb) != STATUS_SUCCESS)
                failures++;
            StreamingInterface* si = capture ? m.capture : m.render;
            // 0x82 and 0x01 are the fixture's capture and render data endpoints, so a pipe taken
            // from the other interface counts as a failure here.
            if (si->dataPipe == nullptr || si->dataPipe->EndpointAddress != (capture ? 0x82 : 0x01))
                failures++;
            if (m.SelectStreamingFormat(capture, 0, 0, 0, 1, &channels, &bits, &urb) !=
                STATUS_SUCCESS)
                failures++;
        }
    };
    {
        plat::Thread render("render selections", [&] { cycle(FALSE); });
        plat::Thread capture("capture selections", [&] { cycle(TRUE); });
    }
    EXPECT_EQ(failures.load(), 0);
    // Every round ended with a close, so both interfaces end at setting 0 with no pipe bound.
    EXPECT_EQ(h.Device().CurrentAlternate(1), 0);
    EXPECT_EQ(h.Device().CurrentAlternate(2), 0);
    EXPECT_EQ(m.render->dataPipe, nullptr);
    EXPECT_EQ(m.capture->dataPipe, nullptr);
}

TEST(SelectStreamingFormat, ClockRefusalKeepsThePreviousSetting) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    ULONG channels = 0, bits = 0, urb = 0;
    ASSERT_EQ(m.SelectStreamingFormat(false, 2, 16, 48000, 1, &channels, &bits, &urb),
              STATUS_SUCCESS);
    // In this fixture, 16 bits at 48 kHz lands on setting 2.
    ASSERT_EQ(m.render->currentAlt, 2u);
    h.Device().ClearControlLog();
    sim::FaultRule stall;
    // 0x21 is a host-to-device class request to an interface. With bRequest 0x01 the fault catches
    // the rate write, so the clock refuses 96000.
    stall.bmRequestType = 0x21;
    stall.bRequest = 0x01;
    h.Device().AddFault(stall);
    EXPECT_NE(m.SelectStreamingFormat(false, 2, 24, 96000, 1, &channels, &bits, &urb),
              STATUS_SUCCESS);
    // The failed selection keeps setting 2 both in the model and on the bus; 0x0B below is
    // SET_INTERFACE.
    EXPECT_EQ(m.render->currentAlt, 2u);
    EXPECT_EQ(h.Device().CurrentAlternate(1), 2);
    for (const Req& r : Requests(h.Device())) {
        EXPECT_NE(r.bRequest, 0x0B) << "no interface selection after the clock refused";
    }
}

TEST(SelectStreamingFormat, ZeroFormatClosesTheStream) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    ULONG channels = 0, bits = 0, urb = 0;
    ASSERT_EQ(m.SelectStreamingFormat(false, 2, 24, 44100, 1, &channels, &bits, &urb),
              STATUS_SUCCESS);
    ASSERT_NE(m.render->dataPipe, nullptr);
    ASSERT_NE(m.render->feedbackPipe, nullptr);
    h.Device().ClearControlLog();
    // Outputs are primed with 77 so that zeros prove the close wrote them.
    channels = bits = urb = 77;
    EXPECT_EQ(m.SelectStreamingFormat(false, 0, 0, 0, 1, &channels, &bits, &urb), STATUS_SUCCESS);
    // Closing sends only the switch to setting 0.
    EXPECT_EQ(Requests(h.Device()), (std::vector<Req>{SetInterface(1, 0)}));
    StreamingInterface* si = m.render;
    EXPECT_EQ(si->currentAlt, 0u);
    EXPECT_EQ(si->dataPipe, nullptr);
    EXPECT_EQ(si->feedbackPipe, nullptr);
    EXPECT_EQ(si->bytesPerFrame, 0u);
    EXPECT_EQ(si->bytesPerPacket, 0u);
    EXPECT_EQ(si->currentRate, 0u);
    // slotsPerPacket returns to 1 rather than 0.
    EXPECT_EQ(m.slotsPerPacket, 1u);
    EXPECT_EQ(channels, 0u);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(urb, 0u);
}

// This fixture has only a capture interface, so both the render selection and the support query
// return INVALID_PARAMETER.
TEST(SelectStreamingFormat, NoInterfaceForTheDirection) {
    Harness h(LoadFixtureSpec("uac2-capture-only.dev"));
    h.StartAndConfigure();
    ULONG channels = 0, bits = 0, urb = 0;
    EXPECT_EQ(h.Model().SelectStreamingFormat(false, 2, 16, 48000, 1, &channels, &bits, &urb),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(h.Model().IsFormatSupported(false, 2, 16, 48000), STATUS_INVALID_PARAMETER);
}

// ---- class 1.0 endpoint rates --------------------------------------------------------

TEST(SelectStreamingFormat, Class1SetsTheEndpointRateAfterTheInterface) {
    Harness h(LoadFixtureSpec("uac1-headset.dev"));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    ULONG channels = 0, bits = 0, urb = 0;
    ASSERT_EQ(m.SelectStreamingFormat(false, 2, 16, 44100, 10, &channels, &bits, &urb),
              STATUS_SUCCESS);
    // Class 1.0 orders the requests the other way: the interface first, then the endpoint rate.
    EXPECT_EQ(Requests(h.Device()), (std::vector<Req>{SetInterface(1, 1), EndpointSetRate(0x01)}));
    EXPECT_EQ(h.Device().EndpointRate(0x01).value_or(0), 44100u);
    // Ten frames per URB give 1960 bytes, and a packet of 44 frames of 4 bytes is 176; 44.1 is not
    // a whole number of frames per ms, so rates are uneven.
    EXPECT_EQ(urb, 1960u);
    EXPECT_EQ(m.render->bytesPerPacket, 176u);
    EXPECT_FALSE(m.render->ratesEven);
}

// A pass-through setting listed first reuses the PCM setting's endpoint address
// without a rate control: the rate goes to the endpoint of the selected setting.
TEST(SelectStreamingFormat, Class1RateReachesTheSelectedSettingsEndpoint) {
    Harness h(LoadFixtureSpec("uac1-reused-endpoint.dev"));
    h.StartAndConfigure();
    ULONG channels = 0, bits = 0, urb = 0;
    ASSERT_EQ(h.Model().SelectStreamingFormat(true, 2, 24, 96000, 1, &channels, &bits, &urb),
              STATUS_SUCCESS);
    // Setting 2 is selected and the rate goes to 0x81.
    EXPECT_EQ(Requests(h.Device()), (std::vector<Req>{SetInterface(1, 2), EndpointSetRate(0x81)}));
    // Every control request succeeded, so the rate went to an endpoint of the selected setting.
    for (const sim::ControlRecord& r : h.Device().ControlLog()) {
        EXPECT_EQ(r.status, USBD_STATUS_SUCCESS) << "request " << int(r.bRequest) << " failed";
    }
    EXPECT_EQ(h.Device().EndpointRate(0x81).value_or(0), 96000u);
    EXPECT_EQ(h.Device().CurrentAlternate(1), 2);
}

TEST(SelectStreamingFormat, Class1SingleRateSendsNoRate) {
    Bytes streaming = Cat({
        Interface(1, 0, 0),
        Setting1(1, 1, kRenderTerminal, 1, FormatType1(2, 2, 16, {48000}),
                 {Endpoint1(0x01, 0x09, 192, 1)}, 0x01),
    });
    Harness h(Uac1Device(false, streaming, 2));
    h.StartAndConfigure();
    ULONG channels = 0, bits = 0, urb = 0;
    ASSERT_EQ(h.Model().SelectStreamingFormat(false, 2, 16, 48000, 1, &channels, &bits, &urb),
              STATUS_SUCCESS);
    // One listed rate means only the interface is selected and no rate request is sent.
    EXPECT_EQ(Requests(h.Device()), (std::vector<Req>{SetInterface(1, 1)}));
}

TEST(SelectStreamingFormat, Class1CaptureReadBackMustMatch) {
    // Continuous range, no rate control: the rate is read back after selection.
    Bytes streaming = Cat({
        Interface(1, 0, 0),
        Setting1(1, 1, kCaptureTerminal, 1, FormatType1(1, 2, 16, {8000, 48000}, true),
                 {Endpoint1(0x82, 0x0D, 96, 1)}, 0x00),
    });
    Harness h(Uac1Device(false, streaming, 2));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    ULONG channels = 0, bits = 0, urb = 0;
    // 32000 lies in the continuous 8000 to 48000 range, so the setting matches. The rate read back
    // after selection does not confirm 32000, so the selection is refused.
    EXPECT_EQ(m.SelectStreamingFormat(true, 1, 16, 32000, 1, &channels, &bits, &urb),
              STATUS_NOT_SUPPORTED);
    // Unlike the probe, nothing switches back to setting 0 after the read.
    EXPECT_EQ(Requests(h.Device()), (std::vector<Req>{SetInterface(1, 1), EndpointGetRate(0x82)}));
    // The interface stays on the new setting.
    EXPECT_EQ(m.capture->currentAlt, 1u);
    EXPECT_EQ(h.Device().CurrentAlternate(1), 1);
}

// ---- feedback and pipes --------------------------------------------------------------

TEST(SelectStreamingFormat, FeedbackStartsAtTheNominalValue) {
    // Example nominal values: 44.1 samples a frame × 65536 is 2890137.6, truncated to 2890137. At
    // high speed 96000 is 12 samples per microframe, and 12 × 65536 = 786432.
    struct Case {
        const char* fixture;
        ULONG channels, bits, rate, nominal;
    } cases[] = {
        // 16.16 samples per frame: 44.1 at full speed, truncated.
        {"uac1-synch-dac.dev", 2, 16, 44100, 2890137},
        // High speed: 12 samples per microframe, whatever the packet interval.
        {"uac2-async-dac.dev", 2, 24, 96000, 786432},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        Harness h(LoadFixtureSpec(c.fixture));
        h.StartAndConfigure();
        CUSBAudioCL& m = h.Model();
        ULONG channels = 0, bits = 0, urb = 0;
        ASSERT_EQ(m.SelectStreamingFormat(false, 2, 16, 48000, 1, &channels, &bits, &urb),
                  STATUS_SUCCESS);
        // Feedback from the stream at 48 kHz must not survive into the next format.
        m.render->feedbackValue.SetPending(1234);
        // A committed 1234 and a pending 999 stand in for feedback from the previous stream.
        m.render->feedbackValue.Commit();
        m.render->feedbackValue.SetPending(999);
        ASSERT_EQ(
            m.SelectStreamingFormat(false, c.channels, c.bits, c.rate, 1, &channels, &bits, &urb),
            STATUS_SUCCESS);
        ASSERT_NE(m.render->feedbackPipe, nullptr);
        // 0x81 is the feedback endpoint in both fixtures.
        EXPECT_EQ(m.render->feedbackPipe->EndpointAddress, 0x81);
        // After reselecting, the current value reads 0 and the nominal waits as the pending value,
        // which the first Commit takes over.
        EXPECT_EQ(m.render->feedbackValue.Get(), 0u);
        EXPECT_EQ(m.render->feedbackValue.Commit(), c.nominal);
        EXPECT_EQ(m.render->feedbackValue.Get(), c.nominal);
    }
}

// High speed keeps intervals 1, 2 and 4. Full-speed pipes get 1 whatever the descriptor says, 0
// and 10 included.
TEST(BindPipes, IntervalsAreClampedPerSpeed) {
    struct Case {
        bool highSpeed;
        uint8_t interval;
        uint8_t expected;
    } cases[] = {
        {true, 1, 1}, {true, 2, 2}, {true, 4, 4}, {false, 1, 1}, {false, 10, 1}, {false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.highSpeed) + " " + std::to_string(c.interval));
        Bytes streaming = Cat({
            Interface(1, 0, 0),
            Setting1(1, 1, kRenderTerminal, 1, FormatType1(2, 2, 16, {48000}),
                     {Endpoint1(0x01, 0x09, 192, c.interval)}),
        });
        Harness h(Uac1Device(c.highSpeed, streaming, 2));
        h.StartAndConfigure();
        ULONG channels = 0, bits = 0, urb = 0;
        ASSERT_EQ(h.Model().SelectStreamingFormat(false, 2, 16, 48000, 1, &channels, &bits, &urb),
                  STATUS_SUCCESS);
        ASSERT_NE(h.Model().render->dataPipe, nullptr);
        EXPECT_EQ(h.Model().render->dataPipe->Interval, c.expected);
    }
}

// High-speed isochronous intervals are held between 1 and 4, full-speed isochronous intervals
// always become 1, and interrupt and bulk pipes are left unchanged.
TEST(BindPipes, AdjustPipeIntervalTouchesOnlyIsochronousPipes) {
    struct Case {
        USBD_PIPE_TYPE type;
        UCHAR interval, expected;
    };
    struct Speed {
        const char* fixture;
        std::vector<Case> cases;
    } speeds[] = {
        {"uac2-async-dac.dev",
         {{UsbdPipeTypeIsochronous, 0, 1},
          {UsbdPipeTypeIsochronous, 3, 3},
          {UsbdPipeTypeIsochronous, 5, 4},
          {UsbdPipeTypeIsochronous, 16, 4},
          {UsbdPipeTypeInterrupt, 9, 9}}},
        {"uac1-headset.dev",
         {{UsbdPipeTypeIsochronous, 0, 1},
          {UsbdPipeTypeIsochronous, 4, 1},
          {UsbdPipeTypeBulk, 0, 0}}},
    };
    for (const Speed& speed : speeds) {
        Harness h(LoadFixtureSpec(speed.fixture));
        ASSERT_EQ(h.Start(), STATUS_SUCCESS);
        for (const Case& c : speed.cases) {
            USBD_PIPE_INFORMATION pipe{};
            pipe.PipeType = c.type;
            pipe.Interval = c.interval;
            h.Model().AdjustPipeInterval(&pipe);
            EXPECT_EQ(pipe.Interval, c.expected) << speed.fixture << " " << int(c.interval);
        }
        // A null pipe pointer must not fault.
        h.Model().AdjustPipeInterval(nullptr);
    }
}

TEST(BindPipes, MissingPipeIsReported) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    // The model believes setting 1 is active while the bus has setting 0.
    m.render->currentAlt = 1;
    // The model's record disagrees with the bus, which is still on setting 0. BindPipes finds no
    // pipes for setting 1, returns NOT_SUPPORTED and leaves both pointers null.
    EXPECT_EQ(m.BindPipes(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(m.render->dataPipe, nullptr);
    EXPECT_EQ(m.render->feedbackPipe, nullptr);
}

TEST(BindPipes, RunningStreamNeverSeesItsPipesVanish) {
    // Selecting a capture format rebinds every interface's pipes while the render
    // thread and the feedback completion read theirs: a pipe that stays bound
    // must never read as null in between.
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    ULONG channels = 0, bits = 0, urb = 0;
    ASSERT_EQ(m.SelectStreamingFormat(false, 2, 24, 96000, 1, &channels, &bits, &urb),
              STATUS_SUCCESS);
    PUSBD_PIPE_INFORMATION data = m.render->dataPipe;
    PUSBD_PIPE_INFORMATION feedback = m.render->feedbackPipe;
    ASSERT_NE(data, nullptr);
    ASSERT_NE(feedback, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<bool> reading{false};
    std::atomic<long> vanished{0};
    std::thread reader([&] {
        // The volatile pointers force each loop pass to reload the fields, so the compiler cannot
        // hoist a single read out of the loop.
        volatile PUSBD_PIPE_INFORMATION* dataField = &m.render->dataPipe;
        volatile PUSBD_PIPE_INFORMATION* feedbackField = &m.render->feedbackPipe;
        reading = true;
        while (!stop.load(std::memory_order_relaxed)) {
            if (*dataField == nullptr || *feedbackField == nullptr)
                vanished.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Rebinding starts only once the reader is running, so the two always overlap.
    while (!reading)
        std::this_thread::yield();
    // A fixed number of rebinds while the reader runs beside them: the count,
    // not the machine's speed, sets how long the two race.
    for (int round = 0; round < 100000 && vanished.load(std::memory_order_relaxed) == 0; ++round)
        ASSERT_EQ(m.BindPipes(), STATUS_SUCCESS);
    // The loop stops at the first vanish, since one is enough to fail the test.
    stop = true;
    reader.join();
    EXPECT_EQ(vanished.load(), 0);
    // After rebinding, the render interface still holds the same pipe information it had, so a
    // running stream's pointers stay valid.
    EXPECT_EQ(m.render->dataPipe, data);
    EXPECT_EQ(m.render->feedbackPipe, feedback);
}

// ---- implicit feedback -----------------------------------------------------------

TEST(ImplicitFeedback, HasImplicitSource) {
    // Only the implicit-duplex fixture has an implicit feedback source, and Start alone is enough
    // to know it.
    struct Case {
        const char* fixture;
        bool expected;
    } cases[] = {
        {"uac2-implicit-duplex.dev", true}, {"uac2-async-dac.dev", false},
        {"uac2-capture-only.dev", false},   {"uac1-headset.dev", false},
        {"uac1-synch-dac.dev", false},
    };
    for (const Case& c : cases) {
        Harness h(LoadFixtureSpec(c.fixture));
        ASSERT_EQ(h.Start(), STATUS_SUCCESS);
        EXPECT_EQ(bool(h.Model().HasImplicitSource()), c.expected) << c.fixture;
    }
}

// Outputs of the longer SelectStreamingFormat form, plus the interface's packet size and evenness
// flag.
struct ImplicitOut {
    NTSTATUS status;
    ULONG channels, bits, urbNominal;
    LONG below, above;
    ULONG maxUrb, bytesPerPacket;
    bool ratesEven;
    bool operator==(const ImplicitOut& o) const {
        return status == o.status && channels == o.channels && bits == o.bits &&
               urbNominal == o.urbNominal && below == o.below && above == o.above &&
               maxUrb == o.maxUrb && bytesPerPacket == o.bytesPerPacket && ratesEven == o.ratesEven;
    }
};
std::ostream& operator<<(std::ostream& os, const ImplicitOut& o) {
    return os << std::hex << o.status << std::dec << " ch " << o.channels << " bits " << o.bits
              << " nominal " << o.urbNominal << " below " << o.below << " above " << o.above
              << " max " << o.maxUrb << " packet " << o.bytesPerPacket << " even " << o.ratesEven;
}

// Traces: at 48000, urbNominal 384 = 6 frames × 8 bytes × 8 microframes, and ±8 is one 8-byte
// frame; two frames per URB double both to 768 and ±16. At 44100, 352 is 44 frames of 8 bytes and
// a packet is 40 bytes, 5 frames. Capture at 96000 has 12 frames per microframe, so 96 bytes a
// packet and 768 a ms.
TEST(ImplicitFeedback, SelectionFormReportsUrbSizes) {
    struct Case {
        bool isInput;
        ULONG rate, framesPerUrb;
        ImplicitOut expected;
    } cases[] = {
        // 48 kHz: 6 frames of 8 bytes per microframe, one frame less or more allowed.
        {false, 48000, 1, {STATUS_SUCCESS, 2, 32, 384, -8, 8, 3200, 48, true}},
        {false, 48000, 2, {STATUS_SUCCESS, 2, 32, 768, -16, 16, 6400, 48, true}},
        // 44.1 kHz: 5 or 6 frames per microframe, never fewer than 5.
        {false, 44100, 1, {STATUS_SUCCESS, 2, 32, 352, -4, 4, 3200, 40, false}},
        {true, 96000, 1, {STATUS_SUCCESS, 2, 32, 768, -8, 8, 3200, 96, true}},
        // Not in the packet table, yet fine without it.
        {false, 12000, 1, {STATUS_NOT_SUPPORTED, 0, 0, 0, 0, 0, 0, 0, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.isInput) + " " + std::to_string(c.rate));
        Harness h(LoadFixtureSpec("uac2-implicit-duplex.dev"));
        h.StartAndConfigure();
        CUSBAudioCL& m = h.Model();
        ImplicitOut got{};
        got.status = m.SelectStreamingFormat(c.isInput, 2, 24, c.rate, c.framesPerUrb,
                                             &got.channels, &got.bits, &got.urbNominal, &got.below,
                                             &got.above, &got.maxUrb);
        StreamingInterface* si = c.isInput ? m.capture : m.render;
        got.bytesPerPacket = si->bytesPerPacket;
        got.ratesEven = si->ratesEven;
        // A refused case compares with zeros whatever the call wrote to its outputs.
        if (!NT_SUCCESS(got.status)) {
            // The clock has no 12 kHz: refused before anything is selected.
            got.channels = got.bits = got.urbNominal = got.maxUrb = 0;
            got.below = got.above = 0;
        }
        EXPECT_EQ(got, c.expected);
        // The implicit form leaves the pattern state alone.
        EXPECT_EQ(si->currentRate, 0u);
        // The current rate and the table stay untouched in every case, success or refusal alike.
        EXPECT_EQ(m.packetTable, nullptr);
    }
}

TEST(ImplicitFeedback, ZeroFormatGivesZeros) {
    Harness h(LoadFixtureSpec("uac2-implicit-duplex.dev"));
    h.StartAndConfigure();
    // Outputs are primed with 9, and a zero format must write zero to all six.
    ULONG channels = 9, bits = 9, nominal = 9, maxUrb = 9;
    LONG below = 9, above = 9;
    EXPECT_EQ(h.Model().SelectStreamingFormat(false, 0, 0, 0, 1, &channels, &bits, &nominal, &below,
                                              &above, &maxUrb),
              STATUS_SUCCESS);
    EXPECT_EQ(channels + bits + nominal + maxUrb, 0u);
    EXPECT_EQ(below, 0);
    EXPECT_EQ(above, 0);
}

} // namespace
} // namespace formats_test
