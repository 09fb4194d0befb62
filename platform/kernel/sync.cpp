// Dispatcher objects (events, semaphores, mutexes, timers, threads), waits,
// spin locks, DPCs, fast mutexes and interlocked lists.
//
// One dispatcher lock guards the state of every dispatcher object, as in the
// kernel. A blocked thread is a waiter of the scheduler (sched.cpp); every
// change of state wakes the waiters whose objects it may have satisfied, and
// they re-check under the lock.
#include "internal.h"

#include <cstdio>
#include <thread>

namespace plat {

namespace {

// Armed timers, linked through KTIMER::TimerListEntry and guarded by the dispatcher lock.
// Header.Inserted says whether a timer is on this list. Entries are appended in arming order, not
// due order, so NextTimerDueLocked and FireTimersLocked scan the whole list.
LIST_ENTRY g_timers = {&g_timers, &g_timers};
// Queued DPCs, linked through KDPC::DpcListEntry and guarded by the dispatcher lock. A non-NULL
// DpcData marks a DPC as queued. High-importance DPCs go to the head and everything else to the
// tail.
LIST_ENTRY g_dpcs = {&g_dpcs, &g_dpcs};
// True while DpcThread runs a routine with the dispatcher lock released. The queue is already
// empty at that point, so DpcQueueIdleLocked needs this flag to keep KeFlushQueuedDpcs waiting
// until the routine returns.
bool g_dpcRunning = false;
// Bumped whenever the timer list changes, so the wall-clock timer thread
// recomputes its sleep.
ULONGLONG g_timerGeneration = 0;

// Lists exactly the header types that IsSignalledLocked and SatisfyLocked handle. CheckObject uses
// it to reject pointers whose Type byte is none of them.
bool IsDispatcherType(UCHAR type) {
    switch (type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return true;
    default:
        return false;
    }
}

// A mutant also counts as signalled for the thread that already owns it, even at SignalState 0 or
// below. This is what makes KMUTEX recursive for its owner. Every other type is signalled only
// while SignalState is positive, so a notification event or timer stays signalled for all waiters.
bool IsSignalledLocked(DISPATCHER_HEADER* h, PKTHREAD self) {
    if (h->Type == MutantObject)
        return h->SignalState > 0 || reinterpret_cast<PKMUTANT>(h)->OwnerThread == self;
    return h->SignalState > 0;
}

// Consumes the signal for one satisfied wait. Call it only after IsSignalledLocked returned true
// within the same hold of the dispatcher lock. Synchronization events and timers auto-reset, a
// semaphore drops one count, and notification events, notification timers and threads are left
// unchanged.
void SatisfyLocked(DISPATCHER_HEADER* h, PKTHREAD self) {
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case SemaphoreObject:
        h->SignalState--;
        break;
    case MutantObject: {
        auto* m = reinterpret_cast<PKMUTANT>(h);
        // Ownership is taken and counted in CurrentLocks().mutexes only on the first acquire.
        // Recursive acquires just push SignalState lower: for example 1 goes to 0 with the owner
        // set, then 0 goes to -1. KeReleaseMutex then needs two releases to get back to 1.
        if (m->OwnerThread != self) {
            m->OwnerThread = self;
            CurrentLocks().mutexes++;
        }
        h->SignalState--;
        break;
    }
    default:
        break;
    }
}

void CheckObject(PVOID object, const char* caller) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    // The NULL test comes first, so Type is read only through a non-NULL pointer. The BugCheck
    // reason names the calling API.
    if (object == NULL || !IsDispatcherType(h->Type)) {
        char reason[160];
        snprintf(reason, sizeof reason, "%s on %p, which is not an initialised dispatcher object",
                 caller, object);
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)object, 0, 0, 0, reason);
    }
}

// Converts a kernel time-out into an absolute clock deadline.
// Returns false for "wait forever".
bool Deadline(PLARGE_INTEGER timeout, ULONGLONG now, ULONGLONG* deadline) {
    // A NULL time-out means wait forever and leaves *deadline unwritten.
    if (timeout == NULL)
        return false;
    LONGLONG t = timeout->QuadPart;
    // A negative time-out is relative, in 100 ns units. For example, -10,000,000 (one second) with
    // now = 5,000 gives deadline 10,005,000.
    if (t < 0)
        *deadline = now + (ULONGLONG)(-t);
    else {
        // A non-negative time-out is an absolute system time. Subtracting SystemTimeBase() maps it
        // onto the clock. A time already in the past clamps to 0, which any clock reading reaches,
        // so the wait ends on its first check.
        LONGLONG rel = t - SystemTimeBase();
        *deadline = rel <= 0 ? 0 : (ULONGLONG)rel;
    }
    return true;
}

