/*
 * Converts fuzzer bytes to and from a FuzzCase and supplies structure-aware mutation and crossover
 * over the same format. An input is one flags byte followed by tagged records, each a tag byte, a
 * little-endian 16-bit length and a payload. ParseRecords and SerializeRecords move between bytes
 * and a RecordSet, Decode turns the records into a device spec plus fault rules, and Encode writes
 * a spec back. Mutate and CrossOver parse the input, edit records (mostly the configuration, cut
 * into descriptors by SplitDescriptors) and serialize again, so every path keeps the record
 * format. Apart from the fuzzer's own byte mutator, all choices come from an mt19937 seeded with
 * the given seed.
 */
#include "fuzz_input.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace fuzz {
namespace {

// Bytes past the end count as zero, so Le({0x34}, 0, 2) is 0x0034 and short payloads decode
// without separate bounds checks.
uint32_t Le(const std::vector<uint8_t>& p, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes && at + i < p.size(); ++i)
        v |= static_cast<uint32_t>(p[at + i]) << (8 * i);
    return v;
}

void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Overwrites in place; bytes that would fall past the end are dropped rather than appended.
void SetLe(std::vector<uint8_t>& out, size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes && at + i < out.size(); ++i)
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Indexed by a fault record's second byte modulo 4.
const sim::FaultAction kActions[] = {sim::FaultAction::Stall, sim::FaultAction::ShortTransfer,
                                     sim::FaultAction::Fail, sim::FaultAction::RemoveDevice};

} // namespace

// Any byte string parses: a missing or one-byte length is read as far as bytes remain, then
// clipped to what is left. For example 01 02 03 00 AA BB gives flags 01 and one record with tag 02
// whose length 3 is cut to the two bytes AA BB. Empty input gives flags 0 and no records.
RecordSet ParseRecords(const uint8_t* data, size_t size) {
    RecordSet set;
    if (size == 0)
        return set;
    set.flags = data[0];
    size_t pos = 1;
    while (pos < size) {
        Record r;
        r.tag = data[pos++];
        size_t length = 0;
        if (pos < size)
            length = data[pos++];
        if (pos < size)
            length |= static_cast<size_t>(data[pos++]) << 8;
        length = std::min(length, size - pos);
        r.payload.assign(data + pos, data + pos + length);
        pos += length;
        set.records.push_back(std::move(r));
    }
    return set;
}

std::vector<uint8_t> SerializeRecords(const RecordSet& set) {
    std::vector<uint8_t> out;
    out.push_back(set.flags);
    for (const Record& r : set.records) {
        // Payloads above 0xFFFF are cut so the 16-bit length stays true and ParseRecords reads the
        // same records back.
        size_t length = std::min<size_t>(r.payload.size(), 0xFFFF);
        out.push_back(r.tag);
        PutLe(out, static_cast<uint32_t>(length), 2);
        out.insert(out.end(), r.payload.begin(), r.payload.begin() + length);
    }
    return out;
}

