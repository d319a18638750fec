// The maintenance tools with real children and real folders: stand-ins for PowerShell and
// schtasks in a tools folder, and the cleanup stand-in on a temporary tree.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "maintenance/system_tools.h"
#include "platform/file_fixture.h"
#include "platform/process.h"
#include "records/json_value.h"

namespace od::maintenance {
namespace {

namespace fs = std::filesystem;
using platform::file_fixture::read_file;
using platform::file_fixture::TempDir;

// Runs the maintenance tools against real child processes and real files. For the process tests,
// small shell scripts are written into a temporary folder under the names of the Windows tools,
// and a runner built on that folder starts them. The scripts and the test share state through
// files there, which lets a script wait for the test or remember a change. The cleanup tests use a
// StandIn, a temporary tree laid out like a Windows drive: they plant files, ask for sizes, run a
// cleanup and look at what is left. Files are written by a helper that makes missing parent
// folders and replaces old content.
void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The shebang line and the owner's execute permission let the runner start the file like a
// program. The name must be the one that the tested code asks for, without an extension.
void write_tool(const fs::path& dir, const std::string& name, const std::string& script) {
    write_file(dir / name, "#!/bin/sh\n" + script);
    fs::permissions(dir / name, fs::perms::owner_all);
}

std::unique_ptr<platform::ProcessRunner> runner_for(const fs::path& tools) {
    return platform::make_process_runner({tools, {}});
}

// ---- Repair tools: the output as it arrives ----------------------------------------------------

// The child holds back its last line until the test has seen the first event: lines reach the
// page while the tool still runs, not when it ends.
TEST(SystemToolsProcesses, RepairOutputStreamsLineByLine) {
    TempDir tools;
    const fs::path seen = tools.path() / "seen";
    // The 4,000,000 bytes on stderr are far more than a pipe normally holds, so a runner that left
    // such a pipe unread would block the child before its first line. The wait loop gives up after
    // 100 rounds of 0.05 seconds, about five seconds. It then prints an extra line, which shows up
    // as an unexpected event instead of hanging the test.
    write_tool(tools.path(), "powershell",
               "head -c 4000000 /dev/zero >&2\n"
               "printf 'Deployment Image Servicing and Management tool\\r\\n'\n"
               "i=0; while [ ! -e '" +
                   seen.string() +
                   "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
                   "[ -e '" +
                   seen.string() +
                   "' ] || printf 'nobody listened\\n'\n"
                   "printf '\\r\\n   \\r\\n\\t\\n'\n"
                   "printf '[==                          5.0%%                          ]\\r\\n'\n"
                   "printf '\\377\\376 not UTF-8\\r\\n'\n"
                   "sleep 0.05\n"
                   "printf 'Verification 45  %% complete.\\r\\n'\n"
                   "printf '[=========================100.0%%=========================]\\r\\n'\n"
                   "printf 'The restore operation completed successfully.'\n"
                   "exit 3\n");
    auto runner = runner_for(tools.path());
    std::vector<std::string> events;
    // The payload is JSON text, so lines arrive in quotes and percentages as bare numbers.
    // Creating the seen file is what releases the waiting child; later events just write it again.
    auto reply = run_maintenance(*runner, "dism", [&](std::string_view name, const std::string& payload) {
        events.push_back(std::string(name) + " " + payload);
        std::ofstream(seen) << "x";
    });
    // The script ends with exit code 3, and the reply is still the completion message.
    EXPECT_EQ(reply, std::string("DISM repair completed."));
    // The blank lines and the line that is not UTF-8 produce no event. Both progress forms, the
    // bar and "45  % complete", become numbers with one decimal. The last line has no line end and
    // must still be delivered when the output closes.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "maintenance-output \"Deployment Image Servicing and Management tool\"",
                          "dism-progress 5.0",
                          "dism-progress 45.0",
                          "dism-progress 100.0",
                          "maintenance-output \"The restore operation completed successfully.\"",
                      }));
}

TEST(SystemToolsProcesses, ToolsOutsideTheToolsFolderAreNotAvailable) {
    TempDir tools;
    // The folder stays empty, so the runner finds none of the tools. Each call has to return an
    // error that says so.
    auto runner = runner_for(tools.path());
    auto none = [](std::string_view, const std::string&) {};
    for (std::string_view tool : {"dism", "sfc", "chkdsk", "reliability"}) {
        auto reply = run_maintenance(*runner, tool, none);
        ASSERT_FALSE(reply) << tool;
        EXPECT_NE(reply.error().find("not available on this system"), std::string::npos) << reply.error();
    }
    EXPECT_FALSE(get_scheduled_tasks(*runner));
    EXPECT_FALSE(analyze_drive_fragmentation(*runner, "C"));
}

