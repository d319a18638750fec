// Page calls through the application: shell operations pass the window's permissions first,
// commands go to the dispatcher only from the program's own pages.
#include "shell/app.h"

#include "base/log.h"
#include "shell/key_value_store.h"

#include "shell_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace od::shell {
namespace {

using testing::TempProfile;
using Kind = PageCall::Kind;

// A plain string converts to a successful Reply and std::unexpected to a failed one, so the tests
// compare whole replies, outcome and text together. Success text is JSON, which is why strings in
// it carry their own quotes.
commands::Reply ok(std::string json) { return json; }
commands::Reply err(std::string text) { return std::unexpected(std::move(text)); }

// Fixture whose test bodies run inside the application's run: the constructor queues a step in the
// fake desktop's script, and that step calls the body handed to run(). Checks on the log, the
// files or the exit belong after run() returns.
class PageCalls : public ::testing::Test {
protected:
    PageCalls() {
        // The store tests look for their files in this directory once the run is over.
        desktop_.data = profile_.root() / "data";
        app_ = testing::assembled_app(desktop_);
        // Returning false declines the command, which the page sees as "Command ... not found".
        // Returning true goes with having answered through the responder.
        app_->set_invoke_handler([this](commands::Invocation&& inv) {
            if (inv.command != "get_run_in_background") return false;
            // Noting the label before answering lets a test prove that a refused call never got as
            // far as this handler.
            dispatched_.push_back(inv.view.window_label);
            inv.responder->respond(std::string("true"));
            return true;
        });
        config::WindowSettings overlay;
        overlay.label = "performance-overlay";
        // The overlay settings are captured by copy because the step runs long after the
        // constructor's local is gone.
        desktop_.script.push_back([this, overlay](FakeDesktop& d) {
            (void)d.create_window(overlay);
            // Drops what creating the windows logged, so the log checks after a run see only what
            // the body caused.
            d.log.clear();
            if (body_) body_(d);
        });
    }
    // The body must be stored before the application runs, since the queued step reads body_
    // during the run. A test that asks for an exit code passes it as expected_exit.
    void run(std::function<void(FakeDesktop&)> body, int expected_exit = 0) {
        body_ = std::move(body);
        EXPECT_EQ(app_->run(nullptr), expected_exit);
    }

