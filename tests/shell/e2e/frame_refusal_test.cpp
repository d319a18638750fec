// The GTK desktop in the test process on a private X server. The call path in the real web view:
// the program's own top-level document reaches the commands, a frame inside it does not, not even
// by posting to the message handler itself, and the window does not leave the program's pages; a
// reloaded document's old token is refused. A main page that never reports its first paint still
// lets setup run once the wait's bound is up. Window placement: centring happens once. The
// program's own pages with its program-management commands: the Programs page lists what a
// PowerShell stand-in reports and uninstalls it through the stand-in uninstaller.
// The program's own pages with its sign-in commands: a browser sign-in returns through the
// loopback listener, the sign-in notice shows it and the hidden window comes back.
#include "commands/dispatcher.h"
#include "config/asset_store.h"
#include "controller/controller_commands.h"
#include "games/games_system.h"
#include "games/games_commands.h"
#include "platform/file_fixture.h"
#include "platform/hid.h"
#include "platform/vjoy.h"
#include "platform/xinput.h"
#include "peripherals/peripheral_commands.h"
#include "network/net_checks.h"
#include "network/network_commands.h"
#include "programs/leftover_removal.h"
#include "programs/managed_uninstaller.h"
#include "programs/programs_commands.h"
#include "shell/app.h"
#include "shell/auth_links.h"
#include "shell/loopback.h"
#include "shell/shell_commands.h"
#include "shell/gtk/gtk_desktop.h"
#include "brotli_pack.h"
#include "xvfb_session.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace od::shell {
namespace {

using e2e::pack;

// GTK keeps the display it opened first for the life of the process: every test here shares one
// server and one set of folders.
const e2e::Xvfb& display() {
    static e2e::Xvfb x;
    static const bool prepared = [] {
        if (!x.started()) return false;
        ::setenv("DISPLAY", x.display().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        std::random_device rd;
        const auto root = std::filesystem::temp_directory_path() / ("orvane-frames-" + std::to_string(rd()));
        std::filesystem::create_directories(root);
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", root.c_str(), 1);
        return true;
    }();
    (void)prepared;
    return x;
}

// Ends the loop after a minute even when the pages never call.
void end_loop_after_a_minute(Desktop& desktop) {
    desktop.post([&desktop] {
        g_timeout_add_seconds(
            60,
            +[](gpointer d) -> gboolean {
                static_cast<Desktop*>(d)->exit(1);
                return G_SOURCE_REMOVE;
            },
            &desktop);
    });
}

constexpr std::string_view index_html =
    "<!doctype html><html><head><meta charset=utf-8><script type=module src=/top.js></script></head>"
    "<body><iframe src=/frame.html></iframe></body></html>";
// The top document calls a command, then passes on what the frame reports.
// Then it tries to leave the program's pages: the window keeps its page.
constexpr std::string_view top_js =
    "window.addEventListener('message', (e) => {\n"
    "  window.__ORVANE__.invoke('report_' + String(e.data)).catch(() => {});\n"
    "});\n"
    "await window.__ORVANE__.invoke('top_call').catch(() => {});\n"
    "setTimeout(() => { location.href = 'about:blank'; }, 200);\n"
    "setTimeout(() => { window.__ORVANE__.invoke('still_here').catch(() => {}); }, 800);\n";
constexpr std::string_view frame_html =
    "<!doctype html><html><head><meta charset=utf-8><script type=module src=/frame.js></script></head>"
    "<body>frame</body></html>";
// The frame has no bridge of its own and tries the message handler directly.
constexpr std::string_view frame_js =
    "const say = (m) => parent.postMessage(m, '*');\n"
    "say(window.__ORVANE__ ? 'frame_has_bridge' : 'frame_without_bridge');\n"
    "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvane;\n"
    "if (!h) { say('frame_without_handler'); } else {\n"
    "  try { await h.postMessage('guess\\ncommand\\nframe_call\\n{}'); say('frame_answered'); }\n"
    "  catch (e) { say('frame_refused'); }\n"
    "}\n";

TEST(FrameRefusal, OnlyTheTopLevelDocumentReachesTheCommands) {
    ASSERT_TRUE(display().started()) << display().error();

    const auto p_index = pack(index_html), p_top = pack(top_js), p_frame = pack(frame_html), p_fjs = pack(frame_js);
    const config::PackedFile files[] = {
        {"/index.html", p_index}, {"/top.js", p_top}, {"/frame.html", p_frame}, {"/frame.js", p_fjs}};
    config::PackedAssetStore store(files, {}, {});

    auto desktop = make_gtk_desktop({"/proc/self/exe", "com.orvanesuite.frames-test"});
    auto app = std::make_shared<App>(*desktop);
    std::vector<std::string> calls;
    bool frame_reported = false;
    app->set_invoke_handler([&](commands::Invocation&& inv) {
        calls.push_back(inv.command);
        if (inv.command.starts_with("report_frame_refused") || inv.command.starts_with("report_frame_answered") ||
            inv.command.starts_with("report_frame_without_handler")) {
            frame_reported = true;
        }
        if (frame_reported && std::ranges::find(calls, "still_here") != calls.end()) {
            desktop->post([&] { desktop->exit(0); });
        }
        return false;
    });
    end_loop_after_a_minute(*desktop);
    ASSERT_TRUE(app->build(config::generate_context(store), SecondLaunch{{"test"}, "/"}));
    EXPECT_EQ(app->run(nullptr), 0);

    EXPECT_NE(std::ranges::find(calls, "top_call"), calls.end());
    EXPECT_NE(std::ranges::find(calls, "still_here"), calls.end());
    EXPECT_NE(std::ranges::find(calls, "report_frame_without_bridge"), calls.end());
    EXPECT_EQ(std::ranges::find(calls, "frame_call"), calls.end());
    EXPECT_EQ(std::ranges::find(calls, "report_frame_answered"), calls.end());
    EXPECT_EQ(std::ranges::find(calls, "report_frame_has_bridge"), calls.end());
}

// The page keeps the token its first document used (window.name outlives a reload), reloads, and
// tries that token again.
constexpr std::string_view reload_html =
    "<!doctype html><html><head><meta charset=utf-8><script type=module src=/reload.js></script></head>"
    "<body>reload</body></html>";
constexpr std::string_view reload_js =
    "const h = window.webkit.messageHandlers.orvane;\n"
    "const invoke = (name) => window.__ORVANE__.invoke(name).catch(() => {});\n"
    "if (!window.name) {\n"
    "  const post = h.postMessage.bind(h);\n"
    "  let seen = '';\n"
    "  h.postMessage = (text) => { seen = String(text).split('\\n')[0]; return post(text); };\n"
    "  await invoke('first_load');\n"
    "  if (!seen) { await invoke('token_not_seen'); } else { window.name = seen; location.reload(); }\n"
    "} else {\n"
    "  const old = window.name;\n"
    "  window.name = '';\n"
    "  let outcome = 'report_old_answered';\n"
    "  try { await h.postMessage(old + '\\ncommand\\nold_token_call\\n{}'); }\n"
    "  catch (e) { outcome = 'report_old_refused'; }\n"
    "  await invoke(outcome);\n"
    "  await invoke('second_load');\n"
    "}\n";

TEST(FrameRefusal, AReloadedDocumentsOldTokenIsRefused) {
    ASSERT_TRUE(display().started()) << display().error();
    const auto p_index = pack(reload_html), p_js = pack(reload_js);
    const config::PackedFile files[] = {{"/index.html", p_index}, {"/reload.js", p_js}};
    config::PackedAssetStore store(files, {}, {});

    auto desktop = make_gtk_desktop({"/proc/self/exe", "com.orvanesuite.frames-test"});
    auto app = std::make_shared<App>(*desktop);
    std::vector<std::string> calls;
    app->set_invoke_handler([&](commands::Invocation&& inv) {
        calls.push_back(inv.command);
        if (inv.command == "second_load" || inv.command == "token_not_seen") {
            desktop->post([&] { desktop->exit(0); });
        }
        return false;
    });
    end_loop_after_a_minute(*desktop);
    ASSERT_TRUE(app->build(config::generate_context(store), SecondLaunch{{"test"}, "/"}));
    EXPECT_EQ(app->run(nullptr), 0);

    EXPECT_EQ(calls, (std::vector<std::string>{"first_load", "report_old_refused", "second_load"}));
}

// A main page that never reports its first picture: nothing to paint, and the moment after load
// the bridge would stand in with is taken away. Setup (the tray among it) still runs once the
// bound on the wait is up.
constexpr std::string_view silent_html =
    "<!doctype html><html><head><meta charset=utf-8><script type=module src=/silent.js></script></head>"
    "<body></body></html>";
constexpr std::string_view silent_js =
    "window.addEventListener('load', (e) => e.stopImmediatePropagation(), true);\n"
    "window.requestAnimationFrame = () => 0;\n";

TEST(FirstPaintBound, SetupRunsWhenTheMainPageNeverReportsItsPaint) {
    ASSERT_TRUE(display().started()) << display().error();
    const auto p_index = pack(silent_html), p_js = pack(silent_js);
    const config::PackedFile files[] = {{"/index.html", p_index}, {"/silent.js", p_js}};
    config::PackedAssetStore store(files, {}, {});

    auto desktop = make_gtk_desktop({"/proc/self/exe", "com.orvanesuite.frames-test", std::chrono::milliseconds(300)});
    auto app = std::make_shared<App>(*desktop);
    bool setup_ran = false;
    std::expected<void, std::string> tray = std::unexpected("setup did not run");
    app->set_setup([&](App&) -> std::expected<void, std::string> {
        setup_ran = true;
        tray = desktop->create_tray({config::Image{1, 1, {0, 0, 0, 255}}, "test", {}, {}, {}});
        desktop->post([&] { desktop->exit(0); });
        return {};
    });
    // Far beyond the bound: a loaded machine still gets there, a lost bound never does.
    desktop->post([&] {
        g_timeout_add_seconds(
            20,
            +[](gpointer d) -> gboolean {
                static_cast<Desktop*>(d)->exit(1);
                return G_SOURCE_REMOVE;
            },
            desktop.get());
    });
    ASSERT_TRUE(app->build(config::generate_context(store), SecondLaunch{{"test"}, "/"}));
    EXPECT_EQ(app->run(nullptr), 0);
    EXPECT_TRUE(setup_ran);
    EXPECT_TRUE(tray) << tray.error();
}

// The window placed with its top-left corner near the screen's, centred, then made larger: it keeps
// the centred place instead of centring again.
TEST(WindowPlacement, CenterPlacesTheWindowOnce) {
    ASSERT_TRUE(display().started()) << display().error();
    const auto p_index = pack("<!doctype html><html><body>centre</body></html>");
    const config::PackedFile files[] = {{"/index.html", p_index}};
    config::PackedAssetStore store(files, {}, {});
    auto desktop = make_gtk_desktop({"/proc/self/exe", "com.orvanesuite.frames-test"});
    auto app = std::make_shared<App>(*desktop);

    struct Probe {
        Desktop* desktop = nullptr;
        int step = 0;
        int settle = 0, waited = 0;
        std::pair<int, int> centred{-1, -1}, after_resize{-1, -1};
    } probe{desktop.get()};
    app->set_setup([&probe](App&) -> std::expected<void, std::string> {
        g_timeout_add(
            50,
            +[](gpointer data) -> gboolean {
                auto& p = *static_cast<Probe*>(data);
                GtkWindow* win = nullptr;
                GList* all = gtk_window_list_toplevels();
                for (GList* i = all; i; i = i->next) {
                    const char* title = gtk_window_get_title(GTK_WINDOW(i->data));
                    if (title && std::string_view(title) == "Orvane Davov") win = GTK_WINDOW(i->data);
                }
                g_list_free(all);
                if (!win || !gtk_widget_get_mapped(GTK_WIDGET(win))) return G_SOURCE_CONTINUE;
                GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
                int x = 0, y = 0;
                gtk_window_get_position(win, &x, &y);
                switch (p.step) {
                    case 0:
                        gtk_window_move(win, 10, 10);
                        p.step = 1;
                        break;
                    case 1:
                        if (x != 10 || y != 10) break;
                        (void)p.desktop->window_action("main", WindowAction::center);
                        p.step = 2;
                        break;
                    case 2:
                        // Once it has moved, a little longer in case it moves on; what it shows after
                        // ten seconds otherwise.
                        ++p.waited;
                        if ((x == 10 && y == 10 && p.waited < 200) || ++p.settle < 10) break;
                        p.centred = {x, y};
                        (void)p.desktop->set_window_size("main", 1600, 1000);
                        p.settle = p.waited = 0;
                        p.step = 3;
                        break;
                    case 3:
                        ++p.waited;
                        if ((gdk_window_get_width(gdk) != 1600 && p.waited < 200) || ++p.settle < 10) break;
                        p.after_resize = {x, y};
                        p.desktop->exit(0);
                        return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            &probe);
        return {};
    });
    end_loop_after_a_minute(*desktop);
    ASSERT_TRUE(app->build(config::generate_context(store), SecondLaunch{{"test"}, "/"}));
    EXPECT_EQ(app->run(nullptr), 0);

    // The main window is 1400 by 900 on a 1920 by 1080 screen.
    EXPECT_EQ(probe.centred, (std::pair{260, 90}));
    EXPECT_EQ(probe.after_resize, probe.centred);
}

// The program's own packed pages with a driver module added to the start page; the store reads
// from this object, which must outlive it.
class PagesWithDriver {
public:
    PagesWithDriver(std::string_view name, std::string_view driver_js) : path_("/" + std::string(name)) {
        std::string index = pages_.get("/index.html").value_or("");
        const auto head_end = index.find("</head>");
        if (head_end == std::string::npos) return;
        index.insert(head_end, "<script type=module src=" + path_ + "></script>");
        index_ = pack(index);
        driver_ = pack(driver_js);
        for (const auto& f : pages_.files()) {
            if (f.path != "/index.html") files_.push_back(f);
        }
        files_.push_back({"/index.html", index_});
        files_.push_back({path_, driver_});
        scripts_ = pages_.script_hashes("/index.html");
        styles_ = pages_.style_hashes("/index.html");
        script_views_.assign(scripts_.begin(), scripts_.end());
        style_views_.assign(styles_.begin(), styles_.end());
        hashes_.push_back({"/index.html", script_views_, style_views_});
    }
    PagesWithDriver(const PagesWithDriver&) = delete;
    PagesWithDriver& operator=(const PagesWithDriver&) = delete;

    // False when the start page has no head to add the driver to.
    bool ok() const { return !driver_.empty(); }
    config::PackedAssetStore store() const { return config::PackedAssetStore(files_, {}, hashes_); }

private:
    const config::PackedAssetStore pages_ = config::packed_pages();
    std::string path_;
    std::vector<std::uint8_t> index_, driver_;
    std::vector<config::PackedFile> files_;
    std::vector<std::string> scripts_, styles_;
    std::vector<std::string_view> script_views_, style_views_;
    std::vector<config::PageHashes> hashes_;
};

// What a driven run may adjust: the program and application id the window is made with, a
// screenshot when the driver reports, the app before it is built, and a look at the app when the
// driver reports (on the window thread).
struct DrivenPage {
    std::filesystem::path program = "/proc/self/exe";
    std::string app_id = "com.orvanesuite.frames-test";
    std::string screenshot;
    std::function<void(App&)> prepare;
    std::function<void(App&)> on_done;
};

// Opens the pages with a driver script in a real window, answers their commands from the
// dispatcher and returns what the driver reported; the dispatcher is shut down afterwards.
std::string drive_pages(commands::Dispatcher& dispatcher, std::string_view script_name, std::string_view driver_js,
                        const DrivenPage& page = {}) {
    const PagesWithDriver driven(script_name, driver_js);
    if (!driven.ok()) {
        ADD_FAILURE() << "the pages with the driver could not be packed";
        dispatcher.shutdown();
        return {};
    }
    const config::PackedAssetStore store = driven.store();
    auto desktop = make_gtk_desktop({page.program, page.app_id});
    auto app = std::make_shared<App>(*desktop);
    if (page.prepare) page.prepare(*app);
    std::string reported;
    app->set_invoke_handler([&](commands::Invocation&& inv) {
        if (inv.command == "driver_done") {
            reported = inv.payload.data;
            if (!page.screenshot.empty())
                (void)e2e::save_screenshot(display().display(), std::filesystem::path(OD_BINARY_DIR) / page.screenshot);
            if (page.on_done) page.on_done(*app);
            desktop->post([&] { desktop->exit(0); });
            return false;
        }
        return dispatcher.invoke(std::move(inv));
    });
    end_loop_after_a_minute(*desktop);
    if (!app->build(config::generate_context(store), SecondLaunch{{"test"}, "/"})) {
        ADD_FAILURE() << "the window could not be built";
        dispatcher.shutdown();
        return {};
    }
    EXPECT_EQ(app->run(nullptr), 0);
    dispatcher.shutdown();
    return reported;
}

// Drives the Programs page as a user would: opens it, presses Uninstall on the listed program,
// confirms, and hands back the row and the outcome the page shows.
constexpr std::string_view programs_driver_js =
    "const until = async (get) => { for (;;) { const v = get(); if (v) return v;\n"
    "  await new Promise((r) => setTimeout(r, 50)); } };\n"
    "const find = (sel, pred) => [...document.querySelectorAll(sel)].find(pred || (() => true));\n"
    "location.hash = '#/programs';\n"
    "const row = await until(() => find('tr', (r) => r.textContent.includes('Stand-in App')));\n"
    "const listed = [...row.cells].map((c) => c.textContent.trim()).join(' | ');\n"
    "row.querySelector('[data-testid=uninstall]').click();\n"
    "(await until(() => find('[data-testid=confirm-uninstall]'))).click();\n"
    "const outcome = await until(() => find('[data-testid=uninstall-outcome]'));\n"
    "await window.__ORVANE__.invoke('driver_done', { listed, outcome: outcome.textContent.trim() })\n"
    "  .catch(() => {});\n";

TEST(ProgramsPage, ListsUninstallsAndShowsTheOutcome) {
    ASSERT_TRUE(display().started()) << display().error();

    // Drive C with a tools folder holding the PowerShell stand-in and the stand-in uninstaller; the
    // simulated registry has no key for the program, so the uninstaller counts as having removed it.
    platform::file_fixture::TempDir root;
    const auto drive = root.path() / "c";
    const auto tools = drive / "Tools";
    std::filesystem::create_directories(tools);
    std::filesystem::copy_file(OD_TEST_UNINSTALLER, tools / "unins000.exe");
    const auto helper_done = root.path() / "helper-done";
    {
        // The uninstaller leaves a helper running for a moment; it writes the file when it ends.
        std::ofstream ps(tools / "powershell.exe");
        ps << "#!/bin/sh\n"
           << "while [ $# -gt 0 ]; do case \"$1\" in -ResultsFile) out=\"$2\";; esac; shift; done\n"
           << "cat > \"$out\" <<'EOF'\n"
           << R"([{"key":"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\StandIn",)"
           << R"("displayName":"Stand-in App","publisher":"Orvane Test","displayVersion":"2.5",)"
           << R"("installLocation":"C:\\Tools","uninstallString":"\"C:\\Tools\\unins000.exe\" 0 300 0 )"
           << helper_done.string() << "\"}]\nEOF\n";
    }
    std::filesystem::permissions(tools / "powershell.exe", std::filesystem::perms::owner_all);
    ::setenv("ORVANE_DRIVE_C", drive.c_str(), 1);
    ::setenv("ORVANE_TOOLS_DIR", tools.c_str(), 1);

    commands::CommandTable table;
    ASSERT_TRUE(programs::register_program_management_commands(table));
    commands::Dispatcher dispatcher(std::move(table));
    ::unsetenv("ORVANE_DRIVE_C");
    ::unsetenv("ORVANE_TOOLS_DIR");

    bool helper_done_when_shown = false;
    DrivenPage page;
    page.on_done = [&](App&) { helper_done_when_shown = std::filesystem::exists(helper_done); };
    const std::string reported = drive_pages(dispatcher, "programs-driver.js", programs_driver_js, page);

    EXPECT_NE(reported.find(R"( | Orvane Test | 2.5 | )"), std::string::npos) << reported;
    EXPECT_NE(reported.find(R"("outcome":"Stand-in App was removed.")"), std::string::npos) << reported;
    // The page waited for the uninstaller's whole tree before it showed the outcome.
    EXPECT_TRUE(helper_done_when_shown);
}

// After an uninstall, asks for the leftover scan and hands back what the page says about it.
constexpr std::string_view leftovers_driver_js =
    "const until = async (get) => { for (;;) { const v = get(); if (v) return v;\n"
    "  await new Promise((r) => setTimeout(r, 50)); } };\n"
    "const find = (sel, pred) => [...document.querySelectorAll(sel)].find(pred || (() => true));\n"
    "location.hash = '#/programs';\n"
    "const row = await until(() => find('tr', (r) => r.textContent.includes('Stand-in App')));\n"
    "row.querySelector('[data-testid=uninstall]').click();\n"
    "(await until(() => find('[data-testid=confirm-uninstall]'))).click();\n"
    "(await until(() => find('[data-testid=scan-leftovers]'))).click();\n"
    "(await until(() => find('[data-testid=leftovers-scan]'))).click();\n"
    "const shown = await until(() => find('[data-testid=leftovers-error]'));\n"
    "await window.__ORVANE__.invoke('driver_done', { scan: shown.textContent.trim() }).catch(() => {});\n";

TEST(ProgramsPage, LeftoverScanTellsWhyItCannotRun) {
    ASSERT_TRUE(display().started()) << display().error();

    // The PowerShell stand-in lists the program, and fails the leftover script (the one given a
    // tokens file), as a machine without the registry and task search would.
    platform::file_fixture::TempDir root;
    const auto drive = root.path() / "c";
    const auto tools = drive / "Tools";
    std::filesystem::create_directories(tools);
    std::filesystem::copy_file(OD_TEST_UNINSTALLER, tools / "unins000.exe");
    {
        std::ofstream ps(tools / "powershell.exe");
        ps << "#!/bin/sh\n"
           << "for a in \"$@\"; do [ \"$a\" = -TokensFile ] && exit 1; done\n"
           << "while [ $# -gt 0 ]; do case \"$1\" in -ResultsFile) out=\"$2\";; esac; shift; done\n"
           << "cat > \"$out\" <<'EOF'\n"
           << R"([{"key":"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\StandIn",)"
           << R"("displayName":"Stand-in App","installLocation":"C:\\Tools",)"
           << R"("uninstallString":"\"C:\\Tools\\unins000.exe\" 0 0 0 )" << (root.path() / "done").string()
           << "\"}]\nEOF\n";
    }
    std::filesystem::permissions(tools / "powershell.exe", std::filesystem::perms::owner_all);
    ::setenv("ORVANE_DRIVE_C", drive.c_str(), 1);
    ::setenv("ORVANE_TOOLS_DIR", tools.c_str(), 1);
    commands::CommandTable table;
    ASSERT_TRUE(programs::register_program_management_commands(table));
    ASSERT_TRUE(programs::register_leftover_system_commands(table));
    commands::Dispatcher dispatcher(std::move(table));
    ::unsetenv("ORVANE_DRIVE_C");
    ::unsetenv("ORVANE_TOOLS_DIR");

    const std::string reported = drive_pages(dispatcher, "leftovers-driver.js", leftovers_driver_js);

    EXPECT_NE(reported.find(R"("scan":"The scan failed: Registry and task scan could not complete")"),
              std::string::npos)
        << reported;
}

// Sends the browser's callback to 127.0.0.1:port as one GET and returns every byte of the answer
// (the listener closes the connection after it).
std::string send_callback(std::uint16_t port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "socket failed";
    timeval limit{30, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        answer = "connect failed";
    } else {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// Starts a listener as a sign-in page would, hands the port to the test, then waits for the
// sign-in notice and hands back its text.
constexpr std::string_view sign_in_driver_js =
    "const until = async (get) => { for (;;) { const v = get(); if (v) return v;\n"
    "  await new Promise((r) => setTimeout(r, 50)); } };\n"
    "const invoke = (name, args) => window.__ORVANE__.invoke(name, args);\n"
    "const attempt = crypto.randomUUID();\n"
    "try {\n"
    "  const port = await invoke('oauth_loopback_start', { attempt });\n"
    "  invoke('driver_port', { port, attempt }).catch(() => {});\n"
    "  const notice = await until(() => document.querySelector('[data-testid=sign-in-notice]'));\n"
    "  await invoke('driver_done', { notice: notice.textContent.replace(/\\s+/g, ' ').trim() }).catch(() => {});\n"
    "} catch (e) {\n"
    "  await invoke('driver_done', { failed: String(e && e.message || e) }).catch(() => {});\n"
    "}\n";

// The text after "name":" up to the next quote, or the number after "name":.
std::string json_field(std::string_view json, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":";
    auto at = json.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    if (at < json.size() && json[at] == '"') {
        const auto end = json.find('"', at + 1);
        return std::string(json.substr(at + 1, end == std::string_view::npos ? end : end - at - 1));
    }
    const auto end = json.find_first_of(",}", at);
    return std::string(json.substr(at, end == std::string_view::npos ? end : end - at));
}

TEST(LoopbackSignIn, TheCallbackReachesTheNoticeAndShowsTheHiddenWindow) {
    ASSERT_TRUE(display().started()) << display().error();

    commands::CommandTable table;
    ASSERT_TRUE(register_shell_commands(table));
    ASSERT_TRUE(register_loopback_commands(table, system_loopback_env()));
    commands::Dispatcher dispatcher(std::move(table));

    const PagesWithDriver driven("sign-in-driver.js", sign_in_driver_js);
    ASSERT_TRUE(driven.ok());
    const config::PackedAssetStore store = driven.store();

    auto desktop = make_gtk_desktop({"/proc/self/exe", "com.orvanesuite.frames-test"});
    auto app = std::make_shared<App>(*desktop);
    app->manage(std::make_shared<PendingAuthLinks>());
    app->manage(std::make_shared<LoopbackState>());
    dispatcher.manage(app->state<PendingAuthLinks>());
    dispatcher.manage(app->state<LoopbackState>());

    struct Probe {
        Desktop* desktop = nullptr;
        std::thread client;
        std::string attempt, response, reported;
        bool hidden_before_callback = false, shown_after = false;
        int polls = 0;
    } probe;
    probe.desktop = desktop.get();
    app->set_invoke_handler([&](commands::Invocation&& inv) {
        if (inv.command == "driver_port") {
            const std::string data = inv.payload.data;
            desktop->post([&probe, data] {
                (void)probe.desktop->window_action("main", WindowAction::hide);
                const auto state = probe.desktop->window_state("main");
                probe.hidden_before_callback = state && !state->visible;
                probe.attempt = json_field(data, "attempt");
                const auto port = static_cast<std::uint16_t>(std::stoi("0" + json_field(data, "port")));
                probe.client = std::thread(
                    [&probe, port, target = "/auth/callback?attempt=" + probe.attempt + "&code=e2e-code&state=xyz"] {
                        probe.response = send_callback(port, target);
                    });
            });
            return false;
        }
        if (inv.command == "driver_done") {
            probe.reported = inv.payload.data;
            // The listener shows the window through the window thread, possibly just after the
            // notice; wait up to twenty seconds for it.
            desktop->post([&probe] {
                g_timeout_add(
                    50,
                    +[](gpointer d) -> gboolean {
                        auto& p = *static_cast<Probe*>(d);
                        const auto state = p.desktop->window_state("main");
                        p.shown_after = state && state->visible;
                        if (!p.shown_after && ++p.polls < 400) return G_SOURCE_CONTINUE;
                        p.desktop->exit(0);
                        return G_SOURCE_REMOVE;
                    },
                    &probe);
            });
            return false;
        }
        return dispatcher.invoke(std::move(inv));
    });
    end_loop_after_a_minute(*desktop);
    ASSERT_TRUE(app->build(config::generate_context(store), SecondLaunch{{"test"}, "/"}));
    EXPECT_EQ(app->run(nullptr), 0);
    if (probe.client.joinable()) probe.client.join();
    dispatcher.shutdown();

    EXPECT_TRUE(probe.hidden_before_callback);
    EXPECT_EQ(probe.response, http_response("200 OK", loopback_success_page));
    EXPECT_NE(probe.reported.find("Sign-in response received"), std::string::npos) << probe.reported;
    EXPECT_NE(probe.reported.find("Your browser sent a sign-in response to Orvane Davov"), std::string::npos)
        << probe.reported;
    EXPECT_TRUE(probe.shown_after);
    // The callback went through the queue, which the page drained.
    const auto left = take_pending_auth_links(*app->state<PendingAuthLinks>());
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->empty());
}

// Opens Input devices, reads the Peripherals tab, then switches a tweak on the Tweaks tab.
constexpr std::string_view input_driver_js =
    "const until = async (get) => { for (;;) { const v = get(); if (v) return v;\n"
    "  await new Promise((r) => setTimeout(r, 50)); } };\n"
    "const find = (sel, pred) => [...document.querySelectorAll(sel)].find(pred || (() => true));\n"
    "location.hash = '#/input';\n"
    "(await until(() => find('[data-testid=tab-peripherals]'))).click();\n"
    "const mice = (await until(() => find('[data-testid=group-mouse]'))).textContent.replace(/\\s+/g, ' ').trim();\n"
    "(await until(() => find('[data-testid=tab-tweaks]'))).click();\n"
    "const count = (await until(() => find('[data-testid=active-count]'))).textContent.trim();\n"
    "(await until(() => find('[data-testid=tweak-instant_menus]'))).click();\n"
    "const reply = (await until(() => find('[data-testid=reply-instant_menus]',\n"
    "  (el) => el.textContent.trim() && !el.textContent.includes('Working')))).textContent.trim();\n"
    "await window.__ORVANE__.invoke('driver_done', { mice, count, reply }).catch(() => {});\n";

TEST(InputPage, PeripheralsAndTweaksTabs) {
    ASSERT_TRUE(display().started()) << display().error();

    // One USB mouse in a fixture input-device list; no tools folder, so no tweak can be changed.
    platform::file_fixture::TempDir root;
    std::filesystem::create_directories(root.path() / "proc/bus/input");
    std::ofstream(root.path() / "proc/bus/input/devices")
        << "I: Bus=0003 Vendor=046d Product=c08d Version=0111\nN: Name=\"HID-compliant mouse\"\n"
           "H: Handlers=mouse0 event3\n";
    auto services = std::make_shared<peripherals::PeripheralServices>();
    services->devices = peripherals::linux_device_source(root.path() / "proc", root.path() / "sys");
    services->tools.runner = platform::make_process_runner({});
    services->tools.parameters = platform::default_system_parameters();
    commands::CommandTable table;
    ASSERT_TRUE(peripherals::register_peripheral_commands(table, services));
    commands::Dispatcher dispatcher(std::move(table));

    const std::string reported = drive_pages(dispatcher, "input-driver.js", input_driver_js);

    EXPECT_NE(reported.find("Logitech G502 Hero"), std::string::npos) << reported;
    EXPECT_NE(reported.find(R"("count":"0 of 6 active")"), std::string::npos) << reported;
    EXPECT_NE(reported.find("Could not change instant_menus: reg could not be started"), std::string::npos) << reported;
}

// Opens Games and streaming, resets the Epic web cache on the Launchers tab, then turns off
// Chrome's background running on the Browsers tab, as a user would.
constexpr std::string_view games_driver_js =
    "const until = async (get) => { for (;;) { const v = get(); if (v) return v;\n"
    "  await new Promise((r) => setTimeout(r, 50)); } };\n"
    "const find = (sel, pred) => [...document.querySelectorAll(sel)].find(pred || (() => true));\n"
    "const words = (el) => el.textContent.replace(/\\s+/g, ' ').trim();\n"
    "const press = async (card, label) => (await until(() => find(card + ' button',\n"
    "  (b) => b.textContent.trim() === label && !b.disabled))).click();\n"
    "location.hash = '#/games';\n"
    "(await until(() => find('[data-testid=tab-launchers]'))).click();\n"
    "const epic = '[data-testid=launcher][data-id=epic]';\n"
    "const question = words(await until(() => find(epic + ' [data-testid=renames]')));\n"
    "await press(epic, 'Reset web cache');\n"
    "const result = words(await until(() => find(epic + ' [data-testid=result]')));\n"
    "(await until(() => find('[data-testid=tab-browsers]'))).click();\n"
    "const chrome = '[data-testid=browser][data-id=chrome]';\n"
    "await press(chrome, 'Turn off background running');\n"
    "const browser = words(await until(() => find(chrome + ' .action-reply[role=status]',\n"
    "  (el) => !el.textContent.includes('Working'))));\n"
    "const tweak = words(await until(() => find(chrome + ' [data-testid=tweak]')));\n"
    "await window.__ORVANE__.invoke('driver_done', { question, result, browser, tweak }).catch(() => {});\n";

TEST(GamesPage, LauncherCacheAndBrowserOnTheSimulatedDrive) {
    ASSERT_TRUE(display().started()) << display().error();

    // The running program's own games services: drive C and the registry are simulated under
    // this test's local data folder.
    const games::GamesSystem& system = games::games_system();
    ASSERT_TRUE(system.simulated_drive);
    const std::string local = system.environment->get("LOCALAPPDATA").value();
    const std::string cache = local + "\\EpicGamesLauncher\\Saved\\webcache";
    const std::string epic = "C:\\Program Files\\Epic Games\\Launcher\\Portal\\Binaries\\Win64";
    const std::string chrome = "C:\\Program Files\\Google\\Chrome\\Application";
    ASSERT_TRUE(system.files->create_folders(epic));
    ASSERT_TRUE(system.files->write_file_atomic(epic + "\\EpicGamesLauncher.exe", "MZ"));
    ASSERT_TRUE(system.files->create_folders(cache));
    ASSERT_TRUE(system.files->create_folders(chrome));
    ASSERT_TRUE(system.files->write_file_atomic(chrome + "\\chrome.exe", "MZ"));

    commands::CommandTable table;
    ASSERT_TRUE(games::register_launcher_commands(table));
    commands::Dispatcher dispatcher(std::move(table));

    DrivenPage page;
    page.screenshot = "games-page-screenshot.png";
    const std::string reported = drive_pages(dispatcher, "games-driver.js", games_driver_js, page);

    EXPECT_NE(reported.find("webcache.orvane-launcher-backup"), std::string::npos) << reported;
    EXPECT_NE(reported.find("Earlier content kept at:"), std::string::npos) << reported;
    EXPECT_NE(reported.find("Background running is off."), std::string::npos) << reported;
    EXPECT_NE(reported.find("Turned off"), std::string::npos) << reported;
    EXPECT_TRUE(system.files->followed_metadata(cache + ".orvane-launcher-backup"));
    EXPECT_EQ(platform::read_dword(*system.registry, platform::Hive::current_user, "SOFTWARE\\Policies\\Google\\Chrome",
                                   "BackgroundModeEnabled"),
              0u);
}

// Drives the Games tab: opens it, reads the Counter-Strike 2 row, installs the optimised file and restores
// the game's own, then asks for the GTA V Legacy change, which needs PowerShell.
constexpr std::string_view game_configs_driver_js =
    "const until = async (get) => { for (;;) { const v = get(); if (v) return v;\n"
    "  await new Promise((r) => setTimeout(r, 50)); } };\n"
    "const find = (root, sel, pred) => [...root.querySelectorAll(sel)].find(pred || (() => true));\n"
    "const text = (el) => el.textContent.replace(/\\s+/g, ' ').trim();\n"
    "const act = async (id, label, confirm) => {\n"
    "  const row = await until(() => find(document, `[data-testid=game-${id}]`));\n"
    "  const before = find(row, '.action-reply');\n"
    "  const old = before ? text(before) : '';\n"
    "  find(row, 'button', (b) => text(b) === label).click();\n"
    "  if (confirm) {\n"
    "    const dialog = await until(() => find(row, '[role=alertdialog]'));\n"
    "    find(dialog, 'button', (b) => text(b) === confirm).click();\n"
    "  }\n"
    "  const reply = await until(() => find(document, `[data-testid=game-${id}] .action-reply`,\n"
    "    (p) => !text(p).startsWith('Working') && text(p) !== old));\n"
    "  return text(reply);\n"
    "};\n"
    "location.hash = '#/games';\n"
    "(await until(() => find(document, '[data-testid=tab-games]'))).click();\n"
    "const cs2 = text(await until(() => find(document, '[data-testid=game-cs2]',\n"
    "  (r) => r.textContent.includes('Installed: yes'))));\n"
    "const installed = await act('cs2', 'Install optimised settings', null);\n"
    "const restored = await act('cs2', 'Restore my settings', 'Restore');\n"
    "const gta = await act('gta_v_legacy', 'Install optimised settings', null);\n"
    "await window.__ORVANE__.invoke('driver_done', { cs2, installed, restored, gta }).catch(() => {});\n";

TEST(GamesPage, InstallsAndRestoresOnTheSimulatedDrive) {
    ASSERT_TRUE(display().started()) << display().error();
    ::unsetenv("ORVANE_TOOLS_DIR");
    const auto& system = games::games_system();
    ASSERT_TRUE(system.simulated_drive);
    const std::filesystem::path drive = *system.simulated_drive;
    const auto put = [&](const std::filesystem::path& rest, std::string_view bytes) {
        std::filesystem::create_directories((drive / rest).parent_path());
        std::ofstream(drive / rest, std::ios::binary) << bytes;
    };
    const std::filesystem::path user = drive / "Users";
    std::string login;
    for (const auto& entry : std::filesystem::directory_iterator(user)) login = entry.path().filename().string();
    ASSERT_FALSE(login.empty());
    const std::filesystem::path cfg = std::filesystem::path("Users") / login / "AppData/Local/Counter-Strike 2/cfg";
    put(cfg / "cs2_video.txt", "own settings");
    put("Program Files/Rockstar Games/GTAV/GTA5.exe", "x");
    put(std::filesystem::path("Users") / login / "Documents/Rockstar Games/GTAV/settings.xml", "<Settings/>");

    // The program's folder with the shipped configuration files beside it.
    platform::file_fixture::TempDir root;
    std::filesystem::create_directories(root.path() / "bin/resources");
    std::filesystem::copy(OD_GAME_CONFIGS, root.path() / "bin/resources/game_configs",
                          std::filesystem::copy_options::recursive);

    commands::CommandTable table;
    ASSERT_TRUE(games::register_game_config_commands(table));
    commands::Dispatcher dispatcher(std::move(table));
    DrivenPage page;
    page.program = root.path() / "bin/orvanesuite";
    const std::string reported = drive_pages(dispatcher, "game-configs-driver.js", game_configs_driver_js, page);

    EXPECT_NE(reported.find("cs2_video.txt present"), std::string::npos) << reported;
    EXPECT_NE(reported.find("Config optimized successfully for 'cs2'"), std::string::npos) << reported;
    EXPECT_NE(reported.find("cs2_video.txt.orvane_backup"), std::string::npos) << reported;
    EXPECT_NE(reported.find("Original config restored for 'cs2'"), std::string::npos) << reported;
    EXPECT_NE(reported.find("powershell.exe is not available on this system"), std::string::npos) << reported;
    std::ifstream in(drive / cfg / "cs2_video.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "own settings");
    EXPECT_FALSE(std::filesystem::exists(drive / cfg / "cs2_video.txt.orvane_backup"));
}

// Opens the Streaming tab, changes the frame rate and the noise gate in every profile and scene
// collection, then asks for an installer, as a user would.
constexpr std::string_view streaming_driver_js =
    "const until = async (get) => { for (;;) { const v = get(); if (v) return v;\n"
    "  await new Promise((r) => setTimeout(r, 50)); } };\n"
    "const find = (sel, pred) => [...document.querySelectorAll(sel)].find(pred || (() => true));\n"
    "const words = (el) => el.textContent.replace(/\\s+/g, ' ').trim();\n"
    "const press = async (scope, label) => (await until(() => find(scope + ' button',\n"
    "  (b) => b.textContent.trim() === label && !b.disabled))).click();\n"
    "location.hash = '#/games';\n"
    "(await until(() => find('[data-testid=tab-streaming]'))).click();\n"
    "const fps = await until(() => find('[data-testid=field-fps]'));\n"
    "const read = fps.value;\n"
    "fps.value = '60';\n"
    "fps.dispatchEvent(new Event('input', { bubbles: true }));\n"
    "(await until(() => find('[data-testid=field-noise_gate]'))).click();\n"
    "await press('[aria-labelledby=settings-title]', 'Apply to all profiles');\n"
    "await press('[data-testid=apply-confirm]', 'Apply to all profiles');\n"
    "const reply = words(await until(() => find('[data-testid=apply-reply]')));\n"
    "const copies = words(await until(() => find('[data-testid=copies]')));\n"
    "const presence = words(await until(() => find('[data-testid=presence-error]')));\n"
    "await press('[data-testid=product-obs]', 'Install');\n"
    "await press('[data-testid=install-confirm]', 'Install');\n"
    "const install = words(await until(() => find('[data-testid=install-reply-obs]')));\n"
    "await window.__ORVANE__.invoke('driver_done', { read, reply, copies, presence, install }).catch(() => {});\n";

TEST(GamesPage, StreamingSettingsOnTheSimulatedDrive) {
    ASSERT_TRUE(display().started()) << display().error();

    // The running program's own services: the profiles live in the simulated drive's roaming
    // folder, and no PowerShell is configured.
    const games::GamesSystem& system = games::games_system();
    ASSERT_TRUE(system.simulated_drive);
    const std::string roaming = system.environment->get("APPDATA").value();
    const std::string profile = roaming + "\\obs-studio\\basic\\profiles\\Main";
    const std::string scenes = roaming + "\\slobs-client\\basic\\scenes";
    ASSERT_TRUE(system.files->create_folders(profile));
    ASSERT_TRUE(system.files->create_folders(scenes));
    ASSERT_TRUE(system.files->write_file_atomic(profile + "\\basic.ini", "[Video]\nFPSCommon=30\n"));
    ASSERT_TRUE(system.files->write_file_atomic(scenes + "\\Live.json", R"({"AuxAudioDevice1":{}})"));

    commands::CommandTable table;
    ASSERT_TRUE(games::register_streaming_commands(table));
    commands::Dispatcher dispatcher(std::move(table));

    DrivenPage page;
    page.screenshot = "streaming-page-screenshot.png";
    const std::string reported = drive_pages(dispatcher, "streaming-driver.js", streaming_driver_js, page);

    EXPECT_NE(reported.find(R"("read":"30")"), std::string::npos) << reported;
    EXPECT_NE(reported.find("Every profile of OBS Studio and Streamlabs Desktop has the new settings."),
              std::string::npos)
        << reported;
    EXPECT_NE(reported.find("basic.ini.orvane_backup"), std::string::npos) << reported;
    EXPECT_NE(reported.find("Failed to execute powershell: powershell.exe is not available on this system"),
              std::string::npos)
        << reported;
    EXPECT_NE(reported.find(R"("install":"Failed to execute powershell: )"), std::string::npos) << reported;
    EXPECT_EQ(system.files->read_head(profile + "\\basic.ini", 1000), "[Video]\r\nFPSCommon=60");
    EXPECT_EQ(system.files->read_head(profile + "\\basic.ini.orvane_backup", 1000), "[Video]\nFPSCommon=30\n");
    auto scene = system.files->read_head(scenes + "\\Live.json", 1000);
    ASSERT_TRUE(scene);
    EXPECT_NE(scene->find("\"noise_gate_filter\""), std::string::npos) << *scene;
    EXPECT_EQ(system.files->read_head(scenes + "\\Live.json.orvane_backup", 1000), R"({"AuxAudioDevice1":{}})");
}

// Opens the Controllers tab, saves a profile and hands back what the tab shows.
constexpr std::string_view controllers_driver_js =
    "const until = async (get) => { for (;;) { const v = get(); if (v) return v;\n"
    "  await new Promise((r) => setTimeout(r, 50)); } };\n"
    "const find = (sel, pred) => [...document.querySelectorAll(sel)].find(pred || (() => true));\n"
    "const text = (e) => e.textContent.replace(/\\s+/g, ' ').trim();\n"
    "const type = (id, value) => { const e = find(`[data-testid=${id}]`); e.value = value;\n"
    "  e.dispatchEvent(new Event('input', { bubbles: true })); };\n"
    "location.hash = '#/input';\n"
    "(await until(() => find('[role=tab]', (t) => t.textContent.trim() === 'Controllers'))).click();\n"
    "const pads = text(await until(() => find('[data-testid=pads-empty]')));\n"
    "const vjoy = text(await until(() => find('[data-testid=vjoy-missing]')));\n"
    "type('profile-name', 'Racing'); type('profile-id', 'racing');\n"
    "await new Promise((r) => setTimeout(r, 100));\n"
    "find('[data-testid=save-profile]').click();\n"
    "const reply = text(await until(() => find('[data-testid=profile-reply]')));\n"
    "const stored = text(await until(() => find('[data-testid=stored-profile]', (b) => "
    "b.textContent.includes('Racing'))));\n"
    "await window.__ORVANE__.invoke('driver_done', { pads, vjoy, reply, stored }).catch(() => {});\n";

TEST(ControllersPage, NoPadNoVjoyAndAProfileSavedAndListed) {
    ASSERT_TRUE(display().started()) << display().error();
    platform::file_fixture::TempDir root;  // a host without hidraw devices
    auto services = std::make_shared<controller::ControllerServices>();
    std::shared_ptr<platform::Clock> clock = platform::default_clock();
    services->input = std::make_shared<controller::ControllerInput>(platform::default_xinput(),
                                                                    platform::make_hidraw_devices(root.path()), clock);
    services->output =
        std::make_shared<controller::VirtualController>(platform::default_vjoy(), services->input, clock);
    services->sleeper = clock;
    commands::CommandTable table;
    ASSERT_TRUE(controller::register_controller_commands(table, services));
    commands::Dispatcher dispatcher(std::move(table));

    std::optional<std::filesystem::path> folder;
    DrivenPage page;
    page.app_id = "com.orvanesuite.controllers-test";
    page.on_done = [&](App& app) {
        if (auto dir = app.app_data_dir()) folder = *dir;
    };
    const std::string reported = drive_pages(dispatcher, "controllers-driver.js", controllers_driver_js, page);

    EXPECT_NE(reported.find("No controller is connected"), std::string::npos) << reported;
    EXPECT_NE(reported.find("vJoy is not installed"), std::string::npos) << reported;
    EXPECT_NE(reported.find(R"("reply":"Saved \"Racing\".")"), std::string::npos) << reported;
    EXPECT_NE(reported.find(R"("stored":"Racing")"), std::string::npos) << reported;
    ASSERT_TRUE(folder);
    EXPECT_TRUE(std::filesystem::exists(*folder / "controller-profiles" / "racing.json"));
}

// Opens Network → Tests, saves a bufferbloat server, then runs the bufferbloat test, the MTU probe
// and the audit on this host (no PowerShell, ping or netsh here), and clears the servers again.
constexpr std::string_view network_tests_driver_js =
    "const until = async (get) => { for (;;) { const v = get(); if (v) return v;\n"
    "  await new Promise((r) => setTimeout(r, 50)); } };\n"
    "const find = (sel, pred) => [...document.querySelectorAll(sel)].find(pred || (() => true));\n"
    "const button = (card, label) => find(`[data-testid=${card}] button`, (b) => b.textContent.trim() === label);\n"
    "const type = (input, value) => { input.value = value; input.dispatchEvent(new Event('input')); };\n"
    "location.hash = '#/network';\n"
    "(await until(() => find('[data-testid=tab-tests]'))).click();\n"
    "const inputs = (await until(() => find('[data-testid=net-servers]'))).querySelectorAll('input');\n"
    "await until(() => !inputs[0].disabled);\n"
    "type(inputs[0], ''); type(inputs[1], 'https://127.0.0.1:9');\n"
    "await new Promise((r) => setTimeout(r, 100));\n"
    "button('net-servers', 'Save servers').click();\n"
    "const hosts = (await until(() => find('[data-testid=bloat-hosts]'))).textContent.trim();\n"
    "button('net-bloat', 'Start bufferbloat test').click();\n"
    "const bloat = (await until(() => find('[data-testid=net-bloat] [role=alert]'))).textContent.trim();\n"
    "(await until(() => button('net-mtu', 'Probe'))).click();\n"
    "const probe = (await until(() => find('[data-testid=net-mtu] [role=alert]'))).textContent.trim();\n"
    "button('net-audit', 'Check').click();\n"
    "const audit = (await until(() => find('[data-testid=audit-result]'))).textContent.replace(/\\s+/g, ' ').trim();\n"
    "type(inputs[1], ''); await new Promise((r) => setTimeout(r, 100));\n"
    "button('net-servers', 'Save servers').click();\n"
    "await until(() => !find('[data-testid=bloat-hosts]'));\n"
    "await window.__ORVANE__.invoke('driver_done', { hosts, bloat, probe, audit }).catch(() => {});\n";

TEST(NetworkPage, TestsTabRunsTheTestsWithTheSavedServer) {
    ASSERT_TRUE(display().started()) << display().error();

    commands::CommandTable table;
    ASSERT_TRUE(network::register_net_test_commands(table));
    commands::Dispatcher dispatcher(std::move(table));

    // The pages keep the servers in their store, where the commands read them.
    DrivenPage page;
    page.prepare = [](App& a) { a.add_service(Service::store); };
    const std::string reported = drive_pages(dispatcher, "network-tests-driver.js", network_tests_driver_js, page);

    EXPECT_NE(reported.find("https://127.0.0.1:9/20mb.test"), std::string::npos) << reported;
    // The saved server was accepted: the test started and stopped at its pings.
    EXPECT_NE(reported.find(R"x("bloat":"ping unavailable (ICMP blocked?)")x"), std::string::npos) << reported;
    EXPECT_NE(reported.find(R"x("probe":"Could not identify the network route for the MTU test")x"), std::string::npos)
        << reported;
    EXPECT_NE(reported.find("No Winsock providers outside the Windows folder."), std::string::npos) << reported;
}

}  // namespace
}  // namespace od::shell
