/*
 * Derives JSON reading and writing for C++ types at compile time. The entry points choose a Codec
 * by type; a codec handles its own JSON shape and hands the parts to their codecs, so nesting is
 * followed by recursion. Records and enumerations get theirs from describe(), whose result is
 * turned into constant tables of keys and reader functions. A failing step leaves its message in
 * the TextReader or ValueReader and returns false, which every level above passes on, leaving the
 * output partly filled. In text, each container that was entered must also be left, on failure
 * too.
 */
#pragma once
// Records: plain structures whose JSON form is declared once, next to the structure, and from
// which writing (compact, pretty, as a value tree) and reading (from text, from a parsed value)
// are all derived.
//
// Declaring a record:
//
//     struct LeftoverItem {
//         std::string kind, path, detail, confidence;
//         std::string value;                        // read as "" when the key is missing
//     };
//     constexpr auto describe(od::json::tag<LeftoverItem>) {
//         using od::json::field;
//         return od::json::record<LeftoverItem>("LeftoverItem",
//             field("kind", &LeftoverItem::kind),
//             field("path", &LeftoverItem::path),
//             field("detail", &LeftoverItem::detail),
//             field("confidence", &LeftoverItem::confidence),
//             field("value", &LeftoverItem::value).with_default());
//     }
//
// describe() sits in the record's own namespace (it is found by argument-dependent lookup). The
// first argument of record() is the name used in error texts ("struct LeftoverItem"), which need
// not be the C++ type name: two different records may both show as "Snapshot".
//
// Field rules:
//  - Declaration order is the writing order and the element order of the array form.
//  - A field without a default is required: "missing field `k`" in the object form,
//    "invalid length n, expected struct Name with N elements" in the array form.
//  - with_default(): a missing key (or missing trailing element) leaves the member as the default
//    constructed record has it, so the default is the member's initializer.
//  - std::optional members: null or a missing key reads as absent in the object form; in the
//    array form they still need their element unless they also have with_default().
//  - also("Name"): a second key accepted for the field when reading ("Name" read as `name`); giving
//    both is "duplicate field `name`". Writing always uses the first key.
// Record options:
//  - .rejecting_unknown(): an unknown key is "unknown field `k`, expected ..." instead of skipped.
//  - .as_value_tree(): written through a JSON value tree, so its keys (and those of everything
//    nested in it) come out in byte order, and its f32 numbers as f64.
//
// Enumerations travel as texts:
//
//     enum class Priority { low, below_normal, normal, above_normal, high };
//     constexpr auto describe(od::json::tag<Priority>) {
//         return od::json::enumeration<Priority>("Priority", {{Priority::low, "low"}, ...});
//     }
//
// Member types: bool; all integer widths (a JSON integer in range; never a fraction or a text);
// float and double (any JSON number; written shortest at their own width, null when not finite);
// std::string; std::optional<T>; std::vector<T>; std::array<T, N> ("an array of length N");
// std::pair / std::tuple ("a tuple of size N"); std::map and std::unordered_map from std::string
// to T (written in key byte order; from text the later of two equal keys stays); od::json::Value;
// described enumerations and records.
//
// Entry points (below): from_text<T>(text), from_value<T>(value), read(reader, out) for an element
// at a pull reader's position, to_json(record[, Style::pretty]), to_value(record), to_reply(record),
// write(writer, record).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/json_reader.h"
#include "records/json_value.h"
#include "records/json_writer.h"

namespace od::json {

// Carries T to describe() as an argument, so that overload resolution finds the right description
// without needing an object of type T.
template <class T>
struct tag {
    using type = T;
};

// ---------------------------------------------------------------------------------------------
// Descriptions

template <class C, class M>
struct Field {
    using Class = C;
    using Member = M;

    std::string_view key;
    // A pointer to member rather than an offset or a getter: the codecs apply it to whichever
    // record they are filling or writing, and its type M selects the codec.
    M C::* member;
    // Empty means that there is no second key; the key table leaves such fields out of its alias
    // part.
    std::string_view alias{};
    bool defaulted = false;

    // Works on a copy, so calls chain inside a constexpr describe(), as in
    // field(...).also("K").with_default(). A second also() replaces the first.
    constexpr Field also(std::string_view other_key) const {
        Field f = *this;
        f.alias = other_key;
        return f;
    }
    // Sets only a flag, not a value: the readers leave a missing member untouched, and whatever
    // the output object already holds stays.
    constexpr Field with_default() const {
        Field f = *this;
        f.defaulted = true;
        return f;
    }
};

// Both the record type and the member type are deduced from the member pointer, so a description
// names neither.
template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::* member) {
    return Field<C, M>{key, member};
}

template <class C, class... F>
struct RecordDesc {
    using Class = C;
    using FieldTuple = std::tuple<F...>;

    std::string_view name;
    std::tuple<F...> fields;
    // With both flags false an unknown key is skipped together with its value, and the record is
    // written directly in declaration order.
    bool reject_unknown = false;
    bool value_tree = false;

    constexpr RecordDesc rejecting_unknown() const {
        RecordDesc d = *this;
        d.reject_unknown = true;
        return d;
    }
    constexpr RecordDesc as_value_tree() const {
        RecordDesc d = *this;
        d.value_tree = true;
        return d;
    }
};

template <class C, class... F>
constexpr RecordDesc<C, F...> record(std::string_view name, F... fields) {
    // A member inherited from a base has the base as its class, even when named through the
    // derived type, and so is refused here at compile time.
    static_assert((std::is_same_v<typename F::Class, C> && ...), "every field must belong to the record");
    return RecordDesc<C, F...>{name, std::tuple<F...>(fields...)};
}

template <class E, std::size_t N>
struct EnumDesc {
    std::string_view name;
    std::array<std::pair<E, std::string_view>, N> variants;
};

// The braced list binds to an array reference, from which N is deduced. A built-in array cannot be
// copied as a whole, so the entries are moved over one by one.
template <class E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(std::string_view name, const std::pair<E, std::string_view> (&variants)[N]) {
    EnumDesc<E, N> d{name, {}};
    for (std::size_t i = 0; i < N; ++i) {
        d.variants[i] = variants[i];
    }
    return d;
}

