// The audio-class model: start and configure on the shipped fixtures, the
// refusals, the device quirks, the DSD tag and descriptor sets that lie.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/descriptors.h"
#include "tests/support/fixtures.h"
#include "tests/support/model_harness.h"

using namespace ta_test;

namespace {

// The entity graph as the model linked it: names in list order, "<source"
// from the resolved source link, "@clock" from the resolved clock link, and the
// pins of a clock selector.
std::string DescribeGraph(CUSBAudioCL& model) {
    std::string out;
    for (CUSBAudioEntity* e = model.entities; e; e = e->next) {
        char name[32];
        EXPECT_EQ(e->GetName(name, sizeof(name)), STATUS_SUCCESS);
        if (!out.empty())
            out += " ";
        out += name;
        switch (e->GetSubtype()) {
        case AC_OUTPUT_TERMINAL: {
            auto* ot = static_cast<CUSBAudioOutputTerminal*>(e);
            out += "<" + (ot->source ? std::to_string(ot->source->GetId()) : std::string("?"));
            if (ot->clock)
                out += "@" + std::to_string(ot->clock->GetId());
            break;
        }
        case AC_INPUT_TERMINAL: {
            auto* it = static_cast<CUSBAudioInputTerminal*>(e);
            if (it->clock)
                out += "@" + std::to_string(it->clock->GetId());
            break;
        }
        case AC_FEATURE_UNIT: {
            auto* fu = static_cast<CUSBAudioFeatureUnit*>(e);
            out += "<" + (fu->source ? std::to_string(fu->source->GetId()) : std::string("?"));
            break;
        }
        case AC2_CLOCK_SELECTOR: {
            auto* sel = static_cast<CUSBAudioClockSelector*>(e);
            for (ULONG pin = 0; pin < sel->InputPins(); ++pin)
                out += (pin ? "," : "<") + std::to_string(sel->GetSourceId(pin));
            break;
        }
        default:
            break;
        }
    }
    return out;
}

struct FixtureCase {
    const char* file;
    NTSTATUS start;
    bool uac2;
    bool dsd;
    const char* graph;
    int renderInterface; // -1: none
    int captureInterface;
};

std::ostream& operator<<(std::ostream& os, const FixtureCase& c) {
    return os << c.file;
}

class FixtureStart : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureStart, StartsConfiguresAndLinksTheGraph) {
    const FixtureCase& c = GetParam();
    sim::DeviceSpec spec = LoadFixtureSpec(c.file);
    Harness h(spec);
    ASSERT_EQ(h.Start(), c.start);
    CUSBAudioCL& m = h.Model();
    EXPECT_EQ(m.IsUac2(), c.uac2);
    EXPECT_EQ(m.IsDsd(), c.dsd);
    EXPECT_EQ(DescribeGraph(m), c.graph);
    if (!NT_SUCCESS(c.start))
        return;

    EXPECT_EQ(m.render ? m.render->interfaceNumber : -1, c.renderInterface);
    EXPECT_EQ(m.capture ? m.capture->interfaceNumber : -1, c.captureInterface);
    for (StreamingInterface* si = m.streamingInterfaces; si; si = si->next) {
        ASSERT_NE(si->terminal, nullptr);
        EXPECT_TRUE(m.IsTerminal(si->terminal));
    }

