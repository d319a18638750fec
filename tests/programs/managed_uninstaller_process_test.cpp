// The uninstall wait and the scripts with real children: a stand-in uninstaller in a temporary
// tree standing for drive C, started by the host's runner and watched with its helper, and
// PowerShell stand-ins in a tools folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fake/environment_fake.h"
#include "platform/fake/files_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/file_fixture.h"
#include "platform/linux/file_system_linux.h"
#include "programs/bloatware.h"
#include "programs/managed_uninstaller.h"
#include "programs/software_updates.h"

namespace od::programs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This full path carries the HKLM prefix. The constructor creates the same key through the
// local_machine hive, without the prefix, so the two must be changed together.
constexpr const char* kAppKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App";

// Drive C, a tools folder with a PowerShell stand-in that answers the inventory script, and the
// stand-in uninstaller at C:\Program Files\App\unins000.exe.
struct Machine {
    // Members are destroyed in reverse order, so both folders outlast the file system and process
    // runner built on their paths. The clock must likewise stay ahead of the state, whose
    // constructor uses it.
    platform::file_fixture::TempDir drive;
    platform::file_fixture::TempDir tools;
    platform::FakeRegistry registry;
    platform::FakeEnvironment environment;
    std::unique_ptr<platform::Clock> clock = platform::default_clock();
    std::unique_ptr<platform::FileSystem> files = platform::make_mapped_file_system({{'C', drive.path()}});
    std::unique_ptr<platform::ProcessRunner> processes = platform::make_process_runner({tools.path(), {drive.path()}});
    // Shared because `running` is still to be cleared after a run has stopped waiting and
    // returned.
    std::shared_ptr<UninstallState> state = std::make_shared<UninstallState>(*clock);

    // The arguments go unchanged to the copied uninstaller. The third one comes back as its exit
    // code, as the test with 67 shows.
    explicit Machine(std::string uninstall_args) {
        const fs::path app = drive.path() / "Program Files" / "App";
        fs::create_directories(app);
        fs::copy_file(OD_TEST_UNINSTALLER, app / "unins000.exe");
        EXPECT_TRUE(registry.create(platform::Hive::local_machine,
                                    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App",
                                    platform::key_access::all));
        // The path is quoted because it contains a space. The same command is passed to
        // run_uninstaller and reported by the inventory, so the two agree.
        uninstall = R"("C:\Program Files\App\unins000.exe" )" + uninstall_args;
        // The command goes into a JSON string, so each backslash and quote gets a backslash in
        // front: "C:\Program becomes \"C:\\Program. Nothing else is escaped, so the arguments must
        // not contain control characters.
        std::string escaped;
        for (char c : uninstall) {
            if (c == '\\' || c == '"') escaped += '\\';
            escaped += c;
        }
        // The stand-in writes its answer where -ResultsFile says, as the script would.
        powershell(
            R"([{"key":"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App","displayName":"App",)"
            R"("installLocation":"C:\\Program Files\\App","uninstallString":")" +
            escaped + R"("}])");
    }

    // May be called again to change the answer, since opening the file truncates the old script.
    // Each request file is copied to last-request, where a test can read what was sent.
    void powershell(const std::string& answer) {
        const fs::path path = tools.path() / "powershell.exe";
        // The stream is a temporary that closes at the end of this statement, before the script
        // can be started. The quoted 'EOF' keeps the shell from expanding backslashes or dollar
        // signs in the JSON.
        std::ofstream(path) << "#!/bin/sh\n"
                            << "while [ $# -gt 0 ]; do case \"$1\" in -ResultsFile) out=\"$2\";; -RequestFile) "
                               "req=\"$2\";; esac; shift; done\n"
                            << "[ -n \"$req\" ] && cp \"$req\" \"" << (tools.path() / "last-request").string() << "\"\n"
                            << "cat > \"$out\" <<'EOF'\n"
                            << answer << "\nEOF\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    // Built from the current members on each call, so a test that replaces `processes` must ask
    // for a new context afterwards. The boot value is fixed at "boot", which is the one to use
    // when loading the ledger.
    ProgramsContext context() {
        return ProgramsContext{registry,    *processes, *files,
                               environment, *clock,     [] { return std::expected<std::string, std::string>("boot"); }};
    }

    std::expected<ManagedUninstallOutcome, std::string> run(WaitTiming timing) {
        return run_uninstaller(context(), state, uninstall, "", "C:\\Program Files\\App", kAppKey, timing);
    }

    std::string uninstall;
};

