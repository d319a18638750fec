#pragma once
// The strict pull reader of JSON text that every record reader is built on.
//
// Most code never touches this class: od::json::from_text<T>() (record.h) reads a whole document
// into a record. A hand-written element reader ("read one row at the reader's position") uses it
// through od::json::read(reader, row).
//
// Errors. The first error ends reading; failed() then stays true and error_text() gives the
// message with " at line L column C" (line from 1, column in bytes: the last byte consumed when the
// error was found). Two kinds exist:
//  - syntax errors, positioned where the reader stands (error(), peek_error());
//  - content errors (missing field, wrong type, out of range, ...), raised without a position by
//    fail() and given one by fix_position() once the value being read has been consumed as far as
//    the reader goes, so that "missing field `x`" points at the closing brace of its object.
//
// Nesting of arrays and objects is limited to 128 levels; the 129th opening bracket is
// "recursion limit exceeded". Every recursive descent in the readers is bounded by that limit, so
// hostile input cannot exhaust the stack.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace od::json {

class Value;

// A number as the text gives it: non-negative integers unsigned, negative integers signed,
// everything else (fractions, exponents, "-0", integers beyond 64 bits) a double.
struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 };
    Kind kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// Fixed reader texts that callers of the pull interface may need.
namespace msg {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

class TextReader {
public:
    static constexpr int depth_limit = 128;

    explicit TextReader(std::string_view text) : text_(text) {}

    // ---- error state
    bool failed() const { return failed_; }
    // The message without position.
    const std::string& message() const { return message_; }
    // The message with " at line L column C".
    std::string error_text() const;
    // Syntax error where the reader stands (after the last consumed byte). Returns false.
    bool error(std::string_view message);
    // Syntax error at the byte just peeked (one past where the reader stands). Returns false.
    bool peek_error(std::string_view message);
    // Content error without a position yet. Returns false.
    bool fail(std::string message);
    // Gives a content error the reader's current position. No effect on positioned errors.
    void fix_position();

    // ---- scanning
    std::size_t index() const { return index_; }
    std::string_view text() const { return text_; }
    // The next byte, or -1 at the end.
    int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
    // Skips space, tab, LF and CR, then peeks.
    int peek_nonws() {
        while (index_ < text_.size()) {
            char c = text_[index_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                ++index_;
            } else {
                return static_cast<unsigned char>(c);
            }
        }
        return -1;
    }
    void eat() { ++index_; }

    // Before consuming '[' or '{': counts one more level, or fails with the recursion error.
    bool enter() {
        if (++depth_ > depth_limit) {
            return peek_error(msg::recursion_limit);
        }
        return true;
    }
    void leave() { --depth_; }

    // ---- tokens (each assumes its first byte was peeked and, for strings, the quote eaten)
    // Decodes the string body into out (replacing its content); eats the closing quote.
    bool parse_string(std::string& out);
    // As parse_string, but view points into the text when the string holds no escape, else into
    // scratch.
    bool parse_string_view(std::string& scratch, std::string_view& view);
    bool skip_string();
    // The remaining letters of true, false or null ("rue", "alse", "ull").
    bool parse_ident(std::string_view rest);
    // A number whose '-' (when negative) has been eaten.
    bool parse_number(bool positive, Number& out);
    // Any value, into a tree (depth-limited).
    bool parse_value(Value& out);
    // Any value, read and dropped.
    bool skip_value();

    // ---- containers, after the opening bracket has been eaten
    // 1: another element follows (not yet consumed); 0: the closing bracket is next; -1: error.
    int next_element(bool& first);
    // 1: a key follows (its opening quote not yet consumed); 0: '}' is next; -1: error.
    int next_key(bool& first);
    bool parse_colon();
    // Consumes the closing bracket. With report false (the content already failed) it moves
    // exactly as far as it would have and keeps the earlier error.
    bool end_seq(bool report = true);
    bool end_map(bool report = true);
    // After the document's value: only whitespace may follow.
    bool finish();

    // For a value of the wrong kind: reads the value that comes next as far as needed to describe
    // it and fails with "invalid type: <found>, expected <expected>" at the position reached.
    bool invalid_type_here(std::string_view expected);
    // The value came out of range or of the wrong kind after it was read (no position yet).
    bool invalid_type(std::string_view found, std::string_view expected);
    bool invalid_value(std::string_view found, std::string_view expected);

private:
    bool parse_string_impl(std::string* out, std::string* scratch, std::string_view* view);
    bool parse_escape(std::string* out);
    bool hex4(std::uint32_t& out);
    bool parse_number_tail(bool positive, std::size_t start, std::uint64_t significand, bool overflowed, Number& out);
    bool finish_float(bool positive, std::size_t start, Number& out);

    std::string_view text_;
    std::size_t index_ = 0;
    int depth_ = 0;
    bool failed_ = false;
    bool positioned_ = false;
    std::size_t error_index_ = 0;
    std::string message_;
};

// Rust-style quoting of a text inside an error: "string \"a\\nb\"".
std::string describe_string(std::string_view text);
// "integer `5`", "integer `-1`", "floating point `1.5`".
std::string describe_number(const Number& n);

// "invalid type: <found>, expected <expected>" and "invalid value: ...": the two texts a value
// of the wrong kind or out of range fails with, whichever reader finds it.
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);

// " at line L column C" for a byte index into text.
std::string position_suffix(std::string_view text, std::size_t index);

}  // namespace od::json
