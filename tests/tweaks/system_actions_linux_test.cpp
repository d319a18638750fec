// The system actions and the status scan through the real Linux runner: stand-in tools in a
// temporary tools folder record what they were given and print what the Windows tools would.
// Nothing here ever reaches the host's own shutdown: the runner starts tools only from the
// tools folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fake/environment_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/file_fixture.h"
#include "platform/process.h"
#include "tweaks/optimization_status.h"
#include "tweaks/system_actions.h"

namespace od::tweaks {
namespace {

namespace fs = std::filesystem;
using platform::file_fixture::read_file;
using platform::file_fixture::TempDir;

// Replaces any earlier script at the path. The stream is a temporary, so the file is closed before
// the permissions are set and before anyone starts it; Linux refuses to execute a file that is
// still open for writing.
void write_tool(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// Waits for a file the child writes as it ends; a child that never does fails the test instead
// of hanging it.
bool appears(const fs::path& path) {
    // At most 1000 checks with 10 ms sleeps between them, so a missing file costs about ten
    // seconds before the answer is false.
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Runs the real process runner against two separate folders: tools_ holds the scripts the runner
// may start, work_ holds the files through which a test and its script signal each other.
class RealTools : public ::testing::Test {
protected:
    RealTools() {
        platform::ProcessRunnerConfig config;
        config.tools_dir = tools_.path();
        runner_ = platform::make_process_runner(config);
    }

    // A shutdown that writes its arguments one per line, then waits until the test lets it end.
    void holding_shutdown(int exit_code) {
        // The arguments are written under a .tmp name and then renamed, so once args_file() exists
        // it is complete and a test cannot read half of it. The script then polls for the release
        // file every 20 ms and creates the done file just before it exits with the given code.
        write_tool(tools_.path() / "shutdown.exe", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                       args_file().string() +
                                                       ".tmp'\n"
                                                       "mv '" +
                                                       args_file().string() + ".tmp' '" + args_file().string() +
                                                       "'\n"
                                                       "while [ ! -e '" +
                                                       release_file().string() +
                                                       "' ]; do sleep 0.02; done\n"
                                                       "touch '" +
                                                       done_file().string() +
                                                       "'\n"
                                                       "exit " +
                                                       std::to_string(exit_code) + "\n");
    }
    fs::path args_file() const { return work_.path() / "args"; }
    fs::path release_file() const { return work_.path() / "release"; }
    fs::path done_file() const { return work_.path() / "done"; }
    // Must run between two uses of holding_shutdown's script: a leftover release file would let
    // the next tool end at once, and leftover args would be taken for the new ones. Removing a
    // file that does not exist is no error.
    void reset_files() {
        for (const auto& f : {args_file(), release_file(), done_file()}) fs::remove(f);
    }

    TempDir tools_;
    TempDir work_;
    // Declared after the folders, so it is destroyed before they are.
    std::unique_ptr<platform::ProcessRunner> runner_;
};

TEST_F(RealTools, ActionsThatDoNotWaitReturnWhileShutdownStillRuns) {
    struct Case {
        const char* name;
        ActionOutcome (*action)(platform::ProcessRunner&);
        std::string args;
    };
    const std::vector<Case> cases = {
        {"restart", restart_system, "/r\n/t\n5\n/c\nOrvane Davov: Restarting to apply optimizations\n"},
        {"shutdown", shutdown_system, "/s\n/t\n5\n/c\nOrvane Davov: Shutting down\n"},
        {"safe mode", restart_safe_mode, "/r\n/o\n/t\n5\n/c\nOrvane Davov: Restarting to Safe Mode options\n"},
    };
    // One script serves all three cases, since it records whatever arguments it is given.
    holding_shutdown(0);
    for (const auto& c : cases) {
        reset_files();
        // The release file is created only after this call has returned, so an action that waited
        // for the tool could not get past this line with the done file still missing.
        ASSERT_TRUE(c.action(*runner_)) << c.name;
        // Returned, yet the tool has not been let go.
        EXPECT_FALSE(fs::exists(done_file())) << c.name;
        // The tool runs on its own by now and may not have written yet, hence the polling before
        // the read.
        ASSERT_TRUE(appears(args_file())) << c.name;
        EXPECT_EQ(read_file(args_file()), c.args) << c.name;
        std::ofstream(release_file()).close();
        // Waiting here keeps the cases apart. If the next reset_files() removed the release file
        // before this script had seen it, the script would go on looping.
        ASSERT_TRUE(appears(done_file())) << c.name;
    }
}

TEST_F(RealTools, FirmwareRestartWaitsAndReportsTheExitCode) {
    holding_shutdown(1);
    // Let go in advance, because restart_to_bios waits for the tool and the script would otherwise
    // never reach its exit.
    std::ofstream(release_file()).close();
    EXPECT_EQ(restart_to_bios(*runner_), ActionOutcome(std::unexpected("Restart to BIOS not supported here (exit 1)")));
    // No polling is needed here: the action returns after the tool has ended, so both files are
    // already there.
    EXPECT_TRUE(fs::exists(done_file()));
    EXPECT_EQ(read_file(args_file()), "/r\n/fw\n/t\n5\n/c\nOrvane Davov: Restarting to BIOS/UEFI setup\n");
}

// The tools folder stays empty. One action that does not wait and one that does are tried, and
// each puts its own prefix before the same reason.
TEST_F(RealTools, WithoutTheToolEveryActionSaysWhy) {
    EXPECT_EQ(
        restart_system(*runner_),
        ActionOutcome(std::unexpected("Failed to initiate restart: shutdown.exe is not available on this system")));
    EXPECT_EQ(
        restart_to_bios(*runner_),
        ActionOutcome(std::unexpected("Failed to restart to BIOS: shutdown.exe is not available on this system")));
}

TEST_F(RealTools, OneScanReadsTheStandInTools) {
    // Answers only when the first argument is /enum; any other call gives exit code 9 and no
    // output. The lines end in CR LF as on Windows.
    write_tool(tools_.path() / "bcdedit.exe",
               "[ \"$1\" = /enum ] || exit 9\n"
               "printf 'identifier              {current}\\r\\nuseplatformclock        Yes\\r\\n"
               "disabledynamictick      Yes\\r\\n'\n");
    // The third argument names the setting, as in "behavior query DisableDeleteNotify", so one
    // script answers both queries. The match is case-sensitive, and an unknown name prints nothing
    // but still exits with 0.
    write_tool(tools_.path() / "fsutil.exe",
               "case \"$3\" in\n"
               "  DisableDeleteNotify) printf 'NTFS DisableDeleteNotify = 0  (Allowed)\\r\\n' ;;\n"
               "  disablelastaccess) printf 'DisableLastAccess = 1  (User Managed, Enabled)\\r\\n' ;;\n"
               "esac\n");
    // The loop leaves the last argument in $last, and only one containing PNP0103 gets "Error" on
    // standard output. Every call also writes to standard error and exits with 1, so the scan has
    // to cope with a tool that fails even while it prints an answer.
    write_tool(tools_.path() / "powershell.exe",
               "for a in \"$@\"; do last=\"$a\"; done\n"
               "case \"$last\" in *PNP0103*) printf 'Error\\r\\n' ;; esac\n"
               "printf 'to stderr' >&2\nexit 1\n");
    platform::FakeRegistry registry;
    platform::FakeEnvironment environment;
    StatusSources sources;
    sources.drive_is_ssd = [] { return true; };
    const auto keys = get_optimizations_status(StatusContext{registry, *runner_, environment, std::move(sources)});
    // at() throws on a missing key, so a key the scan left out fails the test instead of passing
    // as false.
    EXPECT_FALSE(keys.at("g1"));
    EXPECT_TRUE(keys.at("sys8"));
    EXPECT_TRUE(keys.at("s6"));
    EXPECT_TRUE(keys.at("st5"));
    EXPECT_TRUE(keys.at("sm_p5"));

    // Asks the same fsutil script directly: a 0 for DisableDeleteNotify together with a
    // solid-state drive counts as TRIM enabled.
    const auto trim = get_trim_status(*runner_, [] { return true; });
    EXPECT_TRUE(trim.trim_enabled);
}

}  // namespace
}  // namespace od::tweaks
