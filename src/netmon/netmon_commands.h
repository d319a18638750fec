#pragma once
// Every command of the network monitor: status, usage history, connections, rules, device
// limits, the LAN switch and the history reset on the state, and netmon_start, netmon_stop and
// netmon_reconcile on the capture.

#include "commands/table_fwd.h"

namespace od::netmon {

class NetmonState;
class Capture;

commands::Added register_netmon_commands(commands::CommandTable& table, NetmonState& state);
commands::Added register_netmon_commands(commands::CommandTable& table);

commands::Added register_capture_commands(commands::CommandTable& table, Capture& capture);
commands::Added register_capture_commands(commands::CommandTable& table);

}  // namespace od::netmon
