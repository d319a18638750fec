/*
 * Reads registry text for network tuning checks and pulls numbers and comparison keys out of plain
 * text. interface_has_address builds a key path and hands it to read_registry_string, which splits
 * off the hive name, opens the key and picks out usable text. The remaining functions work on
 * their arguments alone, and no state is kept between calls. Failure shows as an empty optional or
 * false, without telling the cause.
 */
#include "records/helpers.h"

#include "base/text.h"

namespace od::records {

namespace {
constexpr std::string_view interfaces_key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr std::string_view no_address = "0.0.0.0";
}  // namespace

std::optional<std::string> read_registry_string(platform::Registry& registry, std::string_view key_path,
                                                std::string_view value_name) {
    auto slash = key_path.find('\\');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view hive_name = key_path.substr(0, slash);
    platform::Hive hive;
    if (hive_name == "HKLM") {
        hive = platform::Hive::local_machine;
    } else if (hive_name == "HKCU") {
        hive = platform::Hive::current_user;
    } else {
        return std::nullopt;
    }
    auto key = registry.open(hive, key_path.substr(slash + 1), platform::key_access::read);
    if (!key) {
        return std::nullopt;
    }
    auto value = (*key)->get_value(value_name);
    if (!value) {
        return std::nullopt;
    }
    if (auto text = value->as_string()) {
        if (text->empty()) {
            return std::nullopt;
        }
        return text;
    }
    if (auto entries = value->as_multi_sz()) {
        for (auto& entry : *entries) {
            if (!entry.empty() && entry != no_address) {
                return std::move(entry);
            }
        }
    }
    return std::nullopt;
}

bool interface_has_address(platform::Registry& registry, std::string_view interface_id) {
    std::string key(interfaces_key);
    key += '\\';
    key += interface_id;
    for (std::string_view name : {"DhcpIPAddress", "IPAddress"}) {
        auto text = read_registry_string(registry, key, name);
        if (text && !text->empty() && *text != no_address) {
            return true;
        }
    }
    return false;
}

std::optional<std::uint32_t> parse_hex_after_0x(std::string_view line) {
    auto at = line.find("0x");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // Held in 64 bits so that a ninth significant digit shows up as a value above 32 bits instead
    // of wrapping. "0x1FFFFFFFF" gives nothing, while leading zeros do no harm: "0x00000000A"
    // gives 10.
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + 2; i < line.size(); ++i) {
        char c = line[i];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        value = value * 16 + static_cast<std::uint64_t>(d);
        ++digits;
        if (value > 0xFFFFFFFFull) {
            return std::nullopt;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool str_contains(std::string_view needle, std::string_view haystack) {
    return haystack.find(needle) != std::string_view::npos;
}

std::string filter_plan_name_chars(std::string_view lowered) {
    std::string key;
    key.reserve(lowered.size());
    // Decoded to code points because the accented letters take two bytes each in UTF-8 and must be
    // matched whole.
    text::Utf8Decoder decoder(lowered);
    while (!decoder.done()) {
        char32_t c = decoder.next();
        switch (c) {
            case U'\u00e1': c = U'a'; break;
            case U'\u00e9': c = U'e'; break;
            case U'\u00ed': c = U'i'; break;
            case U'\u00f3': c = U'o'; break;
            case U'\u00fa': c = U'u'; break;
            default: break;
        }
        if (text::is_alphanumeric(c)) text::append_utf8(key, c);
    }
    return key;
}

}  // namespace od::records
