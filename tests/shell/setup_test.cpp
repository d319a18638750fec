/*
 * Each test runs start-up on a recording fake desktop and then reads back what happened from the
 * fake's own log, from the debug log in a temporary profile and from the hooks it replaced. A test
 * first prepares `desktop_` and `wire_`, then calls `run()`, which assembles the app, applies
 * `wire_` and runs it; the checks follow once that returns. Logs are mostly filtered by prefix and
 * then compared as whole lists, so a missing, extra or reordered entry fails the test. The tray
 * failure test calls `setup_app` directly instead, because it needs the error itself rather than
 * an exit code.
 */
#include "shell/setup.h"

#include "base/log.h"
#include "base/panic.h"
#include "shell/auth_links.h"
#include "shell/flags.h"
#include "shell_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace od::shell {
namespace {

using testing::TempProfile;

// Member order matters: the profile is in place before the app exists and is put back after the
// app is gone. `app_` is built on `desktop_`, so it is declared after it and destroyed before it.
class Setup : public ::testing::Test {
protected:
    // `wire_` is applied after assembly and before the app runs, so a test's hooks replace
    // whatever assembly put there. The app stays in `app_` after the return, which lets a test
    // look at its state.
    int run(std::vector<std::string> args = {"/opt/orvane/orvanesuite"}) {
        app_ = testing::assembled_app(desktop_, std::move(args));
        if (wire_) wire_(*app_);
        return od::run_main([&] { return app_->run(nullptr); });
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Locked so that a hook may record from a thread other than the test's.
    void record(std::string what) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(what));
    }

    TempProfile profile_;
    FakeDesktop desktop_;
    std::shared_ptr<App> app_;
    // May stay empty, and `run()` then leaves the hooks as assembled. It has to be set before
    // `run()` to have an effect.
    std::function<void(App&)> wire_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST_F(Setup, StepsInOrderWithEverySubsystemWired) {
    // Atomic because the check's thread writes it while the test thread polls it.
    std::atomic<bool> check_ran{false};
    wire_ = [&](App& app) {
        auto& h = app.hooks();
        h.peripheral_startup_check = [&] { check_ran = true; };
        h.load_netmon_state = [&](App&) -> std::expected<void, std::string> {
            record("netmon");
            return {};
        };
        // Answering false means there is nothing to migrate. The next hook would record "migrate"
        // if it were called all the same, and the exact list of calls below would no longer match.
        h.legacy_run_entry_exists = [&] {
            record("legacy?");
            return false;
        };
        h.set_start_with_windows = [&](bool) -> std::expected<void, std::string> {
            record("migrate");
            return {};
        };
        h.start_sidecar_supervisor = [&](std::filesystem::path dir) { record("sidecar " + dir.string()); };
    };
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"netmon", "legacy?", "sidecar /opt/orvane/resources"}));
    const auto lines = profile_.debug_lines();
    // The bare "✓" prefix lets every success line through, so one that is not expected here, such
    // as "✓ Migrated to Task Scheduler", fails the comparison.
    EXPECT_EQ(
        testing::only(lines, {"Entered", "Building tray", "✓", "Initializing kelvix", "kelvix resource_dir"}),
        (std::vector<std::string>{"Entered setup()...", "Building tray icon...", "✓ Tray icon built",
                                  "Initializing kelvix sidecar...", "kelvix resource_dir = \"/opt/orvane/resources\"",
                                  "✓ kelvix init dispatched", "✓ setup() complete"}));
    // The check runs on a thread of its own and nobody waits for it.
    for (int i = 0; i < 500 && !check_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The loop above gives up after 500 sleeps of 2 ms, about one second, so a check that never
    // runs fails here instead of hanging the test.
    EXPECT_TRUE(check_ran);
    // Icon, then tray: the window gets the default icon before the tray exists.
    EXPECT_EQ(testing::only(desktop_.log, {"icon", "tray"}),
              (std::vector<std::string>{"icon main 32x32", "tray Orvane Davov [Mostrar Orvane Davov|Cerrar]"}));
}

