// Bug checks, IRQL, the clock, the trace sink and the debugger print.
#include "internal.h"

#include <plat/trace.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace plat {

namespace {

// Each stop code defined for this layer is matched to its own name for the STOP line. Any other
// value, including a code a driver passes to KeBugCheck itself, prints as UNKNOWN_BUGCHECK.
const char* BugCheckName(ULONG code) {
    switch (code) {
    case IRQL_NOT_GREATER_OR_EQUAL:
        return "IRQL_NOT_GREATER_OR_EQUAL";
    case IRQL_NOT_LESS_OR_EQUAL:
        return "IRQL_NOT_LESS_OR_EQUAL";
    case MAXIMUM_WAIT_OBJECTS_EXCEEDED:
        return "MAXIMUM_WAIT_OBJECTS_EXCEEDED";
    case SPIN_LOCK_ALREADY_OWNED:
        return "SPIN_LOCK_ALREADY_OWNED";
    case SPIN_LOCK_NOT_OWNED:
        return "SPIN_LOCK_NOT_OWNED";
    case THREAD_NOT_MUTEX_OWNER:
        return "THREAD_NOT_MUTEX_OWNER";
    case REFERENCE_BY_POINTER:
        return "REFERENCE_BY_POINTER";
    case INVALID_KERNEL_HANDLE:
        return "INVALID_KERNEL_HANDLE";
    case KMODE_EXCEPTION_NOT_HANDLED:
        return "KMODE_EXCEPTION_NOT_HANDLED";
    case NO_MORE_IRP_STACK_LOCATIONS:
        return "NO_MORE_IRP_STACK_LOCATIONS";
    case MULTIPLE_IRP_COMPLETE_REQUESTS:
        return "MULTIPLE_IRP_COMPLETE_REQUESTS";
    case IRQL_GT_ZERO_AT_SYSTEM_SERVICE:
        return "IRQL_GT_ZERO_AT_SYSTEM_SERVICE";
    case NO_MORE_SYSTEM_PTES:
        return "NO_MORE_SYSTEM_PTES";
    case PFN_LIST_CORRUPT:
        return "PFN_LIST_CORRUPT";
    case DRIVER_IRQL_NOT_LESS_OR_EQUAL:
        return "DRIVER_IRQL_NOT_LESS_OR_EQUAL";
    case BAD_POOL_CALLER:
        return "BAD_POOL_CALLER";
    case DRIVER_VERIFIER_DETECTED_VIOLATION:
        return "DRIVER_VERIFIER_DETECTED_VIOLATION";
    case DRIVER_VERIFIER_IOMANAGER_VIOLATION:
        return "DRIVER_VERIFIER_IOMANAGER_VIOLATION";
    case DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS:
        return "DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS";
    case WORKER_THREAD_RETURNED_AT_BAD_IRQL:
        return "WORKER_THREAD_RETURNED_AT_BAD_IRQL";
    case WORKER_INVALID:
        return "WORKER_INVALID";
    case ATTEMPTED_SWITCH_FROM_DPC:
        return "ATTEMPTED_SWITCH_FROM_DPC";
    default:
        return "UNKNOWN_BUGCHECK";
    }
}

// Each thread starts at PASSIVE_LEVEL and carries its own level. Every IRQL check in this file
// reads only the calling thread's copy, so raising the level on one thread never changes what
// another thread sees.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// These are the calling thread's spin lock and mutex counters. CheckCleanExit requires both to be
// zero when a thread, work item or DPC ends.
thread_local ThreadLocks t_locks;
// Only the address of this variable is used. Each thread has its own instance, so its address is
// non-zero and differs between live threads, which makes it a usable owner value for spin locks.
thread_local char t_token;

} // namespace

// The four parameters are printed as 64-bit hex whatever the width of ULONG_PTR. A null reason
// prints "KeBugCheckEx" instead. stderr is flushed before abort so the stop message is complete
// before the process ends.
void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
              const char* reason) {
    fprintf(stderr,
            "\n*** STOP: 0x%08X (%s) (0x%016llX, 0x%016llX, 0x%016llX, 0x%016llX)\n"
            "*** %s\n",
            (unsigned)code, BugCheckName(code), (unsigned long long)p1, (unsigned long long)p2,
            (unsigned long long)p3, (unsigned long long)p4, reason ? reason : "KeBugCheckEx");
    fflush(stderr);
    abort();
}

