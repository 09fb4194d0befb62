// The length of a soak run: TA_SOAK_SECONDS (1 s to a day), else an hour. The
// test command runs five minutes, scripts/soak.sh the hour.
#pragma once

#include <cstdlib>

namespace testsupport {

inline double SoakSeconds() {
    const char* text = std::getenv("TA_SOAK_SECONDS");
    if (text == nullptr)
        return 3600.0;
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    return (end != text && seconds >= 1 && seconds <= 24 * 3600) ? seconds : 3600.0;
}

} // namespace testsupport