// Records are applied in order, so a later device descriptor, configuration, string of the same
// index, selector pin or read-back record replaces an earlier one, while clocks, volumes, faults
// and replies accumulate; unknown tags are ignored.
FuzzCase Decode(const uint8_t* data, size_t size) {
    FuzzCase c;
    RecordSet set = ParseRecords(data, size);
    sim::DeviceSpec& spec = c.spec;
    spec.name = "fuzz";
    // Flag bit 0 selects high speed and bit 1 the endpoint rate answered without a control; other
    // bits have no effect.
    spec.highSpeed = (set.flags & 1) != 0;
    spec.behaviour.endpointRateWithoutControl = (set.flags & 2) != 0;
    bool languages = false;
    for (const Record& r : set.records) {
        const std::vector<uint8_t>& p = r.payload;
        switch (r.tag) {
        case kDeviceDescriptor:
            spec.deviceDescriptor = p;
            break;
        case kConfiguration:
            spec.configuration = p;
            break;
        case kString: {
            // Byte 0 is the string index and index 0 is skipped; the rest is UTF-16LE, with an odd
            // trailing byte dropped.
            if (p.empty() || p[0] == 0)
                break;
            std::u16string text;
            for (size_t i = 1; i + 1 < p.size(); i += 2)
                text.push_back(static_cast<char16_t>(Le(p, i, 2)));
            spec.strings[p[0]] = text;
            break;
        }
        case kLanguageIds:
            // The first language record replaces the list the spec starts with, and later ones
            // append to it.
            if (!languages)
                spec.languageIds.clear();
            languages = true;
            for (size_t i = 0; i + 1 < p.size(); i += 2)
                spec.languageIds.push_back(static_cast<uint16_t>(Le(p, i, 2)));
            break;
        case kClock: {
            if (p.empty())
                break;
            sim::ClockBehaviour clock;
            clock.id = p[0];
            // A clock with only an id byte is valid; otherwise bit 0 of byte 1 decides. The
            // current rate is bytes 2 to 5 and each full 12-byte min/max/res triple from byte 6 is
            // a range, so a 19-byte payload gives one range and ignores byte 18.
            clock.valid = p.size() < 2 || (p[1] & 1) != 0;
            clock.current = Le(p, 2, 4);
            for (size_t at = 6; at + 12 <= p.size(); at += 12)
                clock.ranges.push_back({Le(p, at, 4), Le(p, at + 4, 4), Le(p, at + 8, 4)});
            spec.behaviour.clocks.push_back(clock);
            break;
        }
        case kVolume: {
            if (p.empty())
                break;
            sim::VolumeBehaviour v;
            v.unitId = p[0];
            // Four signed 16-bit values from byte 1; missing bytes read as zero.
            v.min = static_cast<int16_t>(Le(p, 1, 2));
            v.max = static_cast<int16_t>(Le(p, 3, 2));
            v.res = static_cast<int16_t>(Le(p, 5, 2));
            v.current = static_cast<int16_t>(Le(p, 7, 2));
            spec.behaviour.volumes.push_back(v);
            break;
        }
        case kSelectorPin:
            if (!p.empty())
                spec.behaviour.selectorPin = p[0];
            break;
        case kFault: {
            // A fault needs a nonzero request number in byte 0; action, short length and repeat
            // count (1 to 7, with 0 read as 1) take fallback values when their bytes are missing.
            if (p.empty() || p[0] == 0)
                break;
            sim::FaultRule f;
            f.nth = p[0];
            f.action = kActions[(p.size() > 1 ? p[1] : 0) % 4];
            f.shortLength = p.size() > 2 ? p[2] : 0;
            f.times = p.size() > 3 ? std::max(1, p[3] & 7) : 1;
            c.faults.push_back(f);
            break;
        }
        case kReply: {
            // Bytes 0 to 5 are the setup fields, byte 6 is a mask of which of them must match
            // (bits 0 to 3), and reply data starts at byte 7.
            if (p.size() < 7)
                break;
            sim::ScriptedReply reply;
            uint8_t mask = p[6];
            if (mask & 1)
                reply.bmRequestType = p[0];
            if (mask & 2)
                reply.bRequest = p[1];
            if (mask & 4)
                reply.wValue = static_cast<uint16_t>(Le(p, 2, 2));
            if (mask & 8)
                reply.wIndex = static_cast<uint16_t>(Le(p, 4, 2));
            if (mask & 0x10) {
                // A string descriptor as the device sends it, bLength and all
                // (the other standard replies come from the descriptor records).
                reply.bmRequestType = 0x80;
                reply.bRequest = 0x06;
                reply.wValue = static_cast<uint16_t>(0x0300 | p[2]);
                // wIndex is cleared even when mask bit 3 had set it.
                reply.wIndex.reset();
            } else if (!reply.bmRequestType || (*reply.bmRequestType & 0x60) == 0) {
                // A missing or standard request type becomes a class request by setting bit 5,
                // e.g. 0x80 becomes 0xA0, so only mask bit 0x10 can script a standard reply.
                reply.bmRequestType = static_cast<uint8_t>(p[0] | 0x20);
            }
            reply.data.assign(p.begin() + 7, p.end());
            spec.behaviour.replies.push_back(reply);
            break;
        }
        case kEndpointReadBack:
            spec.behaviour.endpointRateReadBack = Le(p, 0, 4);
            break;
        default:
            break;
        }
    }
    return c;
}