TEST_F(Setup, TrayMenuOfTheBuiltInSwitches) {
    EXPECT_EQ(run(), 0);
    // ASSERT rather than EXPECT: the lines below dereference the tray and index its menu, which
    // must not happen when either is missing.
    ASSERT_TRUE(desktop_.tray);
    ASSERT_EQ(desktop_.tray->menu.size(), 2u);
    EXPECT_EQ(desktop_.tray->menu[0].id, "show");
    EXPECT_EQ(desktop_.tray->menu[1].id, "quit");
    EXPECT_EQ(desktop_.tray->tooltip, "Orvane Davov");
    EXPECT_EQ(desktop_.tray->icon.width, 32u);
}

// A string "true", the number 1, an absent key, broken JSON and a top-level array all count as
// off, and none of them is reported as an error.
TEST_F(Setup, OverlaySwitchIsOnOnlyForTheBooleanTrue) {
    EXPECT_FALSE(overlay_switch_from(feature_switches));
    EXPECT_TRUE(overlay_switch_from(R"({"performanceOverlay": true})"));
    EXPECT_FALSE(overlay_switch_from(R"({"performanceOverlay": "true"})"));
    EXPECT_FALSE(overlay_switch_from(R"({"performanceOverlay": 1})"));
    EXPECT_FALSE(overlay_switch_from(R"({"controllers": true})"));
    // The member itself is right, but the closing brace is missing, so the text as a whole does
    // not parse.
    EXPECT_FALSE(overlay_switch_from(R"({"performanceOverlay": true)"));
    EXPECT_FALSE(overlay_switch_from("[]"));
}

TEST_F(Setup, LaunchLinksAreQueuedWithoutShowingTheWindow) {
    EXPECT_EQ(run({"/opt/o", "ORVANESUITE://auth/./callback?code=9", "https://example.com/"}), 0);
    // Handed over in normalised form.
    auto taken = take_pending_auth_links(*app_->state<PendingAuthLinks>());
    EXPECT_EQ(taken.value(), std::vector<std::string>{"orvanesuite://auth/callback?code=9"});
    EXPECT_TRUE(testing::only(desktop_.log, {"window main show"}).empty());
    // Compared as a whole line, which also shows that this log entry does not carry the link or
    // its code.
    EXPECT_EQ(testing::only(profile_.debug_lines(), {"Authentication"}),
              std::vector<std::string>{"Authentication callback received"});
}

TEST_F(Setup, LaterDeepLinksReachTheSignInHandler) {
    // `app_` is still null when this step is queued. It is read through the fixture only when the
    // step plays, and by then `run()` has set it.
    desktop_.script.push_back([&](FakeDesktop&) { app_->announce_deep_links({"orvanesuite://auth/callback?x=1"}); });
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(take_pending_auth_links(*app_->state<PendingAuthLinks>()).value(),
              std::vector<std::string>{"orvanesuite://auth/callback?x=1"});
    // Unlike a link given at launch, one that arrives while the program runs brings the window up,
    // and does so once.
    EXPECT_EQ(testing::only(desktop_.log, {"window main show"}).size(), 1u);
}

// A hidden start with or without a tray icon: what became of the window, and the notes made.
struct HiddenStart {
    std::vector<std::string> window;
    std::vector<std::string> notes;
    // Counts log records whose whole message equals `seen_note`, so an unrelated warning does not
    // add to it.
    std::size_t warnings = 0;
};

class SetupHidden : public Setup {
protected:
    // The flag and the sink have to be in place before `run()`, since the decision to hide is made
    // during the start. The flags are reset right after it, so that the hidden start does not leak
    // into whatever runs next.
    HiddenStart run_hidden(bool tray_shown) {
        desktop_.tray_shown = tray_shown;
        flags().start_hidden.exchange(true);
        log::CaptureSink capture;
        EXPECT_EQ(run(), 0);
        flags().reset();
        HiddenStart seen;
        // Hide and show are kept in the order they happened: a list of hide then show means the
        // window was hidden first and brought back later.
        seen.window = testing::only(desktop_.log, {"window main hide", "window main show"});
        seen.notes = testing::only(profile_.debug_lines(), {"No tray icon"});
        for (const auto& r : capture.records()) seen.warnings += r.message == seen_note ? 1 : 0;
        return seen;
    }
    // The same sentence is expected in the debug log and as a log record, so both checks share
    // this one constant.
    static constexpr std::string_view seen_note = "No tray icon is shown, so the main window is shown despite --hidden";
};