    // Declared first and so destroyed last: the profile outlives the desktop and the application
    // that use its directory.
    TempProfile profile_;
    FakeDesktop desktop_;
    std::shared_ptr<App> app_;
    std::function<void(FakeDesktop&)> body_;
    std::vector<std::string> dispatched_;
};

// Permissions hang on the window label and on whether the page is local. The same operation is
// therefore tried from both windows, and app:version also under a wrong label and from a foreign
// page.
TEST_F(PageCalls, ShellOperationsFollowTheWindowPermissions) {
    run([](FakeDesktop& d) {
        EXPECT_EQ(d.page_call(Kind::shell, "main", "window:minimize"), ok("null"));
        EXPECT_EQ(d.page_call(Kind::shell, "main", "window:hide"), err("Command window:hide not allowed by ACL"));
        EXPECT_EQ(d.page_call(Kind::shell, "main", "window:set_title", R"({"title":"x"})"),
                  err("Command window:set_title not allowed by ACL"));
        EXPECT_EQ(d.page_call(Kind::shell, "performance-overlay", "window:minimize"),
                  err("Command window:minimize not allowed by ACL"));
        EXPECT_EQ(d.page_call(Kind::shell, "performance-overlay", "event:emit", R"({"event":"x"})"),
                  err("Command event:emit not allowed by ACL"));
        // The overlay may listen for its own update event although it may not emit. The reply to a
        // listen is the id the page chose, here 3.
        EXPECT_EQ(d.page_call(Kind::shell, "performance-overlay", "event:listen",
                              R"({"event":"performance-overlay:update","id":3})"),
                  ok("3"));
        // Labels match by exact case, so "Main" has none of the permissions of "main".
        EXPECT_EQ(d.page_call(Kind::shell, "Main", "app:version"), err("Command app:version not allowed by ACL"));
        EXPECT_EQ(d.page_call(Kind::shell, "main", "app:version", "{}", /*local_page=*/false),
                  err("Command app:version not allowed by ACL"));
        EXPECT_EQ(d.page_call(Kind::shell, "main", "app:version"), ok("\"1.5.3\""));
    });
    // One entry for several attempts: the refused hide, set_title and overlay minimize never
    // reached the desktop.
    EXPECT_EQ(testing::only(desktop_.log, {"window"}), std::vector<std::string>{"window main minimize"});
    EXPECT_TRUE(desktop_.windows.at("main").minimized);
}

TEST_F(PageCalls, CommandsOnlyFromTheProgramsOwnPages) {
    run([](FakeDesktop& d) {
        EXPECT_EQ(d.page_call(Kind::command, "main", "get_run_in_background"), ok("true"));
        EXPECT_EQ(d.page_call(Kind::command, "performance-overlay", "get_run_in_background"), ok("true"));
        // The same command and window as the first call; only the local-page flag differs, so the
        // refusal rests on the page's origin alone.
        EXPECT_EQ(d.page_call(Kind::command, "main", "get_run_in_background", "{}", false),
                  err("Command get_run_in_background refused: the call did not come from the program's own pages"));
        // This call passes the origin check and reaches the handler, which declines it.
        EXPECT_EQ(d.page_call(Kind::command, "main", "nope"), err("Command nope not found"));
    });
    // Only the two accepted calls are here, in call order; the foreign page's call was stopped
    // before the handler.
    EXPECT_EQ(dispatched_, (std::vector<std::string>{"main", "performance-overlay"}));
}

TEST_F(PageCalls, TheLogKeepsAtMost256BytesOfAPageGivenName) {
    // "x" and 200 two-byte characters: the 256-byte cut falls inside the 128th of them.
    std::string long_name = "x";
    for (int i = 0; i < 200; ++i) long_name += "\u00e9";
    std::string kept = "x";
    // 1 byte plus 127 characters of 2 bytes makes 255. The 128th would end at byte 257, past the
    // limit, so it is dropped whole rather than split into invalid UTF-8.
    for (int i = 0; i < 127; ++i) kept += "\u00e9";
    // A name of exactly the limit is logged whole, with no ellipsis.
    const std::string exactly_256(256, 'n');

    // The sink has to exist before the run starts, or the lines logged for the calls would be
    // missed.
    od::log::CaptureSink capture;
    run([&](FakeDesktop& d) {
        // Only the log line is shortened; the reply still holds the full name.
        EXPECT_EQ(d.page_call(Kind::command, "main", long_name), err("Command " + long_name + " not found"));
        (void)d.page_call(Kind::shell, "main", long_name);
        (void)d.page_call(Kind::command, "main", exactly_256);
        (void)d.page_call(Kind::command, "main", "get_run_in_background");
    });
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
        // Other parts of the program may log during the run as well, so only the page call lines
        // are compared.
        if (record.message.starts_with("page call ")) lines.push_back(record.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "page call command " + kept + "\u2026 from main",
                         "page call shell " + kept + "\u2026 from main",
                         "page call command " + exactly_256 + " from main",
                         "page call command get_run_in_background from main",
                     }));
}

