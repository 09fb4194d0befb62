// Builders for audio-class descriptor sets, so that each test states the device
// it needs in a few lines (and can break any byte of it).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace formats_test {

using Bytes = std::vector<uint8_t>;

// Appends the low two bytes of v, least significant first, and drops any higher bits, so Le16(b,
// 0x12345) appends 0x45 then 0x23.
inline void Le16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Three-byte little-endian value, the width the class 1.0 rate tables use: 48000 (0x00BB80) is
// appended as 0x80, 0xBB, 0x00.
inline void Le24(Bytes& b, uint32_t v) {
    Le16(b, v);
    b.push_back(uint8_t(v >> 16));
}
// Four bytes, built as the low half followed by the high half, each little-endian.
inline void Le32(Bytes& b, uint32_t v) {
    Le16(b, v);
    Le16(b, v >> 16);
}

// A descriptor whose bLength is its size.
inline Bytes Desc(Bytes body) {
    // The length byte counts itself, hence size + 1. A body longer than 254 bytes wraps the
    // one-byte length. The body is taken by value, so the caller's bytes are not touched.
    body.insert(body.begin(), uint8_t(body.size() + 1));
    return body;
}

inline Bytes Interface(uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t subclass = 2,
                       uint8_t cls = 1) {
    // After bLength: type 4, interface number, alternate setting, endpoint count, class, subclass,
    // protocol byte 0x20 and string index 0. Both class versions get the same protocol byte. The
    // defaults give an audio streaming interface. The builders pass subclass 1 for the control
    // interface, and one test passes 3 for a MIDI interface.
    return Desc({4, number, alt, endpoints, cls, subclass, 0x20, 0});
}

// Standard endpoint; class 1.0 endpoints carry bRefresh and bSynchAddress.
inline Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
    // Seven bytes: type 5, address, attributes, a two-byte max packet size and the interval.
    Bytes b{5, address, attributes};
    Le16(b, maxPacket);
    b.push_back(interval);
    return Desc(b);
}
inline Bytes Endpoint1(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval,
                       uint8_t synchAddress = 0) {
    // Starts from the seven-byte endpoint and appends bRefresh 0 and the synch address. bLength is
    // then rewritten to 9, because Desc had already stamped 7.
    Bytes b = Endpoint(address, attributes, maxPacket, interval);
    b.push_back(0);
    b.push_back(synchAddress);
    b[0] = uint8_t(b.size());
    return b;
}

// ---- class 2.0 ----------------------------------------------------------------

inline Bytes AcHeader2(uint16_t totalLength) {
    // Nine bytes in all: class-specific type 0x24, subtype 1, version 0x0200, category, the
    // caller's total length and a trailing zero. Uac2Device passes 9 plus the size of the entities
    // that follow.
    Bytes b{0x24, 0x01};
    Le16(b, 0x0200);
    b.push_back(0x01); // bCategory
    Le16(b, totalLength);
    b.push_back(0);
    return Desc(b);
}
inline Bytes ClockSource2(uint8_t id, uint8_t controls = 0x07) {
    // Eight bytes. The attributes byte is fixed at 0x01, and the associated terminal and string
    // index are zero.
    return Desc({0x24, 0x0A, id, 0x01, controls, 0, 0});
}
inline Bytes InputTerminal2(uint8_t id, uint16_t type, uint8_t clock, uint8_t channels = 2) {
    // Seventeen bytes. After the terminal type come associated terminal 0, the clock id and the
    // channel count. The channel configuration, channel name, controls and terminal string are
    // then zero-filled.
    Bytes b{0x24, 0x02, id};
    Le16(b, type);
    b.push_back(0);
    b.push_back(clock);
    b.push_back(channels);
    Le32(b, 0);
    b.push_back(0);
    Le16(b, 0);
    b.push_back(0);
    return Desc(b);
}
inline Bytes OutputTerminal2(uint8_t id, uint16_t type, uint8_t source, uint8_t clock) {
    // Twelve bytes: id, terminal type, associated terminal 0, the source entity, the clock id, two
    // zero control bytes and a zero string index.
    Bytes b{0x24, 0x03, id};
    Le16(b, type);
    b.push_back(0);
    b.push_back(source);
    b.push_back(clock);
    Le16(b, 0);
    b.push_back(0);
    return Desc(b);
}
inline Bytes AsGeneral2(uint8_t terminal, uint8_t channels, uint32_t formats = 1,
                        uint8_t formatType = 1) {
    // Sixteen bytes. After the terminal link come controls 0, the format type, the four-byte
    // formats bitmap and the channel count. The channel configuration is fixed at 3, and the
    // channel name index is 0.
    Bytes b{0x24, 0x01, terminal, 0, formatType};
    Le32(b, formats);
    b.push_back(channels);
    Le32(b, 3);
    b.push_back(0);
    return Desc(b);
}
inline Bytes FormatType2(uint8_t subslot, uint8_t resolution) {
    // Six bytes: format type 1, then the subslot size in bytes and the bit resolution.
    return Desc({0x24, 0x02, 0x01, subslot, resolution});
}
inline Bytes EpGeneral2() {
    // Eight bytes with type 0x25. Every attribute, control and lock-delay byte is zero.
    return Desc({0x25, 0x01, 0, 0, 0, 0, 0});
}

