// The multimedia class scheduler (avrt.dll).
#pragma once

#include <windows.h>

EXTERN_C HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
EXTERN_C BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);
