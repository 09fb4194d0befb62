// The checks of the probes that run the Windows deliverables under Wine: each
// failed check prints what was compared and the probe ends with exit code 1.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace probe {

inline int& Failures() {
    static int failures = 0;
    return failures;
}

inline bool Check(bool ok, const char* format, ...) {
    if (!ok) {
        ++Failures();
        va_list args;
        va_start(args, format);
        fputs("FAILED: ", stdout);
        vprintf(format, args);
        fputs("\n", stdout);
        va_end(args);
        fflush(stdout);
    }
    return ok;
}

inline std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += (c >= 0x20 && c < 0x7F) ? (char)c : (c == '\r' ? '|' : (c == '\n' ? '/' : '?'));
    return out;
}

inline std::wstring Widen(const char* text) {
    std::wstring out;
    for (; *text != 0; ++text)
        out += (wchar_t)(unsigned char)*text;
    return out;
}

inline int Finish(const char* what) {
    printf("%s: %s\n", what, Failures() == 0 ? "ok" : "FAILED");
    fflush(stdout);
    return Failures() == 0 ? 0 : 1;
}

// Wine runs outside the simulated clock: a wait on another process or thread
// under Wine can only be bounded in wall time. The bound is generous; the
// condition ends the wait as soon as it holds.
template <typename Condition> bool WaitFor(Condition condition, DWORD boundMs = 60000) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (condition())
            return true;
        if (GetTickCount64() - start > boundMs)
            return false;
        Sleep(20);
    }
}

} // namespace probe
