// Streaming-interface enumeration, the data ranges built from it, the stream
// capabilities and the rate-range intersection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices.h"
#include "tests/support/fixtures.h"

namespace formats_test {
namespace {

// Only the low byte is printed, as two uppercase hex digits; an 8-byte buffer holds that and the
// terminator.
std::string Hex2(unsigned v) {
    char text[8];
    snprintf(text, sizeof(text), "%02X", v & 0xFF);
    return text;
}

// "alt:data/feedback" for every setting with a data endpoint, e.g. "1:01/81 2:01/-".
std::string Endpoints(const StreamingInterface* si) {
    // Settings without a data endpoint are skipped, so a zero-endpoint alternate 0 never appears.
    // The printed number is the index into alts, which the expectations read as the alternate
    // setting.
    std::string out;
    for (ULONG i = 0; i < si->altCount; i++) {
        const AltSetting& a = si->alts[i];
        if (!a.dataEndpoint) {
            continue;
        }
        // A space goes only between entries, so one setting gives "1:01/-" with no leading space.
        out += (out.empty() ? "" : " ") + std::to_string(i) + ":" +
               Hex2(a.dataEndpoint->bEndpointAddress) + "/" +
               (a.feedbackEndpoint ? Hex2(a.feedbackEndpoint->bEndpointAddress) : "-");
    }
    return out;
}

// One streaming interface as the model should list it, in list order. terminal is the id of the
// linked terminal, and endpoints uses the Endpoints() text form.
struct ExpectedInterface {
    int number;
    bool isInput;
    ULONG altCount;
    LONG terminal;
    std::string endpoints;
};

// A fixture file name, its streaming interfaces in the model's list order, and the interface
// numbers expected for render and capture.
struct EnumCase {
    const char* fixture;
    std::vector<ExpectedInterface> interfaces;
    int render; // interface number, -1 when none
    int capture;
};

TEST(Enumeration, FixturesListTheirStreamingInterfaces) {
    const EnumCase cases[] = {
        {"uac2-async-dac.dev",
         {{1, false, 4, 1, "1:01/81 2:01/81 3:01/81"}, {2, true, 2, 22, "1:82/-"}},
         1,
         2},
        {"uac1-headset.dev", {{1, false, 2, 1, "1:01/-"}, {2, true, 2, 6, "1:82/-"}}, 1, 2},
        {"uac1-synch-dac.dev", {{1, false, 3, 1, "1:01/81 2:01/81"}}, 1, -1},
        {"uac2-implicit-duplex.dev", {{1, false, 2, 1, "1:01/-"}, {2, true, 2, 6, "1:81/-"}}, 1, 2},
        {"uac2-capture-only.dev", {{1, true, 2, 3, "1:81/-"}}, -1, 1},
        {"quirk-1686-00dd.dev", {{1, false, 3, 1, "1:01/81 2:01/81"}}, 1, -1},
        {"uac2-clock-selector.dev", {{1, false, 2, 1, "1:01/81"}}, 1, -1},
    };
    for (const EnumCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        // A fresh harness per fixture, so each case starts from a new device and the pool check in
        // ~Harness runs once per fixture.
        Harness h(LoadFixtureSpec(c.fixture));
        ASSERT_EQ(h.Start(), STATUS_SUCCESS);
        CUSBAudioCL& m = h.Model();
        // An ASSERT here returns from the whole test, so a mismatch in one fixture also skips the
        // fixtures after it.
        ASSERT_EQ(m.streamingCount, LONG(c.interfaces.size()));
        const StreamingInterface* si = m.streamingInterfaces;
        for (const ExpectedInterface& e : c.interfaces) {
            ASSERT_NE(si, nullptr);
            SCOPED_TRACE(e.number);
            EXPECT_EQ(si->interfaceNumber, e.number);
            EXPECT_EQ(bool(si->isInput), e.isInput);
            EXPECT_EQ(si->altCount, e.altCount);
            // Start alone must leave every interface at alternate 0.
            EXPECT_EQ(si->currentAlt, 0u);
            ASSERT_NE(si->terminal, nullptr);
            EXPECT_EQ(si->terminal->GetId(), e.terminal);
            EXPECT_EQ(Endpoints(si), e.endpoints);
            // One data range per alternate setting, alternate 0 included; ExpectRanges checks that
            // entry 0 is null.
            EXPECT_EQ(si->dataRangeCount, e.altCount);
            si = si->next;
        }
        // The list must end exactly after the expected interfaces, with no extra entries.
        EXPECT_EQ(si, nullptr);
        // -1 stands for "no interface chosen", matching the -1 entries in the case table.
        EXPECT_EQ(m.render ? int(m.render->interfaceNumber) : -1, c.render);
        EXPECT_EQ(m.capture ? int(m.capture->interfaceNumber) : -1, c.capture);
    }
}

TEST(Enumeration, ConfigureLeavesEverySettingZeroWithoutPipes) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    // Configure as well must leave every interface at alternate 0 with no pipes, and the simulated
    // device must agree for each one.
    h.StartAndConfigure();
    for (StreamingInterface* si = h.Model().streamingInterfaces; si; si = si->next) {
        EXPECT_EQ(si->currentAlt, 0u);
        EXPECT_EQ(si->dataPipe, nullptr);
        EXPECT_EQ(si->feedbackPipe, nullptr);
        EXPECT_EQ(h.Device().CurrentAlternate(si->interfaceNumber), 0);
    }
}

// The walk ends at the first interface number that is not audio streaming: a MIDI
// interface after the audio ones is not listed, and neither is anything after it.
TEST(Enumeration, StopsAtTheFirstNonStreamingInterface) {
    // Interfaces 1 and 3 are audio streaming; interface 2 between them has subclass 3, so the walk
    // stops there.
    Bytes streaming = Cat({
        Interface(1, 0, 0),
        Setting2(1, 1, kRenderTerminal, 2, 2, 16, {Endpoint(0x01, 0x05, 196, 1)}),
        Interface(2, 0, 0, 3), // MIDI streaming
        Interface(3, 0, 0),
        Setting2(3, 1, kCaptureTerminal, 2, 2, 16, {Endpoint(0x82, 0x05, 196, 1)}),
    });
    // Four interfaces: control interface 0 plus the three streaming-side ones.
    Harness h(Uac2Device(false, streaming, 4));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    EXPECT_EQ(h.Model().streamingCount, 1);
    EXPECT_NE(h.Interface(1), nullptr);
    EXPECT_EQ(h.Interface(3), nullptr);
    // The capture setting sits on interface 3, behind the stop, so no capture direction is chosen.
    EXPECT_EQ(h.Model().capture, nullptr);
}

// ---- data ranges ------------------------------------------------------------------

KSDATARANGE_AUDIO Range(const GUID& subFormat, ULONG channels, ULONG bits, ULONG minRate,
                        ULONG maxRate) {
    // Expected entries are zeroed first, because the comparison is memcmp. Padding and the fields
    // left unset (Flags, SampleSize) must match the model's zeros byte for byte.
    KSDATARANGE_AUDIO r;
    memset(&r, 0, sizeof(r));
    r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = subFormat;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = bits;
    r.MaximumBitsPerSample = bits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

// An all-zero entry is what the model leaves for a setting whose format it does not describe.
KSDATARANGE_AUDIO Zero() {
    KSDATARANGE_AUDIO r;
    memset(&r, 0, sizeof(r));
    return r;
}

// A value-initialized GUID, expected as SubFormat where a setting's format maps to no subtype.
const GUID kNoSubFormat = {};

// The text shown on a mismatch. Only Data1 of the subformat is printed, so GUIDs differing past
// Data1 print alike even though memcmp tells them apart.
std::string Describe(const KSDATARANGE_AUDIO& r) {
    char text[160];
    snprintf(text, sizeof(text), "size %u flags %u sample %u sub %08X ch %u bits %u-%u rate %u-%u",
             r.DataRange.FormatSize, r.DataRange.Flags, r.DataRange.SampleSize,
             r.DataRange.SubFormat.Data1, r.MaximumChannels, r.MinimumBitsPerSample,
             r.MaximumBitsPerSample, r.MinimumSampleFrequency, r.MaximumSampleFrequency);
    return text;
}

// Whole entries compared byte for byte; entry 0 is always null.
void ExpectRanges(const StreamingInterface* si, const std::vector<KSDATARANGE_AUDIO>& expected) {
    // ASSERTs in this helper return only from the helper; the calling test goes on.
    ASSERT_NE(si, nullptr);
    // The count includes the null entry 0, so N settings with endpoints give N + 1.
    ASSERT_EQ(si->dataRangeCount, expected.size() + 1);
    ASSERT_NE(si->dataRanges, nullptr);
    EXPECT_EQ(si->dataRanges[0], nullptr);
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE("setting " + std::to_string(i + 1));
        ASSERT_NE(si->dataRanges[i + 1], nullptr);
        EXPECT_EQ(memcmp(si->dataRanges[i + 1], &expected[i], sizeof(KSDATARANGE_AUDIO)), 0)
            << "got      " << Describe(*si->dataRanges[i + 1]) << "\nexpected "
            << Describe(expected[i]);
    }
}

// The memcmp in ExpectRanges relies on this size.
TEST(DataRanges, SizeOfTheAudioRange) {
    EXPECT_EQ(sizeof(KSDATARANGE_AUDIO), 88u);
}

// The fixture's render settings all get the clock's full range, 44100 to 384000, whatever each
// setting carries.
TEST(DataRanges, Class2RatesComeFromTheClock) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    // Setting 3 carries DSD as raw data: format type I without a PCM bit.
    ExpectRanges(h.Model().render, {Range(KSDATAFORMAT_SUBTYPE_PCM, 2, 24, 44100, 384000),
                                    Range(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 44100, 384000),
                                    Range(kNoSubFormat, 2, 32, 44100, 384000)});
    // The capture interface shares the same clock range.
    ExpectRanges(h.Model().capture, {Range(KSDATAFORMAT_SUBTYPE_PCM, 2, 24, 44100, 384000)});
}

