// Shared pieces of the ASIO end-to-end tests: devices, counts of what a run
// may leave behind, and the most-significant-bytes rule for building what a
// device or client must see.
#pragma once

#include "asio_client.h"

#include "sim/harness/devices.h"
#include "tests/support/fixtures.h"

#include <pc/pctest.h>
#include <plat/kernel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace asiotest {

inline sim::DeviceSpec Load(const std::string& name) {
    sim::DeviceSpec spec;
    if (sim::FindStreamDevice(name, spec))
        return spec;
    return ta_test::LoadFixtureSpec(name);
}

// What the mapped memory and the event may leave behind.
struct Counts {
    SIZE_T usba, mappings, mdls, objects, handles, ksHandles;
    static Counts Now() {
        return {plat_pool_live_count(plat_tag("USBA")),
                plat_user_mapping_count(),
                plat_mdl_live_count(),
                plat_object_live_count(),
                plat_handle_live_count(),
                pc::KsOpenHandles()};
    }
    std::string Describe() const {
        return "pool USBA " + std::to_string(usba) + ", user mappings " + std::to_string(mappings) +
               ", MDLs " + std::to_string(mdls) + ", objects " + std::to_string(objects) +
               ", handles " + std::to_string(handles) + ", KS handles " + std::to_string(ksHandles);
    }
    bool operator==(const Counts& o) const {
        return usba == o.usba && mappings == o.mappings && mdls == o.mdls && objects == o.objects &&
               handles == o.handles && ksHandles == o.ksHandles;
    }
};

// One sample moved between widths keeping its most significant bytes: the
// low-order bytes are dropped or filled with zeros.
inline void MoveMsb(const uint8_t* from, uint32_t fromBytes, uint8_t* to, uint32_t toBytes) {
    if (toBytes <= fromBytes) {
        memcpy(to, from + (fromBytes - toBytes), toBytes);
    } else {
        memset(to, 0, toBytes - fromBytes);
        memcpy(to + (toBytes - fromBytes), from, fromBytes);
    }
}

// A reproducible non-trivial byte for (sample index, channel, byte).
inline uint8_t NoiseByte(uint64_t index, uint32_t channel, uint32_t byte) {
    uint64_t x =
        index * 0x9E3779B97F4A7C15ull + channel * 0xBF58476D1CE4E5B9ull + byte * 0x94D049BB;
    x ^= x >> 29;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return (uint8_t)x;
}

} // namespace asiotest