// Holds when describe(tag<T>{}) compiles. What it returns, a RecordDesc or an EnumDesc, then
// decides between the two concepts further down.
template <class T>
concept described = requires { describe(tag<T>{}); };

// One constant per type; the codecs keep references to it, which is what lets their tables be
// built at compile time.
template <class T>
inline constexpr auto description = describe(tag<T>{});

namespace detail {
// These traits recognise a description by its template, whatever its field types or number of
// entries.
template <class D>
struct is_record_desc : std::false_type {};
template <class C, class... F>
struct is_record_desc<RecordDesc<C, F...>> : std::true_type {};
template <class D>
struct is_enum_desc : std::false_type {};
template <class E, std::size_t N>
struct is_enum_desc<EnumDesc<E, N>> : std::true_type {};
}  // namespace detail

namespace detail {
template <class Fields, std::size_t I>
using member_t = typename std::tuple_element_t<I, Fields>::Member;
}  // namespace detail

// describe() has one return type per T, so a type can satisfy record_type or enum_type but not
// both, and the codec specialisations do not compete.
template <class T>
concept record_type = described<T> && detail::is_record_desc<std::remove_cvref_t<decltype(describe(tag<T>{}))>>::value;
template <class T>
concept enum_type = described<T> && detail::is_enum_desc<std::remove_cvref_t<decltype(describe(tag<T>{}))>>::value;

// ---------------------------------------------------------------------------------------------
// Error texts shared by the codecs

namespace detail {
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string names_text(const std::string_view* names, std::size_t count);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// With a count of zero the text ends in "there are no fields" instead of a list of names.
std::string unknown_field(std::string_view key, const std::string_view* names, std::size_t count);
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count);
// n is how many elements were found: invalid_length(1, "a tuple of size 2") reads "invalid length
// 1, expected a tuple of size 2".
std::string invalid_length(std::size_t n, std::string_view expected);
std::string fewer_elements(std::size_t length);
std::string struct_expected(std::string_view name);
std::string struct_with_elements(std::string_view name, std::size_t count);
std::string array_of_length(std::size_t n);
std::string tuple_of_size(std::size_t n);
}  // namespace detail

// Error state of a read from an already parsed value: the message alone, no position.
class ValueReader {
public:
    // The first message wins, so an outer codec cannot cover up the more exact error of an inner
    // one. Returning false lets callers write `return s.fail(...)`.
    bool fail(std::string message) {
        if (message_.empty()) {
            message_ = std::move(message);
        }
        return false;
    }
    bool invalid_type(std::string_view found, std::string_view expected);
    bool invalid_value(std::string_view found, std::string_view expected);
    bool invalid_type_of(const Value& found, std::string_view expected) {
        return invalid_type(describe_found(found), expected);
    }
    const std::string& message() const { return message_; }

private:
    // Empty stands for "no failure yet", so a message passed to fail must not be empty.
    std::string message_;
};

// ---------------------------------------------------------------------------------------------
// Codecs: one per member type. Each has
//   static constexpr bool optional;              // absent on a missing key
//   static bool read(TextReader&, T&);
//   static bool read(const Value&, T&, ValueReader&);
//   static void write(Writer&, const T&);
//   static Value to_value(const T&);

template <class T>
struct Codec;

// Leaves out bool, which has its own codec, and the character types. signed char and unsigned char
// stay in, so eight-bit integers are read and written as numbers.
template <class T>
concept json_integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    // The name goes by width and sign, so differently named C++ types of equal size, such as long
    // and long long where both have eight bytes, get the same error text.
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

// Applies the integer rules to a number read from text or taken from a value.
template <json_integer T, class Sink>
bool integer_from(const Number& n, T& out, Sink& sink) {
    constexpr std::string_view name = integer_name<T>();
    switch (n.kind) {
        case Number::Kind::u64:
            // The maximum is never negative, so comparing as unsigned 64-bit loses nothing: 300
            // for a u8 fails against 255, and 255 passes.
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                out = static_cast<T>(n.u);
                return true;
            }
            return sink.invalid_value(describe_number(n), name);
        case Number::Kind::i64:
            // An unsigned T has no branch here, so a number of the signed kind goes straight to
            // the value error. For an i8, -128 is the last one accepted.
            if constexpr (std::is_signed_v<T>) {
                if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                    out = static_cast<T>(n.i);
                    return true;
                }
            }
            return sink.invalid_value(describe_number(n), name);
        case Number::Kind::f64: break;
    }
    // Only the floating kind gets here. It is a type error even when the fraction is zero, so 5.0
    // is not accepted as an integer.
    return sink.invalid_type(describe_number(n), name);
}

// Reads the number that comes next in text, or fails as a number reader of `expected` does.
inline bool read_number(TextReader& r, Number& n, std::string_view expected) {
    int c = r.peek_nonws();
    // parse_number learns the sign from its first argument, so the minus is eaten here while a
    // first digit is left in place for it.
    if (c == '-') {
        r.eat();
        return r.parse_number(false, n);
    }
    if (c >= '0' && c <= '9') {
        return r.parse_number(true, n);
    }
    // A negative character means that the input has ended, which gets its own message instead of a
    // type error.
    if (c < 0) {
        return r.peek_error(msg::eof_value);
    }
    return r.invalid_type_here(expected);
}

// Before a container's elements: the opening bracket must come next (else a type error naming
// what was expected); counts one more level and eats the bracket.
inline bool open_container(TextReader& r, char bracket, std::string_view expected) {
    int c = r.peek_nonws();
    if (c != bracket) {
        if (c < 0) {
            return r.peek_error(msg::eof_value);
        }
        return r.invalid_type_here(expected);
    }
    // When enter refuses, nothing has to be undone. After a true result the caller must go through
    // close_container, or the level count stays one too high.
    if (!r.enter()) {
        return false;
    }
    r.eat();
    return true;
}

// After the elements: the closing bracket; a content error gets the position reading stopped at.
inline bool close_container(TextReader& r, bool ok, bool map) {
    // The end step and leave run even when an element failed, so that the level count stays
    // balanced; ok tells the end step which case it is in.
    bool end = map ? r.end_map(ok) : r.end_seq(ok);
    r.leave();
    if (!ok || !end) {
        r.fix_position();
        return false;
    }
    return true;
}

