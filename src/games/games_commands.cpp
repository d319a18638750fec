#include "games/games_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "commands/reply.h"
#include "commands/table.h"
#include "commands/task.h"
#include "games/game_config.h"
#include "games/games_records.h"
#include "games/games_system.h"
#include "games/launchers.h"
#include "games/obs_install.h"
#include "games/obs_settings.h"

namespace od::games {
namespace {

using commands::RawJson;
using Json = std::expected<RawJson, std::string>;
using ContextSource = std::function<const GamesContext&()>;

commands::Added register_game_config_with(commands::CommandTable& table, ContextSource source) {
    auto added =
        table.job("get_games_status", [source]() -> RawJson { return RawJson{to_json(get_games_status(source()))}; });
    if (!added) return added;
    static constexpr const char* kOptimizeKeys[] = {"app", "gameId", "customPath"};
    added = table.job("optimize_game_config", kOptimizeKeys,
                      [source](commands::AppRef app, std::string game_id, std::optional<std::string> custom) -> Json {
                          auto dir = app->resource_dir();
                          if (!dir) return std::unexpected("Cannot resolve resource dir: " + dir.error());
                          auto result = install_optimized_game_config(source(), *dir, game_id, custom);
                          if (!result) return std::unexpected(result.error());
                          return RawJson{to_json(*result)};
                      });
    if (!added) return added;
    static constexpr const char* kRestoreKeys[] = {"gameId", "customPath"};
    return table.job("restore_game_config", kRestoreKeys,
                     [source](std::string game_id, std::optional<std::string> custom) -> Json {
                         auto result = restore_backed_up_game_config(source(), game_id, custom);
                         if (!result) return std::unexpected(result.error());
                         return RawJson{to_json(*result)};
                     });
}

}  // namespace

// ---- Launchers and browsers ---------------------------------------------------------------------

commands::Added register_launcher_commands(commands::CommandTable& table,
                                           std::shared_ptr<const LauncherServices> services) {
    auto s = std::move(services);
    for (const auto& added : {
             table.task("get_launchers_status",
                        [s]() -> commands::Task<Json> {
                            auto work = [s] { return to_json(launchers_status(s->context())); };
                            auto listed = co_await commands::blocking(work);
                            if (!listed) {
                                co_return std::unexpected("Launcher detection failed: " + listed.error().description());
                            }
                            co_return RawJson{std::move(*listed)};
                        }),
             table.job("repair_launcher_cache", {"launcherId"},
                       [s](std::string id) -> Json {
                           auto result = run_launcher_cache_operation(s->context(), *s->cache_lock, id, false);
                           if (!result) return std::unexpected(result.error());
                           return RawJson{to_json(*result)};
                       }),
             table.job("restore_launcher_cache", {"launcherId"},
                       [s](std::string id) -> Json {
                           auto result = run_launcher_cache_operation(s->context(), *s->cache_lock, id, true);
                           if (!result) return std::unexpected(result.error());
                           return RawJson{to_json(*result)};
                       }),
             table.job("get_browsers_status", [s] { return RawJson{to_json(list_browser_statuses(s->context()))}; }),
             table.job("optimize_browser", {"browserId"},
                       [s](std::string id) -> Json {
                           auto statuses = apply_browser_tweaks(s->context(), *s->browser_lock, id);
                           if (!statuses) return std::unexpected(statuses.error());
                           return RawJson{to_json(*statuses)};
                       }),
             table.job("restore_browser", {"browserId"},
                       [s](std::string id) -> Json {
                           auto statuses = restore_browser_tweaks(s->context(), *s->browser_lock, id);
                           if (!statuses) return std::unexpected(statuses.error());
                           return RawJson{to_json(*statuses)};
                       }),
         }) {
        if (!added) return added;
    }
    return {};
}

commands::Added register_launcher_commands(commands::CommandTable& table) {
    auto services = std::make_shared<LauncherServices>();
    services->context = [] { return games_system().context(); };
    services->cache_lock = &cache_operation_lock();
    services->browser_lock = &browser_change_lock();
    return register_launcher_commands(table, std::move(services));
}

// ---- Game configurations ------------------------------------------------------------------------

commands::Added register_game_config_commands(commands::CommandTable& table,
                                              std::shared_ptr<const GamesContext> context) {
    return register_game_config_with(table, [context]() -> const GamesContext& { return *context; });
}

commands::Added register_game_config_commands(commands::CommandTable& table) {
    // Built at the first call, so registering the commands touches no folder.
    return register_game_config_with(table, []() -> const GamesContext& {
        static const GamesContext context = games_system().context();
        return context;
    });
}

// ---- Streaming software -------------------------------------------------------------------------

commands::Added register_streaming_commands(commands::CommandTable& table, std::function<GamesContext()> context) {
    commands::Added added =
        table.job("check_obs_installations", [context] { return check_obs_installations(context()); });
    if (!added) return added;
    added = table.in_task("get_obs_settings", [context] { return get_obs_settings(context()); });
    if (!added) return added;
    added = table.in_task("apply_obs_settings", {"settings"},
                          [context](ObsSettingsPayload settings) { return apply_obs_settings(context(), settings); });
    if (!added) return added;
    added = table.job("install_obs", [context] { return install_obs(context()); });
    if (!added) return added;
    added = table.job("install_streamlabs", [context] { return install_streamlabs(context()); });
    if (!added) return added;
    return table.job("install_obs_plugin", {"pluginId"},
                     [context](std::string plugin_id) { return install_obs_plugin(context(), plugin_id); });
}

commands::Added register_streaming_commands(commands::CommandTable& table) {
    return register_streaming_commands(table, [] { return games_system().context(); });
}

}  // namespace od::games
