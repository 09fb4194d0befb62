// lsusb text as users paste it: copied through mail, forums and trackers. Every
// form of damage must give back the device the clean dump gives, and what the
// importer cannot read must fail with the line, never give a different device.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <functional>
#include <string>
#include <vector>

#include "lsusb_helpers.h"
#include "sim/source/lsusb_import.h"

namespace {

using Bytes = std::vector<uint8_t>;
using devsrc_test::Import;
using devsrc_test::Imported;
using devsrc_test::LsusbCorpusDumps;
using devsrc_test::LsusbCorpusPath;
using devsrc_test::ReadText;

// A small class 1.0 microphone, written for these tests. Some lines end in a
// space, as lsusb prints them for an empty string.
const char* const kMic = R"(Bus 003 Device 007: ID 2e5a:0201 Vorn Audio Vorn Lapel Microphone
Device Descriptor:
  bLength                18
  bDescriptorType         1
  bcdUSB               1.10
  bDeviceClass            0 
  bDeviceSubClass         0 
  bDeviceProtocol         0 
  bMaxPacketSize0        64
  idVendor           0x2e5a Vorn Audio
  idProduct          0x0201 Vorn Lapel Microphone
  bcdDevice            1.00
  iManufacturer           1 Vorn Audio
  iProduct                2 Vorn Lapel Microphone with a long product name
  iSerial                 0 
  bNumConfigurations      1
  Configuration Descriptor:
    bLength                 9
    bDescriptorType         2
    wTotalLength       0x0064
    bNumInterfaces          2
    bConfigurationValue     1
    iConfiguration          0 
    bmAttributes         0x80
      (Bus Powered)
    MaxPower              100mA
    Interface Descriptor:
      bLength                 9
      bDescriptorType         4
      bInterfaceNumber        0
      bAlternateSetting       0
      bNumEndpoints           0
      bInterfaceClass         1 Audio
      bInterfaceSubClass      1 Control Device
      bInterfaceProtocol      0 
      iInterface              0 
      AudioControl Interface Descriptor:
        bLength                 9
        bDescriptorType        36
        bDescriptorSubtype      1 (HEADER)
        bcdADC               1.00
        wTotalLength       0x001e
        bInCollection           1
        baInterfaceNr(0)        1
      AudioControl Interface Descriptor:
        bLength                12
        bDescriptorType        36
        bDescriptorSubtype      2 (INPUT_TERMINAL)
        bTerminalID             1
        wTerminalType      0x0201 Microphone
        bAssocTerminal          0
        bNrChannels             1
        wChannelConfig     0x0000
        iChannelNames           0 
        iTerminal               0 
      AudioControl Interface Descriptor:
        bLength                 9
        bDescriptorType        36
        bDescriptorSubtype      3 (OUTPUT_TERMINAL)
        bTerminalID             2
        wTerminalType      0x0101 USB Streaming
        bAssocTerminal          0
        bSourceID               1
        iTerminal               0 
    Interface Descriptor:
      bLength                 9
      bDescriptorType         4
      bInterfaceNumber        1
      bAlternateSetting       0
      bNumEndpoints           0
      bInterfaceClass         1 Audio
      bInterfaceSubClass      2 Streaming
      bInterfaceProtocol      0 
      iInterface              0 
    Interface Descriptor:
      bLength                 9
      bDescriptorType         4
      bInterfaceNumber        1
      bAlternateSetting       1
      bNumEndpoints           1
      bInterfaceClass         1 Audio
      bInterfaceSubClass      2 Streaming
      bInterfaceProtocol      0 
      iInterface              0 
      AudioStreaming Interface Descriptor:
        bLength                 7
        bDescriptorType        36
        bDescriptorSubtype      1 (AS_GENERAL)
        bTerminalLink           2
        bDelay                  1 frames
        wFormatTag         0x0001 PCM
      AudioStreaming Interface Descriptor:
        bLength                11
        bDescriptorType        36
        bDescriptorSubtype      2 (FORMAT_TYPE)
        bFormatType             1 (FORMAT_TYPE_I)
        bNrChannels             1
        bSubframeSize           2
        bBitResolution         16
        bSamFreqType            1 Discrete
        tSamFreq[ 0]        48000
      Endpoint Descriptor:
        bLength                 9
        bDescriptorType         5
        bEndpointAddress     0x81  EP 1 IN
        bmAttributes            5
          Transfer Type            Isochronous
          Synch Type               Asynchronous
          Usage Type               Data
        wMaxPacketSize     0x0062  1x 98 bytes
        bInterval               1
        bRefresh                0
        bSynchAddress           0
        AudioStreaming Endpoint Descriptor:
          bLength                 7
          bDescriptorType        37
          bDescriptorSubtype      1 (EP_GENERAL)
          bmAttributes         0x00
          bLockDelayUnits         0 Undefined
          wLockDelay         0x0000
Device Status:     0x0000
  (Bus Powered)
)";

