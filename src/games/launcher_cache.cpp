#include "games/launcher_cache.h"

#include <chrono>

#include "games/launchers.h"
#include "platform/files.h"

namespace od::games {
namespace {

namespace winpath = platform::winpath;

// Whether the entry of the held folder is there (a link counts: it is looked at, never followed).
bool can_examine(const platform::HeldChain& folder, std::string_view name) { return folder.info(name).has_value(); }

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

// The cache folder, its backup and its recovery folder are siblings: every rename is made in their
// parent, held from the drive's root down, by name.
struct Siblings {
    platform::HeldChain& parent;
    std::string cache;  // full paths, for the lists and messages
    std::string backup;
    std::string cache_name;
    std::string backup_name;
};

void repair_folder(const GamesContext& context, const Siblings& at, Lists& lists) {
    if (can_examine(at.parent, at.backup_name)) {
        return lists.error(at.cache, "A backup already exists; restore it first");
    }
    if (auto moved = at.parent.rename_no_replace(at.cache_name, at.backup_name); !moved) {
        return lists.error(at.cache, "Cannot back up cache: " + moved.error().text());
    }
    log_to(context, log::Level::info,
           "Launcher cache moved aside: " + path_text(at.cache) + " -> " + path_text(at.backup));
    lists.result.changed.push_back(path_text(at.cache));
    lists.result.retained.push_back(path_text(at.backup));
}

void restore_folder(const GamesContext& context, const Siblings& at, Lists& lists) {
    if (!can_examine(at.parent, at.cache_name)) {
        if (auto moved = at.parent.rename_no_replace(at.backup_name, at.cache_name); !moved) {
            return lists.error(at.cache, restore_failed(moved.error(), kRollbackNotAttempted, at.backup));
        }
        log_to(context, log::Level::info, "Launcher cache put back: " + path_text(at.cache));
        lists.result.changed.push_back(path_text(at.cache));
        return;
    }
    const auto since_1970 = context.clock.wall_now().time_since_epoch();
    if (since_1970.count() < 0) return lists.error(at.cache, "second time provided was later than self");
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count();
    const std::string suffix = ".orvane-after-repair-" + std::to_string(nanoseconds);
    const std::string recovery = at.cache + suffix;
    const std::string recovery_name = at.cache_name + suffix;
    if (can_examine(at.parent, recovery_name)) return lists.error(at.cache, "Recovery destination already exists");
    if (auto kept = at.parent.rename_no_replace(at.cache_name, recovery_name); !kept) {
        return lists.error(at.cache, "Cannot retain current cache: " + kept.error().text());
    }
    if (auto moved = at.parent.rename_no_replace(at.backup_name, at.cache_name); !moved) {
        auto rollback = at.parent.rename_no_replace(recovery_name, at.cache_name);
        const std::string outcome =
            rollback ? std::string(kRollbackSucceeded) : std::string(kRollbackFailedPrefix) + rollback.error().text();
        log_to(context, log::Level::error, "Launcher cache restore failed for " + path_text(at.cache));
        return lists.error(at.cache, restore_failed(moved.error(), outcome, at.backup));
    }
    log_to(context, log::Level::info,
           "Launcher cache put back: " + path_text(at.cache) + "; the newer one kept at " + path_text(recovery));
    lists.result.changed.push_back(path_text(at.cache));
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
        const auto parent = winpath::parent(winpath::normalize(cache));
        const std::string drive = winpath::drive_root(cache);
        if (!parent || drive.empty()) {
            lists.error(cache, "An absolute local path is required");
            continue;
        }
        auto held = context.files.hold_folder(*parent, drive, false);
        if (!held) {
            lists.error(cache, "Cannot inspect " + path_text(*parent) + ": " + held.error().text());
            continue;
        }
        const Siblings at{**held, cache, backup, winpath::file_name(cache), winpath::file_name(backup)};
        if (restore) {
            restore_folder(context, at, lists);
        } else {
            repair_folder(context, at, lists);
        }
    }
    if (lists.result.changed.empty() && lists.result.errors.empty()) {
        return std::unexpected(restore ? "No cache backup was found" : "No supported cache was found; nothing changed");
    }
    return std::move(lists.result);
}

}  // namespace od::games