// ---- class 1.0 ----------------------------------------------------------------

inline Bytes AcHeader1(uint16_t totalLength, std::initializer_list<uint8_t> streaming) {
    // Body is version 0x0100, total length, the count of streaming interfaces, then each interface
    // number. With {1, 2} that makes 10 bytes, which is the header size Uac1Device adds to its
    // entities.
    Bytes b{0x24, 0x01};
    Le16(b, 0x0100);
    Le16(b, totalLength);
    b.push_back(uint8_t(streaming.size()));
    b.insert(b.end(), streaming);
    return Desc(b);
}
inline Bytes InputTerminal1(uint8_t id, uint16_t type, uint8_t channels = 2) {
    // Twelve bytes. The channel configuration is fixed at 3, and the channel name and terminal
    // string indexes are zero.
    Bytes b{0x24, 0x02, id};
    Le16(b, type);
    b.push_back(0);
    b.push_back(channels);
    Le16(b, 3);
    b.push_back(0);
    b.push_back(0);
    return Desc(b);
}
inline Bytes OutputTerminal1(uint8_t id, uint16_t type, uint8_t source) {
    // Nine bytes: id, terminal type, associated terminal 0, the source entity and a zero string
    // index.
    Bytes b{0x24, 0x03, id};
    Le16(b, type);
    b.push_back(0);
    b.push_back(source);
    b.push_back(0);
    return Desc(b);
}
inline Bytes AsGeneral1(uint8_t terminal, uint16_t formatTag = 1) {
    // Seven bytes: terminal link, a fixed byte 1, then the two-byte format tag that picks the
    // encoding.
    Bytes b{0x24, 0x01, terminal, 1};
    Le16(b, formatTag);
    return Desc(b);
}
// Discrete rates, or the continuous range [rates[0], rates[1]] when continuous.
inline Bytes FormatType1(uint8_t channels, uint8_t subframe, uint8_t resolution,
                         std::initializer_list<uint32_t> rates, bool continuous = false) {
    // The count byte is 0 for a continuous range, otherwise the number of rates. The code does not
    // check that a continuous call passes exactly two rates. Example: {48000, 32000, 44100} gives
    // count 3 and 9 rate bytes, so bLength is 17.
    Bytes b{
        0x24, 0x02, 0x01, channels, subframe, resolution, uint8_t(continuous ? 0 : rates.size())};
    for (uint32_t r : rates) {
        Le24(b, r);
    }
    return Desc(b);
}
inline Bytes EpGeneral1(uint8_t attributes) {
    // Seven bytes: attributes, then lock-delay units and a two-byte lock delay, all zero.
    return Desc({0x25, 0x01, attributes, 0, 0, 0});
}

// ---- whole sets -----------------------------------------------------------------

// Concatenates descriptors behind a configuration header with wTotalLength and
// bNumInterfaces filled in.
inline Bytes Configuration(std::initializer_list<Bytes> parts, uint8_t interfaces) {
    // Flattens the parts in the given order, so the order of parts is the order in the
    // configuration.
    Bytes body;
    for (const Bytes& p : parts) {
        body.insert(body.end(), p.begin(), p.end());
    }
    // Nine-byte header: type 2 and the total length of header plus body, truncated to 16 bits.
    // Then come the caller's interface count, configuration value 1, string 0, attributes 0x80 and
    // max power 50. The interface count is not checked against the interfaces actually present.
    Bytes b{9, 2};
    Le16(b, uint32_t(body.size() + 9));
    b.push_back(interfaces);
    b.push_back(1);
    b.push_back(0);
    b.push_back(0x80);
    b.push_back(50);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Plain concatenation without a header, used to gather entity descriptors.
inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline Bytes DeviceDescriptor(uint16_t vendor = 0x1234, uint16_t product = 0x5678) {
    // Eighteen bytes: type 1, version 0x0200, device class/subclass/protocol 0xEF/0x02/0x01 and
    // max packet 64. Then vendor, product, release 0x0100, string indexes 1, 2 and 0, and one
    // configuration.
    Bytes b{1};
    Le16(b, 0x0200);
    b.push_back(0xEF);
    b.push_back(0x02);
    b.push_back(0x01);
    b.push_back(64);
    Le16(b, vendor);
    Le16(b, product);
    Le16(b, 0x0100);
    b.push_back(1);
    b.push_back(2);
    b.push_back(0);
    b.push_back(1);
    return Desc(b);
}

} // namespace formats_test
