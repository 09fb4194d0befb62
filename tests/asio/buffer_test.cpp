// One stream's ASIO block: its size and carving, the halves and the header,
// conversions through the block at each channel's slot, and nothing left of
// it after Free or after a failure at any step.
#include "driver/wave/asio_buffer.h"

#include <plat/kernel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<ULONG> Request(ULONG totalFrames, std::initializer_list<std::pair<ULONG, ULONG>> ch) {
    std::vector<ULONG> words = {(ULONG)ch.size(), totalFrames};
    for (auto& c : ch) {
        words.push_back(c.first);
        words.push_back(c.second);
    }
    while (words.size() < 4)
        words.push_back(0);
    return words;
}

const AsioBufferRequest* AsRequest(const std::vector<ULONG>& words) {
    return reinterpret_cast<const AsioBufferRequest*>(words.data());
}

struct Counts {
    SIZE_T usba, mdls, mappings;
    static Counts Now() {
        return {plat_pool_live_count(plat_tag("USBA")), plat_mdl_live_count(),
                plat_user_mapping_count()};
    }
    bool operator==(const Counts& o) const {
        return usba == o.usba && mdls == o.mdls && mappings == o.mappings;
    }
};

TEST(AsioDeviceBuffer, CarvesTheBlockAndMapsIt) {
    Counts before = Counts::Now();
    std::vector<ULONG> words = Request(512, {{ASIO_TYPE_INT32_LSB, 0}, {ASIO_TYPE_INT32_LSB, 1}});
    EXPECT_EQ(CAsioDeviceBuffer::BlockBytes(AsRequest(words)), 4112u);
    {
        CAsioDeviceBuffer b;
        ASSERT_EQ(b.AllocateAndMapForUserSpace(AsRequest(words)), STATUS_SUCCESS);
        EXPECT_EQ(plat_user_mapping_count(), before.mappings + 1);
        EXPECT_EQ(b.channelCount, 2u);
        EXPECT_EQ(b.halfFrames, 256u);
        ULONG_PTR user = (ULONG_PTR)b.userBlock;
        EXPECT_EQ(b.channels[0].userHalf[0], user + 16);
        EXPECT_EQ(b.channels[0].userHalf[1], user + 1040);
        EXPECT_EQ(b.channels[1].userHalf[0], user + 2064);
        EXPECT_EQ(b.channels[1].userHalf[1], user + 3088);
        EXPECT_EQ(b.channels[1].half[1], b.block + 3088);
        // A second attach is refused and the first stays.
        EXPECT_NE(b.AllocateAndMapForUserSpace(AsRequest(words)), STATUS_SUCCESS);
        EXPECT_EQ(b.channelCount, 2u);

        AsioSharedHeader* h = b.Header();
        EXPECT_EQ(h->halfIndex, 0);
        EXPECT_EQ(b.ToggleHalf(), 1u);
        EXPECT_EQ(h->halfIndex, 1);
        EXPECT_EQ(h->toggleCount, 1);
        EXPECT_EQ(b.ToggleHalf(), 0u);
        EXPECT_EQ(h->toggleCount, 2);
        EXPECT_EQ(h->deviceError, 0);
        EXPECT_EQ(h->zero, 0);
    }
    EXPECT_TRUE(Counts::Now() == before);
}

