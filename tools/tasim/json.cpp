// JSON rendering for the simulator's reports.
#include "tasim/json.h"

#include <cstdio>

namespace tasim {

// Appends to an array; the returned reference points at the new last element and lasts only until
// items_ grows again, since the vector may move its elements.
Json& Json::Push(Json value) {
    items_.push_back(std::move(value));
    return items_.back();
}

// Keys and items are parallel vectors in insertion order; Set never looks for an existing key, so
// setting the same key twice emits it twice.
Json& Json::Set(const std::string& key, Json value) {
    keys_.push_back(key);
    items_.push_back(std::move(value));
    return items_.back();
}

namespace {

// Length of the valid UTF-8 sequence at text[i], 0 when it is not one.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
    unsigned char c = (unsigned char)text[i];
    size_t length;
    uint32_t minimum;
    uint32_t code;
    if (c < 0x80)
        return 1;
    // The lead byte fixes the length and the smallest code point allowed for it, so overlong forms
    // fail: C0 80 decodes to 0, below 0x80, and returns 0.
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        minimum = 0x80;
        code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        minimum = 0x800;
        code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        minimum = 0x10000;
        code = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        unsigned char d = (unsigned char)text[i + k];
        if ((d & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (d & 0x3F);
    }
    // Code points above 0x10FFFF and the surrogate range D800 to DFFF are rejected as well.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000))
        return 0;
    return length;
}

} // namespace

std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
            ++i;
        } else {
            size_t length = Utf8SequenceLength(text, i);
            // Each bad byte is replaced on its own and scanning resumes at the next byte, so two
            // bad bytes give two replacements.
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
        }
    }
    out += '"';
    return out;
}

std::string Json::Compact() const {
    std::string out;
    switch (kind_) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return bool_ ? "true" : "false";
    case Kind::Integer:
        return std::to_string(integer_);
    case Kind::String:
        return JsonQuote(string_);
    case Kind::Array:
        out = "[";
        for (size_t i = 0; i < items_.size(); ++i)
            out += (i ? ", " : "") + items_[i].Compact();
        return out + "]";
    case Kind::Object:
        out = "{";
        for (size_t i = 0; i < items_.size(); ++i)
            out += (i ? ", " : "") + JsonQuote(keys_[i]) + ": " + items_[i].Compact();
        return out + "}";
    }
    return out;
}

void Json::RenderTo(std::string& out, int indent) const {
    // Scalars and empty containers always stay on one line.
    if (IsScalar() || items_.empty()) {
        out += Compact();
        return;
    }
    bool flat = true;
    for (const Json& item : items_)
        flat = flat && item.IsScalar();
    // A container holding only scalars stays on one line if it fits within 100 columns counting
    // the current indent; any key prefix before it is not counted.
    if (flat) {
        std::string line = Compact();
        if (line.size() + indent <= 100) {
            out += line;
            return;
        }
    }
    bool object = kind_ == Kind::Object;
    out += object ? "{\n" : "[\n";
    // Otherwise each item goes on its own line, two spaces deeper than the closing bracket.
    std::string pad(indent + 2, ' ');
    for (size_t i = 0; i < items_.size(); ++i) {
        out += pad;
        if (object)
            out += JsonQuote(keys_[i]) + ": ";
        items_[i].RenderTo(out, indent + 2);
        out += i + 1 < items_.size() ? ",\n" : "\n";
    }
    out += std::string(indent, ' ');
    out += object ? "}" : "]";
}

std::string Json::Render() const {
    std::string out;
    // Rendering starts at indent zero, and the whole output ends with a newline.
    RenderTo(out, 0);
    out += '\n';
    return out;
}

} // namespace tasim
