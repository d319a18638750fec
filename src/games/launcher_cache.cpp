#include "games/launcher_cache.h"

#include <chrono>

#include "games/launchers.h"
#include "platform/files.h"

namespace od::games {
namespace {

namespace winpath = platform::winpath;

bool can_examine(const GamesContext& context, std::string_view path) {
    return context.files.followed_metadata(path).has_value();
}

std::string restore_failed(const platform::OsError& error, std::string_view rollback, std::string_view backup) {
    return "Restore failed: " + error.text() + ". Rollback: " + std::string(rollback) + ". Original remains at " +
           path_text(backup);
}

struct Lists {
    LauncherCacheResult result;
    void error(std::string_view cache, std::string_view message) {
        result.errors.push_back(path_text(cache) + ": " + std::string(message));
    }
};

void repair_folder(const GamesContext& context, const std::string& cache, const std::string& backup, Lists& lists) {
    if (can_examine(context, backup)) return lists.error(cache, "A backup already exists; restore it first");
    if (auto moved = context.files.rename_no_replace(cache, backup); !moved) {
        return lists.error(cache, "Cannot back up cache: " + moved.error().text());
    }
    log_to(context, log::Level::info, "Launcher cache moved aside: " + path_text(cache) + " -> " + path_text(backup));
    lists.result.changed.push_back(path_text(cache));
    lists.result.retained.push_back(path_text(backup));
}

void restore_folder(const GamesContext& context, const std::string& cache, const std::string& backup, Lists& lists) {
    if (!can_examine(context, cache)) {
        if (auto moved = context.files.rename_no_replace(backup, cache); !moved) {
            return lists.error(cache, restore_failed(moved.error(), kRollbackNotAttempted, backup));
        }
        log_to(context, log::Level::info, "Launcher cache put back: " + path_text(cache));
        lists.result.changed.push_back(path_text(cache));
        return;
    }
    const auto since_1970 = context.clock.wall_now().time_since_epoch();
    if (since_1970.count() < 0) return lists.error(cache, "second time provided was later than self");
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count();
    const std::string recovery = cache + ".orvane-after-repair-" + std::to_string(nanoseconds);
    if (can_examine(context, recovery)) return lists.error(cache, "Recovery destination already exists");
    if (auto kept = context.files.rename_no_replace(cache, recovery); !kept) {
        return lists.error(cache, "Cannot retain current cache: " + kept.error().text());
    }
    if (auto moved = context.files.rename_no_replace(backup, cache); !moved) {
        auto rollback = context.files.rename_no_replace(recovery, cache);
        const std::string outcome =
            rollback ? std::string(kRollbackSucceeded) : std::string(kRollbackFailedPrefix) + rollback.error().text();
        log_to(context, log::Level::error, "Launcher cache restore failed for " + path_text(cache));
        return lists.error(cache, restore_failed(moved.error(), outcome, backup));
    }
    log_to(context, log::Level::info,
           "Launcher cache put back: " + path_text(cache) + "; the newer one kept at " + path_text(recovery));
    lists.result.changed.push_back(path_text(cache));
    lists.result.retained.push_back(path_text(recovery));
}

}  // namespace

CacheOperationLock& cache_operation_lock() {
    static CacheOperationLock lock;
    return lock;
}

std::expected<void, std::string> check_local_directory(const platform::FileSystem& files, std::string_view path) {
    if (!winpath::is_absolute(path)) return std::unexpected("An absolute local path is required");
    // Either separator makes a network or device path on Windows.
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
        return std::unexpected("Network and device paths are not supported");
    }
    std::optional<std::string> entry = winpath::normalize(path);
    while (entry) {
        auto info = files.info(*entry);
        if (info) {
            if (info->is_reparse_point())
                return std::unexpected("Linked paths are not supported: " + path_text(*entry));
        } else if (!info.error().not_found()) {
            return std::unexpected("Cannot inspect " + path_text(*entry) + ": " + info.error().text());
        }
        auto parent = winpath::parent(*entry);
        if (parent && *parent == *entry) break;
        entry = std::move(parent);
    }
    return {};
}

std::expected<LauncherCacheResult, std::string> run_launcher_cache_operation(const GamesContext& context,
                                                                             CacheOperationLock& lock,
                                                                             std::string_view launcher_id,
                                                                             bool restore) {
    // Released on every way out, a failed operation included: the lock only keeps two apart.
    auto held = lock.try_lock_ignoring_poison();
    if (!held) return std::unexpected("Another cache operation is in progress");
    const LauncherDefinition* launcher = launcher_by_id(launcher_id);
    if (!launcher) return std::unexpected("Unknown launcher");
    if (!launcher_cache_supported(launcher->id)) {
        return std::unexpected("This launcher supports official manual settings only");
    }
    if (launcher_processes_running(context, launcher->process_names)) {
        return std::unexpected("Exit the launcher and its tray processes before changing its cache");
    }
    const auto uninstall = find_uninstall_install_location(context.registry);
    const auto install = launcher_install_dir_from_registry(context, *launcher, uninstall);
    if (!restore && !install) return std::unexpected("Launcher executable not found; refresh after installation");

    Lists lists;
    for (const auto& cache : launcher_cache_dirs(context, *launcher, install)) {
        const std::string backup = launcher_backup_path(cache);
        auto source = context.files.followed_metadata(restore ? backup : cache);
        // Only a folder that is not there is skipped; one that cannot be read (a link out of
        // the drive among them) is named with its reason below.
        if (!source && source.error().not_found()) continue;
        if (auto checked = check_local_directory(context.files, cache); !checked) {
            lists.error(cache, checked.error());
            continue;
        }
        if (auto checked = check_local_directory(context.files, backup); !checked) {
            lists.error(cache, checked.error());
            continue;
        }
        if (!source) {
            lists.error(cache, "Cannot inspect " + path_text(restore ? backup : cache) + ": " + source.error().text());
            continue;
        }
        if (!source->is_directory) {
            lists.error(cache, "Cache path is not a directory");
            continue;
        }
        if (restore) {
            restore_folder(context, cache, backup, lists);
        } else {
            repair_folder(context, cache, backup, lists);
        }
    }
    if (lists.result.changed.empty() && lists.result.errors.empty()) {
        return std::unexpected(restore ? "No cache backup was found" : "No supported cache was found; nothing changed");
    }
    return std::move(lists.result);
}

}  // namespace od::games
