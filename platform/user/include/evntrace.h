// Classic (message-based) event tracing providers: registration with a
// control callback, the logger handle and enable level and flags of an
// enable request, and trace messages carrying a message number and arguments.
#pragma once

#include <windows.h>

// A 64-bit integer on every target, so a handle keeps its full value when stored in ULONG64
// fields, even where pointers are 32 bits wide.
typedef ULONG64 TRACEHANDLE, *PTRACEHANDLE;

// Codes a WMIDPREQUEST callback receives as RequestCode; each value is spelled out because the
// callback compares them by number. Enabling and disabling a session arrive as WMI_ENABLE_EVENTS
// and WMI_DISABLE_EVENTS.
typedef enum {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9,
    WMI_CAPTURE_STATE = 10
} WMIDPREQUESTCODE;

// RegisterTraceGuidsW takes an array of GuidCount of these, one per event GUID; the caller
// supplies Guid, and RegHandle sits beside it in each entry.
typedef struct _TRACE_GUID_REGISTRATION {
    LPCGUID Guid;
    HANDLE RegHandle;
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;

// On an enable request, Buffer is what GetTraceLoggerHandle takes to yield the session's logger
// handle, which GetTraceEnableLevel and GetTraceEnableFlags then read.
typedef ULONG(WINAPI* WMIDPREQUEST)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext,
                                    ULONG* BufferSize, PVOID Buffer);

// Lower numbers are more severe. 0 means no level.
#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

#define TRACE_MESSAGE_SEQUENCE 1
#define TRACE_MESSAGE_GUID 2
#define TRACE_MESSAGE_COMPONENTID 4
#define TRACE_MESSAGE_TIMESTAMP 8
#define TRACE_MESSAGE_SYSTEMINFO 32

EXTERN_C ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext,
                                          LPCGUID ControlGuid, ULONG GuidCount,
                                          PTRACE_GUID_REGISTRATION TraceGuidReg,
                                          LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                                          PTRACEHANDLE RegistrationHandle);
EXTERN_C ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);
EXTERN_C TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer);
EXTERN_C UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle);
EXTERN_C ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle);
// Declared without WINAPI because a variadic function needs the caller to pop its own arguments.
EXTERN_C ULONG TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                            USHORT MessageNumber, ...);
