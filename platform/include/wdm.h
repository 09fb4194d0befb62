// The Windows kernel API subset the driver is written against: IRQL, pool and
// lookaside lists, dispatcher objects and waits, spin locks, timers and DPCs,
// system threads and work items, object references, IRPs and device objects,
// MDLs, the registry query, counted strings and the debugger print.
//
// Names, signatures, structure layouts and constants follow the documented
// kernel interface. On this platform the implementation lives in
// platform/kernel; test-only controls (leak counters, fault injection, the
// clock scale, the in-memory registry) are in plat/kernel.h, never here.
#pragma once

// A translation unit is on one side of the line: kernel or user mode.
#ifdef _WINDOWS_
#error "<wdm.h> in a user-mode translation unit"
#endif
#ifndef _WDMDDK_
#define _WDMDDK_
#endif

#include "ntdef.h"

// ---- basic kernel types ------------------------------------------------------

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef ULONG LOGICAL;
typedef ULONG* PLOGICAL;
typedef ULONG_PTR PFN_NUMBER;
typedef KAFFINITY* PKAFFINITY;
typedef PFN_NUMBER* PPFN_NUMBER;

// Code at one IRQL is interrupted only by higher levels. Spin locks raise to DISPATCH_LEVEL, where
// a thread may not wait or touch pageable memory; PAGED_CODE accepts only PASSIVE_LEVEL and
// APC_LEVEL.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define PROFILE_LEVEL 27
#define CLOCK_LEVEL 28
#define IPI_LEVEL 29
#define POWER_LEVEL 30
#define HIGH_LEVEL 31

typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

// Pages are 4 KiB, so the low PAGE_SHIFT (12) bits of an address are its offset inside its page.
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12L
// Worked: BYTE_OFFSET(0x12345) is 0x345 and PAGE_ALIGN(0x12345) is 0x12000; ROUND_TO_PAGES(1) is
// 0x1000, ROUND_TO_PAGES(0x1000) stays 0x1000 and ROUND_TO_PAGES(0) stays 0.
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(PAGE_SIZE - 1)))
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1))
// Counts every page a buffer touches, partial first and last pages included. Worked: 2 bytes
// starting at page offset 0xFFF give (0xFFF + 2 + 0xFFF) >> 12 = 0x2000 >> 12 = 2 pages.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size)                                                   \
    ((BYTE_OFFSET(Va) + ((SIZE_T)(Size)) + (PAGE_SIZE - 1)) >> PAGE_SHIFT)

// Expands to nothing; only PAGED_CODE below performs a check.
#define PAGED_CODE_LOCKED()
// x64: members so marked start on a pointer boundary, as in the kit's headers
// (IO_STACK_LOCATION's parameters depend on it).
#define POINTER_ALIGNMENT DECLSPEC_ALIGN(8)
// Defined after POINTER_ALIGNMENT refers to it, which works because a macro is expanded only where
// it is used.
#define DECLSPEC_ALIGN(x) __attribute__((aligned(x)))
#define FORCEINLINE inline
#define ANYSIZE_ARRAY 1
#define MAXUSHORT 0xffff
#define MAXULONG 0xffffffffUL
#define MAXLONG 0x7fffffffL

#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define SYNCHRONIZE 0x00100000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
// Worked: 0x000F0000 | 0x00100000 | 0xFFFF is 0x001FFFFF; EVENT_ALL_ACCESS below comes to
// 0x001F0003.
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define EVENT_QUERY_STATE 0x0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PETHREAD;
typedef struct _KPROCESS* PEPROCESS;
typedef struct _KPROCESS* PKPROCESS;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;
typedef struct _FILE_OBJECT* PFILE_OBJECT;
typedef struct _IRP* PIRP;
typedef struct _MDL* PMDL;
typedef struct _KDPC* PKDPC;
typedef struct _CM_RESOURCE_LIST* PCM_RESOURCE_LIST;
typedef struct _IO_RESOURCE_REQUIREMENTS_LIST* PIO_RESOURCE_REQUIREMENTS_LIST;
typedef struct _DEVICE_CAPABILITIES* PDEVICE_CAPABILITIES;
typedef struct _IO_SECURITY_CONTEXT* PIO_SECURITY_CONTEXT;
typedef struct _SECURITY_DESCRIPTOR* PSECURITY_DESCRIPTOR;

// Pseudo-handles: -1 always means the calling process and -2 the calling thread, whichever thread
// evaluates them.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()
#define NtCurrentThread() ((HANDLE)(LONG_PTR)-2)

// ---- debugging ----------------------------------------------------------------

#if defined(__GNUC__)
#define PLAT_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#define PLAT_NORETURN __attribute__((noreturn))
#else
#define PLAT_PRINTF_LIKE(f, a)
#define PLAT_NORETURN
#endif

// Goes to the platform trace sink (silent unless a test or the simulator
// listens). Printf-style: use %u/%d for ULONG/LONG, %llu for ULONGLONG.
EXTERN_C ULONG DbgPrint(PCSTR Format, ...) PLAT_PRINTF_LIKE(1, 2);
// PLAT_PRINTF_LIKE(f, a) lets the compiler check arguments against the format: argument f is the
// format string and the checked arguments start at position a, so DbgPrintEx's format is its third
// argument.
EXTERN_C ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) PLAT_PRINTF_LIKE(3, 4);
// The argument list takes its own parentheses: KdPrint(("n=%u\n", n)) expands to DbgPrint
// ("n=%u\n", n).
#define KdPrint(_x_) DbgPrint _x_
#define KdPrintEx(_x_) DbgPrintEx _x_
// Levels for DbgPrintEx run from error (0) to info (3); DPFLTR_IHVDRIVER_ID is the component id
// for third-party drivers.
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

