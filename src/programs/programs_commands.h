#pragma once
// Every page command of program management. Each body only calls its feature module.
//   inventory and uninstall  scan_installed_programs, run_managed_program_uninstaller,
//                            run_program_uninstaller and cancel_uninstaller_wait
//                            (programs/managed_uninstaller.h).
//   package updates          software_updates_scan and software_updates_apply
//                            (programs/software_updates.h).
//   leftovers                scan_leftovers, delete_leftovers, get_folder_size and
//                            force_remove_program (programs/leftover_removal.h).
//   preinstalled apps        scan_bloatware and remove_bloatware (programs/bloatware.h).

#include <memory>

#include "commands/table_fwd.h"

namespace od::programs {

struct ProgramsServices;
struct LeftoverServices;

// The inventory, uninstall and package-update commands on the system's facilities, sharing one
// set of services.
commands::Added register_program_management_commands(commands::CommandTable& table);
// scan_installed_programs, the two uninstall commands and cancel_uninstaller_wait.
commands::Added register_uninstall_commands(commands::CommandTable& table, std::shared_ptr<ProgramsServices> services);
commands::Added register_software_update_commands(commands::CommandTable& table,
                                                  std::shared_ptr<ProgramsServices> services);

commands::Added register_leftover_commands(commands::CommandTable& table, std::shared_ptr<LeftoverServices> services);
// The four leftover commands on the system's facilities, sharing the uninstall state.
commands::Added register_leftover_system_commands(commands::CommandTable& table);

// The two commands of preinstalled applications on the system's facilities.
commands::Added register_bloatware_system_commands(commands::CommandTable& table);

}  // namespace od::programs
