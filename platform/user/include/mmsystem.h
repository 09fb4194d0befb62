// The multimedia timer's millisecond clock (winmm.dll).
#pragma once

#include <windows.h>

EXTERN_C DWORD WINAPI timeGetTime(void);