inline bool number_of(const Value& v, Number& n) {
    switch (v.kind()) {
        case Kind::unsigned_integer:
            n.kind = Number::Kind::u64;
            n.u = v.as_u64();
            return true;
        case Kind::signed_integer:
            n.kind = Number::Kind::i64;
            n.i = v.as_i64();
            return true;
        // A wide integer reports this kind too, so it arrives as its nearest double: float members
        // accept it and integer members refuse it.
        case Kind::floating:
            n.kind = Number::Kind::f64;
            n.f = v.as_f64();
            return true;
        default: return false;
    }
}

inline double number_as_double(const Number& n) {
    switch (n.kind) {
        // Integers above 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
        case Number::Kind::u64: return static_cast<double>(n.u);
        case Number::Kind::i64: return static_cast<double>(n.i);
        case Number::Kind::f64: break;
    }
    return n.f;
}
}  // namespace detail

template <>
struct Codec<bool> {
    static constexpr bool optional = false;
    static bool read(TextReader& r, bool& out) {
        int c = r.peek_nonws();
        // The first letter decides, and parse_ident must match the rest. out is set before that
        // check, so its content means nothing after a failure.
        if (c == 't') {
            r.eat();
            out = true;
            return r.parse_ident("rue");
        }
        if (c == 'f') {
            r.eat();
            out = false;
            return r.parse_ident("alse");
        }
        if (c < 0) {
            return r.peek_error(msg::eof_value);
        }
        return r.invalid_type_here("a boolean");
    }
    static bool read(const Value& v, bool& out, ValueReader& s) {
        if (!v.is_bool()) {
            return s.invalid_type_of(v, "a boolean");
        }
        out = v.as_bool();
        return true;
    }
    static void write(Writer& w, bool b) { w.value(b); }
    static Value to_value(bool b) { return Value(b); }
};

template <json_integer T>
struct Codec<T> {
    // A missing key is an error unless the field has a default, as for the other codecs with false
    // here.
    static constexpr bool optional = false;
    static bool read(TextReader& r, T& out) {
        Number n;
        if (!detail::read_number(r, n, detail::integer_name<T>())) {
            return false;
        }
        // The range check happens after the number has been consumed and knows no position, so
        // fix_position has to follow a failure.
        if (!detail::integer_from(n, out, r)) {
            r.fix_position();
            return false;
        }
        return true;
    }
    static bool read(const Value& v, T& out, ValueReader& s) {
        Number n;
        if (!detail::number_of(v, n)) {
            return s.invalid_type_of(v, detail::integer_name<T>());
        }
        return detail::integer_from(n, out, s);
    }
    static void write(Writer& w, T i) { w.value(i); }
    static Value to_value(T i) { return Value(i); }
};

template <class F>
    requires(std::is_same_v<F, double> || std::is_same_v<F, float>)
struct Codec<F> {
    static constexpr bool optional = false;
    static constexpr std::string_view name = std::is_same_v<F, double> ? "f64" : "f32";
    static bool read(TextReader& r, F& out) {
        Number n;
        if (!detail::read_number(r, n, name)) {
            return false;
        }
        // Any kind of number is accepted, so 5 reads as 5.0. For a float member an integer passes
        // through double before it is narrowed.
        out = static_cast<F>(detail::number_as_double(n));
        return true;
    }
    static bool read(const Value& v, F& out, ValueReader& s) {
        Number n;
        if (!detail::number_of(v, n)) {
            return s.invalid_type_of(v, name);
        }
        out = static_cast<F>(detail::number_as_double(n));
        return true;
    }
    // The overload chosen by F keeps the width: a float 0.1f is written as 0.1, whereas the same
    // value taken through to_value is a double and shows as 0.10000000149011612.
    static void write(Writer& w, F f) { w.value(f); }
    // A tree keeps every float as f64.
    static Value to_value(F f) { return Value(static_cast<double>(f)); }
};

template <>
struct Codec<std::string> {
    static constexpr bool optional = false;
    static bool read(TextReader& r, std::string& out) {
        int c = r.peek_nonws();
        if (c == '"') {
            // parse_string starts behind the opening quote, so the quote is eaten first.
            r.eat();
            return r.parse_string(out);
        }
        if (c < 0) {
            return r.peek_error(msg::eof_value);
        }
        return r.invalid_type_here("a string");
    }
    static bool read(const Value& v, std::string& out, ValueReader& s) {
        if (!v.is_string()) {
            return s.invalid_type_of(v, "a string");
        }
        out = v.as_string();
        return true;
    }
    static void write(Writer& w, const std::string& t) { w.value(std::string_view(t)); }
    static Value to_value(const std::string& t) { return Value(t); }
};

// File-system paths travel as UTF-8 texts; one that cannot be written as UTF-8 fails the writer
// with "path contains invalid UTF-8 characters".
template <>
struct Codec<std::filesystem::path> {
    static constexpr bool optional = false;
    static bool read(TextReader& r, std::filesystem::path& out);
    static bool read(const Value& v, std::filesystem::path& out, ValueReader& s);
    static void write(Writer& w, const std::filesystem::path& p);
    static Value to_value(const std::filesystem::path& p);
    // The UTF-8 text of a path, or nothing when it has none.
    static std::optional<std::string> utf8(const std::filesystem::path& p);
    static std::filesystem::path from_utf8(std::string_view text);
};

