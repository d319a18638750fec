/*
 * Converts between typed registry values and their stored bytes, names hives and types, and offers
 * one-call reads and writes. The value builders and the as_ readers meet in RegValue's bytes:
 * numbers are laid out byte by byte, text passes through UTF-16 units. The read shortcuts open a
 * key through the Registry interface, fetch one value and decode it, turning a failure at any step
 * into an empty result. write_value instead hands the system's error back to its caller.
 */
#include "platform/registry.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/text.h"
#include "platform/files.h"

namespace od::platform {

namespace {

struct HiveNames {
    Hive hive;
    std::string_view short_name;
    std::string_view long_name;
};

// The one table behind both name lookups and parse_hive; a hive without a row here is shown as "?"
// and cannot be parsed.
constexpr std::array<HiveNames, 4> kHives{{
    {Hive::classes_root, "HKCR", "HKEY_CLASSES_ROOT"},
    {Hive::current_user, "HKCU", "HKEY_CURRENT_USER"},
    {Hive::local_machine, "HKLM", "HKEY_LOCAL_MACHINE"},
    {Hive::users, "HKU", "HKEY_USERS"},
}};

// Splits each unit by value, low byte first, so the stored order does not depend on the host's
// byte order: U+20AC becomes AC 20.
std::vector<std::uint8_t> utf16le_bytes(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

std::u16string utf16le_units(const std::vector<std::uint8_t>& bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Testing i + 1 keeps the pair inside the data and drops an odd last byte: five bytes give two
    // units.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return units;
}

RegValue text_value(RegType type, std::string_view text) {
    std::u16string units = od::text::utf8_to_utf16(text);
    // The NUL is part of the stored data, so "ab" takes six bytes and empty text takes two.
    units.push_back(u'\0');
    return RegValue{type, utf16le_bytes(units)};
}

bool is_text_type(RegType type) {
    return type == RegType::sz || type == RegType::expand_sz || type == RegType::multi_sz;
}

}  // namespace

std::string_view hive_short_name(Hive hive) {
    for (const auto& h : kHives) {
        if (h.hive == hive) return h.short_name;
    }
    return "?";
}

std::string_view hive_long_name(Hive hive) {
    for (const auto& h : kHives) {
        if (h.hive == hive) return h.long_name;
    }
    return "?";
}

std::optional<Hive> parse_hive(std::string_view name) {
    for (const auto& h : kHives) {
        if (winpath::equal_ignore_case(name, h.short_name) || winpath::equal_ignore_case(name, h.long_name)) {
            return h.hive;
        }
    }
    return std::nullopt;
}

std::string reg_type_name(RegType type) {
    switch (type) {
        case RegType::none: return "REG_NONE";
        case RegType::sz: return "REG_SZ";
        case RegType::expand_sz: return "REG_EXPAND_SZ";
        case RegType::binary: return "REG_BINARY";
        case RegType::dword: return "REG_DWORD";
        case RegType::dword_big_endian: return "REG_DWORD_BIG_ENDIAN";
        case RegType::link: return "REG_LINK";
        case RegType::multi_sz: return "REG_MULTI_SZ";
        case RegType::resource_list: return "REG_RESOURCE_LIST";
        case RegType::full_resource_descriptor: return "REG_FULL_RESOURCE_DESCRIPTOR";
        case RegType::resource_requirements_list: return "REG_RESOURCE_REQUIREMENTS_LIST";
        case RegType::qword: return "REG_QWORD";
    }
    // Reached for codes without a name, since a RegType can hold any 32-bit number: 12 gives
    // "REG_0xC". The longest result, "REG_0x" with eight hex digits, fits the buffer.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "REG_0x%X", static_cast<unsigned>(type));
    return buffer;
}

RegValue RegValue::dword(std::uint32_t value) {
    return RegValue{RegType::dword,
                    {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                     static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
}

RegValue RegValue::dword_big_endian(std::uint32_t value) {
    return RegValue{RegType::dword_big_endian,
                    {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                     static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}};
}

RegValue RegValue::qword(std::uint64_t value) {
    RegValue v{RegType::qword, {}};
    for (int i = 0; i < 8; ++i) v.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return v;
}

RegValue RegValue::sz(std::string_view text) { return text_value(RegType::sz, text); }

RegValue RegValue::expand_sz(std::string_view text) { return text_value(RegType::expand_sz, text); }

RegValue RegValue::multi_sz(const std::vector<std::string>& strings) {
    std::u16string units;
    for (const std::string& s : strings) {
        units += od::text::utf8_to_utf16(s);
        units.push_back(u'\0');
    }
    // The list "a", "b" becomes a NUL b NUL NUL, ten bytes. An empty list is this single NUL,
    // which as_multi_sz reads back as no strings.
    units.push_back(u'\0');
    return RegValue{RegType::multi_sz, utf16le_bytes(units)};
}

RegValue RegValue::binary(std::vector<std::uint8_t> bytes) { return RegValue{RegType::binary, std::move(bytes)}; }

RegValue RegValue::raw(RegType type, std::vector<std::uint8_t> bytes) { return RegValue{type, std::move(bytes)}; }

std::optional<std::uint32_t> RegValue::as_dword() const {
    // The size is checked before any byte is indexed, because raw() can pair either type with data
    // of any length.
    if (data.size() != 4) return std::nullopt;
    // The bytes 01 02 00 00 give 513 in this branch and 0x01020000 in the big-endian one.
    if (type == RegType::dword) {
        return std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
               std::uint32_t{data[3]} << 24;
    }
    if (type == RegType::dword_big_endian) {
        return std::uint32_t{data[3]} | std::uint32_t{data[2]} << 8 | std::uint32_t{data[1]} << 16 |
               std::uint32_t{data[0]} << 24;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> RegValue::as_qword() const {
    if (type != RegType::qword || data.size() != 8) return std::nullopt;
    std::uint64_t value = 0;
    // Starts at the highest byte, which is stored last; each shift makes room for the next lower
    // one.
    for (int i = 7; i >= 0; --i) value = value << 8 | data[static_cast<std::size_t>(i)];
    return value;
}

std::optional<std::string> RegValue::as_text() const {
    if (!is_text_type(type)) return std::nullopt;
    // Every NUL at the end is removed, not just one, so data without a terminator decodes in full
    // and data of NULs alone gives an empty string rather than no value.
    std::u16string units = utf16le_units(data);
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    return od::text::utf16_to_utf8_lossy(units);
}

std::optional<std::string> RegValue::as_string() const {
    if (type != RegType::sz && type != RegType::expand_sz) return std::nullopt;
    return as_text();
}

std::optional<std::vector<std::string>> RegValue::as_multi_sz() const {
    if (type != RegType::multi_sz) return std::nullopt;
    std::u16string units = utf16le_units(data);
    // The list's own NUL comes last; what stays before it is the strings, each ended by its NUL.
    std::u16string_view rest(units);
    // Exactly one NUL goes. Two NULs are a list of one empty string: one is left here, and the
    // loop turns it into that string.
    if (!rest.empty() && rest.back() == u'\0') rest.remove_suffix(1);
    std::vector<std::string> strings;
    while (!rest.empty()) {
        // When no NUL is left, find gives npos and the minimum takes the whole remainder as the
        // last string.
        const std::size_t end = std::min(rest.find(u'\0'), rest.size());
        strings.push_back(od::text::utf16_to_utf8_lossy(rest.substr(0, end)));
        // Steps over the string and its NUL; the minimum keeps the step inside the view when that
        // NUL is absent.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return strings;
}

std::string describe(const RegValue& value) {
    std::string out = reg_type_name(value.type);
    auto quoted = [](std::string_view text) {
        std::string q = "\"";
        for (char c : text) {
            // Escaping keeps a quote inside the text from looking like its end; the text a"b is
            // shown as "a\"b".
            if (c == '"' || c == '\\') q += '\\';
            q += c;
        }
        return q + "\"";
    };
    if (value.type == RegType::dword || value.type == RegType::dword_big_endian) {
        // Data of the wrong length has no number and falls through to the hex dump: a REG_DWORD
        // holding 01 02 reads "REG_DWORD 01 02".
        if (auto n = value.as_dword()) return out + " " + std::to_string(*n);
    } else if (value.type == RegType::qword) {
        if (auto n = value.as_qword()) return out + " " + std::to_string(*n);
    } else if (value.type == RegType::sz || value.type == RegType::expand_sz) {
        // The dereference relies on the type test above, as as_string is empty only for other
        // types.
        return out + " " + quoted(*value.as_string());
    } else if (value.type == RegType::multi_sz) {
        out += " [";
        bool first = true;
        const std::vector<std::string> strings = value.as_multi_sz().value_or(std::vector<std::string>{});
        for (const std::string& s : strings) {
            if (!first) out += ", ";
            out += quoted(s);
            first = false;
        }
        return out + "]";
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::uint8_t b : value.data) {
        out += ' ';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

namespace {

// The value, or nullopt when the key or the value cannot be read, whatever the reason.
std::optional<RegValue> read_value(Registry& registry, Hive hive, std::string_view path, std::string_view name) {
    // Opening, unlike create, leaves no new key behind when the path is missing.
    auto key = registry.open(hive, path, key_access::read);
    if (!key) return std::nullopt;
    auto value = (*key)->get_value(name);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

std::optional<std::uint32_t> read_dword(Registry& registry, Hive hive, std::string_view path, std::string_view name) {
    const auto value = read_value(registry, hive, path, name);
    return value ? value->as_dword() : std::nullopt;
}

std::optional<std::string> read_string(Registry& registry, Hive hive, std::string_view path, std::string_view name) {
    const auto value = read_value(registry, hive, path, name);
    return value ? value->as_string() : std::nullopt;
}

std::optional<HivePath> split_machine_or_user_path(std::string_view key_path) {
    const auto slash = key_path.find('\\');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view hive_name = key_path.substr(0, slash);
    // The subkey is a view into key_path and is valid only as long as the caller's text;
    // "HKLM\A\B" gives "A\B", since the split is at the first backslash.
    const std::string_view subkey = key_path.substr(slash + 1);
    if (hive_name == "HKLM") return HivePath{Hive::local_machine, subkey};
    if (hive_name == "HKCU") return HivePath{Hive::current_user, subkey};
    return std::nullopt;
}

std::optional<std::string> read_registry_string(Registry& registry, std::string_view key_path,
                                                std::string_view value_name) {
    const auto place = split_machine_or_user_path(key_path);
    if (!place) return std::nullopt;
    auto value = read_value(registry, place->hive, place->subkey, value_name);
    if (!value) return std::nullopt;
    if (auto text = value->as_string()) {
        // An empty string ends the lookup here; the list branch below is only for REG_MULTI_SZ.
        if (text->empty()) return std::nullopt;
        return text;
    }
    if (auto entries = value->as_multi_sz()) {
        for (auto& entry : *entries) {
            if (!entry.empty() && entry != "0.0.0.0") return std::move(entry);
        }
    }
    return std::nullopt;
}

std::expected<void, OsError> write_value(Registry& registry, Hive hive, std::string_view path, std::string_view name,
                                         const RegValue& value) {
    // Missing parent keys are created too. Nothing here removes them again if set_value then
    // fails.
    auto key = registry.create(hive, path, key_access::all);
    if (!key) return std::unexpected(key.error());
    return (*key)->set_value(name, value);
}

}  // namespace od::platform