// Event tracing for Windows: provider registration. Tests see registered
// providers through plat/etw.h.
typedef ULONGLONG REGHANDLE, *PREGHANDLE;
// One filter handed to an enable callback: Ptr carries the filter data's address as an integer and
// Size its length in bytes.
typedef struct _EVENT_FILTER_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Type;
} EVENT_FILTER_DESCRIPTOR, *PEVENT_FILTER_DESCRIPTOR;
// Receives EVENT_CONTROL_CODE_ENABLE_PROVIDER or EVENT_CONTROL_CODE_DISABLE_PROVIDER as
// ControlCode, with CallbackContext being the value passed to EtwRegister.
typedef VOID (*PETWENABLECALLBACK)(LPCGUID SourceId, ULONG ControlCode, UCHAR Level,
                                   ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword,
                                   PEVENT_FILTER_DESCRIPTOR FilterData, PVOID CallbackContext);
#define EVENT_CONTROL_CODE_DISABLE_PROVIDER 0
#define EVENT_CONTROL_CODE_ENABLE_PROVIDER 1
EXTERN_C NTSTATUS EtwRegister(LPCGUID ProviderId, PETWENABLECALLBACK EnableCallback,
                              PVOID CallbackContext, PREGHANDLE RegHandle);
EXTERN_C NTSTATUS EtwUnregister(REGHANDLE RegHandle);

EXTERN_C void RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber,
                        PSTR MutableMessage) PLAT_NORETURN;
// Usable as an expression. When exp holds, the result is TRUE; otherwise RtlAssert is called,
// which does not return, and the FALSE only gives both branches a type. exp is evaluated exactly
// once.
#define ASSERT(exp)                                                                                \
    ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)
#define ASSERTMSG(msg, exp)                                                                        \
    ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, (PSTR)(msg)), FALSE) : TRUE)
#define NT_ASSERT(exp) ASSERT(exp)
// Pageable code must not run above APC_LEVEL; checked on every call, as the
// kernel's checked build does.
#define PAGED_CODE()                                                                               \
    ASSERTMSG("PAGED_CODE() reached above APC_LEVEL", KeGetCurrentIrql() <= APC_LEVEL)

// Bug-check codes raised by this layer where the real kernel would stop.
#define IRQL_NOT_GREATER_OR_EQUAL 0x00000009
// Standard stop codes, given as the first argument of KeBugCheckEx.
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000A
#define MAXIMUM_WAIT_OBJECTS_EXCEEDED 0x0000000C
#define SPIN_LOCK_ALREADY_OWNED 0x0000000F
#define SPIN_LOCK_NOT_OWNED 0x00000010
#define THREAD_NOT_MUTEX_OWNER 0x00000011
#define REFERENCE_BY_POINTER 0x00000018
#define KMODE_EXCEPTION_NOT_HANDLED 0x0000001E
#define NO_MORE_IRP_STACK_LOCATIONS 0x00000035
#define MULTIPLE_IRP_COMPLETE_REQUESTS 0x00000044
#define IRQL_GT_ZERO_AT_SYSTEM_SERVICE 0x0000004A
#define NO_MORE_SYSTEM_PTES 0x0000003F
#define PFN_LIST_CORRUPT 0x0000004E
#define INVALID_KERNEL_HANDLE 0x00000093
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL 0x000000D1
#define BAD_POOL_CALLER 0x000000C2
#define DRIVER_VERIFIER_DETECTED_VIOLATION 0x000000C4
#define DRIVER_VERIFIER_IOMANAGER_VIOLATION 0x000000C9
#define DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS 0x000000CB
#define WORKER_THREAD_RETURNED_AT_BAD_IRQL 0x000000E1
#define WORKER_INVALID 0x000000E4
#define ATTEMPTED_SWITCH_FROM_DPC 0x000000B8
#define INVALID_CALLBACK_STACK_ADDRESS 0x000001D4

// Does not return: code after a call is unreachable, and the four parameters only travel into the
// stop report.
EXTERN_C void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                           ULONG_PTR BugCheckParameter2, ULONG_PTR BugCheckParameter3,
                           ULONG_PTR BugCheckParameter4) PLAT_NORETURN;
EXTERN_C void KeBugCheck(ULONG BugCheckCode) PLAT_NORETURN;

// ---- IRQL --------------------------------------------------------------------

// IRQL is tracked per thread; waits, pool, spin locks and IRPs check it.
EXTERN_C KIRQL KeGetCurrentIrql(void);
// KeRaiseIrql stores the previous level in *OldIrql for the matching KeLowerIrql; by the
// documented interface NewIrql must not be below the current level, and KeLowerIrql must not
// raise.
EXTERN_C void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
EXTERN_C void KeLowerIrql(KIRQL NewIrql);
// Raises to DISPATCH_LEVEL and returns the level it left, for a later KeLowerIrql.
EXTERN_C KIRQL KeRaiseIrqlToDpcLevel(void);

// ---- interlocked operations ----------------------------------------------------

inline LONG InterlockedIncrement(LONG volatile* Addend) {
    // Increment and decrement return the new value: with *Addend at 0, InterlockedIncrement stores
    // 1 and returns 1. Every helper in this group uses sequentially consistent ordering, so each
    // one is also a full barrier.
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the old value, unlike InterlockedAdd below, which returns the new one. Worked: with
// *Addend at 5 and Value 3, both leave 8, but ExchangeAdd returns 5 and Add returns 8.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
// Returns what *Destination held before the call; the caller compares it with Comparand to learn
// whether the swap happened. On a mismatch the builtin writes the current value into the local
// Comparand, and on a match Comparand already equals it. Worked: *Destination 7, Comparand 7,
// Exchange 9 stores 9 and returns 7; Comparand 4 stores nothing and returns 7.
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    // Or, And and Xor return the value from before the operation, which lets a caller see whether
    // a bit was already set when it set it.
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedXor(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange,
                                           LONG64 Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
// Returns the previous pointer; the pointer form of compare-exchange below follows the same return
// rule as the LONG form.
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                               PVOID Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
// KeMemoryBarrierWithoutFence is only a signal fence: it stops the compiler from reordering but
// emits no processor fence. ReadNoFence and WriteNoFence are atomic accesses that impose no
// ordering at all.
#define KeMemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define KeMemoryBarrierWithoutFence() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define ReadNoFence(p) __atomic_load_n((p), __ATOMIC_RELAXED)
#define WriteNoFence(p, v) __atomic_store_n((p), (v), __ATOMIC_RELAXED)

// ---- singly linked interlocked lists -----------------------------------------

typedef struct DECLSPEC_ALIGN(16) _SLIST_HEADER {
    // The header is 16-byte aligned, and QueryDepthSList reports only the low 16 bits of Depth, so
    // it returns a USHORT.
    PSINGLE_LIST_ENTRY Next;
    ULONGLONG Depth; // entry count in the low 16 bits
} SLIST_HEADER, *PSLIST_HEADER;
typedef SINGLE_LIST_ENTRY SLIST_ENTRY;
typedef PSINGLE_LIST_ENTRY PSLIST_ENTRY;

EXTERN_C void InitializeSListHead(PSLIST_HEADER SListHead);
EXTERN_C PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry);
EXTERN_C PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead);
EXTERN_C PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead);
EXTERN_C USHORT QueryDepthSList(PSLIST_HEADER SListHead);
// The Lock argument is accepted and dropped; these list operations take no caller lock.
#define ExInterlockedPushEntrySList(Head, Entry, Lock) InterlockedPushEntrySList(Head, Entry)
#define ExInterlockedPopEntrySList(Head, Lock) InterlockedPopEntrySList(Head)
#define ExQueryDepthSList(Head) QueryDepthSList(Head)

