// Every page command of program management: the inventory and guarded uninstall, package
// updates, leftovers with forced removal, and preinstalled applications. Each body only calls
// its module.

#include "programs/programs_commands.h"

#include <memory>

#include "base/log.h"
#include "commands/table.h"
#include "programs/bloatware.h"
#include "programs/leftover_records.h"
#include "programs/leftover_removal.h"
#include "programs/leftover_walk.h"
#include "programs/leftovers.h"
#include "programs/managed_uninstall_outcome.h"
#include "programs/managed_uninstaller.h"
#include "programs/software_updates.h"
#include "platform/files.h"
#include "platform/process_list.h"

namespace od::programs {

// Uninstall and update commands share one services object. Registration stops at the first command
// the table refuses, and that error is returned.
commands::Added register_program_management_commands(commands::CommandTable& table) {
    auto services = std::make_shared<ProgramsServices>(system_programs_services());
    auto added = register_uninstall_commands(table, services);
    if (!added) return added;
    return register_software_update_commands(table, services);
}

// Each handler captures its own shared_ptr copy, so the services live as long as a registered
// handler does. The context is a set of references into them and is made anew for each call.
commands::Added register_uninstall_commands(commands::CommandTable& table, std::shared_ptr<ProgramsServices> services) {
    auto added = table.job("scan_installed_programs", [services]() -> std::expected<commands::RawJson, std::string> {
        auto programs = run_program_inventory_script(services->context());
        if (!programs) return std::unexpected(programs.error());
        return commands::RawJson{installed_programs_json(*programs)};
    });
    if (!added) return added;

    // One list for both uninstall commands; its order matches the parameter order of the two
    // lambdas and has to change together with them.
    static constexpr const char* kKeys[] = {"uninstallString", "quietUninstallString", "preferQuiet", "installLocation",
                                            "verifyKey"};
    // Gives the page the whole outcome, including the restart flags. It blocks for as long as
    // run_uninstaller waits, by default up to 20 minutes, while holding the guard.
    added = table.job("run_managed_program_uninstaller", kKeys,
                      [services](std::string uninstall, std::string quiet, bool, std::string location,
                                 std::string key) -> std::expected<commands::RawJson, std::string> {
                          auto outcome = run_uninstaller(services->context(), services->state, uninstall, quiet,
                                                         location, key, services->timing);
                          if (!outcome) return std::unexpected(outcome.error());
                          return commands::RawJson{outcome_json(*outcome)};
                      });
    if (!added) return added;

    // Runs the same guarded uninstall as the command above but answers with a single bool. An
    // outcome that still needs a restart already under way, or whose registration stayed, arrives
    // as an error text.
    added = table.job("run_program_uninstaller", kKeys,
                      [services](std::string uninstall, std::string quiet, bool, std::string location,
                                 std::string key) -> std::expected<bool, std::string> {
                          auto outcome = run_uninstaller(services->context(), services->state, uninstall, quiet,
                                                         location, key, services->timing);
                          if (!outcome) return std::unexpected(outcome.error());
                          return reduce_outcome(*outcome);
                      });
    if (!added) return added;

    // Sets the atomic flag without taking the guard, which the waiting request holds for its whole
    // run; locking here would block until the wait was over. The wait loop sees the flag after its
    // current sleep, so within about 500 ms by default, and then leaves the tree to the reaper.
    return table.job("cancel_uninstaller_wait", [services] {
        services->state->cancel.exchange(true);
        od::log::info(kLogTarget, "deep uninstall: cancel requested by the user");
    });
}

// Scan and apply work on the same snapshot store, and apply names a scan by its scanId.
// Registering the two with different services would separate the ids from the scan they came from.
commands::Added register_software_update_commands(commands::CommandTable& table,
                                                  std::shared_ptr<ProgramsServices> services) {
    auto added = table.job("software_updates_scan", [services]() -> std::expected<commands::RawJson, std::string> {
        auto snapshot = software_updates_scan(services->context(), *services->snapshots);
        if (!snapshot) return std::unexpected(snapshot.error());
        return commands::RawJson{software_snapshot_json(*snapshot)};
    });
    if (!added) return added;
    return table.job(
        "software_updates_apply", {"scanId", "ids"},
        [services](std::string scan_id, std::vector<std::string> ids) -> std::expected<commands::RawJson, std::string> {
            auto results = software_updates_apply(services->context(), *services->snapshots, scan_id, ids);
            if (!results) return std::unexpected(results.error());
            return commands::RawJson{update_results_json(*results)};
        });
}

namespace {

// Filled by position, so the order must follow the fields of LeftoverContext. The result refers to
// its arguments, so callers keep the programs context in a named local; a temporary would be gone
// before the context is used.
LeftoverContext leftover_context(const LeftoverServices& s, const ProgramsContext& programs) {
    return {programs, *s.folders, *s.bin, *s.process_list, s.own_folders, s.timing};
}

}  // namespace

commands::Added register_leftover_commands(commands::CommandTable& table, std::shared_ptr<LeftoverServices> services) {
    // The leftover context refers to the programs context, so both are made inside each job.
    auto added = table.job("scan_leftovers", {"request"},
                           [services](LeftoverScanRequest request) -> std::expected<commands::RawJson, std::string> {
                               const ProgramsContext programs = services->programs->context();
                               const LeftoverContext c = leftover_context(*services, programs);
                               auto result = scan_leftovers(c, *services->programs->state, request);
                               if (!result) return std::unexpected(result.error());
                               // The items are remembered before the page gets them. If that fails
                               // the scan fails too, so the page does not receive a list that
                               // delete_leftovers has no record of.
                               if (auto kept = services->selection->remember(request, result->items); !kept) {
                                   return std::unexpected(kept.error());
                               }
                               return commands::RawJson{leftover_scan_result_json(*result)};
                           });
    if (!added) return added;

    added = table.job("delete_leftovers", {"items", "installLocation"},
                      [services](std::vector<LeftoverItem> items,
                                 std::string location) -> std::expected<commands::RawJson, std::string> {
                          // The page's list is only used to pick from the remembered scan. What
                          // goes on to deletion is the picked items and the program key found
                          // there, not the items as they were sent.
                          auto picked = services->selection->pick(items, location);
                          if (!picked) return std::unexpected(picked.error());
                          const ProgramsContext programs = services->programs->context();
                          const LeftoverContext c = leftover_context(*services, programs);
                          std::optional<std::string> key;
                          // With nothing picked the optional key stays empty, while the last field
                          // of the scope carries the program key in both cases.
                          if (!picked->items.empty()) key = picked->programKey;
                          auto result = delete_leftovers(c, *services->programs->state, picked->items,
                                                         DeleteScope{location, key, picked->programKey});
                          if (!result) return std::unexpected(result.error());
                          return commands::RawJson{leftover_delete_result_json(*result)};
                      });
    if (!added) return added;

    added = table.job("get_folder_size", {"path"}, [services](std::string path) -> std::uint64_t {
        try {
            // A path that is not allowed also gives 0, so the page cannot tell a refusal from an
            // empty folder or a failed measurement.
            if (!folder_size_allowed(path, *services->programs->environment)) return 0;
            return compute_folder_size(*services->programs->files, path);
        } catch (...) {
            // A failed measurement is a size of 0, never an error for the page.
            return 0;
        }
    });
    if (!added) return added;

    // Takes the same kind of request as scan_leftovers but does not consult the remembered
    // selection, so this body needs no earlier scan. It shares the uninstall state with the other
    // leftover commands.
    return table.job("force_remove_program", {"request"},
                     [services](LeftoverScanRequest request) -> std::expected<commands::RawJson, std::string> {
                         const ProgramsContext programs = services->programs->context();
                         const LeftoverContext c = leftover_context(*services, programs);
                         auto result = kill_processes_in_folder(c, *services->programs->state, request);
                         if (!result) return std::unexpected(result.error());
                         return commands::RawJson{force_remove_result_json(*result)};
                     });
}

// Builds its own ProgramsServices, yet the state inside is the one for the whole process, so these
// commands see the identities that the uninstall commands recorded through their separate
// services.
commands::Added register_leftover_system_commands(commands::CommandTable& table) {
    auto services = std::make_shared<LeftoverServices>();
    services->programs = std::make_shared<ProgramsServices>(system_programs_services());
    services->folders = platform::default_folders();
    services->bin = platform::default_recycle_bin();
    services->process_list = platform::default_process_list();
    // Needs the folders set above, and the selection after it needs the clock inside the programs
    // services, so these assignments cannot be moved freely.
    services->own_folders = own_program_folders(*services->folders);
    services->selection = std::make_shared<LeftoverSelection>(*services->programs->clock);
    return register_leftover_commands(table, std::move(services));
}

// Both jobs share the services, folders and list through shared pointers. The list is filled
// before either job is registered, so no handler can meet it half read.
commands::Added register_bloatware_system_commands(commands::CommandTable& table) {
    auto services = std::make_shared<ProgramsServices>(system_programs_services());
    std::shared_ptr<platform::Folders> folders = platform::default_folders();
    auto db = std::make_shared<BloatDb>();
    if (auto read = read_bloat_db(bloatware_db_text())) {
        *db = std::move(*read);
    } else {
        // A list that does not read is logged and stays empty; the two commands are registered all
        // the same, so the failure does not take them away from the page.
        log::warn(kLogTarget, "bloatware: the curated list does not read: " + read.error());
    }
    auto added =
        table.job("scan_bloatware", [services, folders, db]() -> std::expected<commands::RawJson, std::string> {
            const ProgramsContext programs = services->context();
            // The scan leaves the timing at its default, while the removal below passes the
            // services' timing along with the shared uninstall state.
            auto rows = scan_bloatware(BloatwareContext{programs, *folders, *db, services->state});
            if (!rows) return std::unexpected(rows.error());
            return commands::RawJson{appx_packages_json(*rows)};
        });
    if (!added) return added;
    return table.job("remove_bloatware", {"appNames"}, [services, folders, db](std::vector<std::string> names) {
        // A named local for the same reason as in the leftover jobs: the bloatware context is
        // built around it and is used until the call returns.
        const ProgramsContext programs = services->context();
        return remove_bloatware(BloatwareContext{programs, *folders, *db, services->state, services->timing}, names);
    });
}

}  // namespace od::programs
