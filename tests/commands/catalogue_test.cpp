// The catalogue, and the table that feature modules fill from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/log.h"
#include "commands/catalogue.h"
#include "commands/table.h"
#include "registered_table.h"

namespace od::commands {
namespace {

class NoHandler final : public Handler {
public:
    void run(Call&) const override {}
};

TEST(Catalogue, HoldsEachCommandOnceWithinTheNameLengths) {
    std::set<std::string_view> names;
    std::map<CommandKind, int> kinds;
    for (const CatalogueEntry& entry : catalogue()) {
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        EXPECT_GE(entry.name.size(), kShortestName) << entry.name;
        EXPECT_LE(entry.name.size(), kLongestName) << entry.name;
        EXPECT_TRUE(std::all_of(entry.name.begin(), entry.name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) << entry.name;
        ++kinds[entry.kind];
    }
    EXPECT_EQ(names.size(), 186u);
    EXPECT_EQ(kinds[CommandKind::async], 110);
    EXPECT_EQ(kinds[CommandKind::sync], 70);
    EXPECT_EQ(kinds[CommandKind::inline_sync], 6);
}

TEST(Catalogue, KindsAndFailureFormsOfKnownCommands) {
    struct Expect {
        std::string_view name;
        CommandKind kind;
        FailureForm form;
    };
    for (const Expect& e : {
             Expect{"apply_dns", CommandKind::inline_sync, FailureForm::description},
             Expect{"performance_overlay_snapshot", CommandKind::inline_sync, FailureForm::description},
             Expect{"set_clear_pagefile_on_shutdown", CommandKind::inline_sync, FailureForm::description},
             Expect{"flush_dns", CommandKind::sync, FailureForm::description},
             Expect{"netopt_bloat_test", CommandKind::sync, FailureForm::description},
             Expect{"apply_optimization", CommandKind::async, FailureForm::task_panicked},
             Expect{"start_backup", CommandKind::async, FailureForm::task_panicked},
             Expect{"get_drive_fragmentation", CommandKind::async, FailureForm::task_panicked},
             Expect{"get_restore_storage", CommandKind::async, FailureForm::description},
             Expect{"import_startup_measurements", CommandKind::async, FailureForm::description},
             Expect{"netmon_get_usage_range", CommandKind::async, FailureForm::description},
             Expect{"tessly_ai_chat", CommandKind::async, FailureForm::join_error},
             Expect{"tessly_listen", CommandKind::async, FailureForm::join_error},
         }) {
        const CatalogueEntry* entry = find_in_catalogue(e.name);
        ASSERT_NE(entry, nullptr) << e.name;
        EXPECT_EQ(entry->kind, e.kind) << e.name;
        EXPECT_EQ(entry->failure_form, e.form) << e.name;
    }
    int task_panicked = 0;
    for (const CatalogueEntry& entry : catalogue()) {
        if (entry.failure_form == FailureForm::task_panicked) ++task_panicked;
        if (entry.kind != CommandKind::async) {
            EXPECT_EQ(entry.failure_form, FailureForm::description) << entry.name;
        }
    }
    EXPECT_EQ(task_panicked, 37);
}

TEST(Catalogue, LookUpIsExactByteComparison) {
    EXPECT_NE(find_in_catalogue("apply_dns"), nullptr);
    for (std::string_view name : {"Apply_dns", "apply_dns ", "apply", "apply_dn", "APPLY_DNS",
                                  "get_startup_collection_status_x", "", "apply-dns"}) {
        EXPECT_EQ(find_in_catalogue(name), nullptr) << name;
    }
}

TEST(CommandTable, RefusesNamesOutsideTheCatalogueKindMismatchesAndDuplicates) {
    CommandTable table;
    EXPECT_EQ(table.sync("not_a_command", [] {}),
              Added(std::unexpect, "`not_a_command` is not in the command catalogue"));
    EXPECT_EQ(table.job("flush_dns", [] {}),
              Added(std::unexpect, "`flush_dns` is a synchronous command in the catalogue"));
    EXPECT_EQ(table.sync("scan_autoruns", [] {}),
              Added(std::unexpect, "`scan_autoruns` is an asynchronous command in the catalogue"));
    EXPECT_TRUE(table.sync("apply_dns", {"primary", "secondary"}, [](std::string, std::string) {}));
    EXPECT_EQ(table.sync("apply_dns", [] {}), Added(std::unexpect, "`apply_dns` is registered twice"));
    EXPECT_EQ(table.size(), 1u);
    ASSERT_NE(table.find("apply_dns"), nullptr);
    EXPECT_EQ(table.find("apply_dns")->info->kind, CommandKind::inline_sync);
}

TEST(RegisteredCommands, EveryRegisteredEntryIsInTheCatalogueWithItsKindAndFailureForm) {
    CommandTable table;
    EXPECT_EQ(testing::register_all_feature_commands(table), std::vector<std::string>{});
    EXPECT_EQ(check_against_catalogue(table), std::vector<std::string>{});
    // The program's registration, not a list of its own: the shell's and the optimisation
    // commands are in it.
    for (std::string_view name : {"take_pending_auth_links", "apply_optimization", "set_pagefile_size"}) {
        EXPECT_NE(table.find(name), nullptr) << name;
    }
    EXPECT_NE(table.find("netopt_scan"), nullptr);
}

TEST(RegisteredCommands, TheCheckFindsRefusalsAndBodiesThatDoNotFitTheFailureForm) {
    CommandTable table;
    ASSERT_EQ(testing::register_all_feature_commands(table), std::vector<std::string>{});
    log::CaptureSink logged;  // each refusal is logged too
    const auto again = testing::register_all_feature_commands(table);
    EXPECT_EQ(logged.records().size(), again.size());
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front(), "`take_pending_auth_links` is registered twice");

    CommandTable odd;
    ASSERT_TRUE(odd.in_task("start_backup", [] {}));       // "Task panicked": one blocking job
    ASSERT_TRUE(odd.job("get_restore_storage", [] {}));    // the job's own description
    ASSERT_TRUE(odd.in_task("get_local_backups", [] {}));  // the job's own description
    ASSERT_TRUE(odd.add("delete_backup", false, std::make_shared<NoHandler>()));
    ASSERT_TRUE(odd.task("get_backups", []() -> Task<void> { co_return; }));
    EXPECT_EQ(check_against_catalogue(odd),
              std::vector<std::string>{"start_backup: its work is one blocking job (\"Task panicked\"), but it is "
                                       "registered in_task"});
}

TEST(RegisteredCommands, EveryCatalogueCommandIsRegistered) {
    CommandTable table;
    testing::register_all_feature_commands(table);
    auto missing = unregistered_names(table);
    EXPECT_EQ(missing, std::vector<std::string_view>{});
}

}  // namespace
}  // namespace od::commands
