/*
 * Builds and queries the in-memory JSON tree, and turns text into such a tree through parse(). An
 * object is a vector of entries kept sorted by key with no key twice; lookups and edits are binary
 * searches that depend on this. from_entries() establishes that order from unsorted input, and
 * later insertions go in at the position the search returns. Beside the entries, repeated_
 * remembers which keys the input gave more than once.
 */
#include "records/json_value.h"

#include <algorithm>
#include <cmath>

#include "records/json_reader.h"
#include "records/json_writer.h"

namespace od::json {

namespace {
// Must order keys exactly as the sort in from_entries() does, or the binary searches would miss
// entries. Comparing views avoids building a string for each lookup.
bool key_less(const Object::Entry& e, std::string_view key) { return std::string_view(e.first) < key; }
}  // namespace

Object::Object() = default;
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

Object::Object(std::initializer_list<Entry> entries) { *this = from_entries(std::vector<Entry>(entries)); }

Object Object::from_entries(std::vector<Entry> entries) {
    Object o;
    // The sort has to be stable: equal keys stay in input order, so the last of a run is the
    // latest. Entries b=1, a=2, b=3 become a=2, b=3, with "b" in repeated_.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    // Of a run of equal keys the last one (the later in the input) stays.
    std::vector<Entry> unique;
    unique.reserve(entries.size());
    for (auto& e : entries) {
        if (!unique.empty() && unique.back().first == e.first) {
            // Equal keys are adjacent here, so checking the last recorded key is enough to list a
            // key once even when it occurs three times.
            if (o.repeated_.empty() || o.repeated_.back() != e.first) o.repeated_.push_back(e.first);
            unique.back().second = std::move(e.second);
        } else {
            unique.push_back(std::move(e));
        }
    }
    o.entries_ = std::move(unique);
    return o;
}

// The pointer leads into the entry vector, so inserting or erasing an entry can invalidate it.
const Value* Object::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
    if (it != entries_.end() && it->first == key) {
        return &it->second;
    }
    return nullptr;
}

Value* Object::find(std::string_view key) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
    if (it != entries_.end() && it->first == key) {
        return &it->second;
    }
    return nullptr;
}

Value& Object::insert_or_assign(std::string key, Value value) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), key_less);
    if (it != entries_.end() && it->first == key) {
        it->second = std::move(value);
        return it->second;
    }
    // Inserting at the lower bound keeps the order. Later entries shift, which costs linear time
    // and invalidates earlier pointers and references to values.
    it = entries_.emplace(it, std::move(key), std::move(value));
    return it->second;
}

Value& Object::operator[](std::string_view key) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
    if (it != entries_.end() && it->first == key) {
        return it->second;
    }
    // A missing key is added with a default Value, so even a read through this operator can grow
    // the object; find() does not.
    it = entries_.emplace(it, std::string(key), Value());
    return it->second;
}

bool Object::erase(std::string_view key) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
    if (it != entries_.end() && it->first == key) {
        entries_.erase(it);
        // Forgets the duplicate record too, so repeated_ doesn't name a key that is gone.
        std::erase(repeated_, key);
        return true;
    }
    return false;
}

// Ignores repeated_: objects with the same final entries are equal even if one was built from
// duplicates.
bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

Value::Value(double d) noexcept {
    // NaN and infinities have no JSON form; for them data_ keeps its default state.
    if (std::isfinite(d)) {
        data_ = d;
    }
}

Value Value::from_i64(std::int64_t v) {
    Value out;
    out.data_ = v;
    return out;
}

Value Value::from_f64(double v) { return Value(v); }

Value Value::from_wide_integer(std::string text, double value) {
    Value out;
    out.data_ = WideInteger{std::move(text), value};
    return out;
}

// Integers beyond 2^53 may round: 9007199254740993 gives 9007199254740992. A non-number gives 0.0,
// so check the kind where a real zero matters.
double Value::number_as_f64() const {
    switch (kind()) {
        case Kind::unsigned_integer: return static_cast<double>(as_u64());
        case Kind::signed_integer: return static_cast<double>(as_i64());
        case Kind::floating: return as_f64();
        default: return 0.0;
    }
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) {
        return nullptr;
    }
    return as_object().find(key);
}

bool operator==(const Value& a, const Value& b) {
    Kind ka = a.kind();
    Kind kb = b.kind();
    if (ka == Kind::unsigned_integer && kb == Kind::signed_integer) {
        // The sign test must come first: cast to unsigned, -1 would equal 18446744073709551615.
        return b.as_i64() >= 0 && static_cast<std::uint64_t>(b.as_i64()) == a.as_u64();
    }
    if (ka == Kind::signed_integer && kb == Kind::unsigned_integer) {
        return b == a;
    }
    return a.data_ == b.data_;
}

// Scalars are described with their content, arrays and objects by kind alone. Numbers pass through
// Number to share the reader's wording.
std::string describe_found(const Value& value) {
    switch (value.kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_integer: {
            Number n;
            n.kind = Number::Kind::u64;
            n.u = value.as_u64();
            return describe_number(n);
        }
        case Kind::signed_integer: {
            Number n;
            n.kind = Number::Kind::i64;
            n.i = value.as_i64();
            return describe_number(n);
        }
        case Kind::floating: {
            Number n;
            n.kind = Number::Kind::f64;
            n.f = value.as_f64();
            return describe_number(n);
        }
        case Kind::string: return describe_string(value.as_string());
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "null";
}

std::expected<Value, std::string> parse(std::string_view text) {
    TextReader reader(text);
    Value out;
    // finish() runs only after a complete value, and rejects text such as "1 2" where more than
    // whitespace follows.
    if (!reader.parse_value(out) || !reader.finish()) {
        return std::unexpected(reader.error_text());
    }
    return out;
}

}  // namespace od::json
