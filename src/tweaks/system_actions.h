#pragma once
// One-shot actions on Windows as a whole: restarts and shutdown through shutdown.exe (Windows
// counts down 5 seconds and shows our comment), Task Manager, the Services console and the
// network connections, and whether TRIM is on for the system drive.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "records/results.h"

namespace od::tweaks {

using ActionOutcome = std::expected<void, std::string>;

inline const platform::SystemTool kShutdown{"shutdown.exe"};
inline const platform::SystemTool kFsutil{"fsutil.exe"};

// The argument lists of shutdown.exe, exactly as the actions pass them.
std::vector<std::string> restart_arguments();
std::vector<std::string> restart_to_bios_arguments();
std::vector<std::string> shutdown_arguments();
std::vector<std::string> restart_safe_mode_arguments();

// Start shutdown.exe and answer once it started: "Failed to initiate restart: <reason>",
// "Failed to initiate shutdown: <reason>", "Failed to initiate restart to safe mode: <reason>".
ActionOutcome restart_system(platform::ProcessRunner& processes);
ActionOutcome shutdown_system(platform::ProcessRunner& processes);
ActionOutcome restart_safe_mode(platform::ProcessRunner& processes);

// Waits for shutdown.exe, because firmware without a set-up restart is told only by its exit
// code: "Failed to restart to BIOS: <reason>", "Restart to BIOS not supported here (exit <code>)".
ActionOutcome restart_to_bios(platform::ProcessRunner& processes);

// Task Manager, not waited for; a failed start gives the system's text alone.
ActionOutcome open_startup_impact(platform::ProcessRunner& processes);

// mmc services.msc and control ncpa.cpl, not waited for. A failed start is dropped: the page has
// nothing it could do about it.
void open_service_manager(platform::ProcessRunner& processes);
void open_network_settings(platform::ProcessRunner& processes);

// fsutil's DisableDeleteNotify query (a failed start or a non-zero exit reads as off) together
// with whether the system drive is a solid-state drive; never fails.
records::TrimStatus get_trim_status(platform::ProcessRunner& processes, const std::function<bool()>& drive_is_ssd);

}  // namespace od::tweaks
