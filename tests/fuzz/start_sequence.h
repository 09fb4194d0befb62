// The driver's whole start on one simulated device, as the adapter runs it when
// Windows starts the device, followed by what a client does first: the USB
// core layer's start-up and configuration, the audio-class model, data ranges,
// the vendor value, the filter description, clock and rate requests, volume
// and mute, and a format selection for each range offered.
#pragma once

#include <string>

#include <ntdef.h>

#include "fuzz_input.h"

namespace fuzz {

struct Outcome {
    NTSTATUS start = STATUS_SUCCESS;
    NTSTATUS configure = STATUS_SUCCESS;
    NTSTATUS filter = STATUS_SUCCESS;
    unsigned selections = 0; // format selections tried
    unsigned selectionsSucceeded = 0;
    std::string leak; // pool blocks, IRPs or device objects left behind; empty when none
};

Outcome RunStartSequence(const FuzzCase& c);

} // namespace fuzz
