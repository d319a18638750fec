#include "backups/backup_services.h"

#include <cstdint>
#include <cstdio>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "platform/admin_folder.h"
#include "platform/console.h"

namespace od::backups {

namespace {

constexpr std::uint32_t kAlreadyExists = 183;

}  // namespace

std::expected<std::filesystem::path, platform::OsError> ensure_local_backup_root(const platform::Folders& folders) {
    auto root = platform::local_backup_root(folders);
    if (!root) return root;
    std::error_code ec;
    std::filesystem::create_directories(root->parent_path(), ec);
    if (ec) return std::unexpected(platform::os_error_from(ec));
    if (auto made = platform::create_admin_folder(*root); !made && made.error().code != kAlreadyExists) {
        return std::unexpected(made.error());
    }
    return root;
}

std::string local_backup_stamp(std::chrono::system_clock::time_point now) {
    const auto tm = log::local_calendar_time(now);
    if (!tm) return "00000000-000000";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                  tm->tm_hour, tm->tm_min, tm->tm_sec);
    return buffer;
}

std::expected<std::filesystem::path, platform::OsError> create_backup_folder(const std::filesystem::path& root,
                                                                             std::string_view stamp) {
    // A bound keeps a root filled with planted names from looping for ever; no real program makes
    // this many removals in one second.
    constexpr unsigned kMaxSuffix = 1000;
    for (unsigned suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        std::string name(stamp);
        if (suffix > 0) name += "-" + std::to_string(suffix);
        const auto folder = root / platform::path_from_utf8(name);
        auto made = platform::create_admin_folder(folder);
        if (made) return folder;
        if (made.error().code != kAlreadyExists) return std::unexpected(made.error());
    }
    return std::unexpected(platform::OsError{kAlreadyExists, "Every backup folder name of this second is taken"});
}

std::string registry_export_name(unsigned n) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "reg-%03u.reg", n);
    return buffer;
}

std::optional<std::filesystem::path> export_registry_key(platform::ProcessRunner& runner, std::string_view key,
                                                         const std::filesystem::path& folder, unsigned n) {
    const auto file = folder / registry_export_name(n);
    const auto outcome = platform::run_console_tool(runner, platform::SystemTool{"reg.exe"},
                                                    {"export", std::string(key), platform::path_to_utf8(file), "/y"});
    std::error_code ec;
    if (outcome && outcome->exit_code == 0 && std::filesystem::is_regular_file(file, ec)) return file;
    log::warn("orvanesuite::leftovers", "leftovers: reg export failed for " + std::string(key));
    return std::nullopt;
}

std::vector<RecycleResult> recycle_paths(platform::RecycleBin& bin, const std::vector<std::string>& paths) {
    std::vector<RecycleResult> results;
    results.reserve(paths.size());
    for (const auto& path : paths) {
        const auto moved = bin.recycle(platform::path_from_utf8(path));
        results.push_back({path, moved.has_value() || moved.error().not_found()});
    }
    return results;
}

}  // namespace od::backups
