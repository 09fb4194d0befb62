// tasim inspect as a library: the facts it reports for every shipped fixture,
// its JSON against a strict parser, the format selection with the requests it
// decodes, refusals with their reasons, and every real-device dump of the
// corpus (when it is there) run to the end without leaking driver pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <string>
#include <vector>

#include <plat/kernel.h>

#include "json_parse.h"
#include "tasim/inspect.h"
#include "tests/support/fixtures.h"

namespace {

using json_test::Value;

using ta_test::FixturePath;

// Runs inspect and parses its JSON; the driver pool must be back where it was.
struct Inspected {
    // Filled by tasim::Inspect; the JSON below is rendered from it only when the load succeeded.
    tasim::InspectReport report;
    Value json;
    // Inspect's result; when false, json keeps its default and the accessors return their
    // not-found values.
    bool loaded = false;

    explicit Inspected(const tasim::Options& options) {
        // Counted before Inspect runs and compared after, even when Inspect fails, so any USBA
        // pool block the model took and kept shows up as a difference.
        SIZE_T poolBefore = plat_pool_live_count(plat_tag("USBA"));
        std::string error;
        loaded = tasim::Inspect(options, report, error);
        EXPECT_EQ(plat_pool_live_count(plat_tag("USBA")), poolBefore) << "pool left behind";
        // A failed load has no report to render, so the JSON parse and the text check are skipped.
        if (!loaded)
            return;
        // The strict parser reads the exact text the tool emits, so invalid output fails here
        // rather than in a later lookup.
        std::string text = tasim::InspectJson(report).Render();
        std::string parseError;
        EXPECT_TRUE(json_test::ParseJson(text, json, parseError)) << parseError << "\n" << text;
        // The text form must render whatever the device was.
        EXPECT_FALSE(tasim::InspectText(report).empty());
    }

