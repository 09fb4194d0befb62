/*
 * Parses the fixture text format into a DeviceSpec, one line at a time. Each line loses its '#'
 * comment and surrounding blanks, then is either a 'key = value' line handled by
 * FixtureParser::KeyLine or a run of hex bytes that continues the device or configuration block
 * opened by the last key line. Any other key line closes that block. Single-use keys are
 * remembered with the line that first gave them, so a duplicate can point back to it, and speed,
 * device and configuration are checked only once the last line has been read. The finished spec is
 * moved to the caller only when the whole text passes.
 */
#include "sim/source/fixture.h"

#include <cstring>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace sim {

// Decodes one sequence per loop: the lead byte gives the payload bits and the number of
// continuation bytes, and each continuation byte adds six more bits. Example: C3 A9 gives 0x03 <<
// 6 | 0x29 = U+00E9, one UTF-16 unit. The result is built in a local and assigned only at the end,
// so `out` keeps its old value on every false return.
bool Utf8ToUtf16(const std::string& in, std::u16string& out) {
    std::u16string result;
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        uint32_t cp = 0;
        size_t extra = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            // A continuation byte (10xxxxxx) in lead position, or a lead byte of 0xF8 or above,
            // cannot start a sequence.
            return false;
        }
        // The `extra` bytes after position i must all exist, so i + extra has to be a valid index.
        if (i + extra >= in.size())
            return false; // truncated sequence
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        // kMin is indexed by the continuation count: C0 80 decodes to 0 with extra 1, below 0x80,
        // and is refused as overlong. Leads F5 to F7 pass the mask but always yield values above
        // U+10FFFF.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        // Code points above the BMP become a surrogate pair. Example: U+1F600 minus 0x10000 is
        // 0xF600, giving 0xD800 + 0x3D and then 0xDC00 + 0x200.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    out = std::move(result);
    return true;
}

