#pragma once
// The commands that the shell itself answers.

#include "commands/table.h"

namespace od::shell {

// take_pending_auth_links (its shared state, PendingAuthLinks, is managed by start-up).
commands::Added register_shell_commands(commands::CommandTable& table);

}  // namespace od::shell
