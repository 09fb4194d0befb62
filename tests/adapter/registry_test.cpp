// The performance parameters read from the registry.
#include "adapter.h"
#include "common/wstr.h"

#include <plat/kernel.h>

#include <gtest/gtest.h>

#include <optional>

namespace {

// The key that ReadPerformanceParameters reads, as a wide string.
const WCHAR* const kKey = WSTR(ADAPTER_PERFORMANCE_KEY);

// One registry scenario. An empty optional means that value is not written at all. The last six
// fields are the expected outputs and return flags for the render call (defaults 4, 3) and the
// capture call (defaults 1, 8).
struct RegistryCase {
    const char* name;
    bool keyExists;
    std::optional<ULONG> param1, param2, param3, param4;
    ULONG render1, render2, capture1, capture2;
    LONG renderFlags, captureFlags;
};

// ReadPerformanceParameters is static and reads the process-wide simulated registry, so each test
// starts and ends with it empty.
class PerformanceParameters : public ::testing::Test {
protected:
    void SetUp() override { plat_registry_clear(); }
    void TearDown() override { plat_registry_clear(); }
};

TEST_F(PerformanceParameters, DefaultsLimitsAndFlags) {
    // The table shows these flags: 1 means the key is absent and the defaults are used. 2 and 8
    // mean the first or second value was zero and its default replaced it. 4 and 16 mean a first
    // value above 5 or a second above 20 was clamped. A missing value takes its default silently.
    // For example, 9 and 0 give 5 (flag 4) and default 3 (flag 8), returning 12.
    const RegistryCase cases[] = {
        {"no key", false, {}, {}, {}, {}, 4, 3, 1, 8, 1, 1},
        {"key without values", true, {}, {}, {}, {}, 4, 3, 1, 8, 0, 0},
        {"values taken as they are", true, 2, 10, 5, 1, 2, 10, 5, 1, 0, 0},
        {"first too large, second zero", true, 9, 0, {}, {}, 5, 3, 1, 8, 4 | 8, 0},
        {"capture transfers clamped", true, {}, {}, {}, 40, 4, 3, 1, 20, 0, 16},
        {"first zero, second too large", true, 0, 21, 0, 0, 4, 20, 1, 8, 2 | 16, 2 | 8},
        {"upper limits exactly", true, 5, 20, 5, 20, 5, 20, 5, 20, 0, 0},
    };
    for (const RegistryCase& c : cases) {
        plat_registry_clear();
        if (c.keyExists)
            plat_registry_create_key(kKey);
        const std::pair<const char16_t*, std::optional<ULONG>> values[] = {{u"param1", c.param1},
                                                                           {u"param2", c.param2},
                                                                           {u"param3", c.param3},
                                                                           {u"param4", c.param4}};
        for (const auto& v : values)
            if (v.second)
                plat_registry_set_dword(kKey, v.first, *v.second);

        // Sentinels: every case expects both outputs written, even when only defaults apply.
        ULONG first = 0xDEAD, second = 0xDEAD;
        EXPECT_EQ(CAdapterUsbAudio::ReadPerformanceParameters(FALSE, &first, &second, 4, 3),
                  c.renderFlags)
            << c.name;
        EXPECT_EQ(first, c.render1) << c.name;
        EXPECT_EQ(second, c.render2) << c.name;
        EXPECT_EQ(CAdapterUsbAudio::ReadPerformanceParameters(TRUE, &first, &second, 1, 8),
                  c.captureFlags)
            << c.name;
        EXPECT_EQ(first, c.capture1) << c.name;
        EXPECT_EQ(second, c.capture2) << c.name;
    }
}

TEST_F(PerformanceParameters, BadArgumentsChangeNothing) {
    ULONG first = 77, second = 78;
    // A null output gives -1. A default outside 1..5 for the first value or above 20 for the
    // second gives -2. In both cases neither output is touched.
    EXPECT_EQ(CAdapterUsbAudio::ReadPerformanceParameters(FALSE, nullptr, &second, 4, 3), -1);
    EXPECT_EQ(CAdapterUsbAudio::ReadPerformanceParameters(FALSE, &first, nullptr, 4, 3), -1);
    EXPECT_EQ(CAdapterUsbAudio::ReadPerformanceParameters(FALSE, &first, &second, 0, 3), -2);
    EXPECT_EQ(CAdapterUsbAudio::ReadPerformanceParameters(FALSE, &first, &second, 6, 3), -2);
    EXPECT_EQ(CAdapterUsbAudio::ReadPerformanceParameters(TRUE, &first, &second, 1, 21), -2);
    EXPECT_EQ(first, 77u);
    EXPECT_EQ(second, 78u);
}

// The adapter reads both pairs when it prepares for streaming.
TEST_F(PerformanceParameters, TakenByTheAdapter) {
    // Render reads 9 (clamped to 5) and 0 (default 3). Capture lacks param3 (default 1) and reads
    // 40 (clamped to 20).
    plat_registry_create_key(kKey);
    plat_registry_set_dword(kKey, u"param1", 9);
    plat_registry_set_dword(kKey, u"param2", 0);
    plat_registry_set_dword(kKey, u"param4", 40);
    CAdapterUsbAudio* adapter = new (NonPagedPool) CAdapterUsbAudio(nullptr);
    ASSERT_NE(adapter, nullptr);
    adapter->NonDelegatingAddRef();
    adapter->PrepareStreaming(nullptr);
    // These are static members, shared by every adapter and written by PrepareStreaming.
    EXPECT_EQ(CAdapterUsbAudio::renderFramesPerTransfer, 5u);
    EXPECT_EQ(CAdapterUsbAudio::renderTransfers, 3u);
    EXPECT_EQ(CAdapterUsbAudio::captureFramesPerTransfer, 1u);
    EXPECT_EQ(CAdapterUsbAudio::captureTransfers, 20u);
    adapter->NonDelegatingRelease();
    plat_registry_clear();
    // A second adapter on an empty registry puts the defaults back, so each PrepareStreaming
    // rewrites the statics instead of keeping earlier values.
    adapter = new (NonPagedPool) CAdapterUsbAudio(nullptr);
    adapter->NonDelegatingAddRef();
    adapter->PrepareStreaming(nullptr);
    EXPECT_EQ(CAdapterUsbAudio::renderFramesPerTransfer, 4u);
    EXPECT_EQ(CAdapterUsbAudio::renderTransfers, 3u);
    EXPECT_EQ(CAdapterUsbAudio::captureFramesPerTransfer, 1u);
    EXPECT_EQ(CAdapterUsbAudio::captureTransfers, 8u);
    adapter->NonDelegatingRelease();
}

} // namespace
