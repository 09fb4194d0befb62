#include "sim/source/lsusb_import.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/source/fixture.h"

namespace sim {
namespace {

struct Line {
    size_t number = 0; // 1-based
    int indent = 0;
    std::string text; // without leading indentation and trailing CR
};

struct Field {
    std::string name;  // e.g. "bmaControls(1)", spaces inside brackets removed
    std::string value; // first token after the name
    std::string rest;  // text after the value and one separating space
    size_t line = 0;
};

// One descriptor as lsusb printed it: a heading, its fields, and the bytes that
// lsusb could only show raw (junk after the fields, unrecognised descriptors).
struct Block {
    std::string heading;
    size_t line = 0;
    int indent = 0;
    std::vector<Field> fields;
    std::vector<uint8_t> tail;
    bool raw = false;
};

struct Device {
    std::string busName;
    Block descriptor;
    std::vector<std::vector<Block>> configurations;
    bool qualifier = false;
    std::string negotiated; // text after "Negotiated speed:", if printed
};

bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool EndsWith(const std::string& s, const char* suffix) {
    size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string TrimRight(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

std::vector<Line> SplitLines(const std::string& text) {
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string raw;
    size_t n = 0;
    while (std::getline(in, raw)) {
        ++n;
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        Line line;
        line.number = n;
        size_t i = 0;
        while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) {
            line.indent += raw[i] == '\t' ? 8 : 1;
            ++i;
        }
        line.text = raw.substr(i);
        lines.push_back(line);
    }
    return lines;
}

bool IsHexByteToken(const std::string& w) {
    return w.size() == 2 && std::isxdigit(static_cast<unsigned char>(w[0])) &&
           std::isxdigit(static_cast<unsigned char>(w[1]));
}

// Hex bytes in `text`; false when any token is not a hex byte.
bool HexBytes(const std::string& text, std::vector<uint8_t>& bytes) {
    std::istringstream in(text);
    std::string w;
    std::vector<uint8_t> result;
    while (in >> w) {
        if (!IsHexByteToken(w))
            return false;
        result.push_back(static_cast<uint8_t>(std::strtoul(w.c_str(), nullptr, 16)));
    }
    bytes.insert(bytes.end(), result.begin(), result.end());
    return true;
}

bool IsDescriptorHeading(const std::string& t) {
    return EndsWith(t, "Descriptor:") || t == "Interface Association:";
}

// Splits "bmaControls( 1)      0x02" into name, value and the rest. Field names
// follow the USB naming habit: a lower-case type prefix, then a capital letter
// (lsusb also prints "BaSourcePin" and "MaxPower").
bool ParseField(const Line& line, Field& field) {
    const std::string& t = line.text;
    size_t i = 0;
    while (i < t.size() && std::isalnum(static_cast<unsigned char>(t[i])))
        ++i;
    if (i < 2)
        return false;
    std::string name = t.substr(0, i);
    bool prefixOk = false;
    for (const char* p : {"bcd", "bma", "bm", "ba", "Ba", "b", "id", "i", "dw", "w", "t"}) {
        size_t n = std::char_traits<char>::length(p);
        if (name.size() > n && name.compare(0, n, p) == 0 &&
            std::isupper(static_cast<unsigned char>(name[n]))) {
            prefixOk = true;
            break;
        }
    }
    if (!prefixOk && name != "MaxPower")
        return false;
    if (i < t.size() && (t[i] == '(' || t[i] == '[')) {
        char close = t[i] == '(' ? ')' : ']';
        size_t end = t.find(close, i);
        if (end == std::string::npos)
            return false;
        std::string index;
        for (size_t k = i + 1; k < end; ++k) {
            if (!std::isspace(static_cast<unsigned char>(t[k])))
                index.push_back(t[k]);
        }
        name += t[i] + index + close;
        i = end + 1;
    }
    if (i >= t.size() || !std::isspace(static_cast<unsigned char>(t[i])))
        return false;
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i])))
        ++i;
    size_t valueEnd = i;
    while (valueEnd < t.size() && !std::isspace(static_cast<unsigned char>(t[valueEnd])))
        ++valueEnd;
    if (valueEnd == i)
        return false;
    field.name = name;
    field.value = t.substr(i, valueEnd - i);
    field.rest = valueEnd + 1 < t.size() ? t.substr(valueEnd + 1) : std::string();
    field.line = line.number;
    return true;
}

