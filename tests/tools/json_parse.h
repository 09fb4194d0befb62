// A strict, minimal JSON parser for checking the simulator's documents: it
// rejects what a real parser rejects (trailing commas, bare control characters,
// bad escapes, invalid UTF-8, trailing text) and gives a tree to query.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace json_test {

// Node of the parsed tree; kind decides which of the other fields holds the data. Objects keep
// their members in document order in a vector rather than a map, so lookups are linear and the
// parser can refuse repeated keys. Pointers returned by Get and At point into these vectors and
// stay valid only while the tree is left unchanged.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;

    // Member by key (objects) or element by decimal index (arrays); null when absent.
    const Value* Get(const std::string& key) const {
        // Keys compare exactly and the first match wins; a tree built by Parser has no repeated
        // keys, since ParseObject refuses them.
        if (kind == Object) {
            for (const auto& m : members)
                if (m.first == key)
                    return &m.second;
            return nullptr;
        }
        if (kind == Array) {
            char* end = nullptr;
            // end is left at the first character strtoul did not consume.
            unsigned long i = std::strtoul(key.c_str(), &end, 10);
            // The index must be the whole key and inside the array: on a three-element array "2"
            // gives the last item, while "", "2x" or "3" give null.
            if (key.empty() || *end || i >= items.size())
                return nullptr;
            return &items[i];
        }
        return nullptr;
    }
    // A path of keys separated by '/': "filter/pins/0/dataFlow".
    const Value* At(const std::string& path) const {
        // Walks one segment at a time; a missing segment makes v null and ends the loop. For
        // "filter/pins/0" it calls Get("filter"), then Get("pins"), then Get("0") on the array
        // found there.
        const Value* v = this;
        size_t begin = 0;
        while (v && begin <= path.size()) {
            size_t slash = path.find('/', begin);
            // When slash is npos, substr takes the rest of the path; an empty segment, as in
            // "a//b", looks up the empty key.
            std::string key = path.substr(begin, slash - begin);
            v = v->Get(key);
            // The last segment has been looked up.
            if (slash == std::string::npos)
                break;
            begin = slash + 1;
        }
        return v;
    }
};

// Recursive-descent parser over a borrowed string. pos_ is a cursor shared by every helper: each
// one advances it past what it consumed and, on failure, leaves it where it stopped and stores a
// message through Fail. Only Parse turns that message and offset into the caller's error.
class Parser {
public:
    explicit Parser(const std::string& text) : s_(text) {}

