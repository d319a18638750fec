// Real children and files on the Linux stand-ins: PowerShell and reg stand-ins in a tools folder
// started by the real runner, start-up folder files moved to a freedesktop trash, and file times
// set with utimensat read back through the metadata facility.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "maintenance/autoruns.h"
#include "maintenance/startup_apps.h"
#include "maintenance/startup_collector.h"
#include "platform/linux/files_linux.h"
#include "backups/backup_services.h"
#include "startup_fixture.h"

namespace od::maintenance {
namespace {

using testing::names_in;
using testing::slurp;
using testing::spit;

// Each argument is logged on its own line before the parsing loop shifts them away. The path after
// `-ResultsFile` picks the reply: one containing `orvane_startup_setup` gets the collector's
// status object, any other gets a one-entry autorun list. `printf` halves the four backslashes to
// two, which JSON then reads as one, giving `S\Tool.lnk`.
constexpr const char* kPowerShell = R"SH(#!/bin/sh
out=""; res=""
for a in "$@"; do echo "$a" >> "$(dirname "$0")/powershell.log"; done
while [ $# -gt 0 ]; do
  case "$1" in
    -ResultsFile) res="$2"; shift ;;
    -OutFile) out="$2"; shift ;;
  esac
  shift
done
if [ -n "$out" ]; then printf '{"ok":true,"error":""}' > "$out"; fi
case "$res" in
  "") ;;
  *orvane_startup_setup*) printf '{"enabled":true,"ready":true,"error":null}' > "$res" ;;
  *) printf '[{"id":"Startup (user)|Tool.lnk","origin":"Startup (user)","kind":"folder","originPath":"S","hive":"","name":"Tool.lnk","command":"S\\\\Tool.lnk","exePath":"","publisher":"","exists":true,"status":"enabled"}]' > "$res" ;;
esac
exit 0
)SH";

constexpr const char* kReg = R"SH(#!/bin/sh
echo "$*" >> "$(dirname "$0")/reg.log"
if [ "$1" = "export" ]; then printf 'Windows Registry Editor Version 5.00\r\n' > "$3"; fi
exit 0
)SH";

// Member order matters: `tools` and `temp` are built from `dir`, so `dir` must be declared first,
// and it is also destroyed last, after the runner.
struct Tools {
    platform::file_fixture::TempDir dir;
    std::filesystem::path tools = dir.path() / "tools";
    std::filesystem::path temp = dir.path() / "tmp";
    std::unique_ptr<platform::ProcessRunner> runner;

    Tools() {
        std::filesystem::create_directories(temp);
        spit(tools / "powershell.exe", kPowerShell);
        spit(tools / "reg.exe", kReg);
        for (const char* name : {"powershell.exe", "reg.exe"}) {
            std::filesystem::permissions(tools / name, std::filesystem::perms::owner_all);
        }
        runner = platform::make_process_runner({tools, {}});
    }
    // The returned maker captures `this`, so it must not outlive the `Tools` object, nor may that
    // object be moved while a context holds the maker.
    PrivateDirMaker private_dir() {
        return [this](std::string_view stem) { return platform::PrivateDir::create_in(temp, stem); };
    }
};

TEST(StartupProcesses, ScanActionAndDeleteThroughTheRealRunner) {
    Tools t;
    platform::FakeEnvironment environment;
    platform::FakeFolders folders(t.dir.path() / "known");
    const auto startup = t.dir.path() / "Startup";
    folders.set(platform::KnownFolder::startup, startup);
    auto trash = platform::make_xdg_trash(t.dir.path() / "Trash");
    auto files = platform::default_file_metadata();
    AutorunsContext context{*t.runner,
                            environment,
                            folders,
                            *trash,
                            *files,
                            t.private_dir(),
                            [] { return std::chrono::system_clock::now(); },
                            {}};

    auto list = scan_autoruns(context);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "Tool.lnk");

    spit(startup / "Tool.lnk", "shortcut");
    AutorunEntry entry = testing::folder_entry(platform::path_to_utf8(startup / "Tool.lnk"));
    ASSERT_TRUE(set_autorun_state(context, entry, false));
    // An empty temp folder shows that the private folders made for the scan and the state change
    // were removed again.
    EXPECT_TRUE(names_in(t.temp).empty());

    AutorunEntry value = testing::hkcu_run("Updater");
    const auto [deleted, failed] = delete_autoruns(context, {value, entry});
    // `failed.at(0)` is evaluated only when the expectation fails, so it does not throw on the
    // empty list.
    EXPECT_TRUE(failed.empty()) << failed.at(0);
    // Results keep the input order; the registry value is reported as `HKCU\Run|Updater`, the
    // folder entry by its command.
    EXPECT_EQ(deleted, (std::vector<std::string>{"HKCU\\Run|Updater", entry.command}));
    EXPECT_FALSE(std::filesystem::exists(startup / "Tool.lnk"));
    EXPECT_EQ(names_in(t.dir.path() / "Trash" / "files"), std::vector<std::string>{"Tool.lnk"});
    const std::string reg_log = slurp(t.tools / "reg.log");
    EXPECT_NE(reg_log.find("delete HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run /v Updater /f"),
              std::string::npos)
        << reg_log;
}

