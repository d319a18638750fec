/*
 * Reads JSON from a text in memory by moving one index forward over it. parse_value builds a Value
 * tree by recursion, while skip_value walks the same grammar and keeps nothing; both send arrays
 * and objects through each_item, which pairs enter with leave and drives the next_ and end_
 * methods. Peeking leaves a byte in place, so callers eat an opening quote or a minus sign before
 * they call the string or number parser. The first failure is kept and later ones are ignored, and
 * error_text adds its line and column. A caller that wants exactly one value calls finish after
 * it.
 */
#include "records/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "records/json_value.h"
#include "records/json_writer.h"

namespace od::json {

namespace {

// Takes an int so that the -1 which peeking gives at the end of the text can be passed in and is
// simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Length of the well-formed UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::uint32_t* cp = nullptr) {
    unsigned char c = p[0];
    std::size_t len;
    std::uint32_t value;
    // Only the second byte has a range that depends on the lead byte. After E0 it starts at A0 and
    // after F0 at 90, which shuts out overlong forms; after ED it stops at 9F, which shuts out
    // surrogates; after F4 it stops at 8F, which caps the value at U+10FFFF. Leads C0 and C1 could
    // only begin overlong forms and fall through to 0.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        value = c & 0x0F;
        if (c == 0xE0) {
            lo = 0xA0;
        } else if (c == 0xED) {
            hi = 0x9F;
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        value = c & 0x07;
        if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    // Must come before the other bytes are read, since a sequence may be cut off by the end of the
    // text.
    if (static_cast<std::size_t>(end - p) < len) {
        return 0;
    }
    if (p[1] < lo || p[1] > hi) {
        return 0;
    }
    // The lead byte's payload bits are shifted up by six for each following byte. For C3 A9 the
    // lead gives 3, and 3 * 64 + 0x29 is 0xE9.
    value = (value << 6) | (p[1] & 0x3F);
    for (std::size_t i = 2; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (cp) {
        *cp = value;
    }
    return len;
}

// Characters that a debug-quoted text shows as \u{...} although they are not controls.
bool unprintable(std::uint32_t cp) {
    return cp == 0xAD || cp == 0x61C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
           cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// After 'n', 't' or 'f' was peeked: the rest of the word null, true or false.
bool parse_literal(TextReader& r, int first) {
    r.eat();
    return r.parse_ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

// The elements of an array, or with map the entries of an object, whose opening bracket was
// peeked, each read by `item` (an entry from just after its key's opening quote). The nesting
// limit applies. The closing bracket is consumed even after a failed item, so that the error
// stays where reading stopped.
template <class Item>
bool each_item(TextReader& r, bool map, Item item) {
    if (!r.enter()) {
        return false;
    }
    r.eat();
    bool first = true;
    bool ok = true;
    for (;;) {
        // Both calls give 1 when an entry is waiting, 0 at the closing bracket, which is still
        // unread, and -1 once an error has been recorded.
        int k = map ? r.next_key(first) : r.next_element(first);
        if (k <= 0) {
            ok = k == 0;
            break;
        }
        if (map) {
            r.eat();
        }
        if (!item()) {
            ok = false;
            break;
        }
    }
    // end_map and end_seq get ok as their report flag, so after a failed entry they may still eat
    // the bracket but add no message. The final && keeps the failure even when the bracket was
    // found.
    ok = (map ? r.end_map(ok) : r.end_seq(ok)) && ok;
    r.leave();
    return ok;
}

}  // namespace

// ---- error state

bool TextReader::error(std::string_view message) {
    if (!failed_) {
        failed_ = true;
        positioned_ = true;
        error_index_ = index_;
        message_ = std::string(message);
    }
    return false;
}

// For errors about the byte that was peeked but not eaten: one is added to the index so that the
// column names that byte. In "[1 x" the x sits at index 3 and is reported as column 4. At the end
// of the text the index is held to the text's length.
bool TextReader::peek_error(std::string_view message) {
    if (!failed_) {
        failed_ = true;
        positioned_ = true;
        error_index_ = index_ + 1 < text_.size() ? index_ + 1 : text_.size();
        message_ = std::string(message);
    }
    return false;
}

// Records a message without a position, for mismatches found after a value was read. fix_position
// fills the place in later; until then error_text uses the current index.
bool TextReader::fail(std::string message) {
    if (!failed_) {
        failed_ = true;
        positioned_ = false;
        message_ = std::move(message);
    }
    return false;
}

void TextReader::fix_position() {
    if (failed_ && !positioned_) {
        positioned_ = true;
        error_index_ = index_;
    }
}

std::string TextReader::error_text() const {
    return message_ + position_suffix(text_, positioned_ ? error_index_ : index_);
}

bool TextReader::invalid_type(std::string_view found, std::string_view expected) {
    return fail(invalid_type_text(found, expected));
}

bool TextReader::invalid_value(std::string_view found, std::string_view expected) {
    return fail(invalid_value_text(found, expected));
}

// Reports that the next value has the wrong type. Scalars are read in full so that the message can
// quote them, while arrays and objects are only named and stay unread. When the scalar is itself
// malformed, its syntax error is reported instead. The result is false on every path.
bool TextReader::invalid_type_here(std::string_view expected) {
    int c = peek_nonws();
    std::string found;
    switch (c) {
        case 'n':
        case 't':
        case 'f':
            if (!parse_literal(*this, c)) {
                return false;
            }
            found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
            break;
        case '-': {
            eat();
            Number n;
            if (!parse_number(false, n)) {
                return false;
            }
            found = describe_number(n);
            break;
        }
        case '"': {
            eat();
            std::string s;
            if (!parse_string(s)) {
                return false;
            }
            found = describe_string(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (is_digit(c)) {
                Number n;
                if (!parse_number(true, n)) {
                    return false;
                }
                found = describe_number(n);
                break;
            }
            if (c < 0) {
                return peek_error(msg::eof_value);
            }
            return peek_error(msg::expected_value);
    }
    invalid_type(found, expected);
    fix_position();
    return false;
}

// ---- tokens

bool TextReader::parse_ident(std::string_view rest) {
    // Each byte is consumed before it is compared, so the error column points at the first wrong
    // letter: "nulx" fails at column 4.
    for (char expected : rest) {
        if (index_ >= text_.size()) {
            return error(msg::eof_value);
        }
        if (text_[index_++] != expected) {
            return error(msg::expected_ident);
        }
    }
    return true;
}

// Reads exactly four hexadecimal digits. All four bytes are consumed before a bad one is reported,
// so the error position falls after the group and not at the bad digit. With fewer than four bytes
// left, the index moves to the end and the string counts as unfinished.
bool TextReader::hex4(std::uint32_t& out) {
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return error(msg::eof_string);
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(static_cast<unsigned char>(text_[index_ + i]));
        if (h < 0) {
            ok = false;
        }
        v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    index_ += 4;
    if (!ok) {
        return error(msg::invalid_escape);
    }
    out = v;
    return true;
}

// After the backslash.
bool TextReader::parse_escape(std::string* out) {
    if (index_ >= text_.size()) {
        return error(msg::eof_string);
    }
    char c = text_[index_++];
    char plain;
    switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            std::uint32_t n;
            if (!hex4(n)) {
                return false;
            }
            if (n >= 0xDC00 && n <= 0xDFFF) {
                return error(msg::lone_leading_surrogate);
            }
            if (n >= 0xD800 && n <= 0xDBFF) {
                if (index_ >= text_.size()) {
                    return error(msg::eof_string);
                }
                if (text_[index_++] != '\\') {
                    return error(msg::unexpected_end_of_hex_escape);
                }
                if (index_ >= text_.size()) {
                    return error(msg::eof_string);
                }
                if (text_[index_++] != 'u') {
                    return error(msg::unexpected_end_of_hex_escape);
                }
                std::uint32_t n2;
                if (!hex4(n2)) {
                    return false;
                }
                if (n2 < 0xDC00 || n2 > 0xDFFF) {
                    return error(msg::lone_leading_surrogate);
                }
                n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
            }
            if (out) {
                od::text::append_utf8(*out, n);
            }
            return true;
        }
        default: return error(msg::invalid_escape);
    }
    if (out) {
        *out += plain;
    }
    return true;
}

// The body of a string after its opening quote. Three modes: decode into out; view into the text
// (or into scratch once an escape forces a copy); or only check and skip (all null).
bool TextReader::parse_string_impl(std::string* out, std::string* scratch, std::string_view* view) {
    const std::size_t start = index_;
    const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
    const auto* end = base + text_.size();
    std::string* dst = out;
    if (dst) {
        dst->clear();
    }
    // Malformed UTF-8 does not stop the scan; it is reported once the closing quote is reached. A
    // bad escape, a control character or a missing quote met later in the same string is therefore
    // reported in its place.
    bool bad_utf8 = false;
    // Start of the bytes not yet copied to dst. Whole runs are appended at an escape or at the
    // closing quote, not byte by byte.
    std::size_t run = index_;
    const unsigned char* p = base + index_;
    for (;;) {
        // Plain ASCII is by far the common case.
        while (p < end && *p >= 0x20 && *p != '"' && *p != '\\' && *p < 0x80) {
            ++p;
        }
        if (p == end) {
            index_ = text_.size();
            return error(msg::eof_string);
        }
        unsigned char c = *p;
        if (c >= 0x80) {
            std::size_t len = utf8_sequence(p, end);
            if (len == 0) {
                bad_utf8 = true;
                ++p;
            } else {
                p += len;
            }
            continue;
        }
        std::size_t at = static_cast<std::size_t>(p - base);
        if (c == '"') {
            index_ = at + 1;
            if (bad_utf8) {
                return error(msg::invalid_unicode);
            }
            if (dst) {
                dst->append(text_.data() + run, at - run);
            }
            // Without escapes the view points into the input text and nothing is copied; otherwise
            // it points into scratch.
            if (view) {
                *view = dst ? std::string_view(*dst) : text_.substr(start, at - start);
            }
            return true;
        }
        if (c == '\\') {
            // First escape in view mode: everything since the opening quote is copied to scratch,
            // and from here on dst is set, so later escapes take the other branch and append only
            // their run. When the string is only checked, dst stays null and neither branch
            // applies.
            if (view && !dst) {
                dst = scratch;
                dst->assign(text_.data() + start, at - start);
            } else if (dst) {
                dst->append(text_.data() + run, at - run);
            }
            index_ = at + 1;
            if (!parse_escape(dst)) {
                return false;
            }
            // parse_escape moved index_, so both the run and the scan pointer must be taken from
            // it again; otherwise the escape's own characters would be copied or scanned a second
            // time.
            run = index_;
            p = base + index_;
            continue;
        }
        // A control character inside a string.
        index_ = at + 1;
        return error(msg::control_character);
    }
}

bool TextReader::parse_string(std::string& out) { return parse_string_impl(&out, nullptr, nullptr); }

// The view is good only while the input text and scratch both live unchanged. Reusing scratch for
// the next string can overwrite what an earlier view shows.
bool TextReader::parse_string_view(std::string& scratch, std::string_view& view) {
    return parse_string_impl(nullptr, &scratch, &view);
}

// Escapes and UTF-8 are still checked, so a skipped string fails on the same input as a decoded
// one.
bool TextReader::skip_string() { return parse_string_impl(nullptr, nullptr, nullptr); }

// Expects the index at the first digit, with any minus sign already eaten and positive set to
// false. The start is then moved back over the sign, because finish_float converts the written
// text, sign included.
bool TextReader::parse_number(bool positive, Number& out) {
    const std::size_t start = positive ? index_ : index_ - 1;
    if (index_ >= text_.size()) {
        return error(msg::eof_value);
    }
    char c = text_[index_++];
    std::uint64_t significand = 0;
    bool overflowed = false;
    if (c == '0') {
        // JSON allows no leading zeros, so "01" is an error and not 1.
        if (index_ < text_.size() && is_digit(text_[index_])) {
            return peek_error(msg::invalid_number);
        }
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<std::uint64_t>(c - '0');
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        while (index_ < text_.size() && is_digit(text_[index_])) {
            auto d = static_cast<std::uint64_t>(text_[index_] - '0');
            if (!overflowed) {
                // Tests before multiplying, so that the significand cannot wrap. The largest value
                // is 18446744073709551615: for 18446744073709551616 the first nineteen digits
                // equal max / 10 and the last digit, 6, exceeds 5. After that the digits are still
                // consumed but no longer added up.
                if (significand > max / 10 || (significand == max / 10 && d > max % 10)) {
                    overflowed = true;
                } else {
                    significand = significand * 10 + d;
                }
            }
            ++index_;
        }
    } else {
        return error(msg::invalid_number);
    }
    return parse_number_tail(positive, start, significand, overflowed, out);
}

// Reads the optional fraction and exponent, then chooses the kind. An integer too big for the
// significand is treated as a float from the outset, because its value can only be taken from the
// text. The digit checks are needed here since std::from_chars would also accept a form such as
// "1.", which JSON forbids.
bool TextReader::parse_number_tail(bool positive, std::size_t start, std::uint64_t significand, bool overflowed,
                                   Number& out) {
    bool is_float = overflowed;
    int c = peek();
    if (c == '.') {
        eat();
        if (index_ >= text_.size()) {
            return peek_error(msg::eof_value);
        }
        if (!is_digit(text_[index_])) {
            return peek_error(msg::invalid_number);
        }
        while (index_ < text_.size() && is_digit(text_[index_])) {
            ++index_;
        }
        is_float = true;
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        eat();
        c = peek();
        if (c == '+' || c == '-') {
            eat();
        }
        if (index_ >= text_.size()) {
            return error(msg::eof_value);
        }
        if (!is_digit(text_[index_++])) {
            return error(msg::invalid_number);
        }
        while (index_ < text_.size() && is_digit(text_[index_])) {
            ++index_;
        }
        is_float = true;
    }
    if (!is_float) {
        if (positive) {
            out.kind = Number::Kind::u64;
            out.u = significand;
            return true;
        }
        // "-0" is a float (negative zero); beyond the signed range the value is a float too.
        if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
            out.kind = Number::Kind::f64;
            out.f = -static_cast<double>(significand);
            return true;
        }
        // The smallest signed value is set directly: its magnitude, 2^63, has no positive signed
        // counterpart, so negating it after the cast would overflow.
        out.kind = Number::Kind::i64;
        out.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(significand);
        return true;
    }
    return finish_float(positive, start, out);
}

// Converts the span from start to the index, which the callers have already checked against the
// JSON grammar. Only the range remains to be settled.
bool TextReader::finish_float(bool positive, std::size_t start, Number& out) {
    const char* first = text_.data() + start;
    const char* last = text_.data() + index_;
    double value = 0.0;
    auto res = std::from_chars(first, last, value);
    if (res.ec == std::errc::result_out_of_range || (res.ec == std::errc() && std::isinf(value))) {
        // Too large is an error; too small is zero. Tell them apart by the decimal exponent.
        const char* p = positive ? first : first + 1;
        // Place of the first nonzero digit relative to the decimal point: the count of integer
        // digits from it onward, or minus the zeros after the point before it. "123" gives 3, and
        // "0.001" gives -2.
        long long magnitude = 0;
        bool seen_nonzero = false;
        while (p < last && is_digit(*p)) {
            if (*p != '0' || seen_nonzero) {
                seen_nonzero = true;
                ++magnitude;
            }
            ++p;
        }
        if (p < last && *p == '.') {
            ++p;
            while (p < last && is_digit(*p)) {
                if (!seen_nonzero) {
                    if (*p != '0') {
                        seen_nonzero = true;
                    } else {
                        --magnitude;
                    }
                }
                ++p;
            }
        }
        long long exponent = 0;
        if (p < last && (*p == 'e' || *p == 'E')) {
            ++p;
            bool neg = false;
            if (p < last && (*p == '+' || *p == '-')) {
                neg = *p == '-';
                ++p;
            }
            while (p < last && is_digit(*p)) {
                // Growth stops once the exponent has reached a thousand million, so that a very
                // long run of digits cannot overflow it. The sign of the sum below is all that
                // matters.
                if (exponent < 1'000'000'000) {
                    exponent = exponent * 10 + (*p - '0');
                }
                ++p;
            }
            if (neg) {
                exponent = -exponent;
            }
        }
        // 1e400 gives 1 + 400, which is positive, and is refused; 1e-400 gives 1 - 400 and becomes
        // zero, keeping its sign.
        if (seen_nonzero && magnitude + exponent > 0) {
            return error(msg::number_out_of_range);
        }
        value = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc()) {
        return error(msg::invalid_number);
    }
    out.kind = Number::Kind::f64;
    out.f = value;
    return true;
}

// ---- values

bool TextReader::parse_value(Value& out) {
    int c = peek_nonws();
    switch (c) {
        case -1: return peek_error(msg::eof_value);
        case 'n':
        case 't':
        case 'f': out = c == 'n' ? Value() : Value(c == 't'); return parse_literal(*this, c);
        case '"': {
            eat();
            std::string s;
            if (!parse_string(s)) {
                return false;
            }
            out = Value(std::move(s));
            return true;
        }
        case '[': {
            Array a;
            // Each element is parsed straight into its new slot. The reference stays good because
            // the recursion works on arrays of its own and does not grow this one. The nesting
            // limit in each_item also bounds the depth of these calls.
            bool ok = each_item(*this, false, [&] { return parse_value(a.emplace_back()); });
            if (ok) {
                out = Value(std::move(a));
            }
            return ok;
        }
        case '{': {
            std::vector<Object::Entry> entries;
            // Entries are collected in the order written, repeated keys included, and passed on
            // together at the end. The && chain stops at the first part that fails, so a value is
            // not read without its key and colon.
            bool ok = each_item(*this, true, [&] {
                auto& e = entries.emplace_back();
                return parse_string(e.first) && parse_colon() && parse_value(e.second);
            });
            if (ok) {
                out = Value(Object::from_entries(std::move(entries)));
            }
            return ok;
        }
        default: break;
    }
    if (c == '-' || is_digit(c)) {
        // Remembers where the number begins, sign included, since the digits themselves may be
        // needed after parsing.
        const std::size_t begin = index_;
        bool positive = c != '-';
        if (!positive) {
            eat();
        }
        Number n;
        if (!parse_number(positive, n)) {
            return false;
        }
        switch (n.kind) {
            case Number::Kind::u64: out = Value(n.u); break;
            case Number::Kind::i64: out = Value::from_i64(n.i); break;
            case Number::Kind::f64: {
                // An integer too wide for 64 bits keeps its digits ("-0" stays a float).
                std::string_view written = text_.substr(begin, index_ - begin);
                // The f64 kind covers real floats as well as integers that did not fit, so the
                // text decides. "18446744073709551616" has no point or exponent and keeps its
                // digits, while "1e3" becomes a plain float.
                if (written.find_first_of(".eE") == std::string_view::npos && written != "-0") {
                    out = Value::from_wide_integer(std::string(written), n.f);
                } else {
                    out = Value::from_f64(n.f);
                }
                break;
            }
        }
        return true;
    }
    return peek_error(msg::expected_value);
}

// Follows the same grammar, nesting limit and number range as parse_value, so skipping an unwanted
// value does not let malformed input through: a skipped 1e400 still fails.
bool TextReader::skip_value() {
    int c = peek_nonws();
    switch (c) {
        case -1: return peek_error(msg::eof_value);
        case 'n':
        case 't':
        case 'f': return parse_literal(*this, c);
        case '"': eat(); return skip_string();
        case '[': return each_item(*this, false, [&] { return skip_value(); });
        case '{': return each_item(*this, true, [&] { return skip_string() && parse_colon() && skip_value(); });
        default: break;
    }
    if (c == '-' || is_digit(c)) {
        bool positive = c != '-';
        if (!positive) {
            eat();
        }
        Number n;
        return parse_number(positive, n);
    }
    return peek_error(msg::expected_value);
}

// ---- containers

int TextReader::next_element(bool& first) {
    int c = peek_nonws();
    if (c < 0) {
        peek_error(msg::eof_list);
        return -1;
    }
    if (c == ']') {
        return 0;
    }
    if (first) {
        first = false;
        return 1;
    }
    if (c != ',') {
        peek_error(msg::expected_list_comma_or_end);
        return -1;
    }
    eat();
    // Looks past the comma so that "[1,]" is reported as a trailing comma and not as a missing
    // value.
    c = peek_nonws();
    if (c == ']') {
        peek_error(msg::trailing_comma);
        return -1;
    }
    if (c < 0) {
        peek_error(msg::eof_value);
        return -1;
    }
    return 1;
}

// Works as next_element does for objects, but also requires a quote to come next. That quote is
// left unread, and each_item eats it before the key is parsed.
int TextReader::next_key(bool& first) {
    int c = peek_nonws();
    if (c < 0) {
        peek_error(msg::eof_object);
        return -1;
    }
    if (c == '}') {
        return 0;
    }
    if (first) {
        first = false;
        if (c != '"') {
            peek_error(msg::key_must_be_string);
            return -1;
        }
        return 1;
    }
    if (c != ',') {
        peek_error(msg::expected_object_comma_or_end);
        return -1;
    }
    eat();
    c = peek_nonws();
    if (c == '"') {
        return 1;
    }
    if (c == '}') {
        peek_error(msg::trailing_comma);
    } else if (c < 0) {
        peek_error(msg::eof_value);
    } else {
        peek_error(msg::key_must_be_string);
    }
    return -1;
}

bool TextReader::parse_colon() {
    int c = peek_nonws();
    if (c == ':') {
        eat();
        return true;
    }
    if (c < 0) {
        return peek_error(msg::eof_object);
    }
    return peek_error(msg::expected_colon);
}

// Consumes the closing bracket. A caller that stops before the last element gets an error here:
// with one element taken from "[1, 2]", the comma is followed by 2 and the rest counts as trailing
// characters. With report false the result is only false, for callers that already hold an error.
bool TextReader::end_seq(bool report) {
    int c = peek_nonws();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        eat();
        int next = peek_nonws();
        if (!report) {
            return false;
        }
        return peek_error(next == ']' ? msg::trailing_comma : msg::trailing_characters);
    }
    if (!report) {
        return false;
    }
    if (c < 0) {
        return peek_error(msg::eof_list);
    }
    return peek_error(msg::trailing_characters);
}

bool TextReader::end_map(bool report) {
    int c = peek_nonws();
    if (c == '}') {
        eat();
        return true;
    }
    if (!report) {
        return false;
    }
    // Unlike end_seq, this does not look beyond the comma: any comma found here is reported as a
    // trailing one.
    if (c == ',') {
        return peek_error(msg::trailing_comma);
    }
    if (c < 0) {
        return peek_error(msg::eof_object);
    }
    return peek_error(msg::trailing_characters);
}

bool TextReader::finish() {
    if (peek_nonws() >= 0) {
        return peek_error(msg::trailing_characters);
    }
    return true;
}

// ---- descriptions

std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    static constexpr char hex[] = "0123456789abcdef";
    auto escaped = [&](std::uint32_t cp) {
        out += "\\u{";
        char buf[8];
        int n = 0;
        do {
            buf[n++] = hex[cp & 0xF];
            cp >>= 4;
        } while (cp != 0);
        while (n > 0) {
            out += buf[--n];
        }
        out += '}';
    };
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        escaped(c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++p;
            continue;
        }
        std::uint32_t cp = 0;
        std::size_t len = utf8_sequence(p, end, &cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
            ++p;
            continue;
        }
        // Below 0xA0 only the control characters U+0080 to U+009F are left here, as ASCII was
        // dealt with above.
        if (cp < 0xA0 || unprintable(cp)) {
            escaped(cp);
        } else {
            out.append(reinterpret_cast<const char*>(p), len);
        }
        p += len;
    }
    out += '"';
    return out;
}

std::string describe_number(const Number& n) {
    std::string out;
    switch (n.kind) {
        case Number::Kind::u64:
            out = "integer `";
            write_u64(out, n.u);
            break;
        case Number::Kind::i64:
            out = "integer `";
            write_i64(out, n.i);
            break;
        case Number::Kind::f64:
            out = "floating point `";
            write_f64(out, n.f);
            break;
    }
    out += '`';
    return out;
}

namespace {
std::string mismatch_text(std::string_view lead, std::string_view found, std::string_view expected) {
    std::string m(lead);
    m += found;
    m += ", expected ";
    m += expected;
    return m;
}
}  // namespace

std::string invalid_type_text(std::string_view found, std::string_view expected) {
    return mismatch_text("invalid type: ", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
    return mismatch_text("invalid value: ", found, expected);
}

std::string position_suffix(std::string_view text, std::size_t index) {
    if (index > text.size()) {
        index = text.size();
    }
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

}  // namespace od::json
