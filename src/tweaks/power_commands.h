#pragma once
// The pages' power commands, all synchronous:
//   get_power_plans, set_power_plan {guid}, create_orvane_pro_plan, enable_ultimate_performance,
//   get_advanced_power_settings, set_advanced_power_setting {sub, set, value},
//   get_hybrid_power_settings, set_hybrid_policy {policy}, unpark_cores_command,
//   get_startup_settings, set_fast_startup / set_hibernate / set_hybrid_sleep /
//   set_clear_pagefile_on_shutdown / set_numlock_on_startup {enabled}.

#include <string>
#include <vector>

#include "commands/table.h"
#include "tweaks/optimizer_commands.h"
#include "tweaks/power.h"

namespace od::tweaks {

// The compact JSON replies of the four reading commands.
std::string power_plans_json(const std::vector<PowerPlan>& plans);
std::string advanced_power_settings_json(const AdvancedPowerSettings& settings);
std::string hybrid_power_settings_json(const HybridPowerSettings& settings);
std::string startup_settings_json(const StartupSettings& settings);

// Uses the registry and the process runner of the services. The plan lock is the process's own
// unless one is given (tests poison their own).
commands::Added register_power_commands(commands::CommandTable& table, OptimizerServices services,
                                        PoisonMutex<>* plan_lock = nullptr);
// The same with system_optimizer_services().
commands::Added register_power_commands(commands::CommandTable& table);

}  // namespace od::tweaks
