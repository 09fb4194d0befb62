// Devices the streaming harness and the simulator's stream mode offer without a
// fixture file: class 2.0 DACs with a line input, built in code.
#pragma once

#include "sim/device_spec.h"

#include <string>
#include <vector>

namespace sim {

// A class 2.0 stereo DAC with a stereo line input: render alternate 1 carries
// 24 bits in 4-byte slots, alternate 2 16 bits in 2-byte slots; capture 24 bits
// in 4-byte slots. `explicitFeedback` makes the render endpoint asynchronous
// with a feedback endpoint; otherwise it is adaptive and paced by the host's
// per-rate pattern. Rates: 44.1, 48, 88.2 and 96 kHz (and 176.4, 192 kHz at
// high speed).
DeviceSpec MakeStreamDevice(bool highSpeed, bool explicitFeedback);

// Built-in devices by name: "dac-hs-async" (the default), "dac-hs-adaptive",
// "dac-fs-async", "dac-fs-adaptive".
bool FindStreamDevice(const std::string& name, DeviceSpec& out);
std::vector<std::string> StreamDeviceNames();

} // namespace sim