// A plain singly linked list with no locking; the caller serializes access. PushEntryList puts
// Entry first, so PopEntryList hands entries back last-in, first-out.
inline void PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}
// On an empty list this returns NULL and leaves the head unchanged.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    if (first != NULL)
        ListHead->Next = first->Next;
    return first;
}

// ---- time ----------------------------------------------------------------------

// All kernel time comes from one monotonic clock (see plat/kernel.h for the
// test-only speed factor). Units are 100 ns.
EXTERN_C LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
EXTERN_C void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
EXTERN_C void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
// Worked: 10,000,000 units of 100 ns make one second, so two interrupt-time readings 10,000,000
// apart are one second apart.
EXTERN_C ULONGLONG KeQueryInterruptTime(void);
EXTERN_C ULONGLONG KeQueryInterruptTimePrecise(PULONGLONG QpcTimeStamp);
EXTERN_C void KeQueryTickCount(PLARGE_INTEGER CurrentCount);
EXTERN_C ULONG KeQueryTimeIncrement(void);
// Spins the processor for the given microseconds without yielding it.
EXTERN_C void KeStallExecutionProcessor(ULONG MicroSeconds);

// ---- dispatcher objects and waits ----------------------------------------------

typedef enum _KOBJECTS {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    GateObject = 7,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
} KOBJECTS;

// Shared by every waitable object. Type holds a KOBJECTS value; a SignalState above zero means
// signalled (a free mutex holds 1); WaitListHead links the KWAIT_BLOCKs of threads waiting on the
// object.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type; // KOBJECTS
    UCHAR Signalling;
    UCHAR Size;
    UCHAR Inserted; // timers: armed
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

// A NotificationEvent stays signalled and releases every waiter until it is reset; a
// SynchronizationEvent releases one waiter and resets itself. Timer types follow the same split.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
// WaitAll returns only when every object is signalled at once; WaitAny returns on the first one.
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;

typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    WrEventPair,
    WrQueue,
    MaximumWaitReason = 40
} KWAIT_REASON;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// Limit is the highest count a release may reach; the current count lives in Header.SignalState.
typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// Worked for the count in Header: a thread that holds the mutex twice leaves SignalState at 1 - 2
// = -1, each KeReleaseMutex adds one, and only the release that brings it back to 1 frees the
// mutex.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header; // SignalState 1 = free; 1 - n = owned n times
    LIST_ENTRY MutantListEntry;
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;
// Runs at DISPATCH_LEVEL, so it may not wait or touch pageable memory; SystemArgument1 and
// SystemArgument2 are the values given to KeInsertQueueDpc.
typedef void KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

// DeferredRoutine and DeferredContext are set once at initialization; the two SystemArgument
// fields are overwritten by each successful insertion.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    LIST_ENTRY DpcListEntry; // linked while queued
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData; // non-null while queued
} KDPC, *PRKDPC;

// Header.Inserted is set while the timer is armed. Worked with Period: a relative DueTime of
// -10,000,000 and a Period of 500 fire after one second and then every half second, queueing Dpc
// at each expiry.
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime; // interrupt time (100 ns) of the next expiry
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    ULONG Processor;
    LONG Period; // milliseconds, 0 = one-shot
} KTIMER, *PKTIMER, *PRKTIMER;

// Up to THREAD_WAIT_OBJECTS objects a wait can use the thread's own wait blocks. By the documented
// interface, a larger Count needs a caller WaitBlockArray of Count entries, and a Count above
// MAXIMUM_WAIT_OBJECTS is a stop.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

// Links the waiting Thread into Object's WaitListHead; WaitKey is the object's index in the wait,
// which a WaitAny wait reports as STATUS_WAIT_0 plus that index.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    UCHAR WaitType;
    volatile UCHAR BlockState;
    USHORT WaitKey;
    PKTHREAD Thread;
    PVOID Object;
    PVOID SparePtr;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

EXTERN_C void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// KeSetEvent and KeResetEvent return the previous signal state, non-zero if the event was already
// signalled.
EXTERN_C LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
EXTERN_C LONG KeResetEvent(PRKEVENT Event);
// Resets the event like KeResetEvent, but does not report the previous state.
EXTERN_C void KeClearEvent(PRKEVENT Event);
EXTERN_C LONG KeReadStateEvent(PRKEVENT Event);

EXTERN_C void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Going past the limit is a loud failure, as the raised exception is in a driver.
EXTERN_C LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                                 BOOLEAN Wait);
EXTERN_C LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

EXTERN_C void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
EXTERN_C LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
EXTERN_C LONG KeReadStateMutex(PRKMUTEX Mutex);

EXTERN_C void KeInitializeTimer(PKTIMER Timer);
EXTERN_C void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// By the documented interface, the return is TRUE when the timer was already armed, and the new
// due time replaces the old one. DueTime uses the wait convention below: negative is relative,
// positive is absolute, both in 100 ns.
EXTERN_C BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
EXTERN_C BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// Returns TRUE if the timer was still armed; a DPC already queued by an earlier expiry can still
// run after this returns, and KeFlushQueuedDpcs waits for it.
EXTERN_C BOOLEAN KeCancelTimer(PKTIMER Timer);
EXTERN_C BOOLEAN KeReadStateTimer(PKTIMER Timer);

