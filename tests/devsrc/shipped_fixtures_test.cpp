/*
 * Checks that every fixture device shipped with the simulator loads and is internally consistent,
 * then pins down the descriptor details that particular tests rely on. Each case loads a spec with
 * LoadFixtureSpec and walks its configuration bytes with WalkConfiguration. It then reads raw
 * fields at fixed offsets, finding each descriptor through the walk's list of type, subtype,
 * offset and length. kShipped drives the generic test. The later tests pick descriptors by type,
 * subtype and occurrence through NthDescriptor, so reordering descriptors in a fixture changes
 * which ones they read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "descriptor_walk.h"
#include "sim/source/fixture.h"
#include "tests/support/fixtures.h"

namespace {

using ta_test::LoadFixtureSpec;

using Bytes = std::vector<uint8_t>;
using devsrc_test::NthDescriptor;
using devsrc_test::Walk;
using devsrc_test::WalkConfiguration;

// Reads a little-endian 16-bit field: bytes 0x5A and 0x2E at at and at+1 give 0x2E5A. The caller
// must keep at+1 inside b, since vector::operator[] does not check bounds.
uint16_t Le16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// What each shipped fixture must be, beyond walking cleanly.
struct Expect {
    const char* file;
    bool highSpeed;
    uint16_t vid;
    uint16_t pid;
    uint16_t bcdADC;
    uint8_t audioClass; // interface class of the audio interfaces
    // Alternate settings the walk must find, keyed by interface number: {1, {0, 1, 2, 3}} means
    // interface 1 has alternates 0 to 3.
    std::map<uint8_t, std::set<uint8_t>> alternates;
    // Count of endpoint descriptors in the whole configuration, compared with walk.endpoints.
    size_t endpoints;
};

const Expect kShipped[] = {
    {"uac2-async-dac.dev",
     true,
     0x2E5A,
     0x0101,
     0x0200,
     1,
     {{0, {0}}, {1, {0, 1, 2, 3}}, {2, {0, 1}}},
     7},
    {"uac2-implicit-duplex.dev",
     true,
     0x2E5A,
     0x0102,
     0x0200,
     1,
     {{0, {0}}, {1, {0, 1}}, {2, {0, 1}}},
     2},
    {"uac2-clock-selector.dev", true, 0x2E5A, 0x0103, 0x0200, 1, {{0, {0}}, {1, {0, 1}}}, 2},
    {"uac1-headset.dev", false, 0x2E5A, 0x0104, 0x0100, 1, {{0, {0}}, {1, {0, 1}}, {2, {0, 1}}}, 2},
    {"uac1-synch-dac.dev", false, 0x2E5A, 0x0105, 0x0100, 1, {{0, {0}}, {1, {0, 1, 2}}}, 4},
    {"uac2-capture-only.dev", true, 0x2E5A, 0x0106, 0x0200, 1, {{0, {0}}, {1, {0, 1}}}, 1},
    {"uac1-processing-unit.dev", false, 0x2E5A, 0x0107, 0x0100, 1, {{0, {0}}, {1, {0, 1}}}, 1},
    {"quirk-1686-00dd.dev", true, 0x1686, 0x00DD, 0x0200, 0xFF, {{0, {0}}, {1, {0, 1, 2}}}, 4},
    {"hs-int4-tight.dev", true, 0x2E5A, 0x0111, 0x0200, 1, {{0, {0}}, {1, {0, 1}}}, 2},
    {"hs-8k-explicit.dev", true, 0x2E5A, 0x0112, 0x0200, 1, {{0, {0}}, {1, {0, 1}}}, 2},
    {"fs-int2-adaptive.dev", false, 0x2E5A, 0x0113, 0x0100, 1, {{0, {0}}, {1, {0, 1}}}, 1},
    {"uac1-reused-endpoint.dev", false, 0x2E5A, 0x0108, 0x0100, 1, {{0, {0}}, {1, {0, 1, 2}}}, 2},
};

// Sum of the audio-control block (header and the class-specific descriptors
// after it, up to the next interface descriptor).
size_t AudioControlBlockLength(const Bytes& cfg, const Walk& walk, size_t& headerOffset) {
    size_t sum = 0;
    bool inBlock = false;
    for (const auto& d : walk.descriptors) {
        if (d.type == 4) {
            if (inBlock)
                break;
            // Only an interface with subclass 1 (offset 6) and alternate 0 (offset 3) opens the
            // block, and the length check keeps those reads inside a full interface descriptor;
            // the next interface descriptor of any kind ends the block.
            inBlock = d.length >= 9 && cfg[d.offset + 6] == 1 && cfg[d.offset + 3] == 0;
            continue;
        }
        if (inBlock && d.type == 0x24) {
            // The first class-specific descriptor of the block is taken as the header; if no
            // audio-control interface exists, the sum stays 0 and headerOffset is left unchanged.
            if (sum == 0)
                headerOffset = d.offset;
            sum += d.length;
        }
    }
    return sum;
}

TEST(ShippedFixtures, LoadAndAreSelfConsistent) {
    for (const Expect& e : kShipped) {
        SCOPED_TRACE(e.file);
        sim::DeviceSpec spec = LoadFixtureSpec(e.file);
        // ASSERT rather than EXPECT, because the reads below at offsets 8, 10 and 14 to 16 need
        // the full descriptor.
        ASSERT_EQ(spec.deviceDescriptor.size(), 18u);
        EXPECT_EQ(spec.deviceDescriptor[0], 18);
        EXPECT_EQ(spec.deviceDescriptor[1], 1);
        EXPECT_EQ(Le16(spec.deviceDescriptor, 8), e.vid);
        EXPECT_EQ(Le16(spec.deviceDescriptor, 10), e.pid);
        EXPECT_EQ(spec.highSpeed, e.highSpeed);
        EXPECT_FALSE(spec.name.empty());
        // Every string index the descriptors name has a string.
        for (size_t i : {14, 15, 16}) {
            // Index 0 means the device names no string, so only nonzero indices must appear in
            // spec.strings.
            if (spec.deviceDescriptor[i] != 0) {
                EXPECT_TRUE(spec.strings.count(spec.deviceDescriptor[i])) << "index " << i;
            }
        }

        Walk walk = WalkConfiguration(spec.configuration);
        EXPECT_TRUE(walk.problems.empty()) << ::testing::PrintToString(walk.problems);
        EXPECT_EQ(walk.alternates, e.alternates);
        EXPECT_EQ(walk.endpoints, e.endpoints);

        size_t header = 0;
        size_t acLength = AudioControlBlockLength(spec.configuration, walk, header);
        // A zero length would leave header at 0 and make the header reads below meaningless.
        ASSERT_GT(acLength, 0u);
        const Bytes& cfg = spec.configuration;
        EXPECT_EQ(cfg[header + 2], 0x01) << "header must follow the AC interface";
        EXPECT_EQ(Le16(cfg, header + 3), e.bcdADC);
        // In class 1.0, wTotalLength follows bcdADC directly at offset 5; in class 2.0 a one-byte
        // category comes first, putting it at offset 6. Either way it must equal the summed block
        // length.
        EXPECT_EQ(Le16(cfg, header + (e.bcdADC == 0x0200 ? 6 : 5)), acLength);

        for (const auto& d : walk.descriptors) {
            if (d.type == 4) {
                // Only audio-control (subclass 1) and audio-streaming (subclass 2) interfaces must
                // carry the audio class, which is 0xFF for the quirk fixture.
                if (cfg[d.offset + 6] == 1 || cfg[d.offset + 6] == 2) {
                    EXPECT_EQ(cfg[d.offset + 5], e.audioClass) << "offset " << d.offset;
                }
                uint8_t protocol = cfg[d.offset + 7];
                // Every interface, whatever its subclass, must carry protocol 0x20 under class 2.0
                // and 0 under class 1.0.
                EXPECT_EQ(protocol, e.bcdADC == 0x0200 ? 0x20 : 0x00);
            }
            // Class 1.0 endpoints carry bRefresh and bSynchAddress.
            if (d.type == 5) {
                EXPECT_EQ(d.length, e.bcdADC == 0x0200 ? 7 : 9) << "offset " << d.offset;
            }
            // Subtype 2 inside the audio-control block is an input terminal, so only descriptors
            // past header + acLength count as format descriptors; byte 3 equal to 1 selects format
            // type I.
            if (d.type == 0x24 && d.subtype == 0x02 && cfg[d.offset + 3] == 1 &&
                d.offset > header + acLength) {
                // Class 1.0 format type I: the rate table fills the rest.
                if (e.bcdADC == 0x0100) {
                    uint8_t n = cfg[d.offset + 7];
                    // bSamFreqType at offset 7 counts three-byte rates after 8 fixed bytes, and 0
                    // means a continuous range given as two rates: n = 0 gives 14 bytes, n = 3
                    // gives 17.
                    EXPECT_EQ(d.length, 8 + 3 * (n == 0 ? 2 : n));
                } else {
                    EXPECT_EQ(d.length, 6);
                }
            }
        }
        for (const auto& c : spec.behaviour.clocks) {
            // A clock with no range, or with min above max, could offer no rate.
            EXPECT_FALSE(c.ranges.empty());
            for (const auto& r : c.ranges)
                EXPECT_LE(r.min, r.max);
        }
    }
}

TEST(ShippedFixtures, AsyncDacDetails) {
    sim::DeviceSpec spec = LoadFixtureSpec("uac2-async-dac.dev");
    Walk walk = WalkConfiguration(spec.configuration);
    const Bytes& cfg = spec.configuration;
    // Subtype -1 matches any subtype, so this is the first interface descriptor in the
    // configuration; its byte 8 is the string index read next.
    Bytes ac = NthDescriptor(cfg, walk, 4, -1, 0);
    ASSERT_EQ(ac.size(), 9u);
    // at throws if the fixture lacks that string, failing the test instead of searching an empty
    // text.
    std::u16string text = spec.strings.at(ac[8]);
    EXPECT_NE(text.find(u"[DSD]"), std::u16string::npos);
    // Alternate 3 announces raw data (bit 31) with 32-bit samples.
    Bytes general = NthDescriptor(cfg, walk, 0x24, 0x01, 3);
    ASSERT_EQ(general.size(), 16u);
    EXPECT_EQ(general[9], 0x80);
    EXPECT_EQ(NthDescriptor(cfg, walk, 0x24, 0x02, 2 + 2) /* two input terminals first */,
              (Bytes{6, 0x24, 2, 1, 4, 32}));
    // Data OUT asynchronous at bInterval 4, feedback IN at bInterval 4.
    EXPECT_EQ(NthDescriptor(cfg, walk, 5, -1, 0), (Bytes{7, 5, 0x01, 0x05, 0x00, 0x14, 4}));
    // Attributes 0x11 mark an isochronous endpoint used for feedback, with a 4-byte packet.
    EXPECT_EQ(NthDescriptor(cfg, walk, 5, -1, 1), (Bytes{7, 5, 0x81, 0x11, 0x04, 0x00, 4}));
    ASSERT_EQ(spec.behaviour.clocks.size(), 1u);
    const sim::ClockBehaviour& clock = spec.behaviour.clocks[0];
    EXPECT_EQ(clock.id, 41);
    ASSERT_EQ(clock.ranges.size(), 8u);
    EXPECT_EQ(clock.ranges.front().min, 44100);
    EXPECT_EQ(clock.ranges.back().max, 384000);
    EXPECT_EQ(clock.current, 44100u);
    EXPECT_DOUBLE_EQ(spec.behaviour.clockDriftPpm, 12.5);
    // The clock source the terminals name is the one the behaviour describes.
    EXPECT_EQ(NthDescriptor(cfg, walk, 0x24, 0x0A, 0)[3], clock.id);
}

