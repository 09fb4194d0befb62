// The converter table: every ASIO sample type against every device width in
// both directions, as conversions of known bytes, silent no-ops or errors.
#include "driver/wave/asio_buffer.h"
#include "driver/sample_move.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Runs the rest of the scope on the SSE2 forms only, or on the byte shuffles
// where the processor has them (then checked to be in use); the shuffles are
// allowed again afterwards.
struct VectorForms {
    // Turns the byte shuffles on or off, then checks that they are in use only when they were
    // allowed and the processor has them. On a processor without them, both passes run the SSE2
    // forms and the check still holds.
    explicit VectorForms(bool shuffles) {
        samplemove::AllowSsse3(shuffles);
        EXPECT_EQ(samplemove::UseSsse3(), shuffles && samplemove::ProcessorHasSsse3());
    }
    // Runs on any exit from the scope, a failed ASSERT included, so later tests always start with
    // the shuffles allowed.
    ~VectorForms() { samplemove::AllowSsse3(TRUE); }
};

// Convert is a real converter; Nothing and Error correspond to the AsioConvertNothing and
// AsioConvertError results. Every kCases entry is Convert.
enum class Kind { Convert, Nothing, Error };

// Both byte vectors hold the values expected after the call. For render, asio is the input and
// device the output; for capture it is the other way round. The input side is therefore also
// checked to be unchanged.
struct ConversionCase {
    const char* what;
    bool render; // ASIO to device
    // An ASIO_TYPE_ constant, passed as it is to AsioFromAsioConverter or AsioToAsioConverter.
    ULONG type;
    // Also the number of device bytes compared per sample; the device stride in the tests is
    // larger.
    ULONG width; // device bytes
    Kind kind;
    std::vector<UCHAR> asio;   // one ASIO sample
    std::vector<UCHAR> device; // the device sample
};