// DPCs run on one platform DPC thread at DISPATCH_LEVEL, in queue order.
EXTERN_C void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                              PVOID DeferredContext);
EXTERN_C void KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                      PVOID DeferredContext);
// By the documented interface, a DPC that is already queued is not queued again: the call returns
// FALSE and the routine still runs once. KeRemoveQueueDpc returns TRUE only if it took the DPC out
// of the queue before it ran.
EXTERN_C BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
EXTERN_C BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
// Returns after every DPC queued before the call has run; by the documented interface it is called
// at PASSIVE_LEVEL.
EXTERN_C void KeFlushQueuedDpcs(void);
EXTERN_C void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);

// Time-outs: NULL waits forever, a negative value is relative and a positive
// one absolute system time (both 100 ns), zero only polls.
EXTERN_C NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                        KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                        PLARGE_INTEGER Timeout);
// Object is an array of Count pointers to dispatcher objects; see THREAD_WAIT_OBJECTS for when
// WaitBlockArray may be NULL.
EXTERN_C NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                           KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                           BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                           PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
// Interval uses the same sign rule as the wait time-outs: -10,000 sleeps for a relative 1 ms.
EXTERN_C NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                         PLARGE_INTEGER Interval);

// ---- spin locks --------------------------------------------------------------------

typedef struct _KSPIN_LOCK_QUEUE {
    // One waiter's node in a queued spin lock; waiters chain through Next and get the lock in
    // arrival order.
    struct _KSPIN_LOCK_QUEUE* volatile Next;
    PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

// Lives on the acquiring caller's stack and must stay in scope until the matching release, which
// restores IRQL to OldIrql.
typedef struct _KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

// A spin lock is initialized before its first acquire and must not be held across a wait, since
// holders run at DISPATCH_LEVEL.
EXTERN_C void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
EXTERN_C KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
// Stores the previous IRQL through OldIrql: KIRQL old; KeAcquireSpinLock(&lock, &old); then
// KeReleaseSpinLock(&lock, old) later returns to that level.
#define KeAcquireSpinLock(SpinLock, OldIrql) *(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock)
EXTERN_C void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// The AtDpcLevel and FromDpcLevel forms neither raise nor lower IRQL; the caller must already be
// at DISPATCH_LEVEL.
EXTERN_C void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
EXTERN_C void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
// Returns FALSE at once instead of spinning when another holder has the lock.
EXTERN_C BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
EXTERN_C BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);
EXTERN_C void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
EXTERN_C void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
EXTERN_C void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock,
                                                       PKLOCK_QUEUE_HANDLE LockHandle);
EXTERN_C void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

// Interlocked list helpers guarded by a caller's spin lock.
EXTERN_C PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                 PKSPIN_LOCK Lock);
// The Lock is the only guard on the list, so every access to a list used with these helpers must
// take that same lock. By the documented interface, ExInterlockedRemoveHeadList returns NULL on an
// empty list.
EXTERN_C PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                 PKSPIN_LOCK Lock);
EXTERN_C PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);

// ---- pool and lookaside lists ------------------------------------------------------

typedef enum _POOL_TYPE {
    // NonPagedPoolExecute has the same value as NonPagedPool. NonPagedPoolNx is 512, and each
    // CacheAligned type adds 4 to its base, so 516 = 512 + 4.
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
} POOL_TYPE;

typedef ULONG64 POOL_FLAGS;
// ExAllocatePool2 takes these bits; REQUIRED_START and USE_QUOTA share the value 1. By the
// documented interface, exactly one of NON_PAGED, NON_PAGED_EXECUTE and PAGED names the pool, and
// the block is zeroed unless POOL_FLAG_UNINITIALIZED is given.
#define POOL_FLAG_REQUIRED_START 0x0000000000000001ULL
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

// New blocks are filled with a non-zero pattern, as real pool is not zeroed.
EXTERN_C PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
EXTERN_C PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
EXTERN_C PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
EXTERN_C PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// ExFreePoolWithTag is passed the same tag that was used when the block was allocated.
EXTERN_C void ExFreePool(PVOID P);
EXTERN_C void ExFreePoolWithTag(PVOID P, ULONG Tag);

// Signatures for a lookaside list's own allocate and free routines; passing NULL to the initialize
// call selects pool allocation with the list's Type and Tag.
typedef PVOID ALLOCATE_FUNCTION(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef ALLOCATE_FUNCTION* PALLOCATE_FUNCTION;
typedef void FREE_FUNCTION(PVOID Buffer);
typedef FREE_FUNCTION* PFREE_FUNCTION;

// ListHead keeps freed entries for reuse, up to Depth of them, before frees go back to pool; Size
// is the fixed entry size. The counters record total allocations and frees and the misses among
// them that went to pool.
typedef struct _GENERAL_LOOKASIDE {
    SLIST_HEADER ListHead;
    USHORT Depth;
    USHORT MaximumDepth;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    LIST_ENTRY ListEntry;
    ULONG LastTotalAllocates;
    ULONG LastAllocateMisses;
    ULONG Future[2];
} GENERAL_LOOKASIDE, *PGENERAL_LOOKASIDE;

// On x64 the kit declares the lookaside lists cache-aligned, which makes them
// 128 bytes. Here the size is matched with padding instead: pool blocks are
// only 16-byte aligned, and a 64-byte alignment would make every embedding
// object misaligned for the sanitizers. The lock is unused on x64.
typedef struct _NPAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
    KSPIN_LOCK Lock__ObsoleteButDoNotDelete;
    UCHAR CacheAlignPadding[24];
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

typedef struct _PAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
    KSPIN_LOCK Lock__ObsoleteButDoNotDelete;
    UCHAR CacheAlignPadding[24];
} PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;
// Worked on x64: GENERAL_LOOKASIDE takes 96 bytes (its SLIST_HEADER puts it on a 16-byte
// boundary), the lock 8 more and the padding 24, which makes 128.
C_ASSERT(sizeof(NPAGED_LOOKASIDE_LIST) == 128 && sizeof(PAGED_LOOKASIDE_LIST) == 128);

