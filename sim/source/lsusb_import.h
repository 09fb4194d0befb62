// Rebuilds a simulated device from `lsusb -v` text: the descriptor bytes are
// re-encoded from the decoded fields, the strings come from the names lsusb
// printed beside their indexes, and the speed is inferred (see FORMAT.md).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim/device_spec.h"

namespace sim {

enum class LsusbSpeed { Auto, Full, High };

struct LsusbOptions {
    size_t device = 0;           // which device of a multi-device dump, in text order
    int configurationValue = 1;  // first configuration with this bConfigurationValue...
    int configurationIndex = -1; // ...unless this is >= 0: the configuration at that position
    LsusbSpeed speed = LsusbSpeed::Auto;
};

// What the importer saw besides the device itself.
struct LsusbInfo {
    size_t deviceCount = 0;        // devices in the dump
    size_t configurationCount = 0; // configurations of the chosen device
    size_t chosenConfiguration = 0;
    std::string speedReason;           // which rule decided the speed
    uint32_t descriptorSum = 0;        // sum of the rebuilt descriptors' lengths
    std::vector<std::string> warnings; // "line N: ..." for anything repaired or skipped
};

// A first-device, configuration-1 import.
bool ImportLsusb(const std::string& text, DeviceSpec& out, std::string& error);

bool ImportLsusb(const std::string& text, const LsusbOptions& options, DeviceSpec& out,
                 std::string& error, LsusbInfo* info = nullptr);

bool ImportLsusbFile(const std::string& path, const LsusbOptions& options, DeviceSpec& out,
                     std::string& error, LsusbInfo* info = nullptr);

} // namespace sim
