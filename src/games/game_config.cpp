#include "games/game_config.h"

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include "base/text.h"
#include "games/game_catalogue.h"
#include "games/steam_library.h"
#include "platform/file_system.h"
#include "platform/files.h"

namespace od::games {
namespace {

namespace winpath = platform::winpath;

// A game's configuration file is small; anything beyond this is not one.
constexpr std::size_t kConfigFileCap = 64u << 20;
constexpr std::uint32_t kErrorFileTooLarge = 223;

struct Target {
    std::string folder;
    bool custom = false;
};

std::optional<std::string> trimmed_custom(const std::optional<std::string>& custom_path) {
    if (!custom_path) return std::nullopt;
    std::string trimmed(text::trim(*custom_path));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The custom folder when one is given, else the default folder; nothing without either.
std::optional<Target> target_folder(const GamesContext& context, std::string_view game_id,
                                    const std::optional<std::string>& custom_path) {
    if (auto custom = trimmed_custom(custom_path)) return Target{*custom, true};
    if (auto folder = game_config_path(context, game_id)) return Target{*folder, false};
    return std::nullopt;
}

// The entry's target names, and for "warzone" the alternates and older names after them.
std::vector<std::string> config_names(std::string_view game_id, const GameConfigEntry& entry) {
    std::vector<std::string> names;
    for (const GameConfigFile& file : entry.files) names.emplace_back(file.target_name);
    if (game_id == "warzone") {
        for (std::string_view name : cod26_alternate_files()) names.emplace_back(name);
        for (std::string_view name : cod25_files()) names.emplace_back(name);
    }
    return names;
}

std::string with_suffix(std::string_view folder, std::string_view name, std::string_view suffix) {
    return winpath::join(folder, std::string(name) + std::string(suffix));
}

// The whole file, refused rather than cut short when it is larger than any configuration file.
std::expected<std::string, platform::OsError> read_whole(const platform::HeldChain& folder, std::string_view name) {
    auto bytes = folder.read_file(name, kConfigFileCap + 1);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() > kConfigFileCap) return std::unexpected(platform::os_error(kErrorFileTooLarge));
    return std::move(*bytes);
}

// A resource shipped beside the program, read as an ordinary file.
std::expected<std::string, std::string> read_resource(const std::filesystem::path& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(platform::os_error_from_errno(errno != 0 ? errno : ENOENT).text());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(platform::os_error_from_errno(errno != 0 ? errno : EIO).text());
    return bytes;
}

// A backup, a creation note or the game's file that this program trusts or rewrites: missing or a
// plain file, never a link (a backup linked elsewhere would hand its target's bytes to a restore,
// and a linked game file would be copied from wherever it leads).
std::expected<platform::TrustedFile, std::string> trusted(const platform::HeldChain& folder, std::string_view name,
                                                          std::string_view failed) {
    auto state = platform::trusted_file_state(folder, name);
    if (!state) return std::unexpected(std::string(failed) + state.error().text());
    return *state;
}

bool is_plain_entry(const platform::HeldChain& folder, std::string_view name) {
    auto info = folder.info(name);
    return info && !info->is_directory() && !info->is_reparse_point();
}

// Copies the game's own file to its backup once; an existing backup is never overwritten. The
// copy is written whole under a temporary name before it takes the backup's name, so a kill in
// between never leaves a partial backup that a later install would keep.
std::expected<void, std::string> backup_once(platform::HeldChain& folder, const std::string& target,
                                             const std::string& backup) {
    const std::string failed = "Failed to backup existing config at " + path_text(folder.path_of(target)) + ": ";
    auto target_state = trusted(folder, target, failed);
    if (!target_state) return std::unexpected(target_state.error());
    auto backup_state = trusted(folder, backup, failed);
    if (!backup_state) return std::unexpected(backup_state.error());
    if (*backup_state == platform::TrustedFile::plain) return {};
    auto bytes = read_whole(folder, target);
    if (!bytes) return std::unexpected(failed + bytes.error().text());
    auto kept = platform::keep_undo_copy(folder, backup, *bytes);
    if (!kept) return std::unexpected(failed + kept.error().text());
    platform::sweep_undo_leftovers(folder, backup);
    return {};
}

std::expected<void, std::string> write_optimized(platform::HeldChain& folder, const std::string& target,
                                                 const std::string& bytes) {
    if (auto written = folder.write_file_atomic(target, bytes); !written) {
        return std::unexpected("Failed to copy optimized config to '" + path_text(folder.path_of(target)) +
                               "'. Error: " + written.error().text() + ".");
    }
    return {};
}

bool has_cod26_alternate(const GamesContext& context, std::string_view folder) {
    for (std::string_view name : cod26_alternate_files()) {
        if (is_regular_file(context, winpath::join(folder, name))) return true;
    }
    return false;
}

bool has_cod26_alternate(const platform::HeldChain& folder) {
    for (std::string_view name : cod26_alternate_files()) {
        if (is_plain_entry(folder, name)) return true;
    }
    return false;
}

struct WaitHook {
    std::mutex mutex;
    std::function<void()> hook;
};

WaitHook& wait_hook() {
    static WaitHook hook;
    return hook;
}

// Installs and restores wait for one another: each ends by sweeping the temporary files that a
// killed change left beside the files it wrote, and must never take another's file in flight.
std::unique_lock<std::mutex> take_change_lock() {
    static std::mutex lock;
    std::unique_lock held(lock, std::try_to_lock);
    if (held.owns_lock()) return held;
    std::function<void()> hook;
    {
        const std::lock_guard guard(wait_hook().mutex);
        hook = wait_hook().hook;
    }
    if (hook) hook();
    held.lock();
    return held;
}

// What a change killed before its renames leaves beside a game's files: whole copies under the
// temporary names of write_file_atomic and keep_undo_copy, removed after each finished change.
void sweep_killed_changes(platform::HeldChain& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        platform::sweep_undo_leftovers(folder, name);
        platform::sweep_undo_leftovers(folder, name + std::string(kBackupSuffix));
    }
}

std::string nearest_existing_ancestor(const GamesContext& context, std::string_view folder) {
    std::optional<std::string> up = winpath::parent(folder);
    while (up) {
        if (context.files.exists(*up)) return *up;
        up = winpath::parent(*up);
    }
    return "C:\\";
}

// The folder a change acts in and the root it is held from: the custom folder below its drive,
// else the game's default folder below its base folder.
struct ChangeFolder {
    std::string folder;
    std::string root;
};

std::expected<ChangeFolder, std::string> change_folder(const GamesContext& context, std::string_view game_id,
                                                       const std::optional<std::string>& custom_path, bool log) {
    const std::string id(game_id);
    if (auto custom = trimmed_custom(custom_path)) {
        // A relative folder would land wherever the program happens to run from.
        if (!winpath::is_absolute(*custom)) {
            return std::unexpected(std::string("Choose a full folder path, for example D:\\Games\\Config"));
        }
        if (log) log_to(context, log::Level::info, "Game '" + id + "': using custom path: " + *custom);
        const std::string drive = winpath::drive_root(*custom);
        return ChangeFolder{*custom, drive.empty() ? winpath::root(*custom) : drive};
    }
    auto fallback = game_config_location(context, game_id);
    if (!fallback) return std::unexpected("No default path for game: " + id);
    if (log) log_to(context, log::Level::info, "Game '" + id + "': using default path: " + fallback->folder);
    if (fallback->root.empty()) return std::unexpected("No default path for game: " + id);
    return ChangeFolder{fallback->folder, fallback->root};
}

}  // namespace

