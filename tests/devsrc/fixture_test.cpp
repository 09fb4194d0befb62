/*
 * Exercises the text fixture format that sim::LoadFixture turns into a sim::DeviceSpec. The cases
 * cover every key read into its field, defaults for a minimal file, and descriptor bytes taken as
 * written without judging them. They also cover each syntax error and missing required key
 * reported with its line, file errors prefixed with the path, and the rejections of the UTF-8
 * decoder. Errors are compared as whole strings, so any change to the loader's wording must be
 * repeated here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/source/fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(FixtureFormat, EveryKeyIsRead) {
    // # starts a comment only outside quotes. A key with hex bytes takes further bytes from the
    // indented lines that follow it, and clock range may be given more than once.
    const std::string text = R"(# leading comment
name = "Quoted # not a comment \"x\" \x41"
speed = full
langids = 0409 0x0407
string 1 = Plain text   # trailing comment dropped
string 2 = "  kept spaces  "
string 200 = "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x8e\xb5"
device = 12 01
  00 02   # more bytes on the next lines
  ab CD
configuration =
  09 02
clock 5 range = 44100 48000 100
clock 5 range = 0x17700 96000
clock 5 current = 48000
clock 7 valid = no
selector-pin = 2
volume 3 = -32768 32767 0x100
volume 4 = -100 0 1 -50
drift-ppm = -12.75
)";
    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(sim::LoadFixture(text, spec, error)) << error;
    // The \x41 escape decodes to A, and the escaped quotes stay in the name as plain quote
    // characters.
    EXPECT_EQ(spec.name, "Quoted # not a comment \"x\" A");
    EXPECT_FALSE(spec.highSpeed);
    // Language ids are hex with or without 0x: 0409 and 0x0407 both read as hex.
    EXPECT_EQ(spec.languageIds, (std::vector<uint16_t>{0x0409, 0x0407}));
    EXPECT_EQ(spec.strings.at(1), u"Plain text");
    EXPECT_EQ(spec.strings.at(2), u"  kept spaces  ");
    // The last character is four UTF-8 bytes and becomes a surrogate pair, so G, r, two letters, a
    // space and two units make 7.
    EXPECT_EQ(spec.strings.at(200), u"Grüß \U0001F3B5"); // a surrogate pair in UTF-16
    EXPECT_EQ(spec.strings.at(200).size(), 7u);
    EXPECT_EQ(spec.deviceDescriptor, (Bytes{0x12, 0x01, 0x00, 0x02, 0xAB, 0xCD}));
    EXPECT_EQ(spec.configuration, (Bytes{0x09, 0x02}));
    ASSERT_EQ(spec.behaviour.clocks.size(), 2u);
    const sim::ClockBehaviour& c5 = spec.behaviour.clocks[0];
    EXPECT_EQ(c5.id, 5);
    ASSERT_EQ(c5.ranges.size(), 2u);
    EXPECT_EQ(c5.ranges[0].min, 44100);
    EXPECT_EQ(c5.ranges[0].max, 48000);
    EXPECT_EQ(c5.ranges[0].res, 100);
    // Ranges keep the order they were given in; 0x17700 is 96000, and with no third number res is
    // 0.
    EXPECT_EQ(c5.ranges[1].min, 96000);
    EXPECT_EQ(c5.ranges[1].res, 0);
    EXPECT_EQ(c5.current, 48000u);
    // Clock 5 has no valid line, so valid is true; clock 7 is created by its valid line alone.
    EXPECT_TRUE(c5.valid);
    EXPECT_EQ(spec.behaviour.clocks[1].id, 7);
    EXPECT_FALSE(spec.behaviour.clocks[1].valid);
    EXPECT_EQ(spec.behaviour.selectorPin, 2);
    ASSERT_EQ(spec.behaviour.volumes.size(), 2u);
    EXPECT_EQ(spec.behaviour.volumes[0].unitId, 3);
    EXPECT_EQ(spec.behaviour.volumes[0].min, -32768);
    EXPECT_EQ(spec.behaviour.volumes[0].max, 32767);
    // 0x100 is 256.
    EXPECT_EQ(spec.behaviour.volumes[0].res, 256);
    // With three numbers current takes max; a fourth number sets it, as -50 does for volume 4.
    EXPECT_EQ(spec.behaviour.volumes[0].current, 32767); // defaults to max
    EXPECT_EQ(spec.behaviour.volumes[1].current, -50);
    EXPECT_DOUBLE_EQ(spec.behaviour.clockDriftPpm, -12.75);
}

TEST(FixtureFormat, MinimalFixtureGetsDefaults) {
    sim::DeviceSpec spec;
    std::string error;
    // Only speed, device and configuration are given, and each holds one byte.
    ASSERT_TRUE(sim::LoadFixture("speed = high\ndevice = 12\nconfiguration = 09\n", spec, error))
        << error;
    EXPECT_TRUE(spec.highSpeed);
    // Without langids the list is 0x0409 alone.
    EXPECT_EQ(spec.languageIds, (std::vector<uint16_t>{0x0409}));
    EXPECT_TRUE(spec.strings.empty());
    EXPECT_TRUE(spec.behaviour.clocks.empty());
}

// Descriptor content is never judged: a malformed set loads as written.
TEST(FixtureFormat, MalformedDescriptorsLoadUnchanged) {
    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(sim::LoadFixture("speed = full\ndevice =\nconfiguration = 00 FF 09 02 FF FF\n",
                                 spec, error))
        << error;
    // device = with nothing after it and no continuation lines gives an empty descriptor, which
    // still loads.
    EXPECT_TRUE(spec.deviceDescriptor.empty());
    EXPECT_EQ(spec.configuration, (Bytes{0x00, 0xFF, 0x09, 0x02, 0xFF, 0xFF}));
}

TEST(FixtureFormat, SyntaxErrorsNameTheLine) {
    const std::string tail = "speed = high\ndevice = 12\nconfiguration = 09\n";
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"device = 12 0G\n", "line 1: '0G' is not a hex byte (two hex digits expected)"},
        {"device = 12\n  123\n", "line 2: '123' is not a hex byte (two hex digits expected)"},
        {"\n\n09 02\n", "line 3: hex bytes outside a device or configuration block"},
        {"name = a\n  09 02\n", "line 2: hex bytes outside a device or configuration block"},
        {"colour = red\n", "line 1: unknown key 'colour'"},
        {"just words\n", "line 1: expected 'key = value'"},
        {"= 5\n", "line 1: missing key before '='"},
        {"speed = medium\n", "line 1: speed must be 'full' or 'high'"},
        {"speed = full\n# c\nspeed = high\n", "line 3: 'speed' given twice (first on line 1)"},
        {"device = 12\ndevice = 12\n", "line 2: 'device' given twice (first on line 1)"},
        {"string 0 = x\n", "line 1: string index must be 1..255"},
        {"string 256 = x\n", "line 1: string index must be 1..255"},
        {"string 3 = a\nstring 0x3 = b\n", "line 2: 'string 3' given twice (first on line 1)"},
        {"string 1 = \"open\n", "line 1: string has no closing quote"},
        {"string 1 = \"a\" b\n", "line 1: text after the closing quote"},
        {"string 1 = \"\\q\"\n", "line 1: unknown escape \\q"},
        {"string 1 = \"\\xZ1\"\n", "line 1: \\x needs two hex digits"},
        {"string 1 = \"\\xff\"\n", "line 1: string is not valid UTF-8"},
        {"langids =\n", "line 1: langids needs at least one language id"},
        {"langids = 10000\n", "line 1: '10000' is not a 16-bit hex language id"},
        {"clock 5 range = 48000\n",
         "line 1: clock range is '<min> <max> [<res>]' in Hz (0..4294967295)"},
        {"clock 5 range = -1 5\n",
         "line 1: clock range is '<min> <max> [<res>]' in Hz (0..4294967295)"},
        {"clock 5 range = 1 4294967296\n",
         "line 1: clock range is '<min> <max> [<res>]' in Hz (0..4294967295)"},
        {"clock 0 current = 1\n", "line 1: clock id must be 1..255"},
        {"clock 5 speed = 1\n", "line 1: unknown clock property 'speed'"},
        {"clock 5\n", "line 1: expected 'key = value'"},
        {"clock 5 = 1\n", "line 1: clock key is 'clock <id> range|current|valid'"},
        {"clock 5 valid = maybe\n", "line 1: clock valid is yes or no"},
        {"clock 5 current = 1\nclock 5 current = 2\n",
         "line 2: 'clock 5 current' given twice (first on line 1)"},
        {"selector-pin = 256\n", "line 1: selector-pin is a number 0..255"},
        {"volume 3 = 1 2\n", "line 1: volume is '<min> <max> <res> [<current>]' in 1/256 dB"},
        {"volume 3 = -32769 0 1\n", "line 1: '-32769' is not a 16-bit signed volume value"},
        {"volume 3 = 0 0 1\nvolume 3 = 0 0 1\n",
         "line 2: 'volume 3' given twice (first on line 1)"},
        {"drift-ppm = fast\n", "line 1: drift-ppm is one number"},
        {"name x = a\n", "line 1: key 'name x' is malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::DeviceSpec spec;
        // A recognisable name checks that a failed load leaves spec as it was.
        spec.name = "untouched";
        std::string error;
        EXPECT_FALSE(sim::LoadFixture(c.text + tail, spec, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(spec.name, "untouched");
    }
}

TEST(FixtureFormat, MissingRequiredKeys) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"device = 12\nconfiguration = 09\n", "line 2: no 'speed' given"},
        {"speed = high\nconfiguration = 09\n", "line 2: no 'device' block"},
        {"speed = high\ndevice = 12\n", "line 2: no 'configuration' block"},
        {"", "line 0: no 'speed' given"},
    };
    for (const Case& c : cases) {
        sim::DeviceSpec spec;
        std::string error;
        EXPECT_FALSE(sim::LoadFixture(c.text, spec, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(FixtureFormat, FileErrorsCarryThePath) {
    sim::DeviceSpec spec;
    std::string error;
    EXPECT_FALSE(sim::LoadFixtureFile("/nonexistent/x.dev", spec, error));
    // The message is the path, then cannot open, then the system's text for the failed open.
    EXPECT_EQ(error, "/nonexistent/x.dev: cannot open: No such file or directory");
}

TEST(FixtureFormat, Utf8Rejects) {
    std::u16string out;
    // Each string is a different kind of malformed UTF-8, including truncated sequences and bytes
    // that cannot start a character.
    for (const char* bad :
         {"\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
        EXPECT_FALSE(sim::Utf8ToUtf16(bad, out)) << ::testing::PrintToString(std::string(bad));
    }
    // A three-byte sequence decodes to the single UTF-16 unit U+20AC.
    ASSERT_TRUE(sim::Utf8ToUtf16("\xE2\x82\xAC", out));
    EXPECT_EQ(out, u"\u20AC");
}

} // namespace