// Writes the fields Decode reads back; the name, faults and scripted replies are not written, and
// a language list of exactly 0x0409, selector pin 1 and a read-back rate of 0 produce no record.
std::vector<uint8_t> Encode(const sim::DeviceSpec& spec) {
    RecordSet set;
    set.flags = static_cast<uint8_t>((spec.highSpeed ? 1 : 0) |
                                     (spec.behaviour.endpointRateWithoutControl ? 2 : 0));
    set.records.push_back({kDeviceDescriptor, spec.deviceDescriptor});
    set.records.push_back({kConfiguration, spec.configuration});
    if (spec.languageIds != std::vector<uint16_t>{0x0409}) {
        Record r{kLanguageIds, {}};
        for (uint16_t id : spec.languageIds)
            PutLe(r.payload, id, 2);
        set.records.push_back(r);
    }
    for (const auto& [index, text] : spec.strings) {
        Record r{kString, {index}};
        for (char16_t ch : text)
            PutLe(r.payload, ch, 2);
        set.records.push_back(r);
    }
    for (const sim::ClockBehaviour& clock : spec.behaviour.clocks) {
        Record r{kClock, {clock.id, static_cast<uint8_t>(clock.valid ? 1 : 0)}};
        PutLe(r.payload, clock.current, 4);
        for (const sim::RangeTriple& t : clock.ranges) {
            PutLe(r.payload, static_cast<uint32_t>(t.min), 4);
            PutLe(r.payload, static_cast<uint32_t>(t.max), 4);
            PutLe(r.payload, static_cast<uint32_t>(t.res), 4);
        }
        set.records.push_back(r);
    }
    for (const sim::VolumeBehaviour& v : spec.behaviour.volumes) {
        Record r{kVolume, {v.unitId}};
        for (int16_t value : {v.min, v.max, v.res, v.current})
            PutLe(r.payload, static_cast<uint16_t>(value), 2);
        set.records.push_back(r);
    }
    if (spec.behaviour.selectorPin != 1)
        set.records.push_back({kSelectorPin, {spec.behaviour.selectorPin}});
    if (spec.behaviour.endpointRateReadBack) {
        Record r{kEndpointReadBack, {}};
        PutLe(r.payload, spec.behaviour.endpointRateReadBack, 4);
        set.records.push_back(r);
    }
    return SerializeRecords(set);
}

// Cuts a descriptor stream at each bLength. A bLength under 2, or one running past the end, makes
// the rest of the buffer a single piece, so pieces are never empty and joining them gives the
// input back: a nine-byte descriptor followed by 00 05 yields that descriptor and the piece 00 05.
std::vector<std::vector<uint8_t>> SplitDescriptors(const std::vector<uint8_t>& config) {
    std::vector<std::vector<uint8_t>> pieces;
    size_t pos = 0;
    while (pos < config.size()) {
        size_t length = config[pos];
        if (length < 2 || pos + length > config.size())
            length = config.size() - pos;
        pieces.emplace_back(config.begin() + pos, config.begin() + pos + length);
        pos += length;
    }
    return pieces;
}