// The formats bitmap picks the subformat: 0x02 PCM, 0x04 float, 0x08 A-law and 0x10 mu-law. With
// both PCM and float set (0x05), PCM is expected. The bit depth comes from the resolution.
TEST(DataRanges, Class2SubFormatsFromTheFormatBits) {
    Bytes streaming = Cat({
        Interface(1, 0, 0),
        Setting2(1, 1, kRenderTerminal, 2, 1, 8, {Endpoint(0x01, 0x05, 196, 1)}, 0x02),  // PCM8
        Setting2(1, 2, kRenderTerminal, 2, 4, 32, {Endpoint(0x01, 0x05, 392, 1)}, 0x04), // float
        Setting2(1, 3, kRenderTerminal, 1, 1, 8, {Endpoint(0x01, 0x05, 98, 1)}, 0x08),   // A-law
        Setting2(1, 4, kRenderTerminal, 1, 1, 8, {Endpoint(0x01, 0x05, 98, 1)}, 0x10),   // mu-law
        Setting2(1, 5, kRenderTerminal, 2, 2, 16, {Endpoint(0x01, 0x05, 196, 1)},
                 0x05), // PCM+float
        // AS_GENERAL announcing format type III: its entry stays empty.
        Cat({Interface(1, 6, 1), AsGeneral2(kRenderTerminal, 2, 1, 3), FormatType2(2, 16),
             Endpoint(0x01, 0x05, 196, 1)}),
    });
    // Clock ranges are given as min, max and resolution triples. The rate expected for every
    // setting is the lowest minimum to the highest maximum, 8000 to 96000.
    Harness h(Uac2Device(false, streaming, 2, {{8000, 48000, 1}, {96000, 96000, 0}}));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    // The final Zero() is the setting whose AS_GENERAL announces format type 3.
    ExpectRanges(h.Model().render, {Range(KSDATAFORMAT_SUBTYPE_PCM, 2, 8, 8000, 96000),
                                    Range(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 32, 8000, 96000),
                                    Range(KSDATAFORMAT_SUBTYPE_ALAW, 1, 8, 8000, 96000),
                                    Range(KSDATAFORMAT_SUBTYPE_MULAW, 1, 8, 8000, 96000),
                                    Range(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 8000, 96000), Zero()});
}

