// Text helpers; see cpltext.h.
#include "cpl/cpltext.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Each conversion is handed to vsnprintf on its own, except %ws, which
// copies UTF-16 text as it is.
void FormatList(WCHAR* out, size_t capacity, const char* format, va_list args) {
    // Returns without writing anything when the buffer has no room even for the terminator, so a
    // capacity of 0 leaves out untouched.
    if (out == nullptr || capacity == 0)
        return;
    size_t n = 0;
    auto put = [&](WCHAR c) {
        // One slot is always kept for the terminator, and later characters are dropped while
        // parsing goes on. With capacity 4, "abcdef" becomes "abc".
        if (n + 1 < capacity)
            out[n++] = c;
    };
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            // Narrow bytes are widened one by one through unsigned char, so bytes above 127 become
            // U+0080 to U+00FF rather than negative values.
            put((WCHAR)(unsigned char)*p);
            continue;
        }
        if (p[1] == 'w' && p[2] == 's') {
            // %ws consumes one argument. A null pointer adds nothing.
            p += 2;
            for (const WCHAR* s = va_arg(args, const WCHAR*); s != nullptr && *s != 0; ++s)
                put(*s);
            continue;
        }
        // One conversion: flags, width and length up to its letter.
        const char* end = p + 1;
        // A conversion with no letter before the end of the format stops formatting there, and the
        // text so far is terminated.
        while (*end != 0 && strchr("diouxXcspn%", *end) == nullptr)
            ++end;
        if (*end == 0)
            break;
        char spec[16];
        size_t len = (size_t)(end - p + 1);
        // A conversion of 16 characters or more also ends formatting.
        if (len >= sizeof(spec))
            break;
        memcpy(spec, p, len);
        spec[len] = 0;
        char text[256];
        switch (*end) {
        case '%':
            snprintf(text, sizeof(text), "%%");
            break;
        case 's':
            snprintf(text, sizeof(text), spec, va_arg(args, const char*));
            break;
        case 'p':
            snprintf(text, sizeof(text), spec, va_arg(args, void*));
            break;
        default:
            // The length prefix chooses how wide an argument va_arg reads, so that it matches what
            // snprintf expects: "ll" reads long long, one "l" reads long, and anything else reads
            // int.
            if (strstr(spec, "ll") != nullptr)
                snprintf(text, sizeof(text), spec, va_arg(args, long long));
            else if (strchr(spec, 'l') != nullptr)
                snprintf(text, sizeof(text), spec, va_arg(args, long));
            else
                snprintf(text, sizeof(text), spec, va_arg(args, int));
            break;
        }
        for (const char* t = text; *t != 0; ++t)
            put((WCHAR)(unsigned char)*t);
        // The loop's ++p then moves past the conversion letter.
        p = end;
    }
    out[n] = 0;
}

} // namespace

void FormatText(WCHAR* out, size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatList(out, capacity, format, args);
    va_end(args);
}

void DebugLine(const char* format, ...) {
    WCHAR line[1024];
    va_list args;
    va_start(args, format);
    FormatList(line, 1024, format, args);
    va_end(args);
    // Text beyond 1023 characters is cut before it reaches the debugger.
    OutputDebugStringW(line);
}

size_t TextLength(const WCHAR* text, size_t capacity) {
    size_t n = 0;
    while (text != nullptr && n < capacity && text[n] != 0)
        ++n;
    return n;
}
