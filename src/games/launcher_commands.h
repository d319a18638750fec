#pragma once
// The launcher and browser commands: get_launchers_status, repair_launcher_cache,
// restore_launcher_cache, get_browsers_status, optimize_browser and restore_browser. Each body is
// one blocking job; a failed status job is answered "Launcher detection failed: " and the job's
// description, the others with the job's description alone.

#include <functional>
#include <memory>

#include "commands/table.h"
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

}  // namespace od::games
