// Small descriptor-set builders for the audio-class model tests: each test
// states the device it needs in a few lines and can break any byte of it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/device_spec.h"

namespace acmodel_test {

using Bytes = std::vector<uint8_t>;

// Appends the low byte first, so 0x0200 becomes 00 02. Anything above bit 15 is dropped.
inline void Le16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Used for class 1.0 sampling rates. For example, 44100 = 0x00AC44 is written as 44 AC 00.
inline void Le24(Bytes& b, uint32_t v) {
    Le16(b, v);
    b.push_back(uint8_t(v >> 16));
}
// Writes two Le16 halves with the low half first, so the byte order matches a plain little-endian
// 32-bit value.
inline void Le32(Bytes& b, uint32_t v) {
    Le16(b, v);
    Le16(b, v >> 16);
}
// Joins the parts in list order. An empty part adds nothing, which lets callers pass Bytes{} for
// an optional descriptor.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A descriptor whose bLength is its size.
inline Bytes Desc(Bytes body) {
    // bLength is body.size() + 1 because the body passed in excludes the length byte itself. The
    // length is truncated to 8 bits, so a body must stay below 255 bytes for it to be right.
    body.insert(body.begin(), uint8_t(body.size() + 1));
    return body;
}

inline Bytes Interface(uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t subclass,
                       uint8_t cls = 1, uint8_t iInterface = 0) {
    // The nine bytes are: length, type 4, number, alternate, endpoint count, class (1 by default),
    // subclass, a fixed protocol byte and iInterface.
    return Desc({4, number, alt, endpoints, cls, subclass, 0x20, iInterface});
}

inline Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
    // Seven bytes: type 5, address, attributes, a two-byte maximum packet size and the interval.
    Bytes b{5, address, attributes};
    Le16(b, maxPacket);
    b.push_back(interval);
    return Desc(b);
}
// Class 1.0 endpoints carry bRefresh and bSynchAddress.
inline Bytes Endpoint1(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval,
                       uint8_t synchAddress = 0) {
    // Nine bytes: like Endpoint, followed by bRefresh, which is always 0, and bSynchAddress.
    Bytes b{5, address, attributes};
    Le16(b, maxPacket);
    b.push_back(interval);
    b.push_back(0);
    b.push_back(synchAddress);
    return Desc(b);
}
inline Bytes CsEndpoint(uint8_t attributes) {
    // Seven bytes: type 0x25, subtype 1, the attributes byte and three zero bytes.
    return Desc({0x25, 0x01, attributes, 0, 0, 0});
}

// ---- class 2.0 ----------------------------------------------------------------------

// Header with wTotalLength covering itself and the entity descriptors that follow.
inline Bytes AcBlock2(const Bytes& entities) {
    // The header body is 8 bytes, so the whole header is 9. That is why wTotalLength is 9 +
    // entities.size(). It carries bcdADC 0x0200 and bmControls 0.
    Bytes h{0x24, 0x01};
    Le16(h, 0x0200);
    h.push_back(0x01);
    Le16(h, uint32_t(9 + entities.size()));
    h.push_back(0);
    return Cat({Desc(h), entities});
}
// The tests read the default 0x07 as frequency control writable plus validity readable. 0x05 makes
// the frequency read-only, and 0x03 hides validity.
inline Bytes ClockSource2(uint8_t id, uint8_t controls = 0x07) {
    return Desc({0x24, 0x0A, id, 0x03, controls, 0, 0});
}
inline Bytes ClockSelector2(uint8_t id, std::initializer_list<uint8_t> sources) {
    // bNrInPins is the number of sources. Pin 1 is the first id in the list, pin 2 the second, and
    // so on. The selector control is readable and writable.
    Bytes b{0x24, 0x0B, id, uint8_t(sources.size())};
    b.insert(b.end(), sources.begin(), sources.end());
    b.push_back(0x03); // selector control readable and writable
    b.push_back(0);
    return Desc(b);
}
// Seventeen bytes. The clock source id sits right after the zero bAssocTerminal, followed by the
// channel count. Channel config and string fields are zero.
inline Bytes InputTerminal2(uint8_t id, uint16_t type, uint8_t clock, uint8_t channels = 2) {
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
    // Twelve bytes: terminal type, zero bAssocTerminal, the source id, then the clock source id.
    Bytes b{0x24, 0x03, id};
    Le16(b, type);
    b.push_back(0);
    b.push_back(source);
    b.push_back(clock);
    Le16(b, 0);
    b.push_back(0);
    return Desc(b);
}
// One 32-bit bmaControls per channel, master first.
inline Bytes FeatureUnit2(uint8_t id, uint8_t source, std::initializer_list<uint32_t> controls) {
    // Size is 6 + 4 × entries. The model derives the channel count from this length, so adding an
    // entry adds a channel.
    Bytes b{0x24, 0x06, id, source};
    for (uint32_t c : controls)
        Le32(b, c);
    b.push_back(0);
    return Desc(b);
}
inline Bytes Unit(uint8_t subtype, uint8_t id, uint8_t source) {
    // A generic 8-byte unit with any subtype and a single source; its remaining fields are zero.
    return Desc({0x24, subtype, id, source, 0, 0, 0, 0});
}
inline Bytes AsGeneral2(uint8_t terminal, uint8_t channels = 2, uint32_t formats = 1) {
    // Writes the terminal link, zero bmControls, format type 1, a 32-bit bmFormats and the channel
    // count. Channel config and string index are zero.
    Bytes b{0x24, 0x01, terminal, 0, 0x01};
    Le32(b, formats);
    b.push_back(channels);
    Le32(b, 0);
    b.push_back(0);
    return Desc(b);
}
inline Bytes FormatType2(uint8_t subslot, uint8_t bits) {
    // Only the subslot size in bytes and the bit resolution vary.
    return Desc({0x24, 0x02, 0x01, subslot, bits});
}

