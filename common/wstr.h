// Wide (UTF-16) string literals that build on Windows and on the test platform.
// Windows: wchar_t is UTF-16 and WCHAR is wchar_t, so WSTR("x") is L"x".
// The test platform: wchar_t is 32 bits, WCHAR is char16_t, so WSTR("x") is u"x".
#pragma once

#ifdef _WIN32
#define WSTR_(s) L##s
#else
#define WSTR_(s) u##s
#endif
#define WSTR(s) WSTR_(s)
