/*
 * Turns numbers, strings and whole value trees into JSON text appended to the caller's string. The
 * free functions format one scalar each; the Writer methods wrap them with separators and
 * brackets. Values, keys and opening brackets first pass through before_value, which decides from
 * a stack holding one flag per open container whether a comma and a line break are due. A key
 * raises a second flag that makes the next value skip that step, so one value must follow each
 * key, and the caller has to pair begin and end calls.
 */
#include "records/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "records/json_value.h"

namespace od::json {

namespace {

// Shortest round-trip digits of v at its own width, laid out in plain notation when the decimal
// exponent of the first digit lies in [lo, hi], otherwise as d.ddde±x.
template <class F>
void write_float(std::string& out, F v, int lo, int hi) {
    // This test has to come first: the digit scan below expects a mantissa and an exponent, which
    // to_chars does not give for NaN or infinity.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Both zeros compare equal to 0, so only the sign bit can tell -0.0 from 0.0.
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* end = res.ptr;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    // Collects the significant digits without the point: 1.5e+16 gives the digits "15", n = 2 and,
    // further down, exponent 16.
    char digits[40];
    int n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') {
            digits[n++] = *p;
        }
        ++p;
    }
    int exponent = 0;
    if (p < end) {
        ++p;  // 'e'
        // from_chars takes a leading minus but no plus, so the plus is stepped over: "+16" is read
        // from "16", "-05" as it stands.
        std::from_chars(*p == '+' ? p + 1 : p, end, exponent);
    }
    // to_chars gives no trailing zeros in the shortest form, but be safe about it.
    while (n > 1 && digits[n - 1] == '0') {
        --n;
    }
    if (negative) {
        out += '-';
    }
    if (exponent >= lo && exponent <= hi) {
        if (exponent >= 0) {
            // Exponent 3 means four integer digits: 6000 has the single digit "6", gets three
            // zeros and then ".0", while 1234.5 has "12345" and is split after the fourth digit.
            int int_digits = exponent + 1;
            if (n <= int_digits) {
                out.append(digits, n);
                out.append(static_cast<std::size_t>(int_digits - n), '0');
                out += ".0";
            } else {
                out.append(digits, int_digits);
                out += '.';
                out.append(digits + int_digits, n - int_digits);
            }
        } else {
            out += "0.";
            // 0.001 has exponent -3, so two zeros go between the point and the digit 1.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, n);
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, n - 1);
    }
    // The sign is written by hand and the magnitude without padding, so the result is 1e+16 or
    // 1.5e-7, not 1.5e-07.
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exponent < 0 ? -exponent : exponent);
    out.append(ebuf, er.ptr);
}

// The byte must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative and pass
// for control characters.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_indent(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(depth * 2, ' ');
}

}  // namespace

// Plain notation covers first-digit exponents -5 to 15: 0.00001 stays plain, 0.000001 becomes 1e-6
// and 1e16 becomes 1e+16.
void write_f64(std::string& out, double value) { write_float(out, value, -5, 15); }

// Formatting at float width keeps 0.1f as 0.1; widened to double first it would show the extra
// digits 0.10000000149011612.
void write_f32(std::string& out, float value) { write_float(out, value, -6, 12); }

std::string f64_text(double value) {
    std::string s;
    write_f64(s, value);
    return s;
}

std::string f32_text(float value) {
    std::string s;
    write_f32(s, value);
    return s;
}

void write_u64(std::string& out, std::uint64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    // run marks the first byte not yet copied, so stretches without escapes are appended in one
    // piece.
    const char* run = p;
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!needs_escape(c)) {
            ++p;
            continue;
        }
        out.append(run, p);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default: {
                char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(e, 6);
                break;
            }
        }
        run = ++p;
    }
    out.append(run, end);
    out += '"';
}

void Writer::before_value() {
    // The separator was already placed in front of the key, so the value only clears the flag.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_member_.empty()) {
        return;
    }
    if (has_member_.back()) {
        out_ += ',';
    }
    if (style_ == Style::pretty) {
        append_indent(out_, has_member_.size());
    }
    has_member_.back() = true;
}

void Writer::open(char bracket) {
    // The bracket is itself a member of the enclosing container, so its separator must be settled
    // before the new level is pushed.
    before_value();
    out_ += bracket;
    has_member_.push_back(false);
}

void Writer::close(char bracket) {
    // Read before the pop, because an empty container closes on the same line ("[]") even in the
    // pretty style. The indentation then uses the outer depth, which lines the closing bracket up
    // with its parent.
    bool had = !has_member_.empty() && has_member_.back();
    if (!has_member_.empty()) {
        has_member_.pop_back();
    }
    if (style_ == Style::pretty && had) {
        append_indent(out_, has_member_.size());
    }
    out_ += bracket;
}

void Writer::begin_object() { open('{'); }

void Writer::end_object() { close('}'); }

void Writer::begin_array() { open('['); }

void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
    // A member's separator goes before its key; the value that follows then adds none.
    before_value();
    write_string(out_, name);
    if (style_ == Style::pretty) {
        out_ += ": ";
    } else {
        out_ += ':';
    }
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::value(std::string_view text) {
    before_value();
    write_string(out_, text);
}

void Writer::value_f64(double d) {
    before_value();
    write_f64(out_, d);
}

void Writer::value_f32(float f) {
    before_value();
    write_f32(out_, f);
}

void Writer::raw(std::string_view json) {
    // Only the separator is added; the text is neither checked nor indented anew.
    before_value();
    out_ += json;
}

void Writer::value(const Value& tree) {
    switch (tree.kind()) {
        case Kind::null: null(); break;
        case Kind::boolean: value(tree.as_bool()); break;
        case Kind::unsigned_integer: value(tree.as_u64()); break;
        case Kind::signed_integer: value(tree.as_i64()); break;
        case Kind::floating:
            // A wide integer reports the floating kind, so it has to be caught here; value_f64
            // would write the rounded double instead of its digits.
            if (const std::string* digits = tree.wide_integer_text()) {
                raw(*digits);
            } else {
                value_f64(tree.as_f64());
            }
            break;
        case Kind::string: value(std::string_view(tree.as_string())); break;
        case Kind::array:
            begin_array();
            for (const Value& e : tree.as_array()) {
                value(e);
            }
            end_array();
            break;
        case Kind::object:
            begin_object();
            for (const auto& [k, v] : tree.as_object()) {
                key(k);
                value(v);
            }
            end_object();
            break;
    }
}

void Writer::fail(std::string message) {
    // Later calls keep appending text after a failure, so the caller has to look at failed()
    // before using the output.
    if (!failed_) {
        failed_ = true;
        error_ = std::move(message);
    }
}

std::string to_text(const Value& tree, Style style) {
    std::string out;
    Writer w(out, style);
    w.value(tree);
    return out;
}

}  // namespace od::json