std::pair<bool, bool> config_folder_state(const GamesContext& context, std::string_view game_id,
                                          const std::optional<std::string>& custom_path) {
    auto entry = game_config_entry(game_id);
    if (!entry) return {false, false};
    auto target = target_folder(context, game_id, custom_path);
    if (!target || !context.files.exists(target->folder)) return {false, false};
    bool file = context.files.exists(winpath::join(target->folder, entry->files.front().target_name));
    if (!file && game_id == "warzone") file = has_cod26_alternate(context, target->folder);
    return {true, file};
}

bool is_game_optimized(const GamesContext& context, std::string_view game_id,
                       const std::optional<std::string>& custom_path) {
    auto entry = game_config_entry(game_id);
    if (!entry) return false;
    auto target = target_folder(context, game_id, custom_path);
    if (!target) return false;
    for (const std::string& name : config_names(game_id, *entry)) {
        if (context.files.exists(with_suffix(target->folder, name, kBackupSuffix)) ||
            context.files.exists(with_suffix(target->folder, name, kCreatedSuffix))) {
            return true;
        }
    }
    return false;
}

bool dir_is_writable(const GamesContext& context, std::string_view folder) {
    std::string probe(folder);
    while (!context.files.exists(probe)) {
        auto up = winpath::parent(probe);
        if (!up) return false;
        probe = *up;
    }
    // The probe is written in the folder that was opened, whatever its path names meanwhile.
    auto held = context.files.hold_folder(probe, probe, false);
    if (!held) return false;
    if (!(*held)->write_file_atomic(".orvane_writetest", "test")) return false;
    (void)(*held)->delete_file(".orvane_writetest");
    return true;
}

