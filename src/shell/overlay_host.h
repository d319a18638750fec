#pragma once
// The shell's side of the performance overlay: its flags, its window (carried to the window
// thread) and its event, for the overlay worker of src/hardware.

#include "config/builtin_config.h"
#include "hardware/overlay_worker.h"

#include <chrono>
#include <memory>

namespace od::shell {

class App;

// Transparent window and web view, undecorated and without shadow, kept above, never focused, no
// taskbar entry, hidden until the worker places it.
config::WindowSettings overlay_window_settings();

class ShellOverlayHost final : public hardware::OverlayHost {
public:
    // `answer_limit` bounds each wait for the window thread (which stops answering at exit).
    explicit ShellOverlayHost(std::shared_ptr<App> app,
                              std::chrono::milliseconds answer_limit = std::chrono::seconds(2));
    bool exiting() override;
    bool visible() override;
    void clear_visible() override;
    bool window_exists() override;
    std::expected<void, std::string> build_window() override;
    void ignore_cursor_events() override;
    std::optional<std::pair<int, int>> outer_size() override;
    void set_position(int x, int y) override;
    void show() override;
    void destroy() override;
    std::expected<std::filesystem::path, std::string> resource_dir() override;
    void emit_overlay(std::string_view payload_json) override;

private:
    std::shared_ptr<App> app_;
    std::chrono::milliseconds answer_limit_;
};

// The worker thread's body: the overlay loop, then the capture stopped and both overlay flags
// cleared, whatever way the loop ended.
void overlay_worker(std::shared_ptr<App> app, std::string ping_target,
                    hardware::ToolCheck check = hardware::program_tool_check());

}  // namespace od::shell