template <>
struct Codec<Value> {
    // Although a Value can hold null, a missing key is still an error; only a null that is really
    // there is read as one.
    static constexpr bool optional = false;
    static bool read(TextReader& r, Value& out) { return r.parse_value(out); }
    // The ValueReader stays unused because copying a tree has no failure to report.
    static bool read(const Value& v, Value& out, ValueReader&) {
        out = v;
        return true;
    }
    static void write(Writer& w, const Value& v) { w.value(v); }
    static Value to_value(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
    // The only codec with true here; fill_missing looks at it to let a missing key pass as an
    // absent value.
    static constexpr bool optional = true;
    static bool read(TextReader& r, std::optional<T>& out) {
        // No JSON value but null starts with 'n', so the inner codec never sees a null. An
        // optional Value therefore reads null as absent, not as a Value holding null.
        if (r.peek_nonws() == 'n') {
            r.eat();
            out.reset();
            return r.parse_ident("ull");
        }
        // emplace makes a fresh T for the inner codec to fill in place, so nothing of an earlier
        // value shows through. After a failed read the optional holds that partly filled T.
        return Codec<T>::read(r, out.emplace());
    }
    static bool read(const Value& v, std::optional<T>& out, ValueReader& s) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return Codec<T>::read(v, out.emplace(), s);
    }
    static void write(Writer& w, const std::optional<T>& o) {
        if (o) {
            Codec<T>::write(w, *o);
        } else {
            w.null();
        }
    }
    static Value to_value(const std::optional<T>& o) { return o ? Codec<T>::to_value(*o) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr bool optional = false;
    static bool read(TextReader& r, std::vector<T>& out) {
        if (!detail::open_container(r, '[', "a sequence")) {
            return false;
        }
        // Cleared only once the bracket has matched, so a wrong type leaves the old list alone,
        // while a failing element leaves the part read so far.
        out.clear();
        bool first = true;
        bool ok = true;
        for (;;) {
            int k = r.next_element(first);
            // Zero means that the list has ended, a negative result that the reader already holds
            // an error; only a positive one has an element to read.
            if (k <= 0) {
                ok = k == 0;
                break;
            }
            // std::vector<bool> packs its bits and has no bool to refer to, so the element is read
            // into a local and then appended.
            if constexpr (std::is_same_v<T, bool>) {
                bool b = false;
                ok = Codec<bool>::read(r, b);
                out.push_back(b);
            } else {
                ok = Codec<T>::read(r, out.emplace_back());
            }
            if (!ok) {
                break;
            }
        }
        // Reached after a failed element as well, because the container was entered and must be
        // left.
        return detail::close_container(r, ok, false);
    }
    static bool read(const Value& v, std::vector<T>& out, ValueReader& s) {
        if (!v.is_array()) {
            return s.invalid_type_of(v, "a sequence");
        }
        const Array& a = v.as_array();
        out.clear();
        out.reserve(a.size());
        for (const Value& e : a) {
            if constexpr (std::is_same_v<T, bool>) {
                bool b = false;
                if (!Codec<bool>::read(e, b, s)) {
                    return false;
                }
                out.push_back(b);
            } else {
                // The slot is added before it is filled, so on failure the list ends with the
                // element that could not be read.
                if (!Codec<T>::read(e, out.emplace_back(), s)) {
                    return false;
                }
            }
        }
        return true;
    }
    static void write(Writer& w, const std::vector<T>& list) {
        w.begin_array();
        for (const auto& e : list) {
            Codec<T>::write(w, e);
        }
        w.end_array();
    }
    static Value to_value(const std::vector<T>& list) {
        Array a;
        a.reserve(list.size());
        for (const auto& e : list) {
            a.push_back(Codec<T>::to_value(e));
        }
        return Value(std::move(a));
    }
};

namespace detail {
// Fixed-length sequences: std::array and tuples share the element protocol.
template <class Seq, std::size_t N>
struct FixedSeq {
    // std::get works alike on arrays, pairs and tuples, so this one body serves all of them.
    template <std::size_t I>
    static auto& element(Seq& s) {
        return std::get<I>(s);
    }
    template <std::size_t I>
    static const auto& element(const Seq& s) {
        return std::get<I>(s);
    }
    template <std::size_t I>
    using Element = std::remove_cvref_t<decltype(std::get<I>(std::declval<Seq&>()))>;

    static bool read(TextReader& r, Seq& out, const std::string& expected) {
        if (!open_container(r, '[', expected)) {
            return false;
        }
        bool first = true;
        bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
            // The fold over && reads the elements in order and stops at the first failure. It asks
            // for exactly N of them, so a surplus element is left for the end step to meet.
            return (read_at<I>(r, out, first, expected) && ...);
        }(std::make_index_sequence<N>{});
        return close_container(r, ok, false);
    }
    template <std::size_t I>
    static bool read_at(TextReader& r, Seq& out, bool& first, const std::string& expected) {
        int k = r.next_element(first);
        if (k < 0) {
            return false;
        }
        if (k == 0) {
            return r.fail(invalid_length(I, expected));
        }
        return Codec<Element<I>>::read(r, element<I>(out));
    }
    static bool read(const Value& v, Seq& out, ValueReader& s, const std::string& expected) {
        if (!v.is_array()) {
            return s.invalid_type_of(v, expected);
        }
        const Array& a = v.as_array();
        bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
            // The size test guards a[I], which has no bounds check of its own. A short array fails
            // at the first index it lacks.
            return ((I < a.size() ? Codec<Element<I>>::read(a[I], element<I>(out), s)
                                  : s.fail(invalid_length(I, expected))) &&
                    ...);
        }(std::make_index_sequence<N>{});
        // Looked at only after the first N elements were read, so a bad element is reported ahead
        // of a wrong length.
        if (ok && a.size() > N) {
            return s.fail(fewer_elements(a.size()));
        }
        return ok;
    }
    static void write(Writer& w, const Seq& s) {
        w.begin_array();
        // A comma fold runs from left to right, which keeps the elements in index order.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (Codec<Element<I>>::write(w, element<I>(s)), ...);
        }(std::make_index_sequence<N>{});
        w.end_array();
    }
    static Value to_value(const Seq& s) {
        Array a;
        a.reserve(N);
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (a.push_back(Codec<Element<I>>::to_value(element<I>(s))), ...);
        }(std::make_index_sequence<N>{});
        return Value(std::move(a));
    }
};
}  // namespace detail

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static_assert(N > 0, "an empty array has no JSON form here");
    using Seq = detail::FixedSeq<std::array<T, N>, N>;
    static constexpr bool optional = false;
    // Built on the first call and shared afterwards, since N is fixed for the type and the text is
    // passed along on successful reads too.
    static const std::string& expected() {
        static const std::string text = detail::array_of_length(N);
        return text;
    }
    static bool read(TextReader& r, std::array<T, N>& out) { return Seq::read(r, out, expected()); }
    static bool read(const Value& v, std::array<T, N>& out, ValueReader& s) { return Seq::read(v, out, s, expected()); }
    static void write(Writer& w, const std::array<T, N>& a) { Seq::write(w, a); }
    static Value to_value(const std::array<T, N>& a) { return Seq::to_value(a); }
};

