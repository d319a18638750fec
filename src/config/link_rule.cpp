#include "config/permissions.h"

#include "base/text.h"

namespace od::config {
namespace {

// Decodes the UTF-8 sequence at text[pos]; U+FFFD and one byte for an invalid one.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = b(pos);
    length = 1;
    if (lead < 0x80) return lead;
    int extra = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
    if (extra < 0 || pos + static_cast<std::size_t>(extra) >= text.size()) return U'\uFFFD';
    char32_t cp = lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        if ((b(pos + i) & 0xC0) != 0x80) return U'\uFFFD';
        cp = (cp << 6) | (b(pos + i) & 0x3F);
    }
    length = static_cast<std::size_t>(extra) + 1;
    return cp;
}

}  // namespace

bool link_target_allowed(std::string_view target) {
    std::string_view rest;
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (target.starts_with(prefix)) {
            rest = target.substr(prefix.size());
            break;
        }
    }
    if (rest.empty()) return false;
    std::size_t len = 0;
    const char32_t first = decode_at(rest, 0, len);
    const bool word = first == U'_' || od::text::is_alphanumeric(first);
    // A word character, then anything but a line feed: a longer run of word characters only moves
    // the same test along, so the character right after the first one decides.
    return word && len < rest.size() && rest[len] != '\n';
}

}  // namespace od::config