namespace {

// Concatenates pieces in order, undoing SplitDescriptors.
std::vector<uint8_t> JoinDescriptors(const std::vector<std::vector<uint8_t>>& pieces) {
    std::vector<uint8_t> out;
    for (const auto& p : pieces)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The configuration header's wTotalLength made to match what follows it.
void FixTotalLength(std::vector<uint8_t>& config) {
    if (config.size() >= 4)
        SetLe(config, 2, static_cast<uint32_t>(config.size()), 2);
}

// Returns the first record with the tag, or null; the pointer stays usable only while the record
// vector is not resized.
Record* FindRecord(RecordSet& set, uint8_t tag) {
    for (Record& r : set.records)
        if (r.tag == tag)
            return &r;
    return nullptr;
}

// Bytes device descriptors are made of, and values that sit on boundaries.
const uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                0x0B, 0x0C, 0x0D, 0x20, 0x24, 0x25, 0x7F, 0x80, 0x81, 0xFE, 0xFF};

// Runs the fuzzer's byte mutator over one buffer, bounded by `room`.
void MutateBytes(std::vector<uint8_t>& bytes, size_t room, ByteMutator mutate) {
    size_t size = bytes.size();
    // The buffer gets `room` bytes to grow into; an empty one first gets a zero byte because the
    // mutator is handed a size of at least 1, e.g. size 0 and room 8 pass size 1 and maximum 9.
    bytes.resize(std::max<size_t>(size, 1) + room);
    if (size == 0)
        bytes[0] = 0;
    size_t n = mutate(bytes.data(), std::max<size_t>(size, 1), bytes.size());
    // The result never exceeds the buffer, even if the mutator reports more.
    bytes.resize(std::min(n, bytes.size()));
}

// Returns false, leaving the set unchanged, when there is no configuration record or its payload
// is empty. Otherwise one of eight edits runs; cases 0 and 1 share the byte mutation, so it is
// chosen a quarter of the time.
bool MutateConfiguration(RecordSet& set, std::mt19937& rng, ByteMutator mutate) {
    Record* config = FindRecord(set, kConfiguration);
    if (!config)
        return false;
    std::vector<std::vector<uint8_t>> pieces = SplitDescriptors(config->payload);
    if (pieces.empty())
        return false;
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // The configuration descriptor itself stays first most of the time.
    size_t first = pieces.size() > 1 ? 1 : 0;
    // i ranges over the pieces after the first, or is 0 when there is only one piece.
    size_t i = first + pick(pieces.size() - first);
    switch (pick(8)) {
    case 0:
    case 1: { // the bytes of one descriptor, its length byte kept as it was
        std::vector<uint8_t>& d = pieces[i];
        uint8_t length = d[0];
        MutateBytes(d, 8, mutate);
        // Three times in four bLength follows the new size, stored modulo 256; otherwise the old
        // value is restored so it disagrees with the bytes.
        if (!d.empty() && rng() % 4 != 0)
            d[0] = static_cast<uint8_t>(d.size());
        else if (!d.empty())
            d[0] = length;
        break;
    }
    case 2: { // one field set to a boundary value
        std::vector<uint8_t>& d = pieces[i];
        // Pieces are never empty, so pick always gets a nonzero count.
        size_t at = pick(d.size());
        d[at] = kInteresting[pick(sizeof(kInteresting))];
        break;
    }
    case 3: // drop a descriptor
        if (pieces.size() > 1)
            pieces.erase(pieces.begin() + i);
        break;
    case 4: { // a copy of one descriptor somewhere else
        std::vector<uint8_t> copy = pieces[i];
        // The copy can land anywhere from `first` up to and including the end.
        pieces.insert(pieces.begin() + first + pick(pieces.size() - first + 1), copy);
        break;
    }
    case 5: { // two descriptors change places
        size_t j = first + pick(pieces.size() - first);
        // j may equal i, in which case nothing changes.
        std::swap(pieces[i], pieces[j]);
        break;
    }
    case 6: { // bLength disagrees with the bytes: longer, shorter or zero
        std::vector<uint8_t>& d = pieces[i];
        // One time in three bLength becomes zero; otherwise it moves by -4 to +4 and wraps in the
        // byte, so 2 may become 254.
        d[0] = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : d[0] + static_cast<int>(pick(9)) - 4);
        break;
    }
    default: { // a 16-bit or 24-bit field of a descriptor set to an edge value
        std::vector<uint8_t>& d = pieces[i];
        static const uint32_t values[] = {0,     1,     0xFFFF, 0x7FFF, 0x8000, 0xFFFFFF,
                                          44100, 48000, 96000,  384000, 0x0400, 0x1400};
        size_t at = pick(d.size());
        // SetLe clips at the end of the descriptor, so a field chosen near the end is only partly
        // written.
        SetLe(d, at, values[pick(sizeof(values) / sizeof(values[0]))],
              2 + static_cast<int>(pick(2)));
        break;
    }
    }
    config->payload = JoinDescriptors(pieces);
    // One time in ten wTotalLength is left stale, so headers that disagree with their contents are
    // still produced.
    if (rng() % 10 != 0)
        FixTotalLength(config->payload);
    return true;
}

