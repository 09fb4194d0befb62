// Event tracing providers of user mode (advapi32): registration, enabling
// callbacks from trace sessions, and events written as strings.
#pragma once

#include <windows.h>

typedef ULONGLONG REGHANDLE, *PREGHANDLE;

typedef struct _EVENT_FILTER_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Type;
} EVENT_FILTER_DESCRIPTOR, *PEVENT_FILTER_DESCRIPTOR;

typedef void(WINAPI* PENABLECALLBACK)(LPCGUID SourceId, ULONG IsEnabled, UCHAR Level,
                                      ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword,
                                      PEVENT_FILTER_DESCRIPTOR FilterData, PVOID CallbackContext);

EXTERN_C ULONG WINAPI EventRegister(LPCGUID ProviderId, PENABLECALLBACK EnableCallback,
                                    PVOID CallbackContext, PREGHANDLE RegHandle);
EXTERN_C ULONG WINAPI EventUnregister(REGHANDLE RegHandle);
EXTERN_C ULONG WINAPI EventWriteString(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword,
                                       PCWSTR String);