// ---- class 1.0 -------------------------------------------------------------------------

inline Bytes AcBlock1(const Bytes& entities, std::initializer_list<uint8_t> streaming) {
    // The header length is 8 + the number of streaming interfaces. wTotalLength covers the header
    // plus the entities, and bInCollection equals the list size, followed by the interface
    // numbers.
    Bytes h{0x24, 0x01};
    Le16(h, 0x0100);
    Le16(h, uint32_t(8 + streaming.size() + entities.size()));
    h.push_back(uint8_t(streaming.size()));
    h.insert(h.end(), streaming.begin(), streaming.end());
    return Cat({Desc(h), entities});
}
inline Bytes InputTerminal1(uint8_t id, uint16_t type, uint8_t channels = 2) {
    // Twelve bytes with a fixed wChannelConfig of 0x0003, matching the default of two channels.
    Bytes b{0x24, 0x02, id};
    Le16(b, type);
    b.push_back(0);
    b.push_back(channels);
    Le16(b, 0x0003);
    b.push_back(0);
    b.push_back(0);
    return Desc(b);
}
inline Bytes OutputTerminal1(uint8_t id, uint16_t type, uint8_t source) {
    // Nine bytes. The byte after the source id is iTerminal, set to 0.
    Bytes b{0x24, 0x03, id};
    Le16(b, type);
    b.push_back(0);
    b.push_back(source);
    b.push_back(0);
    return Desc(b);
}
// bControlSize bytes per channel, master first.
inline Bytes FeatureUnit1(uint8_t id, uint8_t source, uint8_t controlSize,
                          std::initializer_list<uint32_t> controls) {
    // Each control value is written low byte first in controlSize bytes, and higher bits are
    // dropped. With size 2, 0x0201 becomes 01 02.
    Bytes b{0x24, 0x06, id, source, controlSize};
    for (uint32_t c : controls)
        for (uint8_t i = 0; i < controlSize; ++i)
            b.push_back(uint8_t(c >> (8 * i)));
    b.push_back(0);
    return Desc(b);
}
inline Bytes ProcessingUnit1(uint8_t id, uint8_t source) {
    // One input pin (the given source), two output channels with config 0x0003, and a one-byte
    // bmControls of 0x01.
    Bytes b{0x24, 0x07, id};
    Le16(b, 0x0002); // up/down-mix process
    b.push_back(1);
    b.push_back(source);
    b.push_back(2);
    Le16(b, 0x0003);
    b.push_back(0);
    b.push_back(1);
    b.push_back(0x01);
    b.push_back(0);
    return Desc(b);
}
inline Bytes AsGeneral1(uint8_t terminal, uint16_t formatTag = 1) {
    // Terminal link, bDelay 1, then the format tag.
    Bytes b{0x24, 0x01, terminal, 1};
    Le16(b, formatTag);
    return Desc(b);
}
inline Bytes FormatType1(uint8_t channels, uint8_t subframe, uint8_t bits,
                         std::initializer_list<uint32_t> rates) {
    // bSamFreqType is the number of rates, each written as 3 bytes, so the descriptor is 8 + 3 ×
    // rates bytes long.
    Bytes b{0x24, 0x02, 0x01, channels, subframe, bits, uint8_t(rates.size())};
    for (uint32_t r : rates)
        Le24(b, r);
    return Desc(b);
}

// ---- whole configurations -----------------------------------------------------------------

