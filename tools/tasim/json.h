// A small JSON document model for the simulator's machine-readable output:
// build a tree of values, then render it. Object keys keep insertion order so
// the output reads in the same order as the text report.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tasim {

class Json {
public:
    enum class Kind { Null, Bool, Integer, String, Array, Object };

    Json() = default;
    Json(bool value) : kind_(Kind::Bool), bool_(value) {}
    template <typename T,
              typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value,
                                      int>::type = 0>
    Json(T value) : kind_(Kind::Integer), integer_(static_cast<int64_t>(value)) {}
    Json(const char* value) : kind_(Kind::String), string_(value ? value : "") {}
    Json(std::string value) : kind_(Kind::String), string_(std::move(value)) {}

    static Json Array() {
        Json j;
        j.kind_ = Kind::Array;
        return j;
    }
    static Json Object() {
        Json j;
        j.kind_ = Kind::Object;
        return j;
    }

    Kind kind() const { return kind_; }

    // Appends to an array; returns the element.
    Json& Push(Json value);
    // Appends a member to an object (keys are not checked for repeats); returns the value.
    Json& Set(const std::string& key, Json value);

    // Pretty-printed with two-space indentation; arrays and objects holding only
    // scalars stay on one line while that line is short.
    std::string Render() const;

private:
    void RenderTo(std::string& out, int indent) const;
    bool IsScalar() const { return kind_ != Kind::Array && kind_ != Kind::Object; }
    std::string Compact() const;

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    int64_t integer_ = 0;
    std::string string_;
    std::vector<Json> items_;
    std::vector<std::string> keys_; // parallel to items_ for objects
};

// The JSON string literal for text: quotes, escapes, and invalid UTF-8 bytes
// replaced by U+FFFD so the document stays valid whatever a device reported.
std::string JsonQuote(const std::string& text);

} // namespace tasim