// The high-order bytes line up and the bytes below are zero when widening or dropped when
// narrowing. For example, Int16LSB to 24 gives {0x34, 0x12} -> {0, 0x34, 0x12}, and Int32LSB to 16
// keeps only 0x34, 0x12. The equal-width rows set the top bit (0x92, 0x82) so that they must come
// through unchanged. NoOpsAndErrorsWriteNothing treats exactly these pairs as converting.
const ConversionCase kCases[] = {
    // Render: ASIO to device.
    {"Int16LSB to 16", true, ASIO_TYPE_INT16_LSB, 2, Kind::Convert, {0x34, 0x12}, {0x34, 0x12}},
    {"Int16LSB to 24", true, ASIO_TYPE_INT16_LSB, 3, Kind::Convert, {0x34, 0x12}, {0, 0x34, 0x12}},
    {"Int16LSB to 32",
     true,
     ASIO_TYPE_INT16_LSB,
     4,
     Kind::Convert,
     {0x34, 0x12},
     {0, 0, 0x34, 0x12}},
    {"Int24LSB to 16",
     true,
     ASIO_TYPE_INT24_LSB,
     2,
     Kind::Convert,
     {0x56, 0x34, 0x12},
     {0x34, 0x12}},
    {"Int24LSB to 24",
     true,
     ASIO_TYPE_INT24_LSB,
     3,
     Kind::Convert,
     {0x56, 0x34, 0x92},
     {0x56, 0x34, 0x92}},
    {"Int24LSB to 32",
     true,
     ASIO_TYPE_INT24_LSB,
     4,
     Kind::Convert,
     {0x56, 0x34, 0x12},
     {0, 0x56, 0x34, 0x12}},
    {"Int32LSB to 16",
     true,
     ASIO_TYPE_INT32_LSB,
     2,
     Kind::Convert,
     {0x78, 0x56, 0x34, 0x12},
     {0x34, 0x12}},
    {"Int32LSB to 24",
     true,
     ASIO_TYPE_INT32_LSB,
     3,
     Kind::Convert,
     {0x78, 0x56, 0x34, 0x12},
     {0x56, 0x34, 0x12}},
    {"Int32LSB to 32",
     true,
     ASIO_TYPE_INT32_LSB,
     4,
     Kind::Convert,
     {0x78, 0x56, 0x34, 0x82},
     {0x78, 0x56, 0x34, 0x82}},
    {"DSDInt8MSB1 to 32",
     true,
     ASIO_TYPE_DSD_INT8_MSB1,
     4,
     Kind::Convert,
     {0x11, 0x22, 0x33, 0x44},
     {0x11, 0x22, 0x33, 0x44}},
    // Capture: device to ASIO.
    {"16 to Int16LSB", false, ASIO_TYPE_INT16_LSB, 2, Kind::Convert, {0x34, 0x12}, {0x34, 0x12}},
    {"24 to Int16LSB",
     false,
     ASIO_TYPE_INT16_LSB,
     3,
     Kind::Convert,
     {0x34, 0x12},
     {0x56, 0x34, 0x12}},
    {"32 to Int16LSB",
     false,
     ASIO_TYPE_INT16_LSB,
     4,
     Kind::Convert,
     {0x34, 0x12},
     {0x78, 0x56, 0x34, 0x12}},
    {"16 to Int24LSB", false, ASIO_TYPE_INT24_LSB, 2, Kind::Convert, {0, 0x34, 0x12}, {0x34, 0x12}},
    {"24 to Int24LSB",
     false,
     ASIO_TYPE_INT24_LSB,
     3,
     Kind::Convert,
     {0x56, 0x34, 0x92},
     {0x56, 0x34, 0x92}},
    {"32 to Int24LSB",
     false,
     ASIO_TYPE_INT24_LSB,
     4,
     Kind::Convert,
     {0x56, 0x34, 0x12},
     {0x78, 0x56, 0x34, 0x12}},
    {"16 to Int32LSB",
     false,
     ASIO_TYPE_INT32_LSB,
     2,
     Kind::Convert,
     {0, 0, 0x34, 0x12},
     {0x34, 0x12}},
    {"24 to Int32LSB",
     false,
     ASIO_TYPE_INT32_LSB,
     3,
     Kind::Convert,
     {0, 0x56, 0x34, 0x12},
     {0x56, 0x34, 0x12}},
    {"32 to Int32LSB",
     false,
     ASIO_TYPE_INT32_LSB,
     4,
     Kind::Convert,
     {0x78, 0x56, 0x34, 0x82},
     {0x78, 0x56, 0x34, 0x82}},
};

// Byte patterns that no conversion produces by accident.
constexpr UCHAR kAsioFill = 0xC3;
// Distinct from each other and from every byte in kCases, so any written or skipped byte stands
// out.
constexpr UCHAR kDeviceFill = 0x5A;