TEST_F(SetupHidden, StaysHiddenWithATrayIconToComeBackThrough) {
    const auto seen = run_hidden(true);
    EXPECT_EQ(seen.window, std::vector<std::string>{"window main hide"});
    EXPECT_TRUE(seen.notes.empty());
    EXPECT_EQ(seen.warnings, 0u);
}

// An old-style system tray takes the icon in only once the event loop runs, after setup: the
// hidden start waits for its answer, for a bounded time, before it decides.
TEST_F(SetupHidden, AnOldStyleTrayThatAnswersLateKeepsTheWindowHidden) {
    desktop_.tray_answers_late = true;
    // The tray reports no icon at first, because `run_hidden` is given false, and takes it in only
    // when this step plays. The late yes has to win over the early no.
    desktop_.script.push_back([](FakeDesktop& d) { d.answer_tray(true); });
    const auto seen = run_hidden(false);
    EXPECT_EQ(seen.window, std::vector<std::string>{"window main hide"});
    EXPECT_TRUE(seen.notes.empty());
    EXPECT_EQ(seen.warnings, 0u);
    EXPECT_EQ(testing::only(desktop_.log, {"tray wait"}), std::vector<std::string>{"tray wait 3000 ms"});
}

TEST_F(SetupHidden, ATrayThatNeverTakesTheIconShowsTheWindowWhenTheWaitIsOver) {
    desktop_.tray_answers_late = true;
    // The answer is no, so the window that was hidden at the start is shown again, and the reason
    // is noted once in each log.
    desktop_.script.push_back([](FakeDesktop& d) { d.answer_tray(false); });
    const auto seen = run_hidden(false);
    EXPECT_EQ(seen.window, (std::vector<std::string>{"window main hide", "window main show"}));
    EXPECT_EQ(seen.notes, std::vector<std::string>{std::string(seen_note)});
    EXPECT_EQ(seen.warnings, 1u);
}

TEST_F(SetupHidden, WithoutATrayIconTheWindowIsShownAndWhySaid) {
    // Nothing is set to answer late here, so the missing icon alone leads to the same outcome as a
    // wait that ends with no.
    const auto seen = run_hidden(false);
    EXPECT_EQ(seen.window, (std::vector<std::string>{"window main hide", "window main show"}));
    EXPECT_EQ(seen.notes, std::vector<std::string>{std::string(seen_note)});
    EXPECT_EQ(seen.warnings, 1u);
}

// The netmon state, the migration and the resource folder all fail in one start, and the exit code
// is still 0 with "✓ setup() complete" logged.
TEST_F(Setup, FailuresThatSetupGoesPast) {
    desktop_.resource_error = "unknown path";
    wire_ = [&](App& app) {
        app.hooks().load_netmon_state = [](App&) -> std::expected<void, std::string> {
            return std::unexpected("settings file damaged");
        };
        app.hooks().legacy_run_entry_exists = [] { return true; };
        app.hooks().set_start_with_windows = [](bool) -> std::expected<void, std::string> {
            return std::unexpected("schtasks /Create failed: ERROR: Access is denied.");
        };
        app.hooks().start_sidecar_supervisor = [&](std::filesystem::path) { record("sidecar"); };
    };
    od::log::CaptureSink sink;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(calls().empty());  // no resource folder: no sidecar
    const auto lines = profile_.debug_lines();
    // The netmon failure has no "⚠" line here. It is looked for among the log warnings below,
    // while the resource folder's failure shows up in both places.
    EXPECT_EQ(testing::only(lines, {"Legacy", "⚠", "✓ setup"}),
              (std::vector<std::string>{"Legacy HKCU\\Run entry found, migrating to Task Scheduler...",
                                        "⚠ Migration failed: schtasks /Create failed: ERROR: Access is denied.",
                                        "⚠ No resource dir for kelvix: unknown path", "✓ setup() complete"}));
    std::vector<std::string> warnings;
    for (const auto& r : sink.records()) {
        // Target and level are both checked, so records from other parts of the program cannot
        // disturb the exact list.
        if (r.target == "orvanesuite" && r.level == od::log::Level::warn) warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"Dizor Ivuvevovaz initialization failed: settings file damaged",
                                        "Cannot resolve resource dir for kelvix: unknown path — sensor data limited"}));
}

