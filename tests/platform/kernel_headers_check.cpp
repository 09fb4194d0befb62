// Compiled with the kernel flags: every kernel header and the trace macro
// must build without the C++ library, exceptions or RTTI. The routine is
// called from trace_test.cpp so the trace macro's output is checked too.
#include <ntddk.h>

#include "driver/trace.h"

class CTraceProbe {
public:
    static void Emit(ULONG value) { TraceEvents(TRACE_LEVEL_CONTROL, "value %u", value); }
};

void KernelFlagsTraceProbe(ULONG value) {
    CTraceProbe::Emit(value);
}
