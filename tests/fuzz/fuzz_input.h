// The descriptor fuzzer's input: a simulated device (descriptors, strings,
// class-control behaviour, scripted replies) and control-request faults, kept
// as a list of tagged records so a mutator can change one part of the device
// while the rest stays whole.
//
// Layout: one flags byte (bit 0 high speed, bit 1 the endpoint rate answered
// without a control), then records of [tag][length, 2 bytes LE][payload]. A
// record cut short by the end of the input keeps what is there; unknown tags
// are skipped. Every input decodes to some device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/device_spec.h"
#include "sim/usb/usb_device.h"

namespace fuzz {

enum Tag : uint8_t {
    kDeviceDescriptor = 0x01,
    kConfiguration = 0x02,
    kString = 0x03,      // [index][UTF-16LE text]
    kLanguageIds = 0x04, // LANGIDs, 2 bytes each
    kClock = 0x05,       // [id][valid][current u32][subranges of min, max, res u32]
    kVolume = 0x06,      // [unit][min][max][res][current], 2 bytes each
    kSelectorPin = 0x07, // [pin]
    kFault = 0x08,       // [nth][action][short length][times]
    // [bmRequestType][bRequest][wValue u16][wIndex u16][match mask][data]; mask bits
    // 0-3 match the four fields, bit 4 makes it string descriptor wValue's low byte.
    kReply = 0x09,
    kEndpointReadBack = 0x0A, // u32
};

struct Record {
    uint8_t tag = 0;
    std::vector<uint8_t> payload;
};

struct RecordSet {
    uint8_t flags = 0;
    std::vector<Record> records;
};

// What one input stands for.
struct FuzzCase {
    sim::DeviceSpec spec;
    std::vector<sim::FaultRule> faults;
};

RecordSet ParseRecords(const uint8_t* data, size_t size);
std::vector<uint8_t> SerializeRecords(const RecordSet& set);

FuzzCase Decode(const uint8_t* data, size_t size);
// A device as an input (faults none): seeds come from fixtures and lsusb dumps.
std::vector<uint8_t> Encode(const sim::DeviceSpec& spec);

// Structure-aware mutation: changes one descriptor of the configuration (its
// bytes, its length, its place, a copy of another), a behaviour record, or
// adds or drops a fault or scripted reply; wTotalLength is usually kept
// consistent so the input gets past the core layer. `mutate` is the fuzzer's
// own byte mutator (data, size, max size) → new size. Returns the new size,
// at most maxSize.
using ByteMutator = size_t (*)(uint8_t* data, size_t size, size_t maxSize);
size_t Mutate(uint8_t* data, size_t size, size_t maxSize, unsigned seed, ByteMutator mutate);
// Splices a run of configuration descriptors of `other` into a copy of `data`.
size_t CrossOver(const uint8_t* data, size_t size, const uint8_t* other, size_t otherSize,
                 uint8_t* out, size_t maxOutSize, unsigned seed);

// Splits a configuration descriptor set at the descriptors' bLength bytes; a
// length that does not fit leaves the rest as one last piece.
std::vector<std::vector<uint8_t>> SplitDescriptors(const std::vector<uint8_t>& config);

} // namespace fuzz
