// Class requests: clock sources and selectors, RANGE arithmetic, feature-unit
// control bitmaps and requests, the vendor value and the class 1.0 endpoint
// sampling frequency, checked against the requests the device saw.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/descriptors.h"
#include "tests/support/fixtures.h"
#include "tests/support/model_harness.h"

using namespace ta_test;

namespace {

// The payload expected for SET_CUR of a rate, low byte first. For example, 96000 is 00 77 01 00.
std::vector<uint8_t> Le32Bytes(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A class 2.0 device with clock source 10 answering the given RANGE block.
sim::DeviceSpec ClockDevice(std::vector<sim::RangeTriple> ranges, uint8_t controls = 0x07) {
    // The same chain as the typical playback device, but the clock source's bmControls can be
    // chosen.
    Bytes entities = Cat({ClockSource2(10, controls), InputTerminal2(1, 0x0101, 10),
                          FeatureUnit2(2, 1, {0x0F, 0, 0}), OutputTerminal2(3, 0x0301, 2, 10)});
    sim::DeviceSpec spec = MakeSpec(Uac2Config(entities));
    // The simulated device answers clock requests for the entity whose id matches clock.id.
    sim::ClockBehaviour clock;
    clock.id = 10;
    clock.ranges = std::move(ranges);
    spec.behaviour.clocks.push_back(clock);
    return spec;
}

// Looks the entity up by its descriptor id and returns it as a clock.
CUSBAudioClock* Clock(Harness& h, LONG id) {
    return h.Entity<CUSBAudioClock>(id);
}

// ---- clock source: RANGE arithmetic -----------------------------------------------------

TEST(ClockSource, RateRangeReadsTheHeadThenTheWholeBlock) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    h.StartAndConfigure();
    ULONG low = 1, high = 1;
    // The fixture's clock 41 serves as the reference. low and high start at 1 so the test can see
    // that they were written.
    ASSERT_EQ(Clock(h, 41)->GetRateRange(&low, &high, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(low, 44100u);
    EXPECT_EQ(high, 384000u);
    // wIndex 0x2900 is entity 41 in the high byte on interface 0, and wValue 0x0100 is control 1
    // on channel 0. The first RANGE read fetches a 16-byte head, and the second fetches 2 + 12 × 8
    // bytes for eight subranges.
    std::vector<Req> expected{{0xA1, 0x02, 0x0100, 0x2900, 16, {}},
                              {0xA1, 0x02, 0x0100, 0x2900, 2 + 12 * 8, {}}};
    EXPECT_EQ(ClassRequests(h.Device()), expected);
}

struct RangeCase {
    const char* name;
    std::vector<sim::RangeTriple> ranges;
    ULONG lowLimit, highLimit;
    ULONG low, high;                 // GetRateRange
    std::vector<ULONG> supported;    // IsRateSupported succeeds
    std::vector<ULONG> notSupported; // IsRateSupported refuses
};

// gtest uses this printer to show which case failed.
std::ostream& operator<<(std::ostream& os, const RangeCase& c) {
    return os << c.name;
}

class RateRange : public ::testing::TestWithParam<RangeCase> {};

// Start alone is enough here because GetRateRange and IsRateSupported ask the device directly.
TEST_P(RateRange, RangeAndSupport) {
    const RangeCase& c = GetParam();
    Harness h(ClockDevice(c.ranges));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    CUSBAudioClock* clock = Clock(h, 10);
    ULONG low = 1, high = 1;
    ASSERT_EQ(clock->GetRateRange(&low, &high, c.lowLimit, c.highLimit), STATUS_SUCCESS);
    EXPECT_EQ(low, c.low);
    EXPECT_EQ(high, c.high);
    for (ULONG rate : c.supported)
        EXPECT_EQ(clock->IsRateSupported(rate), STATUS_SUCCESS) << rate;
    for (ULONG rate : c.notSupported)
        EXPECT_EQ(clock->IsRateSupported(rate), STATUS_NOT_SUPPORTED) << rate;
}

// Worked cases. 47900 = 44100 + 38 × 100 is on the step, while 48050 falls past 48000. With limits
// 40000–100000, the second subrange reaches above the high limit and the 8000 one sits below the
// low limit, so high stays 48000. Yet IsRateSupported(8000) still succeeds, because support
// ignores the limits. With a step of 8000, 12000 misses the grid, and with a step of 3900, 47900
// does too.
INSTANTIATE_TEST_SUITE_P(
    Blocks, RateRange,
    ::testing::Values(RangeCase{"two stepped subranges",
                                {{44100, 48000, 100}, {88200, 192000, 100}},
                                0,
                                0xFFFFFFFF,
                                44100,
                                192000,
                                {44100, 48000, 47900, 88200, 96000, 192000},
                                {43000, 48050, 50000, 192100}},
                      RangeCase{"limits keep later subranges out",
                                {{44100, 48000, 100}, {88200, 192000, 100}, {8000, 8000, 0}},
                                40000,
                                100000,
                                44100,
                                48000,
                                {8000},
                                {}},
                      // The first usable subrange always sets both ends, whatever the limits.
                      RangeCase{"first subrange ignores the limits",
                                {{8000, 16000, 8000}, {44100, 48000, 3900}},
                                40000,
                                10000,
                                8000,
                                16000,
                                {8000, 16000, 44100, 48000},
                                {47900, 12000}},
                      RangeCase{"discrete rates",
                                {{44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}},
                                0,
                                0xFFFFFFFF,
                                44100,
                                96000,
                                {44100, 48000, 96000},
                                {88200, 0}},
                      // A span without a step offers no rate; an inverted subrange neither.
                      RangeCase{"zero step and inverted subranges are skipped",
                                {{44100, 48000, 3900}, {88200, 192000, 0}, {50000, 40000, 10}},
                                0,
                                0xFFFFFFFF,
                                44100,
                                48000,
                                {44100, 48000},
                                {96000, 88200, 45000, 47900}}),
    [](const ::testing::TestParamInfo<RangeCase>& info) {
        // Parameter names may only hold letters, digits and underscores, so every other character
        // becomes '_'.
        std::string name;
        for (const char* p = info.param.name; *p; ++p)
            name += isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });

// The device announces more subranges than it then delivers: what did not
// arrive stays zero and is skipped, nothing is read past the block.
TEST(ClockSource, ShortRangeReplyUsesWhatArrived) {
    // Two subranges announced: 44100–48000 and 88200–192000.
    Harness h(ClockDevice({{44100, 48000, 100}, {88200, 192000, 100}}));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    sim::FaultRule shortReply;
    shortReply.bRequest = 0x02;
    shortReply.wValue = 0x0100;
    shortReply.times = -1;
    shortReply.action = sim::FaultAction::ShortTransfer;
    // 14 = 2 bytes of wNumSubRanges + 12 bytes of one triplet.
    shortReply.shortLength = 14; // wNumSubRanges 2, but only the first triplet
    h.Device().AddFault(shortReply);
    ULONG low = 0, high = 0;
    ASSERT_EQ(Clock(h, 10)->GetRateRange(&low, &high, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(low, 44100u);
    EXPECT_EQ(high, 48000u);
    EXPECT_EQ(Clock(h, 10)->IsRateSupported(96000), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Clock(h, 10)->IsRateSupported(44100), STATUS_SUCCESS);
}

// wNumSubRanges beyond what a 16-bit wLength can carry is refused after the head read.
TEST(ClockSource, ImpossibleSubrangeCountIsRefused) {
    // 2 + 12 × 5462 = 65546 does not fit in a 16-bit wLength, while 5461 triplets (65534 bytes)
    // would.
    std::vector<sim::RangeTriple> many(5462, sim::RangeTriple{48000, 48000, 0});
    Harness h(ClockDevice(many));
    EXPECT_NE(h.Start(), STATUS_SUCCESS); // the data ranges cannot be built
    // Clears the log so that only the requests from the two calls below are compared.
    h.Device().ClearControlLog();
    ULONG low = 0, high = 0;
    EXPECT_EQ(Clock(h, 10)->GetRateRange(&low, &high, 0, 0xFFFFFFFF), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(Clock(h, 10)->IsRateSupported(48000), STATUS_DEVICE_DATA_ERROR);
    // Each call sends only the 16-byte head read before refusing; wIndex 0x0A00 is clock 10.
    std::vector<Req> expected(2, Req{0xA1, 0x02, 0x0100, 0x0A00, 16, {}});
    EXPECT_EQ(ClassRequests(h.Device()), expected);
}

TEST(ClockSource, CurrentRateAndSetRate) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    h.StartAndConfigure();
    CUSBAudioClock* clock = Clock(h, 41);
    // The order of SET_CUR and GET_CUR in the expected log follows the order of these calls.
    ASSERT_EQ(clock->SetRate(96000), STATUS_SUCCESS);
    ULONG rate = 0;
    ASSERT_EQ(clock->GetCurrentRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);
    EXPECT_EQ(clock->SetRate(12345), STATUS_UNSUCCESSFUL); // the device stalls it
    // 0x21/0x01 is a class SET_CUR carrying the 4-byte rate. The stalled 12345 request is still
    // logged.
    std::vector<Req> expected{{0x21, 0x01, 0x0100, 0x2900, 4, Le32Bytes(96000)},
                              {0xA1, 0x01, 0x0100, 0x2900, 4, {}},
                              {0x21, 0x01, 0x0100, 0x2900, 4, Le32Bytes(12345)}};
    EXPECT_EQ(ClassRequests(h.Device()), expected);
}

TEST(ClockSource, FixedClockIsAskedNotSet) {
    // Frequency control read-only (01b): the rate it runs at is accepted without a
    // SET_CUR, any other rate is refused.
    sim::DeviceSpec spec = ClockDevice({{48000, 48000, 0}}, 0x05);
    // The simulated clock reports 48000 as its current rate.
    spec.behaviour.clocks[0].current = 48000;
    Harness h(spec);
    h.StartAndConfigure();
    CUSBAudioClock* clock = Clock(h, 10);
    EXPECT_EQ(clock->SetRate(48000), STATUS_SUCCESS);
    EXPECT_EQ(clock->SetRate(44100), STATUS_NOT_SUPPORTED);
    // Each SetRate reads the current rate once and sends nothing else.
    std::vector<Req> expected(2, Req{0xA1, 0x01, 0x0100, 0x0A00, 4, {}});
    EXPECT_EQ(ClassRequests(h.Device()), expected);
}

// ---- validity and clock stability --------------------------------------------------------

struct ValidCase {
    const char* name;
    uint8_t controls; // clock source bmControls
    bool deviceValid;
    bool throughSelector; // a one-input selector between terminal and source
    bool stable;
    std::vector<Req> requests;
};

std::ostream& operator<<(std::ostream& os, const ValidCase& c) {
    return os << c.name;
}

class ClockValidity : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ClockValidity, IsClockStable) {
    const ValidCase& c = GetParam();
    // With a selector, both terminals point at selector 20, whose only input is clock 10.
    uint8_t terminalClock = c.throughSelector ? 20 : 10;
    Bytes entities = Cat(
        {ClockSource2(10, c.controls), c.throughSelector ? ClockSelector2(20, {10}) : Bytes{},
         InputTerminal2(1, 0x0101, terminalClock), OutputTerminal2(3, 0x0301, 1, terminalClock)});
    sim::DeviceSpec spec = MakeSpec(Uac2Config(entities));
    sim::ClockBehaviour clock;
    clock.id = 10;
    clock.ranges = {{48000, 48000, 0}};
    clock.valid = c.deviceValid;
    spec.behaviour.clocks.push_back(clock);
    Harness h(spec);
    h.StartAndConfigure();
    // FALSE asks about the playback clock, which is the only one this configuration has.
    EXPECT_EQ(h.Model().IsClockStable(FALSE), c.stable);
    EXPECT_EQ(ClassRequests(h.Device()), c.requests);
    // There is no capture interface, so no capture clock to ask.
    EXPECT_FALSE(h.Model().IsClockStable(TRUE));
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ClockValidity,
    ::testing::Values(
        ValidCase{"valid", 0x07, true, false, true, {{0xA1, 0x01, 0x0200, 0x0A00, 1, {}}}},
        ValidCase{"invalid", 0x07, false, false, false, {{0xA1, 0x01, 0x0200, 0x0A00, 1, {}}}},
        // Validity not readable: valid without asking.
        ValidCase{"not readable", 0x03, false, false, true, {}},
        // One input: the selector is not asked which pin it uses.
        ValidCase{
            "one-input selector", 0x07, true, true, true, {{0xA1, 0x01, 0x0200, 0x0A00, 1, {}}}}),
    [](const ::testing::TestParamInfo<ValidCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p)
            name += isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });

TEST(ClockValidity, ValidityRequestFailureIsNotValid) {
    Harness h(ClockDevice({{48000, 48000, 0}}));
    h.StartAndConfigure();
    sim::FaultRule stall;
    // A stall rule with only wValue set matches the validity read, and a failed read counts as not
    // valid.
    stall.wValue = 0x0200;
    h.Device().AddFault(stall);
    EXPECT_FALSE(h.Model().IsClockStable(FALSE));
}

TEST(ClockValidity, ClassOneIsAlwaysStable) {
    Harness h(LoadFixtureSpec("uac1-headset.dev"));
    h.StartAndConfigure();
    // There are no clock entities in class 1.0, so no request is sent in either direction.
    EXPECT_TRUE(h.Model().IsClockStable(FALSE));
    EXPECT_TRUE(h.Model().IsClockStable(TRUE));
    EXPECT_TRUE(ClassRequests(h.Device()).empty());
}

// ---- clock selector -----------------------------------------------------------------------

TEST(ClockSelector, SetRateWalksThePinsInOrder) {
    Harness h(LoadFixtureSpec("uac2-clock-selector.dev"));
    h.StartAndConfigure();
    // Pin 1 leads to clock 16 and pin 2 to clock 17, as the request log shows.
    CUSBAudioClock* selector = Clock(h, 18);
    ASSERT_EQ(selector->SetRate(96000), STATUS_SUCCESS);
    // A RANGE length of 38 is 2 + 12 × 3, so each clock reports three subranges.
    std::vector<Req> expected{
        // Pin 1: clock 16 has no 96 kHz.
        {0xA1, 0x02, 0x0100, 0x1000, 16, {}},
        {0xA1, 0x02, 0x0100, 0x1000, 38, {}},
        // Pin 2: clock 17 has it; set the clock, then select the pin.
        {0xA1, 0x02, 0x0100, 0x1100, 16, {}},
        {0xA1, 0x02, 0x0100, 0x1100, 38, {}},
        {0x21, 0x01, 0x0100, 0x1100, 4, Le32Bytes(96000)},
        {0x21, 0x01, 0x0100, 0x1200, 1, {2}},
    };
    EXPECT_EQ(ClassRequests(h.Device()), expected);
    EXPECT_EQ(h.Device().SelectorPin(18), 2);

    h.Device().ClearControlLog();
    ULONG rate = 0;
    ASSERT_EQ(selector->GetCurrentRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);
    // The current rate is found by reading the selector's pin first and then that clock's CUR.
    expected = {{0xA1, 0x01, 0x0100, 0x1200, 1, {}}, {0xA1, 0x01, 0x0100, 0x1100, 4, {}}};
    EXPECT_EQ(ClassRequests(h.Device()), expected);

    // 44100 is found on pin 1, so the pin switches back and clock 16 is set.
    ASSERT_EQ(selector->SetRate(44100), STATUS_SUCCESS);
    EXPECT_EQ(h.Device().SelectorPin(18), 1);
    EXPECT_EQ(h.Device().ClockRate(16), 44100u);

    h.Device().ClearControlLog();
    // No pin offers 50000, so only GET requests (0xA1) may appear.
    EXPECT_EQ(selector->SetRate(50000), STATUS_NOT_SUPPORTED);
    for (const Req& r : ClassRequests(h.Device()))
        EXPECT_EQ(r.bmRequestType, 0xA1) << r; // nothing set
}

TEST(ClockSelector, RangeAndSupportCoverEveryPin) {
    Harness h(LoadFixtureSpec("uac2-clock-selector.dev"));
    h.StartAndConfigure();
    CUSBAudioClock* selector = Clock(h, 18);
    ULONG low = 0, high = 0;
    // The range is the union over both pins: 44100 from one clock and 192000 from the other. 32000
    // is in neither.
    ASSERT_EQ(selector->GetRateRange(&low, &high, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(low, 44100u);
    EXPECT_EQ(high, 192000u);
    EXPECT_EQ(selector->IsRateSupported(176400), STATUS_SUCCESS);
    EXPECT_EQ(selector->IsRateSupported(192000), STATUS_SUCCESS);
    EXPECT_EQ(selector->IsRateSupported(32000), STATUS_NOT_SUPPORTED);
}

// A selector that answers with a pin it does not have: refused, not followed.
TEST(ClockSelector, PinOutOfRangeIsRefused) {
    Harness h(LoadFixtureSpec("uac2-clock-selector.dev"));
    h.StartAndConfigure();
    sim::FaultRule zeroBytes;
    zeroBytes.bmRequestType = 0xA1;
    zeroBytes.wIndex = 0x1200;
    zeroBytes.times = -1;
    zeroBytes.action = sim::FaultAction::ShortTransfer;
    zeroBytes.shortLength = 0; // the pin byte never arrives: pin 0
    h.Device().AddFault(zeroBytes);
    ULONG rate = 0;
    EXPECT_EQ(Clock(h, 18)->GetCurrentRate(&rate), STATUS_DEVICE_DATA_ERROR);
    // Pin 0 is not a valid pin, so the selector is invalid and the playback clock is unstable.
    EXPECT_FALSE(Clock(h, 18)->IsValid());
    EXPECT_FALSE(h.Model().IsClockStable(FALSE));
}

// A selector naming a clock that does not exist: its operations fail clearly
// and nothing is set on the device.
TEST(ClockSelector, MissingClockFailsTheOperations) {
    // Input 11 has no descriptor, so pin 2 leads nowhere.
    Bytes entities = Cat({ClockSource2(10), ClockSelector2(20, {10, 11}),
                          InputTerminal2(1, 0x0101, 20), OutputTerminal2(3, 0x0301, 1, 20)});
    Harness h(MakeSpec(Uac2Config(entities)));
    EXPECT_EQ(h.Start(), STATUS_NOT_SUPPORTED); // no rate range for the render data ranges
    CUSBAudioClock* selector = Clock(h, 20);
    ASSERT_NE(selector, nullptr);
    // Clears the log so that only the requests from the selector calls are checked below.
    h.Device().ClearControlLog();
    ULONG low = 0, high = 0;
    EXPECT_EQ(selector->GetRateRange(&low, &high, 0, 0xFFFFFFFF), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(selector->IsRateSupported(48000), STATUS_SUCCESS); // pin 1 answers first
    EXPECT_EQ(selector->IsRateSupported(12345), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(selector->SetRate(12345), STATUS_NOT_SUPPORTED);
    for (const Req& r : ClassRequests(h.Device()))
        EXPECT_EQ(r.bmRequestType, 0xA1) << r;
}

// ---- feature units: control bitmaps ------------------------------------------------------------

struct BitmapCase {
    ULONG channel, control;
    bool get;
    bool has;
};

// Class 2.0: master mute and volume read/write, channel 1 volume read-only,
// channel 2 volume write-only, channel 3 loudness host-programmable.
TEST(FeatureUnitBitmap, ClassTwo) {
    // Class 2.0 uses two bits per control: the low bit means readable and the high bit writable.
    // Loudness is control 9, so 0x3 sits at bits 18–19.
    uint32_t loudness = 0x3u << (2 * 9);
    Bytes entities =
        Cat({ClockSource2(10), InputTerminal2(1, 0x0101, 10),
             FeatureUnit2(2, 1, {0x0F, 0x04, 0x08, loudness}), OutputTerminal2(3, 0x0301, 2, 10)});
    Harness h(MakeSpec(Uac2Config(entities)));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    CUSBAudioCL& m = h.Model();
    CUSBAudioEntity* fu = m.FindEntity(2);
    // The channel count includes the master entry: one master and three channels give 4.
    EXPECT_EQ(m.ChannelCount(fu), 4u);
    // Channel 1's 0x04 sets only bit 2 (volume readable), and channel 2's 0x08 sets only bit 3
    // (volume writable). Channel 4 lies past the count, and controls 15, 16 and 40 are never set.
    const BitmapCase cases[] = {
        {0, 0, true, true},  {0, 0, false, true},  {0, 1, true, true},   {0, 1, false, true},
        {1, 1, true, true},  {1, 1, false, false}, {2, 1, true, false},  {2, 1, false, true},
        {1, 0, true, false}, {3, 9, true, true},   {3, 9, false, true},  {3, 1, true, false},
        {4, 1, true, false}, {0, 15, true, false}, {0, 16, true, false}, {0, 40, false, false},
    };
    for (const BitmapCase& c : cases)
        EXPECT_EQ(m.HasControl(fu, c.channel, c.control, c.get), c.has)
            << "channel " << c.channel << " control " << c.control << (c.get ? " get" : " set");
    EXPECT_TRUE(m.HasControlOnAnyChannel(fu, FU_CONTROL_MUTE));
    EXPECT_TRUE(m.HasControlOnAnyChannel(fu, FU_CONTROL_VOLUME));
    EXPECT_TRUE(m.HasControlOnAnyChannel(fu, FU_CONTROL_LOUDNESS));
    EXPECT_FALSE(m.HasControlOnAnyChannel(fu, FU_CONTROL_BASS));
    // Not a feature unit: no channels, no controls.
    EXPECT_EQ(m.ChannelCount(m.FindEntity(1)), 0u);
    EXPECT_FALSE(m.HasControl(m.FindEntity(1), 0, 0, TRUE));
}

// Class 1.0 with bControlSize 2: master 0x01 0x02 has mute (bit 0) and loudness
// (bit 9) but not volume; channel 1 has volume.
TEST(FeatureUnitBitmap, ClassOne) {
    // Class 1.0 uses one bit per control for both get and set. 0x0201 sets bits 0 and 9, and
    // 0x0002 sets bit 1. Bit 16 lies past the two control bytes.
    Bytes entities = Cat({InputTerminal1(1, 0x0101), FeatureUnit1(2, 1, 2, {0x0201, 0x0002}),
                          OutputTerminal1(3, 0x0301, 2)});
    Bytes body =
        Cat({Interface(0, 0, 0, 1), AcBlock1(entities, {1}), StreamingInterface1(1, 1, false)});
    // The speed is full (highSpeed false) because the device is class 1.0.
    Harness h(MakeSpec(Configuration(body, 2), 0x1234, 0x5678, false));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    CUSBAudioCL& m = h.Model();
    CUSBAudioEntity* fu = m.FindEntity(2);
    EXPECT_EQ(m.ChannelCount(fu), 2u);
    const BitmapCase cases[] = {
        {0, 0, true, true},   {0, 0, false, true},  {0, 9, true, true},  {0, 1, true, false},
        {1, 1, true, true},   {1, 1, false, true},  {1, 0, true, false}, {2, 1, true, false},
        {0, 15, true, false}, {0, 16, true, false},
    };
    for (const BitmapCase& c : cases)
        EXPECT_EQ(m.HasControl(fu, c.channel, c.control, c.get), c.has)
            << "channel " << c.channel << " control " << c.control;
    EXPECT_TRUE(m.HasControlOnAnyChannel(fu, FU_CONTROL_VOLUME));
    EXPECT_FALSE(m.HasControlOnAnyChannel(fu, FU_CONTROL_TREBLE));
}

// ---- feature units: requests -------------------------------------------------------------

struct FeatureCase {
    const char* device;
    UCHAR unit, channel;
    ULONG control;
    bool get;
    UCHAR request;
    USHORT length;
    NTSTATUS status;
    std::vector<Req> sent;
};

std::ostream& operator<<(std::ostream& os, const FeatureCase& c) {
    return os << c.device << " unit " << int(c.unit) << " ch " << int(c.channel) << " control "
              << c.control << " request " << int(c.request) << " length " << c.length;
}

class FeatureRequests : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(FeatureRequests, ValidityAndLayout) {
    const FeatureCase& c = GetParam();
    Harness h(LoadFixtureSpec(c.device));
    h.StartAndConfigure();
    // Eight bytes cover the longest request length in the cases, the 8-byte RANGE block.
    UCHAR buffer[8] = {0};
    EXPECT_EQ(h.Model().FeatureRequest(h.Model().FindEntity(c.unit), c.channel, c.control, c.get,
                                       c.request, buffer, c.length),
              c.status);
    EXPECT_EQ(ClassRequests(h.Device()), c.sent);
}

// In class 2.0, wValue has the control index + 1 in the high byte and the channel in the low byte.
// Request 1 is CUR (1 byte for mute, 2 for volume) and request 2 is RANGE (8 bytes for volume
// only). In class 1.0, get requests 1, 2 and 4 become 0x81, 0x82 and 0x84, and a set becomes 0x01
// carrying the buffer. Any other request code, or a length that does not fit the control, is
// refused before anything is sent.
INSTANTIATE_TEST_SUITE_P(
    Units, FeatureRequests,
    ::testing::Values(
        // Class 2.0 (async DAC, feature unit 10: master mute+volume, per-channel volume).
        FeatureCase{"uac2-async-dac.dev",
                    10,
                    0,
                    0,
                    true,
                    1,
                    1,
                    STATUS_SUCCESS,
                    {{0xA1, 0x01, 0x0100, 0x0A00, 1, {}}}},
        FeatureCase{"uac2-async-dac.dev",
                    10,
                    1,
                    1,
                    true,
                    1,
                    2,
                    STATUS_SUCCESS,
                    {{0xA1, 0x01, 0x0201, 0x0A00, 2, {}}}},
        FeatureCase{"uac2-async-dac.dev",
                    10,
                    0,
                    1,
                    true,
                    2,
                    8,
                    STATUS_SUCCESS,
                    {{0xA1, 0x02, 0x0200, 0x0A00, 8, {}}}},
        FeatureCase{"uac2-async-dac.dev", 10, 0, 0, true, 1, 2, STATUS_NOT_SUPPORTED, {}},
        FeatureCase{"uac2-async-dac.dev", 10, 0, 0, true, 2, 8, STATUS_NOT_SUPPORTED, {}},
        FeatureCase{"uac2-async-dac.dev", 10, 0, 1, true, 2, 2, STATUS_NOT_SUPPORTED, {}},
        FeatureCase{"uac2-async-dac.dev", 10, 0, 1, true, 3, 2, STATUS_NOT_SUPPORTED, {}},
        FeatureCase{"uac2-async-dac.dev", 10, 0, 2, true, 1, 1, STATUS_NOT_SUPPORTED, {}},
        // Channel 1 has no mute; channel 3 does not exist.
        FeatureCase{"uac2-async-dac.dev", 10, 1, 0, true, 1, 1, STATUS_NOT_SUPPORTED, {}},
        FeatureCase{"uac2-async-dac.dev", 10, 3, 1, true, 1, 2, STATUS_NOT_SUPPORTED, {}},
        // Not a feature unit.
        FeatureCase{"uac2-async-dac.dev", 20, 0, 1, true, 1, 2, STATUS_INVALID_PARAMETER, {}},
        // Class 1.0 (headset, feature unit 2: master mute, per-channel volume; unit 5:
        // master mute+volume, bControlSize 1).
        FeatureCase{"uac1-headset.dev",
                    2,
                    0,
                    0,
                    true,
                    1,
                    1,
                    STATUS_SUCCESS,
                    {{0xA1, 0x81, 0x0100, 0x0200, 1, {}}}},
        FeatureCase{"uac1-headset.dev",
                    2,
                    0,
                    0,
                    false,
                    1,
                    1,
                    STATUS_SUCCESS,
                    {{0x21, 0x01, 0x0100, 0x0200, 1, {0}}}},
        FeatureCase{"uac1-headset.dev",
                    2,
                    2,
                    1,
                    true,
                    2,
                    2,
                    STATUS_SUCCESS,
                    {{0xA1, 0x82, 0x0202, 0x0200, 2, {}}}},
        FeatureCase{"uac1-headset.dev",
                    5,
                    0,
                    1,
                    true,
                    4,
                    2,
                    STATUS_SUCCESS,
                    {{0xA1, 0x84, 0x0200, 0x0500, 2, {}}}},
        FeatureCase{"uac1-headset.dev", 5, 0, 1, true, 5, 2, STATUS_NOT_SUPPORTED, {}},
        FeatureCase{"uac1-headset.dev", 5, 0, 1, true, 1, 8, STATUS_NOT_SUPPORTED, {}},
        FeatureCase{"uac1-headset.dev", 2, 0, 1, true, 1, 2, STATUS_NOT_SUPPORTED, {}}));

TEST(Volume, ClassTwoRoundTripAndRange) {
    sim::DeviceSpec spec = LoadFixtureSpec("uac2-async-dac.dev");
    sim::VolumeBehaviour volume;
    volume.unitId = 10;
    volume.min = -0x6000;
    volume.max = 0x0600;
    volume.res = 0x0080;
    spec.behaviour.volumes.push_back(volume);
    Harness h(spec);
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    CUSBAudioEntity* fu = m.FindEntity(10);
    // -2560 is 0xF600, so the SET_CUR payload is 00 F6.
    ASSERT_EQ(m.SetVolume(fu, 1, -2560), STATUS_SUCCESS);
    SHORT value = 0;
    ASSERT_EQ(m.GetVolume(fu, 1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -2560);
    SHORT lo = 0, hi = 0, res = 0;
    // The range comes from one 8-byte RANGE read on the master channel.
    ASSERT_EQ(m.GetVolumeRange(fu, 0, &lo, &hi, &res), STATUS_SUCCESS);
    EXPECT_EQ(lo, -0x6000);
    EXPECT_EQ(hi, 0x0600);
    EXPECT_EQ(res, 0x0080);
    ASSERT_EQ(m.SetMute(fu, 0, 1), STATUS_SUCCESS);
    UCHAR mute = 0;
    ASSERT_EQ(m.GetMute(fu, 0, &mute), STATUS_SUCCESS);
    EXPECT_EQ(mute, 1);
    std::vector<Req> expected{
        {0x21, 0x01, 0x0201, 0x0A00, 2, {0x00, 0xF6}}, {0xA1, 0x01, 0x0201, 0x0A00, 2, {}},
        {0xA1, 0x02, 0x0200, 0x0A00, 8, {}},           {0x21, 0x01, 0x0100, 0x0A00, 1, {1}},
        {0xA1, 0x01, 0x0100, 0x0A00, 1, {}},
    };
    EXPECT_EQ(ClassRequests(h.Device()), expected);

    // A null entity is refused before any request is sent.
    EXPECT_EQ(m.SetVolume(nullptr, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m.GetMute(nullptr, 0, &mute), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m.GetVolumeRange(nullptr, 0, &lo, &hi, &res), STATUS_INVALID_PARAMETER);
}

TEST(Volume, ClassOneRangeTakesThreeRequests) {
    Harness h(LoadFixtureSpec("uac1-headset.dev"));
    h.StartAndConfigure();
    SHORT lo = 0, hi = 0, res = 0;
    ASSERT_EQ(h.Model().GetVolumeRange(h.Model().FindEntity(2), 1, &lo, &hi, &res), STATUS_SUCCESS);
    // In class 1.0 the range is built from GET_MIN, GET_MAX and GET_RES, each 2 bytes, on the
    // given channel.
    EXPECT_EQ(lo, -11520);
    EXPECT_EQ(hi, 0);
    EXPECT_EQ(res, 384);
    std::vector<Req> expected{{0xA1, 0x82, 0x0201, 0x0200, 2, {}},
                              {0xA1, 0x83, 0x0201, 0x0200, 2, {}},
                              {0xA1, 0x84, 0x0201, 0x0200, 2, {}}};
    EXPECT_EQ(ClassRequests(h.Device()), expected);

    // The first failure ends the sequence.
    h.Device().ClearControlLog();
    sim::FaultRule stall;
    // A stall on GET_MAX stops the sequence, so only MIN and the stalled MAX are logged and RES is
    // never sent.
    stall.bRequest = 0x83;
    h.Device().AddFault(stall);
    EXPECT_EQ(h.Model().GetVolumeRange(h.Model().FindEntity(2), 1, &lo, &hi, &res),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ClassRequests(h.Device()).size(), 2u);
}

// A volume range the callers could not step through is refused.
TEST(Volume, UnusableRangeIsRefused) {
    // max below min is refused. A zero resolution is refused over a span but accepted when min
    // equals max.
    struct Case {
        int16_t min, max, res;
        NTSTATUS status;
    } cases[] = {
        {-100, 0, 1, STATUS_SUCCESS},
        {0, -100, 1, STATUS_DEVICE_DATA_ERROR},
        {-100, 0, 0, STATUS_DEVICE_DATA_ERROR},
        {-100, -100, 0, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        sim::DeviceSpec spec = LoadFixtureSpec("uac2-async-dac.dev");
        sim::VolumeBehaviour volume;
        volume.unitId = 10;
        volume.min = c.min;
        volume.max = c.max;
        volume.res = c.res;
        spec.behaviour.volumes.push_back(volume);
        Harness h(spec);
        h.StartAndConfigure();
        SHORT lo = 1, hi = 1, res = 1;
        EXPECT_EQ(h.Model().GetVolumeRange(h.Model().FindEntity(10), 0, &lo, &hi, &res), c.status)
            << c.min << " " << c.max << " " << c.res;
    }
}

// ---- vendor value ------------------------------------------------------------------------------

TEST(VendorValue, StopsAtTheFirstStallAndResendsWhatWasStored) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    h.StartAndConfigure();
    CUSBAudioCL& m = h.Model();
    // Each value goes as a vendor request (0x41) with wValue = value, wIndex = interface number
    // and no data, interface 1 first and then interface 2.
    ASSERT_EQ(m.SendVendorValue(3), STATUS_SUCCESS);
    sim::FaultRule stall;
    stall.bmRequestType = 0x41;
    stall.wIndex = 2;
    h.Device().AddFault(stall);
    // Interface 1 takes 7, but the stall on interface 2 ends the call there, so that interface
    // keeps 3.
    EXPECT_EQ(m.SendVendorValue(7), STATUS_UNSUCCESSFUL);
    std::vector<USHORT> values;
    // The streaming interfaces are walked in list order, interface 1 first.
    for (StreamingInterface* si = m.streamingInterfaces; si; si = si->next)
        values.push_back(si->vendorValue);
    EXPECT_EQ(values, (std::vector<USHORT>{7, 3}));
    // The resend sends each interface its own stored value, 7 to interface 1 and 3 to interface 2,
    // and the log shows it got through this time.
    ASSERT_EQ(m.ResendVendorValue(), STATUS_SUCCESS);
    std::vector<Req> expected{
        {0x41, 0x00, 3, 1, 0, {}}, {0x41, 0x00, 3, 2, 0, {}}, {0x41, 0x00, 7, 1, 0, {}},
        {0x41, 0x00, 7, 2, 0, {}}, {0x41, 0x00, 7, 1, 0, {}}, {0x41, 0x00, 3, 2, 0, {}},
    };
    EXPECT_EQ(ClassRequests(h.Device()), expected);
}

// ---- class 1.0 endpoint sampling frequency
// ---------------------------------------------------------

TEST(EndpointSamplingRate, SetAndReadBack) {
    Harness h(LoadFixtureSpec("uac1-headset.dev"));
    h.StartAndConfigure();
    // The endpoint answers once a setting that holds it is selected.
    ASSERT_EQ(h.Model().SelectAlternate(1, 1), STATUS_SUCCESS);
    // 0x22 is a class request to an endpoint; wIndex 0x0001 is endpoint 0x01. 44100 is sent as 3
    // bytes: 44 AC 00.
    ASSERT_EQ(h.Model().SetEndpointSamplingRate(0x01, 44100), STATUS_SUCCESS);
    ULONG rate = 0;
    ASSERT_EQ(h.Model().GetEndpointSamplingRate(0x01, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    std::vector<Req> expected{{0x22, 0x01, 0x0100, 0x0001, 3, {0x44, 0xAC, 0x00}},
                              {0xA2, 0x81, 0x0100, 0x0001, 3, {}}};
    EXPECT_EQ(ClassRequests(h.Device()), expected);
    // A null output pointer is refused.
    EXPECT_EQ(h.Model().GetEndpointSamplingRate(0x01, nullptr), STATUS_INVALID_PARAMETER);
}

} // namespace
