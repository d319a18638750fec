#pragma once
// Every page command of games and streaming. Each body only calls its feature module.
//   launchers and browsers  get_launchers_status, repair_launcher_cache, restore_launcher_cache,
//                           get_browsers_status, optimize_browser and restore_browser. Each body is
//                           one blocking job; a failed status job is answered "Launcher detection
//                           failed: " and the job's description, the others with the job's
//                           description alone.
//   game configurations     get_games_status, optimize_game_config and restore_game_config.
//   streaming software      check_obs_installations, get_obs_settings, apply_obs_settings,
//                           install_obs, install_streamlabs and install_obs_plugin.

#include <functional>
#include <memory>

#include "commands/table_fwd.h"
#include "games/browsers.h"
#include "games/games_context.h"
#include "games/launcher_cache.h"

namespace od::games {

struct LauncherServices {
    // The context each call works with; it must stay valid for the life of the commands.
    std::function<GamesContext()> context;
    CacheOperationLock* cache_lock = nullptr;
    BrowserChangeLock* browser_lock = nullptr;
};

commands::Added register_launcher_commands(commands::CommandTable& table,
                                           std::shared_ptr<const LauncherServices> services);
// The running program's: games_system() and the process-wide locks.
commands::Added register_launcher_commands(commands::CommandTable& table);

// The game configuration commands over the given context.
commands::Added register_game_config_commands(commands::CommandTable& table,
                                              std::shared_ptr<const GamesContext> context);
// The same over the running program's facilities.
commands::Added register_game_config_commands(commands::CommandTable& table);

// The context is made per call, so a test can hand in its fakes and the program its system.
commands::Added register_streaming_commands(commands::CommandTable& table, std::function<GamesContext()> context);
// With the running program's facilities (games_system()).
commands::Added register_streaming_commands(commands::CommandTable& table);

}  // namespace od::games
