/*
 * Runs the program's start-up through od::run_main and run_app against a fake desktop, a fake
 * environment and a temporary profile, and judges it by exit code, debug log and what the fakes
 * recorded. A test first shapes a StartupOptions value, then runs it, then reads the log; a start
 * that ends fatally comes out as exit code 101. Steps put in the desktop's script run while the
 * application is up, which is how tests look at the live App or make page calls. Positions such as
 * lines[2] rest on the log's fixed opening lines.
 */
#include "shell/startup.h"

#include "base/panic.h"
#include "shell/app.h"
#include "shell/auth_links.h"
#include "shell/loopback.h"
#include "shell/flags.h"
#include "platform/fake/environment_fake.h"
#include "shell_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <typeinfo>

namespace od::shell {
namespace {

using testing::TempProfile;

class Startup : public ::testing::Test {
protected:
    // The options borrow env_ through a raw pointer, so a test that replaces env_ must do so
    // before calling this. The executable is only named, not created; its folder, bin under the
    // profile root, is where tests plant a WebView2 entry.
    StartupOptions options(std::vector<std::string> args = {"/opt/orvane/orvanesuite"}) {
        StartupOptions o;
        o.args = std::move(args);
        o.working_dir = "/";
        o.executable = profile_.root() / "bin" / "orvanesuite";
        o.environment = env_.get();
        return o;
    }
    // The options are moved on inside the lambda, so they serve one start; a second start needs a
    // new options() call.
    int run(StartupOptions o) {
        return od::run_main([&] { return run_app(desktop_, std::move(o)); });
    }

