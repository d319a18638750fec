/*
 * Connects the start-up functions to named commands and gives them their access to the system. The
 * handlers share one StartupServices through a shared_ptr they capture, which keeps it alive as
 * long as they exist. Each call that needs a context builds a fresh one from it, and a scan's
 * context carries a callback that leads back into the collector.
 */
#include "maintenance/startup_commands.h"

#include "maintenance/startup_apps.h"

namespace od::maintenance {

// The context refers to the runner, environment and file source without owning them, so these
// pointers must not be null and the context must not outlive them.
CollectorContext StartupServices::collector_context() const {
    return CollectorContext{*runner, *environment, *files, private_dir, exe_path};
}

AutorunsContext StartupServices::autoruns_context() const {
    AutorunsContext context{*runner, *environment, *folders, *recycle_bin, *files, private_dir, now, {}};
    // The callback captures this, so the context must not outlive the StartupServices object.
    // Passing no flag keeps the user's stored choice while the watch list is rewritten. A setup
    // script that fails comes back as a status, not an error, so it does not fail the refresh.
    context.refresh_collector = [this](const std::vector<AutorunEntry>& entries) -> std::expected<void, std::string> {
        auto status = set_startup_collection_enabled(*collector_lock, collector_context(), entries, std::nullopt);
        if (!status) return std::unexpected(status.error());
        return {};
    };
    return context;
}

StartupServices system_startup_services() {
    // Created by the first call and shared by later ones, so that services made by separate calls
    // still exclude each other.
    static const auto lock = std::make_shared<CollectorLock>();
    StartupServices s;
    s.runner = platform::make_system_tool_runner();
    s.environment = platform::default_environment();
    s.folders = platform::default_folders();
    s.recycle_bin = platform::default_recycle_bin();
    s.files = platform::default_file_metadata();
    s.private_dir = [](std::string_view stem) { return platform::PrivateDir::create(stem); };
    s.now = [] { return std::chrono::system_clock::now(); };
    s.exe_path = [] { return platform::current_exe_path(); };
    s.collector_lock = lock;
    return s;
}

// Stops at the first command the table refuses and returns that result; commands added before it
// are not taken back here.
commands::Added register_startup_commands(commands::CommandTable& table,
                                          std::shared_ptr<const StartupServices> services) {
    auto added = table.job("scan_autoruns", [services] { return scan_autoruns(services->autoruns_context()); });
    if (!added) return added;

    // The argument names stand in the order of the lambda's parameters; change both together.
    added = table.job("set_autorun_state", {"entry", "enable"}, [services](AutorunEntry entry, bool enable) {
        return set_autorun_state(services->autoruns_context(), entry, enable);
    });
    if (!added) return added;

    added = table.job("delete_autoruns", {"entries"}, [services](std::vector<AutorunEntry> entries) {
        return delete_autoruns(services->autoruns_context(), entries);
    });
    if (!added) return added;

    // No entries are passed, so the switch leaves the watch list as the last refresh wrote it.
    added = table.job("set_startup_collection_enabled", {"enabled"}, [services](bool enabled) {
        return set_startup_collection_enabled(*services->collector_lock, services->collector_context(), std::nullopt,
                                              enabled);
    });
    if (!added) return added;

    added = table.in_task("get_startup_collection_status",
                          [services] { return get_startup_collection_status(*services->environment); });
    if (!added) return added;

    added = table.in_task("get_startup_apps", [services] { return get_startup_apps(*services->runner); });
    if (!added) return added;

    return table.in_task("set_startup_app_status", {"name", "enabled", "locationType"},
                         [services](std::string name, bool enabled, std::string location_type) {
                             return set_startup_app_status(*services->runner, name, enabled, location_type);
                         });
}

commands::Added register_startup_commands(commands::CommandTable& table) {
    return register_startup_commands(table, std::make_shared<const StartupServices>(system_startup_services()));
}

}  // namespace od::maintenance