void CheckWaitIrql(PLARGE_INTEGER timeout, const char* caller) {
    KIRQL irql = KeGetCurrentIrql();
    bool poll = timeout != NULL && timeout->QuadPart == 0;
    // Above DISPATCH_LEVEL every wait is fatal. At DISPATCH_LEVEL only a zero time-out (a poll) is
    // allowed. For example, a NULL time-out at DISPATCH_LEVEL bugchecks with the reason reading
    // "infinite", and a time-out of 0 passes.
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !poll)) {
        char reason[200];
        snprintf(reason, sizeof reason, "%s with a %s time-out at IRQL %u", caller,
                 timeout == NULL ? "infinite" : "non-zero", (unsigned)irql);
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, irql, 0, 0, 0, reason);
    }
}

// What a dispatcher wait needs to decide, from another thread, whether it may
// be satisfied now.
struct ObjectWait {
    // count and objects are the caller's array. The struct lives on the stack of
    // KeWaitForMultipleObjects, so it is valid only while that wait is running.
    ULONG count;
    PVOID* objects;
    WAIT_TYPE type;
    // The waiting thread is stored here because the predicate runs on other threads. A mutant's
    // readiness depends on who asks, so KeGetCurrentThread cannot be used inside it.
    PKTHREAD self;
};

// Only tests the objects and consumes nothing. Satisfying them is left to the waiter once it
// re-checks under the lock.
bool ObjectWaitReady(void* ctx) {
    auto* ow = static_cast<ObjectWait*>(ctx);
    for (ULONG i = 0; i < ow->count; ++i) {
        bool signalled =
            IsSignalledLocked(static_cast<DISPATCHER_HEADER*>(ow->objects[i]), ow->self);
        if (ow->type == WaitAny && signalled)
            return true;
        if (ow->type == WaitAll && !signalled)
            return false;
    }
    // The loop ends either with no object signalled under WaitAny, or with every object signalled
    // under WaitAll. One expression gives false for the first case and true for the second.
    return ow->type == WaitAll;
}

// ---- timers and DPCs ---------------------------------------------------------------

void TimerThread() {
    // The dispatcher lock is held while FireTimersLocked and NextTimerDueLocked run. BlockLocked
    // is handed the same lock so the thread can sleep.
    std::unique_lock<std::mutex> lk(DispatcherLock());
    ThreadBeginKnownLocked("timer expiry");
    for (;;) {
        // The generation is captured before firing. Any later KeSetTimerEx or KeCancelTimer makes
        // the predicate true, and the loop then recomputes its deadline.
        ULONGLONG generation = g_timerGeneration;
        FireTimersLocked(Now100ns());
        Waiter w;
        ULONGLONG next = NextTimerDueLocked();
        // ~0 means no timer is armed. The wait then has no deadline and ends only when the
        // generation changes.
        w.finite = next != ~0ULL;
        w.deadline = next;
        // The lambda captures nothing, so it converts to the plain function pointer Waiter
        // expects. ctx points at the local generation, which outlives the BlockLocked call.
        w.ready = [](void* ctx) { return g_timerGeneration != *static_cast<ULONGLONG*>(ctx); };
        w.ctx = &generation;
        w.desc.what = "the timer queue";
        w.desc.idle = true;
        BlockLocked(lk, w);
    }
}

bool DpcQueued(void*) {
    return !IsListEmpty(&g_dpcs);
}

void DpcThread() {
    KIRQL old;
    std::unique_lock<std::mutex> lk(DispatcherLock());
    ThreadBeginKnownLocked("DPC");
    for (;;) {
        // The queue is re-tested after every return from BlockLocked rather than trusting the
        // wake.
        while (IsListEmpty(&g_dpcs)) {
            Waiter w;
            w.ready = DpcQueued;
            w.desc.what = "the DPC queue";
            w.desc.idle = true;
            BlockLocked(lk, w);
        }
        // Clearing DpcData before the call lets the routine, or any other thread, queue the same
        // DPC again while it runs. The routine and its arguments are copied under the lock,
        // because once the lock is dropped a re-queue can overwrite SystemArgument1 and
        // SystemArgument2.
        PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&g_dpcs), KDPC, DpcListEntry);
        dpc->DpcData = NULL;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID a1 = dpc->SystemArgument1;
        PVOID a2 = dpc->SystemArgument2;
        // The flag is set before unlocking, so KeFlushQueuedDpcs cannot see an idle queue while
        // this routine is pending.
        g_dpcRunning = true;
        lk.unlock();
        // The routine runs at DISPATCH_LEVEL without the dispatcher lock. That lets it call
        // KeSetEvent or KeInsertQueueDpc, which take the non-recursive std::mutex themselves.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        routine(dpc, context, a1, a2);
        // The routine must return at exactly DISPATCH_LEVEL and hold no spin locks;
        // CurrentLocks().spinLocks counts the ones taken through AcquireRaw.
        if (KeGetCurrentIrql() != DISPATCH_LEVEL || CurrentLocks().spinLocks != 0)
            BugCheck(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), (ULONG_PTR)routine, 0, 0,
                     "a DPC routine changed the IRQL or returned holding a spin lock");
        KeLowerIrql(old);
        lk.lock();
        // Clearing the flag and waking lets KeFlushQueuedDpcs waiters re-test DpcQueueIdleLocked.
        g_dpcRunning = false;
        WakeReadyLocked();
    }
}