std::string BaseName(const std::string& name) {
    size_t p = name.find_first_of("([");
    return p == std::string::npos ? name : name.substr(0, p);
}

const Field* FindField(const Block& b, const char* name) {
    for (const Field& f : b.fields) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

bool ParseUnsigned(const std::string& s, uint64_t& v) {
    if (s.empty())
        return false;
    int base = 10;
    size_t start = 0;
    if (StartsWith(s, "0x") || StartsWith(s, "0X")) {
        base = 16;
        start = 2;
    }
    if (start == s.size())
        return false;
    for (size_t k = start; k < s.size(); ++k) {
        if (base == 16 ? !std::isxdigit(static_cast<unsigned char>(s[k]))
                       : !std::isdigit(static_cast<unsigned char>(s[k])))
            return false;
    }
    if (s.size() - start > 16)
        return false;
    v = std::strtoull(s.c_str() + start, nullptr, base);
    return true;
}

// lsusb prints BCD as "%2x.%02x": both halves are hex digits.
bool ParseBcd(const std::string& s, uint64_t& v) {
    size_t dot = s.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 2 || s.size() - dot - 1 != 2)
        return false;
    uint64_t hi = 0;
    uint64_t lo = 0;
    if (!ParseUnsigned("0x" + s.substr(0, dot), hi) || !ParseUnsigned("0x" + s.substr(dot + 1), lo))
        return false;
    v = (hi << 8) | lo;
    return true;
}

class Importer {
public:
    Importer(const LsusbOptions& options, LsusbInfo& info) : options_(options), info_(info) {}
    bool Run(const std::string& text, DeviceSpec& out, std::string& error);

private:
    void Warn(size_t line, const std::string& what) {
        info_.warnings.push_back("line " + std::to_string(line) + ": " + what);
    }
    bool SplitDevices(const std::vector<Line>& lines, std::vector<Device>& devices,
                      std::string& error);
    bool Encode(const Block& block, std::vector<uint8_t>& bytes, DeviceSpec& spec);
    bool EncodeField(const Field& f, std::vector<uint8_t>& bytes, uint16_t bcdUsb);
    void TakeString(const Field& f, DeviceSpec& spec);
    void InferSpeed(const Device& dev, const std::vector<Block>& config, DeviceSpec& spec);

    const LsusbOptions& options_;
    LsusbInfo& info_;
};

