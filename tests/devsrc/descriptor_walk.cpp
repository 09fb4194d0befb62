/*
 * Walks a configuration descriptor set by each descriptor's bLength, recording offset, length,
 * type and third byte, and counting interfaces, alternate settings and endpoints. Inconsistencies
 * are collected as problem strings rather than thrown, and the walk goes on past most of them;
 * only a broken length chain ends it early. NthDescriptor cuts one descriptor back out of the
 * buffer by the offsets recorded here, so it must be given the Walk made from that same buffer.
 */
#include "descriptor_walk.h"

namespace devsrc_test {

Walk WalkConfiguration(const std::vector<uint8_t>& config) {
    Walk w;
    // Only a leading descriptor with bLength 9 and type 2 is accepted; anything else returns a
    // walk with one problem, no descriptors and totalLength 0.
    if (config.size() < 9 || config[0] != 9 || config[1] != 2) {
        w.problems.push_back("no 9-byte configuration descriptor at the start");
        return w;
    }
    // Little-endian: bytes 0x98 0x01 give 0x0198.
    w.totalLength = static_cast<uint16_t>(config[2] | (config[3] << 8));
    const uint8_t numInterfaces = config[4];
    size_t pos = 0;
    // Stays -1 until the first interface descriptor, so closeInterface skips its check and an
    // earlier endpoint is reported as having no interface.
    int expectEndpoints = -1; // of the current interface descriptor
    int seenEndpoints = 0;
    size_t interfaceOffset = 0;
    auto closeInterface = [&]() {
        if (expectEndpoints >= 0 && seenEndpoints != expectEndpoints)
            w.problems.push_back("interface at offset " + std::to_string(interfaceOffset) +
                                 " declares " + std::to_string(expectEndpoints) +
                                 " endpoints, has " + std::to_string(seenEndpoints));
    };
    while (pos < config.size()) {
        if (config.size() - pos < 2) {
            w.problems.push_back("stray byte at offset " + std::to_string(pos));
            break;
        }
        uint8_t len = config[pos];
        // A bLength of 0 or 1 would never advance pos, and one running past the end could not be
        // cut out later, so both end the walk.
        if (len < 2 || len > config.size() - pos) {
            w.problems.push_back("bLength " + std::to_string(len) + " at offset " +
                                 std::to_string(pos) + " does not fit");
            break;
        }
        WalkedDescriptor d;
        d.offset = pos;
        d.length = len;
        d.type = config[pos + 1];
        d.subtype = len > 2 ? config[pos + 2] : 0;
        w.descriptors.push_back(d);
        // Interface descriptors shorter than 9 bytes are only recorded; in a full one byte 2 is
        // the interface number, byte 3 the alternate setting and byte 4 the endpoint count.
        if (d.type == 4 && len >= 9) {
            closeInterface();
            interfaceOffset = pos;
            expectEndpoints = config[pos + 4];
            seenEndpoints = 0;
            // A set per interface number, so alternate settings 0 to 3 of interface 1 count once
            // against bNumInterfaces.
            w.alternates[config[pos + 2]].insert(config[pos + 3]);
        } else if (d.type == 5) {
            ++seenEndpoints;
            ++w.endpoints;
            if (expectEndpoints < 0)
                w.problems.push_back("endpoint before any interface at offset " +
                                     std::to_string(pos));
        }
        w.sum += len;
        pos += len;
    }
    // The last interface has no following interface descriptor to close it.
    closeInterface();
    if (w.sum != w.totalLength)
        w.problems.push_back("wTotalLength " + std::to_string(w.totalLength) + " but the sum is " +
                             std::to_string(w.sum));
    if (w.alternates.size() != numInterfaces)
        w.problems.push_back("bNumInterfaces " + std::to_string(numInterfaces) + " but " +
                             std::to_string(w.alternates.size()) + " interface numbers");
    return w;
}

std::vector<uint8_t> NthDescriptor(const std::vector<uint8_t>& config, const Walk& walk,
                                   uint8_t type, int subtype, size_t n) {
    for (const WalkedDescriptor& d : walk.descriptors) {
        if (d.type != type || (subtype >= 0 && d.subtype != subtype))
            continue;
        // n counts down over matching descriptors only, so n = 0 returns the first match.
        if (n-- == 0)
            return std::vector<uint8_t>(config.begin() + d.offset,
                                        config.begin() + d.offset + d.length);
    }
    return {};
}

} // namespace devsrc_test
