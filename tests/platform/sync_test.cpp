// Events, semaphores, mutexes, waits, timers, DPCs and spin locks.
#include "kernel_test.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// SyncTest adds nothing to KernelTest, so each sync test also drains pending work and checks for
// leaks at tear-down.
class SyncTest : public KernelTest {};
using SyncDeathTest = SyncTest;

// A zero time-out makes a wait a poll: it returns STATUS_TIMEOUT at once when the object is not
// signalled.
LARGE_INTEGER Zero() {
    LARGE_INTEGER t;
    t.QuadPart = 0;
    return t;
}

// ---- events ------------------------------------------------------------------

struct EventCase {
    EVENT_TYPE type;
    // This field holds whether a satisfied wait leaves the event signalled: true for a
    // notification event, false for a synchronization event, which the wait resets.
    bool staysSignalledAfterWait;
};

class EventKindTest : public SyncTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventKindTest, WaitConsumesOnlySynchronizationEvents) {
    KEVENT event;
    // Both kinds start nonsignalled, so the first poll must time out.
    KeInitializeEvent(&event, GetParam().type, FALSE);
    LARGE_INTEGER poll = Zero();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    // KeSetEvent returns the previous state, which is 0.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event) != 0, GetParam().staysSignalledAfterWait);
    NTSTATUS second = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll);
    EXPECT_EQ(second, GetParam().staysSignalledAfterWait ? STATUS_SUCCESS : STATUS_TIMEOUT);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // KeResetEvent returns the previous state. That is 1 for both kinds, because the set on the
    // line before signalled the event again.
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventKindTest,
                         ::testing::Values(EventCase{NotificationEvent, true},
                                           EventCase{SynchronizationEvent, false}));

TEST_F(SyncTest, SynchronizationEventReleasesOneWaiterPerSet) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::unique_ptr<plat::Thread>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::make_unique<plat::Thread>("waiter", [&] {
            LARGE_INTEGER t = RelativeMs(2000);
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS)
                woken++;
        }));
    // A millisecond of simulated time passes only once every woken waiter has
    // run and every other one waits again.
    for (int i = 1; i <= 3; ++i) {
        // 10000 units of 100 ns make 1 ms. Traced: before set i the count is i - 1, and one
        // millisecond after it the count is i. If one set released more than one waiter, the count
        // would jump.
        plat_sleep_100ns(10000);
        EXPECT_EQ(woken.load(), i - 1);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        plat_sleep_100ns(10000);
        EXPECT_EQ(woken.load(), i);
    }
    for (auto& t : waiters)
        t->join();
}

TEST_F(SyncTest, NotificationEventReleasesAllWaiters) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::unique_ptr<plat::Thread>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::make_unique<plat::Thread>("waiter", [&] {
            // NULL waits forever. Waiters may start only after the set below, but a notification
            // event stays signalled, so late waiters succeed too and all three count.
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL) == STATUS_SUCCESS)
                woken++;
        }));
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    for (auto& t : waiters)
        t->join();
    EXPECT_EQ(woken.load(), 3);
}

// ---- semaphores ---------------------------------------------------------------

TEST_F(SyncTest, SemaphoreCountsDownAndUpToItsLimit) {
    KSEMAPHORE sem;
    // The count starts at 2, with a limit of 3.
    KeInitializeSemaphore(&sem, 2, 3);
    LARGE_INTEGER poll = Zero();
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    // Two successful polls brought the count to 0, so the third poll times out.
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    // The return is the previous count, 0. Adding 3 reaches the limit of 3 exactly, which is
    // allowed.
    EXPECT_EQ(KeReleaseSemaphore(&sem, IO_NO_INCREMENT, 3, FALSE), 0);
    EXPECT_EQ(KeReadStateSemaphore(&sem), 3);
}

TEST_F(SyncDeathTest, SemaphoreReleasePastLimitStops) {
    KSEMAPHORE sem;
    KeInitializeSemaphore(&sem, 2, 3);
    // 2 + 2 = 4 goes past the limit of 3. The stop message must carry both the status code and its
    // name.
    EXPECT_DEATH(KeReleaseSemaphore(&sem, IO_NO_INCREMENT, 2, FALSE),
                 "KMODE_EXCEPTION_NOT_HANDLED.*0x00000000C0000047.*SEMAPHORE_LIMIT_EXCEEDED");
}

// ---- mutexes --------------------------------------------------------------------