bool Importer::SplitDevices(const std::vector<Line>& lines, std::vector<Device>& devices,
                            std::string& error) {
    std::string pendingBus;
    Device* dev = nullptr;
    int base = 0;
    Block* current = nullptr; // block receiving fields
    std::vector<Block>* config = nullptr;
    bool inJunk = false;           // hex lines that follow a junk warning
    bool inDeviceTopLevel = false; // between "Device Descriptor:" and the first configuration
    for (const Line& line : lines) {
        const std::string& t = line.text;
        if (t.empty() || t[0] == '#')
            continue;
        if (StartsWith(t, "Bus ") && t.find(" ID ") != std::string::npos) {
            pendingBus = TrimRight(t.substr(t.find(" ID ") + 4));
            dev = nullptr;
            current = nullptr;
            config = nullptr;
            continue;
        }
        if (t == "Device Descriptor:") {
            devices.emplace_back();
            dev = &devices.back();
            dev->busName = pendingBus;
            pendingBus.clear();
            base = line.indent;
            dev->descriptor.heading = t;
            dev->descriptor.line = line.number;
            dev->descriptor.indent = line.indent;
            current = &dev->descriptor;
            config = nullptr;
            inDeviceTopLevel = true;
            inJunk = false;
            continue;
        }
        if (dev == nullptr)
            continue;
        if (StartsWith(t, "Negotiated speed:")) {
            dev->negotiated = t.substr(17);
            continue;
        }
        if (line.indent <= base) {
            // Another top-level section ends the configurations.
            if (StartsWith(t, "Device Qualifier"))
                dev->qualifier = true;
            current = nullptr;
            config = nullptr;
            inDeviceTopLevel = false;
            inJunk = false;
            continue;
        }
        if (t == "Configuration Descriptor:" && (inDeviceTopLevel || config != nullptr)) {
            dev->configurations.emplace_back();
            config = &dev->configurations.back();
            inDeviceTopLevel = false;
        }
        if (inJunk) {
            std::vector<uint8_t> bytes;
            if (HexBytes(t, bytes) && current != nullptr) {
                current->tail.insert(current->tail.end(), bytes.begin(), bytes.end());
                continue;
            }
            inJunk = false;
        }
        if (config == nullptr && !inDeviceTopLevel)
            continue; // inside Device Qualifier, BOS or status blocks
        if (IsDescriptorHeading(t)) {
            if (config == nullptr) {
                error = "line " + std::to_string(line.number) + ": '" + t +
                        "' before any Configuration Descriptor";
                return false;
            }
            config->emplace_back();
            current = &config->back();
            current->heading = t;
            current->line = line.number;
            current->indent = line.indent;
            continue;
        }
        if (StartsWith(t, "** UNRECOGNIZED:")) {
            if (config == nullptr)
                continue;
            Block raw;
            raw.heading = "UNRECOGNIZED";
            raw.line = line.number;
            raw.indent = line.indent;
            raw.raw = true;
            if (!HexBytes(t.substr(16), raw.tail) || raw.tail.empty()) {
                error = "line " + std::to_string(line.number) + ": unrecognised descriptor " +
                        "without readable hex bytes";
                return false;
            }
            config->push_back(raw);
            current = &config->back();
            inJunk = true; // long dumps may continue on the next lines
            continue;
        }
        {
            std::string lower;
            for (char c : t)
                lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            if (lower.find("junk") != std::string::npos) {
                // "Warning: Junk at end of descriptor (N bytes):" with the bytes on the next
                // line, or "junk at descriptor end: xx xx" on the same line.
                if (current == nullptr) {
                    Warn(line.number, "junk bytes outside a descriptor ignored");
                    continue;
                }
                std::string after = t.substr(t.rfind(':') + 1);
                if (!HexBytes(after, current->tail))
                    Warn(line.number, "unreadable junk bytes ignored");
                inJunk = true;
                continue;
            }
        }
        Field field;
        if (ParseField(line, field)) {
            if (current == nullptr || line.indent <= current->indent) {
                Warn(line.number, "field '" + field.name + "' outside any descriptor ignored");
                continue;
            }
            if (current->raw) {
                Warn(line.number, "field after an unrecognised descriptor ignored");
                continue;
            }
            current->fields.push_back(field);
            continue;
        }
        // Decoded bit fields, channel names, "Report Descriptors:" and the like carry no bytes.
    }
    return true;
}

void Importer::TakeString(const Field& f, DeviceSpec& spec) {
    if (f.name[0] != 'i' || StartsWith(f.name, "id"))
        return;
    uint64_t index = 0;
    if (!ParseUnsigned(f.value, index) || index == 0 || index > 255)
        return;
    std::string text = f.rest;
    if (text.empty() || text == "(error)" || spec.strings.count(static_cast<uint8_t>(index)))
        return;
    std::u16string wide;
    if (!Utf8ToUtf16(text, wide)) {
        Warn(f.line, "string " + std::to_string(index) + " is not UTF-8; skipped");
        return;
    }
    spec.strings[static_cast<uint8_t>(index)] = wide;
}

bool Importer::EncodeField(const Field& f, std::vector<uint8_t>& bytes, uint16_t bcdUsb) {
    std::string base = BaseName(f.name);
    uint64_t value = 0;
    size_t width = 1;
    if (base == "MaxPower") {
        // Printed in mA: units of 2 mA, or 8 mA on SuperSpeed devices.
        std::string digits = f.value;
        if (EndsWith(digits, "mA"))
            digits.resize(digits.size() - 2);
        if (!ParseUnsigned(digits, value)) {
            Warn(f.line, "MaxPower '" + f.value + "' unreadable; skipped");
            return false;
        }
        value /= bcdUsb >= 0x0300 ? 8 : 2;
    } else if (StartsWith(base, "bcd")) {
        width = 2;
        if (!ParseBcd(f.value, value) && !ParseUnsigned(f.value, value)) {
            Warn(f.line, "BCD value '" + f.value + "' unreadable; skipped");
            return false;
        }
    } else {
        if (!ParseUnsigned(f.value, value)) {
            Warn(f.line, "value '" + f.value + "' of " + f.name + " unreadable; skipped");
            return false;
        }
        if (StartsWith(base, "bm")) {
            // Bitmaps vary in width; lsusb prints them with two hex digits per byte
            // (a class 1.0 bmaControls of two bytes appears as two one-byte lines).
            if (StartsWith(f.value, "0x") || StartsWith(f.value, "0X"))
                width = (f.value.size() - 2 + 1) / 2;
        } else if (StartsWith(base, "id") || StartsWith(base, "w")) {
            width = 2;
        } else if (StartsWith(base, "dw")) {
            width = 4;
        } else if (StartsWith(base, "t")) {
            width = 3;
        }
    }
    if (width < 8 && (value >> (8 * width)) != 0)
        Warn(f.line, f.name + " does not fit in " + std::to_string(width) + " byte(s); cut");
    for (size_t k = 0; k < width; ++k)
        bytes.push_back(static_cast<uint8_t>(k < 8 ? (value >> (8 * k)) & 0xFF : 0));
    return true;
}

