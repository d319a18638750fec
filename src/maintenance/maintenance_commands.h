#pragma once
// Every page command of the Maintenance area: the Start-up tab (the autoruns list and its actions,
// the start-up CPU observer's switch and state, the simple start-up apps list), the start-up cost
// import, and the maintenance tools (cleanup, drives, repair, registry cleaner, scheduled tasks).
// The logic lives in the feature files; each body only calls into them.

#include <memory>

#include "commands/table_fwd.h"
#include "maintenance/autoruns.h"
#include "maintenance/startup_collector.h"
#include "maintenance/startup_measurements.h"

namespace od::maintenance {

struct SystemToolsServices;

// Everything the start-up commands reach the system through, owned for the life of the program.
struct StartupServices {
    std::shared_ptr<platform::ProcessRunner> runner;
    std::shared_ptr<platform::Environment> environment;
    std::shared_ptr<platform::Folders> folders;
    std::shared_ptr<platform::RecycleBin> recycle_bin;
    std::shared_ptr<platform::FileMetadataSource> files;
    PrivateDirMaker private_dir;
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<std::expected<std::filesystem::path, platform::OsError>()> exe_path;
    std::shared_ptr<CollectorLock> collector_lock;

    CollectorContext collector_context() const;
    // The scan's context refreshes the collector under its lock.
    AutorunsContext autoruns_context() const;
};

// The system's facilities: PowerShell and reg through the system tool runner, the real folders,
// Recycle Bin and environment, and the one process-wide collector lock.
StartupServices system_startup_services();

// The seven commands of the Start-up tab.
commands::Added register_startup_commands(commands::CommandTable& table,
                                          std::shared_ptr<const StartupServices> services);
commands::Added register_startup_commands(commands::CommandTable& table);

// The three blocking jobs of the start-up cost import.
commands::Added register_measurement_commands(commands::CommandTable& table,
                                              std::shared_ptr<const StartupServices> services,
                                              std::shared_ptr<MeasurementStoreLock> lock);
// The system's services and the one process-wide store lock.
commands::Added register_measurement_commands(commands::CommandTable& table);

// The nine maintenance-tool jobs (maintenance/system_tools.h); without services, the system's.
commands::Added register_system_tools_commands(commands::CommandTable& table, SystemToolsServices services);
commands::Added register_system_tools_commands(commands::CommandTable& table);

}  // namespace od::maintenance
