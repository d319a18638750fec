#pragma once
// The commands of the Start-up tab: the autoruns list and its actions, the start-up CPU
// observer's switch and state, and the simple start-up apps list.

#include <memory>

#include "commands/table.h"
#include "maintenance/autoruns.h"
#include "maintenance/startup_collector.h"

namespace od::maintenance {

// Everything the commands reach the system through, owned for the life of the program.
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

commands::Added register_startup_commands(commands::CommandTable& table,
                                          std::shared_ptr<const StartupServices> services);
commands::Added register_startup_commands(commands::CommandTable& table);

}  // namespace od::maintenance
