// A small JSON writer for q5vrkd-cli's --json output: one compact document (or one object a
// line) built in memory. Texts are written as UTF-8 with quotes, backslashes and control
// characters escaped (control characters as \u00XX); bytes that are not UTF-8 become U+FFFD, so
// the output always parses. Numbers that are NaN or infinite are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JsonWriter {
public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    // The key of the next value inside an object.
    JsonWriter& Key(std::string_view key);
    JsonWriter& String(std::string_view text);
    JsonWriter& Number(double value); // shortest text that reads back the same; null if not finite
    JsonWriter& Number(float value);  // as the single-precision value prints
    JsonWriter& Integer(int64_t value);
    JsonWriter& Unsigned(uint64_t value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();
    // Key and value at once.
    template <typename T> JsonWriter& Field(std::string_view key, const T& value)
    {
        Key(key);
        return Value(value);
    }

    const std::string& Text() const { return text_; }

private:
    JsonWriter& Value(std::string_view v) { return String(v); }
    JsonWriter& Value(const std::string& v) { return String(v); }
    JsonWriter& Value(const char* v) { return String(v); }
    JsonWriter& Value(bool v) { return Bool(v); }
    JsonWriter& Value(double v) { return Number(v); }
    JsonWriter& Value(float v) { return Number(v); }
    JsonWriter& Value(int v) { return Integer(v); }
    JsonWriter& Value(long v) { return Integer(v); }
    JsonWriter& Value(long long v) { return Integer(v); }
    JsonWriter& Value(unsigned v) { return Unsigned(v); }
    JsonWriter& Value(unsigned long v) { return Unsigned(v); }
    JsonWriter& Value(unsigned long long v) { return Unsigned(v); }
    void BeforeValue();

    std::string text_;
    std::vector<bool> first_; // per open container: no element written yet
    bool afterKey_ = false;
};

// text as a JSON string literal, quotes included.
std::string JsonQuoted(std::string_view text);
