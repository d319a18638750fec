#pragma once
// The game-configuration results the pages receive. Only written, never read back.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/games_context.h"

namespace od::games {

struct GameConfigStatus {
    std::string game_id;
    bool installed = false;
    bool optimized = false;
    std::string default_path;  // empty when the game has no default folder
    bool dir_exists = false;
    bool config_file_exists = false;
    friend bool operator==(const GameConfigStatus&, const GameConfigStatus&) = default;
};

struct GameConfigResult {
    bool success = true;
    std::string message;
    std::optional<std::string> backup_path;
    friend bool operator==(const GameConfigResult&, const GameConfigResult&) = default;
};

std::string to_json(const GameConfigResult& result);
std::string to_json(const std::vector<GameConfigStatus>& list);

// Whether the folder holds, as a file (not a folder), any of the names.
bool any_path_matches(const GamesContext& context, std::string_view folder, const std::vector<std::string>& names);

}  // namespace od::games
