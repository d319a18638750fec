#pragma once
// Every page command of the Settings area: the program's own start-up settings, the hosts-file
// privacy list, the displays, and the region and language. The logic lives in the feature files
// named with each registration; a caller that builds the services includes that feature's header
// for them.

#include <memory>

#include "commands/table_fwd.h"

namespace od::platform {
class ProcessRunner;
}

namespace od::settings {

struct StartupSettingsServices;
struct HostsServices;
struct DisplayServices;

// Run in background and start with Windows (settings/startup_settings.h).
commands::Added register_startup_settings_commands(commands::CommandTable& table,
                                                   std::shared_ptr<const StartupSettingsServices> services);

// apply_enhanced_privacy (settings/hosts_privacy.h).
commands::Added register_hosts_commands(commands::CommandTable& table, std::shared_ptr<const HostsServices> services);

// The four display commands (settings/display_settings.h); without services, the machine's.
commands::Added register_display_commands(commands::CommandTable& table, DisplayServices services);
commands::Added register_display_commands(commands::CommandTable& table);

// set_system_region and set_system_language (settings/region_language.h); without a runner, the
// system tool runner.
commands::Added register_region_commands(commands::CommandTable& table,
                                         std::shared_ptr<platform::ProcessRunner> processes);
commands::Added register_region_commands(commands::CommandTable& table);

}  // namespace od::settings