bool Importer::Encode(const Block& block, std::vector<uint8_t>& bytes, DeviceSpec& spec) {
    if (block.raw) {
        bytes.insert(bytes.end(), block.tail.begin(), block.tail.end());
        return true;
    }
    uint16_t bcdUsb = 0x0200;
    std::vector<uint8_t> own;
    for (const Field& f : block.fields) {
        EncodeField(f, own, bcdUsb);
        if (f.name == "bcdUSB" && own.size() >= 2)
            bcdUsb = static_cast<uint16_t>(own[own.size() - 2] | (own.back() << 8));
        TakeString(f, spec);
    }
    own.insert(own.end(), block.tail.begin(), block.tail.end());
    const Field* len = FindField(block, "bLength");
    uint64_t bLength = 0;
    if (len == nullptr || !ParseUnsigned(len->value, bLength) || bLength > 255) {
        Warn(block.line, "'" + block.heading + "' has no usable bLength; kept its " +
                             std::to_string(own.size()) + " field bytes");
    } else if (own.size() < bLength) {
        Warn(block.line, "'" + block.heading + "' fields give " + std::to_string(own.size()) +
                             " bytes, bLength " + std::to_string(bLength) + "; padded with zeros");
        own.resize(bLength, 0);
    } else if (own.size() > bLength) {
        Warn(block.line, "'" + block.heading + "' fields give " + std::to_string(own.size()) +
                             " bytes, bLength " + std::to_string(bLength) + "; cut");
        own.resize(bLength);
    }
    bytes.insert(bytes.end(), own.begin(), own.end());
    return true;
}

void Importer::InferSpeed(const Device& dev, const std::vector<Block>& config, DeviceSpec& spec) {
    if (options_.speed != LsusbSpeed::Auto) {
        spec.highSpeed = options_.speed == LsusbSpeed::High;
        info_.speedReason = "given by the caller";
        return;
    }
    if (!dev.negotiated.empty()) {
        std::string n = dev.negotiated;
        spec.highSpeed =
            n.find("High") != std::string::npos || n.find("Super") != std::string::npos;
        info_.speedReason = "negotiated speed line";
        return;
    }
    const std::vector<uint8_t>& d = spec.deviceDescriptor;
    uint16_t bcdUsb = d.size() >= 4 ? static_cast<uint16_t>(d[2] | (d[3] << 8)) : 0x0200;
    if (bcdUsb < 0x0200) {
        spec.highSpeed = false;
        info_.speedReason = "bcdUSB below 2.00";
        return;
    }
    if (d.size() >= 8 && d[7] != 64) {
        spec.highSpeed = false;
        info_.speedReason = "bMaxPacketSize0 is not 64";
        return;
    }
    if (dev.qualifier) {
        spec.highSpeed = true;
        info_.speedReason = "device qualifier present";
        return;
    }
    for (const Block& b : config) {
        if (b.heading != "Endpoint Descriptor:")
            continue;
        const Field* attr = FindField(b, "bmAttributes");
        const Field* mps = FindField(b, "wMaxPacketSize");
        uint64_t a = 0;
        uint64_t m = 0;
        if (attr == nullptr || mps == nullptr || !ParseUnsigned(attr->value, a) ||
            !ParseUnsigned(mps->value, m))
            continue;
        uint64_t size = m & 0x7FF;
        uint64_t extra = (m >> 11) & 3;
        bool hsOnly = ((a & 3) == 2 && size == 512) || ((a & 3) == 1 && (size > 1023 || extra)) ||
                      ((a & 3) == 3 && (size > 64 || extra));
        if (hsOnly) {
            spec.highSpeed = true;
            info_.speedReason =
                "endpoint packet size only high speed allows (line " + std::to_string(b.line) + ")";
            return;
        }
    }
    spec.highSpeed = true;
    info_.speedReason = "default for a USB 2.0 device with a 64-byte control endpoint";
}

