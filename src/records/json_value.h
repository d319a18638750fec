#pragma once
// A parsed JSON document kept as a tree.
//
// Numbers keep their kind: a non-negative integer is unsigned, a negative integer signed, anything
// with a point or an exponent (and "-0", and integers too long for 64 bits) a 64-bit float. The
// record readers need the kind to word their errors ("integer `-1`" versus "floating point
// `1.5`"), so nothing here converts between kinds behind the caller's back.
//
// Objects are maps sorted by the UTF-8 bytes of their keys: a tree is always written with its keys
// in byte order, and a parsed object that repeats a key keeps the later value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace od::json {

class Value;

using Array = std::vector<Value>;

// A map from text to Value, sorted by key bytes, keys unique.
class Object {
public:
    using Entry = std::pair<std::string, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = std::vector<Entry>::iterator;

    // Declared here and defined where Value is complete, so that the tree's types can refer to
    // each other on every compiler.
    Object();
    Object(const Object&);
    Object(Object&&) noexcept;
    Object& operator=(const Object&);
    Object& operator=(Object&&) noexcept;
    ~Object();
    Object(std::initializer_list<Entry> entries);
    // Entries in any order; of equal keys the later one stays, and the key is remembered as
    // repeated, so that a record read from this object can refuse it as the text reader does.
    static Object from_entries(std::vector<Entry> entries);
    // Keys that from_entries saw more than once, in key order.
    const std::vector<std::string>& repeated_keys() const { return repeated_; }

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();

    // nullptr when the key is not there.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const;
    // Inserts or replaces; returns the stored value.
    Value& insert_or_assign(std::string key, Value value);
    // The value at key, inserted as null when missing.
    Value& operator[](std::string_view key);
    bool erase(std::string_view key);

    friend bool operator==(const Object& a, const Object& b);

private:
    std::vector<Entry> entries_;
    std::vector<std::string> repeated_;
};

// An integer written with more digits than 64 bits hold. It reads as the nearest double, as any
// number beyond those bits does, but a tree read and written back keeps its text and so its value.
struct WideInteger {
    std::string text;
    double value = 0.0;
    friend bool operator==(const WideInteger&, const WideInteger&) = default;
};

enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,
    signed_integer,
    floating,
    string,
    array,
    object,
};

class Value {
public:
    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : data_(b) {}
    // Integers: negative ones are signed, all others unsigned.
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I i) noexcept {
        if constexpr (std::is_signed_v<I>) {
            if (i < 0) {
                data_ = static_cast<std::int64_t>(i);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(i);
    }
    // A float that is not finite becomes null, as a written tree would show it.
    Value(double d) noexcept;
    Value(float f) noexcept : Value(static_cast<double>(f)) {}
    Value(std::string s) noexcept : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) noexcept : data_(std::move(a)) {}
    Value(Object o) noexcept : data_(std::move(o)) {}

    // Builders that state the number kind exactly.
    static Value from_i64(std::int64_t v);  // kept signed even when not negative
    static Value from_f64(double v);        // kept a float even when integral
    // An integer beyond 64 bits, with its digits as written; its kind is floating.
    static Value from_wide_integer(std::string text, double value);

    Kind kind() const {
        return std::holds_alternative<WideInteger>(data_) ? Kind::floating : static_cast<Kind>(data_.index());
    }
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_number() const {
        auto k = kind();
        return k == Kind::unsigned_integer || k == Kind::signed_integer || k == Kind::floating;
    }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }

    // Unchecked access: the caller has looked at kind() first.
    bool as_bool() const { return std::get<bool>(data_); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
    double as_f64() const {
        if (const auto* wide = std::get_if<WideInteger>(&data_)) return wide->value;
        return std::get<double>(data_);
    }
    // The digits of a wide integer as written; nullptr for every other value.
    const std::string* wide_integer_text() const {
        const auto* wide = std::get_if<WideInteger>(&data_);
        return wide ? &wide->text : nullptr;
    }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // Any number as a double (unsigned and signed integers converted).
    double number_as_f64() const;

    // Member of an object; nullptr when this is not an object or the key is missing.
    const Value* find(std::string_view key) const;

    // Structural equality; an unsigned and a signed integer of the same value compare equal.
    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object, WideInteger>
        data_;
};

// Object's small members need Value complete.
inline std::size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline Object::const_iterator Object::begin() const { return entries_.begin(); }
inline Object::const_iterator Object::end() const { return entries_.end(); }
inline Object::iterator Object::begin() { return entries_.begin(); }
inline Object::iterator Object::end() { return entries_.end(); }
inline bool Object::contains(std::string_view key) const { return find(key) != nullptr; }

// Parses one JSON document: whitespace (space, tab, LF, CR) may surround the value, anything else
// after it is "trailing characters". Errors are the reader's texts with " at line L column C".
std::expected<Value, std::string> parse(std::string_view text);

// The description of a value in error texts: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_found(const Value& value);

}  // namespace od::json
