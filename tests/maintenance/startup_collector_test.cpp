// The start-up CPU collector's files, its setup run through the scripted runner, the status
// reader and the collector lock.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "maintenance/startup_collector.h"
#include "startup_fixture.h"

namespace od::maintenance {
namespace {

using platform::FakeAnswer;
using testing::arg_after;
using testing::slurp;
using testing::spit;

// Scripts one run of the setup. When the fake runner takes the call, the effect writes the given
// text to the path that follows -ResultsFile, and the code under test then reads it there. The
// text need not be valid JSON, and a non-zero exit code still leaves the file behind.
FakeAnswer setup_writes(std::string result, int exit_code = 0) {
    FakeAnswer a = FakeAnswer::exit(exit_code);
    // The result is captured by value because the runner calls the effect long after this function
    // has returned.
    a.effect = [result](const platform::ProcessRequest& r) { spit(arg_after(r.args, "-ResultsFile"), result); };
    return a;
}

// One start-up collector on fakes, with its files in a folder of its own. The temporary folder
// must stay the first member, since the paths and the environment below are built from it in
// declaration order.
struct CollectorFixture {
    platform::file_fixture::TempDir dir;
    std::filesystem::path temp = dir.path() / "tmp";
    // The place where the code under test is expected to put its files. It follows from
    // LOCALAPPDATA below, so both have to name the same "local" folder.
    std::filesystem::path root = dir.path() / "local" / "OrvaneZuzud" / "startup-cpu";
    platform::FakeProcessRunner runner;
    platform::FakeEnvironment environment{{{"LOCALAPPDATA", platform::path_to_utf8(dir.path() / "local")}}};
    platform::FakeFileMetadata files;
    CollectorLock lock;

    // Creates only the folder for private script runs. The collector's root stays absent, so a
    // test can tell whether the call creates it.
    CollectorFixture() { std::filesystem::create_directories(temp); }

    // Builds a new context on each call, but its references and the first callback point into this
    // fixture, so the fixture has to outlive every context taken from it.
    CollectorContext context() {
        // Private folders are created under temp, where names_in can show whether a run removed
        // its own. The host path is a fixed text that turns up again in settings.json.
        return CollectorContext{
            runner, environment, files,
            [this](std::string_view stem) { return platform::PrivateDir::create_in(temp, stem); },
            [] { return std::expected<std::filesystem::path, platform::OsError>("C:\\App\\orvanesuite.exe"); }};
    }
};

// Makes an entry that the watch list accepts unless a caller spoils one property: a missing file,
// another status or an empty path.
AutorunEntry watched(std::string id, std::string exe, bool exists = true, std::string status = "enabled") {
    AutorunEntry e;
    e.id = std::move(id);
    // The command has to be built before exe is moved from on the next line.
    e.command = "\"" + exe + "\" /tray";
    e.exe_path = std::move(exe);
    e.exists = exists;
    e.status = std::move(status);
    return e;
}

// Follows a first call with no stored settings and no flag. It checks the four files, the exact
// command line, the removal of the private folder and what the status reader returns before and
// after.
TEST(Collector, FirstRefreshWritesEveryFileAndRunsTheSetup) {
    CollectorFixture f;
    f.runner.on(platform::program_is("powershell.exe"), setup_writes(R"({"ready":true,"enabled":true,"error":null})"));
    // The last two figures are seconds and nanoseconds since 1970. 100 ns is one Windows tick, so
    // writeTicks below ends in 1 instead of 0.
    f.files.set(platform::path_from_utf8("C:\\Apps\\Tool.exe"), platform::FileMetadata{10, false, false, 0, 100});
    EXPECT_EQ(get_startup_collection_status(f.environment),
              (CollectorStatus{true, false, "Startup CPU observation is not configured yet"}));

    // With neither a flag nor a settings file, observation counts as on, which is why the setup
    // receives "-Enabled 1".
    auto status = set_startup_collection_enabled(
        f.lock, f.context(), std::vector{watched("HKCU\\Run|Tool", "C:\\Apps\\Tool.exe")}, std::nullopt);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (CollectorStatus{true, true, std::nullopt}));
    EXPECT_EQ(slurp(f.root / "settings.json"), R"({"enabled":true,"hostExecutable":"C:\\App\\orvanesuite.exe"})");
    // The identity joins the id and the command with a bar and keeps their case, while the path is
    // lower-cased. The ticks are text because a number of 18 digits is above 2^53 and would lose
    // its last digits in a JSON reader that uses doubles.
    EXPECT_EQ(
        slurp(f.root / "entries.json"),
        R"([{"identity":"HKCU\\Run|Tool|\"C:\\Apps\\Tool.exe\" /tray","path":"c:\\apps\\tool.exe","writeTicks":"116444736000000001"}])");
    EXPECT_EQ(slurp(f.root / "collector.ps1"), collector_script());
    // The setup answered with "ready" first, yet the file starts with "enabled": the status is
    // parsed and written anew, not copied.
    EXPECT_EQ(slurp(f.root / "status.json"), R"({"enabled":true,"ready":true,"error":null})");

    const auto args = f.runner.invocations().at(0).request.args;
    // Five fixed switches, the script path and six root, result and flag arguments. This has to
    // stop the test on a mismatch, because the lines below index up to args[9].
    ASSERT_EQ(args.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"}));
    // The results path is not known beforehand, so args[9] is compared with itself here. The
    // folder check below is what pins it down.
    EXPECT_EQ(
        std::vector<std::string>(args.begin() + 6, args.end()),
        (std::vector<std::string>{"-Root", platform::path_to_utf8(f.root), "-ResultsFile", args[9], "-Enabled", "1"}));
    EXPECT_EQ(std::filesystem::path(args[5]).filename(), "orvane_startup_setup.ps1");
    // The script and its results share one private folder, so removing that folder clears both.
    EXPECT_EQ(std::filesystem::path(args[9]).parent_path(), std::filesystem::path(args[5]).parent_path());
    EXPECT_TRUE(testing::names_in(f.temp).empty());
    EXPECT_EQ(get_startup_collection_status(f.environment), (CollectorStatus{true, true, std::nullopt}));
}