namespace {

// Where and why parsing stopped. For a missing required key, line holds the last line read.
struct LineError {
    size_t line = 0;
    std::string message;
};

// isspace also removes a trailing CR, so CRLF text trims the same as LF text.
std::string Trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Splits on runs of whitespace; an empty or blank string gives no words.
std::vector<std::string> Words(const std::string& s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// Integer in decimal or 0x hex, optionally negative, within [lo, hi].
bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t& value) {
    if (text.empty())
        return false;
    const char* p = text.c_str();
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    // The 0x prefix is looked for after the sign, so "-0x10" is -16, while "0x-10" fails the digit
    // check below.
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == '\0')
        return false;
    // Every remaining character must be a digit of the chosen base, which keeps out the spaces and
    // second signs that strtoull would otherwise accept.
    for (const char* q = p; *q; ++q) {
        if (base == 16 ? !std::isxdigit(static_cast<unsigned char>(*q))
                       : !std::isdigit(static_cast<unsigned char>(*q)))
            return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long magnitude = std::strtoull(p, &end, base);
    // ERANGE catches magnitudes beyond 64 bits; the INT64_MAX test catches those that fit unsigned
    // but not signed.
    if (errno != 0 || *end != '\0' || magnitude > static_cast<unsigned long long>(INT64_MAX))
        return false;
    int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    // The range is checked after the sign is applied: "300" against [1, 255] fails here, and so
    // does "-1" against [0, 255].
    if (v < lo || v > hi)
        return false;
    value = v;
    return true;
}

// Exactly two characters, so "7" and "007" are not bytes.
bool IsHexByte(const std::string& w) {
    return w.size() == 2 && std::isxdigit(static_cast<unsigned char>(w[0])) &&
           std::isxdigit(static_cast<unsigned char>(w[1]));
}

// Removes a '#' comment that is not inside double quotes.
std::string StripComment(const std::string& line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Inside quotes a backslash skips the next character, so \" does not close the string and
        // a later '#' still counts as quoted. Outside quotes a backslash is ordinary.
        if (quoted && c == '\\') {
            ++i;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (c == '#' && !quoted)
            return line.substr(0, i);
    }
    return line;
}

// A text value: either a double-quoted string with \" \\ \n \t \xHH escapes,
// or the bare trimmed rest of the line.
bool ParseText(const std::string& raw, std::string& text, std::string& why) {
    // An unquoted value is taken whole, inner spaces and any later quote characters included.
    std::string v = Trim(raw);
    if (v.empty() || v[0] != '"') {
        text = v;
        return true;
    }
    std::string result;
    size_t i = 1;
    for (; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"')
            break;
        if (c != '\\') {
            result.push_back(c);
            continue;
        }
        // A backslash as the last character leaves nothing to escape.
        if (++i >= v.size()) {
            why = "unfinished escape in string";
            return false;
        }
        switch (v[i]) {
        case '"':
        case '\\':
            result.push_back(v[i]);
            break;
        case 'n':
            result.push_back('\n');
            break;
        case 't':
            result.push_back('\t');
            break;
        case 'x':
            // Both digits must be present with room for a character after them. The pair becomes
            // one raw byte, which may be any value, a NUL or a fragment of a UTF-8 sequence
            // included.
            if (i + 2 >= v.size() || !IsHexByte(v.substr(i + 1, 2))) {
                why = "\\x needs two hex digits";
                return false;
            }
            result.push_back(
                static_cast<char>(std::strtoul(v.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
            break;
        default:
            why = std::string("unknown escape \\") + v[i];
            return false;
        }
    }
    // The loop ran off the end without meeting an unescaped quote.
    if (i >= v.size()) {
        why = "string has no closing quote";
        return false;
    }
    // Only blanks may follow the closing quote. The comment was stripped earlier, so `"a" # note`
    // is accepted.
    if (!Trim(v.substr(i + 1)).empty()) {
        why = "text after the closing quote";
        return false;
    }
    text = result;
    return true;
}

// Accepts exactly these six spellings; matching is case-sensitive.
bool ParseBool(const std::string& w, bool& value) {
    if (w == "yes" || w == "true" || w == "1") {
        value = true;
        return true;
    }
    if (w == "no" || w == "false" || w == "0") {
        value = false;
        return true;
    }
    return false;
}

// One instance parses one text: spec_ and seen_ are never reset, so a second Run would inherit the
// first run's keys.
class FixtureParser {
public:
    bool Run(const std::string& text, DeviceSpec& out, LineError& err);

private:
    // Records the error and returns false, so callers can write `return Fail(...)`.
    bool Fail(size_t line, const std::string& message) {
        err_->line = line;
        err_->message = message;
        return false;
    }
    bool Once(const std::string& key, size_t line);
    bool AppendHex(const std::vector<std::string>& words, size_t line);
    bool KeyLine(const std::string& keyPart, const std::string& valuePart, size_t line);
    ClockBehaviour& Clock(uint8_t id);

    DeviceSpec spec_;
    LineError* err_ = nullptr;
    std::vector<uint8_t>* block_ = nullptr; // open hex block, if any
    std::map<std::string, size_t> seen_;    // single-use key → line first given
    bool haveLangIds_ = false;
};

// Keys that vary by index carry it in the name, such as "string 3" or "clock 2 current", so each
// index is single-use on its own.
bool FixtureParser::Once(const std::string& key, size_t line) {
    auto it = seen_.find(key);
    if (it != seen_.end())
        return Fail(line,
                    "'" + key + "' given twice (first on line " + std::to_string(it->second) + ")");
    seen_[key] = line;
    return true;
}

// Every word must be exactly two hex digits. Bytes before a bad word are already appended when it
// fails, but the parse then stops.
bool FixtureParser::AppendHex(const std::vector<std::string>& words, size_t line) {
    for (const std::string& w : words) {
        if (!IsHexByte(w))
            return Fail(line, "'" + w + "' is not a hex byte (two hex digits expected)");
        block_->push_back(static_cast<uint8_t>(std::strtoul(w.c_str(), nullptr, 16)));
    }
    return true;
}

// Finds the clock by id or appends a new one with that id, so the properties of one clock may come
// on separate lines and in any order. The reference points into a vector and is used at once.
ClockBehaviour& FixtureParser::Clock(uint8_t id) {
    for (ClockBehaviour& c : spec_.behaviour.clocks) {
        if (c.id == id)
            return c;
    }
    spec_.behaviour.clocks.push_back(ClockBehaviour{});
    spec_.behaviour.clocks.back().id = id;
    return spec_.behaviour.clocks.back();
}

bool FixtureParser::KeyLine(const std::string& keyPart, const std::string& valuePart, size_t line) {
    std::vector<std::string> key = Words(keyPart);
    std::vector<std::string> values = Words(valuePart);
    // Any key line closes an open hex block; only device and configuration open one again below.
    block_ = nullptr;
    if (key.empty())
        return Fail(line, "missing key before '='");
    const std::string& k = key[0];
    // Most keys are one word; indexed keys such as "string 3" need exactly two words.
    auto wantKeyWords = [&](size_t n) {
        if (key.size() != n)
            return Fail(line, "key '" + Trim(keyPart) + "' is malformed");
        return true;
    };
    int64_t v = 0;
    if (k == "name") {
        std::string why;
        if (!wantKeyWords(1) || !Once("name", line))
            return false;
        if (!ParseText(valuePart, spec_.name, why))
            return Fail(line, why);
        return true;
    }
    if (k == "speed") {
        if (!wantKeyWords(1) || !Once("speed", line))
            return false;
        // Exactly one value word, and only these two spellings.
        if (values.size() != 1 || (values[0] != "full" && values[0] != "high"))
            return Fail(line, "speed must be 'full' or 'high'");
        spec_.highSpeed = values[0] == "high";
        return true;
    }
    if (k == "langids") {
        if (!wantKeyWords(1) || !Once("langids", line))
            return false;
        if (values.empty())
            return Fail(line, "langids needs at least one language id");
        // Replaces the default list that Run sets up instead of adding to it.
        spec_.languageIds.clear();
        for (const std::string& w : values) {
            // A bare word is read as hex: "409" becomes "0x409", and an existing 0x prefix is
            // kept.
            std::string hex =
                (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) ? w : "0x" + w;
            if (!ParseInt(hex, 0, 0xFFFF, v))
                return Fail(line, "'" + w + "' is not a 16-bit hex language id");
            spec_.languageIds.push_back(static_cast<uint16_t>(v));
        }
        haveLangIds_ = true;
        return true;
    }
    if (k == "string") {
        if (!wantKeyWords(2))
            return false;
        if (!ParseInt(key[1], 1, 255, v))
            return Fail(line, "string index must be 1..255");
        // The index is normalised before the duplicate check, so "string 0x03" and "string 3"
        // clash as the same key.
        if (!Once("string " + std::to_string(v), line))
            return false;
        std::string text;
        std::string why;
        if (!ParseText(valuePart, text, why))
            return Fail(line, why);
        std::u16string wide;
        if (!Utf8ToUtf16(text, wide))
            return Fail(line, "string is not valid UTF-8");
        // Stored as UTF-16 under the numeric index.
        spec_.strings[static_cast<uint8_t>(v)] = wide;
        return true;
    }
    if (k == "device" || k == "configuration") {
        if (!wantKeyWords(1) || !Once(k, line))
            return false;
        // Bytes on the key line itself start the block; bare hex lines that follow continue it
        // until the next key line.
        block_ = k == "device" ? &spec_.deviceDescriptor : &spec_.configuration;
        return AppendHex(values, line);
    }
    if (k == "clock") {
        if (key.size() != 3)
            return Fail(line, "clock key is 'clock <id> range|current|valid'");
        if (!ParseInt(key[1], 1, 255, v))
            return Fail(line, "clock id must be 1..255");
        uint8_t id = static_cast<uint8_t>(v);
        const std::string& what = key[2];
        // Unlike current and valid, range may be repeated: each line adds one more triple to that
        // clock.
        if (what == "range") {
            RangeTriple r;
            if (values.size() < 2 || values.size() > 3 ||
                !ParseInt(values[0], 0, UINT32_MAX, r.min) ||
                !ParseInt(values[1], 0, UINT32_MAX, r.max) ||
                (values.size() == 3 && !ParseInt(values[2], 0, UINT32_MAX, r.res)))
                return Fail(line, "clock range is '<min> <max> [<res>]' in Hz (0..4294967295)");
            Clock(id).ranges.push_back(r);
            return true;
        }
        if (what == "current") {
            if (!Once("clock " + std::to_string(id) + " current", line))
                return false;
            if (values.size() != 1 || !ParseInt(values[0], 0, UINT32_MAX, v))
                return Fail(line, "clock current is one rate in Hz");
            Clock(id).current = static_cast<uint32_t>(v);
            return true;
        }
        if (what == "valid") {
            if (!Once("clock " + std::to_string(id) + " valid", line))
                return false;
            bool b = true;
            // Exactly one word, read by ParseBool.
            if (values.size() != 1 || !ParseBool(values[0], b))
                return Fail(line, "clock valid is yes or no");
            Clock(id).valid = b;
            return true;
        }
        return Fail(line, "unknown clock property '" + what + "'");
    }
    if (k == "selector-pin") {
        if (!wantKeyWords(1) || !Once(k, line))
            return false;
        if (values.size() != 1 || !ParseInt(values[0], 0, 255, v))
            return Fail(line, "selector-pin is a number 0..255");
        spec_.behaviour.selectorPin = static_cast<uint8_t>(v);
        return true;
    }
    if (k == "volume") {
        if (!wantKeyWords(2))
            return false;
        if (!ParseInt(key[1], 1, 255, v))
            return Fail(line, "volume unit id must be 1..255");
        if (!Once("volume " + std::to_string(v), line))
            return false;
        VolumeBehaviour vol;
        vol.unitId = static_cast<uint8_t>(v);
        int64_t n[4] = {0, 0, 0, 0};
        // Three or four numbers, each within the signed 16-bit range.
        if (values.size() < 3 || values.size() > 4)
            return Fail(line, "volume is '<min> <max> <res> [<current>]' in 1/256 dB");
        for (size_t i = 0; i < values.size(); ++i) {
            if (!ParseInt(values[i], INT16_MIN, INT16_MAX, n[i]))
                return Fail(line, "'" + values[i] + "' is not a 16-bit signed volume value");
        }
        vol.min = static_cast<int16_t>(n[0]);
        vol.max = static_cast<int16_t>(n[1]);
        vol.res = static_cast<int16_t>(n[2]);
        // Without a fourth number the current level starts at max.
        vol.current = values.size() == 4 ? static_cast<int16_t>(n[3]) : vol.max;
        spec_.behaviour.volumes.push_back(vol);
        return true;
    }
    if (k == "drift-ppm") {
        if (!wantKeyWords(1) || !Once(k, line))
            return false;
        char* end = nullptr;
        // Anything other than one word leaves w empty and fails below.
        std::string w = values.size() == 1 ? values[0] : std::string();
        double d = w.empty() ? 0.0 : std::strtod(w.c_str(), &end);
        // `end` must reach the end of the word, d != d catches NaN, and the bounds reject
        // infinities and anything beyond a million ppm.
        if (w.empty() || *end != '\0' || d != d || d < -1e6 || d > 1e6)
            return Fail(line, "drift-ppm is one number");
        spec_.behaviour.clockDriftPpm = d;
        return true;
    }
    return Fail(line, "unknown key '" + k + "'");
}

bool FixtureParser::Run(const std::string& text, DeviceSpec& out, LineError& err) {
    err_ = &err;
    // Default language list; a langids line replaces it.
    spec_.languageIds = {0x0409};
    std::istringstream in(text);
    std::string raw;
    size_t lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        // Stripping the comment before trimming also removes blanks that stood between the text
        // and the '#'.
        std::string line = Trim(StripComment(raw));
        if (line.empty())
            continue;
        // The split is at the first '=', so a quoted value may itself contain '='.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            std::vector<std::string> words = Words(line);
            // The line is non-empty after trimming, so words[0] exists.
            if (block_ == nullptr) {
                if (IsHexByte(words[0]))
                    return Fail(lineNo, "hex bytes outside a device or configuration block");
                return Fail(lineNo, "expected 'key = value'");
            }
            if (!AppendHex(words, lineNo))
                return false;
            continue;
        }
        if (!KeyLine(line.substr(0, eq), line.substr(eq + 1), lineNo))
            return false;
    }
    // Missing keys are reported against the end of the text (line 0 for an empty one).
    if (!seen_.count("speed"))
        return Fail(lineNo, "no 'speed' given");
    // A device block and a configuration block are both required even if their bytes are empty.
    if (!seen_.count("device"))
        return Fail(lineNo, "no 'device' block");
    if (!seen_.count("configuration"))
        return Fail(lineNo, "no 'configuration' block");
    // Moving out only here keeps `out` unchanged on every failure.
    out = std::move(spec_);
    return true;
}

} // namespace

// Turns the parser's line and message into "line N: message".
bool LoadFixture(const std::string& text, DeviceSpec& out, std::string& error) {
    FixtureParser parser;
    LineError err;
    if (!parser.Run(text, out, err)) {
        error = "line " + std::to_string(err.line) + ": " + err.message;
        return false;
    }
    return true;
}

bool LoadFixtureFile(const std::string& path, DeviceSpec& out, std::string& error) {
    errno = 0;
    // Binary mode reads the bytes as stored; CRs of CRLF lines are removed later by Trim.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    // bad() marks a read error rather than end of file; errno then gives the text.
    if (file.bad()) {
        error = path + ": read failed: " + std::strerror(errno);
        return false;
    }
    std::string why;
    // Parse errors keep their "line N:" and gain the path in front.
    if (!LoadFixture(text.str(), out, why)) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

} // namespace sim
