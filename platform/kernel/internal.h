// Shared internals of the kernel layer (not visible to product code).
#pragma once

#include <wdm.h>
#include <plat/kernel.h>

#include <condition_variable>
#include <mutex>

namespace plat {

// Prints the stop message with a reason and aborts.
[[noreturn]] void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
                           const char* reason);

// Bug-checks with IRQL_NOT_LESS_OR_EQUAL when the caller runs above maxIrql.
void RequireIrqlAtMost(KIRQL maxIrql, const char* what);

// Per-thread lock bookkeeping, checked when a system thread or work item ends.
struct ThreadLocks {
    int spinLocks = 0;
    int mutexes = 0;
};
ThreadLocks& CurrentLocks();
// A non-zero token unique to the calling thread (spin lock owner value).
ULONG_PTR CurrentThreadToken();

// The one clock in 100 ns units since start-up: virtual (simulated) time, or
// scaled wall time when the wall clock was chosen.
ULONGLONG Now100ns();
bool VirtualClock();
// System time (100 ns since 1601) at clock time 0.
LONGLONG SystemTimeBase();
// Real (unscaled) nanoseconds for a span of wall-clock time.
long long RealNsFor(LONGLONG clock100ns);

// The dispatcher lock guards every dispatcher object's state and the
// scheduler's list of waiters.
std::mutex& DispatcherLock();

// What a blocked thread waits for, for the deadlock report.
struct WaitDescription {
    const char* what = nullptr;     // the call, e.g. "KeWaitForMultipleObjects"
    PVOID const* objects = nullptr; // dispatcher objects, when the wait has any
    ULONG count = 0;
    bool all = false;
    const void* object = nullptr; // another object the wait is about (a fast mutex)
    bool idle = false;            // a service thread waiting for work, not a deadlock
};

struct ThreadRec;

// One blocked thread. `ready` is evaluated under the dispatcher lock by
// whoever changes state; it must only read state that lock guards.
struct Waiter {
    std::condition_variable cv;
    bool (*ready)(void* ctx) = nullptr;
    void* ctx = nullptr;
    bool finite = false;
    ULONGLONG deadline = 0;
    WaitDescription desc;
    // Scheduler bookkeeping.
    bool woken = false;
    ULONGLONG since = 0;
    ThreadRec* rec = nullptr;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
};

// Blocks the caller (lk holds the dispatcher lock) until `ready` may hold or
// the deadline is reached; returns at once if either is true already. Callers
// re-check their condition in a loop.
void BlockLocked(std::unique_lock<std::mutex>& lk, Waiter& w);
// Wakes every waiter whose condition holds or whose deadline has come; call
// after each change of state under the dispatcher lock.
void WakeReadyLocked();
// Takes the dispatcher lock and wakes whoever is ready.
void NotifyDispatcher();
// Signals an object's header (thread end, timers) under the dispatcher lock.
void SignalHeaderLocked(DISPATCHER_HEADER* header);

// Known threads (dispatcher lock held). The creator expects the thread before
// it starts, so time cannot move in between; the thread then begins under
// its name and ends when it leaves.
void ThreadExpectLocked();
void ThreadUnexpectLocked();
void ThreadBeginKnownLocked(const char* name);
void ThreadEndKnownLocked();
bool CurrentThreadKnown();

// Timers (dispatcher lock held): fires those due at `now` and gives the next
// due time (~0 when none is set).
void FireTimersLocked(ULONGLONG now);
ULONGLONG NextTimerDueLocked();

// True when fault injection says this allocation must fail.
bool InjectFailure();

// Raises status as ExRaiseStatus does: back to the innermost guarded call of
// the thread (TaCallGuarded), or a bug check when there is none. `what` names
// the raising routine in the bug check.
[[noreturn]] void RaiseStatus(NTSTATUS status, const char* what);

// Pool used by other parts of the layer (IRPs, MDLs) with owner bookkeeping.
PVOID PoolAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* owner, bool fill);
// Frees a block; checks that owner matches (nullptr = any).
void PoolFree(PVOID p, ULONG tag, bool checkTag, const void* owner, const char* caller);
bool PoolIsLive(PVOID p);

// DPC queue (timers and KeInsertQueueDpc).
void QueueDpcLocked(PKDPC dpc, PVOID arg1, PVOID arg2);

// Thread-end check shared by system threads, workers and DPCs.
void CheckCleanExit(const char* what, ULONG code);

// Object manager: reference-counted objects (threads, user events).
enum class ObjectKind { Thread, Event };
void* ObjectCreate(ObjectKind kind, SIZE_T bodySize, void (*onDelete)(void* body));
HANDLE HandleCreate(void* body);

// Device objects' reference count (ObReferenceObject on a device); false when
// the pointer is not a live device object.
bool DeviceAdjustReference(void* object, int delta);

// True when no DPC is queued or running (dispatcher lock held).
bool DpcQueueIdleLocked();

} // namespace plat
