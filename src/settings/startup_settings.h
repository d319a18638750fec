#pragma once
// Two settings of the program itself: run in background (closing a window only hides it; one
// registry value of the current user, absent meaning on) and start with Windows (a logon task of
// the Task Scheduler, made and removed with schtasks). An older Run-key value still counts as
// "on" and is removed whenever the setting is written.

#include "platform/error.h"
#include "platform/process.h"
#include "platform/registry.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace od::settings {

inline constexpr std::string_view kSettingsKey = "SOFTWARE\\OrvaneZuzud";
inline constexpr std::string_view kRunInBackgroundValue = "RunInBackground";
inline constexpr std::string_view kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kLegacyRunValue = "OrvaneZuzud";
inline constexpr std::string_view kStartupTaskName = "OrvaneZuzudStartup";
inline constexpr std::string_view kSettingsLogTarget = "orvanesuite::settings";

struct StartupSettingsServices {
    std::shared_ptr<platform::Registry> registry;
    std::shared_ptr<platform::ProcessRunner> processes;
    std::function<std::expected<std::filesystem::path, platform::OsError>()> exe_path;
};

// The registry, the process runner (tools folder from the environment) and current_exe_path.
StartupSettingsServices system_startup_settings_services();

// Never fails: anything but a 4-byte DWORD (plain or big-endian) reads as on.
bool get_run_in_background(platform::Registry& registry);
std::expected<void, std::string> set_run_in_background(platform::Registry& registry, bool enable);

// A non-empty text value under the Run key.
bool legacy_run_entry_exists(platform::Registry& registry);

// The task shown by schtasks and not disabled (English or Spanish wording), else the legacy value.
bool get_start_with_windows(const StartupSettingsServices& services);
std::expected<void, std::string> set_start_with_windows(const StartupSettingsServices& services, bool enable);

// The task's action: the program's path in double quotes, then " --hidden".
std::string startup_task_action(const std::filesystem::path& exe);

}  // namespace od::settings