// A keyboard that shares the paste: no audio interface.
const char* const kKeyboard = R"(Bus 001 Device 002: ID 04d9:1503 Some Keyboard
Device Descriptor:
  bLength                18
  bDescriptorType         1
  bcdUSB               1.10
  bDeviceClass            0 
  bDeviceSubClass         0 
  bDeviceProtocol         0 
  bMaxPacketSize0         8
  idVendor           0x04d9 
  idProduct          0x1503 
  bcdDevice            3.01
  iManufacturer           0 
  iProduct                0 
  iSerial                 0 
  bNumConfigurations      1
  Configuration Descriptor:
    bLength                 9
    bDescriptorType         2
    wTotalLength       0x0012
    bNumInterfaces          1
    bConfigurationValue     1
    iConfiguration          0 
    bmAttributes         0xa0
    MaxPower              100mA
    Interface Descriptor:
      bLength                 9
      bDescriptorType         4
      bInterfaceNumber        0
      bAlternateSetting       0
      bNumEndpoints           0
      bInterfaceClass         3 Human Interface Device
      bInterfaceSubClass      1 Boot Interface Subclass
      bInterfaceProtocol      1 Keyboard
      iInterface              0 
)";

// Splits the text at each '\n', passes every line without its break to f and ends each result with
// newline. A final '\n' adds no empty line, so "a\nb\n" gives f("a"), f("b") and nothing more,
// while text lacking a final '\n' gains one. Blank lines inside the text reach f as empty strings.
std::string Lines(const std::string& text, const std::function<std::string(const std::string&)>& f,
                  const std::string& newline = "\n") {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out += f(text.substr(start, end - start)) + newline;
        start = end + 1;
    }
    return out;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
    // The search goes on past the inserted text, so a replacement that contains the search string
    // is never searched again and the loop always ends.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// What the damage does.