void MutateRecordSet(RecordSet& set, std::mt19937& rng, ByteMutator mutate) {
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // Of ten cases, the configuration edit takes the three default ones and every other case one.
    switch (pick(10)) {
    case 0: { // the payload of one behaviour, string or reply record
        if (set.records.empty())
            return;
        Record& r = set.records[pick(set.records.size())];
        MutateBytes(r.payload, 16, mutate);
        // A mutated configuration payload gets its wTotalLength set to its size three times in
        // four.
        if (r.tag == kConfiguration && rng() % 4 != 0)
            FixTotalLength(r.payload);
        return;
    }
    case 1: { // a control-request fault at one of the first requests
        // Fault bytes: request 1 to 48, action index 0 to 3, short length 0 to 19, repeat count 1.
        Record r{kFault,
                 {static_cast<uint8_t>(1 + pick(48)), static_cast<uint8_t>(pick(4)),
                  static_cast<uint8_t>(pick(20)), 1}};
        set.records.push_back(r);
        return;
    }
    case 2: { // a scripted class reply (RANGE or CUR of an entity or endpoint) or string
        Record r{kReply, {}};
        if (pick(3) == 0) {
            // String descriptor 0 or a low index, with a bLength of its own.
            uint8_t index = static_cast<uint8_t>(pick(2) ? 0 : pick(8));
            // Mask 0x10 makes Decode treat this as a string GET_DESCRIPTOR for `index`. The data
            // is bLength, type 3 and n - 2 random bytes, with bLength either n or any byte; when n
            // is below 2 only the two header bytes are written.
            r.payload = {0x80, 0x06, index, 0x03, 0, 0, 0x10};
            size_t n = pick(12);
            r.payload.push_back(static_cast<uint8_t>(pick(2) ? n : pick(256)));
            r.payload.push_back(0x03);
            for (size_t k = 2; k < n; ++k)
                r.payload.push_back(static_cast<uint8_t>(rng()));
            set.records.push_back(r);
            return;
        }
        static const uint8_t types[] = {0xA1, 0xA2};
        static const uint8_t requests[] = {0x01, 0x02, 0x81, 0x82, 0x83, 0x84};
        // Types 0xA1 and 0xA2 already carry the class bit, so Decode keeps them. wValue and wIndex
        // are set only in their high bytes (0 to 2 and 0 to 255), the mask is any mix of bits 0 to
        // 3, and up to 39 data bytes follow.
        r.payload.push_back(types[pick(2)]);
        r.payload.push_back(requests[pick(sizeof(requests))]);
        PutLe(r.payload, static_cast<uint32_t>(pick(3) << 8), 2);
        PutLe(r.payload, static_cast<uint32_t>(pick(256) << 8), 2);
        r.payload.push_back(static_cast<uint8_t>(pick(16)));
        size_t n = pick(40);
        for (size_t k = 0; k < n; ++k)
            r.payload.push_back(static_cast<uint8_t>(rng()));
        set.records.push_back(r);
        return;
    }
    case 3: { // a clock whose RANGE reply is odd: empty, inverted, zero resolution
        Record r{kClock, {static_cast<uint8_t>(pick(256)), static_cast<uint8_t>(pick(2))}};
        // The current rate is 48000 half the time, else any 32-bit value. Zero to five triples
        // drawn from a list holding 0 and 0xFFFFFFFF give empty, inverted and zero-resolution
        // ranges.
        PutLe(r.payload, rng() % 2 ? 48000 : static_cast<uint32_t>(rng()), 4);
        size_t n = pick(6);
        for (size_t k = 0; k < n; ++k) {
            static const uint32_t rates[] = {0, 1, 8000, 44100, 48000, 96000, 192000, 0xFFFFFFFF};
            PutLe(r.payload, rates[pick(8)], 4);
            PutLe(r.payload, rates[pick(8)], 4);
            PutLe(r.payload, rates[pick(8)], 4);
        }
        set.records.push_back(r);
        return;
    }
    case 4: // drop a record other than the descriptors
        // Needs at least three records, and a picked descriptor record is kept, so this case may
        // change nothing.
        if (set.records.size() > 2) {
            size_t i = pick(set.records.size());
            if (set.records[i].tag != kDeviceDescriptor && set.records[i].tag != kConfiguration)
                set.records.erase(set.records.begin() + i);
        }
        return;
    case 5:
        // Toggles either the high-speed bit or the endpoint-rate bit.
        set.flags ^= static_cast<uint8_t>(1u << pick(2));
        return;
    case 6: { // the device descriptor
        Record* d = FindRecord(set, kDeviceDescriptor);
        // One byte of the device descriptor is set to a boundary value.
        if (d && !d->payload.empty())
            d->payload[pick(d->payload.size())] = kInteresting[pick(sizeof(kInteresting))];
        return;
    }
    default:
        if (!MutateConfiguration(set, rng, mutate))
            set.records.push_back({kConfiguration, {9, 2, 9, 0, 0, 1, 0, 0x80, 0x32}});
        return;
    }
}

} // namespace

