#include "games/launcher_commands.h"

#include "commands/task.h"
#include "games/games_system.h"
#include "games/launchers.h"

namespace od::games {

using Json = std::expected<commands::RawJson, std::string>;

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
                            co_return commands::RawJson{std::move(*listed)};
                        }),
             table.job("repair_launcher_cache", {"launcherId"},
                       [s](std::string id) -> Json {
                           auto result = run_launcher_cache_operation(s->context(), *s->cache_lock, id, false);
                           if (!result) return std::unexpected(result.error());
                           return commands::RawJson{to_json(*result)};
                       }),
             table.job("restore_launcher_cache", {"launcherId"},
                       [s](std::string id) -> Json {
                           auto result = run_launcher_cache_operation(s->context(), *s->cache_lock, id, true);
                           if (!result) return std::unexpected(result.error());
                           return commands::RawJson{to_json(*result)};
                       }),
             table.job("get_browsers_status",
                       [s] { return commands::RawJson{to_json(list_browser_statuses(s->context()))}; }),
             table.job("optimize_browser", {"browserId"},
                       [s](std::string id) -> Json {
                           auto statuses = apply_browser_tweaks(s->context(), *s->browser_lock, id);
                           if (!statuses) return std::unexpected(statuses.error());
                           return commands::RawJson{to_json(*statuses)};
                       }),
             table.job("restore_browser", {"browserId"},
                       [s](std::string id) -> Json {
                           auto statuses = restore_browser_tweaks(s->context(), *s->browser_lock, id);
                           if (!statuses) return std::unexpected(statuses.error());
                           return commands::RawJson{to_json(*statuses)};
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

}  // namespace od::games
