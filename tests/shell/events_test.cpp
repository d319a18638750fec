/*
 * Drives an assembled app on a fake desktop and checks how closing windows, clicking the tray icon
 * and choosing tray items hide it, show it or end it. Most tests queue steps in the desktop's
 * script, let the app run with handle_run_event, and then read the fake's log, windows and
 * counters. The tray click table and the overlay item tests call the handlers directly, with no
 * loop running. Hooks replace the stored setting, the overlay worker and the parts stopped at
 * exit, so they are set before the run or the call.
 */
#include "shell/events.h"

#include "shell/flags.h"
#include "shell_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace od::shell {
namespace {

using testing::TempProfile;

class Events : public ::testing::Test {
protected:
    // The app is built only here, so a test reaches its hooks through wire_, and both wire_ and
    // the script must be filled before the call. Gives the loop's exit code.
    int run() {
        app_ = testing::assembled_app(desktop_);
        if (wire_) wire_(*app_);
        return app_->run(handle_run_event);
    }
    // Members go in reverse order: app_ is released before the desktop it was built on, and the
    // profile folder goes last.
    TempProfile profile_;
    FakeDesktop desktop_;
    std::shared_ptr<App> app_;
    std::function<void(App&)> wire_;
};

TEST_F(Events, CloseHidesWhileRunInBackgroundIsOn) {
    // With no setting hook, and with one that answers true, the close must hide.
    for (bool stored_setting_available : {false, true}) {
        FakeDesktop d;
        auto app = testing::assembled_app(d);
        if (stored_setting_available) app->hooks().get_run_in_background = [] { return true; };
        d.script.push_back([](FakeDesktop& f) { f.close_window("main"); });
        // This step runs only if the loop outlived the close; the window being visible afterwards
        // shows that the item brought it back.
        d.script.push_back([](FakeDesktop& f) { f.choose_tray_item("show"); });
        EXPECT_EQ(app->run(handle_run_event), 0);
        EXPECT_TRUE(d.windows.contains("main"));
        EXPECT_TRUE(d.windows.at("main").visible);
        EXPECT_EQ(testing::only(d.log, {"window main hide", "destroyed"}),
                  std::vector<std::string>{"window main hide"});
        EXPECT_EQ(d.exit_requests, 0);
    }
}

TEST_F(Events, CloseEndsTheProgramWhenRunInBackgroundIsOff) {
    wire_ = [](App& app) { app.hooks().get_run_in_background = [] { return false; }; };
    desktop_.script.push_back([](FakeDesktop& f) { f.close_window("main"); });
    desktop_.script.push_back([](FakeDesktop&) { ADD_FAILURE() << "the loop should have ended"; });
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(desktop_.windows.contains("main"));
    EXPECT_EQ(desktop_.run_events_exit, 1);
    const auto lines = profile_.debug_lines();
    // Guards the size() - 2 below, which would wrap to a huge index with fewer than two lines.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "APP EXIT: killing kelvix sidecar");
    EXPECT_EQ(lines.back(), "APP EXIT: stopping Dizor Ivuvevovaz monitor");
}

TEST_F(Events, CloseEndsTheProgramWhenNoTrayIconIsShown) {
    const std::string why =
        "Close of window main: no tray icon is shown, so the program exits instead of running in the background";
    struct Case {
        bool tray_shown;
        std::optional<bool> run_in_background;  // nothing: no setting stored
        bool hides;
    };
    // Without a tray icon the setting makes no difference: even a stored true ends the program.
    // With one, both an unset and a true setting hide.
    const Case cases[] = {
        {false, std::nullopt, false}, {false, true, false}, {false, false, false},
        {true, std::nullopt, true},   {true, true, true},
    };
    for (const Case& c : cases) {
        TempProfile profile;
        FakeDesktop d;
        d.tray_shown = c.tray_shown;
        auto app = testing::assembled_app(d);
        // The value is copied into the hook; an unset case leaves the hook as the assembled app
        // has it.
        if (c.run_in_background) app->hooks().get_run_in_background = [v = *c.run_in_background] { return v; };
        d.script.push_back([](FakeDesktop& f) { f.close_window("main"); });
        bool ran_on = false;
        d.script.push_back([&ran_on](FakeDesktop&) { ran_on = true; });
        EXPECT_EQ(app->run(handle_run_event), 0);
        const auto lines = profile.debug_lines();
        const bool explained = std::ranges::find(lines, why) != lines.end();
        const std::string name =
            std::to_string(c.tray_shown) + "/" + (c.run_in_background ? std::to_string(*c.run_in_background) : "unset");
        EXPECT_EQ(ran_on, c.hides) << name;
        EXPECT_EQ(d.windows.contains("main"), c.hides) << name;
        EXPECT_EQ(explained, !c.hides) << name;
        // A hidden window leads to no exit request, yet the run still ends with one exit event
        // once the script is used up. So {true, true} gives 0 requests and 1 event, {false, true}
        // gives 1 and 1.
        EXPECT_EQ(d.exit_requests, c.hides ? 0 : 1) << name;
        EXPECT_EQ(d.run_events_exit, 1) << name;
        if (!c.hides) {
            // The line comes before the exit sequence, which runs once.
            const auto at = std::ranges::find(lines, why);
            // Counting starts at the explanation, so an exit sequence logged before it would give
            // 0 and fail.
            EXPECT_EQ(std::count(at, lines.end(), "APP EXIT: killing kelvix sidecar"), 1) << name;
        }
    }
}

TEST_F(Events, OverlayWindowIsHiddenOnCloseToo) {
    desktop_.script.push_back([](FakeDesktop& f) {
        config::WindowSettings overlay;
        overlay.label = "performance-overlay";
        (void)f.create_window(overlay);
        f.close_window("performance-overlay");
    });
    EXPECT_EQ(run(), 0);
    // at() throws for a missing label, so a window destroyed instead of hidden fails here too.
    EXPECT_FALSE(desktop_.windows.at("performance-overlay").visible);
}

TEST_F(Events, ShowRestoresAMinimisedHiddenWindow) {
    desktop_.script.push_back([](FakeDesktop& f) {
        (void)f.window_action("main", WindowAction::minimize);
        f.close_window("main");
        // Drops the lines of the minimise and the hide, leaving only what the click causes.
        f.log.clear();
        f.tray_icon({TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::State::up});
    });
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(testing::only(desktop_.log, {"window"}),
              (std::vector<std::string>{"window main unminimize", "window main show", "window main focus"}));
    const WindowState& s = desktop_.windows.at("main");
    EXPECT_TRUE(s.visible && !s.minimized && s.focused);
}

TEST_F(Events, ShowAsksEveryStepEvenWhenOneFails) {
    desktop_.script.push_back([](FakeDesktop& f) {
        // Set before the choice, so the window steps fail; three lines must still appear, where
        // stopping at the first failure would leave one.
        f.fail_window_ops = "window gone";
        f.log.clear();
        f.choose_tray_item("show");
    });
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(testing::only(desktop_.log, {"window"}).size(), 3u);
}

TEST_F(Events, OnlyAReleasedLeftClickShowsTheWindow) {
    using K = TrayIconEvent::Kind;
    using B = TrayIconEvent::Button;
    using S = TrayIconEvent::State;
    struct Case {
        TrayIconEvent event;
        bool shows;
    };
    // Each refused row differs from the accepted first one in a single property: the kind, the
    // button or the state.
    const Case cases[] = {
        {{K::click, B::left, S::up}, true},         {{K::click, B::left, S::down}, false},
        {{K::click, B::right, S::up}, false},       {{K::click, B::middle, S::up}, false},
        {{K::double_click, B::left, S::up}, false}, {{K::enter, B::left, S::up}, false},
        {{K::move, B::left, S::up}, false},         {{K::leave, B::left, S::up}, false},
    };
    auto app = testing::assembled_app(desktop_);
    config::WindowSettings main;
    // No run opens the main window here, so the test creates it.
    main.label = "main";
    (void)desktop_.create_window(main);
    for (const Case& c : cases) {
        // Without this the first row's show would still be in the log and count for the later
        // rows.
        desktop_.log.clear();
        handle_tray_icon_event(*app, c.event);
        EXPECT_EQ(!testing::only(desktop_.log, {"window main show"}).empty(), c.shows)
            << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button);
    }
}

