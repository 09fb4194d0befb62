// `tasim stream`: plays a signal or a WAV file through the audio engine, the
// port and the wave miniport to a simulated device and records its capture.
#pragma once

#include "sim/harness/stream_run.h"
#include "tasim/commands.h"

#include <cstdio>

namespace tasim {

// The exit status of a run that happened: 0 when nothing is wrong beyond what
// `allowed` lets pass, else 2 with one "Problem:" line per problem on `out`.
int StreamExitStatus(const sim::StreamReport& report, const sim::AllowedProblems& allowed,
                     FILE* out);

} // namespace tasim
