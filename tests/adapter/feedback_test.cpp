// Feedback decoding and the window in which the render stream follows the device.
#include "feedback.h"

#include <gtest/gtest.h>

namespace {

// Samples per (micro)frame in 16.16 for a rate and a slot base (1000 or 8000).
ULONG Nominal(ULONG rate, ULONG base) {
    return (ULONG)(((ULONGLONG)rate << 16) / base);
}

struct FormCase {
    const char* name;
    ULONG raw;
    ULONG length;
    BOOLEAN highSpeed;
    ULONG expected;
};

TEST(FeedbackForm, PacketFormsBecome16_16) {
    const FormCase cases[] = {
        // 44.1 kHz at full speed: 44.1 * 2^14 = 722534.4 -> 0x0B0666 as 10.14.
        {"fs 10.14 44.1k", 0x0B0666, 3, FALSE, 0x0B0666u << 2},
        // 48 kHz exactly: 48 << 14.
        {"fs 10.14 48k", 48u << 14, 3, FALSE, 48u << 16},
        // Bits above the 24 of a 3-byte packet are not part of it.
        {"fs 3 bytes masks", 0xFF0B0666, 3, FALSE, 0x0B0666u << 2},
        {"hs 16.16 6 per uframe", 6u << 16, 4, TRUE, 6u << 16},
        {"fs device sending 16.16", 0x2C1999, 4, FALSE, 0x2C1999},
        {"2 bytes unusable", 0x1234, 2, FALSE, 0},
        {"0 bytes unusable", 0, 0, TRUE, 0},
    };
    for (const FormCase& c : cases)
        EXPECT_EQ(FeedbackTo16_16(c.raw, c.length, c.highSpeed), c.expected) << c.name;
}

TEST(FeedbackForm, LittleEndianPackets) {
    const UCHAR fs[3] = {0x66, 0x06, 0x0B};
    EXPECT_EQ(FeedbackPacketTo16_16(fs, 3, FALSE), 0x0B0666u << 2);
    const UCHAR hs[4] = {0x99, 0x19, 0x06, 0x00};
    EXPECT_EQ(FeedbackPacketTo16_16(hs, 4, TRUE), 0x61999u);
    EXPECT_EQ(FeedbackPacketTo16_16(hs, 5, TRUE), 0u);
    EXPECT_EQ(FeedbackPacketTo16_16(nullptr, 4, TRUE), 0u);
}

struct WindowCase {
    const char* name;
    ULONG value;
    ULONG nominal;
    bool accepted;
};

TEST(FeedbackWindow, AcceptsOnlyValuesNearNominal) {
    const ULONG n441 = Nominal(44100, 1000); // 0x2C199A
    const WindowCase cases[] = {
        {"exact", n441, n441, true},
        {"one sample above", n441 + 0x10000, n441, true},
        {"one sample below", n441 - 0x10000, n441, true},
        {"just above the window", n441 + 0x10001, n441, false},
        {"just below the window", n441 - 0x10001, n441, false},
        {"zero", 0, n441, false},
        {"half a sample", 0x8000, n441, false},
        {"absurd", 0xFFFFFFFF, n441, false},
        // At 8 kHz high speed nominal is one sample per slot: a device running
        // 1000 ppm slow reports less than one and must still be followed.
        {"one sample at 8 kHz high speed", 0x10000, Nominal(8000, 8000), true},
        {"1000 ppm slow at 8 kHz high speed", 0xFFBE, Nominal(8000, 8000), true},
        {"1000 ppm fast at 8 kHz high speed", 0x10041, Nominal(8000, 8000), true},
        // Half of nominal or less is no rate, however small nominal is.
        {"half of nominal at 8 kHz high speed", 0x8000, Nominal(8000, 8000), false},
        {"just above half of nominal", 0x8001, Nominal(8000, 8000), true},
        {"zero at 8 kHz high speed", 0, Nominal(8000, 8000), false},
    };
    for (const WindowCase& c : cases)
        EXPECT_EQ(FeedbackAcceptable(c.value, c.nominal) != FALSE, c.accepted) << c.name;
}

// A full-speed device running 0.5 % fast reports 10.14 in 3 bytes: converted, it
// passes the window and is followed; taken as 24 bits shifted left by 8 it would
// be 64 times too large and always replaced by nominal.
TEST(FeedbackWindow, FullSpeedFeedbackIsFollowedOnceConverted) {
    for (ULONG rate : {44100u, 48000u, 96000u}) {
        ULONG nominal = Nominal(rate, 1000);
        ULONG raw1014 = (ULONG)(((ULONGLONG)rate * 1005 / 1000 << 14) / 1000);
        ULONG converted = FeedbackTo16_16(raw1014, 3, FALSE);
        EXPECT_TRUE(FeedbackAcceptable(converted, nominal)) << rate;
        EXPECT_NE(converted, nominal) << rate;
        EXPECT_FALSE(FeedbackAcceptable(raw1014 << 8, nominal)) << rate;
    }
}

} // namespace