// Entries are pool blocks of the list's tag while allocated; deleting a list
// that still has entries out is a loud failure.
EXTERN_C void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside,
                                              PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                              ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
EXTERN_C void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
// By the documented interface, allocation can return NULL when the list is empty and pool is
// exhausted; each entry is freed back to the list it came from.
EXTERN_C PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
EXTERN_C void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
EXTERN_C void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside,
                                             PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                             ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
EXTERN_C void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
EXTERN_C PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
EXTERN_C void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

// ---- fast mutexes -------------------------------------------------------------------

typedef struct _FAST_MUTEX {
    // Count, Owner and Contention track the holder and the waiters; waiters sleep on Event, and
    // OldIrql keeps the level to return to on release.
    LONG Count;
    PKTHREAD Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

// By the documented interface, acquiring raises to APC_LEVEL and is not recursive, so a second
// acquire by the owner never returns; ExTryToAcquireFastMutex returns FALSE instead of waiting.
EXTERN_C void ExInitializeFastMutex(PFAST_MUTEX FastMutex);
EXTERN_C void ExAcquireFastMutex(PFAST_MUTEX FastMutex);
EXTERN_C void ExReleaseFastMutex(PFAST_MUTEX FastMutex);
EXTERN_C BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);

// ---- objects, handles and threads -----------------------------------------------

// Plug and Play properties of a device (IoGetDeviceProperty, IPort::GetDeviceProperty).
typedef enum _DEVICE_REGISTRY_PROPERTY {
    // Each code selects one property for IoGetDeviceProperty, and the shape of the returned data
    // depends on the code; the hardware and compatible IDs, for instance, are multi-strings.
    DevicePropertyDeviceDescription = 0x0,
    DevicePropertyHardwareID = 0x1,
    DevicePropertyCompatibleIDs = 0x2,
    DevicePropertyBootConfiguration = 0x3,
    DevicePropertyBootConfigurationTranslated = 0x4,
    DevicePropertyClassName = 0x5,
    DevicePropertyClassGuid = 0x6,
    DevicePropertyDriverKeyName = 0x7,
    DevicePropertyManufacturer = 0x8,
    DevicePropertyFriendlyName = 0x9,
} DEVICE_REGISTRY_PROPERTY;

// Length must be sizeof(OBJECT_ATTRIBUTES); when RootDirectory is not NULL, ObjectName is taken
// relative to that key or directory.
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
// OBJ_KERNEL_HANDLE makes the handle usable only from kernel mode, whichever process context the
// thread runs in.
#define OBJ_KERNEL_HANDLE 0x00000200L

// Wrapped in do-while(0) so that it forms a single statement, including after an unbraced if;
// SecurityQualityOfService is always set to NULL.
#define InitializeObjectAttributes(p, n, a, r, s)                                                  \
    do {                                                                                           \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                   \
        (p)->RootDirectory = (r);                                                                  \
        (p)->Attributes = (a);                                                                     \
        (p)->ObjectName = (n);                                                                     \
        (p)->SecurityDescriptor = (s);                                                             \
        (p)->SecurityQualityOfService = NULL;                                                      \
    } while (0)

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// A thread object is a dispatcher object, signalled when the thread has ended.
typedef struct _KTHREAD {
    // The handle from PsCreateSystemThread becomes this object through ObReferenceObjectByHandle
    // with *PsThreadType; KeWaitForSingleObject on it returns once the thread has ended.
    DISPATCHER_HEADER Header;
    KPRIORITY Priority;
    PVOID PlatformThread; // owned by the platform
} KTHREAD;

// The routine ends its thread either by returning or by calling PsTerminateSystemThread, which
// does not return.
typedef void KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* ExSemaphoreObjectType;
extern POBJECT_TYPE* IoFileObjectType;

// ProcessHandle NULL and ObjectAttributes with OBJ_KERNEL_HANDLE give a system-process thread
// whose handle user mode cannot use; the handle is closed with ZwClose.
EXTERN_C NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                       PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                       PVOID StartContext);
EXTERN_C NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) PLAT_NORETURN;
EXTERN_C PKTHREAD KeGetCurrentThread(void);
EXTERN_C PETHREAD PsGetCurrentThread(void);
EXTERN_C HANDLE PsGetCurrentThreadId(void);
EXTERN_C HANDLE PsGetCurrentProcessId(void);
EXTERN_C PEPROCESS IoGetCurrentProcess(void);
#define PsGetCurrentProcess IoGetCurrentProcess
// Returns the priority the thread had before the call.
EXTERN_C KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
EXTERN_C KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
// Critical regions nest and hold off normal kernel APCs; each Enter needs its own Leave.
EXTERN_C void KeEnterCriticalRegion(void);
EXTERN_C void KeLeaveCriticalRegion(void);
EXTERN_C ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);
EXTERN_C ULONG KeGetCurrentProcessorNumber(void);

EXTERN_C NTSTATUS ZwClose(HANDLE Handle);
// On success *Object carries a new reference that the caller drops with ObDereferenceObject; with
// AccessMode UserMode, DesiredAccess is checked against the handle's granted access.
EXTERN_C NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                            POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                            PVOID* Object,
                                            POBJECT_HANDLE_INFORMATION HandleInformation);
EXTERN_C NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                             POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode);
EXTERN_C LONG_PTR ObfReferenceObject(PVOID Object);
EXTERN_C LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)

// ---- I/O: status block, device and driver objects ---------------------------------