// ---- Scheduled tasks: schtasks changes what the listing shows ----------------------------------

TEST(SystemToolsProcesses, TaskSwitchIsConfirmedByTheListing) {
    TempDir tools;
    const fs::path state = tools.path() / "tasks";
    // Each line is a name, a space and a state. The final line end matters: the shell's read
    // reports failure on an unfinished last line, and the listing loop would drop that task.
    write_file(state, "Updater Ready\nStubborn Ready\n");
    // The listing prints the state file as the task list.
    write_tool(tools.path(), "powershell",
               "printf '['; sep=''\n"
               "while read name st; do printf '%s{\"name\":\"%s\",\"path\":\"\\\\\\\\\",\"state\":\"%s\"}' \"$sep\" "
               "\"$name\" \"$st\"; sep=','; done < '" +
                   state.string() + "'\nprintf ']'\n");
    // schtasks /change /TN \Name /ENABLE|/DISABLE; the stubborn task keeps its state.
    write_tool(tools.path(), "schtasks",
               "name=${3#\\\\}\n"
               "grep -q \"^$name \" '" +
                   state.string() +
                   "' || { echo 'ERROR: The system cannot find the file specified.'; exit 1; }\n"
                   "[ \"$name\" = Stubborn ] && exit 0\n"
                   "[ \"$4\" = /ENABLE ] && new=Ready || new=Disabled\n"
                   "sed -i \"s/^$name .*/$name $new/\" '" +
                   state.string() + "'\n");
    auto runner = runner_for(tools.path());
    auto listed = get_scheduled_tasks(*runner);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed,
              (std::vector<std::vector<std::string>>{{"Updater", "\\", "Ready"}, {"Stubborn", "\\", "Ready"}}));

    EXPECT_TRUE(set_scheduled_task_status(*runner, "Updater", "\\", false));
    // Reads the file itself, to show that the switch went through schtasks and left the other
    // task's line alone.
    EXPECT_EQ(read_file(state), "Updater Disabled\nStubborn Ready\n");
    EXPECT_TRUE(set_scheduled_task_status(*runner, "Updater", "\\", true));
    // The exit code is 0 here, so the failure can only come from listing the tasks again and
    // finding the old state.
    EXPECT_EQ(set_scheduled_task_status(*runner, "Stubborn", "\\", false),
              std::unexpected(std::string("Windows did not retain the requested task state")));
    EXPECT_EQ(set_scheduled_task_status(*runner, "Gone", "\\", false),
              std::unexpected(std::string("schtasks failed: ERROR: The system cannot find the file specified.")));
    // The listing knows Updater under a single backslash only. Under another path the right name
    // is not enough, and the task counts as gone.
    EXPECT_EQ(set_scheduled_task_status(*runner, "Updater", "\\\\", false),
              std::unexpected(std::string("Scheduled task no longer exists")));
}

// ---- The cleanup stand-in on a real tree --------------------------------------------------------

struct StandIn {
    TempDir dir;
    fs::path root = dir.path() / "windows-stand-in";
    std::unique_ptr<CleanupBackend> cleanup = make_stand_in_cleanup(root);

    // A failed report is recorded with EXPECT because the ASSERT macros need a function that
    // returns void. The caller then gets an empty map, where looking up a key with [] gives an
    // empty string and fails the comparison.
    std::map<std::string, std::string> sizes() {
        auto report = get_cleanup_sizes(*cleanup);
        EXPECT_TRUE(report) << report.error();
        return report.value_or(std::map<std::string, std::string>{});
    }
    // Warnings are part of the returned text. A real error makes value() throw, which ends the
    // test as a failure.
    std::string run(std::vector<std::string> options) { return run_smart_cleanup(*cleanup, options).value(); }
};