TEST_F(SyncTest, MutexIsRecursiveForItsOwnerAndExcludesOthers) {
    KMUTEX mutex;
    // The mutex starts free, with level 0.
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    // The owning thread acquires the mutex a second time without blocking, so it is now held
    // twice.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    // The lambda polls from a new std::thread, which is never the owner, and releases the mutex at
    // once if it gets it, so the main thread's view is left as it was. status is read only after
    // join.
    auto otherTry = [&] {
        NTSTATUS status;
        std::thread([&] {
            LARGE_INTEGER poll = Zero();
            status = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll);
            if (status == STATUS_SUCCESS)
                KeReleaseMutex(&mutex, FALSE);
        }).join();
        return status;
    };
    EXPECT_EQ(otherTry(), STATUS_TIMEOUT);
    // The return is the previous state: -1 while held twice, 0 while held once, and 1 when free,
    // as the final KeReadStateMutex shows.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(otherTry(), STATUS_TIMEOUT) << "released once, still held once";
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(otherTry(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(SyncDeathTest, MutexReleaseByNonOwnerStops) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // No thread owns the mutex yet, so the release stops in the child.
    EXPECT_DEATH(KeReleaseMutex(&mutex, FALSE), "THREAD_NOT_MUTEX_OWNER");
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL);
    // The parent now owns the mutex, so a release from another thread stops. The parent then
    // releases its own hold, leaving the mutex free.
    EXPECT_DEATH(std::thread([&] { KeReleaseMutex(&mutex, FALSE); }).join(),
                 "THREAD_NOT_MUTEX_OWNER");
    KeReleaseMutex(&mutex, FALSE);
}

// ---- waits ---------------------------------------------------------------------------

TEST_F(SyncTest, RelativeTimeoutWaitsExactlyThatLong) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // 60 ms becomes -600000; the negative sign marks the time-out as relative.
    LARGE_INTEGER timeout = RelativeMs(60);
    ULONGLONG start = plat_clock_now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
    // On the simulated clock a timed-out wait advances by exactly its time-out, so an exact
    // comparison works.
    EXPECT_EQ(SimMsSince(start), 60.0);
}

TEST_F(SyncTest, AbsoluteTimeoutUsesSystemTime) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER deadline;
    // A positive value is absolute system time: 50 ms is 500000 units past now.
    deadline.QuadPart = now.QuadPart + 50 * 10000;
    ULONGLONG start = plat_clock_now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &deadline),
              STATUS_TIMEOUT);
    EXPECT_EQ(SimMsSince(start), 50.0);
    // A deadline in the past only polls.
    start = plat_clock_now();
    // The first wait moved the clock 50 ms past now, so this deadline has already passed.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);
    EXPECT_EQ(SimMsSince(start), 0.0);
}

TEST_F(SyncTest, WaitEndsWhenAnotherThreadSignals) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The setter's 20 ms delay advances the simulated clock, so the main wait ends at 20 ms rather
    // than at its 5000 ms time-out.
    plat::Thread setter("setter", [&] {
        LARGE_INTEGER delay = RelativeMs(20);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    LARGE_INTEGER timeout = RelativeMs(5000);
    ULONGLONG start = plat_clock_now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);
    EXPECT_EQ(SimMsSince(start), 20.0);
    setter.join();
}

TEST_F(SyncTest, WaitAnyReturnsLowestSignalledIndexAndConsumesOnlyIt) {
    KEVENT a, b, c;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    // a starts nonsignalled, while b and c start signalled.
    KeInitializeEvent(&b, SynchronizationEvent, TRUE);
    KeInitializeEvent(&c, SynchronizationEvent, TRUE);
    PVOID objects[] = {&a, &b, &c};
    LARGE_INTEGER poll = Zero();
    EXPECT_EQ(
        KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, NULL),
        STATUS_WAIT_0 + 1);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
    EXPECT_EQ(KeReadStateEvent(&c), 1) << "WaitAny satisfies one object only";
    EXPECT_EQ(
        KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, NULL),
        STATUS_WAIT_0 + 2);
    EXPECT_EQ(
        KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, NULL),
        STATUS_TIMEOUT);
}

