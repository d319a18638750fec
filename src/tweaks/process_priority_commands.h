#pragma once
// The pages' commands of process priorities, each one blocking-pool job:
//   process_priority_list                                       PriorityList, no lock
//   process_priority_set {pid, createdAt, priority, persistent}  PriorityList
//   process_priority_restore {executable}                        PriorityRestore

#include <memory>

#include "commands/table.h"
#include "tweaks/process_priority.h"

namespace od::platform {
class Environment;
class ProcessList;
class Registry;
}  // namespace od::platform

namespace od::tweaks {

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

}  // namespace od::tweaks