std::vector<GameConfigStatus> get_games_status(const GamesContext& context) {
    std::vector<GameConfigStatus> list;
    const SteamScanScope scan;
    const CatalogueScanScope catalogue_scan;
    for (std::string_view id : game_ids()) {
        GameConfigStatus status;
        status.game_id = std::string(id);
        status.default_path = game_config_path(context, id).value_or("");
        std::tie(status.dir_exists, status.config_file_exists) = config_folder_state(context, id, std::nullopt);
        status.optimized = is_game_optimized(context, id, std::nullopt);
        status.installed = is_game_installed(context, id);
        list.push_back(std::move(status));
    }
    return list;
}

std::expected<GameConfigResult, std::string> install_optimized_game_config(
    const GamesContext& context, const std::filesystem::path& resource_dir, std::string_view game_id,
    const std::optional<std::string>& custom_path, const GtaEditorOptions& gta) {
    if (gta_edition(game_id)) return change_gta_settings(context, game_id, custom_path, false, gta);
    const std::string id(game_id);
    log_to(context, log::Level::info, "Optimize game '" + id + "': starting");
    auto entry = game_config_entry(game_id);
    if (!entry) return std::unexpected("Unknown game id: " + id);
    const auto guard = take_change_lock();

    std::vector<std::string> sources;
    for (const GameConfigFile& file : entry->files) {
        const std::filesystem::path source = game_config_resource_path(resource_dir, *entry, file);
        std::error_code ignored;
        if (!std::filesystem::exists(source, ignored)) {
            const std::string message = "Optimized config not found at: " + platform::path_to_utf8(source) +
                                        " (target " + std::string(file.target_name) +
                                        "). The application resources may be incomplete.";
            log_to(context, log::Level::error, "Game '" + id + "': " + message);
            return std::unexpected(message);
        }
        auto bytes = read_resource(source);
        if (!bytes) {
            return std::unexpected("Failed to copy optimized config to '" + std::string(file.target_name) +
                                   "'. Error: " + bytes.error() + ".");
        }
        sources.push_back(std::move(*bytes));
    }

    auto chosen = change_folder(context, game_id, custom_path, true);
    if (!chosen) return std::unexpected(chosen.error());
    const std::string& folder = chosen->folder;

    if (!context.files.exists(folder)) {
        const std::string ancestor = nearest_existing_ancestor(context, folder);
        if (!dir_is_writable(context, ancestor)) {
            const std::string message = "No write permission for target path '" + folder + "'. Parent '" + ancestor +
                                        "' is not writable. Try running the application as administrator or choose "
                                        "a different path.";
            log_to(context, log::Level::error, "Game '" + id + "': " + message);
            return std::unexpected(message);
        }
    }
    // The folder is held from its root down for the whole change: every read, note, backup and
    // write below is made in the folder that was opened, never by its path again.
    auto held = context.files.hold_folder(folder, chosen->root, true);
    if (!held) {
        return std::unexpected("Failed to create directory '" + folder + "'. Error: " + held.error().text() + ".");
    }
    platform::HeldChain& target_folder = **held;

    const bool skip_main = game_id == "warzone" && !target_folder.info(entry->files.front().target_name).has_value() &&
                           has_cod26_alternate(target_folder);
    std::optional<std::string> backup_path;
    if (!skip_main) {
        for (std::size_t i = 0; i < entry->files.size(); ++i) {
            const std::string name(entry->files[i].target_name);
            const std::string target = target_folder.path_of(name);
            const std::string marker = name + std::string(kCreatedSuffix);
            const std::string refused = "Failed to backup existing config at " + path_text(target) + ": ";
            auto target_state = trusted(target_folder, name, refused);
            if (!target_state) return std::unexpected(target_state.error());
            auto marked = trusted(target_folder, marker, refused);
            if (!marked) return std::unexpected(marked.error());
            if (*target_state == platform::TrustedFile::plain) {
                // A file this program created has no original to keep.
                if (*marked == platform::TrustedFile::missing) {
                    const std::string backup = name + std::string(kBackupSuffix);
                    if (auto kept = backup_once(target_folder, name, backup); !kept) {
                        return std::unexpected(kept.error());
                    }
                    backup_path = path_text(target_folder.path_of(backup));
                }
            } else {
                // Without a note of the creation, a restore could not tell this file from the game's own.
                auto noted = target_folder.create_new_file(marker, "");
                if (!noted && noted.error().code != platform::kErrorFileExists) {
                    return std::unexpected("Failed to copy optimized config to '" + path_text(target) +
                                           "'. Error: " + noted.error().text() + ".");
                }
            }
            if (auto written = write_optimized(target_folder, name, sources[i]); !written) {
                return std::unexpected(written.error());
            }
            log_to(context, log::Level::info, "Game '" + id + "': optimized config installed at " + path_text(target));
        }
    }
    if (game_id == "warzone") {
        for (std::string_view alternate : cod26_alternate_files()) {
            const std::string name(alternate);
            if (!is_plain_entry(target_folder, name)) continue;
            if (auto kept = backup_once(target_folder, name, name + std::string(kBackupSuffix)); !kept) {
                return std::unexpected(kept.error());
            }
            if (auto written = write_optimized(target_folder, name, sources.front()); !written) {
                return std::unexpected(written.error());
            }
            log_to(context, log::Level::info,
                   "Game '" + id + "': optimized copy updated at " + path_text(target_folder.path_of(name)));
        }
    }
    sweep_killed_changes(target_folder, config_names(game_id, *entry));
    return GameConfigResult{true, "Config optimized successfully for '" + id + "'", backup_path};
}

