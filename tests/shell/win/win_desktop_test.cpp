// The Windows desktop under Wine, with the test WebView2Loader.dll beside this program in place of
// the browser view: the real desktop, application and dispatcher, and the test playing the page.
// The main window and its browser view, the start page served with its policy, the bridge placed
// before the first navigation, page calls that reach the dispatcher and the ones refused (another
// origin, a frame, an earlier document's token), navigation away and new windows refused, events
// to the page, closing the window, and a start without a WebView2 Runtime.
#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "commands/dispatcher.h"
#include "config/builtin_config.h"
#include "shell/app.h"
#include "shell/events.h"
#include "shell/overlay_host.h"
#include "shell/startup.h"
#include "platform/environment.h"
#include "records/json_value.h"
#include "shell/win/single_instance.h"
#include "shell/win/tray.h"
#include "shell/win/win_desktop.h"

#include "shell/win/stand_in_api.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace od::shell {

extern const std::string_view bridge_script;

namespace {

using namespace std::chrono_literals;

const std::string origin(win_page_origin);

std::filesystem::path program_folder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, n)).parent_path();
}

// The digest of the loader beside this program, which the tests' desktops take as the shipped one.
std::optional<platform::FileDigest> loader_digest() {
    auto file = platform::open_tool_file(program_folder() / "WebView2Loader.dll");
    if (!file) return std::nullopt;
    auto bytes = (*file)->read_all();
    if (!bytes) return std::nullopt;
    auto sum = platform::file_sha256(*bytes);
    if (!sum) return std::nullopt;
    return platform::FileDigest{bytes->size(),
                                text::hex_lower(std::string_view(reinterpret_cast<const char*>(sum->data()), 32))};
}

template <class Fn>
Fn proc(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The stand-in loader, loaded by the same full path the desktop loads it from.
struct StandIn {
    StandIn() {
        module = LoadLibraryW((program_folder() / "WebView2Loader.dll").c_str());
        if (!module) return;
        reset = proc<StandInReset>(module, "StandIn_Reset");
        view_count = proc<StandInViewCount>(module, "StandIn_ViewCount");
        parent = proc<StandInParent>(module, "StandIn_Parent");
        bounds = proc<StandInBounds>(module, "StandIn_Bounds");
        user_data = proc<StandInUserDataFolder>(module, "StandIn_UserDataFolder");
        journal_fn = proc<StandInJournal>(module, "StandIn_Journal");
        script_fn = proc<StandInScript>(module, "StandIn_Script");
        navigate_fn = proc<StandInNavigate>(module, "StandIn_Navigate");
        request_fn = proc<StandInRequest>(module, "StandIn_Request");
        post_fn = proc<StandInPostFromPage>(module, "StandIn_PostFromPage");
        take_fn = proc<StandInTakePosted>(module, "StandIn_TakePosted");
        new_window_fn = proc<StandInNewWindow>(module, "StandIn_NewWindow");
        set_source_fn = proc<StandInSetSource>(module, "StandIn_SetSource");
        process_failed = proc<StandInProcessFailed>(module, "StandIn_ProcessFailed");
        environment_count = proc<StandInEnvironmentCount>(module, "StandIn_EnvironmentCount");
        next_environment = proc<StandInNextEnvironment>(module, "StandIn_NextEnvironment");
        seen_fn = proc<StandInSeen>(module, "StandIn_Seen");
    }
    bool ok() const {
        return module && reset && take_fn && new_window_fn && set_source_fn && process_failed && environment_count &&
               next_environment && seen_fn;
    }

    std::string journal(int view = 0) const {
        std::string out(journal_fn(view, nullptr, 0) + 1, '\0');
        out.resize(static_cast<std::size_t>(journal_fn(view, out.data(), static_cast<int>(out.size()))));
        return out;
    }
    std::string script(int index) const {
        const int n = script_fn(0, index, nullptr, 0);
        if (n < 0) return {};
        std::string out(static_cast<std::size_t>(n) + 1, '\0');
        out.resize(static_cast<std::size_t>(script_fn(0, index, out.data(), static_cast<int>(out.size()))));
        return out;
    }
    // Every message posted to the page since the last look.
    std::vector<std::string> posted(int view = 0) const {
        std::vector<std::string> out;
        char buffer[65536];
        while (take_fn(view, buffer, sizeof buffer) >= 0) out.emplace_back(buffer);
        return out;
    }
    void post(std::string_view source, std::string_view text, bool frame = false, int view = 0) const {
        post_fn(view, text::to_wide(source).c_str(), text::to_wide(text).c_str(), frame ? TRUE : FALSE);
    }
    bool navigate(std::string_view uri) const { return navigate_fn(0, text::to_wide(uri).c_str()) == 1; }
    void set_source(std::string_view uri) const { set_source_fn(0, text::to_wide(uri).c_str()); }
    std::string seen() const {
        std::string out(static_cast<std::size_t>(seen_fn(nullptr, 0)) + 1, '\0');
        out.resize(static_cast<std::size_t>(seen_fn(out.data(), static_cast<int>(out.size()))));
        return out;
    }

    struct Answer {
        int status = 0;
        std::string headers, body;
    };
    std::optional<Answer> request(std::string_view uri) const {
        Answer a;
        char headers[16384];
        std::string body(1 << 20, '\0');
        int size = static_cast<int>(body.size());
        if (!request_fn(0, text::to_wide(uri).c_str(), &a.status, headers, sizeof headers, body.data(), &size))
            return std::nullopt;
        a.headers = headers;
        body.resize(static_cast<std::size_t>(std::min<int>(size, static_cast<int>(body.size()))));
        a.body = std::move(body);
        return a;
    }

    HMODULE module = nullptr;
    StandInReset reset = nullptr;
    StandInViewCount view_count = nullptr;
    StandInParent parent = nullptr;
    StandInBounds bounds = nullptr;
    StandInUserDataFolder user_data = nullptr;
    StandInJournal journal_fn = nullptr;
    StandInScript script_fn = nullptr;
    StandInNavigate navigate_fn = nullptr;
    StandInRequest request_fn = nullptr;
    StandInPostFromPage post_fn = nullptr;
    StandInTakePosted take_fn = nullptr;
    StandInNewWindow new_window_fn = nullptr;
    StandInSetSource set_source_fn = nullptr;
    StandInProcessFailed process_failed = nullptr;
    StandInEnvironmentCount environment_count = nullptr;
    StandInNextEnvironment next_environment = nullptr;
    StandInSeen seen_fn = nullptr;
};

const StandIn& stand_in() {
    static const StandIn s;
    return s;
}

// Steps run one after the other on the window thread, each until it answers true, every 20 ms;
// after a minute (a test that went wrong) the loop ends with code 1.
class Driver {
public:
    Driver(Desktop& desktop, std::vector<std::function<bool()>> steps)
        : desktop_(desktop), steps_(std::move(steps)), deadline_(std::chrono::steady_clock::now() + 60s) {}

    void start() {
        desktop_.post([this] {
            current() = this;
            timer_ = SetTimer(nullptr, 0, 20, &Driver::tick);
        });
    }
    std::size_t reached() const { return step_; }
    ~Driver() {
        if (timer_) KillTimer(nullptr, timer_);
        if (current() == this) current() = nullptr;
    }

private:
    static Driver*& current() {
        static Driver* d = nullptr;
        return d;
    }
    static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
        Driver* d = current();
        if (!d || d->done_) return;
        if (std::chrono::steady_clock::now() > d->deadline_) {
            d->done_ = true;
            d->desktop_.exit(1);
            return;
        }
        while (d->step_ < d->steps_.size() && d->steps_[d->step_]()) ++d->step_;
        if (d->step_ == d->steps_.size()) {
            d->done_ = true;
            d->desktop_.exit(0);
        }
    }

    Desktop& desktop_;
    std::vector<std::function<bool()>> steps_;
    std::chrono::steady_clock::time_point deadline_;
    std::size_t step_ = 0;
    bool done_ = false;
    UINT_PTR timer_ = 0;
};