template <class... T>
struct Codec<std::tuple<T...>> {
    static constexpr std::size_t N = sizeof...(T);
    using Seq = detail::FixedSeq<std::tuple<T...>, N>;
    static constexpr bool optional = false;
    // The wording differs from that of an array, so the message tells the two apart although both
    // are JSON arrays.
    static const std::string& expected() {
        static const std::string text = detail::tuple_of_size(N);
        return text;
    }
    static bool read(TextReader& r, std::tuple<T...>& out) { return Seq::read(r, out, expected()); }
    static bool read(const Value& v, std::tuple<T...>& out, ValueReader& s) { return Seq::read(v, out, s, expected()); }
    static void write(Writer& w, const std::tuple<T...>& t) { Seq::write(w, t); }
    static Value to_value(const std::tuple<T...>& t) { return Seq::to_value(t); }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
    using Seq = detail::FixedSeq<std::pair<A, B>, 2>;
    static constexpr bool optional = false;
    static const std::string& expected() {
        // A pair is described as a tuple of size 2 and has the same JSON form as a two-element
        // tuple.
        static const std::string text = detail::tuple_of_size(2);
        return text;
    }
    static bool read(TextReader& r, std::pair<A, B>& out) { return Seq::read(r, out, expected()); }
    static bool read(const Value& v, std::pair<A, B>& out, ValueReader& s) { return Seq::read(v, out, s, expected()); }
    static void write(Writer& w, const std::pair<A, B>& p) { Seq::write(w, p); }
    static Value to_value(const std::pair<A, B>& p) { return Seq::to_value(p); }
};

namespace detail {
template <class Map>
struct TextMap {
    using T = typename Map::mapped_type;

    static bool read(TextReader& r, Map& out) {
        if (!open_container(r, '{', "a map")) {
            return false;
        }
        out.clear();
        bool first = true;
        bool ok = true;
        std::string key;
        for (;;) {
            int k = r.next_key(first);
            if (k <= 0) {
                ok = k == 0;
                break;
            }
            // next_key stops in front of the key's opening quote, which has to go before
            // parse_string can start.
            r.eat();
            // A new item for each entry, so that a record with defaulted members starts from its
            // initializers and not from what the previous entry left.
            T value{};
            // The order is that of the text: key, colon, value. The first step that fails keeps
            // the later ones from running.
            ok = r.parse_string(key) && r.parse_colon() && Codec<T>::read(r, value);
            if (!ok) {
                break;
            }
            out.insert_or_assign(std::move(key), std::move(value));
            // A moved-from string has no defined content, so the next round gets an empty one.
            key = std::string();
        }
        return close_container(r, ok, true);
    }
    static bool read(const Value& v, Map& out, ValueReader& s) {
        if (!v.is_object()) {
            return s.invalid_type_of(v, "a map");
        }
        out.clear();
        // The object already holds one value per key, and unlike a record a map does not ask for
        // the repeated ones: the later value simply stands.
        for (const auto& [key, value] : v.as_object()) {
            T item{};
            if (!Codec<T>::read(value, item, s)) {
                return false;
            }
            out.insert_or_assign(key, std::move(item));
        }
        return true;
    }
    // Keys in byte order, whatever order the container keeps.
    static void write(Writer& w, const Map& m) {
        w.begin_object();
        // A std::map with the default comparison already walks its keys in byte order. A map with
        // its own comparator takes the sorting branch, as does an unordered one.
        if constexpr (std::is_same_v<Map, std::map<std::string, T>>) {
            for (const auto& [key, value] : m) {
                w.key(key);
                Codec<T>::write(w, value);
            }
        } else {
            // Sorts pointers to the entries, so neither keys nor values are copied; they stay
            // valid because the map is not changed meanwhile.
            std::vector<const typename Map::value_type*> entries;
            entries.reserve(m.size());
            for (const auto& e : m) {
                entries.push_back(&e);
            }
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
            for (const auto* e : entries) {
                w.key(e->first);
                Codec<T>::write(w, e->second);
            }
        }
        w.end_object();
    }
    static Value to_value(const Map& m) {
        std::vector<Object::Entry> entries;
        entries.reserve(m.size());
        for (const auto& [key, value] : m) {
            entries.emplace_back(key, Codec<T>::to_value(value));
        }
        // from_entries puts the keys in order, so the order in which the map was walked does not
        // matter here.
        return Value(Object::from_entries(std::move(entries)));
    }
};
}  // namespace detail

// Only the key type is fixed to std::string; the comparator and the allocator may be any, and the
// shared base does the work for both kinds of map.
template <class T, class Cmp, class Alloc>
struct Codec<std::map<std::string, T, Cmp, Alloc>> : detail::TextMap<std::map<std::string, T, Cmp, Alloc>> {
    static constexpr bool optional = false;
};

template <class T, class H, class Eq, class Alloc>
struct Codec<std::unordered_map<std::string, T, H, Eq, Alloc>>
    : detail::TextMap<std::unordered_map<std::string, T, H, Eq, Alloc>> {
    static constexpr bool optional = false;
};

// ---------------------------------------------------------------------------------------------
// Enumerations

template <enum_type E>
struct Codec<E> {
    static constexpr auto& desc = description<E>;
    static constexpr std::size_t N = desc.variants.size();
    static constexpr bool optional = false;

    // The error helpers take a pointer and a count, so the texts are copied out of the pairs into
    // an array of their own.
    static constexpr std::array<std::string_view, N> names = [] {
        std::array<std::string_view, N> a{};
        for (std::size_t i = 0; i < N; ++i) {
            a[i] = desc.variants[i].second;
        }
        return a;
    }();

