// `tasim stream`: plays a signal or a WAV file through the adapter to a
// simulated device and records its capture; see stream.cpp for the options.
#pragma once

namespace tasim {

// argv holds the arguments after "stream". Returns the exit status: 0 when the
// run happened and the device received exactly what was sent, 1 on a usage or
// file error, 2 when the run failed or was not exact.
int RunStream(int argc, char** argv);

} // namespace tasim