    TempProfile profile_;
    FakeDesktop desktop_;
    std::unique_ptr<platform::FakeEnvironment> env_ = std::make_unique<platform::FakeEnvironment>();
};

// Compares the whole log, so an added, dropped or reordered line fails here. The resource_dir line
// follows the folder of args[0], /opt/orvane, and not the profile's bin folder given as the
// executable's.
TEST_F(Startup, DebugLogOfAPlainStart) {
    EXPECT_EQ(run(options()), 0);
    EXPECT_EQ(profile_.header(), "=== Orvane Davov v1.5.3 — Startup Log ===");
    const auto lines = profile_.debug_lines();
    const std::vector<std::string> expected = {
        "Initializing panic hook...",
        "Parsing args...",
        "Checking WebView2...",
        "Building fake app...",
        "Entered setup()...",
        "Building tray icon...",
        "✓ Tray icon built",
        "Initializing kelvix sidecar...",
        "kelvix resource_dir = \"/opt/orvane/resources\"",
        "⚠ kelvix supervisor not part of this build — sensor data limited",
        "✓ setup() complete",
        "APP EXIT: killing kelvix sidecar",
        "APP EXIT: stopping Dizor Ivuvevovaz monitor",
        "APP EXIT: fake run() returned normally",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(env_->names().empty());
    EXPECT_FALSE(flags().start_hidden.load());
    ASSERT_TRUE(desktop_.claimed);
    EXPECT_EQ(desktop_.claimed->args, std::vector<std::string>{"/opt/orvane/orvanesuite"});
}

// The wire hook hands out a pointer to the App, and the scripted step copies the registrations
// while the run is under way, so nothing is read through the pointer after run returns.
TEST_F(Startup, SharedStateServicesAndHandlersAreHandedOverInOrder) {
    auto o = options();
    o.invoke_handler = [](commands::Invocation&&) { return false; };
    App* app = nullptr;
    o.wire = [&app](App& a) { app = &a; };
    std::vector<std::string> seen;
    desktop_.script.push_back([&](FakeDesktop&) { seen = app->registrations(); });
    EXPECT_EQ(run(std::move(o)), 0);
    // Names from type_info differ between compilers, so the expected entries come from typeid too
    // and not from literals.
    const std::vector<std::string> expected = {
        "state " + std::string(typeid(PendingAuthLinks).name()),
        "state " + std::string(typeid(LoopbackState).name()),
        "service single-instance",
        "service opener",
        "service logger",
        "service updater",
        "service process",
        "service notification",
        "service store",
        "service deep-link",
        "setup step",
        "window-event handler",
        "command dispatcher",
        "run-event handler",
    };
    EXPECT_EQ(seen, expected);
}

// The first start leaves fourteen lines. Had the second appended its four, the comparison would
// see eighteen, so equality proves both the truncation and that a handed-over start goes no
// further than building the app.
TEST_F(Startup, SecondStartTruncatesTheDebugLog) {
    EXPECT_EQ(run(options()), 0);
    FakeDesktop again;
    again.instance = Desktop::Instance::handed_over;
    EXPECT_EQ(od::run_main([&] { return run_app(again, options({"/opt/o", "orvanesuite://auth/callback?c=1"})); }), 0);
    EXPECT_EQ(profile_.debug_lines(), (std::vector<std::string>{"Initializing panic hook...", "Parsing args...",
                                                                "Checking WebView2...", "Building fake app..."}));
    EXPECT_TRUE(again.log.empty());  // handed over: no window, no tray
}

// A launch that the desktop could neither make the instance nor hand over ends with its own code,
// told to the user by the desktop: no crash block, no window; an error it cannot tell stays fatal.
TEST_F(Startup, AStoppedClaimEndsWithItsCodeAndNoCrashBlock) {
    FakeDesktop stopped;
    stopped.instance = Desktop::Instance::stopped;
    EXPECT_EQ(od::run_main([&] { return run_app(stopped, options({"/opt/o", "orvanesuite://auth/callback?c=1"})); }),
              stopped_start_exit_code);
    EXPECT_TRUE(stopped.log.empty());
    EXPECT_FALSE(std::filesystem::exists(profile_.root() / "Desktop" / "orvane_crash.log"))
        << "a crash block was written";
    EXPECT_EQ(profile_.debug_lines().back(), "Single-instance: this launch could not be handed over; start ended");

    // This half must come second: both starts share one profile, and the crash log written here
    // would break the check above that none exists.
    FakeDesktop failing;
    failing.fail_single_instance = "no pipe";
    EXPECT_EQ(od::run_main([&] { return run_app(failing, options()); }), 101);
    EXPECT_TRUE(std::filesystem::exists(profile_.root() / "Desktop" / "orvane_crash.log"));
}

// Only an argument equal to --hidden counts, and not just in first place: the second case has it
// behind a link. Capitals, a single dash, a value or a trailing space leave the window visible.
TEST_F(Startup, HiddenFlagOnlyInItsExactForm) {
    struct Case {
        std::vector<std::string> args;
        bool hidden;
    };
    const Case cases[] = {
        {{"/o", "--hidden"}, true},
        {{"/o", "orvanesuite://auth/callback", "--hidden"}, true},
        {{"/o", "--HIDDEN"}, false},
        {{"/o", "-hidden"}, false},
        {{"/o", "--hidden=1"}, false},
        {{"/o", "--hidden "}, false},
        {{"/o"}, false},
    };
    for (const Case& c : cases) {
        // The flag keeps its value after a start, as the check below reads it then. Without the
        // reset, the true left by the second case could reach --HIDDEN in the third, which expects
        // false.
        flags().reset();
        FakeDesktop d;
        EXPECT_EQ(od::run_main([&] { return run_app(d, options(c.args)); }), 0);
        const auto lines = profile_.debug_lines();
        const bool logged = std::ranges::find(lines, "--hidden flag detected") != lines.end();
        const bool hid = std::ranges::find(lines, "Hiding window (--hidden mode)") != lines.end();
        EXPECT_EQ(logged, c.hidden) << c.args.back();
        EXPECT_EQ(hid, c.hidden) << c.args.back();
        EXPECT_EQ(flags().start_hidden.load(), c.hidden) << c.args.back();
        EXPECT_EQ(d.windows.at("main").visible, !c.hidden) << c.args.back();
    }
}

TEST_F(Startup, HiddenLineFollowsTheTrayLine) {
    EXPECT_EQ(run(options({"/o", "--hidden"})), 0);
    const auto lines = profile_.debug_lines();
    const auto tray = std::ranges::find(lines, "✓ Tray icon built");
    ASSERT_NE(tray, lines.end());
    EXPECT_EQ(*(tray + 1), "Hiding window (--hidden mode)");
    // Indexes 0 and 1 are the panic hook and argument lines. In a plain start index 2 is the
    // WebView2 check, so the flag is noticed before that check.
    EXPECT_EQ(lines[2], "--hidden flag detected");
}

// What counts is that an entry named WebView2 lies beside the executable, not what it is: the
// first round plants a folder, the second a plain file, and both set the variable to the entry's
// path.
TEST_F(Startup, LocalBrowserRuntimeEntryOfAnyKind) {
    std::filesystem::create_directories(profile_.root() / "bin");
    for (bool as_file : {false, true}) {
        // A new environment keeps the variable set in the first round from satisfying the second.
        env_ = std::make_unique<platform::FakeEnvironment>();
        const auto entry = profile_.root() / "bin" / "WebView2";
        std::filesystem::remove_all(entry);
        if (as_file) {
            std::ofstream(entry) << "not a folder";
        } else {
            std::filesystem::create_directory(entry);
        }
        FakeDesktop d;
        EXPECT_EQ(od::run_main([&] { return run_app(d, options()); }), 0);
        EXPECT_EQ(env_->names(), std::vector<std::string>{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"});
        EXPECT_EQ(env_->get("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"), entry.string());
        const auto lines = profile_.debug_lines();
        EXPECT_EQ(lines[2], "Checking WebView2...");
        EXPECT_EQ(lines[3], "Found local WebView2 folder, setting env var");
    }
}

// The browser view's settings in the inherited environment never outlive the start: every one of
// them, in any case of its letters, goes before the local runtime's folder is set, which is then
// the only one left; other variables stay.
TEST_F(Startup, InheritedBrowserViewSettingsAreRemovedBeforeTheLocalRuntimeRule) {
    // Names that begin with WEBVIEW2_ or COREWEBVIEW2_, in any letter case, must go, even one like
    // WebView2_Something_Newer, so removal has to go by prefix. XWEBVIEW2_OTHER holds the prefix
    // after another letter and must stay, which a search anywhere in the name would get wrong.
    const std::map<std::string, std::string> inherited = {
        {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--remote-debugging-port=9222"},
        {"WEBVIEW2_USER_DATA_FOLDER", "C:\\Users\\Public\\data"},
        {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "C:\\Users\\Public\\browser"},
        {"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", "x"},
        {"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER", "true"},
        {"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1"},
        {"webview2_release_channels", "3"},
        {"WebView2_Something_Newer", "1"},
        {"COREWEBVIEW2_ANYTHING", "1"},
        {"Path", "C:\\Windows"},
        {"XWEBVIEW2_OTHER", "kept"},
    };
    std::filesystem::create_directories(profile_.root() / "bin");
    const auto local = profile_.root() / "bin" / "WebView2";
    for (bool with_local_runtime : {false, true}) {
        std::filesystem::remove_all(local);
        if (with_local_runtime) std::filesystem::create_directory(local);
        env_ = std::make_unique<platform::FakeEnvironment>(inherited);
        FakeDesktop d;
        EXPECT_EQ(od::run_main([&] { return run_app(d, options()); }), 0);
        std::vector<std::string> left = env_->names();
        std::ranges::sort(left);
        std::vector<std::string> expected = {"Path", "XWEBVIEW2_OTHER"};
        // Inserting at position 1 keeps the list in the same sorted order as left: Path,
        // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, XWEBVIEW2_OTHER.
        if (with_local_runtime) expected.insert(expected.begin() + 1, "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
        EXPECT_EQ(left, expected) << with_local_runtime;
        EXPECT_EQ(env_->get("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"),
                  with_local_runtime ? std::optional<std::string>(local.string()) : std::nullopt);
    }
}

// Index 3 directly follows the line for the WebView2 check, so neither a found line nor a warning
// is logged in between.
TEST_F(Startup, NoExecutablePathSkipsTheCheckQuietly) {
    auto o = options();
    o.executable.reset();
    EXPECT_EQ(run(std::move(o)), 0);
    EXPECT_TRUE(env_->names().empty());
    EXPECT_EQ(profile_.debug_lines()[3], "Building fake app...");
}

TEST_F(Startup, ConfigurationThatPanicsEndsWith101AndNoWindow) {
    auto o = options();
    o.generate = [](config::PackedAssetStore) -> config::BuiltInConfig {
        od::panic("called `Result::unwrap()` on an `Err` value");
    };
    EXPECT_EQ(run(std::move(o)), 101);
    EXPECT_TRUE(desktop_.log.empty());
    // An empty claim shows that the configuration is generated before the desktop is asked for the
    // single instance.
    EXPECT_FALSE(desktop_.claimed);
}

TEST_F(Startup, FailedBuildIsFatal) {
    desktop_.fail_single_instance = "socket folder unusable";
    EXPECT_EQ(run(options()), 101);
    EXPECT_TRUE(desktop_.log.empty());
    std::ifstream crash(profile_.root() / "Desktop" / "orvane_crash.log");
    // If there were no crash log, the text would be empty and the search below would fail the
    // test, so existence needs no check of its own.
    std::string text((std::istreambuf_iterator<char>(crash)), {});
    EXPECT_NE(text.find("socket folder unusable"), std::string::npos);
}

TEST_F(Startup, FailedSetupIsFatal) {
    desktop_.fail_tray = "no tray host";
    EXPECT_EQ(run(options()), 101);
    const auto lines = profile_.debug_lines();
    EXPECT_EQ(std::ranges::find(lines, "✓ Tray icon built"), lines.end());
    EXPECT_EQ(std::ranges::find(lines, "✓ setup() complete"), lines.end());
}

TEST_F(Startup, CommandsReachTheDispatcherWithTheApplication) {
    auto o = options();
    std::vector<std::string> seen;
    o.invoke_handler = [&](commands::Invocation&& inv) {
        seen.push_back(inv.command + "@" + inv.view.window_label);
        EXPECT_NE(inv.app, nullptr);
        inv.responder->respond(std::string("true"));
        return true;
    };
    // Optionals, so that a script step that did not run leaves them empty and the comparisons
    // below fail.
    std::optional<commands::Reply> known, unknown;
    desktop_.script.push_back([&](FakeDesktop& d) {
        known = d.page_call(PageCall::Kind::command, "main", "get_run_in_background");
        unknown = d.page_call(PageCall::Kind::command, "main", "no_such_command");
    });
    // The capture copies the first handler before the assignment replaces it; captured by
    // reference, the wrapper would call itself. Returning false means not handled, which the page
    // sees as a command that was not found.
    o.invoke_handler = [&, inner = o.invoke_handler](commands::Invocation&& inv) {
        if (inv.command == "no_such_command") return false;
        return inner(std::move(inv));
    };
    EXPECT_EQ(run(std::move(o)), 0);
    EXPECT_EQ(seen, std::vector<std::string>{"get_run_in_background@main"});
    EXPECT_EQ(known, commands::Reply(std::string("true")));
    EXPECT_EQ(unknown, commands::Reply(std::unexpected(std::string("Command no_such_command not found"))));
}

}  // namespace
}  // namespace od::shell

namespace od::shell {
namespace {

TEST(AppState, ManagingATypeTwiceIsFatal) {
    testing::TempProfile profile;
    FakeDesktop desktop;
    auto app = std::make_shared<App>(desktop);
    app->manage(std::make_shared<PendingAuthLinks>());
    EXPECT_THROW(app->manage(std::make_shared<PendingAuthLinks>()), od::Panic);
    // The failed second call leaves the type with a state, and asking for a type that was not
    // managed gives null, not a panic.
    EXPECT_NE(app->state<PendingAuthLinks>(), nullptr);
    EXPECT_EQ(app->state<int>(), nullptr);
}

}  // namespace
}  // namespace od::shell