inline Bytes Configuration(const Bytes& body, uint8_t interfaces) {
    // wTotalLength is 9 + body.size(), because the body must already hold every interface and
    // class descriptor. The configuration value is 1.
    Bytes b{0x02};
    Le16(b, uint32_t(9 + body.size()));
    b.push_back(interfaces);
    b.push_back(1);
    b.push_back(0);
    b.push_back(0x80);
    b.push_back(50);
    return Cat({Desc(b), body});
}

inline Bytes DeviceDescriptor(uint16_t vid, uint16_t pid) {
    // Eighteen bytes. iManufacturer 1 and iProduct 2 match the strings MakeSpec fills in; the
    // serial number index is 0.
    Bytes b{0x01};
    Le16(b, 0x0200);
    b.push_back(0xEF);
    b.push_back(0x02);
    b.push_back(0x01);
    b.push_back(64);
    Le16(b, vid);
    Le16(b, pid);
    Le16(b, 0x0100);
    b.push_back(1);
    b.push_back(2);
    b.push_back(0);
    b.push_back(1);
    return Desc(b);
}

// A class 2.0 streaming interface: setting 0 idle, setting 1 one format with a
// data endpoint (and an explicit feedback endpoint for OUT).
inline Bytes StreamingInterface2(uint8_t number, uint8_t terminal, bool input, uint8_t cls = 1) {
    // IN uses endpoint 0x82 and OUT uses 0x01. An OUT setting declares two endpoints because the
    // feedback endpoint is appended below.
    uint8_t ep = input ? 0x82 : 0x01;
    Bytes alt1 =
        Cat({Interface(number, 1, input ? 1 : 2, 2, cls), AsGeneral2(terminal), FormatType2(4, 24),
             Endpoint(ep, input ? 0x05 : 0x05, 0x0400, 1), CsEndpoint(0)});
    // The feedback endpoint goes after the class-specific endpoint descriptor and is a 4-byte IN
    // endpoint at 0x81.
    if (!input)
        alt1 = Cat({alt1, Endpoint(0x81, 0x11, 4, 4)});
    // Alternate setting 0 has no endpoints and must come before setting 1.
    return Cat({Interface(number, 0, 0, 2, cls), alt1});
}

// A class 1.0 streaming interface with one 16-bit stereo setting.
inline Bytes StreamingInterface1(uint8_t number, uint8_t terminal, bool input,
                                 std::initializer_list<uint32_t> rates = {44100, 48000}) {
    // Attributes are 0x05 for IN and 0x09 for OUT, and the class-specific endpoint gets attributes
    // 0x01. The default rates give a format descriptor of 8 + 6 bytes.
    uint8_t ep = input ? 0x82 : 0x01;
    return Cat({Interface(number, 0, 0, 2), Interface(number, 1, 1, 2), AsGeneral1(terminal),
                FormatType1(2, 2, 16, rates), Endpoint1(ep, input ? 0x05 : 0x09, 192, 1),
                CsEndpoint(0x01)});
}

// The typical class 2.0 playback device: clock 10, IT 1 (USB streaming),
// feature unit 2 (mute and volume on master), OT 3 (speaker).
inline Bytes Uac2PlaybackEntities() {
    // The master entry 0x0F sets the mute and volume bit pairs; the two channel entries are zero.
    return Cat({ClockSource2(10), InputTerminal2(1, 0x0101, 10), FeatureUnit2(2, 1, {0x0F, 0, 0}),
                OutputTerminal2(3, 0x0301, 2, 10)});
}

inline Bytes Uac2Config(const Bytes& entities, bool withStreaming = true,
                        uint8_t terminalLink = 1) {
    // The control interface is interface 0 with subclass 1, and its header must directly follow
    // it.
    Bytes body = Cat({Interface(0, 0, 0, 1), AcBlock2(entities)});
    if (withStreaming)
        body = Cat({body, StreamingInterface2(1, terminalLink, false)});
    // bNumInterfaces has to count the streaming interface only when it is present.
    return Configuration(body, withStreaming ? 2 : 1);
}

inline sim::DeviceSpec MakeSpec(const Bytes& configuration, uint16_t vid = 0x1234,
                                uint16_t pid = 0x5678, bool highSpeed = true) {
    // String indexes 1 and 2 are the ones DeviceDescriptor refers to.
    sim::DeviceSpec spec;
    spec.name = "test";
    spec.highSpeed = highSpeed;
    spec.deviceDescriptor = DeviceDescriptor(vid, pid);
    spec.configuration = configuration;
    spec.strings[1] = u"Maker";
    spec.strings[2] = u"Device";
    return spec;
}

} // namespace acmodel_test