std::string NoBreakSpaces(const std::string& t) {
    // Every ASCII space becomes the two-byte UTF-8 encoding of U+00A0. The result keeps the same
    // shape on screen but has no 0x20 byte left.
    return ReplaceAll(t, " ", "\xC2\xA0");
}
std::string Quoted(const std::string& t) {
    // Blank lines also get the marker, so they become "> " with a trailing space.
    return Lines(t, [](const std::string& l) { return "> " + l; });
}
std::string QuotedTwice(const std::string& t) {
    // Blank lines become ">>" with no trailing space, the form a second round of quoting gives
    // them, and other lines get "> > ".
    return Lines(t, [](const std::string& l) { return l.empty() ? ">>" : "> > " + l; });
}
std::string Crlf(const std::string& t) {
    // The identity function with a "\r\n" ending, so only the line breaks change.
    return Lines(
        t, [](const std::string& l) { return l; }, "\r\n");
}
// Leading spaces to tab stops of 8, as `unexpand` does, and a tab after the name.
std::string Tabs(const std::string& t) {
    return Lines(t, [](const std::string& l) {
        // An all-space line has no first non-space and is returned unchanged.
        size_t n = l.find_first_not_of(' ');
        if (n == std::string::npos)
            return l;
        // For example 10 leading spaces become one tab and two spaces.
        std::string out(n / 8, '\t');
        out += std::string(n % 8, ' ');
        std::string rest = l.substr(n);
        size_t gap = rest.find("  ");
        // Only lines starting with bLength have their name-to-value gap turned into a tab.
        // "bLength                 9" becomes "bLength\t9", and at the 8-space depth of the class
        // descriptors this yields the "\tbLength\t" checked in TheSamplesAreDamaged.
        if (gap != std::string::npos && rest.rfind("bLength", 0) == 0)
            rest = rest.substr(0, gap) + "\t" + rest.substr(rest.find_first_not_of(' ', gap));
        return out + rest;
    });
}
std::string NoIndentation(const std::string& t) {
    return Lines(t, [](const std::string& l) {
        size_t n = l.find_first_not_of(' ');
        // Only leading spaces are removed. The trailing space lsusb prints after an empty string
        // stays, and an all-space line becomes empty.
        return n == std::string::npos ? std::string() : l.substr(n);
    });
}
// format=flowed at 40 columns: a long line breaks after a run of spaces, which
// stays at the end of the first part; the rest starts at the margin.
std::string Flowed(const std::string& t) {
    return Lines(t, [](const std::string& l) {
        std::string out, rest = l;
        while (rest.size() > 40) {
            // start marks the end of the indentation, so the spaces of the indentation are never
            // taken as a break point.
            size_t start = rest.find_first_not_of(' ');
            // The break is the last space at or before index 40. In the idProduct line this is the
            // space before "Microphone", which gives "... Vorn Lapel " and then "Microphone".
            size_t cut = rest.rfind(' ', 40);
            // A line whose only space within 40 columns lies in its indentation is left long, as
            // flowed text would leave it.
            if (cut == std::string::npos || cut <= start)
                break;
            size_t from = rest.find_last_not_of(' ', cut);
            size_t after = rest.find_first_not_of(' ', cut);
            if (from == std::string::npos || after == std::string::npos || from < start)
                break;
            // The text up to the next non-space is kept, so the run of spaces ends the first part
            // and the continuation starts at column 0 with no indentation.
            out += rest.substr(0, after) + "\n";
            rest = rest.substr(after);
        }
        return out + rest;
    });
}

// Every damaged copy must match the clean import on the device descriptor, configuration bytes,
// strings, name and speed. It must also raise the exact number of repair notes given for its case.
TEST(LsusbPaste, DamagedCopiesGiveTheSameDevice) {
    const Imported clean = Import(kMic);
    ASSERT_TRUE(clean.ok) << clean.error;
    // A clean dump must import without notes, so any note in a damaged case comes from a repair.
    ASSERT_TRUE(clean.info.warnings.empty());
    // 0x64 is the wTotalLength printed in kMic: 9 configuration bytes plus the control interface
    // at 39 and the streaming interfaces at 52.
    ASSERT_EQ(clean.spec.configuration.size(), 0x64u);
    // The full string shows that the product line broken by Flowed is joined again with its single
    // space.
    ASSERT_EQ(clean.spec.strings.at(2), u"Vorn Lapel Microphone with a long product name");

    struct Case {
        const char* name;
        std::string text;
        // Only the cases that lose their indentation expect a note (one), and this holds even when
        // more damage is stacked on top.
        size_t warnings; // the repair notes expected
    } cases[] = {
        {"no-break spaces", NoBreakSpaces(kMic), 0},
        {"quote markers", Quoted(kMic), 0},
        {"quoted twice", QuotedTwice(kMic), 0},
        {"format=flowed", Flowed(kMic), 0},
        {"quoted flowed", Quoted(Flowed(kMic)), 0},
        {"CRLF", Crlf(kMic), 0},
        {"tabs", Tabs(kMic), 0},
        {"indentation lost", NoIndentation(kMic), 1},
        {"indentation lost, flowed", Flowed(NoIndentation(kMic)), 1},
        {"everything at once", Crlf(Quoted(Flowed(NoBreakSpaces(NoIndentation(kMic))))), 1},
        {"byte-order mark", "\xEF\xBB\xBF" + std::string(kMic), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This guards against a transform that leaves kMic unchanged and would let a case pass
        // without testing any repair.
        ASSERT_NE(c.text, kMic);
        Imported r = Import(c.text);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.spec.deviceDescriptor, clean.spec.deviceDescriptor);
        EXPECT_EQ(r.spec.configuration, clean.spec.configuration);
        EXPECT_EQ(r.spec.strings, clean.spec.strings);
        EXPECT_EQ(r.spec.name, clean.spec.name);
        EXPECT_EQ(r.spec.highSpeed, clean.spec.highSpeed);
        EXPECT_EQ(r.info.warnings.size(), c.warnings) << ::testing::PrintToString(r.info.warnings);
    }
}

