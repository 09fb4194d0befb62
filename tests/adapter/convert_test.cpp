// Repacking samples between client and device formats.
#include "adapter.h"
#include "driver/sample_move.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Runs the rest of the scope on the SSE2 forms only, or on the byte shuffles
// where the processor has them (then checked to be in use); the shuffles are
// allowed again afterwards.
struct VectorForms {
    explicit VectorForms(bool shuffles) {
        samplemove::AllowSsse3(shuffles);
        EXPECT_EQ(samplemove::UseSsse3(), shuffles && samplemove::ProcessorHasSsse3());
    }
    ~VectorForms() { samplemove::AllowSsse3(TRUE); }
};

struct ConvertCase {
    const char* name;
    ULONG sourceChannels, sourceBits, destinationChannels, destinationBits;
    std::vector<UCHAR> source;
    std::vector<UCHAR> expected;
};

TEST(ConvertFrames, Table) {
    const ConvertCase cases[] = {
        {"16 stereo plain copy", 2, 16, 2, 16, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"16 to 24 stereo", 2, 16, 2, 24, {0x11, 0x22, 0x33, 0x44}, {0, 0x11, 0x22, 0, 0x33, 0x44}},
        {"16 stereo to 24 in 4 channels",
         2,
         16,
         4,
         24,
         {0x11, 0x22, 0x33, 0x44},
         {0, 0x11, 0x22, 0, 0x33, 0x44, 0, 0, 0, 0, 0, 0}},
        {"16 to 32 (24 in 32 container)", 1, 16, 1, 32, {0xAB, 0xCD}, {0, 0, 0xAB, 0xCD}},
        {"24 to 32", 2, 24, 2, 32, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 0, 4, 5, 6}},
        {"32 to 24 keeps the high bytes",
         2,
         32,
         2,
         24,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {2, 3, 4, 6, 7, 8}},
        {"32 to 16", 1, 32, 1, 16, {1, 2, 3, 4}, {3, 4}},
        {"8 unsigned to 16 signed", 2, 8, 2, 16, {0x80, 0xFF}, {0, 0x00, 0, 0x7F}},
        {"16 signed to 8 unsigned", 1, 16, 1, 8, {0x34, 0x00}, {0x80}},
        {"8 mono to 8 stereo silence is 0x80", 1, 8, 2, 8, {0x10, 0x20}, {0x10, 0x80, 0x20, 0x80}},
        {"4 channels to 2 drops the rest", 4, 16, 2, 16, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4}},
        {"partial frame is not copied", 2, 16, 2, 24, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 0, 3, 4}},
    };
    for (const ConvertCase& c : cases) {
        std::vector<UCHAR> out(c.expected.size() + 8, 0xEE);
        ULONG written = CAdapterUsbAudio::ConvertFrames(
            out.data(), c.source.data(), (ULONG)c.source.size(), c.sourceChannels, c.sourceBits,
            c.destinationChannels, c.destinationBits);
        ASSERT_EQ(written, c.expected.size()) << c.name;
        EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + written), c.expected) << c.name;
        // Nothing beyond the frames written is touched.
        for (size_t i = written; i < out.size(); i++)
            EXPECT_EQ(out[i], 0xEE) << c.name << " byte " << i;
    }
}

// The sample as the client-format rules describe it, byte by byte.
std::vector<UCHAR> ReferenceConvert(const std::vector<UCHAR>& in, ULONG sc, ULONG sw, ULONG dc,
                                    ULONG dw) {
    std::vector<UCHAR> out;
    const bool flip = (sw == 1) != (dw == 1);
    for (size_t f = 0; f + sc * sw <= in.size(); f += sc * sw) {
        for (ULONG c = 0; c < dc; ++c) {
            if (c >= sc) {
                out.insert(out.end(), dw, dw == 1 ? 0x80 : 0);
                continue;
            }
            const UCHAR* sample = &in[f + c * sw];
            for (ULONG b = 0; b < dw; ++b) {
                // Destination byte b holds source byte b - (dw - sw): the high bytes line up.
                long at = (long)b - (long)dw + (long)sw;
                out.push_back(at < 0 ? 0 : (UCHAR)(sample[at] ^ (flip ? 0x80 : 0)));
            }
        }
    }
    return out;
}

// Every width pair and a spread of channel counts, with enough frames that the
// word-wise and vector loops run as well as their tails, around the vector
// steps and across the stack buffer of the spreads and gathers; source and
// destination start at odd addresses too, between guard bytes. The reference
// is the byte-wise rule.
TEST(ConvertFrames, EveryLayoutMatchesTheByteReference) {
    for (bool shuffles : {false, true}) {
        SCOPED_TRACE(shuffles ? "byte shuffles" : "SSE2 only");
        VectorForms forms(shuffles);
        const ULONG widths[] = {1, 2, 3, 4};
        const ULONG channels[] = {1, 2, 3, 4, 8};
        const ULONG frameCounts[] = {1, 2, 7, 8, 9, 16, 17, 37, 300};
        uint32_t seed = 0x2545F491;
        for (ULONG sw : widths)
            for (ULONG dw : widths)
                for (ULONG sc : channels)
                    for (ULONG dc : channels)
                        for (ULONG frames : frameCounts) {
                            const size_t sourceOffset = frames % 4, destinationOffset = frames % 3;
                            std::vector<UCHAR> buffer(sourceOffset + frames * sc * sw + sc * sw -
                                                      1);
                            for (UCHAR& b : buffer) {
                                seed = seed * 1664525u + 1013904223u;
                                b = (UCHAR)(seed >> 24);
                            }
                            // A partial frame at the end.
                            const std::vector<UCHAR> in(buffer.begin() + sourceOffset,
                                                        buffer.end());
                            const std::vector<UCHAR> expected =
                                ReferenceConvert(in, sc, sw, dc, dw);
                            std::vector<UCHAR> out(destinationOffset + expected.size() + 8, 0xEE);
                            ULONG written = CAdapterUsbAudio::ConvertFrames(
                                out.data() + destinationOffset, buffer.data() + sourceOffset,
                                (ULONG)in.size(), sc, sw * 8, dc, dw * 8);
                            SCOPED_TRACE(::testing::Message()
                                         << sc << " ch " << sw * 8 << " bits to " << dc << " ch "
                                         << dw * 8 << " bits, " << frames << " frames");
                            ASSERT_EQ(written, expected.size());
                            ASSERT_EQ(std::vector<UCHAR>(out.begin() + destinationOffset,
                                                         out.begin() + destinationOffset + written),
                                      expected);
                            ASSERT_EQ(
                                std::vector<UCHAR>(out.begin(), out.begin() + destinationOffset),
                                std::vector<UCHAR>(destinationOffset, 0xEE));
                            ASSERT_EQ(std::vector<UCHAR>(out.begin() + destinationOffset + written,
                                                         out.end()),
                                      std::vector<UCHAR>(8, 0xEE));
                        }
    }
}

TEST(ConvertFrames, FormatsWithoutWholeBytesConvertNothing) {
    UCHAR in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    UCHAR out[16] = {};
    EXPECT_EQ(CAdapterUsbAudio::ConvertFrames(out, in, 8, 2, 4, 2, 16), 0u);
    EXPECT_EQ(CAdapterUsbAudio::ConvertFrames(out, in, 8, 2, 16, 2, 12), 0u);
    EXPECT_EQ(CAdapterUsbAudio::ConvertFrames(out, in, 8, 0, 16, 2, 16), 0u);
    EXPECT_EQ(CAdapterUsbAudio::ConvertFrames(out, in, 8, 2, 16, 0, 16), 0u);
}

} // namespace