// A packed store whose bytes are never unpacked on Windows: the browser view gets them as stored.
struct TestPages {
    static constexpr std::uint8_t index[] = {0x1b, 'I', 'N', 'D', 'E', 'X'};
    static constexpr std::uint8_t script[] = {0x1b, 'J', 'S'};
    const config::PackedFile files[2] = {{"/index.html", index}, {"/assets/app.js", script}};
    config::PackedAssetStore store() const { return config::PackedAssetStore(files, {}, {}); }
};

std::string token_of(const std::string& reply) {
    const std::string key = "\"ok\":\"";
    const auto at = reply.find(key);
    if (at == std::string::npos) return {};
    return reply.substr(at + key.size(), reply.find('"', at + key.size()) - at - key.size());
}

bool contains(const std::vector<std::string>& all, std::string_view part) {
    for (const auto& s : all)
        if (s.find(part) != std::string::npos) return true;
    return false;
}

HWND main_window() { return FindWindowW(L"OrvaneDavovWindow", L"Orvane Davov"); }

// The text shown in place of the main window's browser view, once there is one.
std::optional<std::string> window_notice() {
    HWND notice = FindWindowExW(main_window(), nullptr, L"Static", nullptr);
    if (!notice) return std::nullopt;
    wchar_t buffer[2048]{};
    GetWindowTextW(notice, buffer, 2048);
    return text::from_wide(buffer);
}

// The desktop as this test program's own, under the test identifier.
std::unique_ptr<Desktop> test_desktop() {
    return make_win_desktop(
        {program_folder() / "shell_win_tests.exe", "com.orvanesuite.win-test", false, loader_digest()});
}