TEST_F(SyncTest, WaitAllNeedsEveryObjectAtOnceAndSatisfiesAll) {
    KEVENT sync;
    KSEMAPHORE sem;
    KEVENT manual;
    KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
    // A count of 0 keeps the first WaitAll from succeeding, even though both events are signalled.
    KeInitializeSemaphore(&sem, 0, 5);
    KeInitializeEvent(&manual, NotificationEvent, TRUE);
    PVOID objects[] = {&sync, &sem, &manual};
    LARGE_INTEGER poll = Zero();
    EXPECT_EQ(
        KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &poll, NULL),
        STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&sync), 1) << "a failed WaitAll must not consume anything";
    // The count rises to 2. WaitAll then takes one from the semaphore, leaving 1, resets the
    // synchronization event, and leaves the notification event signalled.
    KeReleaseSemaphore(&sem, IO_NO_INCREMENT, 2, FALSE);
    EXPECT_EQ(
        KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &poll, NULL),
        STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&sync), 0);
    EXPECT_EQ(KeReadStateSemaphore(&sem), 1);
    EXPECT_EQ(KeReadStateEvent(&manual), 1);
}

TEST_F(SyncTest, WaitAllBlocksUntilTheLastObjectIsSignalled) {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, TRUE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    plat::Thread setter("setter", [&] {
        LARGE_INTEGER delay = RelativeMs(20);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    });
    PVOID objects[] = {&a, &b};
    // Two objects pass their own wait block array, which the test name says is only required above
    // three.
    KWAIT_BLOCK blocks[2];
    EXPECT_EQ(
        KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, NULL, blocks),
        STATUS_SUCCESS);
    setter.join();
}

TEST_F(SyncTest, MoreThanThreeObjectsNeedAWaitBlockArray) {
    KEVENT e[5];
    PVOID objects[5];
    for (int i = 0; i < 5; ++i) {
        // Only e[4] starts signalled, so the WaitAny reports index 4.
        KeInitializeEvent(&e[i], NotificationEvent, i == 4);
        objects[i] = &e[i];
    }
    KWAIT_BLOCK blocks[5];
    LARGE_INTEGER poll = Zero();
    EXPECT_EQ(
        KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, &poll, blocks),
        STATUS_WAIT_0 + 4);
    // Five objects with a NULL wait block array stop in the child process.
    EXPECT_DEATH(
        KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, &poll, NULL),
        "MAXIMUM_WAIT_OBJECTS_EXCEEDED");
}

struct IrqlWaitCase {
    // name becomes the test suffix. hasTimeout false passes NULL, which means an infinite wait.
    const char* name;
    bool hasTimeout;
    LONGLONG timeout100ns;
    bool dies;
};

class WaitAtDispatchTest : public SyncTest, public ::testing::WithParamInterface<IrqlWaitCase> {};

TEST_P(WaitAtDispatchTest, OnlyAZeroTimeoutIsAllowed) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = GetParam().timeout100ns;
    PLARGE_INTEGER t = GetParam().hasTimeout ? &timeout : NULL;
    auto wait = [&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // At DISPATCH_LEVEL only a zero time-out is accepted. A relative or infinite one stops.
        NTSTATUS status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, t);
        // IRQL is lowered back to the saved level so the case that survives returns at
        // PASSIVE_LEVEL.
        KeLowerIrql(old);
        return status;
    };
    if (GetParam().dies)
        EXPECT_DEATH(wait(), "IRQL_NOT_LESS_OR_EQUAL.*time-out at IRQL 2");
    else
        EXPECT_EQ(wait(), STATUS_TIMEOUT);
}

// -10000 is a relative 1 ms.
INSTANTIATE_TEST_SUITE_P(Timeouts, WaitAtDispatchTest,
                         ::testing::Values(IrqlWaitCase{"Zero", true, 0, false},
                                           IrqlWaitCase{"Relative", true, -10000, true},
                                           IrqlWaitCase{"Infinite", false, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncDeathTest, WaitOnUninitialisedMemoryStops) {
    alignas(16) unsigned char junk[sizeof(KEVENT)];
    // The memory is filled with a nonzero byte pattern, so no valid header is present and the wait
    // must reject the memory rather than wait on it.
    memset(junk, 0xA5, sizeof junk);
    LARGE_INTEGER poll = Zero();
    EXPECT_DEATH(KeWaitForSingleObject(junk, Executive, KernelMode, FALSE, &poll),
                 "not an initialised dispatcher object");
}

TEST_F(SyncTest, DelayExecutionSleepsExactlyTheInterval) {
    LARGE_INTEGER interval = RelativeMs(30);
    ULONGLONG start = plat_clock_now();
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(SimMsSince(start), 30.0);
}

// ---- timers and DPCs -------------------------------------------------------------------

TEST_F(SyncTest, OneShotTimerSignalsAtItsDueTime) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    ULONGLONG start = plat_clock_now();
    // The return is FALSE because the timer was not already set. It also stays nonsignalled until
    // it is due.
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(40), NULL));
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    EXPECT_EQ(SimMsSince(start), 40.0);
    EXPECT_TRUE(KeReadStateTimer(&timer)) << "a notification timer stays signalled";
    EXPECT_FALSE(KeCancelTimer(&timer)) << "an expired one-shot timer is no longer set";
}

