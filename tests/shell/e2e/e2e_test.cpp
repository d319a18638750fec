// The real program on a private X server: the main window and its packed start page with the
// page security policy, a command call answered, an event reaching the page, a second launch
// handing its sign-in link to the first instance, and a screenshot in the build folder; closing the
// window with and without a tray, and with running in the background on and off; the Display card
// of Settings driven as a user would.
#include "config/sha256.h"
#include "xvfb_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/wait.h>

namespace od::shell::e2e {
namespace {

using namespace std::chrono_literals;

std::filesystem::path env_path(const char* name) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
    return std::string_view(name) == "OD_TEST_SOURCE_DIR" ? OD_SOURCE_DIR : OD_BINARY_DIR;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ShellEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = env_path("OD_TEST_BINARY_DIR") / "bin" / "orvanesuite";
        ASSERT_TRUE(std::filesystem::exists(program_)) << program_;
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / ("orvane-e2e-" + std::to_string(rd()));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::filesystem::path program_;
    std::filesystem::path root_;
};

TEST_F(ShellEndToEnd, ProgramWindowPagesCommandsEventsAndSecondLaunch) {
    Xvfb x;
    ASSERT_TRUE(x.started()) << x.error();
    const std::string launch_link = "orvanesuite://auth/callback?code=first-launch";
    const std::string second_link = "orvanesuite://auth/callback?code=second-launch";
    ProgramRun run(program_, x.display(), root_, {launch_link});

    // The start page, served from the packed store with the page security policy and the hash of
    // the script the shell places into every page.
    auto served = run.wait_for("served /index.html with Content-Security-Policy: ", 60s);
    ASSERT_TRUE(served) << run.log();
    const std::string bridge = read_file(env_path("OD_TEST_SOURCE_DIR") / "src" / "shell" / "bridge.js");
    EXPECT_NE(served->find("default-src 'self'; script-src 'self' 'unsafe-inline' https://assets.calendly.com " +
                           od::config::policy_hash(bridge) + ";"),
              std::string::npos)
        << *served;
    EXPECT_NE(served->find("object-src 'none'; base-uri 'self';"), std::string::npos) << *served;

    // The page listened for sign-in events, called take_pending_auth_links and got the launch link
    // back in the reply: its title says so.
    ASSERT_TRUE(run.wait_for("page call shell event:listen from main", 30s)) << run.log();
    ASSERT_TRUE(run.wait_for("page call command take_pending_auth_links from main", 30s)) << run.log();
    ASSERT_TRUE(run.wait_for("page title of main: Orvane · 1 sign-in response", 30s)) << run.log();
    EXPECT_TRUE(run.wait_for("first paint of main at ", 30s)) << run.log();
    // The start page and the application took each file once: a script chunk fetched ahead and
    // again for its import, or an image fetched for each place it is drawn, would be served twice.
    std::map<std::string, int> served_times;
    std::istringstream log_lines(run.log());
    for (std::string line; std::getline(log_lines, line);) {
        const auto at = line.find("] served /");
        if (at != std::string::npos) ++served_times[line.substr(at + 9, line.find(' ', at + 9) - (at + 9))];
    }
    EXPECT_GE(served_times.size(), 4u);  // the page, its script and style, the application's chunk
    for (const auto& [path, times] : served_times) EXPECT_EQ(times, 1) << path;

    // The main window: 1400 by 900.
    auto size = top_level_size(x.display(), "Orvane Davov");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 1400);
    EXPECT_EQ(size->second, 900);

    // A second launch hands its link to the first instance and ends; the event reaches the page,
    // which takes the link from the queue.
    EXPECT_EQ(run_to_end(program_, x.display(), root_, {second_link}, 60s), 0);
    ASSERT_TRUE(run.wait_for("event deep-link-auth delivered to 1 listener(s) in main", 30s)) << run.log();
    ASSERT_TRUE(run.wait_for("page title of main: Orvane · 2 sign-in responses", 30s)) << run.log();