TEST(WinDesktop, MainWindowPagesAndPageCalls) {
    const StandIn& si = stand_in();
    ASSERT_TRUE(si.ok()) << "the test WebView2Loader.dll is not beside the test program";
    si.reset(S_OK);

    // The real dispatcher with two of the program's commands: one that answers from a worker with
    // what it was given, one that waits.
    std::atomic<int> echoes{0};
    std::atomic<bool> release_slow{false};
    commands::CommandTable table;
    ASSERT_TRUE(table.job("get_folder_size", {"path"}, [&echoes](std::string text) {
        ++echoes;
        return text;
    }));
    ASSERT_TRUE(table.job("get_startup_collection_status", [&release_slow] {
        while (!release_slow) std::this_thread::sleep_for(5ms);
        return std::string("late");
    }));
    commands::Dispatcher dispatcher(std::move(table));

    TestPages pages;
    auto desktop = test_desktop();
    auto app = std::make_shared<App>(*desktop);
    app->set_invoke_handler(dispatcher.handler());
    const config::BuiltInConfig config = config::generate_context(pages.store());
    const std::string index_url = origin + "/index.html";

    std::string token, old_token, journal;
    RECT client{}, outer{}, area{}, view_bounds{};
    HWND hwnd = nullptr;
    std::optional<StandIn::Answer> start, script, route;
    std::vector<std::string> seen;  // every message posted to the page, in order
    int echoes_before_refusals = 0;
    bool cancelled_away = false, cancelled_blank = false, new_window_handled = false;
    int windows_after_new_window = 0;
    auto collect = [&] {
        for (auto& m : si.posted()) seen.push_back(std::move(m));
    };
    auto posted_has = [&](std::string_view part) {
        collect();
        return contains(seen, part);
    };

    Driver driver(*desktop,
                  {
                      // The window, its view and the first document.
                      [&] {
                          if (si.view_count() != 1 || si.journal().find("document " + index_url) == std::string::npos)
                              return false;
                          hwnd = main_window();
                          GetClientRect(hwnd, &client);
                          GetWindowRect(hwnd, &outer);
                          MONITORINFO info{};
                          info.cbSize = sizeof info;
                          GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info);
                          area = info.rcWork;
                          si.bounds(0, &view_bounds);
                          journal = si.journal();
                          start = si.request(index_url);
                          script = si.request(origin + "/assets/app.js");
                          route = si.request(origin + "/network/adapters?x=1");
                          return true;
                      },
                      // The document asks for its token once.
                      [&] {
                          si.post(index_url, "1\n\nhello\n\n{}");
                          si.post(index_url, "2\n\nhello\n\n{}");
                          collect();
                          token = seen.empty() ? "" : token_of(seen[0]);
                          return true;
                      },
                      // A call with the token reaches the dispatcher; its reply comes back from the worker.
                      [&] {
                          si.post(index_url, "3\n" + token + "\ncommand\nget_folder_size\n{\"path\":\"hi\"}");
                          return true;
                      },
                      [&] { return posted_has(R"({"id":3,"ok":"hi"})"); },
                      // Refused: another origin, a frame, a made-up token, a message without the parts.
                      [&] {
                          echoes_before_refusals = echoes.load();
                          si.post("https://elsewhere.example/index.html",
                                  "4\n" + token + "\ncommand\nget_folder_size\n{\"path\":\"origin\"}");
                          si.post(index_url, "5\n" + token + "\ncommand\nget_folder_size\n{\"path\":\"frame\"}", true);
                          si.post(index_url, "6\nguess\ncommand\nget_folder_size\n{\"path\":\"guess\"}");
                          si.post(index_url, "7\n" + token + "\ncommand");
                          return true;
                      },
                      // A slow call is on its way when the document reloads: the new document gets a new token,
                      // the old one is refused, and the late reply is not handed to the new document.
                      [&] {
                          si.post(index_url, "8\n" + token + "\ncommand\nget_startup_collection_status\n{}");
                          old_token = token;
                          return si.navigate(index_url) == false;
                      },
                      [&] {
                          si.post(index_url, "9\n" + old_token + "\ncommand\nget_folder_size\n{\"path\":\"old\"}");
                          si.post(index_url, "1\n\nhello\n\n{}");
                          collect();
                          token = token_of(seen.back());
                          release_slow = true;
                          return true;
                      },
                      [&] {
                          // Listen for an event, then one arrives.
                          si.post(index_url, "2\n" + token + "\nshell\nevent:listen\n{\"event\":\"ping\",\"id\":1}");
                          return true;
                      },
                      [&] { return posted_has(R"({"id":2,"ok")"); },
                      [&] {
                          (void)app->emit("ping", "\"pong\"");
                          return true;
                      },
                      [&] { return posted_has(R"({"event":"ping","payload":"pong"})"); },
                      // The window does not leave the program's pages, and opens no other window.
                      [&] {
                          cancelled_away = si.navigate("https://elsewhere.example/");
                          cancelled_blank = si.navigate("about:blank");
                          new_window_handled = si.new_window_fn(0, L"https://elsewhere.example/popup") == 1;
                          windows_after_new_window = si.view_count();
                          return true;
                      },
                      // Give a late reply time to arrive where it must not.
                      [&, waited = 0]() mutable { return ++waited > 25; },
                  });
    driver.start();
    ASSERT_TRUE(app->build(config, SecondLaunch{{"test"}, "C:\\"}));
    EXPECT_EQ(app->run(nullptr), 0) << "stopped at step " << driver.reached() << "\n" << si.journal();
    dispatcher.shutdown();
    collect();

    // 1400 by 900, centred on the monitor's work area, the view filling the client area.
    EXPECT_EQ(client.right - client.left, 1400);
    EXPECT_EQ(client.bottom - client.top, 900);
    EXPECT_NEAR((outer.left + outer.right) / 2, (area.left + area.right) / 2, 1);
    EXPECT_NEAR((outer.top + outer.bottom) / 2, (area.top + area.bottom) / 2, 1);
    EXPECT_EQ(si.parent(0), hwnd);
    EXPECT_EQ(view_bounds.right - view_bounds.left, 1400);
    EXPECT_EQ(view_bounds.bottom - view_bounds.top, 900);

    // The browser's own tools are off; the bridge is in place before the first navigation.
    for (const char* line : {"setting AreDevToolsEnabled 0", "setting AreDefaultContextMenusEnabled 0",
                             "setting IsStatusBarEnabled 0", "setting AreBrowserAcceleratorKeysEnabled 0",
                             "setting AreHostObjectsAllowed 0", "setting IsWebMessageEnabled 1"}) {
        EXPECT_NE(journal.find(line), std::string::npos) << line << "\n" << journal;
    }
    EXPECT_EQ(si.script(0), bridge_script);
    const auto script_at = journal.find("script ");
    const auto navigate_at = journal.find("navigate " + index_url);
    ASSERT_NE(script_at, std::string::npos) << journal;
    EXPECT_LT(script_at, navigate_at) << journal;
    EXPECT_NE(journal.find("filter " + origin + "/*"), std::string::npos) << journal;
    EXPECT_NE(journal.find("served 200 " + index_url), std::string::npos) << journal;

    // The start page as packed, with its policy; a script without one; a route gets the start page.
    const auto expected = pages.store().serve("/index.html", config.security.page_policy, config::Packing::as_stored);
    ASSERT_TRUE(start && expected);
    EXPECT_EQ(start->status, 200);
    EXPECT_NE(start->headers.find("Content-Security-Policy: " + *expected->security_policy), std::string::npos)
        << start->headers;
    EXPECT_NE(start->headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(start->headers.find("Content-Encoding: br"), std::string::npos);
    EXPECT_EQ(start->body, std::string(reinterpret_cast<const char*>(TestPages::index), sizeof TestPages::index));
    ASSERT_TRUE(script);
    EXPECT_EQ(script->headers.find("Content-Security-Policy"), std::string::npos);
    EXPECT_NE(script->headers.find("Content-Type: text/javascript; charset=utf-8"), std::string::npos);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->body, start->body);

    // The token once per document; the calls that count and the ones refused.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, old_token);
    EXPECT_TRUE(contains(seen, R"({"id":2,"err":"refused: the call did not come from the program's own pages"})"));
    EXPECT_EQ(echoes.load(), echoes_before_refusals) << "a refused call reached a command";
    EXPECT_EQ(echoes.load(), 1);
    for (std::string_view never :
         {R"("id":4)", R"("id":5)", R"("ok":"guess")", R"("id":7)", R"("ok":"late")", R"("ok":"old")"}) {
        EXPECT_FALSE(contains(seen, never)) << never;
    }
    EXPECT_TRUE(contains(seen, R"({"id":6,"err":"refused)"));
    EXPECT_TRUE(contains(seen, R"({"id":9,"err":"refused)"));
    EXPECT_NE(si.journal().find("frame-message dropped"), std::string::npos);

    EXPECT_TRUE(cancelled_away);
    EXPECT_TRUE(cancelled_blank);
    EXPECT_TRUE(new_window_handled);
    EXPECT_EQ(windows_after_new_window, 1);

    // The browser's data lives under the local data folder.
    char folder[1024];
    si.user_data(folder, sizeof folder);
    EXPECT_NE(std::string(folder).find("com.orvanesuite.win-test\\WebView2"), std::string::npos) << folder;
}

// The performance overlay's window: no frame, topmost, no taskbar entry (owned by the desktop's
// hidden window, a tool window), never activated, and click-through on request.
TEST(WinDesktop, OverlayWindowOptionsAndClickThrough) {
    const StandIn& si = stand_in();
    ASSERT_TRUE(si.ok());
    si.reset(S_OK);
    TestPages pages;
    auto desktop = test_desktop();
    auto app = std::make_shared<App>(*desktop);
    const config::WindowSettings overlay = overlay_window_settings();
    const std::wstring overlay_title = text::to_wide(overlay.title);
    HWND hwnd = nullptr;
    LONG_PTR style = 0, ex_style = 0, clicks_through = 0, clicks_again = 0;
    bool created = false, shown = false, activated = true;
    std::string journal;
    Driver driver(*desktop, {
                                [&] { return si.view_count() == 1; },
                                [&] {
                                    created = desktop->create_window(overlay).has_value();
                                    hwnd = FindWindowW(L"OrvaneDavovWindow", overlay_title.c_str());
                                    style = GetWindowLongPtrW(hwnd, GWL_STYLE);
                                    ex_style = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
                                    (void)desktop->set_ignore_cursor_events(overlay.label, true);
                                    clicks_through = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
                                    (void)desktop->set_ignore_cursor_events(overlay.label, false);
                                    clicks_again = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
                                    (void)desktop->window_action(overlay.label, WindowAction::show);
                                    return true;
                                },
                                [&] {
                                    if (si.view_count() != 2 || si.journal(1).find("document ") == std::string::npos)
                                        return false;
                                    shown = IsWindowVisible(hwnd) != FALSE;
                                    activated = GetForegroundWindow() == hwnd;
                                    journal = si.journal(1);
                                    return true;
                                },
                            });
    driver.start();
    ASSERT_TRUE(app->build(config::generate_context(pages.store()), SecondLaunch{{"test"}, "C:\\"}));
    EXPECT_EQ(app->run(nullptr), 0) << "stopped at step " << driver.reached();

    ASSERT_TRUE(created);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(style & WS_POPUP);
    EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME));
    EXPECT_TRUE(ex_style & WS_EX_TOPMOST);
    EXPECT_TRUE(ex_style & WS_EX_TOOLWINDOW);
    EXPECT_TRUE(ex_style & WS_EX_NOACTIVATE);
    EXPECT_FALSE(ex_style & WS_EX_APPWINDOW);
    EXPECT_EQ(clicks_through & (WS_EX_TRANSPARENT | WS_EX_LAYERED), WS_EX_TRANSPARENT | WS_EX_LAYERED);
    EXPECT_EQ(clicks_again & (WS_EX_TRANSPARENT | WS_EX_LAYERED), 0);
    EXPECT_TRUE(shown);
    EXPECT_FALSE(activated);
    EXPECT_NE(journal.find("document " + origin + "/index.html?overlay=1"), std::string::npos) << journal;
}

// The program's own start-up assembly on the Windows desktop: its tray, the close that hides the
// window while running in the background is on and ends the program once it is off, and a second
// launch (this program again, see below) that hands its sign-in link over and ends.
constexpr const char* second_launch_variable = "OD_WIN_SECOND_LAUNCH";
constexpr std::string_view wiring_identifier = "com.orvanesuite.win-wiring-test";

TEST(WinDesktopWiring, TrayBackgroundRunningAndSecondLaunch) {
    if (std::getenv(second_launch_variable)) GTEST_SKIP() << "the second launch itself";
    const StandIn& si = stand_in();
    ASSERT_TRUE(si.ok());
    si.reset(S_OK);
    TestPages pages;
    const std::filesystem::path exe = program_folder() / "shell_win_tests.exe";
    auto desktop = make_win_desktop({exe, std::string(wiring_identifier), false, loader_digest()});
    auto app = std::make_shared<App>(*desktop);
    assemble_app(*app);
    std::atomic<bool> in_background{true};
    app->hooks().get_run_in_background = [&in_background] { return in_background.load(); };
    const std::string link = "orvanesuite://auth/callback?code=handed-over";
    const std::string index_url = origin + "/index.html";

    std::string token;
    std::vector<std::string> seen;
    auto posted_has = [&](std::string_view part) {
        for (auto& m : si.posted()) seen.push_back(std::move(m));
        return contains(seen, part);
    };
    bool tray_shown = false, hidden_by_close = false, shown_by_tray = false, shown_by_second_launch = false;
    DWORD second_exit = 999;
    PROCESS_INFORMATION second{};
    auto owner = [] { return FindWindowW(L"OrvaneDavovOwner", nullptr); };
    Driver driver(
        *desktop,
        {
            [&] {
                if (si.view_count() != 1 || si.journal().find("document " + index_url) == std::string::npos)
                    return false;
                si.post(index_url, "1\n\nhello\n\n{}");
                for (auto& m : si.posted()) {
                    if (m.starts_with(R"({"id":1,"ok":")")) token = token_of(m);
                }
                si.post(index_url, "2\n" + token + "\nshell\nevent:listen\n{\"event\":\"deep-link-auth\",\"id\":1}");
                return true;
            },
            [&] { return posted_has(R"({"id":2,"ok")"); },
            // Closing with the tray shown and running in the background on: the window hides.
            [&] {
                tray_shown = desktop->tray_visible();
                PostMessageW(main_window(), WM_CLOSE, 0, 0);
                return true;
            },
            [&] { return (hidden_by_close = main_window() != nullptr && !IsWindowVisible(main_window())); },
            [&] {
                // The tray menu's first item, "show", as Explorer delivers its choice.
                PostMessageW(owner(), WM_COMMAND, MAKEWPARAM(WinTray::first_command, 0), 0);
                return true;
            },
            [&] { return (shown_by_tray = IsWindowVisible(main_window()) != FALSE); },
            // Hidden again; a second launch with a sign-in link brings it back and hands the link over.
            [&] {
                (void)desktop->window_action("main", WindowAction::hide);
                SetEnvironmentVariableA(second_launch_variable, link.c_str());
                std::wstring command = L"\"" + exe.wstring() + L"\" --gtest_filter=WinDesktopWiring.SecondLaunch*";
                STARTUPINFOW startup{};
                startup.cb = sizeof startup;
                const BOOL started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                                    nullptr, &startup, &second);
                SetEnvironmentVariableA(second_launch_variable, nullptr);
                return started != FALSE;
            },
            [&] {
                if (WaitForSingleObject(second.hProcess, 0) != WAIT_OBJECT_0) return false;
                GetExitCodeProcess(second.hProcess, &second_exit);
                return true;
            },
            [&] { return posted_has(R"({"event":"deep-link-auth","payload":)") && posted_has(link); },
            [&] { return (shown_by_second_launch = IsWindowVisible(main_window()) != FALSE); },
            // Running in the background off: the close ends the program.
            [&] {
                in_background = false;
                PostMessageW(main_window(), WM_CLOSE, 0, 0);
                return true;
            },
            [] { return false; },  // the loop ends with the last window
        });
    driver.start();
    ASSERT_TRUE(app->build(config::generate_context(pages.store()), SecondLaunch{{exe.string()}, "C:\\"}));
    EXPECT_EQ(app->run(nullptr), 0) << "stopped at step " << driver.reached();
    if (second.hProcess) {
        CloseHandle(second.hProcess);
        CloseHandle(second.hThread);
    }
    EXPECT_EQ(driver.reached(), 11u);  // all but the last, which waits for the end
    EXPECT_TRUE(tray_shown);
    EXPECT_TRUE(hidden_by_close);
    EXPECT_TRUE(shown_by_tray);
    EXPECT_EQ(second_exit, 0u);
    EXPECT_TRUE(shown_by_second_launch);
    EXPECT_EQ(main_window(), nullptr);
}

// Run by the test above as a second process: the launch is handed to the running instance, and
// this process ends without a window.
TEST(WinDesktopWiring, SecondLaunchHandsOver) {
    const char* link = std::getenv(second_launch_variable);
    if (!link) GTEST_SKIP() << "run by TrayBackgroundRunningAndSecondLaunch";
    TestPages pages;
    const std::filesystem::path exe = program_folder() / "shell_win_tests.exe";
    auto desktop = make_win_desktop({exe, std::string(wiring_identifier), false, loader_digest()});
    auto app = std::make_shared<App>(*desktop);
    assemble_app(*app);
    auto built = app->build(config::generate_context(pages.store()), SecondLaunch{{exe.string(), link}, "C:\\"});
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(*built, Desktop::Instance::handed_over);
}

// Without a tray icon to come back through, closing the main window ends the program, whatever the
// run-in-background setting says; the window and its view go with it.
TEST(WinDesktop, ClosingTheMainWindowWithoutATrayEndsTheProgram) {
    const StandIn& si = stand_in();
    ASSERT_TRUE(si.ok());
    si.reset(S_OK);
    TestPages pages;
    auto desktop = test_desktop();
    auto app = std::make_shared<App>(*desktop);
    std::vector<std::string> events;
    app->set_window_event_handler([&events](App& a, std::string_view label, WindowEvent& e) {
        events.push_back(std::string(label) + (e.kind == WindowEvent::Kind::close_requested ? " close" : " other"));
        handle_main_window_event(a, label, e);
    });
    Driver driver(*desktop, {
                                [&] {
                                    if (si.view_count() != 1 || si.journal().find("document ") == std::string::npos)
                                        return false;
                                    PostMessageW(main_window(), WM_CLOSE, 0, 0);
                                    return true;
                                },
                                [] { return false; },  // the loop ends with the last window
                            });
    driver.start();
    ASSERT_TRUE(app->build(config::generate_context(pages.store()), SecondLaunch{{"test"}, "C:\\"}));
    EXPECT_EQ(app->run(nullptr), 0);
    EXPECT_EQ(driver.reached(), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{"main close", "main other"}));
    EXPECT_EQ(main_window(), nullptr);
}

