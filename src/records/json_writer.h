#pragma once
// The JSON writer: appends compact or pretty (two-space) JSON to a std::string.
//
//     std::string out;
//     od::json::Writer w(out);                 // or Writer(out, Style::pretty)
//     w.begin_object();
//     w.key("success"); w.value(true);
//     w.key("message"); w.value("Done");
//     w.end_object();                          // out == {"success":true,"message":"Done"}
//
// Commas, colons and (in the pretty style) line breaks and indentation are placed by the writer;
// the caller only says what comes next. Strings are escaped as the pages and stored files expect
// ("\"", "\\", \b \t \n \f \r, other controls as \u00xx, everything else as its UTF-8 bytes).
// Floats come out in the shortest form that reads back to the same value at their own width,
// with a point or an exponent always present (60.0, 0.1, 1e+16, -0.0); NaN and infinities are
// written as null.
//
// A writer can fail only where a value cannot be expressed (a file-system path that is not
// UTF-8); the first failure is kept in error() and the text written so far is worthless.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace od::json {

class Value;

enum class Style {
    compact,
    pretty,
};

// Free-standing forms, appended to out.
void write_f64(std::string& out, double value);
void write_f32(std::string& out, float value);
void write_string(std::string& out, std::string_view utf8);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);

// The same, returned as new texts (write_f64 text of 6000 is "6000.0").
std::string f64_text(double value);
std::string f32_text(float value);

class Writer {
public:
    explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next member; its value follows with one of the value calls.
    void key(std::string_view name);

    void null();
    void value(bool b);
    void value(std::string_view text);
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(const char* text) { value(std::string_view(text)); }
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    void value(I i) {
        before_value();
        if constexpr (std::is_signed_v<I>) {
            write_i64(out_, static_cast<std::int64_t>(i));
        } else {
            write_u64(out_, static_cast<std::uint64_t>(i));
        }
    }
    void value(double d) { value_f64(d); }
    void value(float f) { value_f32(f); }
    void value_f64(double d);
    void value_f32(float f);
    // A whole JSON tree (objects with their keys in byte order).
    void value(const Value& tree);
    // Text that already is one JSON value, copied as it is.
    void raw(std::string_view json);

    // Marks the output as failed; the first message is kept.
    void fail(std::string message);
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

    Style style() const { return style_; }
    std::string& out() { return out_; }

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);

    std::string& out_;
    Style style_;
    // One entry per open container: whether it has a member yet.
    std::vector<bool> has_member_;
    bool after_key_ = false;
    bool failed_ = false;
    std::string error_;
};

// A whole tree as text.
std::string to_text(const Value& tree, Style style = Style::compact);

}  // namespace od::json
