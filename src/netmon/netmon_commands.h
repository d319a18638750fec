#pragma once
// The network monitor's page commands: status, usage history, connections, rules, device
// limits, the LAN switch and the history reset.

#include "commands/table.h"
#include "netmon/netmon_state.h"

namespace od::netmon {

commands::Added register_netmon_commands(commands::CommandTable& table, NetmonState& state);
commands::Added register_netmon_commands(commands::CommandTable& table);

}  // namespace od::netmon
