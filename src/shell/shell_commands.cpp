#include "shell/shell_commands.h"

#include "base/log.h"
#include "shell/auth_links.h"

namespace od::shell {

void register_shell_commands(commands::CommandTable& table) {
    auto added = table.sync("take_pending_auth_links", {"state"},
                            [](commands::State<PendingAuthLinks> links) { return take_pending_auth_links(*links); });
    if (!added) od::log::error("orvanesuite", "take_pending_auth_links not registered: " + added.error());
}

}  // namespace od::shell
