// Browser background tuning on the fake registry's change log, and the six launcher and browser
// commands through the fake shell.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "base/panic.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "games/browsers.h"
#include "games/game_catalogue.h"
#include "games/launchers.h"
#include "games/games_commands.h"
#include "games_rig.h"
#include "platform/files.h"

namespace od::games {
namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::RegistryOp;
using platform::RegValue;
using testing::GamesRig;
using ::testing::HasSubstr;

// Registry key names ignore case, so these reach the same keys that the change log spells as
// Software\Policies.
constexpr std::string_view kChromeKey = "SOFTWARE\\Policies\\Google\\Chrome";
constexpr std::string_view kEdgeKey = "SOFTWARE\\Policies\\Microsoft\\Edge";
// The rig creates files at these two paths, which is what makes both browsers count as installed.
const std::string kChromeExe = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
const std::string kEdgeExe = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";

// Every value under the key and its subkeys, as "<path> <name> = <value>".
void dump(platform::Registry& registry, Hive hive, const std::string& path, std::vector<std::string>& out) {
    auto key = registry.open(hive, path, platform::key_access::read);
    if (!key) return;
    // The key itself gets a line, so a key that exists but is empty differs from one that is
    // absent, which adds nothing. The restore case with an empty key depends on this difference.
    out.push_back(path);
    for (const auto& value : (*key)->values().value_or(std::vector<platform::NamedRegValue>{})) {
        out.push_back(path + " " + value.name + " = " + platform::describe(value.value));
    }
    for (const auto& sub : (*key)->subkey_names().value_or(std::vector<std::string>{})) {
        // Each line carries its full path, so two dumps can be compared as plain vectors.
        dump(registry, hive, path + "\\" + sub, out);
    }
}

// Adds two installed browsers and a change lock to the games rig, and passes its context and that
// lock to the functions under test. The lock is a member, so a change in progress or a failed
// holder affects later calls on the same rig and no other rig.
struct BrowserRig : GamesRig {
    BrowserRig() {
        file(kChromeExe);
        file(kEdgeExe);
    }
    std::vector<std::string> state() {
        std::vector<std::string> out;
        // The program's own key keeps its empty BrowserTweaks parent; the policies must be as before.
        dump(registry, Hive::current_user, "SOFTWARE\\Policies", out);
        return out;
    }
    std::expected<std::vector<BrowserStatus>, std::string> apply(std::string_view id) {
        return apply_browser_tweaks(context(), lock, id);
    }
    std::expected<std::vector<BrowserStatus>, std::string> restore(std::string_view id) {
        return restore_browser_tweaks(context(), lock, id);
    }
    BrowserChangeLock lock;
};

// Returns a reference into the list, so the list has to outlive its use; callers keep the result
// in a variable. An unknown id throws, which fails the test at once.
const BrowserStatus& status_of(const std::vector<BrowserStatus>& list, std::string_view id) {
    for (const auto& s : list) {
        if (s.id == id) return s;
    }
    throw std::runtime_error("no status");
}

TEST(Browsers, ApplyThenRestoreOnAKeyThatDidNotExist) {
    BrowserRig rig;
    const auto before = rig.state();
    auto applied = rig.apply("chrome");
    ASSERT_TRUE(applied) << applied.error();
    const auto& chrome = status_of(*applied, "chrome");
    EXPECT_TRUE(chrome.optimized);
    EXPECT_TRUE(chrome.has_backup);
    EXPECT_EQ(chrome.path, kChromeExe);
    // The order matters: the backup is complete before the policy key is touched, so an apply that
    // stops halfway can still be undone. "__created_key" with 1 records that the policy key did
    // not exist, and the string "absent" records that the value did not.
    EXPECT_EQ(rig.registry.writes(),
              (std::vector<std::string>{
                  "create HKCU\\Software\\OrvaneZuzud\\BrowserTweaks\\chrome",
                  "set HKCU\\Software\\OrvaneZuzud\\BrowserTweaks\\chrome \"__created_key\" REG_DWORD 1",
                  "set HKCU\\Software\\OrvaneZuzud\\BrowserTweaks\\chrome \"BackgroundModeEnabled\" REG_SZ \"absent\"",
                  "create HKCU\\Software\\Policies\\Google\\Chrome",
                  "set HKCU\\Software\\Policies\\Google\\Chrome \"BackgroundModeEnabled\" REG_DWORD 0",
              }));
    // Empties the log so that the next comparison sees the restore's writes alone.
    rig.registry.clear_writes();
    auto restored = rig.restore("chrome");
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_FALSE(status_of(*restored, "chrome").has_backup);
    EXPECT_FALSE(status_of(*restored, "chrome").optimized);
    // The value goes first, then the policy key, which is deleted because the apply had created
    // it. The backup goes last: if an earlier step failed, a second restore would still have
    // something to work from.
    EXPECT_EQ(rig.registry.writes(),
              (std::vector<std::string>{
                  "delete_value HKCU\\Software\\Policies\\Google\\Chrome \"BackgroundModeEnabled\"",
                  "delete_tree HKCU\\Software\\Policies\\Google\\Chrome",
                  "delete_tree HKCU\\Software\\OrvaneZuzud\\BrowserTweaks\\chrome",
              }));
    // Looks for the browser's name and not for equal states, because only its own key is deleted
    // and a parent key created along with it may remain.
    for (const auto& line : rig.state()) EXPECT_THAT(line, ::testing::Not(HasSubstr("Chrome"))) << line;
    (void)before;
}

TEST(Browsers, RestoreGivesBackExactlyTheEarlierState) {
    struct Case {
        const char* what;
        std::function<void(BrowserRig&)> setup;
        int applies;
    };
    // In all three cases the policy key exists beforehand, so the restore has to keep it, even
    // when it was empty. This is the opposite of the test above, where the apply created the key
    // and the restore removes it.
    const Case cases[] = {
        {"a key with other values of the user",
         [](BrowserRig& rig) {
             ASSERT_TRUE(platform::write_value(rig.registry, Hive::current_user, kChromeKey, "HomepageLocation",
                                               RegValue::sz("https://example.org")));
             ASSERT_TRUE(platform::write_value(rig.registry, Hive::current_user, kChromeKey, "BackgroundModeEnabled",
                                               RegValue::dword(1)));
         },
         1},
        {"two applies",
         [](BrowserRig& rig) {
             // 7 is neither on nor off, so getting it back shows that the number itself was saved.
             // The second apply finds the tuned 0 in its place and must not save that over the 7.
             ASSERT_TRUE(platform::write_value(rig.registry, Hive::current_user, kChromeKey, "BackgroundModeEnabled",
                                               RegValue::dword(7)));
         },
         2},
        {"a key that existed empty",
         [](BrowserRig& rig) { (void)rig.registry.create(Hive::current_user, kChromeKey, platform::key_access::all); },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BrowserRig rig;
        c.setup(rig);
        const auto before = rig.state();
        for (int i = 0; i < c.applies; ++i) ASSERT_TRUE(rig.apply("chrome"));
        // Confirms that the tuning was in force; otherwise an apply that did nothing would also
        // pass the comparison after the restore.
        EXPECT_EQ(read_registry_dword(rig.registry, Hive::current_user, kChromeKey, "BackgroundModeEnabled"), 0u);
        ASSERT_TRUE(rig.restore("chrome"));
        EXPECT_EQ(rig.state(), before);
    }
}

TEST(Browsers, AStringValueIsNeverOverwritten) {
    BrowserRig rig;
    // The text is "0" but the type is REG_SZ, where a REG_DWORD is expected. The type is checked
    // while the backup is made, so the apply stops before it writes the policy.
    ASSERT_TRUE(platform::write_value(rig.registry, Hive::current_user, kChromeKey, "BackgroundModeEnabled",
                                      RegValue::sz("0")));
    const auto before = rig.state();
    EXPECT_EQ(rig.apply("chrome"),
              std::unexpected(std::string("Cannot save backup: BackgroundModeEnabled has an unexpected type")));
    EXPECT_EQ(rig.state(), before);
    // No half-made backup may stay behind either, since a later restore would take it for saved
    // settings.
    EXPECT_FALSE(has_browser_backup(rig.registry, "chrome"));
}

TEST(Browsers, AFailedSecondEdgeWriteThenRestoreGivesTheEarlierState) {
    BrowserRig rig;
    // One of this browser's two values exists and the other does not, so the restore must write
    // the first back to 1 and delete the second.
    ASSERT_TRUE(
        platform::write_value(rig.registry, Hive::current_user, kEdgeKey, "StartupBoostEnabled", RegValue::dword(1)));
    const auto before = rig.state();
    // The failure is tied to one value name, so BackgroundModeEnabled is still written to the same
    // key before StartupBoostEnabled is refused.
    rig.registry.fail(RegistryOp::write, Hive::current_user, kEdgeKey, platform::kErrorAccessDenied,
                      "StartupBoostEnabled");
    EXPECT_EQ(rig.apply("edge"), std::unexpected("Cannot write StartupBoostEnabled: " +
                                                 platform::os_error(platform::kErrorAccessDenied).text()));
    // The apply does not undo its own first write. It leaves the 0 in force and relies on the
    // backup, which is why that backup must survive the error.
    EXPECT_EQ(read_registry_dword(rig.registry, Hive::current_user, kEdgeKey, "BackgroundModeEnabled"), 0u);
    EXPECT_TRUE(has_browser_backup(rig.registry, "edge"));
    // The restore has to write StartupBoostEnabled as well, so the failure is lifted first.
    rig.registry.clear_failures();
    ASSERT_TRUE(rig.restore("edge"));
    EXPECT_EQ(rig.state(), before);
}

TEST(Browsers, IncompleteRestoresKeepTheBackup) {
    const std::string denied = platform::os_error(platform::kErrorAccessDenied).text();
    {
        SCOPED_TRACE("a value that cannot be put back");
        BrowserRig rig;
        ASSERT_TRUE(rig.apply("edge"));
        // Blocks the removal of one of the two values, to show that the restore carries on with
        // the other before it reports.
        rig.registry.fail(RegistryOp::delete_value, Hive::current_user, kEdgeKey, platform::kErrorAccessDenied,
                          "BackgroundModeEnabled");
        EXPECT_EQ(rig.restore("edge"), std::unexpected("Restore incomplete: BackgroundModeEnabled: " + denied));
        EXPECT_TRUE(has_browser_backup(rig.registry, "edge"));
        // The other value has been removed despite the failure. The backup stays because one value
        // is still to be put back.
        EXPECT_EQ(read_registry_dword(rig.registry, Hive::current_user, kEdgeKey, "StartupBoostEnabled"), std::nullopt);
        rig.registry.clear_failures();
        // The second attempt has to cope with a value that the first one already removed, and only
        // then drops the backup.
        EXPECT_TRUE(rig.restore("edge"));
        EXPECT_FALSE(has_browser_backup(rig.registry, "edge"));
    }
    {
        SCOPED_TRACE("the policy key cannot be opened");
        BrowserRig rig;
        ASSERT_TRUE(rig.apply("chrome"));
        rig.registry.clear_writes();
        // A key that cannot be opened must not be mistaken for one that is absent. Treating it as
        // absent would count the restore as done and drop the backup while the tuned value is
        // still in force.
        rig.registry.fail(RegistryOp::open, Hive::current_user, kChromeKey);
        EXPECT_EQ(rig.restore("chrome"),
                  std::unexpected("Restore incomplete: cannot open the browser's policy key: " + denied));
        // The log was cleared after the apply, so an empty log means this restore wrote nothing at
        // all, neither to the policy key nor to the backup.
        EXPECT_TRUE(rig.registry.writes().empty());
        EXPECT_TRUE(has_browser_backup(rig.registry, "chrome"));
    }
}

TEST(Browsers, RefusalsChangeNothing) {
    BrowserRig rig;
    // The rig's constructor created this file; removing it gives the "not found" case below.
    fs::remove(rig.host(kChromeExe));
    struct Case {
        const char* id;
        bool restore;
        std::string error;
    };
    // Ids are matched with their case, so "Chrome" is unknown while "chrome" is not. The two
    // operations then stop at different checks: an apply needs the browser installed, a restore
    // needs a saved backup.
    const Case cases[] = {
        {"Chrome", false, "Unknown browser"},
        {"", true, "Unknown browser"},
        {"chrome", false, "Browser not found; install it first."},
        {"firefox", true, "No saved settings to restore"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.restore ? rig.restore(c.id) : rig.apply(c.id), std::unexpected(c.error)) << c.id;
    }
    {
        // The second change is refused at once and does not wait, otherwise this single thread
        // would block itself. The guard is released at the end of the block, before the next part
        // takes the lock again.
        auto held = rig.lock.try_lock();
        ASSERT_TRUE(held);
        EXPECT_EQ(rig.apply("edge"), std::unexpected(std::string("Another browser change is in progress")));
    }
    // A holder that failed leaves the lock refusing for good.
    try {
        // This guard is destroyed while the exception unwinds the stack, which sets it apart from
        // the ordinary release above.
        auto held = rig.lock.try_lock();
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(rig.restore("edge"), std::unexpected(std::string("Another browser change is in progress")));
    // Nothing cleared the log in this test, so this covers every refusal above at once.
    EXPECT_TRUE(rig.registry.writes().empty());
}

TEST(Browsers, StatusReadsBothHivesAndTheProcessNames) {
    BrowserRig rig;
    // The two hives are set up to disagree: the user's 0 is the tuned value, while the machine has
    // 1 for the same name. StartupBoostEnabled is set for the machine alone.
    ASSERT_TRUE(
        platform::write_value(rig.registry, Hive::current_user, kEdgeKey, "BackgroundModeEnabled", RegValue::dword(0)));
    ASSERT_TRUE(platform::write_value(rig.registry, Hive::local_machine, kEdgeKey, "BackgroundModeEnabled",
                                      RegValue::dword(1)));
    ASSERT_TRUE(
        platform::write_value(rig.registry, Hive::local_machine, kEdgeKey, "StartupBoostEnabled", RegValue::dword(0)));
    // The empty name is the key's default value, where App Paths keeps the program's full path.
    // The blanks and quotes around it have to be stripped before the file can be found, as the
    // plain path expected below shows.
    ASSERT_TRUE(platform::write_value(rig.registry, Hive::local_machine,
                                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe", "",
                                      RegValue::sz("  \"C:\\Portable\\Firefox\\firefox.exe\" ")));
    rig.file("C:\\Portable\\Firefox\\firefox.exe");
    // Process names are compared without regard to case. No file is created for this browser, so
    // it counts as running without being installed.
    rig.processes.add_names({"BRAVE.exe"});
    const auto list = list_browser_statuses(rig.context());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].id, "chrome");
    EXPECT_EQ(list[1].id, "brave");
    EXPECT_EQ(list[2].id, "firefox");
    EXPECT_EQ(list[3].id, "edge");
    // The fields are the id, whether the tweak is applied, and whether the machine overrides it.
    // The user's 0 counts as applied, and the machine's 1 is flagged as an override. For
    // StartupBoostEnabled the machine's 0 gives neither: it is not the user's setting, and it does
    // not contradict the tuning.
    EXPECT_EQ(status_of(list, "edge").tweaks, (std::vector<BrowserTweak>{{"BackgroundModeEnabled", true, true},
                                                                         {"StartupBoostEnabled", false, false}}));
    EXPECT_FALSE(status_of(list, "edge").optimized);
    const auto& brave = status_of(list, "brave");
    EXPECT_FALSE(brave.installed);
    EXPECT_EQ(brave.path, std::nullopt);
    EXPECT_TRUE(brave.running);
    EXPECT_EQ(status_of(list, "firefox").path, "C:\\Portable\\Firefox\\firefox.exe");
    // One process snapshot serves all four browsers; a snapshot for each would give 4 here.
    EXPECT_EQ(rig.processes.snapshots, 1);
}

// ---- The commands through the fake shell -----------------------------------------------------

struct Commands : BrowserRig {
    // The services borrow the rig's own locks and context, so commands sent through the shell and
    // direct calls on the rig meet the same lock and registry. They hold this and raw pointers, so
    // the rig must stay at its address and outlive the dispatcher's jobs.
    Commands() {
        auto services = std::make_shared<LauncherServices>();
        services->context = [this] {
            // The flag is read when a command asks for its context, so a test can switch the
            // failure on after earlier commands have succeeded.
            if (fail_context) od::panic("context unavailable");
            return context();
        };
        services->cache_lock = &cache_lock;
        services->browser_lock = &lock;
        commands::CommandTable table;
        EXPECT_TRUE(register_launcher_commands(table, services));
        dispatcher = std::make_unique<commands::Dispatcher>(std::move(table));
        shell = std::make_unique<commands::fake::FakeShell>(dispatcher->handler());
    }
    // The shell uses the dispatcher's handler, so it goes first. The dispatcher is then shut down
    // in the destructor's body, while the locks, the context and the registry that its jobs borrow
    // still exist.
    ~Commands() {
        shell.reset();
        dispatcher->shutdown();
    }
    commands::Reply call(std::string_view name, std::string payload = "{}") {
        return shell->call_and_wait(name, std::move(payload));
    }
    bool fail_context = false;
    CacheOperationLock cache_lock;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<commands::fake::FakeShell> shell;
};

TEST(LauncherCommands, SixCommandsWithTheirArgumentsRepliesAndFailures) {
    // The panics further down are deliberate, and the empty hook keeps them from being reported.
    // The hook belongs to the process and not to the rig, so the last line of the test has to
    // reset it.
    od::set_panic_hook([](const od::PanicInfo&) {});
    Commands rig;
    auto status = rig.call("get_launchers_status");
    ASSERT_TRUE(status) << status.error();
    // The cache folder is listed even though the launcher is not installed, with "present" and
    // "backup" telling what is really there.
    EXPECT_THAT(
        *status,
        HasSubstr(
            R"([{"id":"steam","install_path":null,"running":false,"cache_supported":false,"caches":[]},)"
            R"({"id":"epic","install_path":null,"running":false,"cache_supported":true,"caches":[{"path":"C:\\Users\\ann\\AppData\\Local\\EpicGamesLauncher\\Saved\\webcache","present":false,"backup":false},)"));
    EXPECT_EQ(rig.call("repair_launcher_cache", R"({"launcherId":"steam"})"),
              commands::Reply(std::unexpected(std::string("This launcher supports official manual settings only"))));
    EXPECT_THAT(rig.call("restore_launcher_cache", R"({"launcherId":3})").error(),
                HasSubstr("invalid args `launcherId` for command `restore_launcher_cache`"));
    // Creates the backup alone, without a live cache folder, so there is something to restore and
    // nothing in its way. The reply names the live path and not the backup.
    rig.folder(std::string(testing::kLocal) + "\\EpicGamesLauncher\\Saved\\webcache.orvane-launcher-backup");
    EXPECT_EQ(
        rig.call("restore_launcher_cache", R"({"launcherId":"epic"})"),
        commands::Reply(std::string(
            R"({"changed":["C:\\Users\\ann\\AppData\\Local\\EpicGamesLauncher\\Saved\\webcache"],"retained":[],"errors":[]})")));
    auto optimized = rig.call("optimize_browser", R"({"browserId":"chrome"})");
    ASSERT_TRUE(optimized) << optimized.error();
    EXPECT_THAT(
        *optimized,
        HasSubstr(
            R"({"id":"chrome","installed":true,"path":"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe","running":false,"optimized":true,"has_backup":true,"tweaks":[{"id":"BackgroundModeEnabled","applied":true,"machine_override":false}]})"));
    // A separate status call reads the state again, which shows that the tuning was stored and not
    // just reported in the reply to the change.
    EXPECT_THAT(rig.call("get_browsers_status").value(), HasSubstr(R"("optimized":true,"has_backup":true)"));
    EXPECT_THAT(rig.call("restore_browser", R"({"browserId":"chrome"})").value(),
                HasSubstr(R"({"id":"chrome","installed":true)"));
    // A missing argument gives the same kind of error as one of the wrong type, before any browser
    // is looked up.
    EXPECT_THAT(rig.call("optimize_browser", "{}").error(), HasSubstr("invalid args `browserId`"));

    rig.fail_context = true;
    // The task number can differ between runs, hence the pattern. MatchesRegex has to match the
    // whole text, so these two checks also fix that the launcher status puts its own prefix before
    // the panic message and the browser status does not.
    EXPECT_THAT(rig.call("get_launchers_status").error(),
                ::testing::MatchesRegex(
                    R"(Launcher detection failed: task [0-9]+ panicked with message "context unavailable")"));
    EXPECT_THAT(rig.call("get_browsers_status").error(),
                ::testing::MatchesRegex(R"(task [0-9]+ panicked with message "context unavailable")"));
    od::set_panic_hook(nullptr);
}

// The running program's own services: everything it sees and changes is on the simulated drive
// and in the simulated registry under the local data folder.
std::string read_text(const fs::path& file) {
    // Reads the raw bytes, so blanks and line ends are kept. A file that cannot be opened reads as
    // empty, so a comparison with non-empty text also proves that the file exists.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LauncherCommands, TheRunningProgramActsOnTheSimulatedDriveOnly) {
    testing::TempFolder data;
    // Has to be set before games_system() is called, because the simulated drive and registry are
    // placed under this folder.
    ASSERT_EQ(::setenv("XDG_DATA_HOME", data.path().c_str(), 1), 0);
    const GamesSystem& system = games_system();
    // Stops the test here if there is no simulated drive, since everything below creates files and
    // changes the registry through this system.
    ASSERT_TRUE(system.simulated_drive);
    EXPECT_EQ(*system.simulated_drive, data.path() / "OrvaneZuzud" / "simulated-windows" / "C");
    // The user's folder name is not fixed, so the paths below are built from this value and only
    // its start is checked.
    const std::string local = system.environment->get("LOCALAPPDATA").value();
    EXPECT_TRUE(local.starts_with("C:\\Users\\")) << local;
    ASSERT_TRUE(system.files->create_folders("C:\\Program Files\\Epic Games\\Launcher\\Portal\\Binaries\\Win64"));
    ASSERT_TRUE(system.files->create_new_file(
        "C:\\Program Files\\Epic Games\\Launcher\\Portal\\Binaries\\Win64\\EpicGamesLauncher.exe", "MZ"));
    const std::string cache = local + "\\EpicGamesLauncher\\Saved\\webcache";
    ASSERT_TRUE(system.files->create_folders(cache));
    ASSERT_TRUE(system.files->create_folders("C:\\Program Files\\Google\\Chrome\\Application"));
    ASSERT_TRUE(system.files->create_new_file("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "MZ"));

    commands::CommandTable table;
    // Registered without a services argument, unlike in the rig above, so the commands run on the
    // program's own services.
    ASSERT_TRUE(register_launcher_commands(table));
    ASSERT_TRUE(register_game_config_commands(table));
    commands::Dispatcher dispatcher(std::move(table));
    // Turns a Windows path into the matching path on the host: the parts are appended one by one
    // to the folder that serves as drive C, so C:\Users\x becomes Users/x below it.
    const auto host = [&system](std::string_view path) {
        fs::path out = *system.simulated_drive;
        for (const auto& part : platform::winpath::components(path)) out /= part;
        return out;
    };
    {
        commands::fake::FakeShell shell(dispatcher.handler());
        EXPECT_THAT(shell.call_and_wait("get_launchers_status").value(),
                    HasSubstr(R"({"id":"epic","install_path":"C:\\Program Files\\Epic Games\\Launcher")"));
        // A repair moves the cache aside and does not delete it: afterwards the folder exists
        // under the backup name and the live one is gone. The restore below reverses this.
        auto repaired = shell.call_and_wait("repair_launcher_cache", R"({"launcherId":"epic"})");
        ASSERT_TRUE(repaired) << repaired.error();
        fs::path saved = *system.simulated_drive;
        for (const auto& part : platform::winpath::components(cache)) saved /= part;
        saved = saved.parent_path();
        EXPECT_TRUE(fs::is_directory(saved / "webcache.orvane-launcher-backup"));
        EXPECT_FALSE(fs::exists(saved / "webcache"));
        EXPECT_TRUE(shell.call_and_wait("restore_launcher_cache", R"({"launcherId":"epic"})"));
        EXPECT_TRUE(fs::is_directory(saved / "webcache"));
        EXPECT_TRUE(shell.call_and_wait("optimize_browser", R"({"browserId":"chrome"})"));
        // Read directly from the system's registry, to show that the command changed the simulated
        // one.
        EXPECT_EQ(read_registry_dword(*system.registry, Hive::current_user, kChromeKey, "BackgroundModeEnabled"), 0u);
        EXPECT_TRUE(shell.call_and_wait("restore_browser", R"({"browserId":"chrome"})"));
        EXPECT_EQ(read_registry_dword(*system.registry, Hive::current_user, kChromeKey, "BackgroundModeEnabled"),
                  std::nullopt);

        // A game placed on the same drive: its state, an install and a restore act there only.
        testing::TempFolder resources;
        const auto valorant = game_config_entry("valorant");
        ASSERT_TRUE(valorant);
        // The path comes from the function that knows the resource layout, so the test does not
        // need to spell that layout out.
        const fs::path source = game_config_resource_path(resources.path(), *valorant, valorant->files.front());
        fs::create_directories(source.parent_path());
        std::ofstream(source, std::ios::binary) << "optimised";
        // Set after the shell was built and before the first game command, which needs it to find
        // the file to install.
        shell.app().set_resource_dir(resources.path());
        const std::string config = local + "\\VALORANT\\Saved\\Config\\WindowsClient";
        ASSERT_TRUE(system.files->create_folders(config));
        // The text "own" marks the user's file, so each later check can tell by content which
        // version lies at which path.
        ASSERT_TRUE(system.files->create_new_file(config + "\\GameUserSettings.ini", "own"));
        ASSERT_TRUE(system.files->create_folders("C:\\ProgramData\\Riot Games\\Metadata\\valorant.live"));
        EXPECT_THAT(shell.call_and_wait("get_games_status").value(),
                    HasSubstr(R"({"game_id":"valorant","installed":true,"optimized":false,)"));
        auto installed = shell.call_and_wait("optimize_game_config", R"({"gameId":"valorant"})");
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(read_text(host(config + "\\GameUserSettings.ini")), "optimised");
        // The user's version must survive beside the installed file, because the restore has
        // nothing else to bring it back from.
        EXPECT_EQ(read_text(host(config + "\\GameUserSettings.ini.orvane_backup")), "own");
        EXPECT_THAT(shell.call_and_wait("get_games_status").value(),
                    HasSubstr(R"({"game_id":"valorant","installed":true,"optimized":true,)"));
        auto restored = shell.call_and_wait("restore_game_config", R"({"gameId":"valorant"})");
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(read_text(host(config + "\\GameUserSettings.ini")), "own");
        // A restore uses up the backup: the content is back in place and no second copy is left
        // beside it.
        EXPECT_FALSE(fs::exists(host(config + "\\GameUserSettings.ini.orvane_backup")));

        // GTA V's editor needs Windows PowerShell, which this system does not have.
        const std::string documents = system.context().documents().value();
        ASSERT_TRUE(system.files->create_folders("C:\\Program Files\\Rockstar Games\\GTAV"));
        ASSERT_TRUE(system.files->create_new_file("C:\\Program Files\\Rockstar Games\\GTAV\\GTA5.exe", "MZ"));
        ASSERT_TRUE(system.files->create_folders(documents + "\\Rockstar Games\\GTAV"));
        ASSERT_TRUE(system.files->create_new_file(documents + "\\Rockstar Games\\GTAV\\settings.xml", "<Settings/>"));
        auto gta = shell.call_and_wait("optimize_game_config", R"({"gameId":"gta_v_legacy"})");
        ASSERT_FALSE(gta);
        EXPECT_THAT(gta.error(), HasSubstr("is not available on this system"));
        // The refusal must come before the settings file is touched, so its text is still exactly
        // what was written above.
        EXPECT_EQ(read_text(host(documents + "\\Rockstar Games\\GTAV\\settings.xml")), "<Settings/>");
    }
    // The shell was destroyed at the end of the block above, so nothing can send a command while
    // the dispatcher shuts down.
    dispatcher.shutdown();
    // The simulated registry is a file beside the simulated drive, so the policy changes stayed
    // inside the temporary folder as well.
    EXPECT_TRUE(fs::exists(data.path() / "OrvaneZuzud" / "simulated-registry.txt"));
}

}  // namespace
}  // namespace od::games
