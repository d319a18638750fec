/*
 * Answers where each game keeps its configuration and whether it is installed, using constant
 * tables, environment variables, launcher records and the registry. A configuration lookup turns
 * an id into candidate folders in order of preference, drops those that fail the link check and
 * prefers one that exists. An install check tries a game's launcher or folder traces first and
 * then that same configuration folder. The GTA V editions go another way: four sources are asked
 * in turn, and a folder counts only when it holds the edition's executable. A scope object,
 * reached through a thread-local pointer, keeps the Epic and uninstall reads for the questions
 * asked while it lives.
 */
#include "games/game_catalogue.h"

#include <array>

#include "base/text.h"
#include "games/launchers.h"
#include "games/steam_library.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "records/json_value.h"

namespace od::games {
namespace {

namespace winpath = platform::winpath;
using namespace std::string_view_literals;

// The status listing walks this table, while file names come from kRows, so a new game needs a row
// in both. An id found only here would be listed with no configuration file and as not installed.
constexpr std::array kGameIds = {
    "valorant"sv,  "resident_evil_requiem"sv, "arc_raiders"sv,    "cs2"sv,
    "fortnite"sv,  "marvel_rivals"sv,         "rocket_league"sv,  "warzone"sv,
    "overwatch"sv, "gta_v_legacy"sv,          "gta_v_enhanced"sv,
};

// The id is what callers ask for and entry_id is the resource folder. They are separate because
// the GTA V rows have no such folder. The one file name serves as both source and target.
struct Row {
    std::string_view id;
    std::string_view entry_id;
    std::string_view file;
};

constexpr std::array kRows = {
    Row{"valorant", "valorant", "GameUserSettings.ini"},
    Row{"resident_evil_requiem", "resident_evil_requiem", "config.ini"},
    Row{"arc_raiders", "arc_raiders", "GameUserSettings.ini"},
    Row{"cs2", "cs2", "cs2_video.txt"},
    Row{"fortnite", "fortnite", "GameUserSettings.ini"},
    Row{"marvel_rivals", "marvel_rivals", "GameUserSettings.ini"},
    Row{"rocket_league", "rocket_league", "TASystemSettings.ini"},
    Row{"warzone", "warzone", "s.1.0.cod26.txt"},
    Row{"overwatch", "overwatch", "Settings_v0.ini"},
    Row{"gta_v_legacy", "", "settings.xml"},
    Row{"gta_v_enhanced", "", "settings.xml"},
};

// Besides being rewritten when present, these decide whether the main file is created: if
// s.1.0.cod26.txt is missing but one of these exists, an install updates only the files that are
// there.
constexpr std::array kCod26Alternates = {"s.1.0.cod26.txt0"sv, "s.1.0.cod26.txt1"sv, "s.1.0.bt.cod26.txt"sv,
                                         "s.1.0.bt.cod26.txt0"sv, "s.1.0.bt.cod26.txt1"sv};
// An install does not write these. They count only when backups and creation notes are looked for,
// so files changed under these names can still be restored.
constexpr std::array kCod25 = {"s.1.0.cod25.txt0"sv, "s.1.0.cod25.txt1"sv, "s.1.0.bt.cod25.txt0"sv,
                               "s.1.0.bt.cod25.txt1"sv};

// The executable tells the editions apart. Each source accepts a folder only if that file is in
// it, so a folder found under a shared or misleading name cannot be taken for the other edition.
constexpr std::array kEditions = {
    GtaEdition{"gta_v_legacy",
               "GTAV",
               "GTA5.exe",
               "GTA5_BE.exe",
               "271590",
               {"SOFTWARE\\Rockstar Games\\Grand Theft Auto V", "SOFTWARE\\Rockstar Games\\GTA V"}},
    GtaEdition{"gta_v_enhanced",
               "GTAV Enhanced",
               "GTA5_Enhanced.exe",
               "GTA5_Enhanced_BE.exe",
               "3240220",
               {"SOFTWARE\\Rockstar Games\\Grand Theft Auto V Enhanced", "SOFTWARE\\Rockstar Games\\GTA V Enhanced"}},
};

// Steam's usual folder, the root of the fixed fallback folder.
constexpr std::string_view kSteamFallback = "C:\\Program Files (x86)\\Steam";

// Repeats the executable and companion names of kEditions, so a change there has to be made here
// too.
constexpr std::array kRunningNames = {"GTA5.exe"sv, "GTA5_Enhanced.exe"sv, "GTA5_BE.exe"sv, "GTA5_Enhanced_BE.exe"sv};

// All five names are tried for either edition, because the executable check, not the folder name,
// settles which edition is inside.
constexpr std::array kGtaFolderNames = {"Grand Theft Auto V"sv, "Grand Theft Auto V Legacy"sv,
                                        "Grand Theft Auto V Enhanced"sv, "GTAV"sv, "GTAV Enhanced"sv};

// Hands even an empty base to winpath::join. Where the base may be empty, under is the one to use.
std::string join_all(std::string base, std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) base = winpath::join(base, part);
    return base;
}

// Every component after the drive (or the relative start) spelled literally; an empty base
// gives a relative path, as Windows would build it from an unset variable.
std::string under(std::string_view base, std::initializer_list<std::string_view> parts) {
    std::string out(base);
    // While out is empty the part is copied instead of joined, so an empty base with AppData and
    // Local gives AppData\Local, with no separator in front that would make it look rooted.
    for (std::string_view part : parts) out = out.empty() ? std::string(part) : winpath::join(out, part);
    return out;
}

// The innermost live scope of this thread, or null when there is none and each question reads
// afresh. Being per thread, it needs no lock, and a scope opened on one thread does not serve
// another.
thread_local CatalogueScanScope* t_scope = nullptr;

}  // namespace