// The damage really is there: without the repairs these would not be the device.
TEST(LsusbPaste, TheSamplesAreDamaged) {
    // These break points cut a string value and a subtype name in two, so joining the parts at the
    // wrong place would change a string or a descriptor.
    EXPECT_NE(Flowed(kMic).find("Vorn Lapel \nMicrophone"), std::string::npos);
    EXPECT_NE(Flowed(kMic).find("2 \n(INPUT_TERMINAL)"), std::string::npos);
    // No line may still start with a space, so nesting can only be rebuilt from the field names.
    EXPECT_EQ(NoIndentation(kMic).find("\n "), std::string::npos);
    EXPECT_NE(Tabs(kMic).find("\tbLength\t"), std::string::npos);
}

std::string SecondConfiguration() {
    // The same interfaces again as configuration 2 with only the microphone's
    // control interface, printed after the first.
    std::string text = kMic;
    // The copy runs from the first configuration header up to the streaming interface that follows
    // OUTPUT_TERMINAL. It therefore holds the configuration descriptor and interface 0 with its
    // three AudioControl descriptors.
    size_t config = text.find("  Configuration Descriptor:");
    size_t streaming = text.find("    Interface Descriptor:", text.find("OUTPUT_TERMINAL"));
    size_t status = text.find("Device Status:");
    std::string second = text.substr(config, streaming - config);
    // 0x30 is 48 bytes: 9 configuration, 9 interface, and 9 + 12 + 9 for the header, input and
    // output terminals.
    second = ReplaceAll(second, "wTotalLength       0x0064", "wTotalLength       0x0030");
    second = ReplaceAll(second, "bNumInterfaces          2", "bNumInterfaces          1");
    second = ReplaceAll(second, "bConfigurationValue     1", "bConfigurationValue     2");
    // The copy goes before "Device Status:" so it becomes part of the same device and does not
    // start a new one.
    text.insert(status, second);
    // The count is raised only in the device descriptor, since the copied block holds no
    // bNumConfigurations line.
    return ReplaceAll(text, "bNumConfigurations      1", "bNumConfigurations      2");
}