void StartServiceThreads() {
    static std::once_flag once;
    // Runs once, on the first KeSetTimerEx, KeInsertQueueDpc or KeFlushQueuedDpcs. Each thread
    // spawn is preceded by ThreadExpectLocked under the dispatcher lock, and each spawned thread
    // calls ThreadBeginKnownLocked first.
    std::call_once(once, [] {
        std::lock_guard<std::mutex> lk(DispatcherLock());
        // On the virtual clock timers fire as the clock moves; no thread needed.
        if (!VirtualClock()) {
            ThreadExpectLocked();
            std::thread(TimerThread).detach();
        }
        ThreadExpectLocked();
        std::thread(DpcThread).detach();
    });
}

} // namespace

std::mutex& DispatcherLock() {
    // The mutex is allocated and never destroyed, so detached service threads can still lock it
    // while statics are being torn down at exit.
    static auto* m = new std::mutex();
    return *m;
}

// The caller must hold the dispatcher lock. State is set to exactly 1 and every waiter re-checks
// its condition.
void SignalHeaderLocked(DISPATCHER_HEADER* header) {
    header->SignalState = 1;
    WakeReadyLocked();
}

void FireTimersLocked(ULONGLONG now) {
    bool fired = false;
    // The whole list is scanned. A one-shot timer is unlinked during the walk, which is why e is
    // advanced before the entry can be removed.
    for (PLIST_ENTRY e = g_timers.Flink; e != &g_timers;) {
        PKTIMER t = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
        e = e->Flink;
        if ((ULONGLONG)t->DueTime.QuadPart > now)
            continue;
        // The state is set even if it is already signalled. Nothing here resets it; a wait on a
        // synchronization timer or KeSetTimerEx does.
        t->Header.SignalState = 1;
        fired = true;
        // Period is in milliseconds, so times 10,000 converts it to 100 ns units. For example, due
        // 1,000,000 with Period 50 moves to 1,500,000. If now is already 2,000,000 it moves to now
        // + 500,000 = 2,500,000, so a timer that fell behind fires once instead of once per missed
        // period.
        if (t->Period > 0) {
            t->DueTime.QuadPart += (ULONGLONG)t->Period * 10000;
            if ((ULONGLONG)t->DueTime.QuadPart <= now)
                t->DueTime.QuadPart = now + (ULONGLONG)t->Period * 10000;
        } else {
            // The entry is left self-linked and Inserted is cleared, so KeCancelTimer later
            // reports the fired one-shot timer as not set.
            RemoveEntryList(&t->TimerListEntry);
            InitializeListHead(&t->TimerListEntry);
            t->Header.Inserted = 0;
        }
        if (t->Dpc != NULL) {
            LARGE_INTEGER system;
            // The expiry system time is split into its low and high 32-bit halves as the DPC's two
            // arguments. For example, 0x100000005 gives arg1 5 and arg2 1.
            system.QuadPart = SystemTimeBase() + (LONGLONG)now;
            QueueDpcLocked(t->Dpc, (PVOID)(ULONG_PTR)system.u.LowPart,
                           (PVOID)(ULONG_PTR)(ULONG)system.u.HighPart);
        }
    }
    // A single wake covers every timer fired in this pass.
    if (fired)
        WakeReadyLocked();
}

ULONGLONG NextTimerDueLocked() {
    // Returns the smallest DueTime, or ~0 when the list is empty; TimerThread reads ~0 as "no
    // deadline".
    ULONGLONG next = ~0ULL;
    for (PLIST_ENTRY e = g_timers.Flink; e != &g_timers; e = e->Flink) {
        PKTIMER t = CONTAINING_RECORD(e, KTIMER, TimerListEntry);
        if ((ULONGLONG)t->DueTime.QuadPart < next)
            next = t->DueTime.QuadPart;
    }
    return next;
}

void QueueDpcLocked(PKDPC dpc, PVOID arg1, PVOID arg2) {
    // A DPC that is already queued is left where it is, and its first arguments stand.
    if (dpc->DpcData != NULL)
        return;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    // The value 1 is only a queued marker. DpcThread and KeRemoveQueueDpc set it back to NULL.
    dpc->DpcData = (PVOID)1;
    if (dpc->Importance == HighImportance)
        InsertHeadList(&g_dpcs, &dpc->DpcListEntry);
    else
        InsertTailList(&g_dpcs, &dpc->DpcListEntry);
    // Wakes the DPC thread, whose DpcQueued predicate is now true.
    WakeReadyLocked();
}

bool DpcQueueIdleLocked() {
    // Idle means nothing is queued and no routine is mid-call.
    return IsListEmpty(&g_dpcs) && !g_dpcRunning;
}

} // namespace plat

using namespace plat;

// ---- events ----------------------------------------------------------------------

