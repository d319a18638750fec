#pragma once
// The entry of the main program: debug log, crash hook, command line, the local browser-view
// runtime, assembly of the application, the built-in configuration on an 8 MiB thread, build
// and run.

#include "commands/app_handle.h"
#include "config/builtin_config.h"
#include "platform/environment.h"
#include "shell/desktop.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace od::shell {

class App;

inline constexpr std::string_view debug_log_header = "=== Orvane Davov v1.5.3 — Startup Log ===";
inline constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

struct StartupOptions {
    std::vector<std::string> args;  // the program path first
    std::string working_dir;
    std::optional<std::filesystem::path> executable;  // the running program's full path
    config::PackedAssetStore assets;
    // Builds the configuration; generate_context unless a test replaces it.
    std::function<config::BuiltInConfig(config::PackedAssetStore)> generate = config::generate_context;
    // The command dispatcher of the command interface.
    commands::InvokeHandler invoke_handler;
    // Wires other subsystems into the application (hooks, state); called during assembly.
    std::function<void(App&)> wire;
    // The program's own environment: the browser view's inherited settings are taken out of it and
    // the local runtime's folder is set in it. Nothing is touched without it.
    platform::Environment* environment = nullptr;
};

// The state, services and handlers every start gives the application, before the command
// dispatcher and the other subsystems are wired in; the shell tests assemble theirs with it too.
void assemble_app(App& app);

// Takes every setting of the Windows browser view (WEBVIEW2_*, COREWEBVIEW2_*) out of the
// environment and gives the names it removed; a failure to remove one ends the start.
std::vector<std::string> clear_browser_view_settings(platform::Environment& environment);

// Returns the process's exit code. Fatal errors raise od::Panic; run it inside od::run_main,
// which turns them into exit code 101.
int run_app(Desktop& desktop, StartupOptions options);

}  // namespace od::shell