    const std::string debug = run.debug_log();
    EXPECT_NE(debug.find("Single-instance: duplicate launch detected"), std::string::npos) << debug;
    EXPECT_NE(debug.find("Authentication callback received"), std::string::npos) << debug;
    // No sign-in URL in any log.
    for (const std::string& text : {run.log(), debug, read_file(root_ / "second-stderr.log")}) {
        EXPECT_EQ(text.find("code=first-launch"), std::string::npos);
        EXPECT_EQ(text.find("code=second-launch"), std::string::npos);
    }

    std::this_thread::sleep_for(300ms);  // let the notice finish drawing
    const auto shot = env_path("OD_TEST_BINARY_DIR") / "shell-e2e-screenshot.png";
    EXPECT_TRUE(save_screenshot(x.display(), shot));
    EXPECT_GT(std::filesystem::file_size(shot), 10000u);

    // The end of the session quits the program in order: the exit sequence, then the last line.
    EXPECT_EQ(run.stop(30s), 0);
    const std::string final_log = run.debug_log();
    const auto exit_at = final_log.find("APP EXIT: killing kelvix sidecar");
    ASSERT_NE(exit_at, std::string::npos) << final_log;
    EXPECT_LT(exit_at, final_log.find("APP EXIT: stopping Dizor Ivuvevovaz monitor"));
    EXPECT_NE(final_log.find("APP EXIT: GTK run() returned normally"), std::string::npos);
}

}  // namespace
}  // namespace od::shell::e2e