// A setup step that asks to exit ends the run with its code, and its quit message does not end
// the next run on this thread before it has started.
TEST(WinDesktop, AnExitFromTheSetupStepEndsOnlyItsOwnRun) {
    const StandIn& si = stand_in();
    ASSERT_TRUE(si.ok());
    TestPages pages;
    const auto config = config::generate_context(pages.store());
    {
        si.reset(S_OK);
        auto desktop = test_desktop();
        auto app = std::make_shared<App>(*desktop);
        app->set_setup([](App& a) -> std::expected<void, std::string> {
            a.desktop().exit(7);
            return {};
        });
        ASSERT_TRUE(app->build(config, SecondLaunch{{"test"}, "C:\\"}));
        EXPECT_EQ(app->run(nullptr), 7);
    }
    si.reset(S_OK);
    auto desktop = test_desktop();
    auto app = std::make_shared<App>(*desktop);
    Driver driver(*desktop,
                  {[&] { return si.view_count() == 1 && si.journal().find("document ") != std::string::npos; }});
    driver.start();
    ASSERT_TRUE(app->build(config, SecondLaunch{{"test"}, "C:\\"}));
    EXPECT_EQ(app->run(nullptr), 0);
    EXPECT_EQ(driver.reached(), 1u);
}

// Runs the program on `desktop` and checks that it ended with the missing-view code before the
// setup step, any view or any window.
void expect_ends_before_any_window(const StandIn& si, Desktop& desktop, TestPages& pages) {
    auto app = std::make_shared<App>(desktop);
    bool setup_ran = false;
    app->set_setup([&setup_ran](App&) -> std::expected<void, std::string> {
        setup_ran = true;
        return {};
    });
    ASSERT_TRUE(app->build(config::generate_context(pages.store()), SecondLaunch{{"test"}, "C:\\"}));
    EXPECT_EQ(app->run(nullptr), browser_view_missing_exit_code);
    EXPECT_FALSE(setup_ran);
    EXPECT_EQ(si.view_count(), 0);
    EXPECT_EQ(main_window(), nullptr);
}