TEST_F(Setup, MigrationSuccess) {
    wire_ = [&](App& app) {
        app.hooks().legacy_run_entry_exists = [] { return true; };
        app.hooks().set_start_with_windows = [&](bool enable) -> std::expected<void, std::string> {
            // Records which way the switch was set: migration has to turn the new entry on,
            // exactly once.
            record(enable ? "enable" : "disable");
            return {};
        };
    };
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(calls(), std::vector<std::string>{"enable"});
    EXPECT_EQ(testing::only(profile_.debug_lines(), {"✓ Migrated"}),
              std::vector<std::string>{"✓ Migrated to Task Scheduler"});
}

TEST_F(Setup, SidecarPanicIsCaughtAndSetupCompletes) {
    od::install_panic_hook();  // as start-up does: the crash hook sees the panic before setup catches it
    wire_ = [&](App& app) {
        app.hooks().start_sidecar_supervisor = [](std::filesystem::path) { od::panic("failed to spawn thread"); };
    };
    od::log::CaptureSink sink;
    EXPECT_EQ(run(), 0);
    const auto lines = profile_.debug_lines();
    // "✓ kelvix" is among the prefixes to show that the success line is absent after the panic,
    // while the final "✓ setup() complete" still comes.
    EXPECT_EQ(testing::only(lines, {"❌", "✓ kelvix", "✓ setup"}),
              (std::vector<std::string>{"❌ kelvix init PANICKED: Any { .. }", "✓ setup() complete"}));
    EXPECT_FALSE(testing::only(lines, {"💥 PANIC CAUGHT: "}).empty());  // the crash hook saw it first
    bool logged = false;
    for (const auto& r : sink.records()) {
        // The `|=` keeps an earlier match, so one fitting record anywhere in the capture is
        // enough.
        logged |= r.level == od::log::Level::error && r.message == "kelvix init panicked (caught safely): Any { .. }";
    }
    EXPECT_TRUE(logged);
}

// Where the desktop reports the first picture, the tray and the subsystems wait for the main
// window's; a start with no window to see does not wait for one.
TEST_F(Setup, WaitsForTheMainWindowsFirstPaint) {
    // With this set the fake reports paints only when the script calls `first_paint`, so the
    // script decides when setup may go on.
    desktop_.paints = true;
    std::vector<std::string> seen;
    desktop_.script = {
        [&](FakeDesktop& d) {
            // `seen` gets an entry before any paint, after the overlay's and after the main
            // window's. Only the last finds a tray, and it is read straight after the call, so the
            // tray is built before `first_paint` returns.
            seen.push_back(d.tray ? "tray" : "no tray");
            d.first_paint("overlay");
            seen.push_back(d.tray ? "tray" : "no tray");
            d.first_paint("main");
            seen.push_back(d.tray ? "tray" : "no tray");
            d.first_paint("main");  // a later document's paint changes nothing
        },
    };
    wire_ = [&](App& app) { app.hooks().start_sidecar_supervisor = [&](std::filesystem::path) { record("sidecar"); }; };
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"no tray", "no tray", "tray"}));
    // A single entry, although the main window painted twice: the rest of setup must not run
    // again.
    EXPECT_EQ(calls(), std::vector<std::string>{"sidecar"});
}

TEST_F(Setup, AHiddenStartDoesNotWaitForAPaint) {
    desktop_.paints = true;
    // Clears the flag in its destructor, so it is also cleared when the test leaves early.
    struct Hidden {
        Hidden() { flags().start_hidden.store(true); }
        ~Hidden() { flags().start_hidden.store(false); }
    } hidden;
    bool tray_before_any_paint = false;
    // The script never calls `first_paint`, so a tray found at this step cannot have waited for
    // one. Should the step not play at all, the initial false fails the test.
    desktop_.script = {[&](FakeDesktop& d) { tray_before_any_paint = d.tray.has_value(); }};
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(tray_before_any_paint);
}

TEST_F(Setup, TrayFailureEndsSetupWithThatError) {
    desktop_.fail_tray = "no tray host";
    auto app = testing::assembled_app(desktop_);
    auto r = setup_app(*app);
    // Stops here on success, because `error()` may only be read when the result holds no value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no tray host");
    const auto lines = profile_.debug_lines();
    // This being the last line shows that setup stopped at the tray: neither "✓ Tray icon built"
    // nor anything about the sidecar follows.
    EXPECT_EQ(lines.back(), "Building tray icon...");
}

}  // namespace
}  // namespace od::shell
