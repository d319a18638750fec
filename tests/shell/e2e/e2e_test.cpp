// The real program on a private X server: the main window and its packed start page with the
// page security policy, a command call answered, an event reaching the page, a second launch
// handing its sign-in link to the first instance, and a screenshot in the build folder.
#include "config/sha256.h"
#include "xvfb_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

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

// Started with --hidden, the program keeps no window on screen; a second launch brings it back.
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
        EXPECT_NE(run.debug_log().find("Hiding window (--hidden mode)"), std::string::npos);
        EXPECT_FALSE(top_level_size(x.display(), "Orvane Davov"));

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