// Three samples per case, so that a stride error after the first sample shows up in the second and
// third.
TEST(AsioConverters, TableOfConversions) {
    for (const ConversionCase& c : kCases) {
        SCOPED_TRACE(c.what);
        // The first argument of the converter is the source and the stride always applies to the
        // device side, whichever direction is used.
        AsioConverter converter = c.render ? AsioFromAsioConverter(c.type, c.width)
                                           : AsioToAsioConverter(c.type, c.width);
        // A sentinel here would make the byte checks below meaningless, so the case stops at once.
        ASSERT_NE(converter, AsioConvertError);
        ASSERT_NE(converter, AsioConvertNothing);
        // One byte wider than a device sample, so the byte at width in each frame must keep
        // kDeviceFill.
        const ULONG stride = c.width + 1;
        const ULONG asioBytes = (ULONG)c.asio.size();
        // Four extra bytes past the third ASIO sample, so an overrun into the ASIO buffer shows at
        // asio[3 * asioBytes].
        std::vector<UCHAR> asio(3 * asioBytes + 4, kAsioFill);
        std::vector<UCHAR> device(3 * stride + 4, kDeviceFill);
        // Only the input side is seeded. The output side keeps its fill, so a byte the converter
        // fails to write differs from the expected value.
        for (int i = 0; i < 3; ++i) {
            if (c.render)
                memcpy(&asio[i * asioBytes], c.asio.data(), asioBytes);
            else
                memcpy(&device[i * stride], c.device.data(), c.width);
        }
        // The device side has a stride one byte wider than a sample, so a
        // write past the sample shows.
        if (c.render)
            converter(asio.data(), device.data(), 3, stride);
        else
            converter(device.data(), asio.data(), 3, stride);
        // Each sample's device bytes and ASIO bytes are checked against the table, which covers
        // the output and confirms the input untouched.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(std::vector<UCHAR>(device.begin() + i * stride,
                                         device.begin() + i * stride + c.width),
                      c.device)
                << "sample " << i;
            // For render this confirms that the source was not modified; for capture it is the
            // converted result.
            EXPECT_EQ(std::vector<UCHAR>(asio.begin() + i * asioBytes,
                                         asio.begin() + (i + 1) * asioBytes),
                      c.asio)
                << "sample " << i;
            // The byte between device samples belongs to another channel.
            EXPECT_EQ(device[i * stride + c.width], kDeviceFill) << "sample " << i;
        }
        // Confirms that exactly three ASIO samples were written and no more.
        EXPECT_EQ(asio[3 * asioBytes], kAsioFill);
    }
}

