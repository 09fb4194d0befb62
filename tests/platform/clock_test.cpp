// The one clock: simulated time that stands still while a known thread runs
// and jumps to the next deadline when all of them wait; every time consumer
// follows it; a deadlock is reported at once. The wall-clock mode runs in a
// child process of its own, since a process chooses its clock once.
#include "kernel_test.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

class SimulatedTimeTest : public KernelTest {};
using SimulatedTimeDeathTest = SimulatedTimeTest;

TEST_F(SimulatedTimeTest, StandsStillWhileAKnownThreadRuns) {
    ASSERT_TRUE(plat_clock_is_virtual());
    ULONGLONG before = plat_clock_now();
    LARGE_INTEGER qpcBefore = KeQueryPerformanceCounter(NULL);
    // This (registered) thread keeps running without a wait in the layer, and
    // gives the OS every chance to run the others: simulated time must not move.
    for (int i = 0; i < 10000; ++i)
        std::this_thread::yield();
    EXPECT_EQ(plat_clock_now(), before);
    EXPECT_EQ(KeQueryPerformanceCounter(NULL).QuadPart, qpcBefore.QuadPart);
}

TEST_F(SimulatedTimeTest, EveryTimeConsumerTakesExactlyItsTime) {
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    ASSERT_EQ(frequency.QuadPart, 10000000);
    struct Step {
        const char* name;
        void (*run)();
    } steps[] = {
        {"wait time-out",
         [] {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             LARGE_INTEGER timeout = RelativeMs(1000);
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
         }},
        {"delay",
         [] {
             LARGE_INTEGER interval = RelativeMs(1000);
             KeDelayExecutionThread(KernelMode, FALSE, &interval);
         }},
        {"timer",
         [] {
             KTIMER timer;
             KeInitializeTimer(&timer);
             KeSetTimer(&timer, RelativeMs(1000), NULL);
             KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL);
         }},
        {"stall", [] { KeStallExecutionProcessor(1000000); }},
        {"plat_sleep", [] { plat_sleep_100ns(1000 * 10000); }},
    };
    for (const Step& step : steps) {
        LARGE_INTEGER qpc = KeQueryPerformanceCounter(NULL);
        ULONGLONG interrupt = KeQueryInterruptTime();
        LARGE_INTEGER system;
        KeQuerySystemTime(&system);
        step.run();
        LARGE_INTEGER systemAfter;
        KeQuerySystemTime(&systemAfter);
        EXPECT_EQ(KeQueryPerformanceCounter(NULL).QuadPart - qpc.QuadPart, 1000 * 10000)
            << step.name;
        EXPECT_EQ(KeQueryInterruptTime() - interrupt, 1000 * 10000ULL) << step.name;
        EXPECT_EQ(systemAfter.QuadPart - system.QuadPart, 1000 * 10000) << step.name;
    }
}

TEST_F(SimulatedTimeTest, SystemTimeIsTheSameDateOnEveryRun) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // 2026-01-01 in 100 ns units since 1601, plus the clock.
    EXPECT_EQ(now.QuadPart - (LONGLONG)plat_clock_now(), 134116992000000000LL);
}

TEST_F(SimulatedTimeTest, JumpsToTheEarliestDeadlineAndWakesOnlyItsWaiter) {
    ULONGLONG start = plat_clock_now();
    std::atomic<ULONGLONG> wokeA{0}, wokeB{0};
    plat::Thread a("a", [&] {
        LARGE_INTEGER d = RelativeMs(30);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        wokeA = plat_clock_now() - start;
    });
    plat::Thread b("b", [&] {
        LARGE_INTEGER d = RelativeMs(10);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        wokeB = plat_clock_now() - start;
        // Busy without a wait in the layer: the clock must not reach a's
        // deadline meanwhile, whatever the other threads do.
        for (int i = 0; i < 10000; ++i)
            std::this_thread::yield();
        EXPECT_EQ(plat_clock_now() - start, 10 * 10000ULL);
    });
    a.join();
    b.join();
    EXPECT_EQ(wokeB.load(), 10 * 10000ULL);
    EXPECT_EQ(wokeA.load(), 30 * 10000ULL);
    EXPECT_EQ(SimMsSince(start), 30.0) << "joining takes no simulated time";
}