    ASSERT_EQ(m.Configure(), STATUS_SUCCESS);
    for (StreamingInterface* si = m.streamingInterfaces; si; si = si->next) {
        EXPECT_EQ(si->currentAlt, 0u);
        EXPECT_EQ(si->dataPipe, nullptr); // setting 0 has no endpoints
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FixtureStart,
    ::testing::Values(
        FixtureCase{"uac2-async-dac.dev", STATUS_SUCCESS, true, true,
                    "ClockSource(41) IT(1)@41 Feature(10)<1 OT(20)<10@41 IT(2)@41 OT(22)<2@41", 1,
                    2},
        FixtureCase{"uac2-implicit-duplex.dev", STATUS_SUCCESS, true, false,
                    "ClockSource(40) IT(1)@40 OT(3)<1@40 IT(4)@40 OT(6)<4@40", 1, 2},
        FixtureCase{"uac2-clock-selector.dev", STATUS_SUCCESS, true, false,
                    "ClockSource(16) ClockSource(17) ClockSelector(18)<16,17 IT(1)@18 "
                    "Feature(2)<1 OT(3)<2@18",
                    1, -1},
        FixtureCase{"uac2-capture-only.dev", STATUS_SUCCESS, true, false,
                    "ClockSource(12) IT(1)@12 Feature(2)<1 OT(3)<2@12", -1, 1},
        FixtureCase{"uac1-headset.dev", STATUS_SUCCESS, false, false,
                    "IT(1) Feature(2)<1 OT(3)<2 IT(4) Feature(5)<4 OT(6)<5", 1, 2},
        FixtureCase{"uac1-synch-dac.dev", STATUS_SUCCESS, false, false,
                    "IT(1) Feature(2)<1 OT(3)<2", 1, -1},
        // The processing unit is the last entity: its refusal is the parse's result.
        FixtureCase{"uac1-processing-unit.dev", STATUS_NOT_IMPLEMENTED, false, false,
                    "IT(1) Feature(2)<1 OT(3)<2 Processing(4)", -1, -1},
        FixtureCase{"quirk-1686-00dd.dev", STATUS_SUCCESS, true, false,
                    "ClockSource(5) IT(1)@5 Feature(2)<1 OT(3)<2@5", 1, -1}));

// ---- refusals and descriptor sets that lie ------------------------------------------------

Bytes Uac1Config(const Bytes& entities, uint8_t terminalLink = 1) {
    Bytes body = Cat({Interface(0, 0, 0, 1), AcBlock1(entities, {1}),
                      StreamingInterface1(1, terminalLink, false)});
    return Configuration(body, 2);
}

Bytes Uac1Entities() {
    return Cat(
        {InputTerminal1(1, 0x0101), FeatureUnit1(2, 1, 1, {0x03}), OutputTerminal1(3, 0x0301, 2)});
}

Bytes WithUnit2(uint8_t subtype) {
    return Uac2Config(Cat({Uac2PlaybackEntities(), Unit(subtype, 7, 2)}));
}
Bytes WithUnit1(uint8_t subtype) {
    return Uac1Config(Cat({Uac1Entities(), Unit(subtype, 7, 2)}));
}

// A chain of feature units 2 .. 2 + n - 1, each fed by the one before, ending at OT 3.
Bytes FeatureChain(int n) {
    Bytes e = Cat({ClockSource2(10), InputTerminal2(1, 0x0101, 10)});
    uint8_t source = 1;
    for (int i = 0; i < n; ++i) {
        uint8_t id = uint8_t(100 + i);
        e = Cat({e, FeatureUnit2(id, source, {0x0F})});
        source = id;
    }
    return Uac2Config(Cat({e, OutputTerminal2(3, 0x0301, source, 10)}));
}

struct RefusalCase {
    const char* name;
    Bytes configuration;
    NTSTATUS start;
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c) {
    return os << c.name;
}

std::vector<RefusalCase> RefusalCases() {
    Bytes noHeader = Configuration(
        Cat({Interface(0, 0, 0, 1), Uac2PlaybackEntities(), StreamingInterface2(1, 1, false)}), 2);
    // The AC header's wTotalLength runs 40 bytes into interface 1.
    Bytes longHeader =
        Configuration(Cat({Interface(0, 0, 0, 1), AcBlock2(Uac2PlaybackEntities(), 0x01, 40),
                           StreamingInterface2(1, 1, false)}),
                      2);
    Bytes noAsGeneral = Configuration(
        Cat({Interface(0, 0, 0, 1), AcBlock2(Uac2PlaybackEntities()), Interface(1, 0, 0, 2),
             Interface(1, 1, 1, 2), FormatType2(4, 24), Endpoint(0x01, 0x05, 1024, 1)}),
        2);
    Bytes shortSelector =
        Uac2Config(Cat({ClockSource2(10), Desc({0x24, 0x0B, 20, 5, 10, 10, 0x03, 0}),
                        InputTerminal2(1, 0x0101, 20), OutputTerminal2(3, 0x0301, 1, 20)}));
    Bytes shortIt = Uac2Config(Cat({ClockSource2(10), Desc({0x24, 0x02, 1, 0x01, 0x01, 0, 10}),
                                    OutputTerminal2(3, 0x0301, 1, 10)}));

    return {
        {"typical class 2.0 playback", Uac2Config(Uac2PlaybackEntities()), STATUS_SUCCESS},
        {"typical class 1.0 playback", Uac1Config(Uac1Entities()), STATUS_SUCCESS},
        // Processing units: refused by their Resolve, which only counts when last.
        {"class 1.0 processing unit last", Uac1Config(Cat({Uac1Entities(), ProcessingUnit1(4, 1)})),
         STATUS_NOT_IMPLEMENTED},
        {"class 1.0 processing unit first",
         Uac1Config(Cat({ProcessingUnit1(4, 1), Uac1Entities()})), STATUS_SUCCESS},
        // A dangling source likewise.
        {"output terminal with a dangling source, last",
         Uac2Config(Cat(
             {ClockSource2(10), InputTerminal2(1, 0x0101, 10), OutputTerminal2(3, 0x0301, 9, 10)})),
         STATUS_NOT_SUPPORTED},
        {"output terminal with a dangling source, not last",
         Uac2Config(Cat({ClockSource2(10), InputTerminal2(1, 0x0101, 10),
                         OutputTerminal2(3, 0x0301, 9, 10), FeatureUnit2(2, 1, {0x0F})})),
         STATUS_SUCCESS},
        {"input terminal naming a missing clock, last",
         Uac2Config(Cat({ClockSource2(10), InputTerminal2(1, 0x0101, 11)})), STATUS_NOT_SUPPORTED},
        {"input terminal clocked by a feature unit, last",
         Uac2Config(
             Cat({ClockSource2(10), FeatureUnit2(2, 10, {0x0F}), InputTerminal2(1, 0x0101, 2)})),
         STATUS_NOT_SUPPORTED},
        // Unit kinds the driver does not model.
        {"class 2.0 mixer unit", WithUnit2(0x04), STATUS_NOT_IMPLEMENTED},
        {"class 2.0 selector unit", WithUnit2(0x05), STATUS_NOT_IMPLEMENTED},
        {"class 2.0 effect unit", WithUnit2(0x07), STATUS_NOT_IMPLEMENTED},
        {"class 2.0 processing unit", WithUnit2(0x08), STATUS_NOT_IMPLEMENTED},
        {"class 2.0 extension unit", WithUnit2(0x09), STATUS_NOT_IMPLEMENTED},
        {"class 2.0 clock multiplier", WithUnit2(0x0C), STATUS_NOT_IMPLEMENTED},
        {"class 2.0 sample-rate converter", WithUnit2(0x0D), STATUS_NOT_IMPLEMENTED},
        {"class 1.0 mixer unit", WithUnit1(0x04), STATUS_NOT_IMPLEMENTED},
        {"class 1.0 selector unit", WithUnit1(0x05), STATUS_NOT_IMPLEMENTED},
        {"class 1.0 extension unit", WithUnit1(0x08), STATUS_NOT_IMPLEMENTED},
        // A subtype outside the known range ends the walk; what came before stands.
        {"class 2.0 unknown subtype ends the walk",
         Uac2Config(Cat({Uac2PlaybackEntities(), Unit(0x0E, 7, 2), Unit(0x07, 8, 2)})),
         STATUS_SUCCESS},
        // Structure of the audio-control block.
        {"no audio-control interface",
         Configuration(Cat({Interface(0, 0, 0, 3), AcBlock2(Uac2PlaybackEntities()),
                            StreamingInterface2(1, 1, false)}),
                       2),
         STATUS_NOT_SUPPORTED},
        {"no header after the audio-control interface", noHeader, STATUS_NOT_SUPPORTED},
        {"header wTotalLength beyond the audio-control block", longHeader, STATUS_NOT_SUPPORTED},
        {"streaming setting 1 without AS_GENERAL", noAsGeneral, STATUS_NOT_SUPPORTED},
        {"bTerminalLink naming nothing", Uac2Config(Uac2PlaybackEntities(), true, 7),
         STATUS_NOT_SUPPORTED},
        {"bTerminalLink naming a feature unit", Uac2Config(Uac2PlaybackEntities(), true, 2),
         STATUS_NOT_SUPPORTED},
        // Graphs that would make a walker go round for ever.
        {"feature units feeding each other",
         Uac2Config(
             Cat({ClockSource2(10), InputTerminal2(1, 0x0101, 10), FeatureUnit2(2, 4, {0x0F}),
                  FeatureUnit2(4, 2, {0x0F}), OutputTerminal2(3, 0x0301, 2, 10)})),
         STATUS_NOT_SUPPORTED},
        {"feature unit fed by itself",
         Uac2Config(Cat({ClockSource2(10), InputTerminal2(1, 0x0101, 10),
                         FeatureUnit2(2, 2, {0x0F}), OutputTerminal2(3, 0x0301, 2, 10)})),
         STATUS_NOT_SUPPORTED},
        {"clock selectors selecting each other",
         Uac2Config(Cat({ClockSelector2(20, {21}), ClockSelector2(21, {20}),
                         InputTerminal2(1, 0x0101, 20), OutputTerminal2(3, 0x0301, 1, 20)})),
         STATUS_NOT_SUPPORTED},
        {"chain of 20 feature units", FeatureChain(20), STATUS_SUCCESS},
        {"chain of 40 feature units", FeatureChain(40), STATUS_NOT_SUPPORTED},
        // Descriptors shorter than the fields they must carry.
        {"class 1.0 feature unit with bControlSize 0",
         Uac1Config(Cat({InputTerminal1(1, 0x0101), Desc({0x24, 0x06, 2, 1, 0, 0}),
                         OutputTerminal1(3, 0x0301, 2)})),
         STATUS_NOT_SUPPORTED},
        {"class 1.0 feature unit shorter than its master controls",
         Uac1Config(Cat({InputTerminal1(1, 0x0101), Desc({0x24, 0x06, 2, 1, 4, 0x03, 0}),
                         OutputTerminal1(3, 0x0301, 2)})),
         STATUS_NOT_SUPPORTED},
        {"class 2.0 feature unit shorter than its master controls",
         Uac2Config(
             Cat({ClockSource2(10), InputTerminal2(1, 0x0101, 10),
                  Desc({0x24, 0x06, 2, 1, 0x0F, 0, 0, 0}), OutputTerminal2(3, 0x0301, 2, 10)})),
         STATUS_NOT_SUPPORTED},
        {"clock selector shorter than its pin list", shortSelector, STATUS_NOT_SUPPORTED},
        {"truncated class 2.0 input terminal", shortIt, STATUS_NOT_SUPPORTED},
    };
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, StartResultIsTraced) {
    Harness h(MakeSpec(GetParam().configuration));
    ErrorTraces traces;
    EXPECT_EQ(h.Start(), GetParam().start);
    if (GetParam().start != STATUS_SUCCESS) {
        EXPECT_FALSE(traces.lines.empty()) << "a refusal without an error trace";
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, Refusal, ::testing::ValuesIn(RefusalCases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

// ---- DSD tag ------------------------------------------------------------------------------

struct DsdCase {
    const char* text; // null: the string does not exist
    bool dsd;
};

class DsdTag : public ::testing::TestWithParam<DsdCase> {};

TEST_P(DsdTag, SetFromTheAudioControlInterfaceString) {
    Bytes body = Cat({Interface(0, 0, 0, 1, 1, 4), AcBlock2(Uac2PlaybackEntities()),
                      StreamingInterface2(1, 1, false)});
    sim::DeviceSpec spec = MakeSpec(Configuration(body, 2));
    if (GetParam().text) {
        std::u16string text;
        for (const char* p = GetParam().text; *p; ++p)
            text += char16_t(*p);
        spec.strings[4] = text;
    }
    Harness h(spec);
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    EXPECT_EQ(h.Model().IsDsd(), GetParam().dsd);
}

INSTANTIATE_TEST_SUITE_P(Strings, DsdTag,
                         ::testing::Values(DsdCase{"Vorn USB Audio [DSD]", true},
                                           DsdCase{"[DSD]", true}, DsdCase{"[DSD] Vorn", true},
                                           DsdCase{"Vorn USB Audio [dsd]", false},
                                           DsdCase{"Vorn USB Audio [DSD", false},
                                           DsdCase{"Vorn USB Audio", false},
                                           DsdCase{nullptr, false}));

// A string longer than the 256-byte buffer: the tag beyond it is not seen, and
// nothing is read past the buffer.
TEST(DsdTagLimits, TagBeyondTheBufferIsNotSeen) {
    Bytes body = Cat({Interface(0, 0, 0, 1, 1, 4), AcBlock2(Uac2PlaybackEntities()),
                      StreamingInterface2(1, 1, false)});
    sim::DeviceSpec spec = MakeSpec(Configuration(body, 2));
    spec.strings[4] = std::u16string(125, u'x') + u"[DSD]";
    Harness h(spec);
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    EXPECT_FALSE(h.Model().IsDsd());
}

// ---- quirks ---------------------------------------------------------------------------------

// Audio control, one render interface, and a HID interface the driver has no use for.
Bytes ConfigWithHid() {
    return Configuration(Cat({Interface(0, 0, 0, 1), AcBlock2(Uac2PlaybackEntities()),
                              StreamingInterface2(1, 1, false), Interface(2, 0, 0, 0, 3)}),
                         3);
}

struct QuirkCase {
    uint16_t vid, pid;
    LONG configuredInterfaces;
};

class Quirk : public ::testing::TestWithParam<QuirkCase> {};

TEST_P(Quirk, ConfigureSelectsTheInterfaces) {
    Harness h(MakeSpec(ConfigWithHid(), GetParam().vid, GetParam().pid));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    ASSERT_EQ(h.Model().Configure(), STATUS_SUCCESS);
    EXPECT_EQ(h.Model().GetInterfaceCount(), GetParam().configuredInterfaces);
    std::vector<UCHAR> numbers;
    for (LONG i = 0; i < h.Model().GetInterfaceCount(); ++i)
        numbers.push_back(h.Model().GetInterfaceInfo(i)->InterfaceNumber);
    std::vector<UCHAR> expected{0, 1, 2};
    expected.resize(GetParam().configuredInterfaces);
    EXPECT_EQ(numbers, expected);
}

INSTANTIATE_TEST_SUITE_P(Devices, Quirk,
                         ::testing::Values(QuirkCase{0x1234, 0x5678, 2},
                                           QuirkCase{0x20B1, 0x0002, 3},
                                           QuirkCase{0x20B1, 0x0003, 2}));

TEST(VendorClassQuirk, FindsInterfacesOfClassFFOnlyOnThatDevice) {
    sim::DeviceSpec spec = LoadFixtureSpec("quirk-1686-00dd.dev");
    {
        Harness h(spec);
        ASSERT_EQ(h.Start(), STATUS_SUCCESS);
        ASSERT_EQ(h.Model().Configure(), STATUS_SUCCESS);
        EXPECT_TRUE(h.Model().IsVendorClassQuirk());
        EXPECT_EQ(h.Model().streamingCount, 1);
        EXPECT_EQ(h.Model().GetInterfaceCount(), 2);
    }
    // The same descriptors under another identity are not an audio device.
    spec.deviceDescriptor[8] = 0x87;
    Harness other(spec);
    EXPECT_EQ(other.Start(), STATUS_NOT_SUPPORTED);
}

// ---- names ------------------------------------------------------------------------------------

TEST(EntityName, CutsAndTerminates) {
    Harness h(LoadFixtureSpec("uac2-async-dac.dev"));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    CUSBAudioEntity* clock = h.Model().FindEntity(41);
    ASSERT_NE(clock, nullptr);
    char buffer[16];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(clock->GetName(buffer, 8), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "ClockSo");
    EXPECT_EQ(buffer[8], 'x');
    EXPECT_EQ(clock->GetName(buffer, 16), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "ClockSource(41)");
    EXPECT_EQ(clock->GetName(buffer, 0), STATUS_INVALID_PARAMETER);
}

TEST(GraphHelpers, IteratesTerminalsAndUnits) {
    Harness h(LoadFixtureSpec("uac2-clock-selector.dev"));
    ASSERT_EQ(h.Start(), STATUS_SUCCESS);
    CUSBAudioCL& m = h.Model();
    std::vector<LONG> terminals, units;
    for (CUSBAudioEntity* e = m.NextEntity(nullptr, EntityFilterTerminals); e;
         e = m.NextEntity(e, EntityFilterTerminals))
        terminals.push_back(e->GetId());
    for (CUSBAudioEntity* e = m.NextEntity(nullptr, EntityFilterUnits); e;
         e = m.NextEntity(e, EntityFilterUnits))
        units.push_back(e->GetId());
    EXPECT_EQ(terminals, (std::vector<LONG>{1, 3}));
    EXPECT_EQ(units, (std::vector<LONG>{2}));
    EXPECT_EQ(m.CountTerminals(), 2u);
    EXPECT_EQ(m.GetTerminalType(m.FindEntity(3)), 0x0301);
    EXPECT_EQ(m.GetTerminalType(m.FindEntity(2)), 0x0100);
    EXPECT_TRUE(m.IsInputTerminal(m.FindEntity(1)));
    EXPECT_FALSE(m.IsInputTerminal(m.FindEntity(3)));
    EXPECT_EQ(m.FindEntity(99), nullptr);
}

// ---- running out of memory ---------------------------------------------------------------------

// Every allocation the model makes while it builds itself fails in turn: each
// run must end with a status, and the destructor must free what was taken.
TEST(AllocationFailure, EveryStepFailsCleanly) {
    sim::DeviceSpec spec = LoadFixtureSpec("uac2-async-dac.dev");
    bool sawSuccess = false;
    ULONG skip = 0;
    for (; skip < 400 && !sawSuccess; ++skip) {
        Harness h(spec);
        ASSERT_EQ(h.Model().Initialize(h.Lower(), 2), STATUS_SUCCESS);
        plat_fail_allocations(skip, 1);
        NTSTATUS status = h.Model().BuildModel();
        ULONG failed = plat_failed_allocations();
        plat_fail_allocations(0, 0);
        if (NT_SUCCESS(status) && failed == 0)
            sawSuccess = true;
    }
    EXPECT_TRUE(sawSuccess);
}

} // namespace
