#pragma once
// The streaming-software commands: presence, installers, and the OBS Studio and Streamlabs
// Desktop settings.

#include <functional>

#include "commands/table.h"
#include "games/games_context.h"

namespace od::games {

// The context is made per call, so a test can hand in its fakes and the program its system.
commands::Added register_streaming_commands(commands::CommandTable& table, std::function<GamesContext()> context);
// With the running program's facilities (games_system()).
commands::Added register_streaming_commands(commands::CommandTable& table);

}  // namespace od::games
