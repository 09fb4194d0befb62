// The platform trace sink behind driver/trace.h and DbgPrint.
//
// Nothing is printed by default. A test installs a capture callback and sees
// each trace point's level bits, its Class::Method name and its text; the
// simulator prints everything whose level matches a mask. DbgPrint output
// arrives with level PLAT_TRACE_DBGPRINT and an empty name.
#pragma once

#include "../ntdef.h"

#if defined(__GNUC__)
#define PLAT_TRACE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define PLAT_TRACE_PRINTF(f, a)
#endif

// Level given to DbgPrint/DbgPrintEx text; trace levels are the driver's bits.
#define PLAT_TRACE_DBGPRINT 0x80000000u

// The callback runs on the tracing thread, possibly at DISPATCH_LEVEL and
// concurrently from several threads; it must not block for long.
typedef void (*plat_trace_callback)(ULONG level, const char* name, const char* text, void* context);
EXTERN_C void plat_trace_set_callback(plat_trace_callback callback, void* context);
// Prints to stderr every trace whose level shares a bit with mask
// (PLAT_TRACE_DBGPRINT selects DbgPrint text). 0 = silent (the default).
EXTERN_C void plat_trace_set_print_mask(ULONG mask);

// The entry point of the driver's trace macro. `function` is the compiler's
// function signature (__PRETTY_FUNCTION__ on GCC/Clang); the sink reduces it
// to "Class::Method". Never changes the caller's state.
EXTERN_C void plat_trace(ULONG level, const char* function, const char* format, ...)
    PLAT_TRACE_PRINTF(3, 4);
// The reduction used by plat_trace, exposed for tests: writes the name into
// out (always terminated) and returns out.
EXTERN_C const char* plat_trace_function_name(const char* function, char* out, SIZE_T outSize);
