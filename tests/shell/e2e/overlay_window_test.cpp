// The performance overlay on the GTK desktop in the test process, on a private X server that the
// test also plays the window manager for (the EWMH root properties naming the active window, its
// process and the work area). A forked child is the "game"; the test program that plays the
// capture tool writes its frames. Checked: the overlay window's hints (kept above, no taskbar
// entry, no focus, an empty input shape), its place at the work area's top right, the readings on
// the real overlay page, the command answering the overlay and refusing the main page, and hiding
// removing the window. A screenshot lands in the build folder.
#include "commands/dispatcher.h"
#include "config/asset_store.h"
#include "config/sha256.h"
#include "base/text.h"
#include "hardware/hardware_commands.h"
#include "shell/app.h"
#include "shell/flags.h"
#include "shell/gtk/gtk_desktop.h"
#include "shell/overlay_host.h"
#include "brotli_pack.h"
#include "xvfb_session.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

namespace od::shell {
namespace {

using e2e::pack;
namespace fs = std::filesystem;

// The packed pages with a driver script added to the start page.
class PagesWithDriver {
public:
    explicit PagesWithDriver(std::string_view driver_js) {
        std::string index = pages_.get("/index.html").value_or("");
        const auto head_end = index.find("</head>");
        if (head_end == std::string::npos) return;
        index.insert(head_end, "<script type=module src=/overlay-driver.js></script>");
        index_ = pack(index);
        driver_ = pack(driver_js);
        for (const auto& f : pages_.files())
            if (f.path != "/index.html") files_.push_back(f);
        files_.push_back({"/index.html", index_});
        files_.push_back({"/overlay-driver.js", driver_});
        scripts_ = pages_.script_hashes("/index.html");
        styles_ = pages_.style_hashes("/index.html");
        script_views_.assign(scripts_.begin(), scripts_.end());
        style_views_.assign(styles_.begin(), styles_.end());
        hashes_.push_back({"/index.html", script_views_, style_views_});
    }
    bool ok() const { return !driver_.empty(); }
    config::PackedAssetStore store() const { return config::PackedAssetStore(files_, {}, hashes_); }

private:
    const config::PackedAssetStore pages_ = config::packed_pages();
    std::vector<std::uint8_t> index_, driver_;
    std::vector<config::PackedFile> files_;
    std::vector<std::string> scripts_, styles_;
    std::vector<std::string_view> script_views_, style_views_;
    std::vector<config::PageHashes> hashes_;
};

// In the overlay: waits until the page shows measured frames, then reports what it shows. In the
// main window: asks for the snapshot and reports the refusal.
constexpr std::string_view driver_js =
    "const until = async (get) => { for (;;) { const v = get(); if (v) return v;\n"
    "  await new Promise((r) => setTimeout(r, 50)); } };\n"
    "const text = (id) => document.querySelector(`[data-testid=${id}]`)?.textContent.trim();\n"
    "if (new URLSearchParams(location.search).get('overlay') === '1') {\n"
    "  await until(() => text('status') === 'Measuring frames' && text('target'));\n"
    "  await window.__ORVANE__.invoke('driver_overlay', { status: text('status'), target: text('target'),\n"
    "    fps: text('fps'), ping: text('ping') });\n"
    "} else {\n"
    "  let refusal = 'answered';\n"
    "  try { await window.__ORVANE__.invoke('performance_overlay_snapshot'); } catch (e) { refusal = String(e); }\n"
    "  await window.__ORVANE__.invoke('driver_main', { refusal });\n"
    "}\n";

std::vector<Atom> atom_list(Display* d, Window w, const char* name) {
    std::vector<Atom> out;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, XA_ATOM, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        out.assign(atoms, atoms + n);
        XFree(data);
    }
    return out;
}

TEST(OverlayWindow, FollowsTheGameAndShowsItsFrames) {
    e2e::Xvfb x;
    ASSERT_TRUE(x.started()) << x.error();
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("orvane-overlay-" + std::to_string(rd()));
    fs::create_directories(root / "bin" / "resources" / "presentmon");
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", root.c_str(), 1);
    // The capture tool is a child of the program, which passes it no variables of the test's.
    std::ofstream(root / "bin" / "resources" / "presentmon" / "fake-capture.env")
        << "FAKE_CAPTURE_LOG=" << (root / "capture-log.txt").string() << "\nFAKE_CAPTURE_DIR=" << root.string() << "\n";

    // The capture tool in the resource folder, and a check that expects exactly its bytes.
    const fs::path tool = root / "bin" / "resources" / "presentmon" / "PresentMon-2.6.0-x64.exe";
    fs::copy_file(OD_FAKE_CAPTURE_TOOL, tool);
    std::string bytes;
    {
        std::ifstream in(tool, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    hardware::ToolCheck check = hardware::program_tool_check();
    const auto digest = config::sha256(bytes);
    check.digest = platform::FileDigest{
        bytes.size(), text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 32))};

    // The game: a child that only waits.
    const pid_t game = ::fork();
    if (game == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(game, 0);

    // The window manager's part: an active window of the game's process and a work area.
    Display* xd = XOpenDisplay(x.display().c_str());
    ASSERT_NE(xd, nullptr);
    const Window xroot = DefaultRootWindow(xd);
    const Window game_window = XCreateSimpleWindow(xd, xroot, 0, 0, 100, 100, 0, 0, 0);
    const unsigned long game_pid = static_cast<unsigned long>(game);
    XChangeProperty(xd, game_window, XInternAtom(xd, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&game_pid), 1);
    XChangeProperty(xd, xroot, XInternAtom(xd, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&game_window), 1);
    const unsigned long area[4] = {0, 0, 1000, 700};
    XChangeProperty(xd, xroot, XInternAtom(xd, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(area), 4);
    XSync(xd, False);

    commands::CommandTable table;
    ASSERT_TRUE(hardware::register_overlay_commands(table));
    commands::Dispatcher dispatcher(std::move(table));
    const PagesWithDriver pages(driver_js);
    ASSERT_TRUE(pages.ok());
    const config::PackedAssetStore store = pages.store();

    flags().reset();
    auto desktop = make_gtk_desktop({root / "bin" / "orvanesuite", "com.orvanesuite.overlay-test"});
    auto app = std::make_shared<App>(*desktop);
    std::string overlay_report, main_report;
    bool window_gone = false;
    std::vector<Atom> wm_state;
    bool no_focus = false;
    int input_rects = -1, win_x = -1, win_y = -1;
    std::thread worker;
    std::function<bool()> poll_until_done;

    // Once the overlay page shows frames: read the window's hints, take the screenshot, then hide.
    auto inspect_and_hide = [&] {
        for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
            GtkWindow* w = GTK_WINDOW(l->data);
            const char* title = gtk_window_get_title(w);
            if (!title || std::string_view(title) != "Orvane performance overlay") continue;
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            if (!gdk) continue;
            const Window xid = gdk_x11_window_get_xid(gdk);
            Display* gd = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
            wm_state = atom_list(gd, xid, "_NET_WM_STATE");
            if (XWMHints* hints = XGetWMHints(gd, xid)) {
                no_focus = (hints->flags & InputHint) && !hints->input;
                XFree(hints);
            }
            int count = 0, ordering = 0;
            if (XRectangle* r = XShapeGetRectangles(gd, xid, ShapeInput, &count, &ordering)) XFree(r);
            input_rects = count;
            Window child = 0;
            XTranslateCoordinates(gd, xid, DefaultRootWindow(gd), 0, 0, &win_x, &win_y, &child);
        }
        GdkWindow* screen = gdk_get_default_root_window();
        if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(screen, 0, 0, 1000, 700)) {
            gdk_pixbuf_save(shot, OD_BINARY_DIR "/overlay-screenshot.png", "png", nullptr, nullptr);
            g_object_unref(shot);
        }
        flags().overlay_visible.exchange(false);
        // The worker destroys the window within an iteration or two; the main page may still be
        // asking for its refusal.
        poll_until_done = [&] {
            if (desktop->has_window("performance-overlay") || main_report.empty()) return false;
            window_gone = true;
            desktop->exit(0);
            return true;
        };
        g_timeout_add(
            100,
            +[](gpointer d) -> gboolean {
                return (*static_cast<std::function<bool()>*>(d))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
            },
            &poll_until_done);
    };

    app->set_invoke_handler([&](commands::Invocation&& inv) {
        if (inv.command == "driver_overlay") {
            overlay_report = inv.payload.data;
            desktop->post([&] { inspect_and_hide(); });
            return false;
        }
        if (inv.command == "driver_main") {
            main_report = inv.payload.data;
            return false;
        }
        return dispatcher.invoke(std::move(inv));
    });
    desktop->post([&] {
        g_timeout_add_seconds(
            60,
            +[](gpointer d) -> gboolean {
                static_cast<Desktop*>(d)->exit(1);
                return G_SOURCE_REMOVE;
            },
            desktop.get());
        flags().overlay_visible.exchange(true);
        flags().overlay_worker_started.exchange(true);
        worker = std::thread([&, check] { overlay_worker(app, "127.0.0.1", check); });
    });
    ASSERT_TRUE(app->build(config::generate_context(store), SecondLaunch{{"test"}, "/"}));
    const int code = app->run(nullptr);
    flags().app_exiting.exchange(true);
    if (worker.joinable()) worker.join();
    hardware::stop_frame_capture(hardware::capture_slot());
    dispatcher.shutdown();
    ::kill(game, SIGKILL);
    ::waitpid(game, nullptr, 0);
    XCloseDisplay(xd);
    flags().reset();

    EXPECT_EQ(code, 0);
    EXPECT_NE(overlay_report.find(R"("status":"Measuring frames")"), std::string::npos) << overlay_report;
    EXPECT_NE(overlay_report.find(R"("fps":"200")"), std::string::npos) << overlay_report;
    EXPECT_NE(main_report.find("Overlay snapshot is only available to the overlay window"), std::string::npos)
        << main_report;
    Display* names = XOpenDisplay(nullptr);
    auto has_state = [&](const char* name) {
        return names && std::ranges::find(wm_state, XInternAtom(names, name, True)) != wm_state.end();
    };
    // A display closed above may have been the last connection: ask a fresh one for the names.
    EXPECT_TRUE(has_state("_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(has_state("_NET_WM_STATE_SKIP_TASKBAR"));
    if (names) XCloseDisplay(names);
    EXPECT_TRUE(no_focus);
    EXPECT_EQ(input_rects, 0);
    EXPECT_EQ(win_x, 1000 - 306 - 16);
    EXPECT_EQ(win_y, 16);
    EXPECT_TRUE(window_gone);
    EXPECT_TRUE(fs::exists(OD_BINARY_DIR "/overlay-screenshot.png"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace od::shell