typedef struct _IO_STATUS_BLOCK {
    // Status is the final NTSTATUS and Information a per-request value, often the number of bytes
    // transferred. Pointer overlays Status in the union and is not a separate field.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef void IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

// Values for the Type field at the start of adapter, controller, device, driver, file and IRP
// structures.
#define IO_TYPE_ADAPTER 1
#define IO_TYPE_CONTROLLER 2
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6
#define IO_TYPE_DEVICE_OBJECT_EXTENSION 13

// Major codes are indexes into DRIVER_OBJECT.MajorFunction and are stored in each stack location's
// MajorFunction.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_PNP_POWER IRP_MJ_PNP
// IRP_MJ_PNP_POWER is an alias of IRP_MJ_PNP. With a maximum of 0x1b, the MajorFunction table has
// 0x1c (28) entries.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// A minor code only has meaning with its major code: IRP_MN_START_DEVICE and IRP_MN_WAIT_WAKE are
// both 0x00, one under IRP_MJ_PNP and the other under IRP_MJ_POWER.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17

#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_SCSI_CLASS 0x01

// IRP flags.
#define IRP_NOCACHE 0x00000001
// IRP_PAGING_IO and IRP_MOUNT_COMPLETION share the bit 0x2; which meaning applies depends on the
// kind of request.
#define IRP_PAGING_IO 0x00000002
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400

// Stack location control bits.
#define SL_PENDING_RETURNED 0x01
// These are Control bits of a stack location: IoMarkIrpPending sets SL_PENDING_RETURNED, and
// IoSetCompletionRoutine sets the three SL_INVOKE_ON bits.
#define SL_ERROR_RETURNED 0x02
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// Priority boosts passed to IoCompleteRequest, KeSetEvent and KeReleaseSemaphore for the thread
// that is woken.
#define IO_NO_INCREMENT 0
#define IO_SOUND_INCREMENT 8
#define IO_SERIAL_INCREMENT 2
#define EVENT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1

#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_SOUND 0x0000001d
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_KS 0x0000002f

#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100

// DO_BUFFERED_IO and DO_DIRECT_IO choose how read and write buffers reach the driver. By the
// documented interface, a driver clears DO_DEVICE_INITIALIZING once it has finished setting up a
// device it created in AddDevice.
#define DO_VERIFY_VOLUME 0x00000002
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define METHOD_DIRECT_TO_HARDWARE METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE METHOD_OUT_DIRECT
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
// Layout: device type in bits 16 to 31, access in bits 14 and 15, function in bits 2 to 13 and
// method in bits 0 and 1. Worked: CTL_CODE(0x22, 4, 3, 0) is 0x220000 | 0x10 | 3 = 0x00220013.
#define CTL_CODE(DeviceType, Function, Method, Access)                                             \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// Reverses the layout: 0x00220013 gives device type 0x22 and method 3.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode & 0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)(ctrlCode & 3))

typedef ULONG DEVICE_TYPE;

// A dispatch routine either completes the IRP and returns its status, or marks it pending and
// returns STATUS_PENDING.
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject,
                                   PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef void DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef void DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef void DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion from climbing any further, and the
// IRP then belongs to this driver again.
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

typedef struct _DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT AttachedTo; // the device this one is attached on top of
} DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

// Requests wait on DeviceListHead, guarded by Lock, while Busy tells whether the device is working
// on one.
typedef struct _KDEVICE_QUEUE {
    CSHORT Type;
    CSHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    BOOLEAN Busy;
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;

// AttachedDevice is the device layered directly above, NULL at the top. StackSize is the number of
// stack locations an IRP sent here needs; attaching sets it to the lower device's StackSize plus
// one. DeviceExtension points at the driver's per-device area, sized by IoCreateDevice.
typedef struct DECLSPEC_ALIGN(16) _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        KWAIT_BLOCK Wcb;
    } Queue;
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PSECURITY_DESCRIPTOR SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    // DriverExtension->AddDevice is where a Plug and Play driver places its add-device routine
    // during initialization.
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Entries for unhandled majors hold a routine that completes the request with an error, so a
    // driver fills only the codes it serves.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT;

typedef struct _SECTION_OBJECT_POINTERS* PSECTION_OBJECT_POINTERS;

typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    PSECTION_OBJECT_POINTERS SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    volatile ULONG Waiters;
    volatile ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PVOID CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    volatile PVOID FileObjectExtension;
} FILE_OBJECT;

// ---- power ----------------------------------------------------------------------------

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

// Which member is valid depends on a POWER_STATE_TYPE supplied with it, such as
// Parameters.Power.Type in a power IRP.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

// What a device can do in power and plug-and-play terms (IRP_MN_QUERY_CAPABILITIES).
typedef struct _DEVICE_CAPABILITIES {
    // The sender sets Size and Version before the query. The 23 one-bit flags plus Reserved's 9
    // bits fill exactly one ULONG.
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE: PowerSystemMaximum gives 7 entries, so PowerSystemShutdown
    // (6) is the last index.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
    PowerActionDisplayOff
} POWER_ACTION,
    *PPOWER_ACTION;

typedef struct _SYSTEM_POWER_STATE_CONTEXT {
    ULONG ContextAsUlong;
} SYSTEM_POWER_STATE_CONTEXT, *PSYSTEM_POWER_STATE_CONTEXT;

EXTERN_C void PoStartNextPowerIrp(PIRP Irp);
EXTERN_C NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
EXTERN_C POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                     POWER_STATE State);

// ---- PnP query-interface ------------------------------------------------------------

typedef void INTERFACE_REFERENCE(PVOID Context);
typedef INTERFACE_REFERENCE* PINTERFACE_REFERENCE;
typedef void INTERFACE_DEREFERENCE(PVOID Context);
typedef INTERFACE_DEREFERENCE* PINTERFACE_DEREFERENCE;

// The provider takes a reference before returning the interface, and the receiver calls
// InterfaceDereference with Context once it is finished with it.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE,
    *PDEVICE_RELATION_TYPE;

typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE,
    *PBUS_QUERY_ID_TYPE;

// ---- IRPs -------------------------------------------------------------------------------

