// The single clock and its speed factor: every time consumer follows it.
#include "kernel_test.h"

#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class ClockScaleTest : public KernelTest {
protected:
    void TearDown() override {
        plat_set_clock_scale(1.0);
        KernelTest::TearDown();
    }
};

TEST_F(ClockScaleTest, PerformanceCounterRunsAtItsFrequencyTimesTheScale) {
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    ASSERT_EQ(frequency.QuadPart, 10000000);
    for (double scale : {1.0, 4.0}) {
        plat_set_clock_scale(scale);
        auto start = Clock::now();
        LONGLONG before = KeQueryPerformanceCounter(NULL).QuadPart;
        ULONGLONG interruptBefore = KeQueryInterruptTime();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        LONGLONG ticks = KeQueryPerformanceCounter(NULL).QuadPart - before;
        ULONGLONG interrupt = KeQueryInterruptTime() - interruptBefore;
        double realMs = RealMsSince(start);
        double clockMs = ticks * 1000.0 / frequency.QuadPart;
        EXPECT_NEAR(clockMs / realMs, scale, scale * 0.15) << "scale " << scale;
        EXPECT_NEAR((double)interrupt / 10000.0, clockMs, clockMs * 0.1 + 1.0);
    }
}

TEST_F(ClockScaleTest, WaitsDelaysAndTimersShrinkByTheScale) {
    // 1000 ms of clock time at 10x: about 100 ms of real time. The upper bound
    // stays far below the unscaled second so a loaded machine does not matter.
    plat_set_clock_scale(10.0);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = RelativeMs(1000);
    auto start = Clock::now();
    LONGLONG clockStart = (LONGLONG)KeQueryInterruptTime();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
    EXPECT_GE((LONGLONG)KeQueryInterruptTime() - clockStart, 1000 * 10000)
        << "the wait lasts its full time-out on the layer's clock";
    double waitMs = RealMsSince(start);
    EXPECT_GE(waitMs, 95.0);
    EXPECT_LT(waitMs, 700.0);

    start = Clock::now();
    LARGE_INTEGER interval = RelativeMs(1000);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    double delayMs = RealMsSince(start);
    EXPECT_GE(delayMs, 95.0);
    EXPECT_LT(delayMs, 700.0);

    KTIMER timer;
    KeInitializeTimer(&timer);
    start = Clock::now();
    KeSetTimer(&timer, RelativeMs(1000), NULL);
    KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL);
    double timerMs = RealMsSince(start);
    EXPECT_GE(timerMs, 95.0);
    EXPECT_LT(timerMs, 700.0);

    start = Clock::now();
    KeStallExecutionProcessor(1000000);
    double stallMs = RealMsSince(start);
    EXPECT_GE(stallMs, 95.0);
    EXPECT_LT(stallMs, 700.0);
}

TEST_F(ClockScaleTest, ChangingTheScaleKeepsTimeContinuous) {
    ULONGLONG before = KeQueryInterruptTime();
    plat_set_clock_scale(8.0);
    ULONGLONG after = KeQueryInterruptTime();
    EXPECT_GE(after, before);
    EXPECT_LT(after - before, 10 * 10000ULL) << "no jump when the factor changes";
    plat_set_clock_scale(1.0);
    EXPECT_GE(KeQueryInterruptTime(), after);
}

TEST_F(ClockScaleTest, WaiterPicksUpAScaleChangeWhileAsleep) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::thread speeder([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        plat_set_clock_scale(10.0);
    });
    LARGE_INTEGER timeout = RelativeMs(2000);
    auto start = Clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
    double ms = RealMsSince(start);
    speeder.join();
    // 50 ms at 1x, the remaining 1950 ms of clock time at 10x: about 245 ms.
    EXPECT_GT(ms, 200.0);
    EXPECT_LT(ms, 900.0);
}

TEST_F(ClockScaleTest, SystemTimeAdvancesWithTheClock) {
    LARGE_INTEGER a, b;
    KeQuerySystemTime(&a);
    // Windows system time is in 100 ns units since 1601: later than 2020.
    EXPECT_GT(a.QuadPart, 132223104000000000LL);
    ULONGLONG i0 = KeQueryInterruptTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    KeQuerySystemTime(&b);
    ULONGLONG i1 = KeQueryInterruptTime();
    EXPECT_GE(b.QuadPart - a.QuadPart, 10 * 10000);
    EXPECT_LE((ULONGLONG)(b.QuadPart - a.QuadPart), i1 - i0 + 10000);
}

} // namespace