// Each conversion over a run long enough for its word-wise loop and its last
// sample, against the byte rule: the high-order bytes line up, zeros below.
// The device side interleaves the channel with two others, whose bytes stay.
TEST(AsioConverters, LongRunsMatchTheByteReference) {
    // The seed is reset in each pass, so both passes convert the same byte sequence.
    for (bool shuffles : {false, true}) {
        SCOPED_TRACE(shuffles ? "byte shuffles" : "SSE2 only");
        VectorForms forms(shuffles);
        uint32_t seed = 0x9E3779B9;
        // Deterministic bytes: each call advances the seed by a multiply-add and returns its top
        // byte.
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return (UCHAR)(seed >> 24);
        };
        for (const ConversionCase& c : kCases) {
            SCOPED_TRACE(c.what);
            // The DSD case moves four ASIO bytes per device sample, as in the table, whatever
            // AsioBytesPerSample reports for its type.
            const bool dsd = c.type == ASIO_TYPE_DSD_INT8_MSB1;
            const ULONG asioBytes = dsd ? 4 : AsioBytesPerSample(c.type);
            // Three interleaved channels of width bytes each; the converter works on the middle
            // one, so stray writes would land in the neighbours.
            const ULONG stride = c.width * 3;
            // 1 to 3 samples exercise the start and tail paths; 41 is long enough for the
            // word-wise loop plus a tail.
            for (ULONG count : {1u, 2u, 3u, 41u}) {
                SCOPED_TRACE(::testing::Message() << count << " samples");
                std::vector<UCHAR> asio(count * asioBytes), device(count * stride);
                for (UCHAR& b : asio)
                    b = next();
                for (UCHAR& b : device)
                    b = next();
                // Expected buffers start as copies, so every byte that the byte rule below does
                // not touch must come out unchanged.
                std::vector<UCHAR> expectedAsio = asio, expectedDevice = device;
                UCHAR* slot = device.data() + c.width; // the middle channel
                UCHAR* expectedSlot = expectedDevice.data() + c.width;
                for (ULONG i = 0; i < count; ++i) {
                    UCHAR* a = expectedAsio.data() + i * asioBytes;
                    UCHAR* d = expectedSlot + i * stride;
                    // The loop runs over output bytes: device bytes for render, ASIO bytes for
                    // capture.
                    for (ULONG b = 0; b < (c.render ? c.width : asioBytes); ++b) {
                        if (c.render) {
                            // Source byte index for output byte b; a negative index means a zero
                            // below the aligned high bytes. For Int16LSB to 32 (width 4, asioBytes
                            // 2), b = 0..3 gives at = -2, -1, 0, 1, that is {0, 0, a0, a1}. For
                            // Int32LSB to 16, b = 0, 1 gives at = 2, 3, keeping the top two bytes.
                            long at = (long)b - (long)c.width + (long)asioBytes;
                            d[b] = at < 0 ? 0 : a[at];
                        } else {
                            // The same rule in reverse. For 16 to Int32LSB (asioBytes 4, width 2),
                            // b = 0..3 gives at = -2, -1, 0, 1, that is {0, 0, d0, d1}.
                            long at = (long)b - (long)asioBytes + (long)c.width;
                            a[b] = at < 0 ? 0 : d[at];
                        }
                    }
                }
                AsioConverter converter = c.render ? AsioFromAsioConverter(c.type, c.width)
                                                   : AsioToAsioConverter(c.type, c.width);
                // The converter receives the middle slot and steps by the three-channel stride.
                if (c.render)
                    converter(asio.data(), slot, count, stride);
                else
                    converter(slot, asio.data(), count, stride);
                // Comparing the whole vectors catches writes into the other two channels and any
                // change to the input side.
                ASSERT_EQ(device, expectedDevice);
                ASSERT_EQ(asio, expectedAsio);
            }
        }

        // The same rule through a stream's block, where channels whose slots follow
        // each other move together: every channel count around the group sizes
        // (two, four, eight), frame counts around the two-, four-, eight- and
        // sixteen-frame steps and the 64-frame spans (two whole steps and more,
        // with and without a tail), slots in order, shifted among spare slots, in
        // groups of three, and swapped in pairs (no group at all).
        // The whole block and guard bytes around the device frames are compared, and
        // both sides start at odd addresses when a call continues inside the half.
        const ULONG channelCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 16};
        // Includes zero frames, which must change nothing except leaving framesDone at done.
        const ULONG frameCounts[] = {0, 1, 3, 4, 5, 7, 8, 9, 12, 13, 16, 17, 31, 33, 41, 47, 75};
        // Shifted moves every slot up by one, Threes leaves a gap after every three, and Swapped
        // exchanges neighbours, so no run of consecutive slots forms.
        enum Layout { InOrder, Shifted, Threes, Swapped };
        for (const ConversionCase& c : kCases) {
            const bool dsd = c.type == ASIO_TYPE_DSD_INT8_MSB1;
            const ULONG asioBytes = dsd ? 4 : AsioBytesPerSample(c.type);
            for (ULONG n : channelCounts)
                for (Layout layout : {InOrder, Shifted, Threes, Swapped})
                    for (ULONG count : frameCounts) {
                        // Alternates between 0 and 1 across counts and layouts, so about half the
                        // calls continue one frame into the half. For example, count 3 gives 1 for
                        // InOrder and 0 for Shifted.
                        const ULONG done = (count + layout) % 2; // frames already converted
                        SCOPED_TRACE(::testing::Message()
                                     << c.what << ", " << n << " channels, layout " << layout
                                     << ", " << count << " frames after " << done);
                        std::vector<ULONG> slots(n);
                        ULONG frameChannels = n;
                        for (ULONG i = 0; i < n; ++i) {
                            // Threes gives 0, 1, 2, 4, 5, 6, 8, and so on. Under Swapped, the last
                            // channel of an odd count has no partner and keeps its own slot.
                            if (layout == Shifted)
                                slots[i] = i + 1;
                            else if (layout == Threes)
                                slots[i] = i + i / 3;
                            else if (layout == Swapped)
                                slots[i] = (i ^ 1) < n ? i ^ 1 : i;
                            else
                                slots[i] = i;
                            // Every layout except InOrder gets at least one spare slot past the
                            // highest one used. For example, three channels in Threes use slots 0
                            // to 2, which gives four channels per frame.
                            frameChannels =
                                std::max(frameChannels, slots[i] + 2 * (layout != InOrder));
                        }
                        // Two frames more than count, so done + count (done is at most 1) never
                        // reaches the end of a half, and the last frame of the half must stay
                        // unchanged.
                        const ULONG perHalf = count + 2;
                        // Raw request words: the channel count, a size for both halves of perHalf
                        // frames (four times as large for the DSD case), then a type and slot pair
                        // per channel.
                        std::vector<ULONG> words = {n, 2 * perHalf * (dsd ? 4 : 1)};
                        for (ULONG i = 0; i < n; ++i) {
                            words.push_back(c.type);
                            words.push_back(slots[i]);
                        }
                        words.resize(std::max<size_t>(words.size(), 4));
                        CAsioDeviceBuffer b;
                        ASSERT_EQ(b.AllocateAndMapForUserSpace(
                                      reinterpret_cast<const AsioBufferRequest*>(words.data())),
                                  STATUS_SUCCESS);
                        // Every third frame count works in the second half, so the halfIndex
                        // lookup is exercised for both halves.
                        if (count % 3 == 0)
                            b.ToggleHalf();
                        const size_t blockBytes = CAsioDeviceBuffer::BlockBytes(
                            reinterpret_cast<const AsioBufferRequest*>(words.data()));
                        // The whole block is randomised, so any byte of either half that the
                        // conversion should not touch is detectable.
                        for (size_t i = 0; i < blockBytes; ++i)
                            b.block[i] = next();
                        const ULONG stride = frameChannels * c.width;
                        // The offset is 1 or 3, so the device data always starts at an odd
                        // address. The 19 guard bytes after the frames must survive.
                        const size_t guard = 19, offset = 1 + 2 * done;
                        std::vector<UCHAR> device(offset + count * stride + guard);
                        for (UCHAR& x : device)
                            x = next();
                        std::vector<UCHAR> expectedBlock(b.block, b.block + blockBytes);
                        std::vector<UCHAR> expectedDevice = device;
                        // Set before the call. The expected ASIO bytes below start done samples
                        // into the current half, matching where the conversion must resume.
                        b.framesDone = done;
                        for (ULONG ch = 0; ch < n; ++ch) {
                            // The byte offset of this channel's current half within the block, so
                            // the same position can be found in expectedBlock.
                            const size_t half = b.channels[ch].half[b.halfIndex] - b.block;
                            UCHAR* a = expectedBlock.data() + half + done * asioBytes;
                            UCHAR* d = expectedDevice.data() + offset + slots[ch] * c.width;
                            for (ULONG i = 0; i < count; ++i, a += asioBytes, d += stride)
                                for (ULONG x = 0; x < (c.render ? c.width : asioBytes); ++x) {
                                    if (c.render) {
                                        long at = (long)x - (long)c.width + (long)asioBytes;
                                        d[x] = at < 0 ? 0 : a[at];
                                    } else {
                                        long at = (long)x - (long)asioBytes + (long)c.width;
                                        a[x] = at < 0 ? 0 : d[at];
                                    }
                                }
                        }
                        // The last argument is the device bit depth, derived from the case's byte
                        // width.
                        if (c.render)
                            b.ConvertFromAsio(device.data() + offset, count, stride, c.width * 8);
                        else
                            b.ConvertToAsio(device.data() + offset, count, stride, c.width * 8);
                        // The buffer's frame position advances by exactly the number of frames
                        // converted.
                        ASSERT_EQ(b.framesDone, done + count);
                        ASSERT_EQ(device, expectedDevice);
                        ASSERT_EQ(std::vector<UCHAR>(b.block, b.block + blockBytes), expectedBlock);
                    }
        }
    }
}