TEST(SystemToolsStandIn, FoldersAreMadeOnFirstUseAndEstimatesFollowTheRules) {
    StandIn s;
    auto empty = s.sizes();
    for (const char* folder :
         {"Windows", "Temp", "LocalAppData", "AppData", "ProgramData", "Program Files", "Program Files (x86)"}) {
        EXPECT_TRUE(fs::is_directory(s.root / folder)) << folder;
    }
    EXPECT_EQ(empty.size(), 16u);
    // These options can be cleaned but have no estimate, so the key itself must be absent. Asking
    // with count avoids the entry that [] would insert.
    for (const char* absent : {"recycle_bin", "event_logs", "dns_cache", "old_installers"})
        EXPECT_FALSE(empty.count(absent)) << absent;
    EXPECT_EQ(empty["browser"], "0 B");
    EXPECT_EQ(empty["empty_folders"], "0");

    // The estimate adds up Temp and Windows/Temp, hidden files included: 1000 + 24 is exactly
    // 1024.
    write_file(s.root / "Temp/a.bin", std::string(1000, 'a'));
    write_file(s.root / "Windows/Temp/.hidden", std::string(24, 'h'));
    EXPECT_EQ(s.sizes()["temp"], "0 B");  // 1024 bytes: not above 1 KB
    // One byte more gives 1025, which is above the limit and is shown as 1025 / 1024, rounded to
    // 1.00 KB.
    write_file(s.root / "Windows/Temp/.hidden", std::string(25, 'h'));
    EXPECT_EQ(s.sizes()["temp"], "1.00 KB");

    // The short rule has no GB step; a hidden or non-matching file is not a thumbnail cache.
    const fs::path explorer = s.root / "LocalAppData/Microsoft/Windows/Explorer";
    write_file(explorer / "thumbcache_256.db", "");
    // Growing an empty file with truncate gives it a size of 2 GiB without writing that much data.
    // Divided by 1,048,576 this is 2048, shown in MB with a thousands separator.
    ASSERT_EQ(::truncate((explorer / "thumbcache_256.db").c_str(), 2147483648LL), 0);
    write_file(explorer / "iconcache_16.db", std::string(5000, 'i'));
    write_file(explorer / "THUMBCACHE_idx.DB", std::string(100, 't'));
    EXPECT_EQ(s.sizes()["thumbnails"], "2,048.00 MB");

    // Only the cache2 file counts: 3000 / 1024 is 2.93. With places.sqlite included it would be
    // 12000 bytes, or 11.72 KB.
    write_file(s.root / "AppData/Mozilla/Firefox/Profiles/abc.default/cache2/entries/1", std::string(3000, 'f'));
    write_file(s.root / "AppData/Mozilla/Firefox/Profiles/abc.default/places.sqlite", std::string(9000, 'p'));
    EXPECT_EQ(s.sizes()["browser"], "2.93 KB");

    write_file(s.root / "Windows/inf/setupapi.dev.log", std::string(2048, 'l'));
    write_file(s.root / "Windows/inf/machine.inf", std::string(9000, 'i'));
    EXPECT_EQ(s.sizes()["log_files"], "2.00 KB");
}

TEST(SystemToolsStandIn, EmptyFoldersAreCountedAndRemovedBelowTheRoots) {
    StandIn s;
    s.sizes();
    fs::create_directories(s.root / "Temp/e1");
    fs::create_directories(s.root / "Temp/.e2");
    fs::create_directories(s.root / "Temp/p/q");
    write_file(s.root / "Temp/keep/file.txt", "x");
    EXPECT_EQ(s.sizes()["empty_folders"], "3");  // e1, .e2 and q; p holds q
    // Once q is gone, p is empty as well and goes in the same run, although the estimate did not
    // count it. Temp stays because it is a root.
    EXPECT_EQ(s.run({"empty_folders"}), "Cleanup completed successfully.");
    EXPECT_TRUE(fs::is_directory(s.root / "Temp"));
    for (const char* gone : {"Temp/e1", "Temp/.e2", "Temp/p"}) EXPECT_FALSE(fs::exists(s.root / gone)) << gone;
    EXPECT_TRUE(fs::exists(s.root / "Temp/keep/file.txt"));
    EXPECT_EQ(s.sizes()["empty_folders"], "0");
}

