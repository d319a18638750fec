#pragma once
// The pages' commands of the optimisation status, gaming mode, realtime boost, quick repairs,
// reset and system actions:
//   get_optimizations_status            job; {id: bool, ...}
//   set_gaming_mode {enable}            in the task; null
//   reset_all_optimizations             in the task; null or the power plan's error
//   network_fix_command, clear_ram_command, realtime_boost_enable, realtime_boost_disable
//                                       jobs; StatusMessage
//   restart_system, shutdown_system, restart_safe_mode, restart_to_bios, open_startup_impact
//                                       sync; null or the error text
//   open_service_manager, open_network_settings
//                                       sync; null
//   get_trim_status                     sync; TrimStatus

#include <functional>
#include <memory>

#include "commands/table.h"
#include "tweaks/optimization_status.h"
#include "tweaks/optimizer.h"
#include "tweaks/optimizer_commands.h"

namespace od::tweaks {

struct SystemCommandServices {
    OptimizerServices base;
    // Whether the system drive is a solid-state drive (the once-per-process probe). Unset: false.
    std::function<bool()> drive_is_ssd;
    // Whether the DirectX windowed-games setting is on. Unset: false.
    std::function<bool()> windowed_games_on;
    // The Windows hosts file; read_system_hosts_file unless set.
    std::function<std::optional<std::string>()> hosts_file;
    // How gaming mode runs its members; the catalogue's category handlers unless set.
    std::function<Outcome(std::string_view category, std::string_view id, bool active)> run_member;
};

// This machine's facilities (system_optimizer_services) with the readers that exist so far.
SystemCommandServices system_command_services();

commands::Added register_system_commands(commands::CommandTable& table, SystemCommandServices services);
commands::Added register_system_commands(commands::CommandTable& table);

}  // namespace od::tweaks
