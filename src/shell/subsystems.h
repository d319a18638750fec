#pragma once
// The calls that start-up, setup and the exit sequence make into other subsystems. Each is wired
// in shell/wiring.cpp when that subsystem is part of the build; a call that is
// not wired is skipped, and the program says so in its debug log where it matters.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace od::shell {

class App;

struct SubsystemHooks {
    // Input devices: the start-up check of the input-device settings (runs on its own thread).
    std::function<void()> peripheral_startup_check;
    // Network monitor: loads its saved state once; the error is only logged.
    std::function<std::expected<void, std::string>(App&)> load_netmon_state;
    // Hardware: starts the sidecar supervisor thread for the resource folder; may raise a fatal
    // error (od::Panic), which setup catches.
    std::function<void(std::filesystem::path resource_dir)> start_sidecar_supervisor;
    // Hardware: the performance overlay's worker, run on a thread the tray menu starts.
    std::function<void(App&)> overlay_worker;
    // Self-update: builds the updater from the configuration's settings and manages it; runs once
    // the configuration is built, in the instance that goes on running.
    std::function<void(App&)> configure_updater;
    // Exit sequence.
    std::function<void()> stop_frame_capture;
    std::function<void()> stop_virtual_controller;
    std::function<void()> stop_sidecar;
    std::function<void()> stop_netmon_on_exit;
    // Settings (run in background, start with Windows).
    std::function<bool()> get_run_in_background;
    std::function<bool()> legacy_run_entry_exists;
    std::function<std::expected<void, std::string>(bool enable)> set_start_with_windows;
};

}  // namespace od::shell