// A hand-built twelve-byte type II descriptor, used with tag 0x1001, where the model is expected
// to leave the entry empty.
Bytes FormatTypeII() {
    // bFormatType 2: wMaxBitRate, wSamplesPerFrame, one discrete rate.
    return Desc({0x24, 0x02, 0x02, 0x80, 0x01, 0x00, 0x06, 0x01, 0x80, 0xBB, 0x00});
}

TEST(DataRanges, Class1FormatTagsAndRateTables) {
    Bytes streaming = Cat({
        Interface(1, 0, 0),
        Setting1(1, 1, kRenderTerminal, 1, FormatType1(2, 2, 16, {48000, 32000, 44100}),
                 {Endpoint1(0x01, 0x09, 192, 1)}),
        Setting1(1, 2, kRenderTerminal, 1, FormatType1(2, 3, 24, {8000, 96000}, true),
                 {Endpoint1(0x01, 0x09, 576, 1)}),
        Setting1(1, 3, kRenderTerminal, 3, FormatType1(2, 4, 32, {48000}),
                 {Endpoint1(0x01, 0x09, 384, 1)}),
        Setting1(1, 4, kRenderTerminal, 2, FormatType1(1, 1, 8, {22050, 11025}),
                 {Endpoint1(0x01, 0x09, 23, 1)}),
        Setting1(1, 5, kRenderTerminal, 4, FormatType1(1, 1, 8, {8000}),
                 {Endpoint1(0x01, 0x09, 8, 1)}),
        Setting1(1, 6, kRenderTerminal, 5, FormatType1(1, 1, 8, {8000}),
                 {Endpoint1(0x01, 0x09, 8, 1)}),
        Setting1(1, 7, kRenderTerminal, 0x1001, FormatTypeII(), {Endpoint1(0x01, 0x09, 8, 1)}),
        Setting1(1, 8, kRenderTerminal, 0x7777, FormatType1(2, 2, 16, {48000}),
                 {Endpoint1(0x01, 0x09, 192, 1)}),
    });
    Harness h(Uac1Device(false, streaming, 2));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    // A discrete table gives its lowest and highest rates in any order: {48000, 32000, 44100}
    // gives 32000 to 48000. The continuous setting gives its two bounds.
    ExpectRanges(h.Model().render, {Range(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 32000, 48000),
                                    Range(KSDATAFORMAT_SUBTYPE_PCM, 2, 24, 8000, 96000),
                                    Range(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 32, 48000, 48000),
                                    Range(KSDATAFORMAT_SUBTYPE_PCM, 1, 8, 11025, 22050),
                                    Range(KSDATAFORMAT_SUBTYPE_ALAW, 1, 8, 8000, 8000),
                                    Range(KSDATAFORMAT_SUBTYPE_MULAW, 1, 8, 8000, 8000), Zero(),
                                    Range(kNoSubFormat, 2, 16, 48000, 48000)});
}

