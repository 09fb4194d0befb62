// Builds descriptor byte arrays for simulated devices in code. Each helper
// returns one descriptor (bLength filled in); Cat joins them; AcBlock1/AcBlock2
// put the audio-control header in front of its entities with wTotalLength
// filled in; Configuration puts the configuration header in front of a body.
// ConfigBuilder is the same in fluent form. Any byte can still be broken by
// hand (Desc, Raw) for malformed sets.
#pragma once

#include "common/byteorder.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

namespace sim {

namespace desc {

using Bytes = std::vector<uint8_t>;

// Appends the low `bytes` (0 to 4) bytes of value, little-endian: the one
// appending writer of the simulator's descriptor and answer bytes.
inline void PutLe(Bytes& out, uint32_t value, int bytes) {
    uint8_t le[4];
    WriteLe(le, value, 4);
    out.insert(out.end(), le, le + std::clamp(bytes, 0, 4));
}
inline void Le16(Bytes& b, uint32_t v) {
    PutLe(b, v, 2);
}
inline void Le24(Bytes& b, uint32_t v) {
    PutLe(b, v, 3);
}
inline void Le32(Bytes& b, uint32_t v) {
    PutLe(b, v, 4);
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A descriptor whose bLength is its size; the body starts at bDescriptorType.
inline Bytes Desc(Bytes body) {
    body.insert(body.begin(), uint8_t(body.size() + 1));
    return body;
}

// ---- standard descriptors ------------------------------------------------------------

// 18-byte device descriptor (miscellaneous class: interface association).
inline Bytes DeviceDescriptor(uint16_t idVendor = 0x1234, uint16_t idProduct = 0x5678,
                              uint16_t bcdUSB = 0x0200, uint8_t iManufacturer = 1,
                              uint8_t iProduct = 2, uint8_t iSerial = 0) {
    Bytes b{0x01};
    Le16(b, bcdUSB);
    b.push_back(0xEF);
    b.push_back(0x02);
    b.push_back(0x01);
    b.push_back(64);
    Le16(b, idVendor);
    Le16(b, idProduct);
    Le16(b, 0x0100);
    b.push_back(iManufacturer);
    b.push_back(iProduct);
    b.push_back(iSerial);
    b.push_back(1);
    return Desc(b);
}

// An interface of the audio class (1) by default; protocol 0x20 is class 2.0's.
inline Bytes Interface(uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t subclass = 2,
                       uint8_t cls = 1, uint8_t iInterface = 0, uint8_t protocol = 0x20) {
    return Desc({4, number, alt, endpoints, cls, subclass, protocol, iInterface});
}

// Standard endpoint.
inline Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
    Bytes b{5, address, attributes};
    Le16(b, maxPacket);
    b.push_back(interval);
    return Desc(b);
}
// Class 1.0 endpoints carry bRefresh and bSynchAddress.
inline Bytes Endpoint1(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval,
                       uint8_t synchAddress = 0) {
    Bytes b{5, address, attributes};
    Le16(b, maxPacket);
    b.push_back(interval);
    b.push_back(0);
    b.push_back(synchAddress);
    return Desc(b);
}

// The configuration header in front of `body`, wTotalLength the real size
// unless overridden (>= 0).
inline Bytes Configuration(const Bytes& body, uint8_t interfaces, int totalLengthOverride = -1) {
    Bytes b{0x02};
    Le16(b, totalLengthOverride >= 0 ? uint32_t(totalLengthOverride) : uint32_t(9 + body.size()));
    b.push_back(interfaces);
    b.push_back(1);    // bConfigurationValue
    b.push_back(0);    // iConfiguration
    b.push_back(0x80); // bus powered
    b.push_back(50);   // 100 mA
    return Cat({Desc(b), body});
}
inline Bytes Configuration(std::initializer_list<Bytes> parts, uint8_t interfaces) {
    return Configuration(Cat(parts), interfaces);
}

// ---- audio class 2.0 ---------------------------------------------------------------------

// The header in front of the entity descriptors, wTotalLength covering both;
// lengthSurplus makes it claim that many bytes more (a malformed block).
inline Bytes AcBlock2(const Bytes& entities, uint8_t category = 0x01, int lengthSurplus = 0) {
    Bytes h{0x24, 0x01};
    Le16(h, 0x0200);
    h.push_back(category);
    Le16(h, uint32_t(9 + entities.size() + lengthSurplus));
    h.push_back(0);
    return Cat({Desc(h), entities});
}
// Attributes 0x03: internal programmable clock.
inline Bytes ClockSource2(uint8_t id, uint8_t controls = 0x07, uint8_t attributes = 0x03) {
    return Desc({0x24, 0x0A, id, attributes, controls, 0, 0});
}
inline Bytes ClockSelector2(uint8_t id, const Bytes& sources) {
    Bytes b{0x24, 0x0B, id, uint8_t(sources.size())};
    b.insert(b.end(), sources.begin(), sources.end());
    b.push_back(0x03); // selector control readable and writable
    b.push_back(0);
    return Desc(b);
}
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
    Bytes b{0x24, 0x03, id};
    Le16(b, type);
    b.push_back(0);
    b.push_back(source);
    b.push_back(clock);
    Le16(b, 0);
    b.push_back(0);
    return Desc(b);
}
// One 32-bit bmaControls per channel, master first: two bits per control.
inline Bytes FeatureUnit2(uint8_t id, uint8_t source, const std::vector<uint32_t>& controls) {
    Bytes b{0x24, 0x06, id, source};
    for (uint32_t c : controls)
        Le32(b, c);
    b.push_back(0);
    return Desc(b);
}
// A unit of any subtype with one source and four zero bytes behind it.
inline Bytes Unit(uint8_t subtype, uint8_t id, uint8_t source) {
    return Desc({0x24, subtype, id, source, 0, 0, 0, 0});
}
inline Bytes AsGeneral2(uint8_t terminal, uint8_t channels = 2, uint32_t formats = 1,
                        uint8_t formatType = 1, uint32_t channelConfig = 0) {
    Bytes b{0x24, 0x01, terminal, 0, formatType};
    Le32(b, formats);
    b.push_back(channels);
    Le32(b, channelConfig);
    b.push_back(0);
    return Desc(b);
}
inline Bytes FormatType2(uint8_t subslot, uint8_t resolution) {
    return Desc({0x24, 0x02, 0x01, subslot, resolution});
}
inline Bytes EpGeneral2() {
    return Desc({0x25, 0x01, 0, 0, 0, 0, 0});
}

// ---- audio class 1.0 ---------------------------------------------------------------------

// The header naming the streaming interfaces in front of the entity
// descriptors, wTotalLength covering both (plus lengthSurplus).
inline Bytes AcBlock1(const Bytes& entities, std::initializer_list<uint8_t> streaming,
                      int lengthSurplus = 0) {
    Bytes h{0x24, 0x01};
    Le16(h, 0x0100);
    Le16(h, uint32_t(8 + streaming.size() + entities.size() + lengthSurplus));
    h.push_back(uint8_t(streaming.size()));
    h.insert(h.end(), streaming.begin(), streaming.end());
    return Cat({Desc(h), entities});
}
inline Bytes InputTerminal1(uint8_t id, uint16_t type, uint8_t channels = 2) {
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
    Bytes b{0x24, 0x03, id};
    Le16(b, type);
    b.push_back(0);
    b.push_back(source);
    b.push_back(0);
    return Desc(b);
}
// bControlSize bytes per channel, master first: bit n is control n.
inline Bytes FeatureUnit1(uint8_t id, uint8_t source, uint8_t controlSize,
                          const std::vector<uint32_t>& controls) {
    Bytes b{0x24, 0x06, id, source, controlSize};
    for (uint32_t c : controls)
        PutLe(b, c, controlSize);
    b.push_back(0);
    return Desc(b);
}
// One source, two channels; bmControls as given (bControlSize its size).
inline Bytes ProcessingUnit1(uint8_t id, uint8_t source, uint16_t processType = 0x0002,
                             const Bytes& controls = {0x01}) {
    Bytes b{0x24, 0x07, id};
    Le16(b, processType);
    b.push_back(1);
    b.push_back(source);
    b.push_back(2);
    Le16(b, 0x0003);
    b.push_back(0);
    b.push_back(uint8_t(controls.size()));
    b.insert(b.end(), controls.begin(), controls.end());
    b.push_back(0);
    return Desc(b);
}
inline Bytes AsGeneral1(uint8_t terminal, uint16_t formatTag = 1) {
    Bytes b{0x24, 0x01, terminal, 1};
    Le16(b, formatTag);
    return Desc(b);
}
// Discrete rates, or the continuous range [rates[0], rates[1]] when continuous.
inline Bytes FormatType1(uint8_t channels, uint8_t subframe, uint8_t resolution,
                         std::initializer_list<uint32_t> rates, bool continuous = false) {
    Bytes b{
        0x24, 0x02, 0x01, channels, subframe, resolution, uint8_t(continuous ? 0 : rates.size())};
    for (uint32_t r : rates)
        Le24(b, r);
    return Desc(b);
}
inline Bytes EpGeneral1(uint8_t attributes) {
    return Desc({0x25, 0x01, attributes, 0, 0, 0});
}

} // namespace desc

