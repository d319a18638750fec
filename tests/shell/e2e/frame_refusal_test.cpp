// The call path in the real web view: the program's own top-level document reaches the commands,
// a frame inside it does not, not even by posting to the message handler itself, and the window
// does not leave the program's pages.
#include "shell/app.h"
#include "shell/gtk/gtk_desktop.h"
#include "brotli_pack.h"
#include "xvfb_session.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace od::shell {
namespace {

using e2e::pack;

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
    e2e::Xvfb x;
    ASSERT_TRUE(x.started()) << x.error();
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    std::random_device rd;
    const auto root = std::filesystem::temp_directory_path() / ("orvane-frames-" + std::to_string(rd()));
    std::filesystem::create_directories(root);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", root.c_str(), 1);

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
    // Ends the loop even when the pages never call.
    desktop->post([&] {
        g_timeout_add_seconds(
            60,
            +[](gpointer d) -> gboolean {
                static_cast<Desktop*>(d)->exit(1);
                return G_SOURCE_REMOVE;
            },
            desktop.get());
    });
    ASSERT_TRUE(app->build(config::generate_context(store), SecondLaunch{{"test"}, "/"}));
    EXPECT_EQ(app->run(nullptr), 0);

    EXPECT_NE(std::ranges::find(calls, "top_call"), calls.end());
    EXPECT_NE(std::ranges::find(calls, "still_here"), calls.end());
    EXPECT_NE(std::ranges::find(calls, "report_frame_without_bridge"), calls.end());
    EXPECT_EQ(std::ranges::find(calls, "frame_call"), calls.end());
    EXPECT_EQ(std::ranges::find(calls, "report_frame_answered"), calls.end());
    EXPECT_EQ(std::ranges::find(calls, "report_frame_has_bridge"), calls.end());
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace od::shell
