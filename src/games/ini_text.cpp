#include "games/ini_text.h"

#include <vector>

#include "base/text.h"

namespace od::games {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Lines split at LF, a CR before the LF dropped, no empty line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(lf + 1);
    }
    return lines;
}

bool is_header(std::string_view trimmed) {
    return !trimmed.empty() && trimmed.starts_with('[') && trimmed.ends_with(']');
}

bool is_section(std::string_view trimmed, std::string_view section) {
    return trimmed.size() == section.size() + 2 && trimmed.substr(1, section.size()) == section;
}

bool is_key_line(std::string_view trimmed, std::string_view key) {
    return trimmed.size() > key.size() && trimmed.starts_with(key) && trimmed[key.size()] == '=';
}

}  // namespace

std::optional<std::string> read_ini_value(std::string_view text, std::string_view section, std::string_view key) {
    bool inside = false;
    for (std::string_view line : split_lines(text)) {
        const std::string_view trimmed = text::trim(line);
        if (is_header(trimmed)) {
            if (inside) return std::nullopt;
            inside = is_section(trimmed, section);
            continue;
        }
        if (inside && is_key_line(trimmed, key)) return std::string(trimmed.substr(key.size() + 1));
    }
    return std::nullopt;
}

std::string set_ini_value(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view value) {
    // Every leading mark goes: one left behind would make the edited file start with a mark again.
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    std::vector<std::string_view> lines = split_lines(text);
    std::string key_line(key);
    key_line += '=';
    key_line += value;
    bool inside = false;
    bool done = false;
    std::size_t at = 0;
    for (; at < lines.size(); ++at) {
        const std::string_view trimmed = text::trim(lines[at]);
        if (is_header(trimmed)) {
            // Any header ends the section, a repeated one too: readers look only at the first.
            if (inside) break;
            inside = is_section(trimmed, section);
            continue;
        }
        if (inside && is_key_line(trimmed, key)) {
            lines[at] = key_line;
            done = true;
            break;
        }
    }
    std::string header;
    if (!done) {
        if (inside) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), key_line);
        } else {
            header = "[" + std::string(section) + "]";
            lines.push_back("");
            lines.push_back(header);
            lines.push_back(key_line);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\r\n";
        out += lines[i];
    }
    return out;
}

}  // namespace od::games