// A level equal to maxIrql passes; only a higher one stops. For example, with maxIrql
// DISPATCH_LEVEL, a call at DISPATCH_LEVEL returns and a call above it bug-checks. The current
// level goes out as the second parameter, and snprintf truncates a long reason to 255 characters.
void RequireIrqlAtMost(KIRQL maxIrql, const char* what) {
    if (t_irql > maxIrql) {
        char reason[256];
        snprintf(reason, sizeof reason, "%s called at IRQL %u, above the allowed %u", what,
                 (unsigned)t_irql, (unsigned)maxIrql);
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, 0, t_irql, 0, 0, reason);
    }
}

ThreadLocks& CurrentLocks() {
    return t_locks;
}
// The cast gives a different non-zero value on each thread (see t_token).
ULONG_PTR CurrentThreadToken() {
    return (ULONG_PTR)&t_token;
}

// The IRQL is checked before the locks. A thread that ends both raised and holding locks therefore
// reports only the IRQL. The caller chooses the stop code, so system threads, workers and DPCs can
// each report their own.
void CheckCleanExit(const char* what, ULONG code) {
    if (t_irql != PASSIVE_LEVEL) {
        char reason[200];
        snprintf(reason, sizeof reason, "%s returned at IRQL %u instead of PASSIVE_LEVEL", what,
                 (unsigned)t_irql);
        BugCheck(code, t_irql, 0, 0, 0, reason);
    }
    if (t_locks.spinLocks != 0 || t_locks.mutexes != 0) {
        char reason[200];
        snprintf(reason, sizeof reason, "%s ended holding %d spin lock(s) and %d mutex(es)", what,
                 t_locks.spinLocks, t_locks.mutexes);
        BugCheck(code, t_locks.spinLocks, t_locks.mutexes, 0, 0, reason);
    }
}

} // namespace plat

using namespace plat;

// ---- bug checks -----------------------------------------------------------------------

extern "C" void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                             ULONG_PTR P4) {
    // The driver's code and parameters are passed on unchanged; only the reason text marks the
    // call as coming from the driver.
    BugCheck(BugCheckCode, P1, P2, P3, P4, "KeBugCheckEx called by the driver");
}

extern "C" void KeBugCheck(ULONG BugCheckCode) {
    BugCheck(BugCheckCode, 0, 0, 0, 0, "KeBugCheck called by the driver");
}

// A present message is printed before the failed expression, with a space between them. This path
// aborts directly instead of going through BugCheck, so no STOP line is printed.
extern "C" void RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber,
                          PSTR MutableMessage) {
    fprintf(stderr, "\n*** Assertion failed: %s%s%s\n***   Source File: %s, line %u\n",
            MutableMessage ? MutableMessage : "", MutableMessage ? " " : "",
            (const char*)VoidFailedAssertion, (const char*)VoidFileName, (unsigned)LineNumber);
    fflush(stderr);
    abort();
}

// ---- IRQL --------------------------------------------------------------------------------

extern "C" KIRQL KeGetCurrentIrql(void) {
    return t_irql;
}

// Raising to the current level is allowed; only a strictly lower target bug-checks. The old level
// is stored before the new one takes effect, so the caller can return to it with
// KeLowerIrql(*OldIrql). OldIrql must point to writable storage.
extern "C" void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    if (NewIrql < t_irql) {
        char reason[160];
        snprintf(reason, sizeof reason, "KeRaiseIrql to %u from the higher IRQL %u",
                 (unsigned)NewIrql, (unsigned)t_irql);
        BugCheck(IRQL_NOT_GREATER_OR_EQUAL, t_irql, NewIrql, 0, 0, reason);
    }
    *OldIrql = t_irql;
    t_irql = NewIrql;
}

// Lowering to the current level is allowed; only a higher target bug-checks, with the current and
// requested levels as parameters one and two.
extern "C" void KeLowerIrql(KIRQL NewIrql) {
    if (NewIrql > t_irql) {
        char reason[160];
        snprintf(reason, sizeof reason, "KeLowerIrql to %u from the lower IRQL %u",
                 (unsigned)NewIrql, (unsigned)t_irql);
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, t_irql, NewIrql, 0, 0, reason);
    }
    t_irql = NewIrql;
}

// This goes through KeRaiseIrql, so a caller already above DISPATCH_LEVEL bug-checks instead of
// being lowered.
extern "C" KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// This sets the level with no ordering check, so it can move the level up or down, unlike
// KeRaiseIrql and KeLowerIrql.
extern "C" void plat_set_irql(KIRQL irql) {
    t_irql = irql;
}