// 18-byte device descriptor.
inline std::vector<uint8_t> MakeDeviceDescriptor(uint16_t idVendor, uint16_t idProduct,
                                                 uint16_t bcdUSB = 0x0200,
                                                 uint8_t iManufacturer = 1, uint8_t iProduct = 2,
                                                 uint8_t iSerial = 0) {
    return desc::DeviceDescriptor(idVendor, idProduct, bcdUSB, iManufacturer, iProduct, iSerial);
}

// A configuration descriptor set appended descriptor by descriptor;
// wTotalLength and bNumInterfaces are filled in by Build().
class ConfigBuilder {
public:
    ConfigBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls,
                             uint8_t subclass, uint8_t protocol = 0, uint8_t iInterface = 0) {
        interfaces_.insert(number);
        return Append(
            desc::Interface(number, alternate, numEndpoints, subclass, cls, iInterface, protocol));
    }
    // Standard endpoint; audio class 1.0 endpoints are 9 bytes (bRefresh, bSynchAddress).
    ConfigBuilder& Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket,
                            uint8_t interval, bool audio10 = false, uint8_t synchAddress = 0) {
        return Append(audio10
                          ? desc::Endpoint1(address, attributes, maxPacket, interval, synchAddress)
                          : desc::Endpoint(address, attributes, maxPacket, interval));
    }
    // A class-specific descriptor: bLength is computed, body starts at bDescriptorType.
    ConfigBuilder& Class(std::initializer_list<uint8_t> body) { return Append(desc::Desc(body)); }
    ConfigBuilder& Class(const std::vector<uint8_t>& body) { return Append(desc::Desc(body)); }
    // Descriptors built already (an audio-control block, for instance).
    ConfigBuilder& Append(const std::vector<uint8_t>& descriptors) {
        bytes_.insert(bytes_.end(), descriptors.begin(), descriptors.end());
        return *this;
    }
    // Bytes appended as they are (for malformed sets).
    ConfigBuilder& Raw(std::initializer_list<uint8_t> raw) {
        bytes_.insert(bytes_.end(), raw);
        return *this;
    }
    size_t Size() const { return 9 + bytes_.size(); }

    // The whole set; wTotalLength = the real size unless overridden.
    std::vector<uint8_t> Build(int totalLengthOverride = -1) const {
        return desc::Configuration(bytes_, static_cast<uint8_t>(interfaces_.size()),
                                   totalLengthOverride);
    }

private:
    std::vector<uint8_t> bytes_;
    std::set<uint8_t> interfaces_;
};

} // namespace sim