    // A missing value or one of another kind yields a marker naming the path, so a failed
    // EXPECT_EQ prints which path was wrong instead of an empty string.
    std::string Str(const std::string& path) const {
        const Value* v = json.At(path);
        return v && v->kind == Value::String ? v->string : "<missing " + path + ">";
    }
    // Returns -1 when the value is missing or not a number; every number the tests expect is zero
    // or more, so -1 never matches by accident.
    double Num(const std::string& path) const {
        const Value* v = json.At(path);
        return v && v->kind == Value::Number ? v->number : -1;
    }
    bool Bool(const std::string& path) const {
        const Value* v = json.At(path);
        // Unlike Str and Num, Bool fails the test itself on a missing or non-bool value, because
        // its fallback false would otherwise pass EXPECT_FALSE checks unnoticed.
        EXPECT_TRUE(v && v->kind == Value::Bool) << path;
        return v && v->boolean;
    }
    bool HasPath(const std::string& text) const {
        // A refused device has no filter, so HasPath is false there; a match must equal a listed
        // path exactly, arrows and all.
        const Value* paths = json.At("filter/paths");
        if (!paths)
            return false;
        for (const Value& p : paths->items)
            if (p.string == text)
                return true;
        return false;
    }
};

// An empty file name leaves devicePath unset, which the tables use for the built-in device; an
// empty format leaves formatGiven false, so no format selection runs.
tasim::Options FixtureOptions(const std::string& file, const std::string& format) {
    tasim::Options options;
    if (!file.empty())
        options.devicePath = FixturePath(file);
    if (!format.empty()) {
        std::string error;
        // A format that does not parse fails the test, but formatGiven is still set below.
        EXPECT_TRUE(tasim::ParseFormat(format, options.format, error)) << error;
        options.formatGiven = true;
    }
    return options;
}

// ---- every shipped fixture ----------------------------------------------------------

struct FixtureCase {
    const char* file; // empty: the built-in device
    const char* classVersion;
    bool dsd;
    // The number of filter pins; the test checks both the array size and that the last pin's id is
    // pins - 1.
    int pins;
    const char* path; // one signal path of the filter
    // Empty when no format selection is expected; the test then requires the JSON format to be
    // null.
    const char* format;
    int alternate; // chosen for the format
    // Bits of the sample container the selection reported, checked against format/containerBits.
    int containerBits;
};

// The expected facts per fixture, with the built-in device first under an empty name.
// EveryFixtureFileRunsToAnAnswer requires each fixture in the folder that is not refused to have a
// row here, matched by file name.
const FixtureCase kFixtures[] = {
    {"", "2.0", true, 4, "pin 0 → node 3 (volume) → node 2 (mute) → node 1 (DAC) → pin 1",
     "2,24,96000", 1, 32},
    {"uac2-async-dac.dev", "2.0", true, 4, "pin 2 → node 0 (ADC) → pin 3", "2,16,44100", 2, 16},
    {"uac2-implicit-duplex.dev", "2.0", false, 4, "pin 0 → node 1 (DAC) → pin 1", "2,24,48000", 1,
     32},
    {"uac2-clock-selector.dev", "2.0", false, 2,
     "pin 0 → node 2 (volume) → node 1 (mute) → node 0 (DAC) → pin 1", "2,24,88200", 1, 32},
    // Its fixed clock stalls the driver's set-rate request, so no format is selected here.
    {"uac2-capture-only.dev", "2.0", false, 2,
     "pin 0 → node 0 (ADC) → node 2 (volume) → node 1 (mute) → pin 1", "", 0, 0},
    {"quirk-1686-00dd.dev", "2.0", false, 2,
     "pin 0 → node 2 (volume) → node 1 (mute) → node 0 (DAC) → pin 1", "2,16,96000", 2, 16},
    {"uac1-headset.dev", "1.0", false, 4,
     "pin 2 → node 0 (ADC) → node 5 (volume) → node 4 (mute) → pin 3", "1,16,16000,capture", 1, 16},
    {"uac1-synch-dac.dev", "1.0", false, 2,
     "pin 0 → node 2 (volume) → node 1 (mute) → node 0 (DAC) → pin 1", "2,24,96000", 2, 24},
    {"hs-int4-tight.dev", "2.0", false, 2,
     "pin 0 → node 2 (volume) → node 1 (mute) → node 0 (DAC) → pin 1", "2,24,192000", 1, 32},
    {"hs-8k-explicit.dev", "2.0", false, 2,
     "pin 0 → node 2 (volume) → node 1 (mute) → node 0 (DAC) → pin 1", "2,16,8000", 1, 16},
    {"fs-int2-adaptive.dev", "1.0", false, 2,
     "pin 0 → node 2 (volume) → node 1 (mute) → node 0 (DAC) → pin 1", "2,16,44100", 1, 16},
    {"uac1-reused-endpoint.dev", "1.0", false, 2, "pin 0 → node 0 (ADC) → pin 1",
     "2,24,96000,capture", 2, 24},
    {"hs-8ch-384k.dev", "2.0", false, 4, "pin 2 → node 0 (ADC) → pin 3", "8,32,384000", 1, 32},
};

TEST(InspectFixtures, KeyFactsOfEveryShippedDevice) {
    for (const FixtureCase& c : kFixtures) {
        // An empty file name, tested by its first character, is labelled as the built-in device.
        SCOPED_TRACE(*c.file ? c.file : "built-in");
        // Each row asks for its own format, so the format section is compared with that row's
        // alternate and container size.
        Inspected run(FixtureOptions(c.file, c.format));
        ASSERT_TRUE(run.loaded);
        EXPECT_FALSE(run.Bool("refused"));
        EXPECT_EQ(tasim::InspectExitStatus(run.report), 0);
        EXPECT_EQ(run.Str("start/status"), "STATUS_SUCCESS");
        EXPECT_EQ(run.Str("classVersion"), c.classVersion);
        EXPECT_EQ(run.Bool("dsd"), c.dsd);
        // Pins are expected to be numbered from 0: with 4 pins, filter/pins/3/id must be 3.
        EXPECT_EQ(run.Num("filter/pins/" + std::to_string(c.pins - 1) + "/id"), c.pins - 1);
        EXPECT_EQ(run.json.At("filter/pins")->items.size(), (size_t)c.pins);
        EXPECT_TRUE(run.HasPath(c.path)) << c.path;
        // Only the capture-only row has an empty format, since its clock stalls the set-rate
        // request.
        if (!*c.format) {
            EXPECT_EQ(run.json.At("format")->kind, Value::Null);
            continue;
        }
        EXPECT_TRUE(run.Bool("format/status/ok"));
        EXPECT_EQ(run.Num("format/alternate"), c.alternate);
        EXPECT_EQ(run.Num("format/containerBits"), c.containerBits);
    }
}

// Every fixture in the directory is covered by the table above or refused with a reason.
TEST(InspectFixtures, EveryFixtureFileRunsToAnAnswer) {
    std::vector<std::string> files = ta_test::FixtureNames();
    // FixtureNames has already recorded an empty list as a failure; the ASSERT ends the test
    // there.
    ASSERT_FALSE(files.empty());
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        // Every file gets the same format; only whether it is refused and listed is checked, not
        // the format outcome.
        Inspected run(FixtureOptions(file, "2,16,48000"));
        ASSERT_TRUE(run.loaded);
        // Matched by exact file name; the built-in row's empty name never equals a real file.
        bool listed = std::any_of(std::begin(kFixtures), std::end(kFixtures),
                                  [&](const FixtureCase& c) { return file == c.file; });
        // A refused fixture must give a reason and must not be in kFixtures, whose rows all expect
        // a successful start; any fixture that starts must be listed.
        if (run.report.refused) {
            EXPECT_FALSE(run.report.start.Reason().empty());
            EXPECT_FALSE(listed);
        } else {
            EXPECT_TRUE(listed) << "add the fixture to kFixtures";
        }
    }
}