    bool Parse(Value& out, std::string& error) {
        // Resetting the cursor lets Parse run again on the same text.
        pos_ = 0;
        if (!ParseValue(out, 0)) {
            // The offset is wherever the cursor stopped, at or just after the byte that failed.
            error = error_ + " at offset " + std::to_string(pos_);
            return false;
        }
        // Only whitespace may follow the top-level value; "1 2" fails here at offset 2.
        SkipSpace();
        if (pos_ != s_.size()) {
            error = "text after the document at offset " + std::to_string(pos_);
            return false;
        }
        return true;
    }

private:
    // Returns false so callers can write return Fail(...); the message is reported only once Parse
    // sees the false.
    bool Fail(const char* what) {
        error_ = what;
        return false;
    }
    // Only the four JSON whitespace characters; any other byte, such as a form feed, ends the
    // skip.
    void SkipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }
    // A compare whose count runs past the end only compares the shorter tail, so "tru" at the end
    // of the text fails instead of reading out of range.
    bool Literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        if (s_.compare(pos_, n, word) != 0)
            return Fail("bad literal");
        pos_ += n;
        return true;
    }
    bool ParseValue(Value& v, int depth) {
        // Caps recursion: the top value is depth 0 and each array or object level adds one, so 201
        // nested levels are accepted and the 202nd fails.
        if (depth > 200)
            return Fail("nesting too deep");
        SkipSpace();
        if (pos_ >= s_.size())
            return Fail("unexpected end");
        char c = s_[pos_];
        if (c == '{')
            return ParseObject(v, depth);
        if (c == '[')
            return ParseArray(v, depth);
        if (c == '"') {
            v.kind = Value::String;
            return ParseString(v.string);
        }
        if (c == 't') {
            v.kind = Value::Bool;
            v.boolean = true;
            return Literal("true");
        }
        if (c == 'f') {
            v.kind = Value::Bool;
            return Literal("false");
        }
        if (c == 'n') {
            v.kind = Value::Null;
            return Literal("null");
        }
        // Anything that starts no string, literal or container is tried as a number, so a stray
        // '}' or ']' is reported as "bad number"; this is how "[1,]" is refused.
        return ParseNumber(v);
    }
    bool ParseNumber(Value& v) {
        // start marks the span handed to strtod once the grammar check has passed.
        size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-')
            ++pos_;
        if (pos_ >= s_.size() || !isdigit((unsigned char)s_[pos_]))
            return Fail("bad number");
        // A lone "0" or "-0" passes, but "01" or "-01" fails.
        if (s_[pos_] == '0' && pos_ + 1 < s_.size() && isdigit((unsigned char)s_[pos_ + 1]))
            return Fail("leading zero");
        while (pos_ < s_.size() && isdigit((unsigned char)s_[pos_]))
            ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (pos_ >= s_.size() || !isdigit((unsigned char)s_[pos_]))
                return Fail("bad fraction");
            while (pos_ < s_.size() && isdigit((unsigned char)s_[pos_]))
                ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
                ++pos_;
            if (pos_ >= s_.size() || !isdigit((unsigned char)s_[pos_]))
                return Fail("bad exponent");
            while (pos_ < s_.size() && isdigit((unsigned char)s_[pos_]))
                ++pos_;
        }
        v.kind = Value::Number;
        // The span already matches the JSON number grammar, so strtod consumes all of it.
        v.number = std::strtod(s_.substr(start, pos_ - start).c_str(), nullptr);
        return true;
    }
    // Encodes a code point as one to four UTF-8 bytes, e.g. 0xE9 becomes 0xC3 0xA9. ParseString
    // passes at most 0x10FFFF and never a lone surrogate half.
    static void PutUtf8(std::string& out, uint32_t c) {
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    bool Hex4(uint32_t& value) {
        // Four characters must remain; the cursor is already past the 'u'.
        if (pos_ + 4 > s_.size())
            return Fail("short \\u escape");
        value = 0;
        for (int i = 0; i < 4; ++i) {
            char h = s_[pos_++];
            // Each hex digit adds four bits: "00e9" gives 0xE9.
            value <<= 4;
            if (h >= '0' && h <= '9')
                value |= h - '0';
            else if (h >= 'a' && h <= 'f')
                value |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F')
                value |= h - 'A' + 10;
            else
                return Fail("bad \\u escape");
        }
        return true;
    }
    bool ParseString(std::string& out) {
        // The caller has checked that the cursor is on the quote.
        ++pos_; // opening quote
        while (pos_ < s_.size()) {
            unsigned char c = (unsigned char)s_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Bytes below 0x20 must be escaped in JSON; a raw newline inside a string fails here.
            if (c < 0x20)
                return Fail("control character in string");
            if (c == '\\') {
                // A backslash as the final byte of the text cannot start an escape.
                if (++pos_ >= s_.size())
                    return Fail("unfinished escape");
                char e = s_[pos_++];
                switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t code;
                    if (!Hex4(code))
                        return false;
                    if (code >= 0xD800 && code < 0xDC00) {
                        uint32_t low;
                        // A compare with count 2 also fails cleanly when fewer than two bytes
                        // remain.
                        if (s_.compare(pos_, 2, "\\u") != 0)
                            return Fail("lone high surrogate");
                        pos_ += 2;
                        if (!Hex4(low) || low < 0xDC00 || low >= 0xE000)
                            return Fail("bad low surrogate");
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        return Fail("lone low surrogate");
                    }
                    PutUtf8(out, code);
                    break;
                }
                default:
                    return Fail("bad escape");
                }
                continue;
            }
            // Raw bytes must be well-formed UTF-8.
            size_t length = c < 0x80             ? 1
                            : (c & 0xE0) == 0xC0 ? 2
                            : (c & 0xF0) == 0xE0 ? 3
                            : (c & 0xF8) == 0xF0 ? 4
                                                 : 0;
            // The lead byte sets the sequence length: 0x41 is one byte, 0xC3 two, 0xE2 three, 0xF0
            // four. A continuation byte (0x80 to 0xBF) or 0xF8 and above as a lead gives 0 and
            // fails, as does a sequence cut off by the end of the text.
            if (length == 0 || pos_ + length > s_.size())
                return Fail("invalid UTF-8");
            // Each following byte must have the form 10xxxxxx.
            for (size_t k = 1; k < length; ++k)
                if (((unsigned char)s_[pos_ + k] & 0xC0) != 0x80)
                    return Fail("invalid UTF-8");
            // Leads 0xC0 and 0xC1 can only encode values below 0x80, which must take a single
            // byte.
            if (length == 2 && c < 0xC2)
                return Fail("overlong UTF-8");
            out.append(s_, pos_, length);
            pos_ += length;
        }
        // The text ended before a closing quote.
        return Fail("unterminated string");
    }
    bool ParseArray(Value& v, int depth) {
        v.kind = Value::Array;
        // Steps over the opening bracket.
        ++pos_;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            // The element is appended before it is parsed, so out holds a partial tree whenever
            // Parse returns false.
            v.items.emplace_back();
            if (!ParseValue(v.items.back(), depth + 1))
                return false;
            SkipSpace();
            if (pos_ >= s_.size())
                return Fail("unterminated array");
            // After a comma the loop always parses another value, so a trailing comma fails inside
            // ParseValue.
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return Fail("expected , or ]");
        }
    }
    bool ParseObject(Value& v, int depth) {
        v.kind = Value::Object;
        ++pos_;
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            // Needed after a comma; after the opening brace the whitespace was already skipped.
            SkipSpace();
            if (pos_ >= s_.size() || s_[pos_] != '"')
                return Fail("expected a key");
            std::string key;
            if (!ParseString(key))
                return false;
            // Each key is compared with all earlier ones, so {"a":1,"a":2} fails as "repeated
            // key".
            for (const auto& m : v.members)
                if (m.first == key)
                    return Fail("repeated key");
            SkipSpace();
            if (pos_ >= s_.size() || s_[pos_] != ':')
                return Fail("expected :");
            ++pos_;
            // As with arrays, the member exists before its value is parsed.
            v.members.emplace_back(key, Value());
            if (!ParseValue(v.members.back().second, depth + 1))
                return false;
            SkipSpace();
            if (pos_ >= s_.size())
                return Fail("unterminated object");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return Fail("expected , or }");
        }
    }

    // Borrowed, not copied: the caller's string must outlive the Parser.
    const std::string& s_;
    size_t pos_ = 0;
    std::string error_;
};

// One-shot helper: true with out filled on success, or false with a message naming the problem and
// its offset.
inline bool ParseJson(const std::string& text, Value& out, std::string& error) {
    Parser parser(text);
    return parser.Parse(out, error);
}

} // namespace json_test
