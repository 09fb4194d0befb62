// The trace provider; see cpltrace.h.
#include "cpl/cpltrace.h"

#include <atomic>

const GUID CplTraceControlGuid = {
    0x1BD6AE97, 0x0FA4, 0x4961, {0xB3, 0xCE, 0xC7, 0x72, 0x65, 0x72, 0x71, 0x5A}};

namespace {

// Zero while the provider is not registered. CplTraceUnregister checks it before calling
// UnregisterTraceGuids.
TRACEHANDLE registration = 0;
// Set by the control callback, read by every thread that writes.
std::atomic<TRACEHANDLE> logger{0};
std::atomic<UCHAR> level{0};
std::atomic<ULONG> flags{0};

} // namespace

ULONG WINAPI CplTraceControl(WMIDPREQUESTCODE code, PVOID, ULONG*, PVOID buffer) {
    switch (code) {
    case WMI_ENABLE_EVENTS: {
        TRACEHANDLE h = GetTraceLoggerHandle(buffer);
        // Level and flags are stored before the logger. A writer that reads the new logger
        // therefore also reads the level that came with it.
        level = GetTraceEnableLevel(h);
        flags = GetTraceEnableFlags(h);
        logger = h;
        return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
        // The logger is cleared first, so writers stop at once.
        logger = 0;
        level = 0;
        flags = 0;
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

ULONG CplTraceRegister(LPCWSTR) {
    TRACE_GUID_REGISTRATION guid = {&CplTraceControlGuid, nullptr};
    // The control GUID also serves as the single trace class GUID.
    return RegisterTraceGuidsW(CplTraceControl, nullptr, &CplTraceControlGuid, 1, &guid, nullptr,
                               nullptr, &registration);
}

void CplTraceUnregister() {
    if (registration != 0)
        UnregisterTraceGuids(registration);
    registration = 0;
    // Clearing the stored values makes later CplTrace calls return early, even though no disable
    // request arrives.
    logger = 0;
    level = 0;
    flags = 0;
}

void CplTrace(UCHAR atLevel, CplTraceMessage message, ULONG argument1, ULONG_PTR argument2) {
    TRACEHANDLE h = logger;
    // Written only when the enabled level is at least the point's level. A session at
    // TRACE_LEVEL_INFORMATION (4) writes level-4 points but skips level-5 ones.
    if (h == 0 || level < atLevel)
        return;
    // The message is identified by the control GUID and its number, with a sequence number added.
    // Each argument is passed as a pointer and size pair, and the list ends with nullptr, 0.
    TraceMessage(h, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &CplTraceControlGuid,
                 (USHORT)message, &argument1, sizeof(argument1), &argument2, sizeof(argument2),
                 nullptr, 0);
}

TRACEHANDLE CplTraceLogger() {
    return logger;
}
UCHAR CplTraceLevel() {
    return level;
}
ULONG CplTraceFlags() {
    return flags;
}
