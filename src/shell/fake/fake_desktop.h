#pragma once
// A recording fake of the desktop-shell platform layer: it keeps windows as plain state, records
// every request in order, and lets a test drive the event loop with a script of user actions.

#include "shell/desktop.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace od::shell {

class FakeDesktop final : public Desktop {
public:
    // ---- What the test sets up ----
    std::optional<std::string> fail_tray;  // create_tray answers this error
    bool tray_shown = true;                // tray_visible() once a tray was created
    // when_tray_answers waits for answer_tray (an old-style system tray) instead of answering at once.
    bool tray_answers_late = false;
    std::optional<std::string> fail_window_ops;  // window_action answers this error
    std::optional<std::string> fail_single_instance;
    Instance instance = Instance::primary;
    std::optional<std::string> resource_error;  // resource_dir answers this error
    std::filesystem::path resources = "/opt/orvane/resources";
    std::filesystem::path data = "/tmp/orvane-fake-data";
    bool paints = false;  // reports_first_paint(): pages report their first picture (first_paint)
    // User actions run one after another once setup has returned; posted tasks run between them.
    std::vector<std::function<void(FakeDesktop&)>> script;

    // ---- What the test reads ----
    std::vector<std::string> log;  // "window main hide", "tray ...", "event main deep-link-auth ..."
    std::optional<TraySettings> tray;
    std::map<std::string, WindowState, std::less<>> windows;
    std::map<std::string, config::WindowSettings, std::less<>> created;  // the settings of each creation
    std::map<std::string, std::pair<int, int>, std::less<>> positions;   // physical pixels
    std::map<std::string, bool, std::less<>> ignoring_cursor;
    int exit_requests = 0;
    int run_events_exit = 0;
    bool restart_requested = false;
    std::optional<SecondLaunch> claimed;

    // ---- User actions (from the script, on the "window thread") ----
    void close_window(std::string_view label);
    void choose_tray_item(std::string_view id);
    void tray_icon(TrayIconEvent event);
    // The tray answers a waiting when_tray_answers: it took the icon in (shown) or the wait ran out.
    void answer_tray(bool shown);
    void second_launch(SecondLaunch launch);
    void page_loaded(std::string_view label);
    void first_paint(std::string_view label);
    // A page call; the reply (when given at once) is returned.
    std::optional<commands::Reply> page_call(PageCall::Kind kind, std::string_view label, std::string_view name,
                                             std::string_view args_json = "{}", bool local_page = true);
    void drain();  // runs posted tasks

    // ---- Desktop ----
    std::string_view toolkit_name() const override { return "fake"; }
    bool reports_first_paint() const override { return paints; }
    std::expected<Instance, std::string> claim_single_instance(const SecondLaunch& launch) override;
    int run(DesktopEvents& events, const config::BuiltInConfig& config) override;
    void post(std::function<void()> task) override;
    bool on_window_thread() const override { return true; }
    void exit(int code) override;
    void request_restart() override { restart_requested = true; }
    std::vector<std::string> window_labels() const override;
    std::expected<void, std::string> create_window(const config::WindowSettings& settings) override;
    bool has_window(std::string_view label) const override { return windows.contains(label); }
    std::expected<void, std::string> window_action(std::string_view label, WindowAction action) override;
    std::expected<WindowState, std::string> window_state(std::string_view label) const override;
    std::expected<void, std::string> set_window_size(std::string_view label, double width, double height) override;
    std::expected<void, std::string> set_window_icon(std::string_view label, const config::Image& icon) override;
    std::expected<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) override;
    std::expected<std::pair<int, int>, std::string> outer_size(std::string_view label) const override;
    std::expected<void, std::string> set_outer_position(std::string_view label, int x, int y) override;
    std::expected<void, std::string> destroy_window(std::string_view label) override;
    void deliver_event(std::string_view label, std::string_view event, std::string_view payload_json) override;
    std::expected<void, std::string> create_tray(TraySettings tray_settings) override;
    bool tray_visible() const override { return tray.has_value() && tray_shown; }
    void when_tray_answers(std::chrono::milliseconds bound, std::function<void(bool shown)> decide) override;
    std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
    std::expected<void, std::string> open_external(std::string_view url) override;
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data; }
    std::expected<std::filesystem::path, std::string> app_local_data_dir() const override { return data; }

private:
    DesktopEvents* events_ = nullptr;
    std::optional<int> exit_code_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
    std::function<void(bool)> tray_waiting_;
};

std::string_view action_name(WindowAction action);

}  // namespace od::shell
