#pragma once
// Every page command of the shell: the pending sign-in links and the browser sign-in listener. The
// logic lives in the files named with each registration; a caller that builds the services
// includes that file's header for them.

#include "commands/table_fwd.h"

namespace od::shell {

struct LoopbackEnv;

// take_pending_auth_links (its shared state, PendingAuthLinks, is managed by start-up).
commands::Added register_shell_commands(commands::CommandTable& table);

// oauth_loopback_start and oauth_loopback_stop (shell/loopback.h; their shared state,
// LoopbackState, is managed by start-up).
commands::Added register_loopback_commands(commands::CommandTable& table, LoopbackEnv env);

}  // namespace od::shell