// Gives up without an error after 3000 steps of 10 ms, about 30 seconds, so callers check
// `running` themselves afterwards.
void wait_until_reaped(UninstallState& state) {
    for (int i = 0; i < 3000 && state.running.load(); ++i) std::this_thread::sleep_for(10ms);
}

TEST(UninstallerProcess, WaitsForTheHelperItLeftRunning) {
    platform::file_fixture::TempDir out;
    const fs::path marker = out.path() / "helper-done";
    Machine m("0 300 0 " + marker.string());
    // The helper takes about 300 ms and the limit is 60 s, so the wait ends because the helper has
    // finished and not because time ran out.
    auto outcome = m.run(WaitTiming{20ms, 60s});
    ASSERT_TRUE(outcome) << outcome.error();
    // The stand-in leaves the registration, so the outcome goes into the ledger.
    EXPECT_EQ(*outcome, outcome_of(0, false));
    EXPECT_TRUE(fs::exists(marker));  // the wait covered the helper
    EXPECT_FALSE(m.state->running.load());
    EXPECT_EQ(load_ledger(m.registry, "boot").value().size(), 1u);
}

// Linux exit codes have 8 bits; the Windows codes of the outcome are covered on the fakes.
TEST(UninstallerProcess, ExitCodeOfTheUninstallerItself) {
    Machine m("0 0 67");
    EXPECT_EQ(m.run(WaitTiming{20ms, 60s}).error(), "Uninstaller failed (exit Some(67)); no leftovers were deleted");
}

TEST(UninstallerProcess, CancelStopsWaitingAndTheReaperTakesOver) {
    Machine m("1500 0 0");
    // The cancel is held back until the run has marked itself as running. Set earlier, it could be
    // lost, because a new run starts with a fresh wait.
    std::thread canceller([&] {
        while (!m.state->running.load()) std::this_thread::sleep_for(5ms);
        m.state->cancel.store(true);
    });
    EXPECT_EQ(m.run(WaitTiming{20ms, 60s}).error(), kWaitingStopped);
    canceller.join();
    // The uninstaller goes on; another uninstall is refused until it has ended.
    EXPECT_TRUE(m.state->running.load());
    // The refusal comes from `running`, not from the first call, which has already returned.
    EXPECT_EQ(m.run(WaitTiming{20ms, 60s}).error(), kStillRunning);
    wait_until_reaped(*m.state);
    EXPECT_FALSE(m.state->running.load());
    // The uninstaller needs about 1500 ms and the limit is 200 ms, so this wait ends on time.
    // Getting kWaitingStopped and not kStillRunning shows that the earlier run no longer blocks a
    // new one.
    auto again = m.run(WaitTiming{20ms, 200ms});
    EXPECT_EQ(again.error(), kWaitingStopped);  // the next run waits afresh
    // The child was started from the temporary drive, so it has to end before Machine removes that
    // folder.
    wait_until_reaped(*m.state);
}

TEST(UninstallerProcess, ShortLimitStopsTheWait) {
    Machine m("0 1000 0");
    // The uninstaller exits at once but its helper needs about 1000 ms, ten times the limit.
    // Reaching the limit gives the same error as a cancel.
    EXPECT_EQ(m.run(WaitTiming{20ms, 100ms}).error(), kWaitingStopped);
    EXPECT_TRUE(m.state->running.load());  // its helper still runs
    wait_until_reaped(*m.state);
    EXPECT_FALSE(m.state->running.load());
}

