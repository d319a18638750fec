#include "shell/shell_commands.h"

#include "shell/auth_links.h"

namespace od::shell {

commands::Added register_shell_commands(commands::CommandTable& table) {
    return table.sync("take_pending_auth_links", {"state"},
                      [](commands::State<PendingAuthLinks> links) { return take_pending_auth_links(*links); });
}

}  // namespace od::shell
