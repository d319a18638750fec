#pragma once
// Installing a game's optimised configuration file with the game's own file kept beside it,
// putting the game's file back, and the state of every supported game. The two GTA V editions
// go to the guarded settings edit (games/gta_settings.h).
//
// A game reads as optimised while "<file>.orvane_backup" lies beside one of its files, or
// "<file>.orvane_created" where an install created a file that the game did not have yet: a
// restore then deletes the created file, so every install can be undone.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "games/game_config_records.h"
#include "games/games_context.h"
#include "games/gta_settings.h"

namespace od::games {

inline constexpr std::string_view kBackupSuffix = ".orvane_backup";
inline constexpr std::string_view kCreatedSuffix = ".orvane_created";

// The target folder exists; the game's configuration file exists in it.
std::pair<bool, bool> config_folder_state(const GamesContext& context, std::string_view game_id,
                                          const std::optional<std::string>& custom_path);
bool is_game_optimized(const GamesContext& context, std::string_view game_id,
                       const std::optional<std::string>& custom_path);
// Whether a file can be written in the folder, or in its nearest existing ancestor.
bool dir_is_writable(const GamesContext& context, std::string_view folder);

std::vector<GameConfigStatus> get_games_status(const GamesContext& context);
std::expected<GameConfigResult, std::string> install_optimized_game_config(
    const GamesContext& context, const std::filesystem::path& resource_dir, std::string_view game_id,
    const std::optional<std::string>& custom_path, const GtaEditorOptions& gta = {});
std::expected<GameConfigResult, std::string> restore_backed_up_game_config(
    const GamesContext& context, std::string_view game_id, const std::optional<std::string>& custom_path,
    const GtaEditorOptions& gta = {});

// Installs and restores of game configurations wait for one another. A test's hook runs on a
// caller that finds the lock taken, just before it waits; empty: none.
void set_game_config_wait_hook(std::function<void()> hook);

}  // namespace od::games
