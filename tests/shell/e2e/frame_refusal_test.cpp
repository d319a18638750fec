// The GTK desktop in the test process on a private X server. The call path in the real web view:
// the program's own top-level document reaches the commands, a frame inside it does not, not even
// by posting to the message handler itself, and the window does not leave the program's pages; a
// reloaded document's old token is refused. Window placement: centring happens once.
#include "shell/app.h"
#include "shell/gtk/gtk_desktop.h"
#include "brotli_pack.h"
#include "xvfb_session.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <random>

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

}  // namespace
}  // namespace od::shell