TEST_F(SyncTest, CancelledTimerNeverSignals) {
    KTIMER timer;
    // A synchronization timer would be reset by a satisfied wait. That reset cannot hide a signal
    // here, because the cancelled timer is never signalled at all.
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimer(&timer, RelativeMs(20), NULL);
    // TRUE means the timer was still pending. The 60 ms wait then passes its 20 ms due time with
    // no signal.
    EXPECT_TRUE(KeCancelTimer(&timer));
    LARGE_INTEGER timeout = RelativeMs(60);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
}

// The DPC runs on another thread, so its counters are atomic. done is set when calls reaches
// target.
struct DpcCounter {
    std::atomic<int> calls{0};
    std::atomic<int> badIrql{0};
    KEVENT done;
    int target = 0;
};

void CountingDpc(PKDPC dpc, PVOID context, PVOID, PVOID) {
    auto* c = static_cast<DpcCounter*>(context);
    // DPC routines must run at DISPATCH_LEVEL; any other level is counted and checked to be zero
    // afterwards.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        c->badIrql++;
    if (++c->calls == c->target)
        KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(SyncTest, PeriodicTimerRunsItsDpcAtDispatchLevel) {
    DpcCounter counter;
    counter.target = 3;
    KeInitializeEvent(&counter.done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, CountingDpc, &counter);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    ULONGLONG start = plat_clock_now();
    // The first expiry is due in 5 ms and the period is 10 ms, so expiries fall at 5, 15 and 25
    // ms, and the third sets done at 25 ms.
    KeSetTimerEx(&timer, RelativeMs(5), 10, &dpc);
    LARGE_INTEGER timeout = RelativeMs(3000);
    EXPECT_EQ(KeWaitForSingleObject(&counter.done, Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);
    EXPECT_EQ(SimMsSince(start), 25.0) << "due at 5 ms, then every 10 ms";
    // The periodic timer is still set, so cancel returns TRUE. Flushing waits for any DPC already
    // queued, so calls is read once no more DPCs can run.
    EXPECT_TRUE(KeCancelTimer(&timer));
    KeFlushQueuedDpcs();
    EXPECT_EQ(counter.badIrql.load(), 0);
    EXPECT_EQ(counter.calls.load(), 3);
}

TEST_F(SyncTest, QueuedDpcRunsOnceUntilItHasRun) {
    DpcCounter counter;
    counter.target = 1;
    KeInitializeEvent(&counter.done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, CountingDpc, &counter);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old); // the DPC thread cannot run it before we lower
    // The first insert queues the DPC. A second insert while it is still queued returns FALSE, and
    // no second run is added.
    bool first = KeInsertQueueDpc(&dpc, NULL, NULL);
    bool second = KeInsertQueueDpc(&dpc, NULL, NULL);
    KeLowerIrql(old);
    EXPECT_TRUE(first);
    // The second insert may only succeed if the DPC already ran in between.
    KeFlushQueuedDpcs();
    // Either outcome is accepted: one run, or two when the second insert found the DPC already
    // run.
    EXPECT_EQ(counter.calls.load(), second ? 2 : 1);
    EXPECT_EQ(counter.badIrql.load(), 0);
}

// ---- spin locks -----------------------------------------------------------------------

TEST_F(SyncTest, SpinLocksRaiseToDispatchAndRestoreTheCallersIrql) {
    KSPIN_LOCK outer, inner, queued;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    KeInitializeSpinLock(&queued);
    KIRQL old;
    // The lock raises to DISPATCH_LEVEL and returns the caller's level, PASSIVE_LEVEL, in old.
    KeAcquireSpinLock(&outer, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The AtDpcLevel form leaves IRQL unchanged, so it needs the caller to be at DISPATCH_LEVEL
    // already.
    KeAcquireSpinLockAtDpcLevel(&inner);
    // KeTestSpinLock returns FALSE while the lock is held.
    EXPECT_FALSE(KeTestSpinLock(&inner));
    KeReleaseSpinLockFromDpcLevel(&inner);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&queued, &handle);
    // The queued lock saves the current DISPATCH_LEVEL as its old level, so releasing it keeps the
    // outer lock's level.
    EXPECT_EQ(handle.OldIrql, DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLock(&handle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Releasing with the saved PASSIVE_LEVEL restores the caller's level, and the free lock then
    // tests TRUE.
    KeReleaseSpinLock(&outer, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&outer));
}

TEST_F(SyncTest, SpinLockExcludesOtherThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0; // deliberately not atomic: the lock must protect it
    auto work = [&] {
        // 2 threads with 20000 increments each give 40000. Any increment that is not excluded by
        // the lock can lose an update, leaving the total short.
        for (int i = 0; i < 20000; ++i) {
            KLOCK_QUEUE_HANDLE h;
            KeAcquireInStackQueuedSpinLock(&lock, &h);
            long v = counter;
            counter = v + 1;
            KeReleaseInStackQueuedSpinLock(&h);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

TEST_F(SyncDeathTest, SpinLockMisuseStops) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // A release of a lock that no thread holds stops.
    EXPECT_DEATH(KeReleaseSpinLock(&lock, PASSIVE_LEVEL), "SPIN_LOCK_NOT_OWNED.*not held");
    // A second acquire of the same lock by its holder stops.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLockAtDpcLevel(&lock);
        },
        "SPIN_LOCK_ALREADY_OWNED");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            std::thread([&] {
                // The other thread raises its IRQL first, so the stop comes from the ownership
                // check, not from the IRQL check of the FromDpcLevel release.
                KIRQL o2;
                KeRaiseIrql(DISPATCH_LEVEL, &o2);
                KeReleaseSpinLockFromDpcLevel(&lock);
            }).join();
        },
        "SPIN_LOCK_NOT_OWNED.*another thread");
    // In the parent the lock is free and IRQL is PASSIVE_LEVEL, so the AtDpcLevel acquire stops on
    // IRQL alone.
    EXPECT_DEATH(KeAcquireSpinLockAtDpcLevel(&lock), "IRQL_NOT_GREATER_OR_EQUAL");
}

