#pragma once
// The desktop-shell platform layer: windows with web views showing the packed pages, the tray
// icon and its menu, the call path from the pages, events to the pages, single instance and the
// operating-system services (notifications, opening links). The program's shell logic (start-up,
// setup, handlers, shell operations, permissions) is written against this interface only; the
// Linux implementation is GTK 3 + WebKitGTK (shell/gtk), tests use the recording fake
// (shell/fake). No toolkit type appears here, so a WebView2 implementation can be added for
// Windows.
//
// Threads: run() runs on the process's main thread, which becomes the window thread. Members
// marked "any thread" may be called from anywhere; all others only on the window thread.

#include "commands/app_handle.h"
#include "config/builtin_config.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace od::shell {

enum class WindowAction {
    show,
    hide,
    unminimize,
    focus,
    minimize,
    maximize,
    unmaximize,
    close,
    center,
    start_dragging,
    enter_fullscreen,
    leave_fullscreen,
};

struct WindowState {
    bool visible = false, minimized = false, maximized = false, fullscreen = false, focused = false;
    double width = 0, height = 0;  // inner size, logical pixels
    std::string title;
};

struct WindowEvent {
    // page_loaded: a new document started in the window's web view (listeners of the old one are gone).
    // first_paint: the window's page showed its first picture (see Desktop::reports_first_paint).
    enum class Kind { close_requested, destroyed, focused, resized, page_loaded, first_paint, other };
    Kind kind = Kind::other;
    // For close_requested: keeps the window open when called by the handler.
    std::function<void()> prevent_close;
};

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class State { up, down };
    Kind kind = Kind::click;
    Button button = Button::left;
    State state = State::up;
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TraySettings {
    config::Image icon;
    std::string tooltip;
    std::vector<MenuItem> menu;
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

enum class RunEvent { ready, exit_requested, exit };

// The exit code of a start that could neither become the running instance nor hand its launch
// over (Desktop::Instance::stopped).
inline constexpr int stopped_start_exit_code = 4;

// One call from a page. The platform layer fills window_label and local_page (true only for the
// top-level document of one of the program's windows showing a packed page); calls from frames
// inside a page never get here.
struct PageCall {
    enum class Kind { command, shell };
    Kind kind = Kind::command;
    std::string window_label;
    bool local_page = false;
    std::string name;
    std::string args_json = "{}";
    std::shared_ptr<commands::Responder> responder;
};

struct SecondLaunch {
    std::vector<std::string> args;  // program path first
    std::string working_dir;
};

// What the platform layer reports back to the program.
class DesktopEvents {
public:
    virtual ~DesktopEvents() = default;
    // The configured windows exist; runs the setup step. An error ends the program (fatal).
    virtual std::expected<void, std::string> on_ready() = 0;
    virtual void on_window_event(std::string_view label, WindowEvent& event) = 0;
    virtual void on_page_call(PageCall call) = 0;
    virtual void on_run_event(RunEvent event) = 0;
    virtual void on_second_launch(SecondLaunch launch) = 0;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // "GTK", "WebView2", "fake": named in the start-up trace.
    virtual std::string_view toolkit_name() const = 0;

    // Whether each created window's first picture is reported as a first_paint window event, at the
    // latest after a bounded wait; start-up then holds back work that can wait until it.
    virtual bool reports_first_paint() const { return false; }

    enum class Instance { primary, handed_over, stopped };
    // Becomes the program's only instance, or hands this launch to the running one (which gets it
    // through DesktopEvents::on_second_launch) and reports handed_over. stopped: neither could be
    // done, and the desktop has told the user why (the start ends with stopped_start_exit_code);
    // an error is left for what the desktop cannot tell the user itself.
    virtual std::expected<Instance, std::string> claim_single_instance(const SecondLaunch& launch) = 0;

    // Creates the configured windows, calls events.on_ready(), runs the event loop until exit()
    // or until the last window is gone, delivering on_run_event(exit) before it returns the exit
    // code. A restart asked for with request_restart() starts the program again afterwards.
    virtual int run(DesktopEvents& events, const config::BuiltInConfig& config) = 0;

    // Runs a task on the window thread (any thread).
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_window_thread() const = 0;  // any thread

    virtual void exit(int code) = 0;
    virtual void request_restart() = 0;

    // Windows, by label.
    virtual std::vector<std::string> window_labels() const = 0;
    // A window created at run time (the configured ones are created by run()).
    virtual std::expected<void, std::string> create_window(const config::WindowSettings& settings) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::expected<void, std::string> window_action(std::string_view label, WindowAction action) = 0;
    virtual std::expected<WindowState, std::string> window_state(std::string_view label) const = 0;
    virtual std::expected<void, std::string> set_window_size(std::string_view label, double width, double height) = 0;
    virtual std::expected<void, std::string> set_window_icon(std::string_view label, const config::Image& icon) = 0;

    // What a click-through overlay window needs: an empty input region (clicks reach the windows
    // below), its outer size and position in physical pixels, and destroying it outright (a close
    // request may only hide it).
    virtual std::expected<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
    virtual std::expected<std::pair<int, int>, std::string> outer_size(std::string_view label) const = 0;
    virtual std::expected<void, std::string> set_outer_position(std::string_view label, int x, int y) = 0;
    virtual std::expected<void, std::string> destroy_window(std::string_view label) = 0;

    // Runs the pages' event dispatch in the window's top-level document.
    virtual void deliver_event(std::string_view label, std::string_view event, std::string_view payload_json) = 0;

    virtual std::expected<void, std::string> create_tray(TraySettings tray_settings) = 0;
    // Whether the user can see the tray icon now: false before create_tray, and where the desktop
    // has nowhere to show it (no status-notifier host, no system tray that took the icon).
    virtual bool tray_visible() const = 0;
    // Calls `decide` on the window thread with tray_visible() once the desktop has answered:
    // at once where making the icon settles it (the Windows tray, a status-notifier host), or,
    // for an old-style system tray, which takes the icon in only once the event loop runs, when
    // the tray has taken it or `bound` has passed.
    virtual void when_tray_answers(std::chrono::milliseconds bound, std::function<void(bool shown)> decide) {
        (void)bound;
        decide(tray_visible());
    }

    virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
    // Opens an address with the system's default handler (already checked by the caller).
    virtual std::expected<void, std::string> open_external(std::string_view url) = 0;

    // Folders (any thread).
    virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> app_local_data_dir() const = 0;
};

}  // namespace od::shell
