// The simulator's subcommands and their shared options.
#pragma once

#include <string>

namespace tasim {

struct Options {
    std::string devicePath; // empty: the built-in device
    bool verbose = false;   // print the driver's trace lines
};

// Each returns the process exit status.
int RunShow(const Options& options);

} // namespace tasim