// Shows which source decides whether observation is on, and that a setup that fails still gives a
// status. The call returns its own error only when it cannot get as far as the setup.
TEST(Collector, FlagResolutionAndSetupOutcomes) {
    struct Case {
        const char* what;
        std::optional<std::string> settings;  // settings.json before the call
        // A given flag wins over the stored one; nullopt keeps what is stored.
        std::optional<bool> flag;
        FakeAnswer answer;
        CollectorStatus status;
        const char* enabled_arg;
    };
    // Only a JSON boolean counts as a stored flag, so the text "false" and a broken file both fall
    // back to on. A result may be an object or an array, and a missing error reads as null. After
    // exit code 1 the results are ignored, and the status keeps the requested flag and a fixed
    // message. In the last case the closing brace is byte 16, where the parser notices that
    // "ready" is missing.
    const Case cases[] = {
        {"text false is not a flag",
         R"({"enabled":"false"})",
         std::nullopt,
         setup_writes(R"([true,true,null])"),
         {true, true, std::nullopt},
         "1"},
        {"stored off stays off",
         R"({"enabled":false,"hostExecutable":"x"})",
         std::nullopt,
         setup_writes(R"({"enabled":false,"ready":false})"),
         {false, false, std::nullopt},
         "0"},
        {"unreadable settings",
         "{",
         std::nullopt,
         setup_writes(R"({"enabled":true,"ready":true})"),
         {true, true, std::nullopt},
         "1"},
        {"command off",
         R"({"enabled":true})",
         false,
         setup_writes(R"({"enabled":false,"ready":false,"error":null})"),
         {false, false, std::nullopt},
         "0"},
        {"exit 1",
         std::nullopt,
         true,
         setup_writes("{}", 1),
         {true, false, "Could not configure startup CPU observation"},
         "1"},
        {"no start",
         std::nullopt,
         false,
         FakeAnswer::failure(platform::ProcessErrorKind::not_available, "powershell.exe is not available"),
         {false, false, "powershell.exe is not available"},
         "0"},
        {"bad result",
         std::nullopt,
         true,
         setup_writes(R"({"enabled":true})"),
         {true, false, "missing field `ready` at line 1 column 16"},
         "1"},
    };
    for (const auto& c : cases) {
        // A new fixture per case keeps settings, lock state and recorded calls from reaching the
        // next case.
        CollectorFixture f;
        if (c.settings) spit(f.root / "settings.json", *c.settings);
        f.runner.on(platform::program_is("powershell.exe"), c.answer);
        auto status = set_startup_collection_enabled(f.lock, f.context(), std::nullopt, c.flag);
        ASSERT_TRUE(status) << c.what << ": " << status.error();
        EXPECT_EQ(*status, c.status) << c.what;
        // The value of -Enabled is the last argument, so back() is enough.
        EXPECT_EQ(f.runner.invocations().at(0).request.args.back(), c.enabled_arg) << c.what;
        // Failures are stored as well, so a later read reports the same status as the call did.
        EXPECT_EQ(slurp(f.root / "status.json"), json::to_json(c.status)) << c.what;
        // No entry list was passed, and that leaves the watch list alone; it does not write an
        // empty one.
        EXPECT_FALSE(std::filesystem::exists(f.root / "entries.json")) << c.what;
        // The private folder goes away after failed runs too, including the one where the process
        // never started.
        EXPECT_TRUE(testing::names_in(f.temp).empty()) << c.what;
    }
}