typedef struct _IO_STACK_LOCATION {
    // One stack location per driver layer; MajorFunction, and for PnP and power MinorFunction,
    // selects the Parameters member that applies. Worked for DeviceIoControl on x64: inside
    // Parameters, OutputBufferLength is at offset 0, POINTER_ALIGNMENT moves InputBufferLength to
    // 8 and IoControlCode to 16, and Type3InputBuffer follows at 24.
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            USHORT POINTER_ALIGNMENT FileAttributes;
            USHORT ShareAccess;
            ULONG POINTER_ALIGNMENT EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            ULONG Flags;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            ULONG Flags;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            union {
                ULONG SystemContext;
                SYSTEM_POWER_STATE_CONTEXT SystemPowerStateContext;
            };
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        struct {
            // Raw arguments for requests that use none of the members above, such as internal
            // device controls; each control code defines what every slot means.
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    // Names the device of the layer this location belongs to; IoCallDriver fills it in as the IRP
    // passes down.
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // IoSetCompletionRoutine places these in the next lower location; they are called as
    // completion climbs back up to the driver that set them.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// The stack locations follow the IRP in memory, and IoSizeOfIrp counts them in. A lower layer's
// location lies below the current one, so passing the IRP down lowers both CurrentStackLocation
// and CurrentLocation by one.
typedef struct DECLSPEC_ALIGN(16) _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    // SystemBuffer is the buffered-I/O copy; MasterIrp and IrpCount serve associated and master
    // IRPs instead, since all three share one slot.
    union {
        struct _IRP* MasterIrp;
        volatile LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // Set when a lower driver returned STATUS_PENDING; a completion routine that then returns
    // anything but STATUS_MORE_PROCESSING_REQUIRED has to call IoMarkIrpPending.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    // Changed only through IoSetCancelRoutine, which swaps it atomically, because a cancel on
    // another processor may take it at the same moment.
    volatile PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                // DriverContext overlays DeviceQueueEntry, so a driver that owns the IRP can use
                // these four pointers only while the IRP is not in a device queue.
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                struct {
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                LIST_ENTRY ListEntry;
                union {
                    struct _IO_STACK_LOCATION* CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        PVOID CompletionKey;
    } Tail;
} IRP;

// Worked: IoSizeOfIrp(3) is sizeof(IRP) plus three stack locations. The result is cast to USHORT,
// so the total must stay below 65536 bytes.
#define IoSizeOfIrp(StackSize) ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}
// Pointer arithmetic without a bounds check: the caller must know that StackSize leaves a location
// below the current one.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Cancels out the step the next IoCallDriver takes, so the lower driver receives this driver's own
// location. A completion routine set after skipping would overwrite the one the layer above put in
// that location.
inline void IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
// The opposite step to IoSkipCurrentIrpStackLocation: both the counter and the pointer move to the
// next lower location.
inline void IoSetNextIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Copies everything before CompletionRoutine, so the lower driver does not inherit this
    // layer's completion routine and context, and Control is cleared so that pending and invoke
    // bits are not carried down either.
    memcpy(next, current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}
// Called before a dispatch routine returns STATUS_PENDING, since this bit tells completion that
// the IRP finished asynchronously.
inline void IoMarkIrpPending(PIRP Irp) {
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}
inline void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                   PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                   BOOLEAN InvokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    // Control is rebuilt from zero: the first test assigns and the later ones add bits. Worked:
    // success and error TRUE with cancel FALSE give 0x40 | 0x80 = 0xC0.
    if (InvokeOnSuccess)
        next->Control = SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}
// The atomic swap lets the driver and a concurrent cancel agree on one owner: the previous routine
// is returned, and a NULL return after the driver had set one means the cancel path has already
// claimed it.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&Irp->CancelRoutine,
                                                      (PVOID)CancelRoutine);
}
inline PMDL IoGetIrpMdl(PIRP Irp) {
    return Irp->MdlAddress;
}

// Unlike the inline form, by the documented interface this call can fail, so its status must be
// checked before the IRP is sent.
EXTERN_C NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                           PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                           BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                           BOOLEAN InvokeOnCancel);

// Freed with IoFreeIrp; StackSize is normally the target device's StackSize so that every layer
// gets a location.
EXTERN_C PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
EXTERN_C void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
EXTERN_C void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
EXTERN_C void IoFreeIrp(PIRP Irp);
// The I/O manager frees the built IRP when it completes. The caller sends it with IoCallDriver
// and, on STATUS_PENDING, waits on Event before reading IoStatusBlock; InternalDeviceIoControl
// TRUE makes it IRP_MJ_INTERNAL_DEVICE_CONTROL.
EXTERN_C PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                            PVOID InputBuffer, ULONG InputBufferLength,
                                            PVOID OutputBuffer, ULONG OutputBufferLength,
                                            BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                            PIO_STATUS_BLOCK IoStatusBlock);
EXTERN_C NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
#define IoCallDriver(a, b) IofCallDriver(a, b)
EXTERN_C void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCompleteRequest(a, b) IofCompleteRequest(a, b)
// Sets Irp->Cancel and calls the cancel routine if one is set; returns FALSE when there was none.
EXTERN_C BOOLEAN IoCancelIrp(PIRP Irp);
EXTERN_C void IoAcquireCancelSpinLock(PKIRQL Irql);
EXTERN_C void IoReleaseCancelSpinLock(KIRQL Irql);

// DeviceExtensionSize bytes are reserved behind DeviceObject->DeviceExtension, and the new device
// starts with DO_DEVICE_INITIALIZING set.
EXTERN_C NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                 PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                 ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                 PDEVICE_OBJECT* DeviceObject);
EXTERN_C void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Returns the device that was at the top of TargetDevice's stack, which the new device sends its
// IRPs to, or NULL when attaching fails.
EXTERN_C PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                    PDEVICE_OBJECT TargetDevice);
EXTERN_C void IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// Returns the top of the stack holding a reference, which the caller drops with
// ObDereferenceObject.
EXTERN_C PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);

// ---- work items -------------------------------------------------------------------------

typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue,
    NormalWorkQueue,
    BackgroundWorkQueue,
    RealTimeWorkQueue,
    SuperCriticalWorkQueue,
    MaximumWorkQueue,
    CustomPriorityWorkQueue = 32
} WORK_QUEUE_TYPE;

typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef void IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;

// The routine runs on a platform worker thread at PASSIVE_LEVEL; it must
// return at PASSIVE_LEVEL with no spin lock or mutex held.
EXTERN_C PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
EXTERN_C void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                              WORK_QUEUE_TYPE QueueType, PVOID Context);
EXTERN_C void IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
EXTERN_C ULONG IoSizeofWorkItem(void);

// ---- memory descriptor lists ----------------------------------------------------------

