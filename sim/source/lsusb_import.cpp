/*
 * Rebuilds a DeviceSpec from the text of an lsusb verbose dump, including text pasted through
 * mail. The text is normalised and split into indented lines, lines wrapped by the mailer are
 * joined again, and indentation is rebuilt when every field sits at the margin.
 * Importer::SplitDevices then groups the lines into devices, configurations, descriptor blocks and
 * fields; ChooseDevice and Run pick one device and one configuration, and Encode turns each
 * block's fields back into little-endian bytes sized to its bLength while collecting string
 * descriptors. Problems that still leave a device become warnings in LsusbInfo, while the first
 * value that cannot become bytes fails the import once all blocks are encoded.
 */
#include "sim/source/lsusb_import.h"

#include "common/byteorder.h"

#include <cstring>
#include <cerrno>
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
    // Columns of leading blanks; a tab moves to the next multiple of 8.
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
    // Bytes appended after the fields; for a raw block they are its whole content.
    std::vector<uint8_t> tail;
    // Set for "** UNRECOGNIZED:" blocks, which take no fields and are copied byte for byte.
    bool raw = false;
};

struct Device {
    std::string busName;
    Block descriptor;
    // Each configuration lists the blocks from its "Configuration Descriptor:" heading on; block 0
    // is that heading's own block.
    std::vector<std::vector<Block>> configurations;
    // A Device Qualifier section was printed, which InferSpeed reads as a sign of high speed.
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

// Spaces that pasted text carries instead of ASCII ones (no-break, figure,
// narrow no-break, ideographic) become spaces; a byte-order mark and
// zero-width spaces go.
std::string NormaliseSpaces(const std::string& text) {
    struct Swap {
        const char* utf8;
        const char* with;
    };
    static const Swap swaps[] = {{"\xC2\xA0", " "},     {"\xE2\x80\x87", " "},
                                 {"\xE2\x80\xAF", " "}, {"\xE3\x80\x80", " "},
                                 {"\xEF\xBB\xBF", ""},  {"\xE2\x80\x8B", ""}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool swapped = false;
        // Only bytes from 0xC2 up can begin one of the listed sequences, so ASCII bytes skip the
        // table search.
        if (static_cast<unsigned char>(text[i]) >= 0xC2) {
            for (const Swap& s : swaps) {
                size_t n = std::char_traits<char>::length(s.utf8);
                if (text.compare(i, n, s.utf8) == 0) {
                    out += s.with;
                    i += n;
                    swapped = true;
                    break;
                }
            }
        }
        if (!swapped)
            out.push_back(text[i++]);
    }
    return out;
}

// Mail quoting: every leading ">" goes with the one space after it.
std::string StripQuoteMarkers(const std::string& raw) {
    // Example: "> >   bLength" becomes "  bLength": one space per marker goes, the rest stays as
    // indentation.
    size_t i = 0;
    while (i < raw.size() && raw[i] == '>') {
        ++i;
        if (i < raw.size() && raw[i] == ' ')
            ++i;
    }
    return raw.substr(i);
}

std::vector<Line> SplitLines(const std::string& text) {
    std::vector<Line> lines;
    std::istringstream in(NormaliseSpaces(text));
    std::string raw;
    size_t n = 0;
    while (std::getline(in, raw)) {
        ++n;
        // The CR is dropped so CRLF dumps compare like LF ones.
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        raw = StripQuoteMarkers(raw);
        Line line;
        line.number = n;
        size_t i = 0;
        while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) {
            // Example: three spaces and then a tab reach column 8, not column 4.
            line.indent += raw[i] == '\t' ? 8 - line.indent % 8 : 1;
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
    // Empty text passes and adds nothing.
    while (in >> w) {
        if (!IsHexByteToken(w))
            return false;
        result.push_back(static_cast<uint8_t>(std::strtoul(w.c_str(), nullptr, 16)));
    }
    // Appended only once every token has passed, so a failing line leaves `bytes` as it was.
    bytes.insert(bytes.end(), result.begin(), result.end());
    return true;
}

bool IsDescriptorHeading(const std::string& t) {
    return EndsWith(t, "Descriptor:") || t == "Interface Association:";
}

bool HasFieldPrefix(const std::string& name) {
    // A name needs one of these prefixes followed by a capital: "bLength" matches "b" and "bcdUSB"
    // matches "bcd", while "bogus" or "Configuration" match none.
    for (const char* p : {"bcd", "bma", "bm", "ba", "Ba", "b", "id", "i", "dw", "w", "t"}) {
        size_t n = std::char_traits<char>::length(p);
        if (name.size() > n && name.compare(0, n, p) == 0 &&
            std::isupper(static_cast<unsigned char>(name[n])))
            return true;
    }
    return name == "MaxPower";
}

// The line's first word is a descriptor field name ("bLength", "wTotalLength").
bool LooksLikeFieldName(const std::string& t) {
    size_t i = 0;
    while (i < t.size() && std::isalnum(static_cast<unsigned char>(t[i])))
        ++i;
    // The name needs at least two characters and must end at whitespace, an index bracket or the
    // end of the line.
    if (i < 2 || (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i])) && t[i] != '(' &&
                  t[i] != '['))
        return false;
    return HasFieldPrefix(t.substr(0, i));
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
    if (!HasFieldPrefix(name))
        return false;
    // Blanks inside the index are dropped: "bmaControls( 1)" and "bmaControls(1)" both become
    // "bmaControls(1)", so FindField and BaseName see one spelling.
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
    // The name must be followed by whitespace and then a value; "bLength" alone fails here.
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
    // Exactly one character after the value is skipped: for "iProduct 2 Speaker" rest is
    // "Speaker", and for "iSerial 3 " it is empty.
    field.rest = valueEnd + 1 < t.size() ? t.substr(valueEnd + 1) : std::string();
    field.line = line.number;
    return true;
}

