#include "network/ip_text.h"

#include <cctype>

namespace od::network {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && is_digit(text[pos]) && pos - start < 4) value = value * 10 + (text[pos++] - '0');
        const std::size_t digits = pos - start;
        if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
        if (digits > 1 && text[start] == '0') return std::nullopt;
        out[part] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

bool is_ipv6(std::string_view text) {
    if (text.size() < 2 || text.size() > 45) return false;
    int groups = 0;
    bool compressed = false;
    std::size_t pos = 0;
    if (text.starts_with("::")) {
        compressed = true;
        pos = 2;
        if (pos == text.size()) return true;
    } else if (text.front() == ':') {
        return false;
    }
    while (pos < text.size()) {
        const std::size_t start = pos;
        while (pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos]))) ++pos;
        const std::size_t digits = pos - start;
        if (pos < text.size() && text[pos] == '.') {
            // An IPv4 tail ends the text and fills two groups.
            if (!parse_ipv4(text.substr(start))) return false;
            groups += 2;
            pos = text.size();
            break;
        }
        if (digits == 0 || digits > 4) return false;
        ++groups;
        if (pos == text.size()) break;
        if (text[pos] != ':') return false;
        ++pos;
        if (pos < text.size() && text[pos] == ':') {
            if (compressed) return false;
            compressed = true;
            ++pos;
            if (pos == text.size()) break;
        } else if (pos == text.size()) {
            return false;  // a single trailing colon
        }
    }
    return compressed ? groups <= 7 : groups == 8;
}

bool is_ip_address(std::string_view text) { return parse_ipv4(text).has_value() || is_ipv6(text); }

std::string ipv4_text(const std::array<std::uint8_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::string ipv4_mask(unsigned prefix_length) {
    if (prefix_length > 32) prefix_length = 32;
    const std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
    return ipv4_text({static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
                      static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)});
}

}  // namespace od::network
