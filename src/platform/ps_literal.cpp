/*
 * Builds a single-quoted PowerShell literal in one pass over the UTF-8 bytes, doubling each quote
 * character and copying every other byte unchanged.
 */
#include "platform/ps_literal.h"

namespace od::platform {

namespace {

// U+2018..U+201B are E2 80 98..9B in UTF-8.
bool is_typographic_quote_at(std::string_view text, std::size_t i) {
    return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
           static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
           static_cast<unsigned char>(text[i + 2]) <= 0x9B;
}

}  // namespace

std::string ps_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\'') {
            out.append("''");
            ++i;
        } else if (is_typographic_quote_at(text, i)) {
            // The same three bytes go in twice, so U+2019 becomes E2 80 99 E2 80 99; stepping by
            // three resumes the scan after the whole character.
            out.append(text.substr(i, 3));
            out.append(text.substr(i, 3));
            i += 3;
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    out.push_back('\'');
    return out;
}

}  // namespace od::platform
