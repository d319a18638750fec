#pragma once
// Every page command of the tweaks subsystem. Each body only calls its feature module.
//
// The optimisation catalogue:
//   apply_optimization {category, id, active}  one blocking-pool job; StatusMessage or
//                                              "[<id>] <reason>"
//   set_pagefile_size {minMb?, maxMb?}         runs inside its task; null or the error text
// Smart mode, services and DNS (synchronous: they run on the command thread and wait for their
// tools):
//   apply_smart_tweak {tweakId}                ActionResult or the step's error text
//   set_smart_tweak_state {tweakId, active}    null or the NVIDIA step's error text
//   manage_service {serviceId, action, startupType?}  ActionResult or the error text
//   flush_dns {}                               ActionResult or ipconfig's error output
// Power, all synchronous:
//   get_power_plans, set_power_plan {guid}, create_orvane_pro_plan, enable_ultimate_performance,
//   get_advanced_power_settings, set_advanced_power_setting {sub, set, value},
//   get_hybrid_power_settings, set_hybrid_policy {policy}, unpark_cores_command,
//   get_startup_settings, set_fast_startup / set_hibernate / set_hybrid_sleep /
//   set_clear_pagefile_on_shutdown / set_numlock_on_startup {enabled}.
// Process priorities, each one blocking-pool job:
//   process_priority_list                                       PriorityList, no lock
//   process_priority_set {pid, createdAt, priority, persistent}  PriorityList
//   process_priority_restore {executable}                        PriorityRestore
// The optimisation status, gaming mode, realtime boost, quick repairs, reset and system actions:
//   get_optimizations_status            job; {id: bool, ...}
//   set_gaming_mode {enable}            in the task; null, or what was not done when its time ran out
//   reset_all_optimizations             in the task; null, the power plan's error, or what was not
//                                       done when its time ran out
//   network_fix_command, clear_ram_command, realtime_boost_enable, realtime_boost_disable
//                                       jobs; StatusMessage
//   restart_system, shutdown_system, restart_safe_mode, restart_to_bios, open_startup_impact
//                                       sync; null or the error text
//   open_service_manager, open_network_settings
//                                       sync; null
//   get_trim_status                     sync; TrimStatus

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poison_mutex.h"
#include "commands/table_fwd.h"
#include "tweaks/nvidia_profile.h"
#include "tweaks/optimizer.h"
#include "tweaks/process_priority.h"

namespace od::platform {
class Environment;
class ProcessList;
class ProcessRunner;
class Registry;
}  // namespace od::platform

namespace od::tweaks {

// What the catalogue, smart-mode, power and system commands work with, shared with the rest of
// the program for its whole life.
struct OptimizerServices {
    std::shared_ptr<platform::Registry> registry;
    std::shared_ptr<platform::ProcessRunner> processes;
    std::shared_ptr<platform::Environment> environment;
    // Where NVAPI comes from; must outlive the table (the system loader lives for the process).
    NvapiLoader* nvapi = &system_nvapi_loader();
};

// This machine's registry, process runner (on Linux the stand-in limited to ORVANE_TOOLS_DIR) and
// environment.
OptimizerServices system_optimizer_services();

commands::Added register_optimizer_commands(commands::CommandTable& table, OptimizerServices services);
// The same with system_optimizer_services().
commands::Added register_optimizer_commands(commands::CommandTable& table);

commands::Added register_smart_mode_commands(commands::CommandTable& table, OptimizerServices services);
commands::Added register_smart_mode_commands(commands::CommandTable& table);

// Uses the registry and the process runner of the services. The plan lock is the process's own
// unless one is given (tests poison their own).
commands::Added register_power_commands(commands::CommandTable& table, OptimizerServices services,
                                        PoisonMutex<>* plan_lock = nullptr);
// The same with system_optimizer_services().
commands::Added register_power_commands(commands::CommandTable& table);

struct PriorityServices {
    std::shared_ptr<platform::Registry> registry;
    std::shared_ptr<platform::ProcessList> processes;
    std::shared_ptr<platform::Environment> environment;
    // Must outlive the table; the process-wide lock unless a test hands in its own.
    PriorityLock* lock = &priority_operation_lock();
};

// This machine's registry, process list and environment.
PriorityServices system_priority_services();

commands::Added register_priority_commands(commands::CommandTable& table, PriorityServices services);
// The same with system_priority_services().
commands::Added register_priority_commands(commands::CommandTable& table);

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