TEST(InspectFixtures, ModelDetails) {
    Inspected builtin(FixtureOptions("", ""));
    ASSERT_TRUE(builtin.loaded);
    // Feature unit 10 of the built-in DAC: mute on the master, volume everywhere.
    const Value* entities = builtin.json.At("entities");
    ASSERT_NE(entities, nullptr);
    const Value* fu = nullptr;
    for (const Value& e : entities->items)
        if (e.Get("id")->number == 10)
            fu = &e;
    ASSERT_NE(fu, nullptr);
    EXPECT_EQ(fu->Get("kind")->string, "feature unit");
    EXPECT_EQ(fu->At("sources/0")->number, 1);
    EXPECT_EQ(fu->At("controls/0")->string, "mute");
    EXPECT_EQ(fu->At("controls/1")->string, "volume");
    // Terminal 20 is headphones clocked by 41, fed by unit 10.
    EXPECT_EQ(builtin.Str("entities/3/name"), "OT(20)");
    EXPECT_EQ(builtin.Str("entities/3/terminalTypeName"), "headphones");
    EXPECT_EQ(builtin.Num("entities/3/clock"), 41);
    EXPECT_EQ(builtin.Num("entities/3/sources/0"), 10);
    // Render alternate 1: 24 bits in 4 bytes, asynchronous OUT with a feedback endpoint.
    EXPECT_EQ(builtin.Str("streamingInterfaces/0/role"), "render");
    EXPECT_EQ(builtin.Num("streamingInterfaces/0/alternates/1/format/resolution"), 24);
    // The eighth discrete rate, the last of the eight subranges listed in GeometryAndRequests for
    // the built-in device.
    EXPECT_EQ(builtin.Num("streamingInterfaces/0/alternates/1/rates/discrete/7"), 384000);
    EXPECT_EQ(builtin.Str("streamingInterfaces/0/alternates/1/dataEndpoint/sync"), "asynchronous");
    EXPECT_EQ(builtin.Num("streamingInterfaces/0/alternates/1/dataEndpoint/transactions"), 3);
    EXPECT_EQ(builtin.Str("streamingInterfaces/0/alternates/1/feedbackEndpoint/usage"), "feedback");
    EXPECT_EQ(builtin.Str("streamingInterfaces/0/alternates/3/format/tag"), "raw data");
    // The raw-data alternate offers no PCM subformat.
    EXPECT_EQ(builtin.json.At("filter/pins/0/dataRanges/2/subFormat")->kind, Value::Null);
    EXPECT_EQ(builtin.Str("filter/pins/1/category"), "terminal type 0x0302 (headphones)");
    EXPECT_EQ(builtin.Str("filter/pins/0/communication"), "sink");
    EXPECT_EQ(builtin.Str("filter/nodes/3/automation"), "volume");
    EXPECT_FALSE(builtin.Bool("hasImplicitSource"));

    // These runs are not checked for loaded; a failed load would show as not-found values from the
    // accessors, and Bool fails the test outright.
    Inspected implicit(FixtureOptions("uac2-implicit-duplex.dev", ""));
    EXPECT_TRUE(implicit.Bool("hasImplicitSource"));

    Inspected uac1(FixtureOptions("uac1-synch-dac.dev", ""));
    EXPECT_EQ(uac1.Num("streamingInterfaces/0/alternates/1/rates/ranges/0/min"), 8000);
    EXPECT_EQ(uac1.Num("streamingInterfaces/0/alternates/1/rates/ranges/0/max"), 96000);
    EXPECT_EQ(uac1.Str("streamingInterfaces/0/alternates/1/feedbackEndpoint/address"), "0x81");

    Inspected quirk(FixtureOptions("quirk-1686-00dd.dev", ""));
    // The quirk fixture reports three quirks, and the built-in device none.
    EXPECT_EQ(quirk.json.At("quirks")->items.size(), 3u);
    EXPECT_TRUE(builtin.json.At("quirks")->items.empty());
}

