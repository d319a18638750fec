#include "platform/child_environment.h"

#include <algorithm>

#include "base/text.h"

namespace od::platform {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

bool has_name(const EnvironmentEntries& entries, std::string_view name) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return same_name(e.first, name); });
}

}  // namespace

std::expected<EnvironmentEntries, std::string> compose_child_environment(const EnvironmentEntries& inherited,
                                                                         std::span<const std::string_view> kept,
                                                                         const EnvironmentEntries& system,
                                                                         const EnvironmentEntries& requested) {
    EnvironmentEntries out;
    for (const auto& entry : system) {
        if (!has_name(out, entry.first)) out.push_back(entry);
    }
    for (const auto& entry : inherited) {
        const bool listed =
            std::any_of(kept.begin(), kept.end(), [&](std::string_view k) { return same_name(k, entry.first); });
        if (listed && !has_name(out, entry.first)) out.push_back(entry);
    }
    for (const auto& [name, value] : requested) {
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos) {
            return std::unexpected("Invalid environment entry \"" + name + "\"");
        }
        std::erase_if(out, [&](const auto& e) { return same_name(e.first, name); });
        out.emplace_back(name, value);
    }
    return out;
}

std::expected<EnvironmentEntries, std::string> child_environment(const EnvironmentEntries& requested) {
    auto system = system_child_variables();
    if (!system) return std::unexpected(system.error());
    return compose_child_environment(inherited_variables(), kept_variable_names(), *system, requested);
}

}  // namespace od::platform
