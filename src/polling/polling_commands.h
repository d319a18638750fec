#pragma once
// The USB polling-rate commands (polling_inventory, polling_apply, polling_restore) and the mouse
// measurement commands (mouse_poll_start, mouse_poll_stop, mouse_poll_read).

#include <memory>

#include "commands/table_fwd.h"
#include "polling/mouse_poll.h"
#include "polling/polling_runner.h"

namespace od::polling {

struct PollingServices {
    PollingRunner runner;
    std::shared_ptr<MousePolling> mouse;
};

// This system's: PowerShell with the embedded adapter script on Windows, orvane-polling-adapter
// beside the program elsewhere; raw input or the evdev reader for the measurement.
std::shared_ptr<const PollingServices> system_polling_services();

commands::Added register_polling_commands(commands::CommandTable& table,
                                          std::shared_ptr<const PollingServices> services);
commands::Added register_polling_commands(commands::CommandTable& table);

}  // namespace od::polling