// ---- format selection and its requests --------------------------------------------

struct FormatCase {
    const char* file;
    const char* format;
    // The NTSTATUS name expected at format/status/status; the geometry fields are compared only
    // when it is STATUS_SUCCESS.
    const char* status;
    int bytesPerFrame, bytesPerPacket, slots;
    bool ratesEven;
    int maxBytesPerUrb;
    // The decoded text of every request the format selection sent, in order; empty for formats
    // rejected before the device is touched.
    std::vector<std::string> requests; // decoded, in order
};

TEST(InspectFormat, GeometryAndRequests) {
    // In the expected request lists each clock's range is read twice, first with one subrange in
    // the reply, then with all of them; for the clock selector the read of both clocks appears
    // twice before the SET_CUR requests.
    const FormatCase cases[] = {
        // High speed, bInterval 4: one packet per 1 ms carries 8 microframes.
        {"",
         "2,16,44100",
         "STATUS_SUCCESS",
         4,
         176,
         8,
         false,
         2 * 1024 * 4,
         {"GET_RANGE clock 0x29 sampling frequency: 8 subranges: 44100 (1 in this reply)",
          "GET_RANGE clock 0x29 sampling frequency: 8 subranges: 44100, 48000, 88200, 96000, "
          "176400, 192000, 352800, 384000",
          "SET_CUR clock 0x29 sampling frequency 44100", "SET_INTERFACE interface 1 alternate 2"}},
        // Class 1.0 full speed: the endpoint carries the rate.
        {"uac1-headset.dev",
         "2,16,44100",
         "STATUS_SUCCESS",
         4,
         176,
         1,
         false,
         196 * 4,
         {"SET_INTERFACE interface 1 alternate 1",
          "SET_CUR endpoint 0x01 sampling frequency 44100"}},
        // The selector moves to the 48 kHz family's clock.
        {"uac2-clock-selector.dev",
         "2,24,48000",
         "STATUS_SUCCESS",
         8,
         48,
         1,
         true,
         32768,
         {"GET_RANGE clock 0x10 sampling frequency: 3 subranges: 44100 (1 in this reply)",
          "GET_RANGE clock 0x10 sampling frequency: 3 subranges: 44100, 88200, 176400",
          "GET_RANGE clock 0x11 sampling frequency: 3 subranges: 48000 (1 in this reply)",
          "GET_RANGE clock 0x11 sampling frequency: 3 subranges: 48000, 96000, 192000",
          "GET_RANGE clock 0x10 sampling frequency: 3 subranges: 44100 (1 in this reply)",
          "GET_RANGE clock 0x10 sampling frequency: 3 subranges: 44100, 88200, 176400",
          "GET_RANGE clock 0x11 sampling frequency: 3 subranges: 48000 (1 in this reply)",
          "GET_RANGE clock 0x11 sampling frequency: 3 subranges: 48000, 96000, 192000",
          "SET_CUR clock 0x11 sampling frequency 48000",
          "SET_CUR clock selector 0x12 selector pin 2", "SET_INTERFACE interface 1 alternate 1"}},
        // A render rate outside the packet table fails before the device is touched.
        {"", "2,24,12000", "STATUS_NOT_SUPPORTED", 0, 0, 0, false, 0, {}},
        // A direction the device does not have.
        {"uac2-capture-only.dev", "2,24,48000", "STATUS_INVALID_PARAMETER", 0, 0, 0, false, 0, {}},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.format);
        Inspected run(FixtureOptions(c.file, c.format));
        ASSERT_TRUE(run.loaded);
        // Even a failed selection such as STATUS_NOT_SUPPORTED must leave the exit status at 0.
        EXPECT_EQ(tasim::InspectExitStatus(run.report), 0) << "a format failure is no refusal";
        EXPECT_EQ(run.Str("format/status/status"), c.status);
        std::vector<std::string> requests;
        // format/requests must be present even for failed selections, where it is expected to be
        // empty.
        for (const Value& q : run.json.At("format/requests")->items)
            requests.push_back(q.Get("text")->string);
        EXPECT_EQ(requests, c.requests);
        if (std::string(c.status) != "STATUS_SUCCESS") {
            // On failure the alternate key must be absent, not null, and the geometry checks below
            // are skipped.
            EXPECT_EQ(run.json.At("format/alternate"), nullptr);
            continue;
        }
        EXPECT_EQ(run.Num("format/bytesPerFrame"), c.bytesPerFrame);
        EXPECT_EQ(run.Num("format/bytesPerPacket"), c.bytesPerPacket);
        EXPECT_EQ(run.Num("format/slotsPerPacket"), c.slots);
        EXPECT_EQ(run.Bool("format/ratesEven"), c.ratesEven);
        EXPECT_EQ(run.Num("format/maxBytesPerUrb"), c.maxBytesPerUrb);
    }
}