TEST(LsusbPaste, ConfigurationsAndDevices) {
    const std::string mic = kMic;
    const std::string keyboard = kKeyboard;
    struct Case {
        const char* name;
        std::string text;
        std::string select; // VID:PID, empty: automatic
        int configuration;
        bool ok;
        uint16_t product;    // idProduct of the device imported
        size_t configLength; // its configuration bytes
        const char* error;   // part of the message when it fails
    } cases[] = {
        {"second configuration", SecondConfiguration(), "", 2, true, 0x0201, 0x30, ""},
        {"first of two configurations", SecondConfiguration(), "", 1, true, 0x0201, 0x64, ""},
        {"the only audio device", keyboard + mic, "", 1, true, 0x0201, 0x64, ""},
        {"the audio device listed first", mic + "\n" + keyboard, "", 1, true, 0x0201, 0x64, ""},
        {"by VID:PID", keyboard + mic, "04d9:1503", 1, true, 0x1503, 0x12, ""},
        {"by VID:PID in capitals", keyboard + mic, "2E5A:0201", 1, true, 0x0201, 0x64, ""},
        {"two audio devices", mic + mic, "", 1, false, 0, 0,
         "the dump holds 2 devices, 2 with an audio interface: 2e5a:0201 (line 2), 2e5a:0201 "
         "(line 124); choose one by VID:PID"},
        {"no audio device among two", keyboard + keyboard, "", 1, false, 0, 0,
         "the dump holds 2 devices, none with an audio interface: 04d9:1503 (line 2)"},
        {"VID:PID not in the dump", keyboard + mic, "1234:5678", 1, false, 0, 0,
         "no device 1234:5678 in the dump; it holds 04d9:1503 (line 2), 2e5a:0201 (line 37)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::LsusbOptions options;
        options.configurationValue = c.configuration;
        if (!c.select.empty()) {
            // An empty select leaves the ids unset, so the importer picks the device itself.
            ASSERT_TRUE(sim::ParseVidPid(c.select, options));
        }
        Imported r = Import(c.text, options);
        ASSERT_EQ(r.ok, c.ok) << r.error;
        if (!c.ok) {
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
            continue;
        }
        // idProduct sits at bytes 10 and 11 of the USB device descriptor, low byte first.
        EXPECT_EQ(r.spec.deviceDescriptor.at(10) | (r.spec.deviceDescriptor.at(11) << 8),
                  c.product);
        EXPECT_EQ(r.spec.configuration.size(), c.configLength);
        // Byte 5 of a configuration descriptor is bConfigurationValue, so this also shows the
        // requested configuration was the one emitted.
        EXPECT_EQ(r.spec.configuration.at(5), c.configuration);
    }
}

TEST(LsusbPaste, VidPidSyntax) {
    struct Case {
        const char* text;
        bool ok;
        // -1 is what both ids must read after a rejected text, so a failed parse leaves no partial
        // id behind.
        int vendor, product;
    } cases[] = {
        {"2e5a:0201", true, 0x2E5A, 0x0201},
        {"1:2", true, 1, 2},
        {"2e5a", false, -1, -1},
        {"2e5a:", false, -1, -1},
        {":0201", false, -1, -1},
        {"2e5a0:0201", false, -1, -1},
        {"2e5a:02g1", false, -1, -1},
        {"0x2e5a:0x0201", false, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::LsusbOptions options;
        // Each side must be plain hex without a 0x prefix and without a fifth digit. One digit is
        // enough, as "1:2" shows.
        EXPECT_EQ(sim::ParseVidPid(c.text, options), c.ok);
        EXPECT_EQ(options.vendorId, c.vendor);
        EXPECT_EQ(options.productId, c.product);
    }
}

// What cannot be read stops the import at its line; the device is not guessed.
TEST(LsusbPaste, UnreadableLinesFailWithTheirLine) {
    const std::string mic = kMic;
    struct Case {
        const char* name;
        std::string text;
        // Each expected message is compared whole, including the line number counted from 1 in the
        // pasted text.
        const char* error;
    } cases[] = {
        {"value garbled", ReplaceAll(mic, "bNrChannels             1", "bNrChannels             l"),
         "line 52: cannot read the value 'l' of bNrChannels (a number expected)"},
        {"value lost", ReplaceAll(mic, "bTerminalLink           2", "bTerminalLink"),
         "line 89: cannot read 'bTerminalLink' (a field name without a value)"},
        {"BCD garbled", ReplaceAll(mic, "bcdADC               1.00", "bcdADC               1,00"),
         "line 41: cannot read the value '1,00' of bcdADC (a BCD value expected)"},
        {"power garbled",
         ReplaceAll(mic, "MaxPower              100mA", "MaxPower              lOOmA"),
         "line 26: cannot read the value 'lOOmA' of MaxPower (a current in mA expected)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.text, mic);
        // The name set here must survive the failed import, so a failure leaves the output spec
        // unchanged.
        sim::DeviceSpec untouched;
        untouched.name = "keep";
        std::string error;
        // The import is called directly, with default options, to get the error text without the
        // test helper.
        EXPECT_FALSE(sim::ImportLsusb(c.text, {}, untouched, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(untouched.name, "keep");
    }
}

// The real devices' dumps, when present beside the repository, come through
// every kind of damage byte for byte.
TEST(LsusbPaste, CorpusSurvivesTheDamage) {
    const std::vector<std::string> files = LsusbCorpusDumps();
    // With no dumps found the test is skipped and does not fail.
    if (files.empty())
        GTEST_SKIP() << "lsusb corpus not found at " << ta_test::LsusbCorpusDir();
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string text = ReadText(LsusbCorpusPath(file));
        const Imported clean = Import(text);
        ASSERT_TRUE(clean.ok) << clean.error;
        for (const std::string& damaged :
             {Crlf(Quoted(Flowed(NoBreakSpaces(text)))), Tabs(text), Flowed(NoIndentation(text))}) {
            Imported r = Import(damaged);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.spec.deviceDescriptor, clean.spec.deviceDescriptor);
            EXPECT_EQ(r.spec.configuration, clean.spec.configuration);
            EXPECT_EQ(r.spec.strings, clean.spec.strings);
            EXPECT_EQ(r.spec.highSpeed, clean.spec.highSpeed);
        }
    }
}

} // namespace
