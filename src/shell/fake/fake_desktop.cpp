/*
 * Plays a desktop in memory: windows are map entries, and many operations add a line to log that
 * can be read back. run() drives it on the calling thread: it creates the windows, calls on_ready,
 * then runs the script steps, emptying the posted-task queue after each. Helpers that play the
 * user, such as close_window and page_call, report through events_, which is set only while run()
 * is active, so they belong inside script steps. exit_code_ keeps the first code set and ends the
 * script.
 */
#include "shell/fake/fake_desktop.h"

#include <utility>

namespace od::shell {

namespace {

// Captures the reply of a page call.
struct CapturingResponder final : commands::Responder {
    std::optional<commands::Reply> reply;
    void respond(commands::Reply r) override {
        // The first reply wins; later ones are dropped.
        if (!reply) reply = std::move(r);
    }
};

}  // namespace

// Gives the words window_action writes to the log, so changing one changes the recorded lines. "?"
// is reached only by a value outside the enum.
std::string_view action_name(WindowAction action) {
    switch (action) {
        case WindowAction::show: return "show";
        case WindowAction::hide: return "hide";
        case WindowAction::unminimize: return "unminimize";
        case WindowAction::focus: return "focus";
        case WindowAction::minimize: return "minimize";
        case WindowAction::maximize: return "maximize";
        case WindowAction::unmaximize: return "unmaximize";
        case WindowAction::close: return "close";
        case WindowAction::center: return "center";
        case WindowAction::start_dragging: return "start_dragging";
        case WindowAction::enter_fullscreen: return "enter_fullscreen";
        case WindowAction::leave_fullscreen: return "leave_fullscreen";
    }
    return "?";
}

std::expected<Desktop::Instance, std::string> FakeDesktop::claim_single_instance(const SecondLaunch& launch) {
    // Recorded before the failure check, so the launch can be inspected even when the claim fails.
    claimed = launch;
    if (fail_single_instance) return std::unexpected(*fail_single_instance);
    return instance;
}

int FakeDesktop::run(DesktopEvents& events, const config::BuiltInConfig& config) {
    // Set before anything else, because the event helpers do nothing while it is null.
    events_ = &events;
    for (const auto& w : config.windows) (void)create_window(w);
    (void)events.on_ready();
    // Tasks posted during start-up finish before the first script step.
    drain();
    for (auto& step : script) {
        // Checked before each step, so an exit asked for in on_ready, a step or a task it posted
        // skips the remaining steps.
        if (exit_code_) break;
        step(*this);
        drain();
    }
    // The script has ended: the loop ends as by the tray's quit when nothing asked for an exit.
    if (!exit_code_) exit_code_ = 0;
    ++run_events_exit;
    events.on_run_event(RunEvent::exit);
    // Runs what the exit handler posted while events_ is still set. An exit() call made this late
    // is logged but cannot change the code, which is already fixed.
    drain();
    events_ = nullptr;
    return *exit_code_;
}

// Runs tasks in posting order until the queue is empty, including those that the tasks themselves
// post. A task that always posts itself again would keep this from returning.
void FakeDesktop::drain() {
    for (;;) {
        std::function<void()> task;
        {
            // Held only while taking the task out: a task may call post(), which locks the same
            // mutex and would deadlock if it were still held.
            std::lock_guard lock(mutex_);
            if (posted_.empty()) return;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        task();
    }
}

void FakeDesktop::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
}

// Only notes the request; run() acts on it between steps. After exit(3) and exit(0), run() returns
// 3 and exit_requests is 2.
void FakeDesktop::exit(int code) {
    ++exit_requests;
    log.push_back("exit " + std::to_string(code));
    if (!exit_code_) exit_code_ = code;
}

std::vector<std::string> FakeDesktop::window_labels() const {
    std::vector<std::string> out;
    for (const auto& [label, _] : windows) out.push_back(label);
    return out;
}

std::expected<void, std::string> FakeDesktop::create_window(const config::WindowSettings& settings) {
    WindowState s;
    s.visible = settings.visible;
    s.width = settings.width;
    s.height = settings.height;
    s.title = settings.title;
    // A label used again replaces the old window and resets its state, so a minimised one comes
    // back unminimised.
    windows.insert_or_assign(settings.label, s);
    // Destroying a window does not remove its entry here, so its settings can still be read
    // afterwards.
    created.insert_or_assign(settings.label, settings);
    log.push_back("create " + settings.label);
    return {};
}

std::expected<void, std::string> FakeDesktop::window_action(std::string_view label, WindowAction action) {
    // Logged before the checks, so a refused or failed action leaves a line too.
    log.push_back("window " + std::string(label) + " " + std::string(action_name(action)));
    if (fail_window_ops) return std::unexpected(*fail_window_ops);
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected("window not found");
    WindowState& s = it->second;
    switch (action) {
        case WindowAction::show: s.visible = true; break;
        case WindowAction::hide: s.visible = false; break;
        case WindowAction::unminimize: s.minimized = false; break;
        case WindowAction::minimize: s.minimized = true; break;
        case WindowAction::focus: s.focused = true; break;
        case WindowAction::maximize: s.maximized = true; break;
        case WindowAction::unmaximize: s.maximized = false; break;
        case WindowAction::enter_fullscreen: s.fullscreen = true; break;
        case WindowAction::leave_fullscreen: s.fullscreen = false; break;
        // close_window may erase the entry that s and it refer to, so neither may be used after
        // this call. The result is success even when the handler keeps the window open.
        case WindowAction::close: close_window(label); break;
        // Centring and dragging have no field in WindowState; the log line is their only trace.
        default: break;
    }
    return {};
}

std::expected<WindowState, std::string> FakeDesktop::window_state(std::string_view label) const {
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected("window not found");
    return it->second;
}

std::expected<void, std::string> FakeDesktop::set_window_size(std::string_view label, double width, double height) {
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected("window not found");
    it->second.width = width;
    it->second.height = height;
    // Logged only on success, unlike window_action.
    log.push_back("size " + std::string(label));
    return {};
}

// Looks up no window, so an unknown label succeeds as well.
std::expected<void, std::string> FakeDesktop::set_window_icon(std::string_view label, const config::Image& icon) {
    log.push_back("icon " + std::string(label) + " " + std::to_string(icon.width) + "x" + std::to_string(icon.height));
    return {};
}

std::expected<void, std::string> FakeDesktop::set_ignore_cursor_events(std::string_view label, bool ignore) {
    log.push_back("window " + std::string(label) + (ignore ? " ignore-cursor" : " take-cursor"));
    if (!windows.contains(label)) return std::unexpected("window not found");
    ignoring_cursor.insert_or_assign(std::string(label), ignore);
    return {};
}

std::expected<std::pair<int, int>, std::string> FakeDesktop::outer_size(std::string_view label) const {
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected("window not found");
    // Uses the inner size as the outer one, with no frame or scaling added; fractions are cut, so
    // 800.9 becomes 800.
    return std::pair<int, int>{static_cast<int>(it->second.width), static_cast<int>(it->second.height)};
}

std::expected<void, std::string> FakeDesktop::set_outer_position(std::string_view label, int x, int y) {
    if (!windows.contains(label)) return std::unexpected("window not found");
    positions.insert_or_assign(std::string(label), std::pair<int, int>{x, y});
    return {};
}

// Sends no close request, so a handler cannot keep the window open, unlike in close_window.
std::expected<void, std::string> FakeDesktop::destroy_window(std::string_view label) {
    log.push_back("destroy " + std::string(label));
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected("window not found");
    // Erased before the event goes out, so a handler that looks the window up no longer finds it.
    windows.erase(it);
    if (events_) {
        WindowEvent e{WindowEvent::Kind::destroyed, {}};
        events_->on_window_event(label, e);
    }
    return {};
}

void FakeDesktop::deliver_event(std::string_view label, std::string_view event, std::string_view payload_json) {
    log.push_back("event " + std::string(label) + " " + std::string(event) + " " + std::string(payload_json));
}

// The bound is only logged; no timer runs. With tray_answers_late set, decide waits for
// answer_tray, and a second call replaces the one waiting.
void FakeDesktop::when_tray_answers(std::chrono::milliseconds bound, std::function<void(bool shown)> decide) {
    log.push_back("tray wait " + std::to_string(bound.count()) + " ms");
    if (!tray_answers_late) {
        decide(tray_visible());
        return;
    }
    tray_waiting_ = std::move(decide);
}

void FakeDesktop::answer_tray(bool shown) {
    tray_shown = shown;
    // Emptied before the call, so a second answer does not call decide again, and decide may
    // itself start a new wait.
    if (auto decide = std::exchange(tray_waiting_, nullptr)) decide(tray_visible());
}

std::expected<void, std::string> FakeDesktop::create_tray(TraySettings tray_settings) {
    if (fail_tray) return std::unexpected(*fail_tray);
    std::string items;
    for (const auto& i : tray_settings.menu) items += (items.empty() ? "" : "|") + i.text;
    // Built before the settings are moved away. A menu of "Show" and "Quit" is logged as
    // [Show|Quit].
    log.push_back("tray " + tray_settings.tooltip + " [" + items + "]");
    tray = std::move(tray_settings);
    return {};
}

std::expected<void, std::string> FakeDesktop::notify(std::string_view title, std::string_view body) {
    log.push_back("notify " + std::string(title) + ": " + std::string(body));
    return {};
}

std::expected<void, std::string> FakeDesktop::open_external(std::string_view url) {
    log.push_back("open " + std::string(url));
    return {};
}

std::expected<std::filesystem::path, std::string> FakeDesktop::resource_dir() const {
    if (resource_error) return std::unexpected(*resource_error);
    return resources;
}

void FakeDesktop::close_window(std::string_view label) {
    if (!events_ || !windows.contains(label)) return;
    bool prevented = false;
    // The lambda refers to a local variable, so prevent_close may be called only while the handler
    // runs, not stored for later.
    WindowEvent e{WindowEvent::Kind::close_requested, [&prevented] { prevented = true; }};
    events_->on_window_event(label, e);
    if (prevented) return;
    windows.erase(windows.find(label));
    log.push_back("destroyed " + std::string(label));
    WindowEvent destroyed{WindowEvent::Kind::destroyed, {}};
    events_->on_window_event(label, destroyed);
    // A code set earlier, for example by the handler calling exit(), is kept.
    if (windows.empty() && !exit_code_) exit_code_ = 0;  // the last window is gone: the loop ends
}

void FakeDesktop::choose_tray_item(std::string_view id) {
    // Does nothing before create_tray has succeeded or when no menu handler was given.
    if (tray && tray->on_menu) tray->on_menu(id);
}

void FakeDesktop::tray_icon(TrayIconEvent event) {
    if (tray && tray->on_icon) tray->on_icon(event);
}

void FakeDesktop::second_launch(SecondLaunch launch) {
    // Outside run() the launch is dropped, not kept for later.
    if (events_) events_->on_second_launch(std::move(launch));
}

void FakeDesktop::first_paint(std::string_view label) {
    WindowEvent e{WindowEvent::Kind::first_paint, {}};
    if (events_) events_->on_window_event(label, e);
}

void FakeDesktop::page_loaded(std::string_view label) {
    WindowEvent e{WindowEvent::Kind::page_loaded, {}};
    if (events_) events_->on_window_event(label, e);
}

std::optional<commands::Reply> FakeDesktop::page_call(PageCall::Kind kind, std::string_view label,
                                                      std::string_view name, std::string_view args_json,
                                                      bool local_page) {
    auto responder = std::make_shared<CapturingResponder>();
    if (events_) {
        events_->on_page_call(
            PageCall{kind, std::string(label), local_page, std::string(name), std::string(args_json), responder});
    }
    // A handler may post the work that answers the call, so the queue is run before the reply is
    // read. The result is empty if nothing has replied by then.
    drain();
    return responder->reply;
}

}  // namespace od::shell