// Lines lsusb prints at the left margin, outside any configuration.
bool IsTopLevelLine(const std::string& t) {
    for (const char* p : {"Bus ", "Device Descriptor:", "Device Qualifier", "Device Status:",
                          "Binary Object Store Descriptor:", "Hub Descriptor:", "Hub Port Status:",
                          "Negotiated speed:", "can't get", "cannot get", "Couldn't"}) {
        if (StartsWith(t, p))
            return true;
    }
    return false;
}

bool StandsAlone(const Line& line) {
    const std::string& t = line.text;
    Field field;
    // Any of these means the line is complete without the lines after it.
    return IsTopLevelLine(t) || IsDescriptorHeading(t) || StartsWith(t, "** ") ||
           StartsWith(t, "Warning:") || ParseField(line, field);
}

// format=flowed: a line that ends in a space goes on in the next one. lsusb
// itself ends some lines in a space ("iSerial 3 " for an empty string), but
// then the line is complete and its next line is indented or complete too; a
// wrapped remainder starts at the margin, and one of the two parts is not a
// line of its own ("AudioStreaming Interface " + "Descriptor:").
bool MayContinue(const std::string& text, const Line& next) {
    // A continuation must sit at the margin, hold text and not be a top-level line, and the line
    // before must end in a space.
    return !text.empty() && text.back() == ' ' && next.indent == 0 && !next.text.empty() &&
           !IsTopLevelLine(next.text);
}

// Line j reads as a line of its own, alone or with the wrapped parts after it
// ("Device Firmware Upgrade Interface " + "Descriptor:").
bool StartsOwnLine(const std::vector<Line>& lines, size_t j) {
    Line whole = lines[j];
    if (StandsAlone(whole))
        return true;
    // Tries at most eight following lines joined on, stopping at the first that could not continue
    // the text.
    for (size_t k = j + 1; k < lines.size() && k <= j + 8 && MayContinue(whole.text, lines[k]);
         ++k) {
        whole.text += lines[k].text;
        if (StandsAlone(whole))
            return true;
    }
    return false;
}

void JoinFlowedLines(std::vector<Line>& lines) {
    std::vector<Line> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        Line line = lines[i];
        // Joins while the line so far cannot stand alone, or while the next line is not a line of
        // its own even with its wrapped parts. Example: "AudioStreaming Interface " takes
        // "Descriptor:", since neither part stands alone.
        while (i + 1 < lines.size() && MayContinue(line.text, lines[i + 1]) &&
               (!StandsAlone(line) || !StartsOwnLine(lines, i + 1)))
            line.text += lines[++i].text;
        out.push_back(line);
    }
    lines.swap(out);
}