TEST(InspectFormat, ImplicitFeedbackFormReportsItsBounds) {
    Inspected run(FixtureOptions("uac2-implicit-duplex.dev", "2,24,48000"));
    ASSERT_TRUE(run.loaded);
    EXPECT_TRUE(run.Bool("format/implicitForm"));
    // 48 frames of 8 bytes per 1 ms, four 1 ms frames per URB.
    EXPECT_EQ(run.Num("format/implicit/urbBytesNominal"), 48 * 8 * 4);
    // The request echoed in the JSON has framesPerUrb 4, the factor used in the nominal URB bytes
    // above.
    EXPECT_EQ(run.Num("format/request/framesPerUrb"), 4);
    Inspected plain(FixtureOptions("", "2,24,48000"));
    EXPECT_FALSE(plain.Bool("format/implicitForm"));
    // Without implicit feedback the implicit object is left out of the JSON altogether.
    EXPECT_EQ(plain.json.At("format/implicit"), nullptr);
}

TEST(InspectFormat, ParseFormat) {
    struct Case {
        const char* text;
        bool ok;
        unsigned channels, bits, rate;
        bool capture;
    };
    // Accepted: three fields, or four with capture or render. Rejected: too few fields, an unknown
    // fourth word, zero channels, negative bits, a unit suffix, a rate too large for 32 bits, a
    // fifth field and empty fields.
    const Case cases[] = {
        {"2,24,48000", true, 2, 24, 48000, false},
        {"1,16,16000,capture", true, 1, 16, 16000, true},
        {"8,32,192000,render", true, 8, 32, 192000, false},
        {"2,24", false, 0, 0, 0, false},
        {"2,24,48000,sideways", false, 0, 0, 0, false},
        {"0,24,48000", false, 0, 0, 0, false},
        {"2,-24,48000", false, 0, 0, 0, false},
        {"2,24,48k", false, 0, 0, 0, false},
        {"2,24,99999999999", false, 0, 0, 0, false},
        {"2,24,48000,render,extra", false, 0, 0, 0, false},
        {",,", false, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tasim::FormatRequest format;
        // Preset to 7 so the test can show that ParseFormat writes only channels, bits, rate and
        // capture and leaves framesPerUrb as it was.
        format.framesPerUrb = 7;
        std::string error;
        EXPECT_EQ(tasim::ParseFormat(c.text, format, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(format.channels, c.channels);
            EXPECT_EQ(format.bits, c.bits);
            EXPECT_EQ(format.rate, c.rate);
            EXPECT_EQ(format.capture, c.capture);
            EXPECT_EQ(format.framesPerUrb, 7u);
        } else {
            // Each rejection must explain itself in error.
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(format.channels, 0u) << "a rejected format leaves the request alone";
        }
    }
}

// ---- refusals and errors ------------------------------------------------------------

TEST(InspectRefusal, RefusedDevicesCarryTheDriversReason) {
    struct Case {
        std::string path;
        const char* status;
        const char* reasonPart;
    };
    // One refusal comes from a shipped fixture and one from TA_TASIM_TESTDATA; each row gives the
    // status name expected and a phrase that must appear in the reason.
    const Case cases[] = {
        {FixturePath("uac1-processing-unit.dev"), "STATUS_NOT_IMPLEMENTED", "Processing(4)"},
        {std::string(TA_TASIM_TESTDATA) + "/missing-endpoint.dev", "STATUS_DEVICE_DATA_ERROR",
         "lacks 1 endpoints"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        tasim::Options options;
        options.devicePath = c.path;
        // A format is asked for, so the null format below shows that a refusal skips format
        // selection entirely.
        options.formatGiven = true;
        options.format.channels = 2;
        options.format.bits = 16;
        options.format.rate = 48000;
        Inspected run(options);
        ASSERT_TRUE(run.loaded);
        // Exit status 2 marks a refusal, while the fixtures that start give 0.
        EXPECT_EQ(tasim::InspectExitStatus(run.report), 2);
        EXPECT_TRUE(run.Bool("refused"));
        EXPECT_FALSE(run.Bool("start/ok"));
        EXPECT_EQ(run.Str("start/status"), c.status);
        const Value* reason = run.json.At("start/reason");
        ASSERT_NE(reason, nullptr);
        bool found = false;
        // The reason is an array of lines; the case passes if any line holds the expected phrase.
        for (const Value& line : reason->items)
            found = found || line.string.find(c.reasonPart) != std::string::npos;
        EXPECT_TRUE(found) << "reason names the cause";
        // Nothing after a refusal: no filter, no format selection.
        EXPECT_EQ(run.json.At("filter")->kind, Value::Null);
        EXPECT_EQ(run.json.At("format")->kind, Value::Null);
        // The text summary must carry the same cause as the JSON.
        EXPECT_NE(tasim::InspectText(run.report).find(c.reasonPart), std::string::npos);
    }
}

// A device that starts but leaves interfaces alone says which and why, in the
// text summary and in the JSON, so an empty device is not taken for a good one.
TEST(InspectUnused, InterfacesLeftAloneAreNamedWithTheReason) {
    struct Unused {
        int number;
        const char* kind;
        const char* reasonPart;
    };
    struct Case {
        std::string path;
        // Whether the text summary must say "Nothing to stream".
        bool nothingToStream;
        std::vector<Unused> unused;
    };
    const std::string testdata = TA_TASIM_TESTDATA;
    // The last two cases expect no unused interfaces, yet the unusedInterfaces array must still be
    // present, just empty.
    const Case cases[] = {
        {testdata + "/midi-function-first.dev",
         true,
         {{2, "audio control", "uses only the first, interface 0"},
          {3, "audio streaming",
           "belongs to the audio function of audio-control interface 2; the driver uses only the "
           "first audio-control interface, 0, which belongs to a MIDI function (interface 1 is "
           "MIDI streaming)"}}},
        {testdata + "/vendor-streaming.dev",
         false,
         {{2, "vendor-specific audio streaming",
           "vendor-specific interface (class 0xFF) with "
           "isochronous endpoints"}}},
        {FixturePath("uac2-async-dac.dev"), false, {}},
        {FixturePath("quirk-1686-00dd.dev"), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        tasim::Options options;
        options.devicePath = c.path;
        Inspected run(options);
        ASSERT_TRUE(run.loaded);
        EXPECT_FALSE(run.Bool("refused"));
        const std::string text = tasim::InspectText(run.report);
        EXPECT_EQ(text.find("Nothing to stream") != std::string::npos, c.nothingToStream) << text;
        const Value* unused = run.json.At("unusedInterfaces");
        ASSERT_NE(unused, nullptr);
        // A count mismatch ends the case at once instead of reporting each entry.
        ASSERT_EQ(unused->items.size(), c.unused.size());
        for (size_t i = 0; i < c.unused.size(); ++i) {
            const std::string at = "unusedInterfaces/" + std::to_string(i) + "/";
            EXPECT_EQ(run.Num(at + "interface"), c.unused[i].number);
            EXPECT_EQ(run.Str(at + "kind"), c.unused[i].kind);
            const std::string reason = run.Str(at + "reason");
            EXPECT_NE(reason.find(c.unused[i].reasonPart), std::string::npos) << reason;
            // The text must hold the JSON reason word for word in the form "Unused: interface N
            // (kind): reason", so the two forms cannot disagree.
            EXPECT_NE(text.find("Unused: interface " + std::to_string(c.unused[i].number) + " (" +
                                c.unused[i].kind + "): " + reason),
                      std::string::npos)
                << text;
        }
    }
}

TEST(InspectRefusal, UnreadableFilesAreErrorsNotRefusals) {
    tasim::Options missing;
    missing.devicePath = FixturePath("no-such-device.dev");
    tasim::InspectReport report;
    std::string error;
    // A file that cannot be read makes Inspect fail, with an error naming the file, rather than
    // produce a refused report.
    EXPECT_FALSE(tasim::Inspect(missing, report, error));
    EXPECT_NE(error.find("no-such-device.dev"), std::string::npos) << error;

    tasim::Options lsusb;
    lsusb.lsusbPath = FixturePath("uac2-async-dac.dev"); // not lsusb text
    // Cleared so the check below sees only the second call's message.
    error.clear();
    EXPECT_FALSE(tasim::Inspect(lsusb, report, error));
    // A file that is not lsusb text, given as an lsusb dump, fails the import with a message.
    EXPECT_FALSE(error.empty());
}

// ---- the JSON writer ----------------------------------------------------------------

TEST(InspectJson, HostileStringsStayValidJson) {
    // Plain text, characters JSON must escape, control bytes, valid multibyte UTF-8, the row
    // marked broken with byte sequences the test treats as invalid UTF-8, and an embedded NUL,
    // kept by giving the string constructor a length of 12.
    const std::string texts[] = {
        "plain",
        "quote \" backslash \\ slash /",
        "control \x01\x1f\x7f tab\t newline\n",
        "UTF-8 \xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xb5",
        "broken \xc3 \xff \xed\xa0\x80 \xc0\xaf end",
        std::string("nul \0 inside", 12),
    };
    for (const std::string& text : texts) {
        // Each string goes in once as an object member and once inside an array, next to a
        // negative number, a bool and a default Json, which must come out as null.
        tasim::Json doc = tasim::Json::Object();
        doc.Set("text", text);
        tasim::Json& list = doc.Set("list", tasim::Json::Array());
        list.Push(text);
        list.Push(-5);
        list.Push(false);
        list.Push(tasim::Json());
        Value parsed;
        std::string error;
        std::string rendered = doc.Render();
        ASSERT_TRUE(json_test::ParseJson(rendered, parsed, error)) << error << "\n" << rendered;
        // Valid strings must survive the round trip exactly; for the broken row the parsed text
        // need only contain the given marker bytes, so the writer may replace bad input.
        bool validUtf8 = text.find("broken") == std::string::npos;
        if (validUtf8)
            EXPECT_EQ(parsed.At("text")->string, text);
        else
            EXPECT_NE(parsed.At("text")->string.find("\xef\xbf\xbd"), std::string::npos);
        // Only the number and the null are checked; the bool in between is not.
        EXPECT_EQ(parsed.At("list/1")->number, -5);
        EXPECT_EQ(parsed.At("list/3")->kind, Value::Null);
    }
}

TEST(InspectJson, ParserRejectsWhatJsonRejects) {
    // Besides grammar errors such as a trailing comma, a leading zero or an unknown escape, the
    // strict parser must also reject a duplicate key and a lone surrogate escape.
    const char* bad[] = {"{\"a\": 1,}", "[1 2]",        "{\"a\" 1}", "\"tab\there\"",
                         "[01]",        "{\"a\": 1} x", "\"\\x41\"", "{\"a\": 1, \"a\": 2}",
                         "[",           "\"\\ud800\""};
    for (const char* text : bad) {
        Value v;
        std::string error;
        EXPECT_FALSE(json_test::ParseJson(text, v, error)) << text;
    }
}

// ---- the real-device corpus -----------------------------------------------------------

// Every dump of the corpus, by path.
std::vector<std::string> CorpusFiles() {
    std::vector<std::string> files;
    for (const std::string& name : ta_test::LsusbCorpusDumps())
        files.push_back(ta_test::LsusbCorpusPath(name));
    // Empty when there is no corpus, since LsusbCorpusDumps then lists nothing.
    return files;
}

TEST(InspectCorpus, EveryDumpRunsToTheEnd) {
    std::vector<std::string> files = CorpusFiles();
    if (files.empty())
        GTEST_SKIP() << "no lsusb corpus at " << ta_test::LsusbCorpusDir();
    int started = 0, refused = 0;
    for (const std::string& file : files) {
        // Every configuration of the dump, each with a render and a capture format.
        for (int config = 0; config < 4; ++config) {
            for (const char* format : {"2,24,48000", "2,16,44100,capture"}) {
                SCOPED_TRACE(file + " configuration #" + std::to_string(config) + " " + format);
                tasim::Options options = FixtureOptions("", format);
                options.lsusbPath = file;
                options.lsusbConfigurationIndex = config;
                tasim::InspectReport probe;
                std::string error;
                // For indices above 0 an extra probe Inspect runs first; when it fails, the break
                // leaves the format loop, so that index gets no checked run. Index 0 is never
                // probed.
                if (config > 0 && !tasim::Inspect(options, probe, error))
                    break; // no such configuration
                Inspected run(options);
                // Configuration 0 must import for every dump.
                ASSERT_TRUE(run.loaded) << "dump could not be imported";
                EXPECT_EQ(run.Str("source/kind"), "lsusb");
                if (run.report.refused) {
                    ++refused;
                    EXPECT_EQ(tasim::InspectExitStatus(run.report), 2);
                    // A refusal may come from start or, after a good start, from configure; the
                    // step whose reason is checked is chosen the same way as in the JSON below.
                    const tasim::StepResult& step =
                        run.report.start.Ok() ? run.report.configure : run.report.start;
                    EXPECT_FALSE(step.Reason().empty()) << "a refusal without a reason";
                    EXPECT_GT(run.json.At("start/ok")->boolean
                                  ? run.json.At("configure/reason")->items.size()
                                  : run.json.At("start/reason")->items.size(),
                              0u);
                } else {
                    ++started;
                    // A started device must report a filter that succeeded and a format status,
                    // since every run asks for a format.
                    EXPECT_EQ(run.json.At("filter/status/ok")->boolean, true);
                    EXPECT_NE(run.json.At("format/status"), nullptr);
                }
            }
        }
    }
    // The corpus holds both kinds; a tool that refuses or starts everything is broken.
    EXPECT_GT(started, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
