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

// The one clock: scaled monotonic time in 100 ns units since start-up.
ULONGLONG Now100ns();
// Wall-clock time (100 ns since 1601) at clock time 0.
LONGLONG SystemTimeBase();
// Real (unscaled) nanoseconds for a span of clock time.
long long RealNsFor(LONGLONG clock100ns);

// The dispatcher lock guards every dispatcher object's state; the condition
// variable is notified on each state change.
std::mutex& DispatcherLock();
std::condition_variable& DispatcherCv();
// Notify waiters (call with the dispatcher lock held or just after).
void NotifyDispatcher();
// Signals an object's header (thread end, timers) under the dispatcher lock.
void SignalHeaderLocked(DISPATCHER_HEADER* header);

// True when fault injection says this allocation must fail.
bool InjectFailure();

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
