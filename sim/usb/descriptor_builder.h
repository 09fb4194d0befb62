// Builds descriptor byte arrays for simulated devices in code: a device
// descriptor and a configuration descriptor set whose wTotalLength and
// bNumInterfaces are filled in at the end. Tests use it to describe exactly
// the device they need (including malformed ones, through Raw()).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

namespace sim {

inline void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// 18-byte device descriptor.
inline std::vector<uint8_t> MakeDeviceDescriptor(uint16_t idVendor, uint16_t idProduct,
                                                 uint16_t bcdUSB = 0x0200,
                                                 uint8_t iManufacturer = 1, uint8_t iProduct = 2,
                                                 uint8_t iSerial = 0) {
    std::vector<uint8_t> d{18, 0x01};
    PutLe(d, bcdUSB, 2);
    d.push_back(0xEF); // miscellaneous (interface association)
    d.push_back(0x02);
    d.push_back(0x01);
    d.push_back(64);
    PutLe(d, idVendor, 2);
    PutLe(d, idProduct, 2);
    PutLe(d, 0x0100, 2);
    d.push_back(iManufacturer);
    d.push_back(iProduct);
    d.push_back(iSerial);
    d.push_back(1);
    return d;
}

class ConfigBuilder {
public:
    ConfigBuilder& Interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls,
                             uint8_t subclass, uint8_t protocol = 0, uint8_t iInterface = 0) {
        interfaces_.insert(number);
        bytes_.insert(bytes_.end(), {9, 0x04, number, alternate, numEndpoints, cls, subclass,
                                     protocol, iInterface});
        return *this;
    }
    // Standard endpoint; audio class 1.0 endpoints are 9 bytes (bRefresh, bSynchAddress).
    ConfigBuilder& Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket,
                            uint8_t interval, bool audio10 = false, uint8_t synchAddress = 0) {
        bytes_.push_back(audio10 ? 9 : 7);
        bytes_.push_back(0x05);
        bytes_.push_back(address);
        bytes_.push_back(attributes);
        PutLe(bytes_, maxPacket, 2);
        bytes_.push_back(interval);
        if (audio10) {
            bytes_.push_back(0);
            bytes_.push_back(synchAddress);
        }
        return *this;
    }
    // A class-specific descriptor: bLength is computed, body starts at bDescriptorType.
    ConfigBuilder& Class(std::initializer_list<uint8_t> body) {
        bytes_.push_back(static_cast<uint8_t>(body.size() + 1));
        bytes_.insert(bytes_.end(), body);
        return *this;
    }
    ConfigBuilder& Class(const std::vector<uint8_t>& body) {
        bytes_.push_back(static_cast<uint8_t>(body.size() + 1));
        bytes_.insert(bytes_.end(), body.begin(), body.end());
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
        std::vector<uint8_t> out{9, 0x02};
        uint32_t total = totalLengthOverride >= 0 ? static_cast<uint32_t>(totalLengthOverride)
                                                  : static_cast<uint32_t>(Size());
        PutLe(out, total, 2);
        out.push_back(static_cast<uint8_t>(interfaces_.size()));
        out.push_back(1);    // bConfigurationValue
        out.push_back(0);    // iConfiguration
        out.push_back(0x80); // bus powered
        out.push_back(50);   // 100 mA
        out.insert(out.end(), bytes_.begin(), bytes_.end());
        return out;
    }

private:
    std::vector<uint8_t> bytes_;
    std::set<uint8_t> interfaces_;
};

} // namespace sim
