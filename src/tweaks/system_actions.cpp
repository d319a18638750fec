/*
 * Turns one-shot requests into runs of Windows' own tools through a ProcessRunner. Actions that
 * start a program detached treat a successful start as success and never learn its exit code. The
 * firmware restart and the TRIM query wait instead, because their answer depends on how the tool
 * ended or what it printed. No state is kept between calls.
 */
#include "tweaks/system_actions.h"

#include <utility>

#include "platform/console.h"
#include "tweaks/child_limits.h"
#include "tweaks/optimizer.h"

namespace od::tweaks {
namespace {

platform::ProcessRequest request_of(const platform::SystemTool& tool, std::vector<std::string> args) {
    platform::ProcessRequest request;
    request.program = tool;
    request.args = std::move(args);
    return request;
}

// Success here means the program started, not that it did its work. The prefix goes straight in
// front of the system's text, so it must bring its own colon and space.
ActionOutcome start_without_waiting(platform::ProcessRunner& processes, const platform::SystemTool& tool,
                                    std::vector<std::string> args, std::string_view failure_prefix) {
    auto started = processes.start_detached(request_of(tool, std::move(args)));
    if (!started) return std::unexpected(std::string(failure_prefix) + started.error().text());
    return {};
}

}  // namespace

std::vector<std::string> restart_arguments() {
    return {"/r", "/t", "5", "/c", "Orvane Davov: Restarting to apply optimizations"};
}
std::vector<std::string> restart_to_bios_arguments() {
    return {"/r", "/fw", "/t", "5", "/c", "Orvane Davov: Restarting to BIOS/UEFI setup"};
}
std::vector<std::string> shutdown_arguments() { return {"/s", "/t", "5", "/c", "Orvane Davov: Shutting down"}; }
// /o leads to the advanced startup menu, where safe mode is still to be chosen; it is valid only
// together with /r.
std::vector<std::string> restart_safe_mode_arguments() {
    return {"/r", "/o", "/t", "5", "/c", "Orvane Davov: Restarting to Safe Mode options"};
}

ActionOutcome restart_system(platform::ProcessRunner& processes) {
    return start_without_waiting(processes, kShutdown, restart_arguments(), "Failed to initiate restart: ");
}

ActionOutcome shutdown_system(platform::ProcessRunner& processes) {
    return start_without_waiting(processes, kShutdown, shutdown_arguments(), "Failed to initiate shutdown: ");
}

ActionOutcome restart_safe_mode(platform::ProcessRunner& processes) {
    return start_without_waiting(processes, kShutdown, restart_safe_mode_arguments(),
                                 "Failed to initiate restart to safe mode: ");
}

ActionOutcome restart_to_bios(platform::ProcessRunner& processes) {
    platform::ProcessRequest request = request_of(kShutdown, restart_to_bios_arguments());
    // run blocks the caller, so the wait needs a bound.
    request.time_limit = kToolTimeLimit;
    auto ran = processes.run(request);
    if (!ran) return std::unexpected("Failed to restart to BIOS: " + ran.error().text());
    // Reached once shutdown.exe has run to its end: a non-zero code, say 1, becomes "(exit 1)",
    // while a failed run was answered above with its own text.
    if (ran->exit_code != 0) {
        return std::unexpected("Restart to BIOS not supported here (exit " + std::to_string(ran->exit_code) + ")");
    }
    return {};
}

ActionOutcome open_startup_impact(platform::ProcessRunner& processes) {
    return start_without_waiting(processes, platform::SystemTool{"taskmgr.exe"}, {}, "");
}

void open_service_manager(platform::ProcessRunner& processes) {
    (void)processes.start_detached(request_of(platform::SystemTool{"mmc.exe"}, {"services.msc"}));
}

void open_network_settings(platform::ProcessRunner& processes) {
    (void)processes.start_detached(request_of(platform::SystemTool{"control.exe"}, {"ncpa.cpl"}));
}

records::TrimStatus get_trim_status(platform::ProcessRunner& processes, const std::function<bool()>& drive_is_ssd) {
    bool trim = false;
    auto ran = platform::run_console_tool(processes, kFsutil, {"behavior", "query", "DisableDeleteNotify"},
                                          utf8_tool_options());
    // The order of the tests matters: ran holds no exit code when the run failed. In either
    // failure trim stays false and the output is not parsed.
    if (ran && ran->exit_code == 0) trim = parse_ntfs_trim_enabled(ran->out);
    // Calling an empty std::function would throw, so a missing probe reads as not a solid-state
    // drive.
    const bool ssd = drive_is_ssd ? drive_is_ssd() : false;
    return records::make_trim_status(ssd, trim);
}

}  // namespace od::tweaks
