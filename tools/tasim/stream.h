// `tasim stream`: plays a signal or a WAV file through the adapter to a
// simulated device and records its capture; see stream.cpp for the options.
#pragma once

#include "sim/stack/session.h"

#include <cstdio>

namespace tasim {

// argv holds the arguments after "stream". Returns the exit status: 0 when the
// run happened, the device received exactly what was sent and nothing went
// wrong on the way (see StreamExitStatus), 1 on a usage or file error, 2 when
// the run failed, was not exact or had a problem --allow does not let pass.
int RunStream(int argc, char** argv);

// The exit status of a run that happened: 0 when nothing is wrong beyond what
// `allowed` lets pass, else 2 with one "Problem:" line per problem on `out`.
int StreamExitStatus(const sim::StreamReport& report, const sim::AllowedProblems& allowed,
                     FILE* out);

} // namespace tasim