extern "C" void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    // Notification events stay signalled until reset. Synchronization events are reset by the
    // first wait they satisfy, in SatisfyLocked.
    Event->Header.Type =
        Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Signalling = 0;
    // Size is measured in LONG units.
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

// Increment and Wait are ignored. Returns the previous state and wakes waiters even if the event
// was already set. Because every waiter re-checks under the lock, a synchronization event
// satisfies one waiter per set.
extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    CheckObject(Event, "KeSetEvent");
    std::lock_guard<std::mutex> lk(DispatcherLock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    WakeReadyLocked();
    return previous;
}

// No wake is needed, since clearing a signal cannot satisfy any waiter.
extern "C" LONG KeResetEvent(PRKEVENT Event) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    CheckObject(Event, "KeResetEvent");
    std::lock_guard<std::mutex> lk(DispatcherLock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

extern "C" void KeClearEvent(PRKEVENT Event) {
    KeResetEvent(Event);
}

extern "C" LONG KeReadStateEvent(PRKEVENT Event) {
    // Takes the lock for a consistent read, but does no IRQL or object check.
    std::lock_guard<std::mutex> lk(DispatcherLock());
    return Event->Header.SignalState;
}

// ---- semaphores -------------------------------------------------------------------

extern "C" void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    // Requires a Limit of at least 1 and a Count in 0..Limit. For example, Count 3 with Limit 2
    // bugchecks.
    if (Limit <= 0 || Count < 0 || Count > Limit)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)Semaphore, (ULONG_PTR)Count,
                 (ULONG_PTR)Limit, 0, "KeInitializeSemaphore with a count outside 0..limit");
    Semaphore->Header.Type = SemaphoreObject;
    Semaphore->Header.Signalling = 0;
    Semaphore->Header.Size = sizeof(KSEMAPHORE) / sizeof(LONG);
    Semaphore->Header.Inserted = 0;
    Semaphore->Header.SignalState = Count;
    InitializeListHead(&Semaphore->Header.WaitListHead);
    Semaphore->Limit = Limit;
}

extern "C" LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                                   BOOLEAN Wait) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    CheckObject(Semaphore, "KeReleaseSemaphore");
    std::lock_guard<std::mutex> lk(DispatcherLock());
    LONG previous = Semaphore->Header.SignalState;
    // Written as previous > Limit - Adjustment so no sum can overflow; with both Limit and
    // Adjustment positive, the subtraction cannot overflow either. For example, Limit 2, count 1,
    // Adjustment 2 gives 1 > 0, which bugchecks. Zero or negative adjustments are rejected too.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
        char reason[200];
        snprintf(reason, sizeof reason,
                 "KeReleaseSemaphore by %d on count %d with limit %d: "
                 "STATUS_SEMAPHORE_LIMIT_EXCEEDED raised in kernel mode",
                 (int)Adjustment, (int)previous, (int)Semaphore->Limit);
        BugCheck(KMODE_EXCEPTION_NOT_HANDLED, (ULONG_PTR)(ULONG)STATUS_SEMAPHORE_LIMIT_EXCEEDED,
                 (ULONG_PTR)Semaphore, (ULONG_PTR)previous, (ULONG_PTR)Adjustment, reason);
    }
    Semaphore->Header.SignalState = previous + Adjustment;
    WakeReadyLocked();
    return previous;
}

extern "C" LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    return Semaphore->Header.SignalState;
}

// ---- mutexes -------------------------------------------------------------------------

extern "C" void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    Mutex->Header.Type = MutantObject;
    Mutex->Header.Signalling = 0;
    Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    Mutex->Header.Inserted = 0;
    // A new mutex is signalled (state 1) and has no owner.
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = NULL;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

extern "C" LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    CheckObject(Mutex, "KeReleaseMutex");
    PKTHREAD self = KeGetCurrentThread();
    std::lock_guard<std::mutex> lk(DispatcherLock());
    // Only the owner may release, and only while it holds the mutex (state 0 or below).
    if (Mutex->OwnerThread != self || Mutex->Header.SignalState > 0)
        BugCheck(THREAD_NOT_MUTEX_OWNER, (ULONG_PTR)self, (ULONG_PTR)Mutex,
                 (ULONG_PTR)Mutex->OwnerThread, 0,
                 "KeReleaseMutex by a thread that does not own the mutex");
    LONG previous = Mutex->Header.SignalState;
    // Each release undoes one acquire. For example, after two acquires the state is -1: the first
    // release makes it 0, returns -1, keeps the owner and wakes no one; the second makes it 1,
    // returns 0, clears the owner and wakes waiters.
    Mutex->Header.SignalState++;
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = NULL;
        CurrentLocks().mutexes--;
        WakeReadyLocked();
    }
    return previous;
}

extern "C" LONG KeReadStateMutex(PRKMUTEX Mutex) {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    return Mutex->Header.SignalState;
}

// ---- waits ------------------------------------------------------------------------------

extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                          KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                          PLARGE_INTEGER Timeout) {
    // Delegates as a one-object WaitAny, so success returns STATUS_WAIT_0. The local wait block
    // only satisfies the NULL check applied to larger counts.
    PVOID objects[1] = {Object};
    KWAIT_BLOCK block;
    return KeWaitForMultipleObjects(1, objects, WaitAny, WaitReason, WaitMode, Alertable, Timeout,
                                    &block);
}

extern "C" NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                             KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                             BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                             PKWAIT_BLOCK WaitBlockArray) {
    CheckWaitIrql(Timeout, "KeWaitForMultipleObjects");
    // A caller-supplied wait block array is required only above THREAD_WAIT_OBJECTS objects. All
    // checks run before the dispatcher lock is taken.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS ||
        (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == NULL)) {
        char reason[200];
        snprintf(reason, sizeof reason,
                 "KeWaitForMultipleObjects with %u objects and %s wait block array",
                 (unsigned)Count, WaitBlockArray ? "a" : "no");
        BugCheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED, Count, (ULONG_PTR)WaitBlockArray, 0, 0, reason);
    }
    if (WaitType != WaitAll && WaitType != WaitAny)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, WaitType, 0, 0, 0,
                 "KeWaitForMultipleObjects with a wait type other than WaitAll or WaitAny");
    for (ULONG i = 0; i < Count; ++i)
        CheckObject(Object[i], "KeWaitForMultipleObjects");

    PKTHREAD self = KeGetCurrentThread();
    std::unique_lock<std::mutex> lk(DispatcherLock());
    Waiter w;
    // The deadline is computed once, so repeated wakes do not extend the time-out.
    w.finite = Deadline(Timeout, Now100ns(), &w.deadline);
    ObjectWait ow = {Count, Object, WaitType, self};
    w.ready = ObjectWaitReady;
    w.ctx = &ow;
    w.desc.what = Count == 1 ? "KeWaitForSingleObject" : "KeWaitForMultipleObjects";
    w.desc.objects = Object;
    w.desc.count = Count;
    w.desc.all = WaitType == WaitAll;
    // Each pass tests and consumes under one hold of the lock, so no other thread can take a
    // signal between the test and SatisfyLocked.
    for (;;) {
        if (WaitType == WaitAny) {
            // The lowest signalled index wins. For example, if only objects[2] is signalled, the
            // result is STATUS_WAIT_0 + 2 and only that object is consumed.
            for (ULONG i = 0; i < Count; ++i) {
                auto* h = static_cast<DISPATCHER_HEADER*>(Object[i]);
                if (IsSignalledLocked(h, self)) {
                    SatisfyLocked(h, self);
                    return STATUS_WAIT_0 + (NTSTATUS)i;
                }
            }
        } else if (ObjectWaitReady(&ow)) {
            // WaitAll consumes nothing until every object is signalled, then consumes all of them
            // in the same hold of the lock.
            for (ULONG i = 0; i < Count; ++i)
                SatisfyLocked(static_cast<DISPATCHER_HEADER*>(Object[i]), self);
            return STATUS_SUCCESS;
        }
        // The time-out is checked only after an attempt to acquire, so a zero time-out still gets
        // one poll before STATUS_TIMEOUT.
        if (w.finite && Now100ns() >= w.deadline)
            return STATUS_TIMEOUT;
        BlockLocked(lk, w);
    }
}

extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                           PLARGE_INTEGER Interval) {
    RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    std::unique_lock<std::mutex> lk(DispatcherLock());
    Waiter w;
    w.finite = true;
    // Interval uses the same encoding as a wait time-out. For example, -100,000 delays 10 ms. The
    // loop re-blocks until the clock has passed the deadline, whatever woke it.
    Deadline(Interval, Now100ns(), &w.deadline);
    w.desc.what = "KeDelayExecutionThread";
    while (Now100ns() < w.deadline)
        BlockLocked(lk, w);
    return STATUS_SUCCESS;
}

// ---- timers and DPCs --------------------------------------------------------------------

extern "C" void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    Timer->Header.Type =
        Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Signalling = 0;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.Inserted = 0;
    // A new timer is unsignalled and off the timer list (Inserted 0), with no DPC and no period.
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = NULL;
    Timer->Processor = 0;
    Timer->Period = 0;
}

extern "C" void KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