bool Importer::Run(const std::string& text, DeviceSpec& out, std::string& error) {
    std::vector<Line> lines = SplitLines(text);
    std::vector<Device> devices;
    if (!SplitDevices(lines, devices, error))
        return false;
    info_.deviceCount = devices.size();
    if (devices.empty()) {
        error = "no 'Device Descriptor:' in the text";
        return false;
    }
    if (options_.device >= devices.size()) {
        error = "device " + std::to_string(options_.device) + " asked for, the dump has " +
                std::to_string(devices.size());
        return false;
    }
    const Device& dev = devices[options_.device];
    info_.configurationCount = dev.configurations.size();
    if (dev.configurations.empty()) {
        error = "line " + std::to_string(dev.descriptor.line) +
                ": device has no Configuration Descriptor";
        return false;
    }
    size_t chosen = 0;
    if (options_.configurationIndex >= 0) {
        if (static_cast<size_t>(options_.configurationIndex) >= dev.configurations.size()) {
            error = "configuration " + std::to_string(options_.configurationIndex) +
                    " asked for, the device has " + std::to_string(dev.configurations.size());
            return false;
        }
        chosen = static_cast<size_t>(options_.configurationIndex);
    } else {
        for (size_t c = 0; c < dev.configurations.size(); ++c) {
            const std::vector<Block>& cfg = dev.configurations[c];
            const Field* v = cfg.empty() ? nullptr : FindField(cfg[0], "bConfigurationValue");
            uint64_t value = 0;
            if (v != nullptr && ParseUnsigned(v->value, value) &&
                value == static_cast<uint64_t>(options_.configurationValue)) {
                chosen = c;
                break;
            }
        }
    }
    info_.chosenConfiguration = chosen;

    DeviceSpec spec;
    Encode(dev.descriptor, spec.deviceDescriptor, spec);
    const std::vector<Block>& config = dev.configurations[chosen];
    for (const Block& b : config)
        Encode(b, spec.configuration, spec);
    info_.descriptorSum = static_cast<uint32_t>(spec.configuration.size());
    if (spec.deviceDescriptor.size() < 18)
        Warn(dev.descriptor.line, "device descriptor has only " +
                                      std::to_string(spec.deviceDescriptor.size()) + " bytes");

    spec.name = dev.busName;
    if (spec.name.empty() && spec.deviceDescriptor.size() >= 16) {
        auto product = spec.strings.find(spec.deviceDescriptor[15]);
        if (product != spec.strings.end()) {
            std::string ascii;
            for (char16_t c : product->second)
                ascii.push_back(c < 0x80 ? static_cast<char>(c) : '?');
            spec.name = ascii;
        }
    }
    if (spec.name.empty() && spec.deviceDescriptor.size() >= 12) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02x%02x:%02x%02x", spec.deviceDescriptor[9],
                      spec.deviceDescriptor[8], spec.deviceDescriptor[11],
                      spec.deviceDescriptor[10]);
        spec.name = buf;
    }
    InferSpeed(dev, config, spec);
    out = std::move(spec);
    return true;
}

} // namespace

bool ImportLsusb(const std::string& text, DeviceSpec& out, std::string& error) {
    return ImportLsusb(text, LsusbOptions{}, out, error, nullptr);
}

bool ImportLsusb(const std::string& text, const LsusbOptions& options, DeviceSpec& out,
                 std::string& error, LsusbInfo* info) {
    LsusbInfo local;
    Importer importer(options, info != nullptr ? *info : local);
    if (info != nullptr)
        *info = LsusbInfo{};
    return importer.Run(text, out, error);
}

bool ImportLsusbFile(const std::string& path, const LsusbOptions& options, DeviceSpec& out,
                     std::string& error, LsusbInfo* info) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot open";
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::string why;
    if (!ImportLsusb(text.str(), options, out, why, info)) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

} // namespace sim