TEST_F(Events, QuitRunsTheExitSequenceOnceInOrder) {
    std::vector<std::string> order;
    wire_ = [&](App& app) {
        auto& h = app.hooks();
        h.stop_frame_capture = [&] { order.push_back("frame capture"); };
        h.stop_virtual_controller = [&] { order.push_back("virtual controller"); };
        h.stop_sidecar = [&] {
            // The flag has to be up before the sidecar is stopped, not merely by the end of the
            // sequence.
            EXPECT_TRUE(flags().sidecar_stopping.load());
            order.push_back("sidecar");
        };
        h.stop_netmon_on_exit = [&] { order.push_back("netmon"); };
    };
    desktop_.script.push_back([](FakeDesktop& f) { f.choose_tray_item("quit"); });
    desktop_.script.push_back([](FakeDesktop&) { ADD_FAILURE() << "the loop should have ended"; });
    // Starts as true so that the false checked after the run proves the exit sequence cleared it.
    flags().overlay_visible.exchange(true);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"frame capture", "virtual controller", "sidecar", "netmon"}));
    EXPECT_EQ(desktop_.run_events_exit, 1);
    EXPECT_TRUE(flags().app_exiting.load());
    EXPECT_FALSE(flags().overlay_visible.load());
    EXPECT_TRUE(flags().sidecar_stopping.load());
}