extern "C" BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    CheckObject(Timer, "KeSetTimerEx");
    // CheckObject accepts any dispatcher type, so the object is also required to be a timer here.
    if (Timer->Header.Type != TimerNotificationObject &&
        Timer->Header.Type != TimerSynchronizationObject)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)Timer, 0, 0, 0,
                 "KeSetTimer on an object that is not a timer");
    if (Period < 0)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)Timer, (ULONG_PTR)Period, 0, 0,
                 "KeSetTimerEx with a negative period");
    // Called before taking the dispatcher lock, because its one-time setup takes that same
    // non-recursive mutex.
    StartServiceThreads();
    std::lock_guard<std::mutex> lk(DispatcherLock());
    // Re-arming an armed timer unlinks it first, so it is never on the list twice. The return
    // value says whether it was armed.
    BOOLEAN wasSet = Timer->Header.Inserted;
    if (wasSet)
        RemoveEntryList(&Timer->TimerListEntry);
    ULONGLONG due = 0;
    // A due time already in the past becomes 0, so the next FireTimersLocked fires the timer at
    // once.
    Deadline(&DueTime, Now100ns(), &due);
    Timer->DueTime.QuadPart = due;
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    // Arming clears any earlier signal.
    Timer->Header.SignalState = 0;
    Timer->Header.Inserted = 1;
    InsertTailList(&g_timers, &Timer->TimerListEntry);
    // Bumping the generation ends the timer thread's current sleep so it recomputes the earliest
    // due time.
    g_timerGeneration++;
    WakeReadyLocked();
    return wasSet;
}

extern "C" BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

extern "C" BOOLEAN KeCancelTimer(PKTIMER Timer) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    std::lock_guard<std::mutex> lk(DispatcherLock());
    // Leaves the signal state alone. A one-shot timer that has already fired has Inserted cleared
    // by FireTimersLocked, so this returns FALSE for it.
    BOOLEAN wasSet = Timer->Header.Inserted;
    if (wasSet) {
        RemoveEntryList(&Timer->TimerListEntry);
        InitializeListHead(&Timer->TimerListEntry);
        Timer->Header.Inserted = 0;
        g_timerGeneration++;
    }
    return wasSet;
}

extern "C" BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    return Timer->Header.SignalState != 0;
}

extern "C" void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                PVOID DeferredContext) {
    Dpc->Type = 19;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    InitializeListHead(&Dpc->DpcListEntry);
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = NULL;
    Dpc->SystemArgument2 = NULL;
    Dpc->DpcData = NULL;
}

extern "C" void KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                        PVOID DeferredContext) {
    // A threaded DPC is handled exactly like an ordinary one and runs on the same DPC thread.
    KeInitializeDpc(Dpc, DeferredRoutine, DeferredContext);
}

extern "C" void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
    // Importance is read only when the DPC is queued, where it picks head or tail insertion.
    Dpc->Importance = (UCHAR)Importance;
}

extern "C" BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    StartServiceThreads();
    std::lock_guard<std::mutex> lk(DispatcherLock());
    // Returns FALSE for a DPC that is already queued; its original arguments are kept.
    if (Dpc->DpcData != NULL)
        return FALSE;
    QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2);
    return TRUE;
}

extern "C" BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    std::lock_guard<std::mutex> lk(DispatcherLock());
    // Once DpcThread has dequeued a DPC, DpcData is NULL and this returns FALSE, even while its
    // routine is still running.
    if (Dpc->DpcData == NULL)
        return FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    Dpc->DpcData = NULL;
    return TRUE;
}

extern "C" void KeFlushQueuedDpcs(void) {
    // Blocks at PASSIVE_LEVEL until the queue is empty and no routine is running. DPCs queued by
    // other threads in the meantime are waited for too.
    RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    StartServiceThreads();
    std::unique_lock<std::mutex> lk(DispatcherLock());
    Waiter w;
    w.ready = [](void*) { return DpcQueueIdleLocked(); };
    w.desc.what = "KeFlushQueuedDpcs";
    while (!DpcQueueIdleLocked())
        BlockLocked(lk, w);
}

// ---- spin locks ---------------------------------------------------------------------------

namespace {

void AcquireRaw(PKSPIN_LOCK SpinLock, const char* caller) {
    // The lock word holds the owner's token, and 0 means free. A recursive acquire is caught
    // first, because the compare-exchange would otherwise spin forever on the thread's own token.
    ULONG_PTR me = CurrentThreadToken();
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == me) {
        char reason[160];
        snprintf(reason, sizeof reason, "%s on spin lock %p already held by this thread", caller,
                 (void*)SpinLock);
        BugCheck(SPIN_LOCK_ALREADY_OWNED, (ULONG_PTR)SpinLock, 0, 0, 0, reason);
    }
    for (unsigned spins = 0;; ++spins) {
        ULONG_PTR expected = 0;
        // Acquire ordering pairs with the release store in ReleaseRaw, so writes made under the
        // lock are visible to the next holder. After 65 failed tries, each retry yields the
        // thread.
        if (__atomic_compare_exchange_n(SpinLock, &expected, me, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
        if (spins > 64)
            std::this_thread::yield();
    }
    // DpcThread checks this per-thread count after every routine.
    CurrentLocks().spinLocks++;
}

void ReleaseRaw(PKSPIN_LOCK SpinLock, const char* caller) {
    ULONG_PTR me = CurrentThreadToken();
    ULONG_PTR owner = __atomic_load_n(SpinLock, __ATOMIC_RELAXED);
    // The reason text tells a lock that is not held apart from one held by another thread.
    if (owner != me) {
        char reason[200];
        snprintf(reason, sizeof reason, "%s on spin lock %p %s", caller, (void*)SpinLock,
                 owner == 0 ? "that is not held" : "held by another thread");
        BugCheck(SPIN_LOCK_NOT_OWNED, (ULONG_PTR)SpinLock, owner, 0, 0, reason);
    }
    CurrentLocks().spinLocks--;
    // The release store publishes everything written while the lock was held.
    __atomic_store_n(SpinLock, (ULONG_PTR)0, __ATOMIC_RELEASE);
}

void RequireDpcLevel(const char* caller) {
    // The AtDpcLevel variants do not raise the IRQL, so the caller must already be at
    // DISPATCH_LEVEL or above.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        char reason[160];
        snprintf(reason, sizeof reason, "%s called at IRQL %u, below DISPATCH_LEVEL", caller,
                 (unsigned)KeGetCurrentIrql());
        BugCheck(IRQL_NOT_GREATER_OR_EQUAL, KeGetCurrentIrql(), 0, 0, 0, reason);
    }
}

} // namespace

