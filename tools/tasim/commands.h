// The simulator's subcommands and their shared options.
#pragma once

#include <cstddef>
#include <string>

#include "sim/source/lsusb_import.h"

namespace tasim {

// A format for `inspect --format CH,BITS,RATE[,render|capture]`.
struct FormatRequest {
    unsigned channels = 0;
    unsigned bits = 0;
    unsigned rate = 0;
    bool capture = false;
    unsigned framesPerUrb = 0; // 0: the driver's default (4 render, 1 capture)
};

struct Options {
    std::string devicePath; // a fixture file; empty (with lsusbPath empty): the built-in device
    std::string lsusbPath;  // an `lsusb -v` dump instead of a fixture
    // Which device of the dump: counted from 0, or by VID:PID (lsusbVendor/lsusbProduct
    // >= 0); by default the only one, or the only one with an audio interface.
    size_t lsusbDevice = sim::LsusbOptions::kAnyDevice;
    int lsusbVendor = -1;
    int lsusbProduct = -1;
    int lsusbConfiguration = 1;       // bConfigurationValue to import
    int lsusbConfigurationIndex = -1; // >= 0: the configuration at that position instead
    sim::LsusbSpeed lsusbSpeed = sim::LsusbSpeed::Auto;
    bool verbose = false; // print the driver's trace lines
    bool json = false;    // inspect: one JSON document instead of the text report
    bool formatGiven = false;
    FormatRequest format;
};

// Each returns the process exit status.
int RunShow(const Options& options);
int RunInspect(const Options& options);

} // namespace tasim