TEST(SystemToolsStandIn, CleanupFollowsPatternsAndNeverALink) {
    StandIn s;
    // This first call makes the folders. create_directory_symlink does not create parents, so Temp
    // and Windows must be there before the links are placed.
    s.sizes();
    TempDir outside;
    write_file(outside.path() / "precious/data.bin", std::string(1 << 20, 'd'));
    fs::create_directory_symlink(outside.path() / "precious", s.root / "Temp/link");
    fs::create_directory_symlink(outside.path() / "precious", s.root / "Windows/Prefetch");
    write_file(s.root / "Temp/sub/.hidden/x", "hidden");
    write_file(s.root / "Temp/top.tmp", "t");
    write_file(s.root / "Windows/inf/setupapi.dev.log", "log");
    write_file(s.root / "Windows/inf/machine.inf", "inf");
    write_file(s.root / "Windows/Logs/CBS/CBS.log", "cbs");
    write_file(s.root / "Windows/Panther/setupact.log", "act");
    // A folder whose name ends like a log file, with something inside, to see whether the pattern
    // reaches beyond plain files.
    fs::create_directories(s.root / "Windows/Panther/sub.log/inner");

    EXPECT_EQ(s.sizes()["temp"], "0 B");  // the link's target is not counted
    EXPECT_EQ(s.sizes()["prefetch"], "0 B");
    EXPECT_EQ(s.run({"temp", "log_files", "prefetch"}), "Cleanup completed successfully.");
    // The link itself is removed along with the rest, while the file behind it must keep its full
    // 1 MiB, as the next line checks.
    EXPECT_TRUE(fs::is_empty(s.root / "Temp"));
    EXPECT_EQ(fs::file_size(outside.path() / "precious/data.bin"), 1u << 20);
    EXPECT_TRUE(fs::is_symlink(s.root / "Windows/Prefetch"));  // a link as Prefetch is not entered
    EXPECT_FALSE(fs::exists(s.root / "Windows/inf/setupapi.dev.log"));
    EXPECT_TRUE(fs::exists(s.root / "Windows/inf/machine.inf"));
    // Everything below Logs goes but the folder stays. is_empty throws for a path that does not
    // exist, so this also proves that Logs is still there.
    EXPECT_TRUE(fs::is_empty(s.root / "Windows/Logs"));
    EXPECT_FALSE(fs::exists(s.root / "Windows/Panther/setupact.log"));
    EXPECT_TRUE(fs::exists(s.root / "Windows/Panther/sub.log/inner"));  // no -Recurse there

    write_file(s.root / "Windows/MEMORY.DMP", "dump");
    write_file(s.root / "Windows/Minidump/1.dmp", "dump");
    write_file(s.root / "Windows/Installer/$PatchCache$/Managed/x.msp", "patch");
    write_file(s.root / "Program Files (x86)/Steam/appcache/httpcache/a", "http");
    write_file(s.root / "Program Files/Steam/appcache/httpcache/b", "http");
    // Crash dumps cover a single file and the contents of a folder, and the last option has to
    // reach both program folders. The emptied folders themselves must remain.
    EXPECT_EQ(s.run({"crash_dumps", "old_installers", "steam_cache"}), "Cleanup completed successfully.");
    EXPECT_FALSE(fs::exists(s.root / "Windows/MEMORY.DMP"));
    EXPECT_TRUE(fs::is_empty(s.root / "Windows/Minidump"));
    EXPECT_TRUE(fs::is_empty(s.root / "Windows/Installer/$PatchCache$"));
    EXPECT_TRUE(fs::is_empty(s.root / "Program Files (x86)/Steam/appcache/httpcache"));
    EXPECT_TRUE(fs::is_empty(s.root / "Program Files/Steam/appcache/httpcache"));
}

TEST(SystemToolsStandIn, ATreeTooDeepToOpenIsReportedNeverSilentlySkipped) {
    StandIn s;
    s.sizes();
    // Deeper than the walk goes, and past the descriptors this process may open.
    fs::path deep = s.root / "Temp";
    // At 120 levels, a walk that holds one descriptor open per folder cannot reach the bottom
    // under the limit of 48 set below. The tree is built first, while the normal limit still
    // applies.
    for (int level = 0; level < 120; ++level) deep /= "d";
    write_file(deep / "kept.tmp", "x");
    write_file(s.root / "Temp/shallow/gone.tmp", "x");
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without special rights.
    low.rlim_cur = 48;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const std::vector<std::string> temp{"temp"};
    // The limit holds for the whole process, so it is put back before the answer is checked. A
    // failed ASSERT leaves the test at once and would otherwise pass the low limit on to later
    // tests.
    auto answer = run_smart_cleanup(*s.cleanup, temp);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->starts_with("Cleanup ran with some warnings: ")) << *answer;
    EXPECT_NE(answer->find(" too deep or could not be opened and kept everything in it"), std::string::npos) << *answer;
    EXPECT_TRUE(fs::exists(deep / "kept.tmp"));
    // The part that could not be opened does not stop the run: its shallow neighbour is still
    // removed.
    EXPECT_FALSE(fs::exists(s.root / "Temp/shallow"));
}

TEST(SystemToolsStandIn, WhatHasNoCounterpartIsAWarning) {
    StandIn s;
    write_file(s.root / "Windows/SoftwareDistribution/Download/u.cab", "cab");
    // The warnings follow the order of the options, and each ends with a line break. For
    // update_cache only the service step is missing, so the downloaded file is still deleted.
    EXPECT_EQ(s.run({"recycle_bin", "update_cache", "dns_cache"}),
              "Cleanup ran with some warnings: Emptying the Recycle Bin is not available on this system\n"
              "Stopping and starting the wuauserv service is not available on this system\n"
              "Flushing the DNS cache is not available on this system\n");
    EXPECT_FALSE(fs::exists(s.root / "Windows/SoftwareDistribution/Download/u.cab"));
}

}  // namespace
}  // namespace od::maintenance