// ---- clock ----------------------------------------------------------------------------------

extern "C" LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    // The frequency is 10,000,000 per second because the counter is Now100ns itself: one second
    // equals 10^7 units of 100 ns.
    if (PerformanceFrequency != NULL)
        PerformanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER value;
    value.QuadPart = (LONGLONG)Now100ns();
    return value;
}

extern "C" void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    // System time is the base at clock 0 plus elapsed clock time. It therefore advances with the
    // same virtual or scaled clock as every other time query.
    CurrentTime->QuadPart = SystemTimeBase() + (LONGLONG)Now100ns();
}

extern "C" void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) {
    // The precise variant returns exactly what KeQuerySystemTime returns.
    KeQuerySystemTime(CurrentTime);
}

extern "C" ULONGLONG KeQueryInterruptTime(void) {
    // Interrupt time is the raw clock, so it starts at 0 when the clock does.
    return Now100ns();
}

extern "C" ULONGLONG KeQueryInterruptTimePrecise(PULONGLONG QpcTimeStamp) {
    // The returned value and the optional timestamp come from one reading, so they are always
    // equal.
    ULONGLONG now = Now100ns();
    if (QpcTimeStamp != NULL)
        *QpcTimeStamp = now;
    return now;
}

// The classic 15.625 ms clock tick.
extern "C" ULONG KeQueryTimeIncrement(void) {
    return 156250;
}

extern "C" void KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    // The tick count is the clock divided by the increment, truncated. For example, 1,000,000
    // units (0.1 s) / 156250 gives 6 ticks.
    CurrentCount->QuadPart = (LONGLONG)(Now100ns() / KeQueryTimeIncrement());
}

extern "C" void KeStallExecutionProcessor(ULONG MicroSeconds) {
    // Microseconds times 10 gives 100 ns units; for example, 50 µs becomes 500. The widening cast
    // keeps a large MicroSeconds value from overflowing 32 bits.
    ULONGLONG end = Now100ns() + (ULONGLONG)MicroSeconds * 10;
    if (VirtualClock()) {
        // The processor is busy for that long: simulated time has to pass,
        // which it does once every other thread waits too.
        plat_sleep_100ns((ULONGLONG)MicroSeconds * 10);
        return;
    }
    // On the wall clock the thread busy-waits until the end time, yielding on each pass so other
    // threads can run.
    while (Now100ns() < end)
        std::this_thread::yield();
}

extern "C" ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors) {
    // hardware_concurrency may return 0 when the count is unknown, so the count is forced to at
    // least 1 and capped at 64. The 64 case is written as all ones because shifting 1 left by 64
    // is undefined. For example, n = 4 gives the mask 0xF.
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0)
        n = 1;
    if (n > 64)
        n = 64;
    if (ActiveProcessors != NULL)
        *ActiveProcessors = n == 64 ? ~(KAFFINITY)0 : (((KAFFINITY)1 << n) - 1);
    return n;
}

extern "C" ULONG KeGetCurrentProcessorNumber(void) {
    // Every caller is reported as running on processor 0.
    return 0;
}

// Critical regions have no effect here; both calls return at once.
extern "C" void KeEnterCriticalRegion(void) {}
extern "C" void KeLeaveCriticalRegion(void) {}

// ---- trace sink --------------------------------------------------------------------------

namespace {
// The callback and its context are separate atomics; plat_trace_set_callback stores them in a
// fixed order.
std::atomic<plat_trace_callback> g_traceCallback{nullptr};
std::atomic<void*> g_traceContext{nullptr};
std::atomic<ULONG> g_tracePrintMask{0};

// When neither the callback nor the print mask wants this level, the function returns before
// formatting. The text is cut at 1023 characters, and the callback gets the same text. An empty
// name prints the raw text with no prefix or newline. A named entry prints the low 12 bits of the
// level as three hex digits; for example, level 0x1004 prints [004].
void Emit(ULONG level, const char* name, const char* format, va_list args) {
    plat_trace_callback callback = g_traceCallback.load();
    ULONG mask = g_tracePrintMask.load();
    if (callback == nullptr && (mask & level) == 0)
        return;
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    if (callback != nullptr)
        callback(level, name, text, g_traceContext.load());
    if (mask & level) {
        if (name[0] != 0)
            fprintf(stderr, "[%03X] %s: %s\n", (unsigned)(level & 0xFFF), name, text);
        else
            fputs(text, stderr);
    }
}
} // namespace