// Every other pair: nothing written, and whether it is an error or a no-op.
TEST(AsioConverters, NoOpsAndErrorsWriteNothing) {
    // Widths 0 to 5 are tried with each listed type in both directions; a pair found in kCases is
    // skipped.
    const ULONG types[] = {0,  1,  2,  3,  4,  8,  9,  10, 11, 16, 17, 18,
                           19, 20, 24, 25, 26, 27, 32, 33, 5,  21, 34, 0xFFFFFFFF};
    for (bool render : {true, false}) {
        for (ULONG type : types) {
            for (ULONG width = 0; width <= 5; ++width) {
                // Checks whether kCases lists this exact direction, type and width.
                bool converts = false;
                for (const ConversionCase& c : kCases)
                    converts |= c.render == render && c.type == type && c.width == width;
                if (converts)
                    continue;
                SCOPED_TRACE(::testing::Message() << (render ? "render" : "capture") << " type "
                                                  << type << " width " << width);
                AsioConverter converter =
                    render ? AsioFromAsioConverter(type, width) : AsioToAsioConverter(type, width);
                bool isFloat = type == ASIO_TYPE_FLOAT32_LSB || type == ASIO_TYPE_FLOAT64_LSB;
                // Only the two float types at device widths 2 to 4 are no-ops; every other pair
                // must be reported as an error. For example, ASIO_TYPE_FLOAT32_LSB at width 5
                // expects Error.
                Kind expected = isFloat && width >= 2 && width <= 4 ? Kind::Nothing : Kind::Error;
                EXPECT_EQ(converter,
                          expected == Kind::Nothing ? AsioConvertNothing : AsioConvertError);
                // 64 bytes per side cover four samples at stride 4. Calling the returned sentinel
                // must leave both sides filled.
                std::vector<UCHAR> asio(64, kAsioFill), device(64, kDeviceFill);
                converter(render ? asio.data() : device.data(),
                          render ? device.data() : asio.data(), 4, 4);
                EXPECT_EQ(asio, std::vector<UCHAR>(64, kAsioFill));
                EXPECT_EQ(device, std::vector<UCHAR>(64, kDeviceFill));
            }
        }
    }
}