std::expected<GameConfigResult, std::string> restore_backed_up_game_config(
    const GamesContext& context, std::string_view game_id, const std::optional<std::string>& custom_path,
    const GtaEditorOptions& gta) {
    if (gta_edition(game_id)) return change_gta_settings(context, game_id, custom_path, true, gta);
    const std::string id(game_id);
    auto entry = game_config_entry(game_id);
    if (!entry) return std::unexpected("Unknown game id: " + id);
    const auto guard = take_change_lock();
    auto chosen = change_folder(context, game_id, custom_path, false);
    if (!chosen) return std::unexpected(chosen.error());
    const std::string& folder = chosen->folder;
    auto held = context.files.hold_folder(folder, chosen->root, false);
    if (!held) {
        if (held.error().not_found()) return std::unexpected("No backup found at: " + folder);
        return std::unexpected("Failed to restore backup: " + held.error().text());
    }
    platform::HeldChain& target_folder = **held;

    int restored = 0;
    for (const std::string& name : config_names(game_id, *entry)) {
        const std::string backup = name + std::string(kBackupSuffix);
        const std::string marker = name + std::string(kCreatedSuffix);
        // The copy a restore reads and the note it acts on are trusted: a link there is refused
        // before anything changes, not read through or taken for "no backup".
        auto backup_state = trusted(target_folder, backup, "Failed to restore backup: ");
        if (!backup_state) return std::unexpected(backup_state.error());
        auto marker_state = trusted(target_folder, marker, "Failed to restore backup: ");
        if (!marker_state) return std::unexpected(marker_state.error());
        if (*backup_state == platform::TrustedFile::plain) {
            auto file_state = trusted(target_folder, name, "Failed to restore backup: ");
            if (!file_state) return std::unexpected(file_state.error());
            auto bytes = read_whole(target_folder, backup);
            if (!bytes) return std::unexpected("Failed to restore backup: " + bytes.error().text());
            if (auto written = target_folder.write_file_atomic(name, *bytes); !written) {
                return std::unexpected("Failed to restore backup: " + written.error().text());
            }
            (void)target_folder.delete_file(backup);
            (void)target_folder.delete_file(marker);
            ++restored;
        } else if (*marker_state == platform::TrustedFile::plain) {
            // The game had no file here before the install: putting it back means removing ours.
            auto file_state = trusted(target_folder, name, "Failed to restore backup: ");
            if (!file_state) return std::unexpected(file_state.error());
            if (*file_state == platform::TrustedFile::plain) {
                if (auto removed = target_folder.delete_file(name); !removed) {
                    return std::unexpected("Failed to restore backup: " + removed.error().text());
                }
            }
            (void)target_folder.delete_file(marker);
            ++restored;
        }
    }
    if (restored == 0) return std::unexpected("No backup found at: " + folder);
    sweep_killed_changes(target_folder, config_names(game_id, *entry));
    log_to(context, log::Level::info,
           "Game '" + id + "': restored original config from backup (" + std::to_string(restored) + " files)");
    return GameConfigResult{true, "Original config restored for '" + id + "'", std::nullopt};
}

void set_game_config_wait_hook(std::function<void()> hook) {
    const std::lock_guard guard(wait_hook().mutex);
    wait_hook().hook = std::move(hook);
}

}  // namespace od::games
