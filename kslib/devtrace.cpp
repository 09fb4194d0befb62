// Diagnostic lines of the device list; see devtrace.h.
#include "kslib/devtrace.h"

#include <cstdarg>
#include <cstdio>

// Formats only %ws, %ld, %p, %s and %% into a wide line for the debugger; any other conversion
// character is dropped with its argument unread.
void DevInfoTrace(ULONG bit, const char* format, ...) {
    if ((TA_DEVINFO_TRACE_MASK & bit) == 0)
        return;
    WCHAR line[1024];
    size_t n = 0;
    // Keeps one slot for the terminator, so longer output is cut at 1023 characters.
    auto put = [&](WCHAR c) {
        if (n + 1 < 1024)
            line[n++] = c;
    };
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            put((WCHAR)(unsigned char)*p);
            continue;
        }
        ++p;
        if (p[0] == 'w' && p[1] == 's') {
            // Two-letter conversions advance p once more here, and the loop's ++p passes the
            // second letter.
            ++p;
            const WCHAR* s = va_arg(args, const WCHAR*);
            for (; s != nullptr && *s != 0; ++s)
                put(*s);
        } else if (p[0] == 'l' && p[1] == 'd') {
            ++p;
            char text[16];
            snprintf(text, sizeof(text), "%ld", (long)va_arg(args, int)); // a 32-bit value
            for (const char* t = text; *t != 0; ++t)
                put((WCHAR)*t);
        } else if (*p == 'p') {
            char text[24];
            snprintf(text, sizeof(text), "%p", va_arg(args, void*));
            for (const char* t = text; *t != 0; ++t)
                put((WCHAR)*t);
        } else if (*p == 's') {
            for (const char* t = va_arg(args, const char*); t != nullptr && *t != 0; ++t)
                put((WCHAR)(unsigned char)*t);
        } else if (*p == '%') {
            put((WCHAR)'%');
        } else if (*p == 0) {
            // A trailing % stops here instead of stepping past the terminator.
            break;
        }
    }
    va_end(args);
    line[n] = 0;
    OutputDebugStringW(line);
}