TEST(StartupProcesses, WithoutToolsEveryScriptIsUnavailable) {
    platform::file_fixture::TempDir dir;
    // With no tools folder configured, `powershell.exe` cannot be resolved, and the scan must
    // return an error rather than an empty list, which would look like a machine with no autoruns.
    auto runner = platform::make_process_runner({});
    platform::FakeEnvironment environment;
    platform::FakeFolders folders(dir.path());
    platform::FakeRecycleBin bin;
    platform::FakeFileMetadata files;
    AutorunsContext context{*runner,
                            environment,
                            folders,
                            bin,
                            files,
                            [&](std::string_view stem) { return platform::PrivateDir::create_in(dir.path(), stem); },
                            [] { return std::chrono::system_clock::now(); },
                            {}};
    const auto scanned = scan_autoruns(context);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error(), "autorun scan failed to run: powershell.exe is not available on this system");
    auto apps = get_startup_apps(*runner);
    ASSERT_FALSE(apps);
    EXPECT_NE(apps.error().find("not available"), std::string::npos) << apps.error();
}

TEST(StartupProcesses, CollectorFilesAndFileTimesOnDisk) {
    Tools t;
    const auto local = t.dir.path() / "local";
    platform::FakeEnvironment environment({{"LOCALAPPDATA", platform::path_to_utf8(local)}});
    auto files = platform::default_file_metadata();
    const auto old_exe = t.dir.path() / "old.exe";
    const auto new_exe = t.dir.path() / "new.exe";
    spit(old_exe, "x");
    spit(new_exe, "y");
    // Index 0 is the access time, left alone by `UTIME_OMIT`; index 1 is the write time. Here that
    // is 100 seconds before 1970, to exercise negative times.
    const struct timespec before[2] = {{0, UTIME_OMIT}, {-100, 0}};
    const struct timespec after[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old_exe.c_str(), before, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, new_exe.c_str(), after, 0), 0);
    auto meta = files->metadata(old_exe);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->last_write_seconds, -100);
    EXPECT_FALSE(meta->is_directory);
    EXPECT_EQ(meta->size, 1u);
    EXPECT_TRUE(files->metadata(t.dir.path())->is_directory);
    // A missing path must be told apart from other failures, hence the check on `not_found()` and
    // not just on the error.
    EXPECT_TRUE(files->metadata(t.dir.path() / "nothing").error().not_found());

    AutorunEntry a;
    a.id = "a";
    a.exists = true;
    a.status = "enabled";
    a.exe_path = platform::path_to_utf8(old_exe);
    AutorunEntry b = a;
    b.id = "b";
    b.exe_path = platform::path_to_utf8(new_exe);
    const auto items = collector_entry_items(*files, {a, b});
    ASSERT_EQ(items.size(), 2u);
    // A write time before 1970 gives an empty string, not a tick count, and the item itself is
    // still kept.
    EXPECT_EQ(items[0].write_ticks, "");
    // Ticks are 100 ns units since 1601: (1700000000 + 11644473600) * 10000000 + 1234567. The last
    // two digits of the 123456789 ns are cut off, so a loss of sub-second precision would show
    // here.
    EXPECT_EQ(items[1].write_ticks, "133444736001234567");

    CollectorLock lock;
    CollectorContext context{*t.runner, environment, *files, t.private_dir(),
                             [] { return platform::current_exe_path(); }};
    auto status = set_startup_collection_enabled(lock, context, std::vector{a, b}, std::nullopt);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (CollectorStatus{true, true, std::nullopt}));
    const auto root = local / "OrvaneZuzud" / "startup-cpu";
    // The full listing is compared, so a leftover temporary file beside these four would fail the
    // test.
    EXPECT_EQ(names_in(root),
              (std::vector<std::string>{"collector.ps1", "entries.json", "settings.json", "status.json"}));
    // This call gets only the environment, with no runner, so it must reach the same status
    // without starting PowerShell again.
    EXPECT_EQ(get_startup_collection_status(environment), *status);
    EXPECT_TRUE(names_in(t.temp).empty());
    const std::string args = slurp(t.tools / "powershell.log");
    // One argument per log line means this match proves `-Enabled` and `1` were passed as
    // separate, adjacent arguments; the closing newline rules out a longer value such as `10`.
    EXPECT_NE(args.find("-Enabled\n1\n"), std::string::npos) << args;
}

}  // namespace
}  // namespace od::maintenance
