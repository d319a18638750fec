#pragma once
// The pages' commands of the optimisation catalogue:
//   apply_optimization {category, id, active}  one blocking-pool job; StatusMessage or
//                                              "[<id>] <reason>"
//   set_pagefile_size {minMb?, maxMb?}         runs inside its task; null or the error text
// and those of smart mode, services and DNS (synchronous: they run on the command thread and wait
// for their tools):
//   apply_smart_tweak {tweakId}                ActionResult or the step's error text
//   set_smart_tweak_state {tweakId, active}    null or the NVIDIA step's error text
//   manage_service {serviceId, action, startupType?}  ActionResult or the error text
//   flush_dns {}                               ActionResult or ipconfig's error output

#include <memory>

#include "commands/table.h"
#include "tweaks/nvidia_profile.h"

namespace od::platform {
class Environment;
class ProcessRunner;
class Registry;
}  // namespace od::platform

namespace od::tweaks {

// What the commands work with, shared with the rest of the program for its whole life.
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

}  // namespace od::tweaks
