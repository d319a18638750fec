#include "platform/path_place.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "platform/files.h"

namespace od::platform {
std::optional<std::string> drive_path_form(std::string_view path) {
    std::string text(od::text::trim(path));
    std::replace(text.begin(), text.end(), '/', '\\');
    if (text.size() < 3 || text[1] != ':' || text[2] != '\\') return std::nullopt;
    const char drive = text[0];
    if (!((drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z'))) return std::nullopt;
    std::string out{static_cast<char>(drive | 0x20), ':'};
    std::size_t at = 3;
    while (at <= text.size()) {
        const auto next = text.find('\\', at);
        const auto end = next == std::string::npos ? text.size() : next;
        const std::string_view part(text.data() + at, end - at);
        if (part == "." || part == "..") return std::nullopt;
        if (!part.empty()) {
            out += '\\';
            out += od::text::to_lower(part);
        }
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return out;
}

std::optional<std::string> resolved_place(const FileSystem& files, std::string_view path) {
    if (!drive_path_form(path)) return std::nullopt;
    std::string current(od::text::trim(path));
    std::vector<std::string> missing;  // innermost last
    for (;;) {
        auto final = files.final_path(current);
        if (final) {
            auto form = drive_path_form(*final);
            // A named stream is not the folder or file its name begins with.
            if (!form || form->find(':', 2) != std::string::npos) return std::nullopt;
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
                if (!winpath::is_plain_name(*it)) return std::nullopt;
                *form += '\\';
                *form += od::text::to_lower(*it);
            }
            return form;
        }
        if (!final.error().not_found()) return std::nullopt;
        auto up = winpath::parent(current);
        if (!up || *up == current) return std::nullopt;
        missing.push_back(winpath::file_name(current));
        current = std::move(*up);
    }
}

bool form_within(std::string_view inner, std::string_view outer) {
    return inner == outer || (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '\\');
}

bool same_place(const FileSystem& files, std::string_view a, std::string_view b) {
    const auto text_a = drive_path_form(a);
    if (text_a && text_a == drive_path_form(b)) return true;
    const auto place_a = resolved_place(files, a);
    return place_a && place_a == resolved_place(files, b);
}

}  // namespace od::platform
