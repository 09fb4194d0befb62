// Driver trace points.
// Usage: TraceEvents(TRACE_LEVEL_FLOW, "rate %u", rate); the Class::Method name is
// added from the enclosing function. Formats are printf-style (%u ULONG, %d LONG,
// %llu ULONGLONG, %p pointers, %08X NTSTATUS). Tracing never changes behaviour.
#pragma once

#include <wdm.h>

#define TRACE_LEVEL_ERROR 0x00000001u
#define TRACE_LEVEL_WARNING 0x00000002u
#define TRACE_LEVEL_FLOW 0x00000004u
#define TRACE_LEVEL_POWER 0x00000010u
#define TRACE_LEVEL_DATA 0x00000100u
#define TRACE_LEVEL_CONTROL 0x00000400u
#define TRACE_LEVEL_TIMING 0x00000800u

#ifdef _WIN32
// On Windows the trace goes to the debugger; __FUNCTION__ already is Class::Method.
#define TraceEvents(level, fmt, ...)                                                               \
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "%s: " fmt "\n", __FUNCTION__,             \
               ##__VA_ARGS__)
#else
#include <plat/trace.h>
#define TraceEvents(level, fmt, ...) plat_trace((level), __PRETTY_FUNCTION__, fmt, ##__VA_ARGS__)
#endif
