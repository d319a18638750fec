#include "games/streaming_commands.h"

#include <map>
#include <string>
#include <utility>

#include "games/games_system.h"
#include "games/obs_install.h"
#include "games/obs_settings.h"

namespace od::games {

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
