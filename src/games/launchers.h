#pragma once
// The seven game launchers: where each is installed, whether it runs, and its web-cache folders
// with their backups. The catalogue, the install-folder search, the running test and the cache
// list serve the status command, the cache repair and restore, and the other games features.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "games/games_context.h"
#include "games/games_records.h"

namespace od::games {

struct LauncherDefinition {
    std::string_view id;
    // Looked for inside the lower-cased display names of installed programs.
    std::string_view uninstall_match;
    // The main executable relative to the install folder, tried in order.
    std::span<const std::string_view> executables;
    // The usual install folder relative to Program Files and the local app-data folder.
    std::span<const std::string_view> default_dirs;
    // The launcher's own, web-view, service and tray processes.
    std::span<const std::string_view> process_names;
};

// The catalogue row of that id, compared exactly; nullptr when none.
const LauncherDefinition* launcher_by_id(std::string_view id);
// Only these two have web caches that can be reset.
bool launcher_cache_supported(std::string_view id);

struct UninstallEntry {
    std::string display_name;
    std::string install_location;  // absolute, without surrounding double quotes
    friend bool operator==(const UninstallEntry&, const UninstallEntry&) = default;
};

// The registered programs of both hives and both registry views, in discovery order, without an
// entry that repeats an earlier one's display name and install location.
std::vector<UninstallEntry> find_uninstall_install_location(platform::Registry& registry);

// The launcher's install folder: uninstall matches, then its registry hints, then its default
// folders, the first that holds one of its executables.
std::optional<std::string> launcher_install_dir_from_registry(const GamesContext& context,
                                                              const LauncherDefinition& launcher,
                                                              const std::vector<UninstallEntry>& uninstall);

// The first candidate that is absolute and holds one of the executables as a file (links
// followed).
std::optional<std::string> find_existing_launcher_dir(const platform::WritableFileSystem& files,
                                                      const std::vector<std::string>& candidates,
                                                      std::span<const std::string_view> executables);

// A fresh snapshot: whether a running process has one of the names (length and ASCII case). A
// snapshot that cannot be taken counts as none running, and is logged.
bool launcher_processes_running(const GamesContext& context, std::span<const std::string_view> names);

// The launcher's cache folders: Epic's three under LOCALAPPDATA, Ubisoft's "cache" under its
// install folder, none for the others.
std::vector<std::string> launcher_cache_dirs(const GamesContext& context, const LauncherDefinition& launcher,
                                             const std::optional<std::string>& install_dir);

// The cache folder's sibling "<cache>.orvane-launcher-backup".
std::string launcher_backup_path(std::string_view cache_dir);

// A DWORD value of the 64-bit view; a missing key or value, another type or any failure: none.
std::optional<std::uint32_t> read_registry_dword(platform::Registry& registry, platform::Hive hive,
                                                 std::string_view path, std::string_view name);

// One cache folder: present and backup are existing folders, links followed.
LauncherCache build_launcher_cache_entry(const GamesContext& context, std::string_view cache_dir);
// One launcher's row, from the shared inventory and name snapshot.
LauncherStatus build_launcher_status(const GamesContext& context, const LauncherDefinition& launcher,
                                     const std::vector<UninstallEntry>& uninstall,
                                     const platform::ProcessNames& running);
// The seven rows: one inventory and one name snapshot for all of them.
std::vector<LauncherStatus> launchers_status(const GamesContext& context);

}  // namespace od::games