// Covers each type's sample size, where 0 means a type the code does not size, and the silence
// Init writes into a buffer.
TEST(AsioConverters, BytesPerSampleAndSilence) {
    struct Row {
        ULONG type, bytes;
    };
    // Type and expected AsioBytesPerSample pairs, with 0xFFFFFFFF and the 0 rows checking the zero
    // result.
    const Row rows[] = {{0, 2},  {16, 2}, {1, 3},  {17, 3}, {2, 4},  {3, 4},
                        {8, 4},  {11, 4}, {18, 4}, {19, 4}, {24, 4}, {27, 4},
                        {4, 8},  {20, 8}, {32, 1}, {33, 1}, {5, 0},  {7, 0},
                        {12, 0}, {21, 0}, {23, 0}, {28, 0}, {34, 0}, {0xFFFFFFFF, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(AsioBytesPerSample(r.type), r.bytes) << "type " << r.type;
    CAsioDeviceBuffer owner;
    // The frame count is chosen so that the frames fill all 8 bytes. With the halves split evenly,
    // half[1] must then start 4 bytes in, whatever the sample size.
    for (ULONG type : {ASIO_TYPE_INT16_LSB, ASIO_TYPE_DSD_INT8_LSB1, ASIO_TYPE_DSD_INT8_MSB1}) {
        std::vector<UCHAR> block(8, 0x11);
        CAsioBuffer b;
        ASSERT_TRUE(b.Init(&owner, 0, type, 8 / AsioBytesPerSample(type), block.data(), 0));
        // Init overwrites the whole block, with 0xAA for DSD types and zeros otherwise.
        UCHAR silence = AsioIsDsdType(type) ? 0xAA : 0;
        EXPECT_EQ(block, std::vector<UCHAR>(8, silence)) << "type " << type;
        EXPECT_EQ(b.half[1], block.data() + 4);
    }
    std::vector<UCHAR> block(8, 0x11);
    CAsioBuffer odd;
    // Three 2-byte frames cannot be split into two equal halves. Init then fails, leaves half[0]
    // null and does not touch the block.
    EXPECT_FALSE(odd.Init(&owner, 0, ASIO_TYPE_INT16_LSB, 3, block.data(), 0));
    EXPECT_EQ(odd.half[0], nullptr);
    EXPECT_EQ(block, std::vector<UCHAR>(8, 0x11));
}

} // namespace
