/*
 * Gathers the names of running processes for matching without regard to ASCII case, and ends the
 * processes inside a folder through a hold on it.
 */
#include "platform/process_list.h"

#include <limits>

#include "base/text.h"

namespace od::platform {

bool process_name_equal(std::string_view a, std::string_view b) { return text::equals_ascii_ignore_case(a, b); }

bool ProcessNames::any_of(std::span<const std::string_view> wanted) const {
    // An empty list on either side gives false.
    for (const auto& name : names_) {
        for (const auto want : wanted) {
            if (process_name_equal(name, want)) return true;
        }
    }
    return false;
}

std::expected<ProcessNames, OsError> running_process_names(ProcessList& processes) {
    // The largest size_t as the limit leaves the snapshot uncapped in practice.
    auto rows = processes.snapshot(std::numeric_limits<std::size_t>::max());
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> names;
    names.reserve(rows->size());
    for (auto& row : *rows) names.push_back(std::move(row.name));
    return ProcessNames(std::move(names));
}

std::expected<std::vector<std::uint32_t>, OsError> ProcessList::end_in_folder(const std::filesystem::path& folder,
                                                                              std::uint32_t exit_code) {
    auto held = hold_folder(folder);
    if (!held) return std::unexpected(held.error());
    // The hold lives in this function's local, so it is released only after end_inside has
    // returned.
    return (*held)->end_inside(exit_code);
}

}  // namespace od::platform