// ---- capabilities ---------------------------------------------------------------------

struct Capabilities {
    // The status and five outputs of GetStreamCapabilities, compared as one value so a failure
    // prints all of them.
    NTSTATUS status;
    ULONG maxChannels, minBits, maxBits, minRate, maxRate;
    bool operator==(const Capabilities& o) const {
        return status == o.status && maxChannels == o.maxChannels && minBits == o.minBits &&
               maxBits == o.maxBits && minRate == o.minRate && maxRate == o.maxRate;
    }
};

// The status is printed in hex and the rest in decimal.
std::ostream& operator<<(std::ostream& os, const Capabilities& c) {
    return os << std::hex << c.status << std::dec << " ch " << c.maxChannels << " bits "
              << c.minBits << "-" << c.maxBits << " rate " << c.minRate << "-" << c.maxRate;
}

// Each case is one fixture and one direction. A direction the device lacks must fail with every
// output written as 0.
TEST(Capabilities, PerDirection) {
    struct Case {
        const char* fixture;
        bool isInput;
        Capabilities expected;
    } cases[] = {
        // Container sizes, not resolutions: 24 bits in 4 bytes counts as 32.
        {"uac2-async-dac.dev", false, {STATUS_SUCCESS, 2, 16, 32, 44100, 384000}},
        {"uac2-async-dac.dev", true, {STATUS_SUCCESS, 2, 32, 32, 44100, 384000}},
        {"uac1-headset.dev", false, {STATUS_SUCCESS, 2, 16, 16, 44100, 48000}},
        {"uac1-headset.dev", true, {STATUS_SUCCESS, 1, 16, 16, 16000, 48000}},
        {"uac1-synch-dac.dev", false, {STATUS_SUCCESS, 2, 16, 24, 8000, 96000}},
        {"uac1-synch-dac.dev", true, {STATUS_INVALID_PARAMETER, 0, 0, 0, 0, 0}},
        {"uac2-capture-only.dev", false, {STATUS_INVALID_PARAMETER, 0, 0, 0, 0, 0}},
        {"uac2-capture-only.dev", true, {STATUS_SUCCESS, 2, 32, 32, 48000, 48000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.isInput ? " capture" : " render"));
        Harness h(LoadFixtureSpec(c.fixture));
        ASSERT_EQ(h.Start(), STATUS_SUCCESS);
        Capabilities got;
        // The sentinel shows which outputs the model writes; the failing cases expect 0, not
        // 0xDEAD, so outputs are cleared on failure too.
        got.maxChannels = got.minBits = got.maxBits = got.minRate = got.maxRate = 0xDEAD;
        got.status = h.Model().GetStreamCapabilities(c.isInput, &got.maxChannels, &got.minBits,
                                                     &got.maxBits, &got.minRate, &got.maxRate);
        EXPECT_EQ(got, c.expected);
    }
}