TEST_F(Events, UnknownMenuItemsDoNothing) {
    desktop_.script.push_back([](FakeDesktop& f) {
        f.log.clear();
        f.choose_tray_item("Cerrar");
        f.choose_tray_item("performance-overlay");  // the switch is off in this build
    });
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(desktop_.exit_requests, 0);
    EXPECT_FALSE(flags().overlay_visible.load());
    EXPECT_FALSE(flags().overlay_worker_started.load());
}

// The overlay item with the switch on: one worker at a time, the visibility toggled on each choice.
TEST_F(Events, OverlayItemTogglesAndStartsOneWorker) {
    // m guards workers and release; cv carries news both ways, the worker's start and end to the
    // test and the release to the worker.
    std::mutex m;
    std::condition_variable cv;
    int workers = 0;
    bool release = false;
    auto app = testing::assembled_app(desktop_);
    app->hooks().overlay_worker = [&](App&) {
        std::unique_lock lock(m);
        ++workers;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        // As the worker does when it ends.
        flags().overlay_visible.exchange(false);
        // Changed while m is held and before the notify, so the test's last wait cannot miss it.
        flags().overlay_worker_started.exchange(false);
        cv.notify_all();
    };
    handle_tray_menu(true, *app, "performance-overlay");
    {
        // The worker runs on its own thread, so its start has to be waited for before it can be
        // counted.
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return workers == 1; });
    }
    EXPECT_TRUE(flags().overlay_visible.load());
    // The worker is still blocked on release, so this choice and the next only flip the
    // visibility: true, false, true, with workers staying at 1.
    handle_tray_menu(true, *app, "performance-overlay");
    EXPECT_FALSE(flags().overlay_visible.load());
    handle_tray_menu(true, *app, "performance-overlay");
    EXPECT_TRUE(flags().overlay_visible.load());
    {
        std::unique_lock lock(m);
        EXPECT_EQ(workers, 1);
        release = true;
        cv.notify_all();
        // Once the worker has cleared both flags, a flag set after the next choice could only come
        // from that choice.
        cv.wait(lock, [&] { return !flags().overlay_worker_started.load(); });
    }
    // During the exit sequence the item does nothing.
    flags().app_exiting.exchange(true);
    handle_tray_menu(true, *app, "performance-overlay");
    EXPECT_FALSE(flags().overlay_visible.load());
    EXPECT_FALSE(flags().overlay_worker_started.load());
}

// No overlay_worker hook is set. A started mark left behind would keep later choices from starting
// a worker, so both flags must end up false.
TEST_F(Events, OverlayItemWithoutAnOverlayInTheBuildLeavesNothingMarked) {
    auto app = testing::assembled_app(desktop_);
    handle_tray_menu(true, *app, "performance-overlay");
    EXPECT_FALSE(flags().overlay_visible.load());
    EXPECT_FALSE(flags().overlay_worker_started.load());
}

}  // namespace
}  // namespace od::shell