// A dump whose indentation was lost (every field at the margin) is indented
// again from what the lines say: top-level lines at 0, descriptor headings at
// 1, everything inside a descriptor at 2. That is all the reader needs to tell
// the descriptors apart.
bool RestoreIndentation(std::vector<Line>& lines) {
    bool anyField = false;
    for (const Line& line : lines) {
        Field field;
        if (!ParseField(line, field))
            continue;
        // One indented field shows the indentation survived, so nothing is changed.
        if (line.indent > 0)
            return false;
        anyField = true;
    }
    // Without any field there is nothing to show that indentation was lost.
    if (!anyField)
        return false;
    // With these levels a field (2) sits deeper than its heading (1), which sits deeper than the
    // Device Descriptor base (0), as SplitDevices requires.
    for (Line& line : lines) {
        const std::string& t = line.text;
        if (IsTopLevelLine(t))
            line.indent = 0;
        else if (IsDescriptorHeading(t) || StartsWith(t, "** UNRECOGNIZED:"))
            line.indent = 1;
        else
            line.indent = 2;
    }
    return true;
}

// Example: "bmaControls(1)" gives "bmaControls".
std::string BaseName(const std::string& name) {
    size_t p = name.find_first_of("([");
    return p == std::string::npos ? name : name.substr(0, p);
}