// A preinstalled program's registered uninstaller runs under the Programs tab's guard: refused
// while an uninstall holds it or one we started still runs, and waited for with its helper.
TEST(PreinstalledRemoval, UsesTheUninstallGuardAndWaitsForTheHelper) {
    platform::file_fixture::TempDir out;
    platform::file_fixture::TempDir data;
    const fs::path marker = out.path() / "helper-done";
    Machine m("0 300 0 " + marker.string());
    platform::FakeFolders folders{data.path()};
    const BloatDb db;
    const ProgramsContext programs = m.context();
    const BloatwareContext context{programs, folders, db, m.state, WaitTiming{20ms, 60s}};
    // remove_bloatware returns the ids it did not remove: a refusal gives this list back
    // unchanged, and success gives an empty one.
    const std::vector<std::string> app{"win32::db::App"};
    {
        std::lock_guard held(m.state->guard);
        // The call runs on a second thread because this one holds the guard, and a thread may not
        // try to lock a plain mutex it already owns.
        std::thread other([&] { EXPECT_EQ(remove_bloatware(context, app), app); });
        other.join();
    }
    // The flag is set by hand, with no child behind it, to test this refusal apart from the guard.
    // Nothing else would clear it, so it is reset before the real removal.
    m.state->running.store(true);
    EXPECT_EQ(remove_bloatware(context, app), app);
    m.state->running.store(false);

    EXPECT_TRUE(remove_bloatware(context, app).empty());
    EXPECT_TRUE(fs::exists(marker));  // the wait covered the helper
    EXPECT_FALSE(m.state->running.load());
}

TEST(UninstallerProcess, NoToolsFolderMeansNoInventory) {
    Machine m("0 0 0");
    // The runner is replaced before context() is called, so the scan gets the one without a tools
    // folder.
    m.processes = platform::make_process_runner({});
    EXPECT_TRUE(run_program_inventory_script(m.context()).error().starts_with("program scan failed to run: "));
}

TEST(SoftwareUpdatesScript, RequestFileAndResultThroughTheStandIn) {
    Machine m("0 0 0");
    UpdateSnapshots snapshots(*m.clock);
    m.powershell(
        R"({"ready":true,"code":"OK","provider":"winget_cli","packages":[{"id":"Acme.Tool","name":"Tool",)"
        R"("installedVersion":"1.0","availableVersion":"1.1","source":"winget","canUpdate":true}],"skipped":2,)"
        R"("warning":"CLI_CORRELATED_PACKAGES_ONLY","scanId":null})");
    auto snapshot = software_updates_scan(m.context(), snapshots);
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_TRUE(snapshot->scanId);
    // The script answered with a null scanId; the scan itself supplies the 32 characters that the
    // apply call must hand back.
    EXPECT_EQ(snapshot->scanId->size(), 32u);
    EXPECT_EQ(platform::file_fixture::read_file(m.tools.path() / "last-request"), R"({"mode":"scan"})");

    // One script file answers both modes, so the new answer has to be written after the scan and
    // before the apply.
    m.powershell(R"({"id":"Acme.Tool","name":"Tool","status":"updated","beforeVersion":"1.0","afterVersion":"1.1",)"
                 R"("targetVersion":"1.1","exitCode":0,"detail":null})");
    auto results = software_updates_apply(m.context(), snapshots, *snapshot->scanId, {"Acme.Tool"});
    ASSERT_TRUE(results) << results.error();
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].status, "updated");
    // The caller passed only the id. The other package fields in the request come from the
    // snapshot kept under the scan id.
    EXPECT_EQ(platform::file_fixture::read_file(m.tools.path() / "last-request"),
              R"({"mode":"update","package":{"availableVersion":"1.1","canUpdate":true,"id":"Acme.Tool",)"
              R"("installedVersion":"1.0","name":"Tool","source":"winget"}})");

    m.processes = platform::make_process_runner({});
    // A script that cannot start does not fail the apply as a whole: the call succeeds and the
    // package gets the status "not_attempted" with the reason in detail. A scan has no package to
    // attach it to and returns an error.
    auto not_started = software_updates_apply(m.context(), snapshots, *snapshot->scanId, {"Acme.Tool"});
    ASSERT_TRUE(not_started);
    EXPECT_EQ((*not_started)[0].status, "not_attempted");
    EXPECT_TRUE((*not_started)[0].detail->starts_with("The update could not be started: "))
        << *(*not_started)[0].detail;
    EXPECT_TRUE(software_updates_scan(m.context(), snapshots).error().starts_with("Software update scan failed: "));
}

}  // namespace
}  // namespace od::programs