    // Compares exact bytes, case included, and gives nullptr for a text that is not listed. The
    // pointer refers to a constant and stays valid.
    static const std::pair<E, std::string_view>* find(std::string_view text) {
        for (const auto& v : desc.variants) {
            if (v.second == text) {
                return &v;
            }
        }
        return nullptr;
    }
    // The first match wins: if two entries share a value, both texts are read but only the first
    // is written. A value that is not listed gives an empty text.
    static std::string_view text_of(E e) {
        for (const auto& v : desc.variants) {
            if (v.first == e) {
                return v.second;
            }
        }
        return {};
    }
    static std::string unknown(std::string_view text) { return detail::unknown_variant(text, names.data(), N); }

    static bool read(TextReader& r, E& out) {
        int c = r.peek_nonws();
        if (c == '"') {
            r.eat();
            // text may point into scratch, so scratch has to live until the last use of text,
            // including the error message below.
            std::string scratch;
            std::string_view text;
            if (!r.parse_string_view(scratch, text)) {
                return false;
            }
            if (const auto* v = find(text)) {
                out = v->first;
                return true;
            }
            r.fail(unknown(text));
            // The name was consumed before it was looked up, so the position is added after the
            // message.
            r.fix_position();
            return false;
        }
        if (c == '{') {
            // The object form sits inside enter and leave; read_single_key returns from many
            // places, so the pairing is kept here around the call.
            if (!r.enter()) {
                return false;
            }
            r.eat();
            bool ok = read_single_key(r, out);
            r.leave();
            if (!ok) {
                r.fix_position();
            }
            return ok;
        }
        if (c < 0) {
            return r.peek_error(msg::eof_value);
        }
        return r.invalid_type_here("string or map");
    }
    // {"<variant>": null}
    static bool read_single_key(TextReader& r, E& out) {
        // Runs behind the opening brace and expects one known name, a colon, null and the closing
        // brace. out is set only once the brace has been seen.
        int c = r.peek_nonws();
        if (c == '}') {
            r.eat();
            return r.invalid_value("map", "map with a single key");
        }
        if (c < 0) {
            return r.peek_error(msg::eof_object);
        }
        if (c != '"') {
            return r.peek_error(msg::key_must_be_string);
        }
        r.eat();
        std::string scratch;
        std::string_view text;
        if (!r.parse_string_view(scratch, text)) {
            return false;
        }
        // The name is checked ahead of its value, so for {"x": 5} with x unknown the error speaks
        // of x and not of the 5.
        const auto* v = find(text);
        if (!v) {
            r.fail(unknown(text));
            r.fix_position();
            return false;
        }
        if (!r.parse_colon()) {
            return false;
        }
        c = r.peek_nonws();
        // null is the only value taken; anything else is a type error that expects "unit".
        if (c == 'n') {
            r.eat();
            if (!r.parse_ident("ull")) {
                return false;
            }
        } else if (c < 0) {
            return r.peek_error(msg::eof_value);
        } else {
            return r.invalid_type_here("unit");
        }
        c = r.peek_nonws();
        if (c == '}') {
            r.eat();
            out = v->first;
            return true;
        }
        if (c < 0) {
            return r.error(msg::eof_object);
        }
        // A comma announces a second member, so the complaint is about the number of keys and not
        // about syntax.
        if (c == ',') {
            return r.invalid_value("map", "map with a single key");
        }
        return r.peek_error(msg::expected_object_comma_or_end);
    }
    static bool read(const Value& v, E& out, ValueReader& s) {
        if (v.is_string()) {
            if (const auto* found = find(v.as_string())) {
                out = found->first;
                return true;
            }
            return s.fail(unknown(v.as_string()));
        }
        if (v.is_object()) {
            const Object& o = v.as_object();
            // Besides enforcing the rule, this makes sure that begin() below refers to an entry.
            if (o.size() != 1) {
                return s.invalid_value("map", "map with a single key");
            }
            const auto& [key, value] = *o.begin();
            const auto* found = find(key);
            if (!found) {
                return s.fail(unknown(key));
            }
            if (!value.is_null()) {
                return s.invalid_type_of(value, "unit");
            }
            out = found->first;
            return true;
        }
        return s.invalid_type_of(v, "string or map");
    }
    // Output uses the plain text form; the object form is understood only when reading.
    static void write(Writer& w, E e) { w.value(text_of(e)); }
    static Value to_value(E e) { return Value(text_of(e)); }
};

// The texts an enumeration travels as, listed the way its error messages list them
// ("`a` or `b`", "one of `a`, `b`, `c`").
template <enum_type E>
std::string variant_names_text() {
    return detail::names_text(Codec<E>::names.data(), Codec<E>::N);
}

// ---------------------------------------------------------------------------------------------
// Records

template <record_type T>
struct Codec<T> {
    using Desc = std::remove_cvref_t<decltype(describe(tag<T>{}))>;
    using Fields = typename Desc::FieldTuple;
    // A reference to the shared constant, so its fields and flags can be used in the constant
    // expressions below.
    static constexpr auto& desc = description<T>;
    static constexpr std::size_t N = std::tuple_size_v<Fields>;
    static constexpr bool optional = false;

    template <std::size_t I>
    using Member = detail::member_t<Fields, I>;

    // One accepted spelling and the position of the field it belongs to; a field with an alias has
    // two entries with the same index.
    struct KeyEntry {
        std::string_view key;
        std::size_t index;
    };
    // Counted beforehand because the size of the key table must be known at compile time.
    static constexpr std::size_t alias_count = [] {
        std::size_t n = 0;
        std::apply([&](const auto&... f) { ((n += f.alias.empty() ? 0 : 1), ...); }, desc.fields);
        return n;
    }();
    // Primary keys fill the first N slots in declaration order, so keys[i] is field i, which the
    // error texts rely on. Aliases follow: for a (alias A), b and c (alias C) the entries are a0,
    // b1, c2, A0, C2.
    static constexpr auto keys = [] {
        std::array<KeyEntry, N + alias_count> a{};
        std::size_t at = 0;
        std::size_t index = 0;
        std::apply([&](const auto&... f) { ((a[at++] = KeyEntry{f.key, index++}), ...); }, desc.fields);
        // Starts counting fields again for the alias pass. The index must also advance past a
        // field without an alias, or later aliases would point to the wrong field.
        index = 0;
        std::apply(
            [&](const auto&... f) {
                ((f.alias.empty() ? void(++index) : void(a[at++] = KeyEntry{f.alias, index++})), ...);
            },
            desc.fields);
        return a;
    }();
    // The names offered by an unknown field error; aliases are accepted in reading but not listed
    // there.
    static constexpr std::array<std::string_view, N> primary_keys = [] {
        std::array<std::string_view, N> a{};
        for (std::size_t i = 0; i < N; ++i) {
            a[i] = keys[i].key;
        }
        return a;
    }();

