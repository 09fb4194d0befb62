// Diagnostic lines of the device list through OutputDebugStringW, formatted
// into 1024 characters. The format is narrow; %ws takes a UTF-16 string,
// %ld a 32-bit value, %p a pointer, %s a narrow string.
#pragma once

#include <windows.h>

// Which lines are written: 0x02 errors, 0x08 entry and exit, 0x10 the
// active-list dump. A build setting (the ASIO driver ships with 7).
#ifndef TA_DEVINFO_TRACE_MASK
#define TA_DEVINFO_TRACE_MASK 7
#endif

void DevInfoTrace(ULONG bit, const char* format, ...);
