/*
 * Fills a command table with the sign-in handlers. Each handler takes arguments bound by name,
 * dereferences the managed state and forwards to a free function; a failed registration is handed
 * back to the caller.
 */
#include "shell/shell_commands.h"

#include <string>
#include <utility>

#include "commands/table.h"
#include "records/record.h"
#include "shell/app.h"
#include "shell/auth_links.h"
#include "shell/loopback.h"

namespace od::shell {

commands::Added register_shell_commands(commands::CommandTable& table) {
    return table.sync("take_pending_auth_links", {"state"},
                      [](commands::State<PendingAuthLinks> links) { return take_pending_auth_links(*links); });
}

commands::Added register_loopback_commands(commands::CommandTable& table, LoopbackEnv env) {
    // The start handler holds a share of this, so the environment lives as long as that handler
    // does.
    auto shared = std::make_shared<const LoopbackEnv>(std::move(env));
    auto added =
        table.sync("oauth_loopback_start", {"app", "state", "attempt"},
                   [shared](commands::AppRef app, commands::State<LoopbackState> state, std::string attempt) {
                       return oauth_loopback_start(std::dynamic_pointer_cast<App>(app), *state, attempt, *shared);
                   });
    // Stop is not added when start could not be.
    if (!added) return added;
    return table.sync("oauth_loopback_stop", {"state"}, [](commands::State<LoopbackState> state) {
        oauth_loopback_stop(*state);
        return std::expected<void, std::string>{};
    });
}

}  // namespace od::shell