// Stands outside the unnamed namespaces because the header befriends this very name; inside one it
// would be a different type and could not reach the private caches of the scope.
struct CatalogueScanAccess {
    using EpicItem = CatalogueScanScope::EpicItem;

    // Every entry of the Epic manifest folder with its text, or nothing when it cannot be listed.
    static std::optional<std::vector<EpicItem>> read_epic(const GamesContext& context, const std::string& folder) {
        auto entries = context.files.list(folder);
        if (!entries) return std::nullopt;
        std::vector<EpicItem> items;
        for (const platform::DirEntry& entry : *entries) {
            if (!entry.info) continue;
            // The extension is matched in any letter case, and only such files are read. Other
            // entries stay in the list without text, and both users of the list skip items that
            // have none.
            const bool item = text::to_lower(text::utf8_lossy(entry.name)).ends_with(".item");
            items.push_back(
                EpicItem{entry.name, entry.path, item ? read_text_file(context, entry.path) : std::nullopt});
        }
        return items;
    }
    static std::optional<std::vector<EpicItem>> epic(const GamesContext& context, std::string_view data) {
        const std::string folder = join_all(std::string(data), {"Epic", "EpicGamesLauncher", "Data", "Manifests"});
        if (t_scope == nullptr) return read_epic(context, folder);
        // A folder that could not be listed is remembered too: the outer optional is then set and
        // the inner one empty, so the listing is not tried again in this scope. The cache is not
        // keyed by folder, so the first data value decides the answer for the whole scope, and
        // callers must pass the same one.
        if (!t_scope->epic_) t_scope->epic_ = read_epic(context, folder);
        return *t_scope->epic_;
    }
    static UninstallPairs uninstall(const GamesContext& context) {
        if (t_scope == nullptr) return read_uninstall_pairs(context);
        // An empty list still counts as read, so a machine without entries is not scanned again
        // within the scope.
        if (!t_scope->uninstall_) t_scope->uninstall_ = read_uninstall_pairs(context);
        return *t_scope->uninstall_;
    }
};

// Scopes nest: the new one starts with empty caches and hides the outer one until the destructor
// puts it back. They must therefore end in reverse order, on the thread that made them.
CatalogueScanScope::CatalogueScanScope() : outer_(t_scope) { t_scope = this; }
CatalogueScanScope::~CatalogueScanScope() { t_scope = outer_; }