// No WebView2 Runtime: the program says so in its log and ends with its own code, before any
// window or the setup step.
TEST(WinDesktop, NoRuntimeEndsWithTheMissingRuntimeCode) {
    const StandIn& si = stand_in();
    ASSERT_TRUE(si.ok());
    si.reset(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    TestPages pages;
    od::log::CaptureSink capture;
    auto desktop = test_desktop();
    expect_ends_before_any_window(si, *desktop, pages);
    bool logged = false;
    for (const auto& r : capture.records())
        logged |=
            r.level == od::log::Level::error && r.message.find("WebView2 Runtime was not found") != std::string::npos;
    EXPECT_TRUE(logged);
}

// A loader beside the program that is not the one the build ships is never used: the program
// says why in plain words and ends before any window, whatever the runtime.
TEST(WinDesktop, APlantedLoaderIsRefusedAndTheUserIsToldWhy) {
    const StandIn& si = stand_in();
    ASSERT_TRUE(si.ok());
    si.reset(S_OK);
    TestPages pages;
    od::log::CaptureSink capture;
    auto genuine = loader_digest();
    ASSERT_TRUE(genuine);
    auto planted = *genuine;
    planted.sha256 = std::string(64, '0');
    auto desktop =
        make_win_desktop({program_folder() / "shell_win_tests.exe", "com.orvanesuite.win-test", false, planted});
    expect_ends_before_any_window(si, *desktop, pages);
    std::string told;
    for (const auto& r : capture.records())
        if (r.message.starts_with("told the user: ")) told = r.message;
    EXPECT_NE(told.find("is not the one this build ships"), std::string::npos) << told;
    EXPECT_NE(told.find(platform::kProtectedFolderAdvice), std::string::npos) << told;
    EXPECT_EQ(told.find("Install the WebView2 Runtime"), std::string::npos) << told;
}

// The document's token through its one hello, on the given view.
std::string hello(const StandIn& si, const std::string& address, int view = 0) {
    si.post(address, "1\n\nhello\n\n{}", false, view);
    std::string token;
    for (const auto& m : si.posted(view))
        if (m.starts_with(R"({"id":1,"ok":")")) token = token_of(m);
    return token;
}

// Look-alike origins: none of them may call the program, keep a window or receive its replies and
// events, whether the host is longer, a user name or port is added, or the scheme differs. A call
// id with a leading zero is answered as the JSON number it is.
TEST(WinDesktop, LookAlikeOriginsAreRefusedForMessagesNavigationAndReplies) {
    const StandIn& si = stand_in();
    ASSERT_TRUE(si.ok());
    si.reset(S_OK);
    std::atomic<int> calls{0};
    commands::CommandTable table;
    ASSERT_TRUE(table.job("get_folder_size", {"path"}, [&calls](std::string text) {
        ++calls;
        return text;
    }));
    commands::Dispatcher dispatcher(std::move(table));
    TestPages pages;
    auto desktop = test_desktop();
    auto app = std::make_shared<App>(*desktop);
    app->set_invoke_handler(dispatcher.handler());
    const std::string index_url = origin + "/index.html";
    const std::vector<std::string> look_alikes = {
        "https://orvane-app.invalid.evil/index.html",
        "https://orvane-app.invalid.evil.example/",
        "https://orvane-app.invalid@evil.example/index.html",
        "https://orvane-app.invalid:443@evil.example/",
        "https://user@orvane-app.invalid/index.html",
        "https://user:secret@orvane-app.invalid/index.html",
        "https://orvane-app.invalid:8443/index.html",
        "http://orvane-app.invalid/index.html",
        "wss://orvane-app.invalid/index.html",
        "https://xorvane-app.invalid/index.html",
        "https://orvane-app.invalid\\evil.example/",
        "https://orvane-app.invalid?/index.html",
        "https://orvane-app.invalid",
    };
    std::string token;
    std::vector<std::string> seen, navigations_let_through, events_let_through;
    int calls_before = -1;
    auto collect = [&] {
        for (auto& m : si.posted()) seen.push_back(std::move(m));
    };
    std::vector<std::function<bool()>> steps = {
        [&] { return si.view_count() == 1 && si.journal().find("document " + index_url) != std::string::npos; },
        [&] {
            token = hello(si, index_url);
            si.post(index_url, "2\n" + token + "\nshell\nevent:listen\n{\"event\":\"ping\",\"id\":1}");
            return true;
        },
        [&] {
            collect();
            calls_before = calls.load();
            return contains(seen, R"({"id":2,"ok")");
        },
    };
    for (std::size_t i = 0; i < look_alikes.size(); ++i) {
        const std::string& bad = look_alikes[i];
        const std::string id = std::to_string(100 + i);
        steps.push_back([&, bad, id] {
            // A call with the right token from a document at that address.
            si.post(bad, id + "\n" + token + "\ncommand\nget_folder_size\n{\"path\":\"x\"}");
            // The window does not go there.
            if (!si.navigate(bad)) navigations_let_through.push_back(bad);
            // A document that got there anyway (the event goes out from the window thread later).
            si.set_source(bad);
            (void)app->emit("ping", "\"" + id + "\"");
            return true;
        });
        steps.push_back([&, waited = 0]() mutable {
            if (++waited < 5) return false;
            si.set_source(index_url);
            return true;
        });
    }
    steps.push_back([&] {
        collect();
        for (const auto& m : seen)
            if (m.find("\"event\":\"ping\"") != std::string::npos) events_let_through.push_back(m);
        // The leading zero: answered, and as JSON.
        si.post(index_url, "0303\n" + token + "\ncommand\nget_folder_size\n{\"path\":\"zero\"}");
        // The same document still gets events once it is back at its own address.
        (void)app->emit("ping", "\"home\"");
        return true;
    });
    steps.push_back([&] {
        collect();
        return contains(seen, R"("ok":"zero")") && contains(seen, R"("payload":"home")");
    });
    Driver driver(*desktop, std::move(steps));
    driver.start();
    ASSERT_TRUE(app->build(config::generate_context(pages.store()), SecondLaunch{{"test"}, "C:\\"}));
    EXPECT_EQ(app->run(nullptr), 0) << "stopped at step " << driver.reached();
    dispatcher.shutdown();

    EXPECT_EQ(calls_before, 0);
    EXPECT_EQ(calls.load(), 1) << "a call from a look-alike origin reached a command";
    for (int id = 100; id < 100 + static_cast<int>(look_alikes.size()); ++id)
        EXPECT_FALSE(contains(seen, "\"id\":" + std::to_string(id))) << look_alikes[static_cast<std::size_t>(id - 100)];
    EXPECT_EQ(navigations_let_through, std::vector<std::string>{});
    EXPECT_EQ(events_let_through, std::vector<std::string>{});
    EXPECT_TRUE(contains(seen, R"({"id":303,"ok":"zero"})"));
    for (const auto& m : seen) EXPECT_TRUE(json::parse(m)) << "not JSON: " << m;
}

// The browser view's processes fail: every failure is logged; the page's render process ending
// loads the page again; the browser process ending brings a new environment and view for the
// window, and ending again within the minute leaves the window saying, in plain words, that its
// view stopped and how to get it back.
TEST(WinDesktop, ProcessFailuresReloadRenewOnceAMinuteThenSaySo) {
    const StandIn& si = stand_in();
    ASSERT_TRUE(si.ok());
    si.reset(S_OK);
    od::log::CaptureSink capture;
    TestPages pages;
    auto desktop = test_desktop();
    auto app = std::make_shared<App>(*desktop);
    const std::string index_url = origin + "/index.html";
    std::string first_journal, renewed_token, notice_text;
    int environments_after_renewal = 0, views_at_the_end = 0, environments_at_the_end = 0;
    bool window_kept = false;
    auto notice = [] { return FindWindowExW(main_window(), nullptr, L"Static", nullptr); };
    Driver driver(
        *desktop,
        {
            [&] { return si.view_count() == 1 && si.journal().find("document " + index_url) != std::string::npos; },
            [&] {
                si.process_failed(0, COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);
                si.process_failed(0, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
                return true;
            },
            [&] { return si.journal(0).find("reload") != std::string::npos; },
            [&] {
                si.process_failed(0, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
                return true;
            },
            [&] {
                if (si.view_count() != 2 || si.journal(1).find("document " + index_url) == std::string::npos)
                    return false;
                first_journal = si.journal(0);
                environments_after_renewal = si.environment_count();
                renewed_token = hello(si, index_url, 1);
                return true;
            },
            [&] {
                si.process_failed(1, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
                return true;
            },
            [&] {
                if (!notice()) return false;
                wchar_t buffer[2048]{};
                GetWindowTextW(notice(), buffer, 2048);
                notice_text = text::from_wide(buffer);
                window_kept = IsWindowVisible(main_window()) != FALSE;
                views_at_the_end = si.view_count();
                environments_at_the_end = si.environment_count();
                return true;
            },
        });
    driver.start();
    ASSERT_TRUE(app->build(config::generate_context(pages.store()), SecondLaunch{{"test"}, "C:\\"}));
    int exits = 0;
    EXPECT_EQ(app->run([&](App&, RunEvent e) { exits += e == RunEvent::exit; }), 0)
        << "stopped at step " << driver.reached() << "\n"
        << si.journal(0);
    // Quitting a window whose view stopped still runs the exit sequence, which stops what the
    // setup step started.
    EXPECT_EQ(exits, 1);

    EXPECT_NE(first_journal.find("closed"), std::string::npos) << first_journal;
    EXPECT_EQ(environments_after_renewal, 2);
    EXPECT_EQ(renewed_token.size(), 32u) << "the renewed view's document did not get its token";
    EXPECT_NE(si.journal(1).find("closed"), std::string::npos);
    EXPECT_EQ(views_at_the_end, 2) << "renewed twice within a minute";
    EXPECT_EQ(environments_at_the_end, 2);
    EXPECT_TRUE(window_kept);
    EXPECT_NE(notice_text.find("stopped showing its pages"), std::string::npos) << notice_text;
    EXPECT_NE(notice_text.find("start it again"), std::string::npos) << notice_text;
    int failures = 0;
    for (const auto& r : capture.records())
        if (r.level == od::log::Level::error && r.message.find("the browser view's") != std::string::npos) ++failures;
    EXPECT_EQ(failures, 4) << "graphics, render, and the browser twice (one report per view)";
}

// A page whose render process keeps ending is loaded again once a minute at most; then the window
// says its view stopped, and quitting still runs the exit sequence.
TEST(WinDesktop, ARenderProcessThatKeepsEndingIsReloadedOnceAMinuteThenSaysSo) {
    const StandIn& si = stand_in();
    ASSERT_TRUE(si.ok());
    si.reset(S_OK);
    TestPages pages;
    auto desktop = test_desktop();
    auto app = std::make_shared<App>(*desktop);
    std::string notice_text;
    auto reloads = [&] {
        const std::string journal = si.journal(0);
        int n = 0;
        for (std::size_t at = journal.find("reload"); at != std::string::npos; at = journal.find("reload", at + 1)) ++n;
        return n;
    };
    Driver driver(*desktop,
                  {
                      [&] { return si.view_count() == 1 && si.journal().find("document ") != std::string::npos; },
                      [&] {
                          for (int i = 0; i < 30; ++i)
                              si.process_failed(0, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
                          return true;
                      },
                      [&] {
                          const auto shown = window_notice();
                          if (shown) notice_text = *shown;
                          return shown.has_value();
                      },
                  });
    driver.start();
    ASSERT_TRUE(app->build(config::generate_context(pages.store()), SecondLaunch{{"test"}, "C:\\"}));
    int exits = 0;
    EXPECT_EQ(app->run([&](App&, RunEvent e) { exits += e == RunEvent::exit; }), 0)
        << "stopped at step " << driver.reached();
    EXPECT_EQ(reloads(), 1) << si.journal(0);
    EXPECT_NE(notice_text.find("render process ended again within a minute"), std::string::npos) << notice_text;
    EXPECT_EQ(exits, 1);
}

// A renewal that fails says so in the window at once.
TEST(WinDesktop, ABrowserThatCannotBeRenewedLeavesTheWindowSayingSo) {
    const StandIn& si = stand_in();
    ASSERT_TRUE(si.ok());
    si.reset(S_OK);
    TestPages pages;
    auto desktop = test_desktop();
    auto app = std::make_shared<App>(*desktop);
    std::string notice_text;
    Driver driver(*desktop,
                  {
                      [&] { return si.view_count() == 1 && si.journal().find("document ") != std::string::npos; },
                      [&] {
                          si.next_environment(E_FAIL);
                          si.process_failed(0, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
                          return true;
                      },
                      [&] {
                          const auto shown = window_notice();
                          if (shown) notice_text = *shown;
                          return shown.has_value();
                      },
                  });
    driver.start();
    ASSERT_TRUE(app->build(config::generate_context(pages.store()), SecondLaunch{{"test"}, "C:\\"}));
    EXPECT_EQ(app->run(nullptr), 0) << "stopped at step " << driver.reached();
    EXPECT_EQ(si.environment_count(), 2);
    EXPECT_EQ(si.view_count(), 1);
    EXPECT_NE(notice_text.find("could not be started"), std::string::npos) << notice_text;
}

// The whole start (run_app): settings of the browser view that the parent left in the environment
// never reach the loader, whatever the case of their names; the local runtime's folder beside the
// program is the one setting it sees, and when that runtime is broken the user is told to mend or
// remove that folder, not to install the runtime.
TEST(WinDesktopStart, InheritedBrowserSettingsNeverReachTheLoaderAndABrokenLocalRuntimeIsNamed) {
    const StandIn& si = stand_in();
    ASSERT_TRUE(si.ok());
    const std::vector<std::pair<std::wstring, std::wstring>> inherited = {
        {L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--remote-debugging-port=9222"},
        {L"WEBVIEW2_USER_DATA_FOLDER", L"C:\\users\\public\\data"},
        {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"C:\\users\\public\\browser"},
        {L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", L"pipe"},
        {L"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER", L"true"},
        {L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"1"},
        {L"webview2_release_channels", L"0,1,2,3"},
        {L"CoreWebView2_Anything", L"1"},
    };
    const std::filesystem::path exe = program_folder() / "shell_win_tests.exe";
    const std::filesystem::path local = program_folder() / "WebView2";
    struct Row {
        bool local_runtime;
        HRESULT outcome;
    };
    for (const Row row : {Row{false, S_OK}, Row{true, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)}}) {
        SCOPED_TRACE(row.local_runtime ? "with a broken WebView2 folder beside the program" : "installed runtime");
        for (const auto& [name, value] : inherited) SetEnvironmentVariableW(name.c_str(), value.c_str());
        std::error_code ec;
        std::filesystem::remove_all(local, ec);
        if (row.local_runtime) std::filesystem::create_directory(local);
        si.reset(row.outcome);
        od::log::CaptureSink capture;
        TestPages pages;
        auto desktop = test_desktop();
        auto environment = platform::default_environment();
        StartupOptions options;
        options.args = {exe.string()};
        options.working_dir = "C:\\";
        options.executable = exe;
        options.assets = pages.store();
        options.environment = environment.get();
        Driver driver(*desktop, {[&] { return si.view_count() == 1; }});
        driver.start();
        const int code = od::run_main([&] { return run_app(*desktop, std::move(options)); });
        const std::string seen = si.seen();
        std::filesystem::remove_all(local, ec);
        SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);

        EXPECT_NE(seen.find("options none"), std::string::npos) << seen;
        EXPECT_NE(seen.find("browser-folder none"), std::string::npos) << seen;
        if (!row.local_runtime) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(seen.find("variable "), std::string::npos) << seen;
            continue;
        }
        EXPECT_EQ(code, browser_view_missing_exit_code);
        EXPECT_EQ(seen, "browser-folder none\noptions none\nvariable WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=" +
                            local.string() + "\n");
        std::string told;
        for (const auto& r : capture.records())
            if (r.message.starts_with("told the user: ")) told = r.message;
        EXPECT_NE(told.find(local.string()), std::string::npos) << told;
        EXPECT_EQ(told.find("Install the WebView2 Runtime"), std::string::npos) << told;
    }
    for (const auto& [name, value] : inherited) SetEnvironmentVariableW(name.c_str(), nullptr);
}

// A launch that can neither become the instance nor hand over (the running instance never
// answers; another program made the pipe's name first) tells the user why and stops, instead of
// ending in a fatal error.
TEST(WinDesktop, ALaunchThatCanNeitherStartNorHandOverSaysWhyAndStops) {
    const std::string identifier = "od-test-claim-" + std::to_string(GetCurrentProcessId());
    auto mutex = WinSingleInstance::mutex_name(identifier);
    auto pipe = WinSingleInstance::pipe_name(identifier);
    ASSERT_TRUE(mutex && pipe);
    struct Row {
        const char* what;
        bool hold_mutex;
        std::string cause;
    };
    const Row rows[] = {
        {"an instance that never answers", true, "the running instance did not answer"},
        {"a pipe name someone else took", false, "another program holds its name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HANDLE held = row.hold_mutex ? CreateMutexW(nullptr, FALSE, mutex->c_str()) : nullptr;
        HANDLE squatter = row.hold_mutex ? INVALID_HANDLE_VALUE
                                         : CreateNamedPipeW(pipe->c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE,
                                                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        od::log::CaptureSink capture;
        auto desktop = make_win_desktop({program_folder() / "shell_win_tests.exe", identifier, false, loader_digest()});
        auto claimed =
            desktop->claim_single_instance(SecondLaunch{{"p", "orvanesuite://auth/callback?code=1"}, "C:\\"});
        if (held) CloseHandle(held);
        if (squatter != INVALID_HANDLE_VALUE) CloseHandle(squatter);
        ASSERT_TRUE(claimed) << claimed.error();
        EXPECT_EQ(*claimed, Desktop::Instance::stopped);
        std::string told;
        for (const auto& r : capture.records())
            if (r.message.starts_with("told the user: ")) told = r.message;
        EXPECT_NE(told.find(row.cause), std::string::npos) << told;
        EXPECT_NE(told.find("could not start"), std::string::npos) << told;
    }
}

}  // namespace
}  // namespace od::shell