TEST(ShippedFixtures, FeedbackArrangements) {
    {
        sim::DeviceSpec spec = LoadFixtureSpec("uac2-implicit-duplex.dev");
        Walk walk = WalkConfiguration(spec.configuration);
        Bytes render = NthDescriptor(spec.configuration, walk, 5, -1, 0);
        Bytes capture = NthDescriptor(spec.configuration, walk, 5, -1, 1);
        EXPECT_EQ(render[2], 0x01);
        // Mask 0x3C keeps the synchronisation type (bits 2-3) and usage (bits 4-5); 0x04 means
        // asynchronous with usage data.
        EXPECT_EQ(render[3] & 0x3C, 0x04); // asynchronous data
        EXPECT_EQ(capture[2] & 0x80, 0x80);
        // Usage 2 in bits 4-5 marks the capture endpoint as carrying implicit feedback.
        EXPECT_EQ((capture[3] >> 4) & 3, 2); // implicit feedback data
    }
    {
        sim::DeviceSpec spec = LoadFixtureSpec("uac1-synch-dac.dev");
        Walk walk = WalkConfiguration(spec.configuration);
        for (size_t alt = 0; alt < 2; ++alt) {
            // The fixture lists each alternate's data endpoint followed by its synch endpoint, so
            // endpoints 0 and 1 belong to the first streaming alternate and 2 and 3 to the second.
            Bytes data = NthDescriptor(spec.configuration, walk, 5, -1, 2 * alt);
            Bytes synch = NthDescriptor(spec.configuration, walk, 5, -1, 2 * alt + 1);
            EXPECT_EQ(data[8], synch[2]); // bSynchAddress names the synch endpoint
            EXPECT_EQ(synch[3] & 0x0C, 0);
            // The synch endpoint has no synchronisation type of its own, a 3-byte packet and
            // bInterval 1.
            EXPECT_EQ(Le16(synch, 4), 3);
            EXPECT_EQ(synch[6], 1);
            EXPECT_GT(synch[7], 0); // bRefresh
        }
        Bytes format =
            NthDescriptor(spec.configuration, walk, 0x24, 0x02, 1); // after the input terminal
        EXPECT_EQ(format[7], 0);                                    // continuous
        // The lower and upper rates are three-byte little-endian values: 8000 and 96000 Hz.
        EXPECT_EQ(format[8] | (format[9] << 8) | (format[10] << 16), 8000);
        EXPECT_EQ(format[11] | (format[12] << 8) | (format[13] << 16), 96000);
    }
    {
        sim::DeviceSpec spec = LoadFixtureSpec("uac2-clock-selector.dev");
        Walk walk = WalkConfiguration(spec.configuration);
        Bytes selector = NthDescriptor(spec.configuration, walk, 0x24, 0x0B, 0);
        ASSERT_EQ(selector.size(), 9u);
        // bNrInPins is 2, and the two source IDs that follow must match the IDs of the two clock
        // sources in descriptor order.
        EXPECT_EQ(selector[4], 2);
        EXPECT_EQ(selector[5], NthDescriptor(spec.configuration, walk, 0x24, 0x0A, 0)[3]);
        EXPECT_EQ(selector[6], NthDescriptor(spec.configuration, walk, 0x24, 0x0A, 1)[3]);
        // Both the input terminal (byte 7) and the output terminal (byte 8) must name the selector
        // as their clock, not either source directly.
        EXPECT_EQ(NthDescriptor(spec.configuration, walk, 0x24, 0x02, 0)[7], selector[3]);
        EXPECT_EQ(NthDescriptor(spec.configuration, walk, 0x24, 0x03, 0)[8], selector[3]);
        EXPECT_EQ(spec.behaviour.selectorPin, 2);
        EXPECT_EQ(spec.behaviour.clocks.size(), 2u);
    }
}

} // namespace
