// The programs' software-trace provider (classic registration, messages with
// a number and arguments only). Trace points are written only while a trace
// session has enabled the provider at their level or above.
#pragma once

#include <windows.h>

#include <evntrace.h>

// {1BD6AE97-0FA4-4961-B3CE-C7726572715A}
extern const GUID CplTraceControlGuid;

enum CplTraceMessage : USHORT {
    TraceAnotherInstance = 10,
    TraceRegistryChange = 20,
    TraceDeviceChange = 30,
    TraceDeviceChangeIgnored = 31,
};

// The application name is the one the trace set-up is given.
ULONG CplTraceRegister(LPCWSTR applicationName);
void CplTraceUnregister();
void CplTrace(UCHAR level, CplTraceMessage message, ULONG argument1 = 0, ULONG_PTR argument2 = 0);
// The provider's control callback (exposed for tests of its answers).
ULONG WINAPI CplTraceControl(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer);
// The logger, level and flags an enable request stored (zeros when disabled).
TRACEHANDLE CplTraceLogger();
UCHAR CplTraceLevel();
ULONG CplTraceFlags();
