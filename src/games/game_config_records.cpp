#include "games/game_config_records.h"

#include "games/steam_library.h"
#include "platform/files.h"
#include "records/record.h"

namespace od::games {

constexpr auto describe(json::tag<GameConfigStatus>) {
    using json::field;
    return json::record<GameConfigStatus>(
        "GameConfigStatus", field("game_id", &GameConfigStatus::game_id),
        field("installed", &GameConfigStatus::installed), field("optimized", &GameConfigStatus::optimized),
        field("default_path", &GameConfigStatus::default_path), field("dir_exists", &GameConfigStatus::dir_exists),
        field("config_file_exists", &GameConfigStatus::config_file_exists));
}

constexpr auto describe(json::tag<GameConfigResult>) {
    using json::field;
    return json::record<GameConfigResult>("GameConfigResult", field("success", &GameConfigResult::success),
                                          field("message", &GameConfigResult::message),
                                          field("backup_path", &GameConfigResult::backup_path));
}

std::string to_json(const GameConfigResult& result) { return json::to_json(result); }
std::string to_json(const std::vector<GameConfigStatus>& list) { return json::to_json(list); }

bool any_path_matches(const GamesContext& context, std::string_view folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (is_regular_file(context, platform::winpath::join(folder, name))) return true;
    }
    return false;
}

}  // namespace od::games