// The set is a parsed copy, so the fallback calls below still see the unchanged input.
size_t Mutate(uint8_t* data, size_t size, size_t maxSize, unsigned seed, ByteMutator mutate) {
    std::mt19937 rng(seed);
    // Now and then the plain byte mutator, which also finds what the structure hides.
    if (rng() % 8 == 0)
        return mutate(data, size, maxSize);
    RecordSet set = ParseRecords(data, size);
    // One to three structured edits are stacked per call.
    int rounds = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < rounds; ++k)
        MutateRecordSet(set, rng, mutate);
    std::vector<uint8_t> out = SerializeRecords(set);
    // Output larger than maxSize is discarded and the plain mutator runs on the original bytes
    // instead.
    if (out.size() > maxSize)
        return mutate(data, size, maxSize);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

// Starts from the first input and keeps its device descriptor and configuration. When both inputs
// have a configuration, one to eight consecutive descriptors from the second (never its first
// piece) are spliced in after at least the first piece of the first, and wTotalLength is set to
// the new size.
size_t CrossOver(const uint8_t* data, size_t size, const uint8_t* other, size_t otherSize,
                 uint8_t* out, size_t maxOutSize, unsigned seed) {
    std::mt19937 rng(seed);
    RecordSet a = ParseRecords(data, size);
    RecordSet b = ParseRecords(other, otherSize);
    Record* ca = FindRecord(a, kConfiguration);
    Record* cb = FindRecord(b, kConfiguration);
    if (ca && cb) {
        std::vector<std::vector<uint8_t>> pa = SplitDescriptors(ca->payload);
        std::vector<std::vector<uint8_t>> pb = SplitDescriptors(cb->payload);
        if (pb.size() > 1) {
            // With 5 pieces in pb, from is 1 to 4 and count is at most 5 - from, so from 3 allows
            // up to 2 descriptors.
            size_t from = 1 + rng() % (pb.size() - 1);
            size_t count = 1 + rng() % std::min<size_t>(8, pb.size() - from);
            // at is 1 to pa.size(), keeping the first input's header in front; an empty pa takes
            // position 0.
            size_t at = pa.empty() ? 0 : 1 + rng() % pa.size();
            at = std::min(at, pa.size());
            pa.insert(pa.begin() + at, pb.begin() + from, pb.begin() + from + count);
            ca->payload = JoinDescriptors(pa);
            FixTotalLength(ca->payload);
        }
    }
    // Behaviour records of the other input come along.
    for (const Record& r : b.records) {
        // Each record of the second input other than the two descriptor kinds is appended with
        // probability one half; where Decode replaces by tag, these later copies win.
        if (r.tag != kDeviceDescriptor && r.tag != kConfiguration && rng() % 2)
            a.records.push_back(r);
    }
    std::vector<uint8_t> bytes = SerializeRecords(a);
    // Truncation may cut the last record, but ParseRecords clips its length, so the output still
    // parses.
    if (bytes.size() > maxOutSize)
        bytes.resize(maxOutSize);
    std::memcpy(out, bytes.data(), bytes.size());
    return bytes.size();
}

} // namespace fuzz
