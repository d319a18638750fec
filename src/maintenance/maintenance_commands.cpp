/*
 * Binds the command names of the start-up, measurement and system tool groups to handlers in a
 * command table. StartupServices holds the dependencies, and its two context methods turn them
 * into a fresh context for a call. Handlers capture their services by shared pointer, so these
 * live as long as the handler does. Each group has one overload that takes its services from the
 * caller and one that supplies the system's own.
 */
#include "maintenance/maintenance_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "commands/events.h"
#include "commands/table.h"
#include "maintenance/startup_apps.h"
#include "maintenance/system_tools.h"

namespace od::maintenance {

// ---- Start-up tab ------------------------------------------------------------------------------

CollectorContext StartupServices::collector_context() const {
    // The pointers are dereferenced without a test, so runner, environment and files must be set
    // before a context is requested.
    return CollectorContext{*runner, *environment, *files, private_dir, exe_path};
}

AutorunsContext StartupServices::autoruns_context() const {
    AutorunsContext context{*runner, *environment, *folders, *recycle_bin, *files, private_dir, now, {}};
    // The callback captures this, so the StartupServices object must outlive the context. The
    // handlers below meet that by holding the services in a shared pointer while they run.
    context.refresh_collector = [this](const std::vector<AutorunEntry>& entries) -> std::expected<void, std::string> {
        // Passes the entries and leaves the enabled flag out; the set_startup_collection_enabled
        // command does the reverse. Both go through the same collector_lock.
        auto status = set_startup_collection_enabled(*collector_lock, collector_context(), entries, std::nullopt);
        if (!status) return std::unexpected(status.error());
        return {};
    };
    return context;
}

StartupServices system_startup_services() {
    // Static, so each call hands out the same lock. The start-up and measurement registrations
    // build separate StartupServices, and with a lock of their own their collector updates would
    // not exclude one another.
    static const auto lock = std::make_shared<CollectorLock>();
    StartupServices s;
    s.runner = platform::make_system_tool_runner();
    s.environment = platform::default_environment();
    s.folders = platform::default_folders();
    s.recycle_bin = platform::default_recycle_bin();
    s.files = platform::default_file_metadata();
    // The private folder, the clock and the program path are stored as functions, so they are
    // evaluated when a command needs them and not once at registration.
    s.private_dir = [](std::string_view stem) { return platform::PrivateDir::create(stem); };
    s.now = [] { return std::chrono::system_clock::now(); };
    s.exe_path = [] { return platform::current_exe_path(); };
    s.collector_lock = lock;
    return s;
}

commands::Added register_startup_commands(commands::CommandTable& table,
                                          std::shared_ptr<const StartupServices> services) {
    // The first registration that fails ends the function with its error. Nothing here takes back
    // the commands added before it.
    auto added = table.job("scan_autoruns", [services] { return scan_autoruns(services->autoruns_context()); });
    if (!added) return added;

    added = table.job("set_autorun_state", {"entry", "enable"}, [services](AutorunEntry entry, bool enable) {
        return set_autorun_state(services->autoruns_context(), entry, enable);
    });
    if (!added) return added;

    added = table.job("delete_autoruns", {"entries"}, [services](std::vector<AutorunEntry> entries) {
        return delete_autoruns(services->autoruns_context(), entries);
    });
    if (!added) return added;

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

    // name and location_type are both strings, so swapping them in the handler or in the call
    // would still compile.
    return table.in_task("set_startup_app_status", {"name", "enabled", "locationType"},
                         [services](std::string name, bool enabled, std::string location_type) {
                             return set_startup_app_status(*services->runner, name, enabled, location_type);
                         });
}

commands::Added register_startup_commands(commands::CommandTable& table) {
    return register_startup_commands(table, std::make_shared<const StartupServices>(system_startup_services()));
}

// ---- Start-up cost import ----------------------------------------------------------------------

commands::Added register_measurement_commands(commands::CommandTable& table,
                                              std::shared_ptr<const StartupServices> services,
                                              std::shared_ptr<MeasurementStoreLock> lock) {
    // The preview works from the CSV input alone, so it captures neither the services nor the
    // store lock.
    auto added = table.job("preview_startup_measurements", {"csv"},
                           [](CsvInput csv) { return preview_startup_measurements(csv); });
    if (!added) return added;

    added = table.job("import_startup_measurements", {"request"}, [services, lock](ImportRequest request) {
        // The scan callback below refers to this local by reference, so the import may call it
        // only until the handler returns.
        const AutorunsContext autoruns = services->autoruns_context();
        const MeasurementImportContext context{*services->environment, *services->files, *lock, services->now,
                                               [&autoruns] { return scan_autoruns(autoruns); }};
        return import_startup_measurements(context, request);
    });
    if (!added) return added;

    return table.job("clear_startup_measurements",
                     [services, lock] { return clear_startup_measurements(*lock, *services->environment); });
}

commands::Added register_measurement_commands(commands::CommandTable& table) {
    // One store lock for all registrations made through this overload, so import and clear work
    // with the same lock even if the commands are registered on several tables.
    static const auto lock = std::make_shared<MeasurementStoreLock>();
    return register_measurement_commands(table, std::make_shared<const StartupServices>(system_startup_services()),
                                         lock);
}

// ---- Maintenance tools -------------------------------------------------------------------------

commands::Added register_system_tools_commands(commands::CommandTable& table) {
    return register_system_tools_commands(table, system_tools_services());
}

commands::Added register_system_tools_commands(commands::CommandTable& table, SystemToolsServices services) {
    // The handlers capture copies of these handles, because services itself is gone once this
    // function returns.
    auto runner = services.processes;
    auto cleanup = services.cleanup;
    auto scans = services.registry_scans;
    // Unlike the start-up group, all nine registrations are attempted before any result is looked
    // at.
    std::vector<commands::Added> added;
    added.push_back(table.job("get_cleanup_sizes", [cleanup] { return get_cleanup_sizes(*cleanup); }));
    added.push_back(table.job("run_smart_cleanup", {"options"}, [cleanup](std::vector<std::string> options) {
        return run_smart_cleanup(*cleanup, options);
    }));
    added.push_back(table.job("get_drive_fragmentation", {"driveLetter"},
                              [runner](std::string letter) { return analyze_drive_fragmentation(*runner, letter); }));
    added.push_back(table.job("optimize_drive", {"driveLetter", "isSsd"},
                              [runner](std::string letter, bool ssd) { return optimize_drive(*runner, letter, ssd); }));
    added.push_back(table.job("run_maintenance", {"app", "tool"}, [runner](commands::AppRef app, std::string tool) {
        // The sink refers to the handler's app by reference and is valid only during this call.
        // The result of emit_json is dropped, so an event that cannot be delivered does not stop
        // the tool.
        EventSink emit = [&app](std::string_view event, const std::string& payload) {
            (void)commands::emit_json(*app, event, payload);
        };
        return run_maintenance(*runner, tool, emit);
    }));
    added.push_back(
        table.job("run_registry_cleaner", [runner, scans] { return run_registry_cleaner(*runner, *scans); }));
    added.push_back(table.job("fix_registry_issues", {"entries"}, [runner, scans](std::vector<std::string> entries) {
        return fix_registry_issues(*runner, *scans, entries);
    }));
    added.push_back(table.job("get_scheduled_tasks", [runner] { return get_scheduled_tasks(*runner); }));
    added.push_back(table.job("set_scheduled_task_status", {"taskName", "taskPath", "enabled"},
                              [runner](std::string name, std::string path, bool enabled) {
                                  return set_scheduled_task_status(*runner, name, path, enabled);
                              }));
    // Reports the earliest failure in registration order: if the second and fifth fail, the caller
    // gets the second's error and the fifth's is not reported.
    for (auto& result : added) {
        if (!result) return result;
    }
    return {};
}

}  // namespace od::maintenance