namespace od::shell::e2e {
namespace {

using namespace std::chrono_literals;

// Started with --hidden, the program keeps no window on screen while a tray icon is there to bring
// it back (without one, as on a bare X server, it shows the window and says why); a second launch
// brings it back.
TEST(ShellEndToEndHidden, HiddenStartAndSecondLaunchShowsTheWindow) {
    const auto program = std::filesystem::path(std::getenv("OD_TEST_BINARY_DIR") && *std::getenv("OD_TEST_BINARY_DIR")
                                                   ? std::getenv("OD_TEST_BINARY_DIR")
                                                   : OD_BINARY_DIR) /
                         "bin" / "orvanesuite";
    Xvfb x;
    ASSERT_TRUE(x.started()) << x.error();
    std::random_device rd;
    const auto root = std::filesystem::temp_directory_path() / ("orvane-e2e-hidden-" + std::to_string(rd()));
    {
        ProgramRun run(program, x.display(), root, {"--hidden"});
        ASSERT_TRUE(run.wait_for("page call command take_pending_auth_links from main", 60s)) << run.log();
        ASSERT_TRUE(run.wait_for("tray answered: ", 60s)) << run.log();
        EXPECT_NE(run.debug_log().find("Hiding window (--hidden mode)"), std::string::npos);
        const bool no_tray =
            run.debug_log().find("No tray icon is shown, so the main window is shown despite --hidden") !=
            std::string::npos;
        std::optional<std::pair<int, int>> shown = top_level_size(x.display(), "Orvane Davov");
        for (int i = 0; i < 100 && no_tray && !shown; ++i) {
            std::this_thread::sleep_for(100ms);
            shown = top_level_size(x.display(), "Orvane Davov");
        }
        EXPECT_EQ(shown.has_value(), no_tray);

        EXPECT_EQ(run_to_end(program, x.display(), root, {}, 60s), 0);
        std::optional<std::pair<int, int>> size;
        for (int i = 0; i < 100 && !size; ++i) {
            std::this_thread::sleep_for(100ms);
            size = top_level_size(x.display(), "Orvane Davov");
        }
        EXPECT_TRUE(size);
        EXPECT_EQ(run.stop(30s), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace od::shell::e2e

namespace od::shell::e2e {
namespace {

using namespace std::chrono_literals;

// A desktop without a session bus and without a system tray (a bare X server): the program starts
// no bus of its own, and closing its window ends it instead of leaving it running out of reach.
TEST(ShellEndToEndBareDesktop, NoBusIsLaunchedAndClosingTheWindowEndsTheProgram) {
    const auto program = env_path("OD_TEST_BINARY_DIR") / "bin" / "orvanesuite";
    Xvfb x;
    ASSERT_TRUE(x.started()) << x.error();
    std::random_device rd;
    const auto root = std::filesystem::temp_directory_path() / ("orvane-e2e-bare-" + std::to_string(rd()));
    const auto tools = root / "tools";
    std::filesystem::create_directories(tools);
    const auto marker = root / "dbus-launch-ran";
    {
        std::ofstream script(tools / "dbus-launch");
        script << "#!/bin/sh\necho \"$@\" > '" << marker.string() << "'\nexit 1\n";
    }
    std::filesystem::permissions(tools / "dbus-launch", std::filesystem::perms::owner_all);
    {
        ProgramRun run(program, x.display(), root, {}, {"PATH=" + tools.string() + ":/usr/bin:/bin"});
        ASSERT_TRUE(run.wait_for("page call command take_pending_auth_links from main", 60s)) << run.log();
        ASSERT_TRUE(request_close(x.display(), "Orvane Davov"));
        EXPECT_EQ(run.wait_exit(30s), 0) << run.log();
        const std::string debug = run.debug_log();
        const auto why = debug.find("Close of window main: no tray icon is shown, so the program exits");
        ASSERT_NE(why, std::string::npos) << debug;
        EXPECT_LT(why, debug.find("APP EXIT: killing kelvix sidecar")) << debug;
        EXPECT_NE(debug.find("APP EXIT: GTK run() returned normally"), std::string::npos) << debug;
        EXPECT_NE(run.log().find("tray icon not shown: "), std::string::npos) << run.log();
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace od::shell::e2e

namespace od::shell::e2e {
namespace {

using namespace std::chrono_literals;

// A system tray on the test's display, as a desktop panel provides one: it owns the tray selection
// of the first screen and embeds every icon that asks to dock.
class TrayHost {
public:
    explicit TrayHost(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        if (!x_) return;
        const Window root = DefaultRootWindow(x_);
        // Left unmapped: the icon, named like the program's window, must not be taken for it.
        window_ = XCreateSimpleWindow(x_, root, 0, 0, 64, 64, 0, 0, 0);
        const Atom selection = XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False);
        XSetSelectionOwner(x_, selection, window_, CurrentTime);
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(x_, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = static_cast<long>(selection);
        manager.xclient.data.l[2] = static_cast<long>(window_);
        XSendEvent(x_, root, False, StructureNotifyMask, &manager);
        XFlush(x_);
        owned_ = XGetSelectionOwner(x_, selection) == window_;
        thread_ = std::thread([this] { serve(); });
    }
    ~TrayHost() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (x_) XCloseDisplay(x_);
    }
    bool started() const { return owned_; }
    bool wait_docked(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return docked_cv_.wait_for(lock, limit, [this] { return docked_ > 0; });
    }

private:
    void serve() {
        const Atom opcode = XInternAtom(x_, "_NET_SYSTEM_TRAY_OPCODE", False);
        const Atom xembed = XInternAtom(x_, "_XEMBED", False);
        pollfd fd{ConnectionNumber(x_), POLLIN, 0};
        while (!stop_) {
            while (XPending(x_) > 0) {
                XEvent event;
                XNextEvent(x_, &event);
                // Opcode 0 asks to dock; the icon's window is the third number.
                if (event.type != ClientMessage || event.xclient.message_type != opcode || event.xclient.data.l[1] != 0)
                    continue;
                const auto icon = static_cast<Window>(event.xclient.data.l[2]);
                XReparentWindow(x_, icon, window_, 0, 0);
                XMapWindow(x_, icon);
                XEvent notify{};
                notify.xclient.type = ClientMessage;
                notify.xclient.window = icon;
                notify.xclient.message_type = xembed;
                notify.xclient.format = 32;
                notify.xclient.data.l[0] = CurrentTime;
                notify.xclient.data.l[1] = 0;  // embedded notify
                notify.xclient.data.l[3] = static_cast<long>(window_);
                XSendEvent(x_, icon, False, NoEventMask, &notify);
                XFlush(x_);
                std::lock_guard lock(mutex_);
                ++docked_;
                docked_cv_.notify_all();
            }
            ::poll(&fd, 1, 100);
        }
    }

    Display* x_ = nullptr;
    Window window_ = 0;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable docked_cv_;
    int docked_ = 0;
};

std::optional<std::pair<int, int>> wait_for_window(const std::string& display, bool shown) {
    std::optional<std::pair<int, int>> size = top_level_size(display, "Orvane Davov");
    for (int i = 0; i < 300 && size.has_value() != shown; ++i) {
        std::this_thread::sleep_for(100ms);
        size = top_level_size(display, "Orvane Davov");
    }
    return size;
}

// With a tray on the desktop, closing the window keeps the program running out of sight while
// running in the background is on (nothing stored means on); once the stored setting says off,
// closing ends it, in the same run, with the same tray.
TEST(ShellEndToEndTray, ClosingHidesTheWindowUntilRunningInTheBackgroundIsOff) {
    const auto program = env_path("OD_TEST_BINARY_DIR") / "bin" / "orvanesuite";
    Xvfb x;
    ASSERT_TRUE(x.started()) << x.error();
    TrayHost tray(x.display());
    ASSERT_TRUE(tray.started());
    std::random_device rd;
    const auto root = std::filesystem::temp_directory_path() / ("orvane-e2e-tray-" + std::to_string(rd()));
    {
        ProgramRun run(program, x.display(), root);
        ASSERT_TRUE(run.wait_for("page call command take_pending_auth_links from main", 60s)) << run.log();
        ASSERT_TRUE(tray.wait_docked(30s)) << run.log();
        ASSERT_TRUE(wait_for_window(x.display(), true));

        ASSERT_TRUE(request_close(x.display(), "Orvane Davov"));
        EXPECT_FALSE(wait_for_window(x.display(), false));
        int status = 0;
        EXPECT_EQ(::waitpid(run.pid(), &status, WNOHANG), 0) << run.log();  // still running

        // The setting as the Settings page stores it, written whole the way the program writes it.
        const auto data = root / "data" / "OrvaneZuzud";
        std::filesystem::create_directories(data);
        {
            std::ofstream out(data / "simulated-registry.txt.new", std::ios::binary);
            out << "orvane-registry 1\nkey HKCU SOFTWARE\\OrvaneZuzud\nvalue 4 00000000 RunInBackground\nend\n";
        }
        std::filesystem::rename(data / "simulated-registry.txt.new", data / "simulated-registry.txt");

        // A second launch brings the window back; closing it now ends the program.
        EXPECT_EQ(run_to_end(program, x.display(), root, {}, 60s), 0);
        ASSERT_TRUE(wait_for_window(x.display(), true));
        ASSERT_TRUE(request_close(x.display(), "Orvane Davov"));
        EXPECT_EQ(run.wait_exit(30s), 0) << run.log();
        const std::string debug = run.debug_log();
        EXPECT_EQ(debug.find("no tray icon is shown"), std::string::npos) << debug;
        EXPECT_NE(debug.find("APP EXIT: GTK run() returned normally"), std::string::npos) << debug;
        EXPECT_EQ(run.log().find("tray icon not shown: "), std::string::npos) << run.log();
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace od::shell::e2e

namespace od::shell::e2e {
namespace {

using namespace std::chrono_literals;

// An old-style system tray takes the icon in only once the program's event loop runs, after
// start-up has decided about the window: a hidden start waits for the tray's answer and keeps the
// window out of sight, since the tray icon brings it back.
TEST(ShellEndToEndTray, AHiddenStartWaitsForTheSystemTrayAndStaysHidden) {
    const auto program = env_path("OD_TEST_BINARY_DIR") / "bin" / "orvanesuite";
    Xvfb x;
    ASSERT_TRUE(x.started()) << x.error();
    TrayHost tray(x.display());
    ASSERT_TRUE(tray.started());
    std::random_device rd;
    const auto root = std::filesystem::temp_directory_path() / ("orvane-e2e-tray-hidden-" + std::to_string(rd()));
    {
        ProgramRun run(program, x.display(), root, {"--hidden"});
        ASSERT_TRUE(run.wait_for("page call command take_pending_auth_links from main", 60s)) << run.log();
        ASSERT_TRUE(tray.wait_docked(30s)) << run.log();
        const auto answered = run.wait_for("tray answered: ", 30s);
        ASSERT_TRUE(answered) << run.log();
        EXPECT_NE(answered->find("the icon is shown"), std::string::npos) << *answered;
        EXPECT_FALSE(top_level_size(x.display(), "Orvane Davov"));
        const std::string debug = run.debug_log();
        EXPECT_NE(debug.find("Hiding window (--hidden mode)"), std::string::npos) << debug;
        EXPECT_EQ(debug.find("No tray icon is shown"), std::string::npos) << debug;
        EXPECT_EQ(run.stop(30s), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace od::shell::e2e

namespace od::shell::e2e {
namespace {

using namespace std::chrono_literals;

// The page's whole text as a user would copy it (select all, copy), taken again until it holds the
// text or the time is up.
std::string page_text_holding(const std::string& display, const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string page;
    while (std::chrono::steady_clock::now() < end) {
        press_key(display, XK_a, true);
        press_key(display, XK_c, true);
        page = clipboard_text(display);
        if (page.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    }
    return page;
}

// Settings on a bare X server: the Display card lists the server's screen as RandR reports it, and
// Apply ends in the refusal written in the card, with the server's screen left as it was.
TEST(ShellEndToEndDisplay, SettingsListsTheScreenAndRefusesAModeChange) {
    const auto program = env_path("OD_TEST_BINARY_DIR") / "bin" / "orvanesuite";
    Xvfb x;
    ASSERT_TRUE(x.started()) << x.error();
    std::random_device rd;
    const auto root = std::filesystem::temp_directory_path() / ("orvane-e2e-display-" + std::to_string(rd()));
    {
        ProgramRun run(program, x.display(), root);
        ASSERT_TRUE(run.wait_for("page call command take_pending_auth_links from main", 60s)) << run.log();
        // Settings is the last entry of the navigation; the window is 1400 by 900 on the screen.
        ASSERT_TRUE(click_in_window(x.display(), "Orvane Davov", 78, 600));
        ASSERT_TRUE(run.wait_for("page call command get_all_display_modes from main", 30s)) << run.log();

        const std::string listed = page_text_holding(x.display(), "1920x1080 · 0Hz", 30s);
        const auto card = listed.find("\nDisplay\n");
        ASSERT_NE(card, std::string::npos) << listed;
        EXPECT_NE(listed.find("screen", card), std::string::npos) << listed;
        EXPECT_NE(listed.find("Primary", card), std::string::npos) << listed;
        EXPECT_NE(listed.find("1920x1080 · 0Hz", card), std::string::npos) << listed;

        // Display and Region and language close the page: once the wheel over the empty right half
        // has brought the page's end into view, the only monitor's Apply sits at (591, 643).
        for (int turn = 0; turn < 60; ++turn) ASSERT_TRUE(click_in_window(x.display(), "Orvane Davov", 840, 510, 5));
        ASSERT_TRUE(wait_until_still(x.display(), "Orvane Davov", 30s));
        ASSERT_TRUE(click_in_window(x.display(), "Orvane Davov", 591, 643));
        ASSERT_TRUE(run.wait_for("page call command set_display_mode from main", 30s)) << run.log();
        const std::string refused =
            page_text_holding(x.display(), "Changing the display mode is not available on this system", 30s);
        // In the Display card, before the next section.
        const auto said = refused.find("Changing the display mode is not available on this system");
        EXPECT_GT(said, refused.find("\nDisplay\n")) << refused;
        EXPECT_LT(said, refused.find("Region and language")) << refused;
        EXPECT_EQ(refused.find("Keep this display mode?"), std::string::npos) << refused;

        ::Display* raw = XOpenDisplay(x.display().c_str());
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(DisplayWidth(raw, DefaultScreen(raw)), 1920);
        EXPECT_EQ(DisplayHeight(raw, DefaultScreen(raw)), 1080);
        XCloseDisplay(raw);
        EXPECT_EQ(run.stop(30s), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace od::shell::e2e