    // Goes through the primary keys first and then the aliases, and gives the field's index or -1.
    // Sizes are compared ahead of the bytes, so memcmp never runs past the shorter text.
    static int lookup(std::string_view key) {
        for (const auto& e : keys) {
            if (e.key.size() == key.size() && std::memcmp(e.key.data(), key.data(), key.size()) == 0) {
                return static_cast<int>(e.index);
            }
        }
        return -1;
    }
    static const std::string& expected() {
        static const std::string text = detail::struct_expected(desc.name);
        return text;
    }
    // Used for the array form, where the number of elements is what went wrong; expected() serves
    // when the value is neither an object nor an array.
    static const std::string& with_elements() {
        static const std::string text = detail::struct_with_elements(desc.name, N);
        return text;
    }

    // ---- from text
    template <std::size_t I>
    static bool read_member(TextReader& r, T& out) {
        return Codec<Member<I>>::read(r, out.*(std::get<I>(desc.fields).member));
    }
    using TextFn = bool (*)(TextReader&, T&);
    // A key is looked up at run time, but each member has its own type. This table turns the index
    // into the function compiled for that member, in the same order as the fields.
    static constexpr auto text_readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<TextFn, N>{&read_member<I>...};
    }(std::make_index_sequence<N>{});

    // Decides what becomes of a field that was not read: an optional one passes, one with a
    // default passes untouched, any other fails the record.
    template <std::size_t I, class Sink>
    static bool fill_missing(T& out, const std::array<bool, N>& present, Sink& sink) {
        if (present[I]) {
            return true;
        }
        constexpr auto& f = std::get<I>(desc.fields);
        if constexpr (Codec<Member<I>>::optional) {
            // Without with_default() a missing optional is emptied even if the record's
            // initializer gave it a value; with it, that value stays.
            if (!f.defaulted) {
                (out.*(f.member)).reset();
            }
            return true;
        } else {
            if (f.defaulted) {
                return true;
            }
            return sink.fail(detail::missing_field(f.key));
        }
    }
    template <class Sink>
    static bool fill_all_missing(T& out, const std::array<bool, N>& present, Sink& sink) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            // Goes in declaration order and stops at the first failure, so with b and d both
            // missing the message names b.
            return (fill_missing<I>(out, present, sink) && ...);
        }(std::make_index_sequence<N>{});
    }

    static bool read_object(TextReader& r, T& out) {
        // Marks fields, not keys, so a key and its alias count as the same field.
        std::array<bool, N> present{};
        bool first = true;
        std::string scratch;
        for (;;) {
            int k = r.next_key(first);
            if (k < 0) {
                return false;
            }
            if (k == 0) {
                break;
            }
            r.eat();
            std::string_view key;
            if (!r.parse_string_view(scratch, key)) {
                return false;
            }
            int index = lookup(key);
            if (index < 0) {
                // The refusal comes before the colon is read, so the value of an unknown key plays
                // no part in the error.
                if (desc.reject_unknown) {
                    return r.fail(detail::unknown_field(key, primary_keys.data(), N));
                }
                // The unwanted value must still be consumed, or the next key would be looked for
                // in the middle of it.
                if (!r.parse_colon() || !r.skip_value()) {
                    return false;
                }
                continue;
            }
            if (present[index]) {
                // keys[index] is the primary entry, so the error names the first key even when the
                // alias was the one repeated.
                return r.fail(detail::duplicate_field(keys[index].key));
            }
            if (!r.parse_colon() || !text_readers[index](r, out)) {
                return false;
            }
            present[index] = true;
        }
        // Runs only after the closing brace was reached, when it is known which fields did not
        // come.
        return fill_all_missing(out, present, r);
    }

    template <std::size_t I>
    static bool read_element(TextReader& r, T& out, bool& first, bool& ended) {
        // Once the list has ended, next_element is not asked again; the remaining fields can only
        // fall back on their defaults.
        if (!ended) {
            int k = r.next_element(first);
            if (k < 0) {
                return false;
            }
            ended = k == 0;
        }
        if (ended) {
            if (std::get<I>(desc.fields).defaulted) {
                return true;
            }
            return r.fail(detail::invalid_length(I, with_elements()));
        }
        return read_member<I>(r, out);
    }
    static bool read_array(TextReader& r, T& out) {
        bool first = true;
        bool ended = false;
        // first and ended are shared by all the steps of the fold, which carries the state of the
        // list from one field to the next.
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (read_element<I>(r, out, first, ended) && ...);
        }(std::make_index_sequence<N>{});
    }

    static bool read(TextReader& r, T& out) {
        int c = r.peek_nonws();
        bool ok;
        if (c == '{') {
            if (!r.enter()) {
                return false;
            }
            r.eat();
            ok = read_object(r, out);
            // end_map stands on the left so that it runs after a failure too; the other way round,
            // && would skip it.
            ok = r.end_map(ok) && ok;
            r.leave();
        } else if (c == '[') {
            if (!r.enter()) {
                return false;
            }
            r.eat();
            ok = read_array(r, out);
            ok = r.end_seq(ok) && ok;
            r.leave();
        } else if (c < 0) {
            return r.peek_error(msg::eof_value);
        } else {
            return r.invalid_type_here(expected());
        }
        // Covers content errors from inside the container and from its end; the early returns
        // above do not pass through here.
        if (!ok) {
            r.fix_position();
        }
        return ok;
    }

    // ---- from a value
    template <std::size_t I>
    static bool read_member_value(const Value& v, T& out, ValueReader& s) {
        return Codec<Member<I>>::read(v, out.*(std::get<I>(desc.fields).member), s);
    }
    using ValueFn = bool (*)(const Value&, T&, ValueReader&);
    // The counterpart of text_readers for parsed values, indexed by the same field numbers.
    static constexpr auto value_readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ValueFn, N>{&read_member_value<I>...};
    }(std::make_index_sequence<N>{});

    template <std::size_t I>
    static bool read_element_value(const Array& a, T& out, ValueReader& s) {
        // The length is known in advance, so no shared end state is needed; a short array fails at
        // its first missing field that has no default.
        if (I < a.size()) {
            return read_member_value<I>(a[I], out, s);
        }
        if (std::get<I>(desc.fields).defaulted) {
            return true;
        }
        return s.fail(detail::invalid_length(I, with_elements()));
    }

    static bool read(const Value& v, T& out, ValueReader& s) {
        if (v.is_object()) {
            // The tree kept one value of a repeated key; the record still refuses it.
            for (const auto& key : v.as_object().repeated_keys()) {
                // Checked before any member is read. A repeated key that belongs to no field is
                // passed over here and falls under the rule for unknown keys below.
                if (int index = lookup(key); index >= 0) return s.fail(detail::duplicate_field(keys[index].key));
            }
            std::array<bool, N> present{};
            for (const auto& [key, value] : v.as_object()) {
                int index = lookup(key);
                if (index < 0) {
                    if (desc.reject_unknown) {
                        return s.fail(detail::unknown_field(key, primary_keys.data(), N));
                    }
                    continue;
                }
                // The keys of an object are unique, so this is met when a field's key and its
                // alias are both present.
                if (present[index]) {
                    return s.fail(detail::duplicate_field(keys[index].key));
                }
                if (!value_readers[index](value, out, s)) {
                    return false;
                }
                present[index] = true;
            }
            // The same completion step as in the text form, so both sources agree on defaults and
            // missing fields.
            return fill_all_missing(out, present, s);
        }
        if (v.is_array()) {
            const Array& a = v.as_array();
            bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
                return (read_element_value<I>(a, out, s) && ...);
            }(std::make_index_sequence<N>{});
            // Tested after the fields were read without error: three elements for a record of two
            // give "invalid length 3, expected fewer elements in array".
            if (ok && a.size() > N) {
                return s.fail(detail::fewer_elements(a.size()));
            }
            return ok;
        }
        return s.invalid_type_of(v, expected());
    }

    // ---- writing
    static void write(Writer& w, const T& rec) {
        // The choice is made at compile time. The detour through a tree is what sorts the keys, at
        // the price of building the whole tree in memory.
        if constexpr (desc.value_tree) {
            w.value(to_value(rec));
        } else {
            w.begin_object();
            // The comma fold visits the fields in declaration order and writes each key right
            // before its value, as the writer requires. Absent optionals are written as null, not
            // left out.
            std::apply(
                [&](const auto&... f) {
                    ((w.key(f.key),
                      Codec<typename std::remove_cvref_t<decltype(f)>::Member>::write(w, rec.*(f.member))),
                     ...);
                },
                desc.fields);
            w.end_object();
        }
    }
    static Value to_value(const T& rec) {
        std::vector<Object::Entry> entries;
        entries.reserve(N);
        std::apply(
            [&](const auto&... f) {
                (entries.emplace_back(
                     std::string(f.key),
                     Codec<typename std::remove_cvref_t<decltype(f)>::Member>::to_value(rec.*(f.member))),
                 ...);
            },
            desc.fields);
        // from_entries sorts the members, so declaration order is lost in the tree.
        return Value(Object::from_entries(std::move(entries)));
    }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads one T at the reader's position (an element reader). On failure the reader holds the error.