TEST_F(SyncDeathTest, IrqlMustMoveInTheRightDirection) {
    KIRQL old;
    // Raising to a level below the current one stops.
    EXPECT_DEATH(
        {
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeRaiseIrql(PASSIVE_LEVEL, &old);
        },
        "IRQL_NOT_GREATER_OR_EQUAL");
    // At PASSIVE_LEVEL, lowering to DISPATCH_LEVEL would raise the level, so it stops.
    EXPECT_DEATH(KeLowerIrql(DISPATCH_LEVEL), "IRQL_NOT_LESS_OR_EQUAL");
}

TEST_F(SyncTest, InterlockedOperationsReturnDocumentedValues) {
    LONG v = 5;
    // Increment and decrement return the new value; exchange and exchange-add return the old
    // value.
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
    EXPECT_EQ(v, 12);
    // The arguments are destination, exchange and comparand, and the call always returns the
    // original value. 7 differs from 12, so v is left as it is.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12) << "no exchange when the comparand differs";
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
    EXPECT_EQ(v, 1);
    int x = 0, y = 0;
    PVOID p = &x;
    // The pointer forms follow the same rule. The comparand &x does not match &y, so p keeps &y.
    EXPECT_EQ(InterlockedExchangePointer(&p, &y), &x);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, NULL, &x), &y);
    EXPECT_EQ(p, &y);
}

} // namespace

namespace {

void PageableRoutine() {
    PAGED_CODE();
}

// This is a plain TEST with no fixture, so it sets the death test style itself and runs no leak
// checks.
TEST(PagedCodeTest, PageableCodeAboveApcLevelStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PageableRoutine(); // fine at PASSIVE_LEVEL
    // IRQL is raised only inside the child, so PageableRoutine stops there while the parent stays
    // at PASSIVE_LEVEL.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            PageableRoutine();
        },
        "PAGED_CODE\\(\\) reached above APC_LEVEL");
}

} // namespace