// Two Int32LSB channels into a 24-bit stereo stream: each channel at its slot,
// its three high bytes; framesDone moves through the half.
TEST(AsioDeviceBuffer, ConvertsAtTheChannelSlots) {
    std::vector<ULONG> words = Request(8, {{ASIO_TYPE_INT32_LSB, 1}, {ASIO_TYPE_INT32_LSB, 0}});
    CAsioDeviceBuffer b;
    ASSERT_EQ(b.AllocateAndMapForUserSpace(AsRequest(words)), STATUS_SUCCESS);
    b.ToggleHalf(); // half 1
    for (ULONG ch = 0; ch < 2; ++ch)
        for (ULONG i = 0; i < 4; ++i) {
            ULONG v = 0x01020300u * (ch + 1) + i * 0x10000000u + 0x7F;
            memcpy(b.channels[ch].half[1] + 4 * i, &v, 4);
        }
    std::vector<UCHAR> device(4 * 6, 0xEE);
    b.ConvertFromAsio(device.data(), 2, 6, 24);
    EXPECT_EQ(b.framesDone, 2u);
    b.ConvertFromAsio(device.data() + 12, 2, 6, 24);
    for (ULONG i = 0; i < 4; ++i) {
        for (ULONG ch = 0; ch < 2; ++ch) {
            ULONG v = 0x01020300u * (ch + 1) + i * 0x10000000u + 0x7F;
            ULONG slot = ch == 0 ? 1 : 0;
            const UCHAR* s = device.data() + 6 * i + 3 * slot;
            ULONG got = (ULONG)s[0] << 8 | (ULONG)s[1] << 16 | (ULONG)s[2] << 24;
            EXPECT_EQ(got, v & 0xFFFFFF00u) << "frame " << i << " channel " << ch;
        }
    }
    // Capture back into half 0 after a toggle: the low byte comes back 0.
    b.ToggleHalf();
    b.ConvertToAsio(device.data(), 4, 6, 24);
    ULONG first;
    memcpy(&first, b.channels[1].half[0], 4);
    EXPECT_EQ(first, 0x01020300u * 2);
    // A width outside 1 to 4 bytes converts nothing but still advances.
    std::vector<UCHAR> wide(64, 0x42);
    b.ToggleHalf();
    b.ConvertFromAsio(wide.data(), 2, 10, 40);
    EXPECT_EQ(b.framesDone, 2u);
    EXPECT_EQ(wide, std::vector<UCHAR>(64, 0x42));
}

TEST(AsioDeviceBuffer, DsdTakesFourBytesPerDeviceFrame) {
    std::vector<ULONG> words = Request(4096, {{ASIO_TYPE_DSD_INT8_MSB1, 0}});
    CAsioDeviceBuffer b;
    ASSERT_EQ(b.AllocateAndMapForUserSpace(AsRequest(words)), STATUS_SUCCESS);
    EXPECT_TRUE(b.IsDsd());
    EXPECT_EQ(b.halfFrames, 2048u);
    EXPECT_EQ(b.DeviceFramesPerHalf(), 512u);
    EXPECT_EQ(b.channels[0].half[0][0], 0xAA);
    const UCHAR bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    memcpy(b.channels[0].half[0], bytes, 8);
    std::vector<UCHAR> device(8, 0);
    b.ConvertFromAsio(device.data(), 1, 4, 32);
    b.ConvertFromAsio(device.data() + 4, 1, 4, 32);
    EXPECT_EQ(b.framesDone, 2u);
    EXPECT_EQ(0, memcmp(device.data(), bytes, 8));
}

// A failure at each allocation of the attach: insufficient resources, nothing
// left behind, the buffer still empty and usable afterwards.
TEST(AsioDeviceBuffer, FailureAtEachStepLeavesNothing) {
    std::vector<ULONG> words = Request(64, {{ASIO_TYPE_INT16_LSB, 0}});
    Counts before = Counts::Now();
    for (ULONG skip = 0; skip < 4; ++skip) {
        SCOPED_TRACE(skip);
        CAsioDeviceBuffer b;
        plat_fail_allocations(skip, 1);
        EXPECT_EQ(b.AllocateAndMapForUserSpace(AsRequest(words)), STATUS_INSUFFICIENT_RESOURCES);
        plat_fail_allocations(0, 0);
        EXPECT_EQ(b.channelCount, 0u);
        EXPECT_TRUE(Counts::Now() == before);
        EXPECT_EQ(b.AllocateAndMapForUserSpace(AsRequest(words)), STATUS_SUCCESS);
    }
    EXPECT_TRUE(Counts::Now() == before);
    // The odd frame count leaves nothing either.
    CAsioDeviceBuffer odd;
    std::vector<ULONG> oddWords = Request(1023, {{ASIO_TYPE_INT16_LSB, 0}});
    EXPECT_NE(odd.AllocateAndMapForUserSpace(AsRequest(oddWords)), STATUS_SUCCESS);
    EXPECT_EQ(odd.channelCount, 0u);
    EXPECT_TRUE(Counts::Now() == before);
}

} // namespace