extern "C" void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

extern "C" KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    KIRQL old;
    // The IRQL is raised before spinning. The returned value is the IRQL that KeReleaseSpinLock
    // must restore.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    AcquireRaw(SpinLock, "KeAcquireSpinLock");
    return old;
}

extern "C" void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    ReleaseRaw(SpinLock, "KeReleaseSpinLock");
    // Release happens in reverse order: the lock is freed before the IRQL drops.
    KeLowerIrql(NewIrql);
}

extern "C" void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDpcLevel("KeAcquireSpinLockAtDpcLevel");
    AcquireRaw(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

extern "C" void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDpcLevel("KeReleaseSpinLockFromDpcLevel");
    ReleaseRaw(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

extern "C" BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDpcLevel("KeTryToAcquireSpinLockAtDpcLevel");
    ULONG_PTR me = CurrentThreadToken();
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == me)
        BugCheck(SPIN_LOCK_ALREADY_OWNED, (ULONG_PTR)SpinLock, 0, 0, 0,
                 "KeTryToAcquireSpinLockAtDpcLevel on a spin lock already held by this thread");
    ULONG_PTR expected = 0;
    // Makes a single attempt with no spinning. Returns FALSE if another thread holds the lock,
    // while holding it oneself is fatal.
    if (!__atomic_compare_exchange_n(SpinLock, &expected, me, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return FALSE;
    CurrentLocks().spinLocks++;
    return TRUE;
}

extern "C" BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) {
    // TRUE when the lock is free. The result is only a snapshot.
    return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0;
}

extern "C" void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock,
                                               PKLOCK_QUEUE_HANDLE LockHandle) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireInStackQueuedSpinLock");
    // Despite the name this is a plain spin lock. The handle remembers the lock and the previous
    // IRQL, so the release needs only the handle.
    KeRaiseIrql(DISPATCH_LEVEL, &LockHandle->OldIrql);
    AcquireRaw(SpinLock, "KeAcquireInStackQueuedSpinLock");
    LockHandle->LockQueue.Next = NULL;
    LockHandle->LockQueue.Lock = SpinLock;
}

extern "C" void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
    PKSPIN_LOCK lock = LockHandle->LockQueue.Lock;
    if (lock == NULL)
        BugCheck(SPIN_LOCK_NOT_OWNED, (ULONG_PTR)LockHandle, 0, 0, 0,
                 "KeReleaseInStackQueuedSpinLock with a handle that holds no lock");
    ReleaseRaw(lock, "KeReleaseInStackQueuedSpinLock");
    // Clearing the handle makes a second release through the same handle bugcheck, rather than
    // freeing a lock someone else has taken since.
    LockHandle->LockQueue.Lock = NULL;
    KeLowerIrql(LockHandle->OldIrql);
}

extern "C" void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock,
                                                         PKLOCK_QUEUE_HANDLE LockHandle) {
    RequireDpcLevel("KeAcquireInStackQueuedSpinLockAtDpcLevel");
    AcquireRaw(SpinLock, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
    LockHandle->LockQueue.Next = NULL;
    LockHandle->LockQueue.Lock = SpinLock;
    // Records DISPATCH_LEVEL for the handle; the FromDpcLevel release never lowers the IRQL.
    LockHandle->OldIrql = DISPATCH_LEVEL;
}

extern "C" void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
    RequireDpcLevel("KeReleaseInStackQueuedSpinLockFromDpcLevel");
    PKSPIN_LOCK lock = LockHandle->LockQueue.Lock;
    if (lock == NULL)
        BugCheck(SPIN_LOCK_NOT_OWNED, (ULONG_PTR)LockHandle, 0, 0, 0,
                 "KeReleaseInStackQueuedSpinLockFromDpcLevel with a handle that holds no lock");
    ReleaseRaw(lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
    LockHandle->LockQueue.Lock = NULL;
}

extern "C" PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                   PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    // Returns the old first entry, or NULL if the list was empty, read under the lock before the
    // insert.
    PLIST_ENTRY first = IsListEmpty(ListHead) ? NULL : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return first;
}

