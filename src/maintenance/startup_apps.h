#pragma once
// The simple start-up list: the Run keys, the two Startup folders and the start-up tasks of
// packaged applications, each switched through the shell's StartupApproved values in the key of
// its own location. A name in the Run keys of both hives is two entries; only an HKCU name holding
// "!" is a packaged task ("UWP").

#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/process.h"

namespace od::maintenance {

inline constexpr std::string_view kSystemToolsLogTarget = "orvanesuite::system_tools";

// [name, enabled, location type], written as a three-element array.
using StartupApp = std::tuple<std::string, bool, std::string>;

// The listing script.
std::string_view startup_apps_list_script();
// The rows of the listing script's output, one JSON object a line; names exactly as listed.
std::vector<StartupApp> parse_startup_apps(std::string_view output);
// The switching script for one entry: it fails unless the list holds exactly that name with
// exactly that type.
std::string startup_app_switch_script(std::string_view name, bool enabled, std::string_view location_type);

// Fails only when PowerShell cannot be started, with the runner's text.
std::expected<std::vector<StartupApp>, std::string> get_startup_apps(platform::ProcessRunner& runner);
// Fails when PowerShell cannot be started (the runner's text) or exits with another code than 0
// (its standard error): the entry is not listed, or its value could not be written.
std::expected<void, std::string> set_startup_app_status(platform::ProcessRunner& runner, std::string_view name,
                                                        bool enabled, std::string_view location_type);

}  // namespace od::maintenance
