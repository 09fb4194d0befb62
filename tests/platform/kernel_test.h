// Shared fixture of the kernel layer tests: every test must leave no pool,
// IRP, object or handle behind, and death tests run in a fresh process
// because the layer has service threads.
#pragma once

#include <gtest/gtest.h>

#include <plat/kernel.h>
#include <plat/thread.h>

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        pool_ = plat_pool_live_total();
        irps_ = plat_irp_live_count();
        objects_ = plat_object_live_count();
        handles_ = plat_handle_live_count();
    }
    void TearDown() override {
        EXPECT_TRUE(plat_drain_work(5000));
        EXPECT_EQ(plat_pool_live_total(), pool_) << "pool leaked";
        EXPECT_EQ(plat_irp_live_count(), irps_) << "IRP leaked";
        EXPECT_EQ(plat_object_live_count(), objects_) << "object reference leaked";
        EXPECT_EQ(plat_handle_live_count(), handles_) << "handle leaked";
        plat_fail_allocations(0, 0);
        plat_set_irql(PASSIVE_LEVEL);
    }

private:
    SIZE_T pool_ = 0, irps_ = 0, objects_ = 0, handles_ = 0;
};

// Relative time-out in 100 ns units, as the kernel takes it.
inline LARGE_INTEGER RelativeMs(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// Simulated milliseconds since `start` (a plat_clock_now() value).
inline double SimMsSince(ULONGLONG start) {
    return (double)(plat_clock_now() - start) / 10000.0;
}
