#pragma once
// The games whose configuration the program can replace: the catalogue, each game's default
// configuration folder, whether a game is installed, and where the two GTA V editions live.
// Nothing here changes the machine; every question is answered with false or nothing rather
// than an error.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "games/games_context.h"

namespace od::games {

struct GameConfigFile {
    std::string_view source_name;  // in the game's resource folder
    std::string_view target_name;  // in the game's configuration folder
};

struct GameConfigEntry {
    std::string_view id;  // resource folder name; empty for the GTA V editions
    std::vector<GameConfigFile> files;
};

// The eleven game ids in listing order.
std::span<const std::string_view> game_ids();
// The catalogue row of an id (compared exactly), or nothing.
std::optional<GameConfigEntry> game_config_entry(std::string_view game_id);

// Further Call of Duty files of "warzone": written over when present, and only restored.
std::span<const std::string_view> cod26_alternate_files();
std::span<const std::string_view> cod25_files();

// resource folder \ resources \ game_configs \ <entry id> \ <source name> (host path).
std::filesystem::path game_config_resource_path(const std::filesystem::path& resource_dir, const GameConfigEntry& entry,
                                                const GameConfigFile& file);

std::string local_app_data_dir(const GamesContext& context);
std::string user_profile_dir(const GamesContext& context);

// Documents \ Rockstar Games \ GTAV[ Enhanced] for the two GTA V ids; nothing otherwise.
std::optional<std::string> gta_documents_dir(const GamesContext& context, std::string_view game_id);
// The first candidate folder that exists, else the first candidate; nothing without one.
std::optional<std::string> game_config_path(const GamesContext& context, std::string_view game_id);
// The same folder with the root it is held from when it is changed (the local app data folder,
// the user profile, Documents or Steam's folder); the root is empty for a folder built on an
// unset variable, which is only relative text.
struct GameFolder {
    std::string folder;
    std::string root;
};
std::optional<GameFolder> game_config_location(const GamesContext& context, std::string_view game_id);
bool is_game_installed(const GamesContext& context, std::string_view game_id);
// An Epic manifest whose text after its "DisplayName" key holds the name, in any letter case.
bool epic_manifest_mentions(const GamesContext& context, std::string_view game_name);
std::string riot_metadata_dir(std::string_view base);
bool has_valorant_metadata(const GamesContext& context, std::string_view folder);

// ---- GTA V editions ----------------------------------------------------------------------------

struct GtaEdition {
    std::string_view game_id;
    std::string_view settings_folder;  // also the label in messages
    std::string_view executable;
    std::string_view companion;
    std::string_view steam_app_id;
    std::string_view registry_keys[2];
};

std::optional<GtaEdition> gta_edition(std::string_view game_id);
// Both editions' game and companion executables.
std::span<const std::string_view> gta_running_names();

// (display name, install folder) pairs of the installed-program entries.
using UninstallPairs = std::vector<std::pair<std::string, std::string>>;
// The install folders of the pairs whose display name, lower-cased, holds "grand theft auto".
std::vector<std::string> filter_gta_installs(const UninstallPairs& pairs);
// The installed-program inventory (find_uninstall_install_location) as (display name, install
// folder) pairs.
UninstallPairs read_uninstall_pairs(const GamesContext& context);

// While one lives on a thread, the Epic manifests and the installed-program entries are read
// there at most once, for the several games of one status listing. Nothing outlives the scope.
class CatalogueScanScope {
public:
    CatalogueScanScope();
    ~CatalogueScanScope();
    CatalogueScanScope(const CatalogueScanScope&) = delete;
    CatalogueScanScope& operator=(const CatalogueScanScope&) = delete;

    struct EpicItem {
        std::string name;
        std::string path;
        std::optional<std::string> text;  // nothing when unreadable
    };

private:
    friend struct CatalogueScanAccess;
    CatalogueScanScope* outer_;
    std::optional<std::optional<std::vector<EpicItem>>> epic_;  // outer: read yet; inner: listable
    std::optional<UninstallPairs> uninstall_;
};

// The folder holding the edition's executable, from Steam, Epic, Rockstar's registry keys or the
// usual folders; nothing when none is found.
std::optional<std::string> find_gta_edition(const GamesContext& context, std::string_view game_id);

}  // namespace od::games