// First field with exactly this name, index included; null when absent.
const Field* FindField(const Block& b, const char* name) {
    for (const Field& f : b.fields) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

// No sign or blanks are allowed. At most 16 digits after any 0x, which keeps hex within 64 bits
// and decimal below 10^16.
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
    // Example: "2.00" gives 0x0200 and "10.01" gives 0x1001; "100.00" and "2.0" fail the shape
    // check.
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

// Holds references to the caller's options and info, so both must outlive the importer. One
// instance serves one Run.
class Importer {
public:
    Importer(const LsusbOptions& options, LsusbInfo& info) : options_(options), info_(info) {}
    bool Run(const std::string& text, DeviceSpec& out, std::string& error);

private:
    void Warn(size_t line, const std::string& what) {
        info_.warnings.push_back("line " + std::to_string(line) + ": " + what);
    }
    // A value the importer cannot turn into bytes: the device would come out
    // wrong, so the import fails with the first such line.
    void Unreadable(const Field& f, const char* expected) {
        // Only the first such value is kept; later ones are dropped.
        if (unreadable_.empty())
            unreadable_ = "line " + std::to_string(f.line) + ": cannot read the value '" + f.value +
                          "' of " + f.name + " (" + expected + " expected)";
    }
    bool SplitDevices(const std::vector<Line>& lines, std::vector<Device>& devices,
                      std::string& error);
    bool ChooseDevice(const std::vector<Device>& devices, size_t& chosen, std::string& error);
    bool Encode(const Block& block, std::vector<uint8_t>& bytes, DeviceSpec& spec);
    bool EncodeField(const Field& f, std::vector<uint8_t>& bytes, uint16_t bcdUsb);
    void TakeString(const Field& f, DeviceSpec& spec);
    void InferSpeed(const Device& dev, const std::vector<Block>& config, DeviceSpec& spec);

    const LsusbOptions& options_;
    LsusbInfo& info_;
    std::string unreadable_;
};

bool Importer::SplitDevices(const std::vector<Line>& lines, std::vector<Device>& devices,
                            std::string& error) {
    std::string pendingBus;
    Device* dev = nullptr;
    // Indentation of the current "Device Descriptor:" heading; any line at or below it is
    // top-level.
    int base = 0;
    Block* current = nullptr; // block receiving fields
    std::vector<Block>* config = nullptr;
    // While set, lines made only of hex bytes extend the current block's tail.
    bool inJunk = false;           // hex lines that follow a junk warning
    bool inDeviceTopLevel = false; // between "Device Descriptor:" and the first configuration
    for (const Line& line : lines) {
        const std::string& t = line.text;
        if (t.empty() || t[0] == '#')
            continue;
        // Example: "Bus 001 Device 004: ID vvvv:pppp Some Name" keeps "vvvv:pppp Some Name" for
        // the next device's name. The bus line also ends the previous device's sections.
        if (StartsWith(t, "Bus ") && t.find(" ID ") != std::string::npos) {
            pendingBus = TrimRight(t.substr(t.find(" ID ") + 4));
            dev = nullptr;
            current = nullptr;
            config = nullptr;
            continue;
        }
        if (t == "Device Descriptor:") {
            // Earlier Device objects may move here, so current and config are repointed at once
            // and no pointer into an old one stays in use.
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
        // Lines before the first Device Descriptor are ignored.
        if (dev == nullptr)
            continue;
        if (StartsWith(t, "Negotiated speed:")) {
            // 17 is the length of "Negotiated speed:"; the rest, leading space included, is kept.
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
        // A new configuration starts only in the device's own top level or after another
        // configuration, so one inside a skipped section such as Device Qualifier starts none. The
        // heading then falls through and becomes block 0 of the new configuration.
        if (t == "Configuration Descriptor:" && (inDeviceTopLevel || config != nullptr)) {
            dev->configurations.emplace_back();
            config = &dev->configurations.back();
            inDeviceTopLevel = false;
        }
        if (inJunk) {
            std::vector<uint8_t> bytes;
            // A non-hex line, or no block to extend, ends junk mode and the line is handled
            // normally below.
            if (HexBytes(t, bytes) && current != nullptr) {
                current->tail.insert(current->tail.end(), bytes.begin(), bytes.end());
                continue;
            }
            inJunk = false;
        }
        if (config == nullptr && !inDeviceTopLevel)
            continue; // inside Device Qualifier, BOS or status blocks
        if (IsDescriptorHeading(t)) {
            // Any other descriptor heading in the device's top level, before the first
            // configuration, stops the import.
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
            // 16 is the length of "** UNRECOGNIZED:"; the bytes after it become the block verbatim
            // and must not be empty.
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
            // The test is case-insensitive, covering both spellings quoted below.
            if (lower.find("junk") != std::string::npos) {
                // "Warning: Junk at end of descriptor (N bytes):" with the bytes on the next
                // line, or "junk at descriptor end: xx xx" on the same line.
                if (current == nullptr) {
                    Warn(line.number, "junk bytes outside a descriptor ignored");
                    continue;
                }
                // Bytes after the last colon; without a colon npos + 1 wraps to 0 and the whole
                // line is tried.
                std::string after = t.substr(t.rfind(':') + 1);
                // On failure HexBytes leaves the tail unchanged; junk mode still starts, so hex
                // lines that follow are taken.
                if (!HexBytes(after, current->tail))
                    Warn(line.number, "unreadable junk bytes ignored");
                inJunk = true;
                continue;
            }
        }
        Field field;
        if (ParseField(line, field)) {
            // A field must be indented deeper than its block's heading.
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
        // A field name without a readable value would leave its bytes out unnoticed.
        if (current != nullptr && !current->raw && LooksLikeFieldName(t)) {
            error = "line " + std::to_string(line.number) + ": cannot read '" + t +
                    "' (a field name without a value)";
            return false;
        }
        // Decoded bit fields, channel names, "Report Descriptors:" and the like carry no bytes.
    }
    return true;
}

void Importer::TakeString(const Field& f, DeviceSpec& spec) {
    // Only string-index fields such as iProduct or iInterface; idVendor and idProduct also begin
    // with 'i' and are excluded.
    if (f.name[0] != 'i' || StartsWith(f.name, "id"))
        return;
    uint64_t index = 0;
    if (!ParseUnsigned(f.value, index) || index == 0 || index > 255)
        return;
    std::string text = f.rest;
    // The first text seen for an index wins, and "(error)" is what lsusb printed for a string it
    // could not read.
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
    // Width 1 covers the b, ba, Ba and i fields that no branch below widens.
    size_t width = 1;
    if (base == "MaxPower") {
        // Printed in mA: units of 2 mA, or 8 mA on SuperSpeed devices.
        std::string digits = f.value;
        if (EndsWith(digits, "mA"))
            digits.resize(digits.size() - 2);
        if (!ParseUnsigned(digits, value)) {
            Unreadable(f, "a current in mA");
            return false;
        }
        // Example: "100mA" gives 50; with bcdUsb at 0x0300 or above, "896mA" gives 112. The
        // division truncates.
        value /= bcdUsb >= 0x0300 ? 8 : 2;
    } else if (StartsWith(base, "bcd")) {
        width = 2;
        // The BCD form is tried first, then a plain number such as 0x0200.
        if (!ParseBcd(f.value, value) && !ParseUnsigned(f.value, value)) {
            Unreadable(f, "a BCD value");
            return false;
        }
    } else {
        if (!ParseUnsigned(f.value, value)) {
            Unreadable(f, "a number");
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
    // The width < 8 guard keeps the shift below 64 bits. Example: 0x1FF in a one-byte field keeps
    // 0xFF after the warning.
    if (width < 8 && (value >> (8 * width)) != 0)
        Warn(f.line, f.name + " does not fit in " + std::to_string(width) + " byte(s); cut");
    // Little-endian: wTotalLength 0x0064 gives 64 00.
    for (size_t k = 0; k < width; ++k)
        bytes.push_back(static_cast<uint8_t>(k < 8 ? (value >> (8 * k)) & 0xFF : 0));
    return true;
}

bool Importer::Encode(const Block& block, std::vector<uint8_t>& bytes, DeviceSpec& spec) {
    // Raw blocks are copied as they are, with no bLength check.
    if (block.raw) {
        bytes.insert(bytes.end(), block.tail.begin(), block.tail.end());
        return true;
    }
    // Starts at 0x0200 for every block and changes only after a bcdUSB field in the same block, so
    // it reaches MaxPower only when both are in one block.
    uint16_t bcdUsb = 0x0200;
    std::vector<uint8_t> own;
    for (const Field& f : block.fields) {
        // The result is ignored here; failures are held in unreadable_ and reported by Run after
        // all blocks.
        EncodeField(f, own, bcdUsb);
        // Reads back the two bytes bcdUSB has just pushed.
        if (f.name == "bcdUSB" && own.size() >= 2)
            bcdUsb = static_cast<uint16_t>(ReadLe16(&own[own.size() - 2]));
        TakeString(f, spec);
    }
    // Junk bytes count toward bLength like field bytes.
    own.insert(own.end(), block.tail.begin(), block.tail.end());
    const Field* len = FindField(block, "bLength");
    uint64_t bLength = 0;
    // Without a usable bLength, every field and tail byte is kept.
    if (len == nullptr || !ParseUnsigned(len->value, bLength) || bLength > 255) {
        Warn(block.line, "'" + block.heading + "' has no usable bLength; kept its " +
                             std::to_string(own.size()) + " field bytes");
    } else if (own.size() < bLength) {
        Warn(block.line, "'" + block.heading + "' fields give " + std::to_string(own.size()) +
                             " bytes, bLength " + std::to_string(bLength) + "; padded with zeros");
        // Example: bLength 9 with 7 bytes from the fields adds two zero bytes.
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
    // Order of evidence: the caller's choice, the negotiated speed line, bcdUSB, bMaxPacketSize0,
    // a qualifier, endpoint sizes, and finally a default.
    if (options_.speed != LsusbSpeed::Auto) {
        spec.highSpeed = options_.speed == LsusbSpeed::High;
        info_.speedReason = "given by the caller";
        return;
    }
    if (!dev.negotiated.empty()) {
        std::string n = dev.negotiated;
        // Text containing "High" or "Super" counts as high; any other negotiated text means full
        // speed.
        spec.highSpeed =
            n.find("High") != std::string::npos || n.find("Super") != std::string::npos;
        info_.speedReason = "negotiated speed line";
        return;
    }
    const std::vector<uint8_t>& d = spec.deviceDescriptor;
    // bcdUSB sits in bytes 2 and 3 of a device descriptor; a shorter descriptor is taken as 2.00.
    uint16_t bcdUsb = d.size() >= 4 ? static_cast<uint16_t>(ReadLe16(&d[2])) : 0x0200;
    if (bcdUsb < 0x0200) {
        spec.highSpeed = false;
        info_.speedReason = "bcdUSB below 2.00";
        return;
    }
    // Byte 7 is bMaxPacketSize0; a high-speed device must use 64, so any other value means full
    // speed.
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
        // Bits 0 to 10 hold the packet size and bits 11 to 12 the extra transactions per
        // microframe. Example: 0x1400 gives size 1024 and extra 2.
        uint64_t size = m & 0x7FF;
        uint64_t extra = (m >> 11) & 3;
        // The low bits of bmAttributes give the transfer type: 1 isochronous, 2 bulk, 3 interrupt.
        // These sizes or extra transactions exceed what full speed allows for that type.
        bool hsOnly = ((a & 3) == 2 && size == 512) || ((a & 3) == 1 && (size > 1023 || extra)) ||
                      ((a & 3) == 3 && (size > 64 || extra));
        if (hsOnly) {
            spec.highSpeed = true;
            info_.speedReason =
                "endpoint packet size only high speed allows (line " + std::to_string(b.line) + ")";
            return;
        }
    }
    // Reached when nothing above decided.
    spec.highSpeed = true;
    info_.speedReason = "default for a USB 2.0 device with a 64-byte control endpoint";
}

namespace {

bool FieldValue(const Block& b, const char* name, uint64_t& value) {
    const Field* f = FindField(b, name);
    // False when the field is absent or its value is not a plain number.
    return f != nullptr && ParseUnsigned(f->value, value);
}

// "vvvv:pppp (line N)" for messages.
std::string DeviceLabel(const Device& d) {
    uint64_t vid = 0;
    uint64_t pid = 0;
    char text[64];
    // The ids are printed as unsigned, four hex digits or more.
    if (FieldValue(d.descriptor, "idVendor", vid) && FieldValue(d.descriptor, "idProduct", pid))
        std::snprintf(text, sizeof text, "%04x:%04x (line %zu)", static_cast<unsigned>(vid),
                      static_cast<unsigned>(pid), d.descriptor.line);
    else
        std::snprintf(text, sizeof text, "a device without ids (line %zu)", d.descriptor.line);
    return text;
}

bool HasAudioInterface(const Device& d) {
    for (const std::vector<Block>& config : d.configurations) {
        for (const Block& b : config) {
            uint64_t cls = 0;
            // Class 1 is the USB audio class.
            if (b.heading == "Interface Descriptor:" && FieldValue(b, "bInterfaceClass", cls) &&
                cls == 1)
                return true;
        }
    }
    return false;
}

} // namespace

bool Importer::ChooseDevice(const std::vector<Device>& devices, size_t& chosen,
                            std::string& error) {
    // Both ids given: the first device with that pair is chosen, and the error lists every device
    // in the dump.
    if (options_.vendorId >= 0 && options_.productId >= 0) {
        char wanted[24]; // two ints of up to 8 hex digits each
        std::snprintf(wanted, sizeof wanted, "%04x:%04x", options_.vendorId, options_.productId);
        for (size_t i = 0; i < devices.size(); ++i) {
            uint64_t vid = 0;
            uint64_t pid = 0;
            if (FieldValue(devices[i].descriptor, "idVendor", vid) &&
                FieldValue(devices[i].descriptor, "idProduct", pid) &&
                vid == static_cast<uint64_t>(options_.vendorId) &&
                pid == static_cast<uint64_t>(options_.productId)) {
                chosen = i;
                return true;
            }
        }
        error = std::string("no device ") + wanted + " in the dump; it holds";
        for (size_t i = 0; i < devices.size(); ++i)
            error += (i ? ", " : " ") + DeviceLabel(devices[i]);
        return false;
    }
    // Next comes an index into the dump, checked against the device count.
    if (options_.device != LsusbOptions::kAnyDevice) {
        if (options_.device >= devices.size()) {
            error = "device " + std::to_string(options_.device) + " asked for, the dump has " +
                    std::to_string(devices.size());
            return false;
        }
        chosen = options_.device;
        return true;
    }
    // A single device is taken without further checks.
    if (devices.size() == 1) {
        chosen = 0;
        return true;
    }
    std::vector<size_t> audio;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (HasAudioInterface(devices[i]))
            audio.push_back(i);
    }
    // Exactly one device with an audio interface is chosen; none or several is an error.
    if (audio.size() == 1) {
        chosen = audio[0];
        return true;
    }
    std::string list;
    // The error lists the audio devices when there are any, and otherwise all devices.
    const std::vector<size_t>* shown = &audio;
    std::vector<size_t> all;
    if (audio.empty()) {
        for (size_t i = 0; i < devices.size(); ++i)
            all.push_back(i);
        shown = &all;
    }
    for (size_t i : *shown)
        list += (list.empty() ? "" : ", ") + DeviceLabel(devices[i]);
    error = "the dump holds " + std::to_string(devices.size()) + " devices, " +
            (audio.empty() ? std::string("none with an audio interface")
                           : std::to_string(audio.size()) + " with an audio interface") +
            ": " + list + "; choose one by VID:PID";
    return false;
}

bool Importer::Run(const std::string& text, DeviceSpec& out, std::string& error) {
    std::vector<Line> lines = SplitLines(text);
    JoinFlowedLines(lines);
    if (RestoreIndentation(lines))
        Warn(lines.empty() ? 1 : lines.front().number,
             "indentation lost: descriptors told apart by their headings and field names");
    std::vector<Device> devices;
    if (!SplitDevices(lines, devices, error))
        return false;
    info_.deviceCount = devices.size();
    if (devices.empty()) {
        error = "no 'Device Descriptor:' in the text";
        return false;
    }
    size_t chosenDevice = 0;
    if (!ChooseDevice(devices, chosenDevice, error))
        return false;
    info_.chosenDevice = chosenDevice;
    const Device& dev = devices[chosenDevice];
    info_.configurationCount = dev.configurations.size();
    if (dev.configurations.empty()) {
        error = "line " + std::to_string(dev.descriptor.line) +
                ": device has no Configuration Descriptor";
        return false;
    }
    size_t chosen = 0;
    // An explicit index wins; otherwise the configuration whose first block has the wanted
    // bConfigurationValue is used, and without a match the first one stays chosen.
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
            // Block 0 is the Configuration Descriptor's own block, where bConfigurationValue is
            // printed.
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
    // Encoding continues past an unreadable value so every block's warnings are gathered before
    // the error below.
    Encode(dev.descriptor, spec.deviceDescriptor, spec);
    const std::vector<Block>& config = dev.configurations[chosen];
    for (const Block& b : config)
        Encode(b, spec.configuration, spec);
    if (!unreadable_.empty()) {
        error = unreadable_;
        return false;
    }
    // Set to the byte count of the chosen configuration.
    info_.descriptorSum = static_cast<uint32_t>(spec.configuration.size());
    if (spec.deviceDescriptor.size() < 18)
        Warn(dev.descriptor.line, "device descriptor has only " +
                                      std::to_string(spec.deviceDescriptor.size()) + " bytes");

    spec.name = dev.busName;
    // Byte 15 of a device descriptor is the iProduct index; characters outside ASCII print as '?'.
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
        // Bytes 8 to 11 hold idVendor and idProduct little-endian, so the high byte prints first:
        // 34 12 78 56 gives "1234:5678".
        std::snprintf(buf, sizeof buf, "%02x%02x:%02x%02x", spec.deviceDescriptor[9],
                      spec.deviceDescriptor[8], spec.deviceDescriptor[11],
                      spec.deviceDescriptor[10]);
        spec.name = buf;
    }
    // Runs last because it reads the encoded device descriptor.
    InferSpeed(dev, config, spec);
    out = std::move(spec);
    return true;
}

} // namespace

// Each side needs 1 to 4 hex digits, and "0x" is added before parsing: "a:1b" gives 0x000a and
// 0x001b. The options change only on success.
bool ParseVidPid(const std::string& text, LsusbOptions& options) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 4 || text.size() - colon - 1 == 0 ||
        text.size() - colon - 1 > 4)
        return false;
    uint64_t vid = 0;
    uint64_t pid = 0;
    if (!ParseUnsigned("0x" + text.substr(0, colon), vid) ||
        !ParseUnsigned("0x" + text.substr(colon + 1), pid))
        return false;
    options.vendorId = static_cast<int>(vid);
    options.productId = static_cast<int>(pid);
    return true;
}

bool ImportLsusb(const std::string& text, DeviceSpec& out, std::string& error) {
    // Default options, and no info for the caller.
    return ImportLsusb(text, LsusbOptions{}, out, error, nullptr);
}

bool ImportLsusb(const std::string& text, const LsusbOptions& options, DeviceSpec& out,
                 std::string& error, LsusbInfo* info) {
    // Without caller info a local one collects warnings and is discarded.
    LsusbInfo local;
    Importer importer(options, info != nullptr ? *info : local);
    // Clearing the caller's info first drops stale warnings from an earlier import.
    if (info != nullptr)
        *info = LsusbInfo{};
    return importer.Run(text, out, error);
}

bool ImportLsusbFile(const std::string& path, const LsusbOptions& options, DeviceSpec& out,
                     std::string& error, LsusbInfo* info) {
    errno = 0;
    // Binary mode reads the bytes as stored; SplitLines removes trailing CRs.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::string why;
    // Import errors gain the path in front.
    if (!ImportLsusb(text.str(), options, out, why, info)) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

} // namespace sim