// The context is stored before the callback. An Emit that loads the new callback therefore also
// loads the new context.
extern "C" void plat_trace_set_callback(plat_trace_callback callback, void* context) {
    g_traceContext.store(context);
    g_traceCallback.store(callback);
}

// This sets the levels echoed to stderr; a mask of 0 turns printing off.
extern "C" void plat_trace_set_print_mask(ULONG mask) {
    g_tracePrintMask.store(mask);
}

// This reduces a compiler signature to the qualified function name and returns out. When outSize
// is 0, out is returned untouched. For example, "int (anonymous namespace)::Foo<int>::Bar(char)"
// becomes "Foo<int>::Bar": the return type, the parameter list and the anonymous-namespace prefix
// are all dropped.
extern "C" const char* plat_trace_function_name(const char* function, char* out, SIZE_T outSize) {
    if (outSize == 0)
        return out;
    out[0] = 0;
    if (function == NULL)
        return out;
    // Find the parameter list: the first '(' at template depth 0 that does
    // not belong to "(anonymous namespace)" or an operator name.
    const char* end = NULL;
    int depth = 0;
    for (const char* p = function; *p; ++p) {
        if (*p == '<')
            ++depth;
        else if (*p == '>' && depth > 0)
            --depth;
        else if (*p == '(' && depth == 0) {
            // "(anonymous namespace)" is 21 characters long. Advancing 20 here plus the loop's ++p
            // moves past its closing ')', so this '(' is not taken as the start of the parameter
            // list.
            if (strncmp(p, "(anonymous namespace)", 21) == 0) {
                p += 20;
                continue;
            }
            // In "operator()", the first '(' belongs to the name. The scan skips to its ')' so
            // that the next '(' starts the parameters.
            if (p >= function + 8 && strncmp(p - 8, "operator", 8) == 0 && p[1] == ')') {
                ++p;
                continue;
            }
            end = p;
            break;
        }
    }
    // With no '(' outside a template, the name runs to the end of the string.
    if (end == NULL)
        end = function + strlen(function);
    // The name starts after the last space at template depth 0 (return type).
    const char* begin = function;
    depth = 0;
    // The scan runs backwards, so '>' and ')' open a group and '<' and '(' close it. This way
    // spaces inside "Foo<a, b>" or "(anonymous namespace)" are not taken for the end of the return
    // type. '*' and '&' also end the return type, as in "char* f(int)".
    for (const char* p = end; p > function; --p) {
        char c = p[-1];
        if (c == '>' || c == ')')
            ++depth;
        else if ((c == '<' || c == '(') && depth > 0)
            --depth;
        else if ((c == ' ' || c == '*' || c == '&') && depth == 0) {
            // "operator new" and friends keep their space.
            if (c == ' ' && p - function >= 9 && strncmp(p - 9, "operator ", 9) == 0)
                continue;
            begin = p;
            break;
        }
    }
    SIZE_T n = 0;
    // Copying stops while one byte is still free for the terminator; for example, an outSize of 4
    // copies at most 3 characters.
    for (const char* p = begin; p < end && n + 1 < outSize;) {
        // GCC and Clang spell anonymous namespaces differently; drop both.
        if (strncmp(p, "(anonymous namespace)::", 23) == 0) {
            p += 23;
            continue;
        }
        if (strncmp(p, "{anonymous}::", 13) == 0) {
            p += 13;
            continue;
        }
        out[n++] = *p++;
    }
    out[n] = 0;
    return out;
}

extern "C" void plat_trace(ULONG level, const char* function, const char* format, ...) {
    // This is the same test that Emit makes, repeated here so the function name is not parsed when
    // no sink takes this level.
    if (g_traceCallback.load() == nullptr && (g_tracePrintMask.load() & level) == 0)
        return;
    char name[256];
    // A name longer than 255 characters is truncated.
    plat_trace_function_name(function, name, sizeof name);
    va_list args;
    va_start(args, format);
    Emit(level, name, format, args);
    va_end(args);
}

extern "C" ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    // DbgPrint output goes out at PLAT_TRACE_DBGPRINT with an empty name, so with that bit in the
    // mask the formatted text is printed as is.
    Emit(PLAT_TRACE_DBGPRINT, "", Format, args);
    va_end(args);
    return STATUS_SUCCESS;
}

// ComponentId and Level are ignored: every message is emitted exactly as DbgPrint emits it.
extern "C" ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    Emit(PLAT_TRACE_DBGPRINT, "", Format, args);
    va_end(args);
    return STATUS_SUCCESS;
}