// An unset, an empty and a relative LOCALAPPDATA are all refused with the same text, so no file
// can land relative to the working directory.
TEST(Collector, LocalDataMustBeAnAbsolutePath) {
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>("relative\\AppData")}) {
        CollectorFixture f;
        if (value) {
            ASSERT_TRUE(f.environment.set("LOCALAPPDATA", *value));
        } else {
            ASSERT_TRUE(f.environment.unset("LOCALAPPDATA"));
        }
        EXPECT_EQ(collector_root(f.environment), std::unexpected(std::string("Local application data is unavailable")));
        EXPECT_EQ(set_startup_collection_enabled(f.lock, f.context(), std::nullopt, true),
                  std::unexpected(std::string("Local application data is unavailable")));
        // The status reader has no error channel: without a usable folder it gives the same
        // default as before the first set-up.
        EXPECT_EQ(get_startup_collection_status(f.environment),
                  (CollectorStatus{true, false, "Startup CPU observation is not configured yet"}));
        // The refusal comes before PowerShell is started.
        EXPECT_TRUE(f.runner.invocations().empty());
    }
}

// Reads the two files in changing combinations. The steps build on one another, since each spit
// replaces one file and leaves the other as it was.
TEST(Collector, StatusReaderPrefersTheErrorFileWhileOn) {
    CollectorFixture f;
    spit(f.root / "status.json", R"({"enabled":false,"ready":false,"error":"old"})");
    spit(f.root / "collector-error.txt", "Could not find file 'entries.json'.");
    // While observation is off the error file is ignored, and the error stored in the status
    // stays.
    EXPECT_EQ(get_startup_collection_status(f.environment), (CollectorStatus{false, false, "old"}));
    spit(f.root / "status.json", R"({"enabled":true,"ready":true,"error":null})");
    EXPECT_EQ(get_startup_collection_status(f.environment),
              (CollectorStatus{true, true, "Could not find file 'entries.json'."}));
    // An empty error file still counts as an error, so the result holds an empty text and not
    // nullopt.
    spit(f.root / "collector-error.txt", "");
    EXPECT_EQ(get_startup_collection_status(f.environment), (CollectorStatus{true, true, ""}));
    // The byte 0xFF never occurs in UTF-8. Such an error file is dropped, and the null from
    // status.json shows again.
    spit(f.root / "collector-error.txt", "\xff");
    EXPECT_EQ(get_startup_collection_status(f.environment), (CollectorStatus{true, true, std::nullopt}));
    // Cut-off JSON gives the whole default status; the "enabled" that could still be read is not
    // used.
    spit(f.root / "status.json", R"({"enabled":true,"ready":tr)");
    EXPECT_EQ(get_startup_collection_status(f.environment),
              (CollectorStatus{true, false, "Startup CPU observation is not configured yet"}));
}