extern "C" PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                   PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    // Returns the old last entry, or NULL if the list was empty.
    PLIST_ENTRY last = IsListEmpty(ListHead) ? NULL : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return last;
}

extern "C" PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    // Returns NULL on an empty list, which is left untouched.
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? NULL : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return entry;
}

// ---- singly linked interlocked lists --------------------------------------------------

namespace {
std::mutex& SListLock() {
    // A single process-wide mutex serialises every SList, not just one list. It is never
    // destroyed.
    static auto* m = new std::mutex();
    return *m;
}
} // namespace

extern "C" void InitializeSListHead(PSLIST_HEADER SListHead) {
    SListHead->Next = NULL;
    SListHead->Depth = 0;
}

extern "C" PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry) {
    std::lock_guard<std::mutex> lk(SListLock());
    PSLIST_ENTRY first = ListHead->Next;
    // Returns the previous first entry, or NULL if the list was empty. Depth counts the entries.
    ListEntry->Next = first;
    ListHead->Next = ListEntry;
    ListHead->Depth++;
    return first;
}

extern "C" PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead) {
    std::lock_guard<std::mutex> lk(SListLock());
    PSLIST_ENTRY first = ListHead->Next;
    // Popping an empty list returns NULL and leaves Depth at 0.
    if (first != NULL) {
        ListHead->Next = first->Next;
        ListHead->Depth--;
    }
    return first;
}

extern "C" PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead) {
    std::lock_guard<std::mutex> lk(SListLock());
    // Returns the whole chain, still linked through Next, and leaves the list empty.
    PSLIST_ENTRY first = ListHead->Next;
    ListHead->Next = NULL;
    ListHead->Depth = 0;
    return first;
}

extern "C" USHORT QueryDepthSList(PSLIST_HEADER SListHead) {
    std::lock_guard<std::mutex> lk(SListLock());
    // The depth is truncated to USHORT.
    return (USHORT)SListHead->Depth;
}

// ---- fast mutexes ----------------------------------------------------------------------

extern "C" void ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    // Count 1 means free and 0 means owned. OldIrql later holds the acquirer's previous IRQL.
    FastMutex->Count = 1;
    FastMutex->Owner = NULL;
    FastMutex->Contention = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
    FastMutex->OldIrql = 0;
}

extern "C" void ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    RequireIrqlAtMost(APC_LEVEL, "ExAcquireFastMutex");
    PKTHREAD self = KeGetCurrentThread();
    std::unique_lock<std::mutex> lk(DispatcherLock());
    // A recursive acquire is fatal, whereas ExTryToAcquireFastMutex simply returns FALSE in that
    // case.
    if (FastMutex->Owner == self)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)FastMutex, 0, 0, 0,
                 "ExAcquireFastMutex recursively (a fast mutex is not recursive)");
    Waiter w;
    w.ready = [](void* ctx) { return static_cast<PFAST_MUTEX>(ctx)->Count == 1; };
    w.ctx = FastMutex;
    w.desc.what = "ExAcquireFastMutex";
    w.desc.object = FastMutex;
    // Contention counts how many times a thread had to block, not how many threads waited.
    while (FastMutex->Count != 1) {
        FastMutex->Contention++;
        BlockLocked(lk, w);
    }
    FastMutex->Count = 0;
    FastMutex->Owner = self;
    CurrentLocks().mutexes++;
    // The lock is dropped before raising to APC_LEVEL. OldIrql is written by the new owner alone.
    lk.unlock();
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    FastMutex->OldIrql = old;
}

extern "C" BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    RequireIrqlAtMost(APC_LEVEL, "ExTryToAcquireFastMutex");
    PKTHREAD self = KeGetCurrentThread();
    std::unique_lock<std::mutex> lk(DispatcherLock());
    if (FastMutex->Count != 1)
        return FALSE;
    FastMutex->Count = 0;
    FastMutex->Owner = self;
    CurrentLocks().mutexes++;
    lk.unlock();
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    FastMutex->OldIrql = old;
    return TRUE;
}

extern "C" void ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    PKTHREAD self = KeGetCurrentThread();
    // OldIrql is read before the mutex is freed, because as soon as Count is 1 another thread can
    // acquire it and overwrite OldIrql.
    KIRQL old = (KIRQL)FastMutex->OldIrql;
    {
        std::lock_guard<std::mutex> lk(DispatcherLock());
        if (FastMutex->Owner != self)
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)FastMutex, 0, 0, 0,
                     "ExReleaseFastMutex by a thread that does not own it");
        FastMutex->Owner = NULL;
        FastMutex->Count = 1;
        CurrentLocks().mutexes--;
        // Wakes blocked ExAcquireFastMutex callers, whose predicate tests Count == 1. The IRQL is
        // lowered only after the dispatcher lock is dropped.
        WakeReadyLocked();
    }
    KeLowerIrql(old);
}
