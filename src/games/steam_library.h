#pragma once
// Where Steam keeps its files, its library folders, the install folder of a Steam game known only
// by its display name, and Counter-Strike 2's per-account configuration folder. Everything here
// only reads; every question is answered with nothing (or a shorter list) instead of an error.
//
// Steam's files are read line by line rather than parsed: the files are written by another
// program, and a damaged or unusual file must cost at most the lines it spoils.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/games_context.h"

namespace od::games {

// The Steam install folder: the per-user SteamPath (forward slashes turned), the machine's
// InstallPath, then the usual folder, whichever names an existing folder first.
std::optional<std::string> steam_root(const GamesContext& context);

// The Steam folder first, then every further library of libraryfolders.vdf in file order; empty
// when Steam is not found.
std::vector<std::string> steam_library_folders(const GamesContext& context);

// The quoted value that follows the first quoted occurrence of the key, doubled backslashes
// undone; nothing when the key is missing or not followed by a quoted value.
std::optional<std::string> vdf_quoted_value(std::string_view text, std::string_view key);

// Only ASCII letters and digits, lower-cased: "Counter-Strike 2" gives "counterstrike2".
std::string normalize_game_name(std::string_view name);

// A game's install folder and the library it was found in.
struct SteamGameFolder {
    std::string library;
    std::string folder;  // library\steamapps\common\<installdir>
    friend bool operator==(const SteamGameFolder&, const SteamGameFolder&) = default;
};

// The install folder of the Steam game whose install folder or name matches the display name,
// with its library. A folder that is a link or reaches its library through one
// (platform::check_plain_folder) is not found. Answers, found or not, are kept for the life of the
// process: whoever acts on a folder checks it again against its library.
std::optional<SteamGameFolder> steam_game_location(const GamesContext& context, std::string_view display_name);
// The folder of steam_game_location.
std::optional<std::string> steam_game_dir(const GamesContext& context, std::string_view display_name);

// The first account's Counter-Strike 2 configuration folder (userdata\<account>\730\local\cfg)
// that exists and reaches Steam's folder through no link (platform::check_plain_folder).
std::optional<std::string> cs2_userdata_cfg(const GamesContext& context);
// The same folder with Steam's folder as its library.
std::optional<SteamGameFolder> cs2_userdata_location(const GamesContext& context);

// Equality of two folder paths component by component: the drive letter without regard to case,
// every other component exactly.
bool same_folder_components(std::string_view a, std::string_view b);

// While one lives on a thread, Steam searches there read every library's manifests at most once
// and answer further names from what they read: a status listing looks up several names in a
// row, and each search would otherwise read every manifest again. Nothing outlives the scope.
class SteamScanScope {
public:
    SteamScanScope();
    ~SteamScanScope();
    SteamScanScope(const SteamScanScope&) = delete;
    SteamScanScope& operator=(const SteamScanScope&) = delete;

    struct Manifest {
        std::string library;
        std::optional<std::string> installdir;
        std::optional<std::string> name;
    };

private:
    friend struct SteamScanAccess;
    SteamScanScope* outer_;
    bool built_ = false;
    std::vector<Manifest> manifests_;
};

// Empties the process-wide lookup cache (tests only).
void clear_steam_lookup_cache_for_tests();

// Splits at LF; a CR before the LF belongs to the line break.
std::vector<std::string_view> split_lines(std::string_view text);

// Longest file that discovery reads from another program's folders.
inline constexpr std::size_t kDiscoveryReadCap = 16u << 20;

// Whether the path names an existing folder (links followed).
bool is_directory(const GamesContext& context, std::string_view path);
// Whether the path names an existing file, not a folder (links followed).
bool is_regular_file(const GamesContext& context, std::string_view path);
// The whole file as bytes (up to kDiscoveryReadCap), or nothing.
std::optional<std::string> read_text_file(const GamesContext& context, std::string_view path);

}  // namespace od::games