// Plants unsuitable files at the two names the reader opens. For collector-error.txt they count as
// no error file, and for status.json a link counts as no status.
TEST(Collector, StatusReaderTakesOnlyShortPlainFiles) {
    CollectorFixture f;
    spit(f.root / "status.json", R"({"enabled":true,"ready":true,"error":null})");
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> plant;
    };
    // A plain open of a pipe for reading waits for a writer, so a reader that did not check the
    // file type would hang this test. The long file has 65,537 bytes, one more than 64 KiB, and
    // would otherwise be valid text.
    const Case cases[] = {
        {"a pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to another file",
         [&f](const std::filesystem::path& p) {
             // The target holds readable text, so following the link would show up as the error
             // "secret".
             spit(f.dir.path() / "secret", "secret");
             std::filesystem::create_symlink(f.dir.path() / "secret", p);
         }},
        {"a long file", [](const std::filesystem::path& p) { spit(p, std::string((64u << 10) + 1, 'e')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case first, because mkfifo and create_symlink fail on an existing
        // name. remove takes away a link itself and not its target, and a name that does not exist
        // is no error.
        std::filesystem::remove(f.root / "collector-error.txt");
        c.plant(f.root / "collector-error.txt");
        EXPECT_EQ(get_startup_collection_status(f.environment), (CollectorStatus{true, true, std::nullopt}));
    }
    std::filesystem::remove(f.root / "collector-error.txt");
    // The same valid status is now reached through a link. Its contents have not changed, so the
    // default below can only come from the link.
    std::filesystem::rename(f.root / "status.json", f.dir.path() / "status.json");
    std::filesystem::create_symlink(f.dir.path() / "status.json", f.root / "status.json");
    EXPECT_EQ(get_startup_collection_status(f.environment),
              (CollectorStatus{true, false, "Startup CPU observation is not configured yet"}));
}

// Puts links at each level of the collector's path and checks that the call stops with an error
// naming the linked path, before it writes to the target or starts the setup.
TEST(Collector, ALinkedFolderOrFileIsNeverWrittenThrough) {
    struct Case {
        const char* what;
        std::function<void(CollectorFixture&, const std::filesystem::path&)> plant;
        std::string linked;  // the path the refusal names, relative to the fixture's folder
    };
    // Two cases link a folder and two link a file. A hard link is no symbolic link and has to be
    // recognised in another way, such as its link count.
    const Case cases[] = {
        {"a junction as the collector's folder",
         [](CollectorFixture& f, const std::filesystem::path& elsewhere) {
             // Only the parent is created, since the root's own name must be free for the link.
             std::filesystem::create_directories(f.root.parent_path());
             std::filesystem::create_directory_symlink(elsewhere, f.root);
         },
         "local/OrvaneZuzud/startup-cpu"},
        {"a junction as the data folder",
         [](CollectorFixture& f, const std::filesystem::path& elsewhere) {
             std::filesystem::create_directories(f.dir.path() / "local");
             std::filesystem::create_directory_symlink(elsewhere, f.root.parent_path());
         },
         "local/OrvaneZuzud"},
        {"the script linked to another file",
         [](CollectorFixture& f, const std::filesystem::path& elsewhere) {
             std::filesystem::create_directories(f.root);
             std::filesystem::create_symlink(elsewhere / "victim", f.root / "collector.ps1");
         },
         "local/OrvaneZuzud/startup-cpu/collector.ps1"},
        {"the settings with a second name",
         [](CollectorFixture& f, const std::filesystem::path& elsewhere) {
             std::filesystem::create_directories(f.root);
             std::filesystem::create_hard_link(elsewhere / "victim", f.root / "settings.json");
         },
         "local/OrvaneZuzud/startup-cpu/settings.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CollectorFixture f;
        const std::filesystem::path elsewhere = f.dir.path() / "elsewhere";
        std::filesystem::create_directories(elsewhere);
        // The file must exist before plant runs, because a hard link cannot be made to a missing
        // file.
        spit(elsewhere / "victim", "victim");
        c.plant(f, elsewhere);
        // The setup is scripted to succeed, so the failure below cannot come from the script run.
        f.runner.on(platform::program_is("powershell.exe"), setup_writes(R"({"ready":true,"enabled":true})"));
        auto status = set_startup_collection_enabled(f.lock, f.context(), std::nullopt, true);
        ASSERT_FALSE(status);
        // The space after the path makes sure that the whole path was named. Without it, a refusal
        // naming the data folder could also match a longer path below it.
        EXPECT_TRUE(status.error().starts_with((f.dir.path() / c.linked).string() + " ")) << status.error();
        EXPECT_EQ(slurp(elsewhere / "victim"), "victim");
        // Besides the unchanged text, no new file may appear: a write through the folder link
        // would leave settings.json or another file here.
        EXPECT_EQ(testing::names_in(elsewhere), std::vector<std::string>{"victim"});
        EXPECT_TRUE(f.runner.invocations().empty());
    }
}

// Checks which entries are watched, the limit of 512 and the conversion of file times to Windows
// ticks.
TEST(Collector, WatchListFiltersAndTicks) {
    platform::FakeFileMetadata files;
    files.set(platform::path_from_utf8("C:\\Old.exe"), platform::FileMetadata{1, false, false, -1, 999999999});
    files.set(platform::path_from_utf8("C:\\\xC3\x84pfel.exe"),
              platform::FileMetadata{1, false, false, 1700000000, 123456789});
    // Four of these seven drop out: the missing file, the disabled one, "Enabled" because the
    // status is compared with its case, and the empty path. An entry whose metadata cannot be read
    // stays, with empty ticks.
    std::vector<AutorunEntry> entries = {watched("a", "C:\\\xC3\x84pfel.exe"),
                                         watched("gone", "C:\\Gone.exe", false),
                                         watched("off", "C:\\x.exe", true, "disabled"),
                                         watched("cased", "C:\\x.exe", true, "Enabled"),
                                         watched("none", ""),
                                         watched("old", "C:\\Old.exe"),
                                         watched("missing", "C:\\Missing.exe")};
    // Three entries precede these, so n0 has index 3 and the last one kept, at index 511, is n508.
    for (int i = 0; i < 600; ++i) entries.push_back(watched("n" + std::to_string(i), "C:\\N.exe"));
    const auto items = collector_entry_items(files, entries);
    ASSERT_EQ(items.size(), 512u);
    // 1700000000 s are 17000000000000000 ticks; with the 116444736000000000 ticks from 1601 to
    // 1970 and 123456789 / 100 = 1234567 this gives the figure shown. Lower-casing also covers
    // letters outside ASCII: C3 84 becomes C3 A4.
    EXPECT_EQ(items[0],
              (CollectorEntry{"a|\"C:\\\xC3\x84pfel.exe\" /tray", "c:\\\xC3\xA4pfel.exe", "133444736001234567"}));
    EXPECT_EQ(items[1].identity.substr(0, 4), "old|");
    // A time before 1970 gives empty ticks, even at one second before with almost a full second of
    // nanoseconds.
    EXPECT_EQ(items[1].write_ticks, "");
    EXPECT_EQ(items[2].write_ticks, "");
    EXPECT_EQ(items[511].identity.substr(0, 5), "n508|");

    EXPECT_EQ(windows_file_time_text(0, 0), "116444736000000000");
    // Parts of a tick are cut off: 99 ns is less than one tick of 100 ns.
    EXPECT_EQ(windows_file_time_text(0, 99), "116444736000000000");
    EXPECT_EQ(windows_file_time_text(-1, 0), "");
    // Far beyond 64 bits of nanoseconds, still exact.
    EXPECT_EQ(windows_file_time_text(INT64_MAX, 999999999), "92233720484992494079999999");
}

// An equal text must not touch the file, and the modification time is the witness for that.
TEST(Collector, WriteIfChangedLeavesEqualFilesAlone) {
    platform::file_fixture::TempDir dir;
    const auto path = dir.path() / "settings.json";
    ASSERT_TRUE(write_if_changed(path, "abc", dir.path()));
    // The time is moved back by a year so that any rewrite is visible, however coarse the file
    // system's clock is.
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    std::filesystem::last_write_time(path, old_time);
    ASSERT_TRUE(write_if_changed(path, "abc", dir.path()));
    EXPECT_EQ(std::filesystem::last_write_time(path), old_time);
    ASSERT_TRUE(write_if_changed(path, "abcd", dir.path()));
    EXPECT_EQ(slurp(path), "abcd");
    EXPECT_NE(std::filesystem::last_write_time(path), old_time);
    // A missing parent folder is not created here; the caller gets the system's error text.
    auto refused = write_if_changed(dir.path() / "missing" / "x.json", "1", dir.path());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("(os error "), std::string::npos) << refused.error();
}

// The first half lets two threads compete for one lock, the second breaks a lock by throwing while
// it is held.
TEST(Collector, LockSerialisesCallsAndABrokenHolderBreaksIt) {
    CollectorFixture f;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    FakeAnswer slow = setup_writes(R"({"enabled":true,"ready":true})");
    // Keeps the original effect before it is replaced. The new effect calls this copy; calling
    // slow.effect itself would never end.
    auto write = slow.effect;
    slow.effect = [&, write](const platform::ProcessRequest& r) {
        const int now = ++inside;
        most = std::max(most.load(), now);
        // Holds the first run long enough for the other thread to arrive, so that missing
        // exclusion would show as a count of 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        write(r);
        --inside;
    };
    f.runner.on(platform::program_is("powershell.exe"), slow);
    std::thread a([&] { EXPECT_TRUE(set_startup_collection_enabled(f.lock, f.context(), std::nullopt, true)); });
    std::thread b([&] { EXPECT_TRUE(set_startup_collection_enabled(f.lock, f.context(), std::nullopt, true)); });
    a.join();
    b.join();
    EXPECT_EQ(most.load(), 1);

    f.runner.clear_invocations();
    FakeAnswer throwing = FakeAnswer::exit(0);
    throwing.effect = [](const platform::ProcessRequest&) { throw std::runtime_error("holder failed"); };
    CollectorFixture g;
    g.runner.on(platform::program_is("powershell.exe"), throwing);
    // The exception from the runner reaches the caller unchanged, and it passes through while the
    // collector lock is held.
    EXPECT_THROW((void)set_startup_collection_enabled(g.lock, g.context(), std::nullopt, true), std::runtime_error);
    // From then on the lock refuses calls with an error text instead of running on a state that
    // may be half written. The throwing effect is not reached again.
    EXPECT_EQ(set_startup_collection_enabled(g.lock, g.context(), std::nullopt, true),
              std::unexpected(std::string("Startup observer state unavailable")));
}

// Checks the bytes of both embedded scripts and the names they have to share with the C++ code.
TEST(Collector, ScriptsAreAsciiWithLineFeeds) {
    for (std::string_view script : {collector_script(), collector_setup_script()}) {
        EXPECT_TRUE(
            std::all_of(script.begin(), script.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
        EXPECT_EQ(script.find('\r'), std::string_view::npos);
        // back() on an empty view is undefined, so this has to stop the test first.
        ASSERT_FALSE(script.empty());
        EXPECT_EQ(script.back(), '\n');
        // Together with the line above this means exactly one line feed at the end.
        EXPECT_FALSE(script.ends_with("\n\n"));
    }
    EXPECT_NE(collector_script().find("'Local\\OrvaneStartupCpu-'"), std::string_view::npos);
    // The prefix is looked for in quotes, as a complete PowerShell literal. Changing the constant
    // without both scripts, or one script alone, fails here.
    const std::string task = "'" + std::string(kCollectorTaskNamePrefix) + "'";
    EXPECT_NE(collector_setup_script().find(task), std::string_view::npos);
    EXPECT_NE(collector_script().find(task), std::string_view::npos);
    EXPECT_NE(collector_setup_script().find(
                  "'Orvane: observes startup app CPU for 120 seconds after sign-in. Disable in Startup apps.'"),
              std::string_view::npos);
}

}  // namespace
}  // namespace od::maintenance
