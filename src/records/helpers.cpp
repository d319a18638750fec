#include "records/helpers.h"

namespace od::records {

namespace {
constexpr std::string_view interfaces_key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr std::string_view no_address = "0.0.0.0";
}  // namespace

std::optional<std::string> read_registry_string(const RegistryValueSource& registry, std::string_view key_path,
                                                std::string_view value_name) {
    auto slash = key_path.find('\\');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view hive = key_path.substr(0, slash);
    RegistryValueSource::Root root;
    if (hive == "HKLM") {
        root = RegistryValueSource::Root::local_machine;
    } else if (hive == "HKCU") {
        root = RegistryValueSource::Root::current_user;
    } else {
        return std::nullopt;
    }
    auto value = registry.read(root, key_path.substr(slash + 1), value_name);
    if (!value) {
        return std::nullopt;
    }
    switch (value->type) {
        case RegistryValueSource::Type::string:
            if (value->entries.empty() || value->entries.front().empty()) {
                return std::nullopt;
            }
            return value->entries.front();
        case RegistryValueSource::Type::multi_string:
            for (const auto& entry : value->entries) {
                if (!entry.empty() && entry != no_address) {
                    return entry;
                }
            }
            return std::nullopt;
        case RegistryValueSource::Type::other:
            break;
    }
    return std::nullopt;
}

bool interface_has_address(const RegistryValueSource& registry, std::string_view interface_id) {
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

}  // namespace od::records
