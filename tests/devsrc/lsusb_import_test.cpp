/*
 * Tests the importer that rebuilds raw descriptor bytes from lsusb verbose text. Every dump in a
 * corpus of real dumps (skipped when absent) must rebuild into configurations that
 * WalkConfiguration finds consistent, and selected dumps must match known bytes. Hand-written
 * dumps cover lsusb layout habits, repairs with their warnings, the speed decision, choice of
 * configuration and device, and hard errors. Each import fills a DeviceSpec (descriptor bytes,
 * strings, name, speed) and, when given one, an LsusbInfo with warnings, counts, the chosen
 * configuration and the reason for the speed, which the tests read back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "descriptor_walk.h"
#include "lsusb_helpers.h"
#include "sim/source/lsusb_import.h"

namespace {

using Bytes = std::vector<uint8_t>;
using devsrc_test::JoinLines;
using devsrc_test::LsusbCorpusPath;
using devsrc_test::NthDescriptor;
using devsrc_test::Walk;
using devsrc_test::WalkConfiguration;

// Every dump in the corpus, with the speed its INDEX gives. The Lenovo dock runs
// class 2.0 at full speed, which nothing in its dump tells apart from a high-speed
// device; the importer's default is high and the case is taken with an override.
struct CorpusCase {
    // File name inside the corpus directory, resolved with LsusbCorpusPath.
    const char* file;
    // Expected DeviceSpec::highSpeed when the speed option is left at its default.
    bool highSpeed;
};

const CorpusCase kCorpus[] = {
    {"uac1-allen-heath-xone-43c.txt", true},
    {"uac1-hercules-dj-console.txt", false},
    {"uac1-jabra-evolve-20.txt", false},
    {"uac1-jmtek-usb-audio-device.txt", false},
    {"uac1-m-audio-micro.txt", false},
    {"uac1-pioneer-djm-250mk2.txt", true},
    {"uac1-rode-ai-1.txt", false},
    {"uac1-stanton-scratchamp.txt", false},
    {"uac1-ti-burr-brown-pcm2702.txt", false},
    {"uac2-arturia-audiofuse-16rig.txt", true},
    {"uac2-behringer-umc202hd-192k.txt", true},
    {"uac2-behringer-umc404hd-192k.txt", true},
    {"uac2-behringer-uv1.txt", true},
    {"uac2-behringer-wing.txt", true},
    {"uac2-lenovo-thinkpad-usb-c-dock-audio.txt", true},
    {"uac2-line6-helix-lt.txt", true},
    {"uac2-msi-trx40-realtek-usb-audio.txt", true},
    {"uac2-numark-scratch.txt", true},
    {"uac2-nux-mighty-plug.txt", true},
    {"uac2-rtx-rtx6001.txt", true},
    {"uac2-schiit-hel.txt", true},
    {"uac2-schiit-yggdrasil-gen5-cm6631a.txt", true},
    {"uac2-solid-state-logic-ssl-2plus.txt", true},
    {"uac2-sound-devices-usbpre2.txt", true},
};

// The corpus was checked to have consistent descriptor sets, so every
// configuration rebuilt from it must walk cleanly and need no repair.
TEST(LsusbCorpus, EveryDumpRebuildsConsistently) {
    // Marks the test skipped and returns when the corpus directory is absent.
    SKIP_WITHOUT_CORPUS();
    for (const CorpusCase& c : kCorpus) {
        SCOPED_TRACE(c.file);
        sim::LsusbOptions options;
        sim::LsusbInfo info;
        sim::DeviceSpec spec;
        std::string error;
        ASSERT_TRUE(sim::ImportLsusbFile(LsusbCorpusPath(c.file), options, spec, error, &info))
            << error;
        // Corpus dumps need no repair, so any warning fails the test.
        EXPECT_TRUE(info.warnings.empty()) << JoinLines(info.warnings);
        // The rebuilt device descriptor must be 18 bytes, beginning with bLength 18 and type 1.
        ASSERT_EQ(spec.deviceDescriptor.size(), 18u);
        EXPECT_EQ(spec.deviceDescriptor[0], 18);
        EXPECT_EQ(spec.deviceDescriptor[1], 1);
        EXPECT_EQ(spec.highSpeed, c.highSpeed) << info.speedReason;
        EXPECT_FALSE(spec.name.empty());
        // configurationCount comes from the first import; each configuration is then imported
        // again by position, reusing options with only configurationIndex changed.
        for (size_t cfg = 0; cfg < info.configurationCount; ++cfg) {
            SCOPED_TRACE("configuration " + std::to_string(cfg));
            options.configurationIndex = static_cast<int>(cfg);
            ASSERT_TRUE(sim::ImportLsusbFile(LsusbCorpusPath(c.file), options, spec, error, &info))
                << error;
            // A configuration walks cleanly only when its lengths chain to the end, the sum equals
            // wTotalLength and the interface and endpoint counts agree.
            Walk walk = WalkConfiguration(spec.configuration);
            EXPECT_TRUE(walk.problems.empty()) << JoinLines(walk.problems);
        }
    }
}

// Widens each byte to one char16_t, which matches UTF-16 only for ASCII text such as the expected
// strings here.
std::u16string U(const char* s) {
    std::u16string r;
    while (*s)
        r.push_back(static_cast<char16_t>(*s++));
    return r;
}

TEST(LsusbCorpus, SchiitHelBytesMatchTheDump) {
    SKIP_WITHOUT_CORPUS();
    sim::DeviceSpec spec;
    std::string error;
    sim::LsusbInfo info;
    ASSERT_TRUE(
        sim::ImportLsusbFile(LsusbCorpusPath("uac2-schiit-hel.txt"), {}, spec, error, &info));
    EXPECT_EQ(spec.deviceDescriptor, (Bytes{0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0xBE,
                                            0x30, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x00, 0x01}));
    EXPECT_EQ(spec.name, "30be:0101 Schiit Audio Schiit Hel");
    // speedReason names the rule that decided highSpeed; for this dump it is the qualifier block.
    EXPECT_EQ(info.speedReason, "device qualifier present");
    Walk walk = WalkConfiguration(spec.configuration);
    // walk.totalLength is the header's own value, 0x0198 = 408, which the corpus test above
    // already requires to equal the sum of the descriptors.
    EXPECT_EQ(walk.totalLength, 0x0198);
    // Four interface numbers, and interface 1 has alternate settings 0 to 3.
    EXPECT_EQ(walk.alternates.size(), 4u);
    EXPECT_EQ(walk.alternates[1], (std::set<uint8_t>{0, 1, 2, 3}));
    // Configuration header: MaxPower 0mA, Self Powered.
    EXPECT_EQ(Bytes(spec.configuration.begin(), spec.configuration.begin() + 9),
              (Bytes{0x09, 0x02, 0x98, 0x01, 0x04, 0x01, 0x00, 0xC0, 0x00}));
    // Class 2.0 header, feature unit with 4-byte controls, clock source, feedback endpoint.
    EXPECT_EQ(NthDescriptor(spec.configuration, walk, 0x24, 0x01, 0),
              (Bytes{0x09, 0x24, 0x01, 0x00, 0x02, 0x0A, 0x00, 0x01, 0x00}));
    EXPECT_EQ(NthDescriptor(spec.configuration, walk, 0x24, 0x06, 0),
              (Bytes{0x12, 0x24, 0x06, 0x0D, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00}));
    // Index 1 asks for the second descriptor with subtype 0x0A, not the first.
    EXPECT_EQ(NthDescriptor(spec.configuration, walk, 0x24, 0x0A, 1),
              (Bytes{0x08, 0x24, 0x0A, 0x16, 0x03, 0x07, 0x00, 0x00}));
    // Subtype -1 matches any endpoint, so n = 2 is the third endpoint descriptor of the set.
    EXPECT_EQ(NthDescriptor(spec.configuration, walk, 0x05, -1, 2),
              (Bytes{0x07, 0x05, 0x85, 0x11, 0x04, 0x00, 0x04}));
    // Strings are keyed by the index shown in the dump's i-fields, with the text lsusb printed
    // after it.
    EXPECT_EQ(spec.strings[2], U("Schiit Hel"));
    EXPECT_EQ(spec.strings[1], U("Schiit Audio"));
}

// Old lsusb prints a two-byte class 1.0 bmaControls as two lines of one byte.
TEST(LsusbCorpus, ScratchAmpSplitControlBytes) {
    SKIP_WITHOUT_CORPUS();
    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(
        sim::ImportLsusbFile(LsusbCorpusPath("uac1-stanton-scratchamp.txt"), {}, spec, error));
    Walk walk = WalkConfiguration(spec.configuration);
    // A 13-byte feature unit; each pair of control bytes was rebuilt from two one-byte lines in
    // the dump.
    EXPECT_EQ(
        NthDescriptor(spec.configuration, walk, 0x24, 0x06, 0),
        (Bytes{0x0D, 0x24, 0x06, 0x02, 0x01, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(spec.strings[4], U("Turntable 1"));
    EXPECT_FALSE(spec.highSpeed);
}

// The mixer unit is two bytes longer than its fields; lsusb shows them as junk.
TEST(LsusbCorpus, SslMixerKeepsItsJunk) {
    SKIP_WITHOUT_CORPUS();
    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(sim::ImportLsusbFile(LsusbCorpusPath("uac2-solid-state-logic-ssl-2plus.txt"), {},
                                     spec, error));
    Walk walk = WalkConfiguration(spec.configuration);
    // bLength 0x11 = 17 is honoured, so the bytes lsusb printed as junk after the fields stay in
    // the descriptor.
    EXPECT_EQ(NthDescriptor(spec.configuration, walk, 0x24, 0x04, 0),
              (Bytes{0x11, 0x24, 0x04, 0x3C, 0x01, 0x32, 0x04, 0x00, 0x00, 0x00, 0x00, 0x13, 0xFF,
                     0xFF, 0xFF, 0x00, 0x00}));
}

// Sound Devices USBPre 2: configuration 1 is class 1.0, configuration 2 class 2.0.
TEST(LsusbCorpus, ConfigurationChoice) {
    SKIP_WITHOUT_CORPUS();
    const std::string path = LsusbCorpusPath("uac2-sound-devices-usbpre2.txt");
    // value is bConfigurationValue, and index is a position with -1 for none. chosen is the
    // position the importer reports, total the header's wTotalLength, and bcdADC comes from the
    // class header.
    struct Choice {
        int value;
        int index;
        size_t chosen;
        uint16_t total;
        uint16_t bcdADC;
    } choices[] = {
        {1, -1, 0, 0x018a, 0x0100}, // default: bConfigurationValue 1
        {2, -1, 1, 0x0156, 0x0200},
        {7, -1, 0, 0x018a, 0x0100}, // no such value: the first listed
        {1, 1, 1, 0x0156, 0x0200},  // a position wins over the value
    };
    for (const Choice& c : choices) {
        // A numeric trace label: value 2 with index -1 prints 19, and value 1 with index 1 prints
        // 11.
        SCOPED_TRACE(c.value * 10 + c.index);
        sim::LsusbOptions options;
        options.configurationValue = c.value;
        options.configurationIndex = c.index;
        sim::DeviceSpec spec;
        sim::LsusbInfo info;
        std::string error;
        ASSERT_TRUE(sim::ImportLsusbFile(path, options, spec, error, &info)) << error;
        EXPECT_EQ(info.configurationCount, 2u);
        EXPECT_EQ(info.chosenConfiguration, c.chosen);
        Walk walk = WalkConfiguration(spec.configuration);
        EXPECT_EQ(walk.totalLength, c.total);
        Bytes header = NthDescriptor(spec.configuration, walk, 0x24, 0x01, 0);
        ASSERT_GE(header.size(), 5u);
        // bcdADC is little-endian at bytes 3 and 4 of the class header, so 0x0200 and 0x0100 tell
        // the two configurations apart.
        EXPECT_EQ(header[3] | (header[4] << 8), c.bcdADC);
    }
    sim::LsusbOptions bad;
    // Positions count from 0, so index 2 is past the last of two configurations and the import
    // fails.
    bad.configurationIndex = 2;
    sim::DeviceSpec spec;
    std::string error;
    EXPECT_FALSE(sim::ImportLsusbFile(path, bad, spec, error));
    // Only part of the message is matched, since the full message may also carry a file or line
    // prefix.
    EXPECT_NE(error.find("configuration 2 asked for, the device has 2"), std::string::npos);
}

// A dump with the habits of several lsusb versions at once: a Bus line, bit fields
// decoded on sub-lines, decimal lengths, a class 1.0 bmaControls split into byte
// lines, junk after a descriptor, an undecoded descriptor, a wTotalLength that is
// wrong on purpose and a second configuration.
const char* const kTricky = R"(Bus 002 Device 003: ID 1234:5678 Test Maker Tricky Thing
Device Descriptor:
  bLength                18
  bDescriptorType         1
  bcdUSB               1.10
  bDeviceClass            0 
  bDeviceSubClass         0 
  bDeviceProtocol         0 
  bMaxPacketSize0         8
  idVendor           0x1234 Test Maker
  idProduct          0x5678 
  bcdDevice           10.01
  iManufacturer           1 Test Maker
  iProduct                2 Tricky Thing
  iSerial                 3 
  bNumConfigurations      2
  Configuration Descriptor:
    bLength                 9
    bDescriptorType         2
    wTotalLength          100
    bNumInterfaces          2
    bConfigurationValue     1
    iConfiguration          4 Main (default)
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
      iInterface              5 Ctl [DSD]
      AudioControl Interface Descriptor:
        bLength                 9
        bDescriptorType        36
        bDescriptorSubtype      1 (HEADER)
        bcdADC               1.00
        wTotalLength           34
        bInCollection           1
        baInterfaceNr( 0)       1
      AudioControl Interface Descriptor:
        bLength                12
        bDescriptorType        36
        bDescriptorSubtype      6 (FEATURE_UNIT)
        bUnitID                 2
        bSourceID               1
        bControlSize            2
        bmaControls( 0)      0x01
        bmaControls( 0)      0x00
          Mute
        bmaControls( 1)      0x02
        bmaControls( 1)      0x00
          Volume
        iFeature                0 
      Warning: Junk at end of descriptor (1 bytes):
        5a 
      AudioControl Interface Descriptor:
        bLength                15
        bDescriptorType        36
        bDescriptorSubtype      8 (EXTENSION_UNIT)
        bUnitID                 9
        wExtensionCode     0x0001
        bNrInPins               1
        baSourceID( 0)          2
        bNrChannels             2
        wChannelConfig     0x0003
          Left Front (L)
          Right Front (R)
        iChannelNames           0 
        bControlSize            1
        bmControls( 0)       0x01
          Enable Processing
        iExtension              6 Ext
      ** UNRECOGNIZED:  05 24 0f 01 02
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
        bLength                11
        bDescriptorType        36
        bDescriptorSubtype      2 (FORMAT_TYPE)
        bFormatType             1 (FORMAT_TYPE_I)
        bNrChannels             2
        bSubframeSize           2
        bBitResolution         16
        bSamFreqType            1 Discrete
        tSamFreq[ 0]        44100
      Endpoint Descriptor:
        bLength                 9
        bDescriptorType         5
        bEndpointAddress     0x01  EP 1 OUT
        bmAttributes            9
          Transfer Type            Isochronous
          Synch Type               Adaptive
          Usage Type               Data
        wMaxPacketSize     0x00b4  1x 180 bytes
        bInterval               1
        bRefresh                0
        bSynchAddress           0
        AudioStreaming Endpoint Descriptor:
          bLength                 7
          bDescriptorType        37
          bDescriptorSubtype      1 (EP_GENERAL)
          bmAttributes         0x01
            Sampling Frequency
          bLockDelayUnits         0 Undefined
          wLockDelay         0x0000
  Configuration Descriptor:
    bLength                 9
    bDescriptorType         2
    wTotalLength       0x0012
    bNumInterfaces          1
    bConfigurationValue     2
    iConfiguration          0 
    bmAttributes         0xc0
      Self Powered
    MaxPower                2mA
    Interface Descriptor:
      bLength                 9
      bDescriptorType         4
      bInterfaceNumber        0
      bAlternateSetting       0
      bNumEndpoints           0
      bInterfaceClass       255 Vendor Specific Class
      bInterfaceSubClass      0 
      bInterfaceProtocol      0 
      iInterface              0 
Device Status:     0x0000
  (Bus Powered)
)";

TEST(LsusbImport, TrickyHabitsRebuildByteExact) {
    sim::DeviceSpec spec;
    sim::LsusbInfo info;
    std::string error;
    // Empty options pick the first device and the configuration with value 1.
    ASSERT_TRUE(sim::ImportLsusb(kTricky, {}, spec, error, &info)) << error;
    // Split bytes, junk lines and an undecoded descriptor are layout habits and raise no warning;
    // only repairs warn.
    EXPECT_TRUE(info.warnings.empty()) << JoinLines(info.warnings);
    // bcdUSB 1.10 becomes 0x10 0x01 and bcdDevice 10.01 becomes 0x01 0x10: the digits of the BCD
    // text are taken as hex, low byte first.
    EXPECT_EQ(spec.deviceDescriptor, (Bytes{0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x34,
                                            0x12, 0x78, 0x56, 0x01, 0x10, 0x01, 0x02, 0x03, 0x02}));
    // MaxPower 100mA is stored in 2 mA units as 0x32. wTotalLength 100 is written as 0x64 0x00,
    // although the descriptors sum to 9+9+9+12+15+5+9+11+9+7 = 95. The rate 44100 is 0xAC44,
    // written as 0x44 0xAC 0x00.
    const Bytes expected{// configuration: wTotalLength 100 kept although the set is 95 bytes
                         0x09, 0x02, 0x64, 0x00, 0x02, 0x01, 0x04, 0x80, 0x32,
                         // AC interface
                         0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x05,
                         // class 1.0 header
                         0x09, 0x24, 0x01, 0x00, 0x01, 0x22, 0x00, 0x01, 0x01,
                         // feature unit, two-byte controls from byte lines, then one junk byte
                         0x0C, 0x24, 0x06, 0x02, 0x01, 0x02, 0x01, 0x00, 0x02, 0x00, 0x00, 0x5A,
                         // extension unit
                         0x0F, 0x24, 0x08, 0x09, 0x01, 0x00, 0x01, 0x02, 0x02, 0x03, 0x00, 0x00,
                         0x01, 0x01, 0x06,
                         // undecoded descriptor, bytes as shown
                         0x05, 0x24, 0x0F, 0x01, 0x02,
                         // AS interface alt 1 (no alt 0 in this dump)
                         0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00,
                         // format type I, one discrete rate
                         0x0B, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x44, 0xAC, 0x00,
                         // endpoint with bRefresh and bSynchAddress
                         0x09, 0x05, 0x01, 0x09, 0xB4, 0x00, 0x01, 0x00, 0x00,
                         // class-specific endpoint
                         0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(spec.configuration, expected);
    // descriptorSum counts the rebuilt bytes, 95, apart from the 100 in the header.
    EXPECT_EQ(info.descriptorSum, expected.size());
    EXPECT_EQ(info.configurationCount, 2u);
    // The name is the text after ID on the Bus line.
    EXPECT_EQ(spec.name, "1234:5678 Test Maker Tricky Thing");
    EXPECT_FALSE(spec.highSpeed);
    // bcdUSB 1.10 gives full speed here.
    EXPECT_EQ(info.speedReason, "bcdUSB below 2.00");
    // iSerial 3 has no text and the zero indexes name no string, so only five entries exist.
    std::map<uint8_t, std::u16string> strings{{1, U("Test Maker")},
                                              {2, U("Tricky Thing")},
                                              {4, U("Main (default)")},
                                              {5, U("Ctl [DSD]")},
                                              {6, U("Ext")}};
    EXPECT_EQ(spec.strings, strings);

    sim::LsusbOptions second;
    second.configurationValue = 2;
    // Choosing by value 2 gives the second configuration: wTotalLength 0x0012 = 18 bytes, 2mA as
    // 0x01 and interface class 255 as 0xFF.
    ASSERT_TRUE(sim::ImportLsusb(kTricky, second, spec, error, &info)) << error;
    EXPECT_EQ(spec.configuration, (Bytes{0x09, 0x02, 0x12, 0x00, 0x01, 0x02, 0x00, 0xC0, 0x01, 0x09,
                                         0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}));
}

// Repairs are made so the rebuilt set stays walkable, and each one is reported.
TEST(LsusbImport, InconsistentFieldsArePaddedOrCutWithAWarning) {
    // An interface that declares bLength 10 for nine fields, and a class header that declares
    // bLength 4 for more fields than that.
    const std::string text = R"(Device Descriptor:
  bLength                18
  bDescriptorType         1
  bcdUSB               2.00
  bDeviceClass            0 
  bDeviceSubClass         0 
  bDeviceProtocol         0 
  bMaxPacketSize0        64
  idVendor           0x1234 
  idProduct          0x0001 
  bcdDevice            1.00
  iManufacturer           0 
  iProduct                0 
  iSerial                 0 
  bNumConfigurations      1
  Configuration Descriptor:
    bLength                 9
    bDescriptorType         2
    wTotalLength       0x001a
    bNumInterfaces          1
    bConfigurationValue     1
    iConfiguration          0 
    bmAttributes         0x80
    MaxPower              500mA
    Interface Descriptor:
      bLength                10
      bDescriptorType         4
      bInterfaceNumber        0
      bAlternateSetting       0
      bNumEndpoints           0
      bInterfaceClass         1 Audio
      bInterfaceSubClass      1 Control Device
      bInterfaceProtocol      0 
      iInterface              0 
      AudioControl Interface Descriptor:
        bLength                 4
        bDescriptorType        36
        bDescriptorSubtype      1 (HEADER)
        bcdADC               2.00
        bCategory               8
        wTotalLength       0x0040
        bmControls         0x00
)";
    sim::DeviceSpec spec;
    sim::LsusbInfo info;
    std::string error;
    ASSERT_TRUE(sim::ImportLsusb(text, {}, spec, error, &info)) << error;
    // The interface gets one zero byte of padding to reach its bLength of 10. The class header
    // keeps only its first four bytes, 0x04 0x24 0x01 0x00. MaxPower 500mA becomes 0xFA, and
    // wTotalLength 0x1A = 26 is kept though the set holds 23 bytes.
    EXPECT_EQ(spec.configuration,
              (Bytes{0x09, 0x02, 0x1A, 0x00, 0x01, 0x01, 0x00, 0x80, 0xFA, 0x0A, 0x04, 0x00,
                     0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x04, 0x24, 0x01, 0x00}));
    ASSERT_EQ(info.warnings.size(), 2u) << JoinLines(info.warnings);
    // Each warning names the line of its descriptor's heading: 25 for the interface and 35 for the
    // class header.
    EXPECT_NE(info.warnings[0].find("line 25:"), std::string::npos);
    EXPECT_NE(info.warnings[0].find("padded"), std::string::npos);
    EXPECT_NE(info.warnings[1].find("line 35:"), std::string::npos);
    EXPECT_NE(info.warnings[1].find("cut"), std::string::npos);
    // bcdUSB 2.00 with bMaxPacketSize0 64 and no other hint falls to the high-speed default.
    EXPECT_TRUE(spec.highSpeed);

    // A length no descriptor can have is not trusted for sizing.
    std::string huge = text;
    // The interface's bLength value becomes 999999999.
    huge.replace(huge.find("bLength                10"), 24, "bLength        999999999");
    ASSERT_TRUE(sim::ImportLsusb(huge, {}, spec, error, &info)) << error;
    // The oversized length is cut to one byte in the output and not used for sizing, so the three
    // descriptors rebuild to 9 + 9 + 4 bytes.
    EXPECT_EQ(spec.configuration.size(), 9u + 9u + 4u);
    ASSERT_EQ(info.warnings.size(), 3u) << JoinLines(info.warnings);
    EXPECT_EQ(info.warnings[0], "line 26: bLength does not fit in 1 byte(s); cut");
    EXPECT_NE(info.warnings[1].find("has no usable bLength"), std::string::npos);
}

TEST(LsusbImport, SpeedRules) {
    // Device descriptor with the given bcdUSB and bMaxPacketSize0, one interface with
    // one endpoint, and optional extra lines (a qualifier or a negotiated speed).
    auto dump = [](const char* bcdUsb, int mps0, int attributes, const char* maxPacket,
                   const char* extra) {
        std::ostringstream s;
        s << "Device Descriptor:\n  bLength 18\n  bDescriptorType 1\n  bcdUSB " << bcdUsb
          << "\n  bDeviceClass 0\n  bDeviceSubClass 0\n  bDeviceProtocol 0\n  bMaxPacketSize0 "
          << mps0
          << "\n  idVendor 0x1\n  idProduct 0x2\n  bcdDevice 1.00\n  iManufacturer 0\n"
             "  iProduct 0\n  iSerial 0\n  bNumConfigurations 1\n"
             "  Configuration Descriptor:\n    bLength 9\n    bDescriptorType 2\n"
             "    wTotalLength 0x0019\n    bNumInterfaces 1\n    bConfigurationValue 1\n"
             "    iConfiguration 0\n    bmAttributes 0x80\n    MaxPower 100mA\n"
             "    Interface Descriptor:\n      bLength 9\n      bDescriptorType 4\n"
             "      bInterfaceNumber 0\n      bAlternateSetting 0\n      bNumEndpoints 1\n"
             "      bInterfaceClass 255\n      bInterfaceSubClass 0\n"
             "      bInterfaceProtocol 0\n      iInterface 0\n"
             "      Endpoint Descriptor:\n        bLength 7\n        bDescriptorType 5\n"
             "        bEndpointAddress 0x81 EP 1 IN\n        bmAttributes "
          << attributes << "\n        wMaxPacketSize " << maxPacket << "\n        bInterval 1\n"
          << extra;
        return s.str();
    };
    // force is the caller's speed option, high the expected result, and reason the exact
    // speedReason.
    struct Case {
        std::string text;
        sim::LsusbSpeed force;
        bool high;
        const char* reason;
    } cases[] = {
        {dump("2.00", 64, 2, "0x0040", "Negotiated speed: Full Speed (12Mbps)\n"),
         sim::LsusbSpeed::Auto, false, "negotiated speed line"},
        {dump("1.10", 64, 2, "0x0200", ""), sim::LsusbSpeed::Auto, false, "bcdUSB below 2.00"},
        {dump("2.00", 8, 2, "0x0200", ""), sim::LsusbSpeed::Auto, false,
         "bMaxPacketSize0 is not 64"},
        {dump("2.00", 64, 2, "0x0040",
              "Device Qualifier (for other device speed):\n  bLength 10\n"),
         sim::LsusbSpeed::Auto, true, "device qualifier present"},
        {dump("2.00", 64, 2, "0x0200", ""), sim::LsusbSpeed::Auto, true,
         "endpoint packet size only high speed allows (line 35)"},
        {dump("2.00", 64, 5, "0x1400", ""), sim::LsusbSpeed::Auto, true,
         "endpoint packet size only high speed allows (line 35)"},
        {dump("2.00", 64, 3, "0x0040", ""), sim::LsusbSpeed::Auto, true,
         "default for a USB 2.0 device with a 64-byte control endpoint"},
        {dump("2.00", 64, 2, "0x0200", ""), sim::LsusbSpeed::Full, false, "given by the caller"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        sim::LsusbOptions options;
        options.speed = c.force;
        sim::DeviceSpec spec;
        sim::LsusbInfo info;
        std::string error;
        ASSERT_TRUE(sim::ImportLsusb(c.text, options, spec, error, &info)) << error;
        EXPECT_EQ(spec.highSpeed, c.high);
        EXPECT_EQ(info.speedReason, c.reason);
        // None of these speed decisions produces a warning.
        EXPECT_TRUE(info.warnings.empty()) << JoinLines(info.warnings);
    }
}

TEST(LsusbImport, MultipleDevicesAndErrors) {
    std::string one = kTricky;
    // Two copies of kTricky joined by a blank line.
    std::string two = one + "\n" + one;
    // Second device: change its product id line.
    size_t at = two.find("idProduct          0x5678", one.size());
    two.replace(at, 25, "idProduct          0x9999");
    sim::LsusbOptions options;
    // device counts from 0, so 1 is the second device.
    options.device = 1;
    sim::DeviceSpec spec;
    sim::LsusbInfo info;
    std::string error;
    ASSERT_TRUE(sim::ImportLsusb(two, options, spec, error, &info)) << error;
    EXPECT_EQ(info.deviceCount, 2u);
    // Byte 10 of the device descriptor is idProduct's low byte: 0x99 here, where the first device
    // has 0x78.
    EXPECT_EQ(spec.deviceDescriptor[10], 0x99);
    options.device = 2;
    // 2 is past the last device, so the import fails with the count in the message.
    EXPECT_FALSE(sim::ImportLsusb(two, options, spec, error));
    EXPECT_EQ(error, "device 2 asked for, the dump has 2");

    struct Bad {
        std::string text;
        const char* message;
    } bad[] = {
        {"", "no 'Device Descriptor:' in the text"},
        {"Device Descriptor:\n  bLength 18\n", "line 1: device has no Configuration Descriptor"},
        {"Device Descriptor:\n  bLength 18\n  Interface Descriptor:\n   bLength 9\n",
         "line 3: 'Interface Descriptor:' before any Configuration Descriptor"},
        {"Device Descriptor:\n  Configuration Descriptor:\n    bLength 9\n"
         "    ** UNRECOGNIZED:  zz\n",
         "line 4: unrecognised descriptor without readable hex bytes"},
    };
    // Each bad text fails with the exact message, prefixed by the line of the element that cannot
    // be placed; empty text has no line to name.
    for (const Bad& b : bad) {
        sim::DeviceSpec untouched;
        untouched.name = "keep";
        // This overload takes neither options nor an LsusbInfo, and a failure must leave the
        // spec's name as it was.
        EXPECT_FALSE(sim::ImportLsusb(b.text, untouched, error));
        EXPECT_EQ(error, b.message);
        EXPECT_EQ(untouched.name, "keep");
    }
}

} // namespace