template <class T>
bool read(TextReader& reader, T& out) {
    // Does not ask for the end of the input, so whatever follows the element is left for the
    // caller to read.
    return Codec<T>::read(reader, out);
}

// Reads a whole document: one T, then only whitespace.
template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
    TextReader reader(text);
    // T must be default constructible. Its member initializers are the values that with_default()
    // falls back on.
    T out{};
    // finish runs only after a successful read, so an error inside the value is not replaced by
    // one about trailing text.
    if (!Codec<T>::read(reader, out) || !reader.finish()) {
        return std::unexpected(reader.error_text());
    }
    return out;
}

// Reads a T from an already parsed value (a command argument); errors carry no position.
template <class T>
std::expected<T, std::string> from_value(const Value& value) {
    ValueReader reader;
    // As in from_text, the fresh object supplies the defaults, and a partly filled one is dropped
    // on failure.
    T out{};
    if (!Codec<T>::read(value, out, reader)) {
        return std::unexpected(reader.message());
    }
    return out;
}

template <class T>
void write(Writer& writer, const T& value) {
    // The writer may have failed during this call; the caller can tell only by asking failed().
    Codec<T>::write(writer, value);
}

// The JSON text of a value that cannot fail to write (anything without file-system paths).
template <class T>
std::string to_json(const T& value, Style style = Style::compact) {
    std::string out;
    Writer writer(out, style);
    Codec<T>::write(writer, value);
    return out;
}

// The JSON text, or the writer's error.
template <class T>
std::expected<std::string, std::string> to_json_checked(const T& value, Style style = Style::compact) {
    std::string out;
    Writer writer(out, style);
    Codec<T>::write(writer, value);
    // Asked once at the end, because writing carries on after a failure and the text gathered by
    // then must be discarded.
    if (writer.failed()) {
        return std::unexpected(writer.error());
    }
    return out;
}

// The to-JSON step of a command result: consumes the result and gives its compact text, or the
// writer's error.
template <class T>
std::expected<std::string, std::string> to_reply(T result) {
    return to_json_checked(result);
}

// A command that returns nothing replies with null.
inline std::expected<std::string, std::string> to_reply() { return std::string("null"); }

// Has no way to report an error: a path without UTF-8 text shows up as null in the tree.
template <class T>
Value to_value(const T& value) {
    return Codec<T>::to_value(value);
}

}  // namespace od::json