typedef struct _MDL {
    // StartVa is the page-aligned start of the buffer, ByteOffset the offset into its first page
    // and ByteCount its length; one page number per spanned page follows the structure.
    // MappedSystemVa is meaningful only when MDL_MAPPED_TO_SYSTEM_VA or
    // MDL_SOURCE_IS_NONPAGED_POOL is set.
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_LOCKED_PAGE_TABLES 0x0100
#define MDL_FREE_EXTRA_PTES 0x0200
#define MDL_DESCRIBES_AWE 0x0400
#define MDL_IO_SPACE 0x0800
#define MDL_NETWORK_HEADER 0x1000
#define MDL_MAPPING_CAN_FAIL 0x2000
// MDL_PAGE_CONTENTS_INVARIANT and MDL_ALLOCATED_MUST_SUCCEED share the bit 0x4000.
#define MDL_PAGE_CONTENTS_INVARIANT 0x4000
#define MDL_ALLOCATED_MUST_SUCCEED 0x4000
#define MDL_INTERNAL 0x8000

// Mdl + 1 is pointer arithmetic on PMDL: the first byte after the header, where the page numbers
// begin. Worked: StartVa 0x7000 with ByteOffset 0x10 gives MmGetMdlVirtualAddress 0x7010.
#define MmGetMdlPfnArray(Mdl) ((PPFN_NUMBER)((Mdl) + 1))
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
#define MmGetMdlBaseVa(Mdl) ((Mdl)->StartVa)

typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached,
    MmNonCachedUnordered,
    MmUSWCCached,
    MmMaximumCacheType,
    MmNotMapped = -1
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;
// These bits are or'ed into the Priority argument of the mapping calls.
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;

#define MM_ALLOCATE_FULLY_REQUIRED 0x00000004
#define MM_DONT_ZERO_ALLOCATION 0x00000001
#define MM_ALLOCATE_REQUIRE_CONTIGUOUS_CHUNKS 0x00000008

// The MDL is sized for ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length) pages, which
// MmProbeAndLockPages or MmBuildMdlForNonPagedPool then fills; by the documented interface a probe
// of an invalid buffer raises an exception.
EXTERN_C PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                            BOOLEAN ChargeQuota, PIRP Irp);
EXTERN_C void IoFreeMdl(PMDL Mdl);
EXTERN_C void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
EXTERN_C void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                  LOCK_OPERATION Operation);
// Pairs with MmProbeAndLockPages and is called before the MDL is freed with IoFreeMdl.
EXTERN_C void MmUnlockPages(PMDL MemoryDescriptorList);
EXTERN_C PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                            MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                            ULONG BugCheckOnFailure, ULONG Priority);
EXTERN_C void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
EXTERN_C PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                    PHYSICAL_ADDRESS SkipBytes, SIZE_T TotalBytes);
EXTERN_C PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                      PHYSICAL_ADDRESS SkipBytes, SIZE_T TotalBytes,
                                      MEMORY_CACHING_TYPE CacheType, ULONG Flags);
// Releases only the pages; the MDL itself is then freed with ExFreePool.
EXTERN_C void MmFreePagesFromMdl(PMDL MemoryDescriptorList);
EXTERN_C SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length);

// Reuses the existing address when either flag is set, and otherwise maps the pages now. With
// BugCheckOnFailure FALSE, a failed mapping returns NULL, which the caller must check.
inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return Mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, Priority);
}

// ---- registry ------------------------------------------------------------------------------

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// REG_DWORD and REG_DWORD_LITTLE_ENDIAN are one type, as are REG_QWORD and
// REG_QWORD_LITTLE_ENDIAN.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
#define RTL_REGISTRY_MAXIMUM 6
// These two are or'ed into RelativeTo: HANDLE makes Path an open key handle, and OPTIONAL lets a
// missing key succeed.
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040
#define RTL_QUERY_REGISTRY_NOSTRING 0x00000080
// With RTL_QUERY_REGISTRY_TYPECHECK the expected type goes in the top byte of DefaultType:
// (REG_DWORD << 24) | REG_NONE is 0x04000000.
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

typedef NTSTATUS RTL_QUERY_REGISTRY_ROUTINE(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                            ULONG ValueLength, PVOID Context, PVOID EntryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

// A query table is an array ended by an entry whose QueryRoutine and Name are both NULL. With
// RTL_QUERY_REGISTRY_DIRECT, the value is stored at EntryContext instead of being passed to
// QueryRoutine.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

// Reads the platform's in-memory registry (see plat/kernel.h to fill it).
EXTERN_C NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                         PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                         PVOID Environment);
EXTERN_C NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
EXTERN_C NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                        ULONG ValueType, PVOID ValueData, ULONG ValueLength);

// ---- counted strings ----------------------------------------------------------------------

EXTERN_C void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
EXTERN_C void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
EXTERN_C LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                      BOOLEAN CaseInSensitive);
EXTERN_C BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                       BOOLEAN CaseInSensitive);
EXTERN_C void RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                   PCUNICODE_STRING SourceString);
EXTERN_C NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                 PCUNICODE_STRING Source);
EXTERN_C NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
EXTERN_C WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
// Only for strings whose Buffer an Rtl routine allocated.
EXTERN_C void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
EXTERN_C NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
EXTERN_C NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);

// Works only on a string literal or array, since it uses sizeof. Worked: L"abc" is 8 bytes, giving
// Length 6 and MaximumLength 8; a pointer argument would yield sizes of the pointer, not of the
// text.
#define RTL_CONSTANT_STRING(s)                                                                     \
    { sizeof(s) - sizeof((s)[0]), sizeof(s), (PWCH)(s) }
// Declares a const WCHAR array named _var_buffer and a UNICODE_STRING over it with the same sizes
// as RTL_CONSTANT_STRING: L"ab" gives Length 4 and MaximumLength 6.
#define DECLARE_CONST_UNICODE_STRING(_var, _string)                                                \
    const WCHAR _var##_buffer[] = _string;                                                         \
    const UNICODE_STRING _var = {sizeof(_string) - sizeof(WCHAR), sizeof(_string),                 \
                                 (PWCH)_var##_buffer}