namespace {

// The single proof all four sources rest on: a launcher record alone is not enough, since it can
// outlast the files it describes.
bool install_folder(const GamesContext& context, std::string_view folder, std::string_view executable) {
    return is_regular_file(context, winpath::join(folder, executable));
}

// Looks in each library for the edition's own manifest, appmanifest_271590.acf for the legacy one.
// A manifest that is unreadable, lacks a folder name or points to a folder without the executable
// only moves the search to the next library.
std::optional<std::string> steam_source(const GamesContext& context, const GtaEdition& edition) {
    const std::string manifest = "appmanifest_" + std::string(edition.steam_app_id) + ".acf";
    for (const std::string& library : steam_library_folders(context)) {
        auto text = read_text_file(context, join_all(library, {"steamapps", manifest}));
        if (!text) continue;
        std::optional<std::string> installdir;
        for (std::string_view line : split_lines(*text)) {
            installdir = vdf_quoted_value(line, "installdir");
            if (installdir) break;
        }
        // The folder name comes from a text file and is about to be joined below steamapps\common,
        // so it has to pass as plain components first.
        if (!installdir || !winpath::plain_components(*installdir)) continue;
        const std::string folder = join_all(library, {"steamapps", "common", *installdir});
        if (install_folder(context, folder, edition.executable)) return folder;
    }
    return std::nullopt;
}

std::optional<std::string> epic_source(const GamesContext& context, const GtaEdition& edition) {
    auto data = folder_variable(context, "PROGRAMDATA");
    if (!data) return std::nullopt;
    auto items = CatalogueScanAccess::epic(context, *data);
    if (!items) return std::nullopt;
    for (const auto& item : *items) {
        // The extension is five characters long, so a file named just .item is skipped while
        // a.item, with six, is taken. The match here is on lower case only.
        if (!item.name.ends_with(".item") || item.name.size() <= 5 || !item.text) continue;
        auto parsed = json::parse(*item.text);
        if (!parsed || !parsed->is_object()) continue;
        const json::Value* incomplete = parsed->find("bIsIncompleteInstall");
        // Only an explicit true rules the manifest out; a missing flag or one that is not a
        // boolean counts as a finished install.
        if (incomplete != nullptr && incomplete->is_bool() && incomplete->as_bool()) continue;
        const json::Value* location = parsed->find("InstallLocation");
        // A relative location would be resolved against the program's working directory, so it is
        // not looked at.
        if (location == nullptr || !location->is_string() || !winpath::is_absolute(location->as_string())) continue;
        if (install_folder(context, location->as_string(), edition.executable)) return location->as_string();
    }
    return std::nullopt;
}

std::optional<std::string> registry_source(const GamesContext& context, const GtaEdition& edition) {
    // The machine hive goes before the user's and the 64-bit view before the 32-bit one. With two
    // keys and two value names, that makes at most 2 x 2 x 2 x 2 = 16 values, and the first that
    // leads to the executable wins.
    for (platform::Hive hive : {platform::Hive::local_machine, platform::Hive::current_user}) {
        for (platform::RegistryView view : {platform::RegistryView::view64, platform::RegistryView::view32}) {
            for (std::string_view path : edition.registry_keys) {
                auto key = context.registry.open(hive, path, platform::key_access::read, view);
                if (!key) continue;
                for (std::string_view name : {"InstallFolder"sv, "InstallLocation"sv}) {
                    auto value = (*key)->get_value(name);
                    if (!value) continue;
                    auto text = value->as_text();
                    if (!text) continue;
                    for (char& c : *text) {
                        // A null left inside the text could cut the path short in a call that
                        // expects null-terminated strings. A line break keeps the value whole, and
                        // since Windows file names cannot contain one, such a value finds no
                        // executable.
                        if (c == '\0') c = '\n';
                    }
                    if (!winpath::is_absolute(*text)) continue;
                    if (install_folder(context, *text, edition.executable)) return *text;
                }
            }
        }
    }
    return std::nullopt;
}

// The last resort. Folders from the uninstall entries come first, then up to 2 variables x 5 names
// x 2 parents = 20 guessed ones, and the order of the list is the order of preference.
std::optional<std::string> candidate_source(const GamesContext& context, const GtaEdition& edition) {
    std::vector<std::string> candidates = filter_gta_installs(CatalogueScanAccess::uninstall(context));
    for (std::string_view variable : {"ProgramFiles"sv, "ProgramFiles(x86)"sv}) {
        auto base = folder_variable(context, variable);
        if (!base) continue;
        for (std::string_view name : kGtaFolderNames) {
            candidates.push_back(join_all(*base, {"Rockstar Games", name}));
            candidates.push_back(join_all(*base, {"Epic Games", name}));
        }
    }
    for (const std::string& candidate : candidates) {
        // Uninstall entries are passed on unchecked by filter_gta_installs, so an empty or
        // relative folder is weeded out here.
        if (winpath::is_absolute(candidate) && install_folder(context, candidate, edition.executable)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::span<const std::string_view> game_ids() { return kGameIds; }

std::optional<GameConfigEntry> game_config_entry(std::string_view game_id) {
    for (const Row& row : kRows) {
        // The file list always has exactly one element, which is why callers may use files.front()
        // without a check. GTA V ids get an entry as well, with an empty id.
        if (row.id == game_id) return GameConfigEntry{row.entry_id, {GameConfigFile{row.file, row.file}}};
    }
    return std::nullopt;
}

std::span<const std::string_view> cod26_alternate_files() { return kCod26Alternates; }
std::span<const std::string_view> cod25_files() { return kCod25; }

std::filesystem::path game_config_resource_path(const std::filesystem::path& resource_dir, const GameConfigEntry& entry,
                                                const GameConfigFile& file) {
    // The table's names are plain ASCII, so turning them into paths through narrow strings does
    // not depend on the system's code page.
    return resource_dir / "resources" / "game_configs" / std::filesystem::path(std::string(entry.id)) /
           std::filesystem::path(std::string(file.source_name));
}

std::string user_profile_dir(const GamesContext& context) {
    auto value = context.environment.get("USERPROFILE");
    // An unset variable and one that is not valid UTF-8 look the same to callers: an empty string,
    // from which under builds relative text.
    if (!value || !text::is_valid_utf8(*value)) return {};
    return *value;
}

std::string local_app_data_dir(const GamesContext& context) {
    auto value = context.environment.get("LOCALAPPDATA");
    if (value && text::is_valid_utf8(*value)) return *value;
    return under(user_profile_dir(context), {"AppData", "Local"});
}

// Only builds the path and does not look whether it exists. With Documents at D:\Docs the legacy
// edition gives D:\Docs\Rockstar Games\GTAV.
std::optional<std::string> gta_documents_dir(const GamesContext& context, std::string_view game_id) {
    auto edition = gta_edition(game_id);
    if (!edition || !context.documents) return std::nullopt;
    auto documents = context.documents();
    if (!documents || !winpath::is_absolute(*documents)) return std::nullopt;
    return join_all(*documents, {"Rockstar Games", edition->settings_folder});
}

std::optional<std::string> game_config_path(const GamesContext& context, std::string_view game_id) {
    auto location = game_config_location(context, game_id);
    if (!location) return std::nullopt;
    return std::move(location->folder);
}

std::optional<GameFolder> game_config_location(const GamesContext& context, std::string_view game_id) {
    // These two ids return before the link check and the existence check below, so the caller gets
    // the expected folder whether or not it is there.
    if (game_id == "gta_v_legacy" || game_id == "gta_v_enhanced") {
        auto folder = gta_documents_dir(context, game_id);
        if (!folder) return std::nullopt;
        // Documents is asked for again because gta_documents_dir returns only the joined folder,
        // and the root has to be Documents itself. If this second answer fails, the root stays
        // empty.
        auto documents = context.documents ? context.documents() : std::expected<std::string, std::string>();
        return GameFolder{*folder, documents ? *documents : std::string()};
    }
    const std::string local = local_app_data_dir(context);
    const std::string profile = user_profile_dir(context);
    // Each folder with the root it must reach through no link; an empty root: the folder was built
    // on an unset variable and is only relative text, with nothing on a drive to look at.
    struct Candidate {
        std::string folder;
        std::string root;
    };
    std::vector<Candidate> candidates;
    // The base doubles as the root only when it is absolute. An empty root skips the link check
    // below, and an install or restore in the default folder then refuses to act.
    const auto in_local = [&](std::initializer_list<std::string_view> parts) {
        candidates.push_back({under(local, parts), winpath::is_absolute(local) ? local : std::string()});
    };
    const auto in_profile = [&](std::initializer_list<std::string_view> parts) {
        candidates.push_back({under(profile, parts), winpath::is_absolute(profile) ? profile : std::string()});
    };
    if (game_id == "cs2") {
        // The order of pushing is the order of preference: the Steam userdata folder goes ahead of
        // the one in local app data.
        if (auto cfg = cs2_userdata_location(context)) candidates.push_back({cfg->folder, cfg->library});
        in_local({"Counter-Strike 2", "cfg"});
    } else if (game_id == "warzone") {
        in_local({"Activision", "Call of Duty", "players"});
    } else if (game_id == "valorant") {
        in_local({"VALORANT", "Saved", "Config", "WindowsClient"});
    } else if (game_id == "fortnite") {
        in_local({"FortniteGame", "Saved", "Config", "WindowsClient"});
    } else if (game_id == "overwatch") {
        in_profile({"Documents", "Overwatch", "Settings"});
    } else if (game_id == "arc_raiders") {
        in_local({"PioneerGame", "Saved", "Config", "WindowsClient"});
    } else if (game_id == "rocket_league") {
        in_profile({"Documents", "My Games", "Rocket League", "TAGame", "Config"});
    } else if (game_id == "marvel_rivals") {
        in_local({"Marvel", "Saved", "Config", "Windows"});
    } else if (game_id == "resident_evil_requiem") {
        if (auto found = steam_game_location(context, "resident evil requiem")) {
            candidates.push_back({found->folder, found->library});
        }
        // Added even when Steam gave an answer, so there is still a folder to name if the game is
        // not found or its folder is passed over.
        candidates.push_back(
            {std::string(kSteamFallback) + "\\steamapps\\common\\RESIDENT EVIL requiem BIOHAZARD requiem",
             std::string(kSteamFallback)});
    } else {
        return std::nullopt;
    }
    // A folder is acted on only while it and every folder up to its root are plain folders: the
    // Steam answer is cached, and any of these folders can be swapped for a junction meanwhile.
    std::vector<Candidate> plain;
    for (Candidate& candidate : candidates) {
        // Converted before the checks, so that the text which is checked is also the text which is
        // returned.
        candidate.folder = path_text(candidate.folder);
        if (!candidate.root.empty()) {
            // Has to come before the existence test, which would otherwise return a folder reached
            // through a link. A refused candidate is logged and dropped, and the next one still
            // gets its turn.
            if (auto checked = platform::check_plain_folder(context.files, candidate.folder, candidate.root);
                !checked) {
                log_to(context, log::Level::warn, "Game folder passed over: " + checked.error().text());
                continue;
            }
        }
        if (is_directory(context, candidate.folder)) return GameFolder{candidate.folder, candidate.root};
        plain.push_back(std::move(candidate));
    }
    // Reached when no candidate exists. The list is empty only if each one was refused; otherwise
    // the most preferred survivor is returned so that an install can create it. For cs2 with the
    // userdata folder refused, that is Counter-Strike 2\cfg.
    if (plain.empty()) return std::nullopt;
    return GameFolder{plain.front().folder, plain.front().root};
}

bool epic_manifest_mentions(const GamesContext& context, std::string_view game_name) {
    auto data = context.environment.get("PROGRAMDATA");
    if (!data || !text::is_valid_utf8(*data)) return false;
    auto items = CatalogueScanAccess::epic(context, *data);
    if (!items) return false;
    const std::string needle = text::to_lower(game_name);
    for (const auto& item : *items) {
        const std::optional<std::string>& content = item.text;
        if (!content) continue;
        const std::size_t at = content->find("\"DisplayName\"");
        if (at == std::string::npos) continue;
        // A plain text search from the first DisplayName key to the end of the manifest, without
        // parsing, so a later value holding the name matches too. An empty name would match any
        // manifest with that key.
        if (text::to_lower(std::string_view(*content).substr(at)).find(needle) != std::string::npos) return true;
    }
    return false;
}

std::string riot_metadata_dir(std::string_view base) { return under(base, {"Riot Games", "Metadata"}); }

bool has_valorant_metadata(const GamesContext& context, std::string_view folder) {
    auto entries = context.files.list_kinds(folder);
    if (!entries) return false;
    for (const platform::DirEntry& entry : *entries) {
        // Any entry counts, file or folder, as long as its name starts this way in any letter
        // case. A folder that cannot be listed is treated as holding none.
        if (text::to_lower(text::utf8_lossy(entry.name)).starts_with("valorant")) return true;
    }
    return false;
}

bool is_game_installed(const GamesContext& context, std::string_view game_id) {
    // Must come before the table lookup, which knows these ids too. For them only the executable
    // counts; a leftover settings folder does not make an edition installed.
    if (gta_edition(game_id)) return find_gta_edition(context, game_id).has_value();
    if (!game_config_entry(game_id)) return false;
    const std::string local = local_app_data_dir(context);
    const std::string profile = user_profile_dir(context);
    bool found = false;
    if (game_id == "cs2") {
        found = steam_game_dir(context, "counter-strike 2") || cs2_userdata_cfg(context);
    } else if (game_id == "warzone") {
        found = is_directory(context, under(local, {"Activision", "Call of Duty", "players"}));
    } else if (game_id == "valorant") {
        auto data = context.environment.get("PROGRAMDATA");
        // Either trace is enough: the launcher's metadata, or the game's own folder in local app
        // data, which is still tried when PROGRAMDATA is unset or unreadable.
        found = (data && text::is_valid_utf8(*data) && has_valorant_metadata(context, riot_metadata_dir(*data))) ||
                is_directory(context, under(local, {"VALORANT"}));
    } else if (game_id == "fortnite") {
        found = is_directory(context, under(local, {"FortniteGame"})) || epic_manifest_mentions(context, "fortnite");
    } else if (game_id == "overwatch") {
        found = is_directory(context, under(profile, {"Documents", "Overwatch", "Settings"})) ||
                is_directory(context, under(profile, {"Documents", "Overwatch"}));
    } else if (game_id == "arc_raiders") {
        found = steam_game_dir(context, "arc raiders") || is_directory(context, under(local, {"PioneerGame"}));
    } else if (game_id == "rocket_league") {
        found = is_directory(context, under(profile, {"Documents", "My Games", "Rocket League"})) ||
                epic_manifest_mentions(context, "rocket league");
    } else if (game_id == "marvel_rivals") {
        found = steam_game_dir(context, "marvel rivals") || is_directory(context, under(local, {"Marvel"}));
    } else if (game_id == "resident_evil_requiem") {
        found = steam_game_dir(context, "resident evil requiem").has_value();
    }
    if (found) return true;
    auto folder = game_config_path(context, game_id);
    // The path may be a preferred folder that does not exist yet, so having one proves nothing
    // until the directory is seen. This lets cs2 count as installed through Counter-Strike 2\cfg
    // alone.
    return folder && is_directory(context, *folder);
}

// Also serves as the test for whether an id is a GTA V one. The copy holds views of static text,
// so it stays valid after the call.
std::optional<GtaEdition> gta_edition(std::string_view game_id) {
    for (const GtaEdition& edition : kEditions) {
        if (edition.game_id == game_id) return edition;
    }
    return std::nullopt;
}

std::span<const std::string_view> gta_running_names() { return kRunningNames; }

std::vector<std::string> filter_gta_installs(const UninstallPairs& pairs) {
    std::vector<std::string> out;
    for (const auto& [name, folder] : pairs) {
        if (text::to_lower(name).find("grand theft auto") != std::string::npos) out.push_back(folder);
    }
    return out;
}

// Reads the inventory anew on each call. Code that should benefit from a live scope goes through
// CatalogueScanAccess::uninstall instead.
UninstallPairs read_uninstall_pairs(const GamesContext& context) {
    UninstallPairs pairs;
    for (UninstallEntry& entry : find_uninstall_install_location(context.registry))
        pairs.emplace_back(std::move(entry.display_name), std::move(entry.install_location));
    return pairs;
}

std::optional<std::string> find_gta_edition(const GamesContext& context, std::string_view game_id) {
    auto edition = gta_edition(game_id);
    if (!edition) return std::nullopt;
    // The first source to answer wins, so with copies from both Steam and Epic on the machine, the
    // Steam folder is the one returned.
    if (auto found = steam_source(context, *edition)) return found;
    if (auto found = epic_source(context, *edition)) return found;
    if (auto found = registry_source(context, *edition)) return found;
    return candidate_source(context, *edition);
}

}  // namespace od::games