TEST_F(SimulatedTimeTest, WaitUntilLooksOncePerMicroframe) {
    ULONGLONG start = plat_clock_now();
    int looks = 0;
    EXPECT_FALSE(plat::WaitUntil([&] { return ++looks > 100; }, plat::Ms(2), "counting"));
    EXPECT_EQ(looks, 17) << "at 0, 125 us, ..., 2 ms";
    EXPECT_EQ(SimMsSince(start), 2.0);
    looks = 0;
    EXPECT_TRUE(plat::WaitUntil([&] { return ++looks == 3; }, plat::Ms(2), "counting"));
    EXPECT_EQ(plat_clock_now() - start, 2 * 10000ULL + 2 * 1250ULL);
}

void WaitOnEachOther() {
    KEVENT aDone, bDone;
    KeInitializeEvent(&aDone, SynchronizationEvent, FALSE);
    KeInitializeEvent(&bDone, SynchronizationEvent, FALSE);
    plat_name_object(&aDone, "a is done");
    plat_name_object(&bDone, "b is done");
    plat::Thread a("thread a", [&] {
        KeWaitForSingleObject(&bDone, Executive, KernelMode, FALSE, NULL);
        KeSetEvent(&aDone, IO_NO_INCREMENT, FALSE);
    });
    plat::Thread b("thread b", [&] {
        KeWaitForSingleObject(&aDone, Executive, KernelMode, FALSE, NULL);
        KeSetEvent(&bDone, IO_NO_INCREMENT, FALSE);
    });
    a.join();
}

TEST_F(SimulatedTimeDeathTest, TwoThreadsWaitingOnEachOtherAreReportedAtOnce) {
    EXPECT_DEATH(WaitOnEachOther(),
                 "DEADLOCK at simulated time .*"
                 "test main: waits in KeWaitForSingleObject for notification event .*"
                 "thread a: waits in KeWaitForSingleObject for synchronization event .*"
                 "\"b is done\", with no time-out.*"
                 "thread b: waits in KeWaitForSingleObject for synchronization event .*"
                 "\"a is done\"");
}

void WaitForAHeldFastMutex() {
    static FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    plat_name_object(&mutex, "the settings lock");
    ExAcquireFastMutex(&mutex);
    plat::Thread other("other", [] { ExAcquireFastMutex(&mutex); });
    other.join();
}

TEST_F(SimulatedTimeDeathTest, FastMutexWaitIsNamedInTheReport) {
    EXPECT_DEATH(WaitForAHeldFastMutex(),
                 "other: waits in ExAcquireFastMutex on 0x[0-9a-f]+ \"the settings lock\"");
}

// Real time in milliseconds: read only by the wall-clock check below, whose
// mode under test is real time.
double RealMs() {
    const auto now =
        std::chrono::steady_clock::now(); // wall clock on purpose: real time is the mode under test
    return std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
}
// 500 ms of clock time at ten times real time take at least 50 ms of real
// time (no upper bound: the machine may be busy).
bool WallClockRunsTenTimesFaster() {
    bool ok = !plat_clock_is_virtual() && plat_clock_scale() == 10.0;
    const double realStart = RealMs();
    ULONGLONG clockStart = plat_clock_now();
    LARGE_INTEGER interval = RelativeMs(500);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    double realMs = RealMs() - realStart;
    return ok && plat_clock_now() - clockStart >= 500 * 10000ULL && realMs >= 45.0;
}

// The wall clock, chosen through the environment in a fresh process.
TEST_F(SimulatedTimeDeathTest, WallClockModeRunsOnRealTime) {
    setenv("TA_WALL_CLOCK", "10", 1);
    EXPECT_EXIT(exit(WallClockRunsTenTimesFaster() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    unsetenv("TA_WALL_CLOCK");
}

} // namespace
