// Test-side walker over a configuration descriptor set: checks that the bytes
// hang together (lengths, wTotalLength, interface and endpoint counts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace devsrc_test {

struct WalkedDescriptor {
    size_t offset = 0;
    uint8_t length = 0;
    uint8_t type = 0;
    uint8_t subtype = 0; // third byte when present
};

struct Walk {
    std::vector<std::string> problems; // empty when self-consistent
    uint16_t totalLength = 0;          // as the configuration header says
    size_t sum = 0;                    // of every descriptor's bLength
    std::vector<WalkedDescriptor> descriptors;
    std::map<uint8_t, std::set<uint8_t>> alternates; // interface number -> alternate settings
    size_t endpoints = 0;
};

Walk WalkConfiguration(const std::vector<uint8_t>& config);

// Bytes of the i-th descriptor of `type` (and `subtype` when >= 0), empty if absent.
std::vector<uint8_t> NthDescriptor(const std::vector<uint8_t>& config, const Walk& walk,
                                   uint8_t type, int subtype, size_t n);

} // namespace devsrc_test
