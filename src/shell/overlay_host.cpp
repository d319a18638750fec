/*
 * Carries the overlay worker's requests from its own thread to the window thread. Questions that
 * need an answer (is the window there, was it built, how large is it) are posted and waited for up
 * to answer_limit_; orders such as placing, showing or destroying are posted without waiting, and
 * their results are dropped. The visible and exiting states are shared flags, read directly.
 * overlay_worker runs the loop over one host and cleans up after it.
 */
#include "shell/overlay_host.h"

#include "base/log.h"
#include "base/panic.h"
#include "shell/app.h"
#include "shell/flags.h"

#include <future>

namespace od::shell {
namespace {

constexpr std::string_view kLabel = hardware::kOverlayLabel;

// Runs fn on the window thread and waits at most `limit` for its answer.
template <class T, class F>
std::optional<T> ask_window_thread(Desktop& desktop, std::chrono::milliseconds limit, F fn) {
    // Shared with the posted function, because that may still run after the wait has timed out and
    // this frame is gone; its late set_value then has a live promise to fill. For the same reason
    // fn must not refer to locals of its caller.
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    desktop.post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

}  // namespace

// The label has to stay kLabel: each later call finds the window by it. build_window creates the
// window on demand, and it stays hidden until show().
config::WindowSettings overlay_window_settings() {
    config::WindowSettings s;
    s.label = std::string(kLabel);
    s.start_page = "index.html?overlay=1";
    s.title = "Orvane performance overlay";
    s.create_at_start = false;
    s.width = 306;
    s.height = 480;
    s.resizable = false;
    s.maximizable = false;
    s.visible = false;
    s.decorations = false;
    s.shadow = false;
    s.transparent = true;
    s.always_on_top = true;
    s.focus = false;
    s.focusable = false;
    s.skip_taskbar = true;
    s.drag_drop = false;
    return s;
}

ShellOverlayHost::ShellOverlayHost(std::shared_ptr<App> app, std::chrono::milliseconds answer_limit)
    : app_(std::move(app)), answer_limit_(answer_limit) {}

bool ShellOverlayHost::exiting() { return flags().app_exiting.load(); }
bool ShellOverlayHost::visible() { return flags().overlay_visible.load(); }
void ShellOverlayHost::clear_visible() { flags().overlay_visible.exchange(false); }

// No answer in time counts as no window.
bool ShellOverlayHost::window_exists() {
    Desktop& d = app_->desktop();
    return ask_window_thread<bool>(d, answer_limit_, [&d] { return d.has_window(kLabel); }).value_or(false);
}

// Succeeds at once when the window is already there. A creation that timed out here may still
// happen later, so a repeated call must not create a second window under the same label.
std::expected<void, std::string> ShellOverlayHost::build_window() {
    Desktop& d = app_->desktop();
    auto made = ask_window_thread<std::expected<void, std::string>>(d, answer_limit_, [&d] {
        if (d.has_window(kLabel)) return std::expected<void, std::string>{};
        return d.create_window(overlay_window_settings());
    });
    if (!made) return std::unexpected("the window thread did not answer");
    return *made;
}

void ShellOverlayHost::ignore_cursor_events() {
    Desktop& d = app_->desktop();
    d.post([&d] { (void)d.set_ignore_cursor_events(kLabel, true); });
}

std::optional<std::pair<int, int>> ShellOverlayHost::outer_size() {
    Desktop& d = app_->desktop();
    auto size = ask_window_thread<std::expected<std::pair<int, int>, std::string>>(
        d, answer_limit_, [&d] { return d.outer_size(kLabel); });
    // The outer level is empty on a timeout, the inner one holds the desktop's error; the caller
    // sees nullopt for both.
    if (!size || !*size) return std::nullopt;
    return **size;
}

void ShellOverlayHost::set_position(int x, int y) {
    Desktop& d = app_->desktop();
    d.post([&d, x, y] { (void)d.set_outer_position(kLabel, x, y); });
}

void ShellOverlayHost::show() {
    Desktop& d = app_->desktop();
    d.post([&d] {
        // Shown without being raised or focused: the game keeps the keyboard.
        auto state = d.window_state(kLabel);
        if (state && !state->visible) (void)d.window_action(kLabel, WindowAction::show);
    });
}

void ShellOverlayHost::destroy() {
    Desktop& d = app_->desktop();
    d.post([&d] { (void)d.destroy_window(kLabel); });
}

std::expected<std::filesystem::path, std::string> ShellOverlayHost::resource_dir() { return app_->resource_dir(); }

void ShellOverlayHost::emit_overlay(std::string_view payload_json) {
    (void)app_->emit_to(kLabel, hardware::kOverlayUpdateEvent, payload_json);
}

void overlay_worker(std::shared_ptr<App> app, std::string ping_target, hardware::ToolCheck check) {
    bool failed = false;
    try {
        ShellOverlayHost host(app);
        hardware::run_program_overlay(host, std::move(ping_target), std::move(check));
    } catch (...) {
        od::report_exception(std::current_exception());
        failed = true;
    }
    // Runs after a throw too, since the catch above keeps the exception inside the thread.
    // overlay_worker_started is cleared last, so it stays set until the capture has been stopped.
    hardware::stop_frame_capture(hardware::capture_slot());
    flags().overlay_visible.exchange(false);
    flags().overlay_worker_started.exchange(false);
    if (failed) od::log::error("orvanesuite::performance_overlay", "Performance overlay worker stopped unexpectedly");
}

}  // namespace od::shell