// ---- rate-range intersection --------------------------------------------------------

TEST(IntersectRateRange, Class1CandidatesInsideTheLimits) {
    // Setting 1 has the discrete rates 32000, 44100 and 48000; setting 2 has the continuous range
    // 8000 to 96000.
    Bytes streaming = Cat({
        Interface(1, 0, 0),
        Setting1(1, 1, kRenderTerminal, 1, FormatType1(2, 2, 16, {32000, 44100, 48000}),
                 {Endpoint1(0x01, 0x09, 192, 1)}),
        Setting1(1, 2, kRenderTerminal, 1, FormatType1(2, 3, 24, {8000, 96000}, true),
                 {Endpoint1(0x01, 0x09, 576, 1)}),
    });
    Harness h(Uac1Device(false, streaming, 2));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    // Example, 8000..40000: the continuous lower bound 8000 is inside, and 32000 is the highest
    // discrete rate inside, so the result is 8000 to 32000.
    struct Case {
        ULONG low, high, expectedLow, expectedHigh;
    } cases[] = {
        {0, 0xFFFFFFFF, 8000, 96000},
        // A continuous range offers only its bounds.
        {40000, 50000, 44100, 48000},
        {44100, 44100, 44100, 44100},
        {8000, 40000, 8000, 32000},
        // Nothing inside: the bounds come back crossed, low above high.
        {100000, 200000, 200000, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
        ULONG low = c.low, high = c.high;
        EXPECT_EQ(h.Model().IntersectRateRange(false, &low, &high), STATUS_SUCCESS);
        EXPECT_EQ(low, c.expectedLow);
        EXPECT_EQ(high, c.expectedHigh);
    }
    // A null pointer for either bound still succeeds and leaves the other bound as it was.
    ULONG low = 1;
    EXPECT_EQ(h.Model().IntersectRateRange(false, &low, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(h.Model().IntersectRateRange(false, nullptr, &low), STATUS_SUCCESS);
    EXPECT_EQ(low, 1u);
    ULONG high = 2;
    // This device has no capture direction, so the input side fails.
    EXPECT_EQ(h.Model().IntersectRateRange(true, &low, &high), STATUS_INVALID_PARAMETER);
}

TEST(IntersectRateRange, Class1OtherFormatTypeFailsButStillNarrows) {
    Bytes streaming = Cat({
        Interface(1, 0, 0),
        Setting1(1, 1, kRenderTerminal, 0x1001, FormatTypeII(), {Endpoint1(0x01, 0x09, 8, 1)}),
        Setting1(1, 2, kRenderTerminal, 1, FormatType1(2, 2, 16, {44100, 48000}),
                 {Endpoint1(0x01, 0x09, 192, 1)}),
    });
    Harness h(Uac1Device(false, streaming, 2));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    ULONG low = 0, high = 0xFFFFFFFF;
    EXPECT_EQ(h.Model().IntersectRateRange(false, &low, &high), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(low, 44100u);
    EXPECT_EQ(high, 48000u);
}

// Clock 41 is the fixture's clock id. The model first reads the 16-byte head, then all 8
// subranges: 2 + 12 * 8 = 98 bytes.
TEST(IntersectRateRange, Class2AsksTheClock) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    h.StartAndConfigure();
    ULONG low = 0, high = 0xFFFFFFFF;
    EXPECT_EQ(h.Model().IntersectRateRange(false, &low, &high), STATUS_SUCCESS);
    EXPECT_EQ(low, 44100u);
    EXPECT_EQ(high, 384000u);
    EXPECT_EQ(Requests(h.Device()), (std::vector<Req>{ClockRangeHead(41), ClockRange(41, 8)}));
}

} // namespace
} // namespace formats_test
