#pragma once
// The environment a child starts with.
//
// The program runs as administrator, and its inherited environment is outside input: any program
// of the user can set variables (HKCU\Environment reaches everything Explorer starts). Passed on,
// they steer what an elevated child loads: COR_PROFILER and DOTNET_STARTUP_HOOKS load code into
// PowerShell, PSModulePath picks its modules, SystemRoot and PATH pick the tools a script runs.
// So no child inherits the environment. Each gets one built here, the same way for every start:
//  - the variables the system's own answers give (the Windows folder, the system folder, the
//    profile folders, a search path of system folders only, the system's module folders), which
//    replace whatever was inherited under those names;
//  - a short list of harmless facts taken over as they are (the computer's and user's names, the
//    processor description), and nothing else: names outside the list are dropped whatever they
//    are called, so a new steering variable needs no update here;
//  - the request's own entries, set last.
// Names are compared without regard to case, as Windows compares them.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace od::platform {

class Environment;

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

// The variables taken over from this process unchanged, for this system's children.
std::span<const std::string_view> kept_variable_names();

// The variables this system's own answers give every child (see above); on Windows from
// GetSystemWindowsDirectoryW, GetSystemDirectoryW and the known folders, on the Linux stand-in
// a search path of the host's system folders, the stand-in's profile as HOME and its user data
// and settings folders at the host's system ones (PowerShell 7 adds its user module folder
// from them whatever PSModulePath says). An error names what could not be had.
std::expected<EnvironmentEntries, std::string> system_child_variables();

// The child's environment from its parts: every system entry, then each inherited entry whose
// name is kept and not given by the system (the first of a name only), then the request's
// entries, each replacing an earlier one of the same name. A request entry with an empty name,
// '=' or NUL in its name or NUL in its value is refused with a sentence naming it.
std::expected<EnvironmentEntries, std::string> compose_child_environment(const EnvironmentEntries& inherited,
                                                                         std::span<const std::string_view> kept,
                                                                         const EnvironmentEntries& system,
                                                                         const EnvironmentEntries& requested);

// compose_child_environment over this process's environment, kept_variable_names() and
// system_child_variables(): what the runner of this system hands every child.
std::expected<EnvironmentEntries, std::string> child_environment(const EnvironmentEntries& requested);

// Windows: makes this process's own environment what a child would get without a request: the
// system's answers set, the kept names kept, everything else removed. So what the program itself
// reads (the profile folders, TEMP, SystemRoot) is the system's answer, and what the shell starts
// for it (ShellExecuteW) inherits nothing from the parent. Called once at start, before anything
// reads them; the program's own settings (the browser view's folder) are set after it. The Linux
// stand-in changes nothing: its child variables point at host folders on purpose, and the host
// session's own variables (DISPLAY, the tools folder) are what the stand-in runs on.
std::expected<void, std::string> adopt_system_variables(Environment& environment);

// This process's variables as name/value pairs (Windows' hidden per-drive entries left out).
EnvironmentEntries inherited_variables();

}  // namespace od::platform
