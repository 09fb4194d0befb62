// Rebuilds a simulated device from `lsusb -v` text: the descriptor bytes are
// re-encoded from the decoded fields, the strings come from the names lsusb
// printed beside their indexes, and the speed is inferred (see FORMAT.md).
// Text pasted from mail, forums and trackers is taken as it comes: no-break
// spaces, "> " quote markers, format=flowed wrapping, CRLF, tabs and lost
// indentation are undone before the fields are read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim/device_spec.h"

namespace sim {

enum class LsusbSpeed { Auto, Full, High };

struct LsusbOptions {
    // Which device of a dump that holds several: by idVendor:idProduct when
    // vendorId and productId are >= 0, else by position (text order); with
    // kAnyDevice the only device, or else the only one with an audio interface.
    static constexpr size_t kAnyDevice = static_cast<size_t>(-1);
    size_t device = kAnyDevice;
    int vendorId = -1;
    int productId = -1;
    int configurationValue = 1;  // first configuration with this bConfigurationValue...
    int configurationIndex = -1; // ...unless this is >= 0: the configuration at that position
    LsusbSpeed speed = LsusbSpeed::Auto;
};

// What the importer saw besides the device itself.
struct LsusbInfo {
    size_t deviceCount = 0;        // devices in the dump
    size_t chosenDevice = 0;       // its position in the dump
    size_t configurationCount = 0; // configurations of the chosen device
    size_t chosenConfiguration = 0;
    std::string speedReason;           // which rule decided the speed
    uint32_t descriptorSum = 0;        // sum of the rebuilt descriptors' lengths
    std::vector<std::string> warnings; // "line N: ..." for anything repaired or skipped
};

// Reads "VID:PID" (hex, e.g. "2e5a:0101") into the options; false when it is not that.
bool ParseVidPid(const std::string& text, LsusbOptions& options);

// A configuration-1 import of the only (audio) device of the dump.
bool ImportLsusb(const std::string& text, DeviceSpec& out, std::string& error);

bool ImportLsusb(const std::string& text, const LsusbOptions& options, DeviceSpec& out,
                 std::string& error, LsusbInfo* info = nullptr);

bool ImportLsusbFile(const std::string& path, const LsusbOptions& options, DeviceSpec& out,
                     std::string& error, LsusbInfo* info = nullptr);

} // namespace sim
