// Text helpers of the control panel program: printf-style formatting of
// numbers and narrow strings into UTF-16 (%ws takes a UTF-16 string), and
// diagnostic lines to the debugger output, formatted into 1024 characters.
#pragma once

#include <windows.h>

#include <cstddef>

// Always terminated; what does not fit is cut.
void FormatText(WCHAR* out, size_t capacity, const char* format, ...);
void DebugLine(const char* format, ...);
// Characters before the terminator, at most capacity.
size_t TextLength(const WCHAR* text, size_t capacity);
