#pragma once
// What every removal that must stay recoverable shares, whether it removes start-up entries,
// leftovers or preinstalled applications: the local backup folders, registry exports into them
// and the move of files to the Recycle Bin.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"

namespace od::backups {

// The local backup root (platform::local_backup_root), created when absent: its missing parents
// as ordinary folders, the root itself through platform::create_admin_folder. An existing root
// is used as it is; whoever trusts a backup checks its owner (platform::is_admin_owned).
std::expected<std::filesystem::path, platform::OsError> ensure_local_backup_root(const platform::Folders& folders);

// "%Y%m%d-%H%M%S" of `now` in local time.
std::string local_backup_stamp(std::chrono::system_clock::time_point now);

// A new backup folder "<root>/<stamp>", or "<stamp>-1", "<stamp>-2", ... when that name is taken
// (two removals in one second, or a folder planted in advance): a backup folder is never shared,
// and never one that somebody else created. Made through platform::create_admin_folder.
std::expected<std::filesystem::path, platform::OsError> create_backup_folder(const std::filesystem::path& root,
                                                                             std::string_view stamp);

// "reg-" and n with at least three digits, ".reg": reg-000.reg, reg-042.reg, reg-1000.reg.
std::string registry_export_name(unsigned n);

// Exports the key with its subkeys (written with its hive first, HKCU\... or HKLM\...) into
// <folder>/registry_export_name(n) through `reg export <key> <file> /y`. The file's path when
// reg ends with exit code 0 and the file exists; otherwise nothing, after the warning
// "leftovers: reg export failed for <key>" under the target "orvanesuite::leftovers". It never
// fails the caller.
std::optional<std::filesystem::path> export_registry_key(platform::ProcessRunner& runner, std::string_view key,
                                                         const std::filesystem::path& folder, unsigned n);

struct RecycleResult {
    std::string path;
    bool moved = false;
    friend bool operator==(const RecycleResult&, const RecycleResult&) = default;
};

// One result per path, in the given order. A path that does not exist counts as moved (it is
// gone either way); any failure, an item the Recycle Bin would delete for good included, as not
// moved, and the item stays where it is.
std::vector<RecycleResult> recycle_paths(platform::RecycleBin& bin, const std::vector<std::string>& paths);

}  // namespace od::backups