TEST_F(PageCalls, LinksOpenOnlyByTheRule) {
    run([](FakeDesktop& d) {
        EXPECT_EQ(d.page_call(Kind::shell, "main", "opener:open", R"({"path":"https://orvanesuite.app/help"})"),
                  ok("null"));
        for (const char* bad : {R"({"path":"https://a"})", R"({"path":"file:///etc/passwd"})", R"({"path":"/bin/sh"})",
                                R"({"path":"mailto:"})"}) {
            // The result has two layers: the outer one says that an answer came at all, the inner
            // one whether it was a success. The outer must be checked before it is dereferenced.
            auto r = d.page_call(Kind::shell, "main", "opener:open", bad);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->has_value()) << bad;
        }
        // A missing `path` is reported as an argument error; a link under another key is not
        // picked up.
        EXPECT_EQ(d.page_call(Kind::shell, "main", "opener:open", R"({"url":"https://ab"})"),
                  err("invalid args `path` for command `opener:open`: expected a string"));
    });
    // Just the accepted link was opened, so the refused ones had no effect beyond their error
    // replies.
    EXPECT_EQ(testing::only(desktop_.log, {"open"}), std::vector<std::string>{"open https://orvanesuite.app/help"});
}

TEST_F(PageCalls, EventsReachOnlyWindowsThatListen) {
    run([this](FakeDesktop& d) {
        EXPECT_EQ(d.page_call(Kind::shell, "main", "event:listen", R"({"event":"deep-link-auth","id":1})"), ok("1"));
        (void)app_->emit("deep-link-auth", "\"u\"");
        (void)app_->emit("speed-progress", "{}");
        // Events are delivered when the desktop's queue is drained, so each emit is drained before
        // the listeners change. Otherwise the next unlisten or page load could decide the fate of
        // an earlier event.
        d.drain();
        EXPECT_EQ(d.page_call(Kind::shell, "main", "event:unlisten", R"({"event":"deep-link-auth","id":1})"), ok("1"));
        (void)app_->emit("deep-link-auth", "\"v\"");
        d.drain();
        EXPECT_EQ(d.page_call(Kind::shell, "main", "event:listen", R"({"event":"x","id":2})"), ok("2"));
        d.page_loaded("main");  // a new document: the old one's listeners are gone
        (void)app_->emit("x", "1");
        d.drain();
        EXPECT_EQ(d.page_call(Kind::shell, "main", "event:listen", R"({"event":"y","id":3})"), ok("3"));
        // The payload must be one complete JSON value. This one begins with a valid number, but
        // the text after it makes emit fail, even with a listener for "y" in place.
        EXPECT_FALSE(app_->emit("y", "1); alert(1"));  // never reaches a page as script
        EXPECT_FALSE(app_->emit("y", ""));
        d.drain();
    });
    // One delivery out of all the emits: "speed-progress" had no listener, "v" came after the
    // unlisten, "x" after the page load, and both "y" payloads were refused.
    EXPECT_EQ(testing::only(desktop_.log, {"event"}), std::vector<std::string>{"event main deep-link-auth \"u\""});
}

TEST_F(PageCalls, KeyValueStoreKeepsJsonFiles) {
    run([](FakeDesktop& d) {
        EXPECT_EQ(d.page_call(Kind::shell, "main", "store:load", R"({"path":"settings.json"})"),
                  ok("\"settings.json\""));
        EXPECT_EQ(
            d.page_call(Kind::shell, "main", "store:set", R"({"path":"settings.json","key":"theme","value":"dark"})"),
            ok("null"));
        EXPECT_EQ(d.page_call(Kind::shell, "main", "store:get", R"({"path":"settings.json","key":"theme"})"),
                  ok("\"dark\""));
        EXPECT_EQ(d.page_call(Kind::shell, "main", "store:has", R"({"path":"settings.json","key":"nope"})"),
                  ok("false"));
        EXPECT_EQ(d.page_call(Kind::shell, "main", "store:length", R"({"path":"settings.json"})"), ok("1"));
        // In turn: a step to the parent directory, an absolute path, a leading dot, a subdirectory
        // and an empty name. They are spliced into the JSON unescaped, which works as none holds a
        // quote or a backslash.
        for (const char* bad : {"../escape.json", "/etc/passwd", ".hidden", "a/b.json", ""}) {
            auto r = d.page_call(Kind::shell, "main", "store:set",
                                 std::string(R"({"path":")") + bad + R"(","key":"k","value":1})");
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->has_value()) << bad;
        }
        EXPECT_EQ(
            d.page_call(Kind::shell, "performance-overlay", "store:get", R"({"path":"settings.json","key":"theme"})"),
            err("Command store:get not allowed by ACL"));
    });
    // Read after the run, so this checks what reached the disk and its exact layout: two-space
    // indent and no newline at the end.
    std::ifstream in(profile_.root() / "data" / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{\n  \"theme\": \"dark\"\n}");
    // "../escape.json" taken from the data directory would land here, one level up.
    EXPECT_FALSE(std::filesystem::exists(profile_.root() / "escape.json"));
}

TEST_F(PageCalls, EveryStoreKeepsAFileOfItsOwn) {
    run([](FakeDesktop& d) {
        // "a.tmp" is a store name like any other: saving "a" must leave it alone.
        ASSERT_EQ(d.page_call(Kind::shell, "main", "store:set", R"({"path":"a.tmp","key":"k","value":1})"), ok("null"));
        ASSERT_EQ(d.page_call(Kind::shell, "main", "store:set", R"({"path":"a","key":"k","value":2})"), ok("null"));
        // The reload makes the store read its file again. Without it the get below could answer 1
        // from memory even if saving "a" had overwritten or removed "a.tmp".
        ASSERT_EQ(d.page_call(Kind::shell, "main", "store:reload", R"({"path":"a.tmp"})"), ok("null"));
        EXPECT_EQ(d.page_call(Kind::shell, "main", "store:get", R"({"path":"a.tmp","key":"k"})"), ok("1"));
        EXPECT_EQ(d.page_call(Kind::shell, "main", "store:get", R"({"path":"a","key":"k"})"), ok("2"));
    });
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(profile_.root() / "data"))
        files.push_back(e.path().filename().string());
    // Directory iteration has no fixed order. The full comparison also shows that saving leaves no
    // helper file behind.
    std::ranges::sort(files);
    EXPECT_EQ(files, (std::vector<std::string>{"a", "a.tmp"}));
}

TEST_F(PageCalls, WindowsDeviceNamesAreNoStores) {
    struct Case {
        const char* name;
        bool valid;
    };
    // The part before the first dot decides, in any case: "lPt9.x.y" counts as LPT9, while "a.con"
    // counts as "a" and passes. COM and LPT need exactly one digit from 1 to 9, so COM0, COM10 and
    // a bare LPT are ordinary names. A dot at the end is refused whatever stands before it.
    const Case cases[] = {
        {"CON", false},      {"con.json", false}, {"Nul", false},         {"prn.txt", false},
        {"AUX", false},      {"COM1", false},     {"com9.json", false},   {"LPT1", false},
        {"lPt9.x.y", false}, {"a.", false},       {"settings.", false},   {"COM0", true},
        {"COM10", true},     {"LPT", true},       {"console.json", true}, {"aux_settings.json", true},
        {"xcon", true},      {"a.con", true},
    };
    for (const Case& c : cases) EXPECT_EQ(KeyValueStores::valid_name(c.name), c.valid) << c.name;
    run([](FakeDesktop& d) {
        // The rule also holds for a page's call, which gets the name back in the error.
        EXPECT_EQ(d.page_call(Kind::shell, "main", "store:set", R"({"path":"nul.json","key":"k","value":1})"),
                  err("invalid store name: nul.json"));
    });
    EXPECT_FALSE(std::filesystem::exists(profile_.root() / "data" / "nul.json"));
}

TEST_F(PageCalls, ProcessExitAndDeepLinksOfTheLaunch) {
    run(
        [](FakeDesktop& d) {
            EXPECT_EQ(d.page_call(Kind::shell, "main", "deep-link:get_current"), ok("null"));
            // The page still gets its reply; the code 3 then comes back as the result of the
            // application's run.
            EXPECT_EQ(d.page_call(Kind::shell, "main", "process:exit", R"({"code":3})"), ok("null"));
        },
        3);
    // One call leads to one exit request and one exit event, not to a repeated shutdown.
    EXPECT_EQ(desktop_.exit_requests, 1);
    EXPECT_EQ(desktop_.run_events_exit, 1);
}

}  // namespace
}  // namespace od::shell
