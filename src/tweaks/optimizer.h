#pragma once
// The optimisation catalogue: named system tweaks grouped in categories, each an ordered list
// of steps (registry writes, reg.exe, cmd.exe lines, PowerShell scripts, driver settings) for
// turning it on and for turning it off. After a tweak's steps succeed its new state is recorded
// under HKCU\SOFTWARE\OrvaneZuzud\OptimizerState, one DWORD per id (1 on, 0 off).
//
// Every function here blocks (registry, child processes) and is meant for a blocking-pool job or
// a task that may wait.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "records/results.h"

namespace od::platform {
class Environment;
}  // namespace od::platform

namespace od::tweaks {

using Outcome = std::expected<void, std::string>;

inline constexpr std::string_view kOptimizerLogTarget = "orvanesuite::optimizer";
// The realtime boost and smart mode's undo steps log here.
inline constexpr std::string_view kCommandsLogTarget = "orvanesuite::commands";
// Under HKEY_CURRENT_USER.
inline constexpr std::string_view kOptimizerStatePath = "SOFTWARE\\OrvaneZuzud\\OptimizerState";

// What the tweaks act on. The services are borrowed; the context is cheap to copy.
struct TweakContext {
    platform::Registry& registry;
    platform::ProcessRunner& processes;
    // This process's environment (SystemDrive, for the page file).
    const platform::Environment& environment;
    // Sets (true) or gives back (false) the graphics driver's preferred refresh rate; the step of
    // g_nvidia_refresh. Empty: the step fails with a text saying the setting is unavailable.
    std::function<Outcome(bool enable)> nvidia_refresh;
    // Whether the system drive is a solid-state drive (system_drive_is_ssd, tweaks/system_drive.h).
    // Empty: it is taken not to be, so TRIM is never turned on blindly.
    std::function<bool()> system_drive_is_ssd;
};

// ---- Runners ---------------------------------------------------------------------------------

// powershell.exe -NoProfile -NonInteractive -WindowStyle Hidden -Command <script>, hidden, no
// input, waited for up to kScriptTimeLimit (tweaks/child_limits.h). Logs "Executing PowerShell:
// <script>". Errors: "Failed to execute powershell: <reason>" (the runner's time-out text for a
// script killed at the limit), "Command failed: <standard error>".
Outcome run_hidden_powershell(platform::ProcessRunner& processes, std::string_view script);

// cmd.exe /C <command line>, the line reaching cmd.exe exactly as written, waited for up to
// kCommandLineTimeLimit. Logs "Executing CMD: <line>". Errors: "Failed to execute cmd: <reason>",
// "Command failed: <stderr>".
Outcome run_hidden_cmd(platform::ProcessRunner& processes, std::string_view command_line);

// The options run_hidden_cmd starts cmd.exe with, for a caller that needs the child's own answer
// (its output, or how the runner failed) rather than the Outcome.
platform::ConsoleOptions hidden_cmd_options();

// run_hidden_cmd of the line "<tool> <arguments>", the tool named by the quoted absolute path
// the runner starts it from (platform::cmd_tool_path), so that cmd.exe never looks it up along
// PATH: "C:\Windows\System32\bcdedit.exe" /set useplatformclock false. A tool that cannot be
// named that way: "Failed to execute cmd: <reason>", and nothing runs.
Outcome run_hidden_tool_line(platform::ProcessRunner& processes, const platform::SystemTool& tool,
                             std::string_view arguments);

// The system tools the catalogue's command lines name.
inline const platform::SystemTool kReg{"reg.exe"};
inline const platform::SystemTool kBcdedit{"bcdedit.exe"};

// ---- Registry operations ---------------------------------------------------------------------
// Paths are relative to the hive, without a leading backslash.

Outcome set_hkcu_dword(platform::Registry& registry, std::string_view path, std::string_view name, std::uint32_t value);
Outcome set_hklm_dword(platform::Registry& registry, std::string_view path, std::string_view name, std::uint32_t value);
Outcome set_hkcu_string(platform::Registry& registry, std::string_view path, std::string_view name,
                        std::string_view value);

// reg.exe through run_hidden_tool_line; `key` is a full reg.exe key path
// ("HKEY_LOCAL_MACHINE\SYSTEM\..."), and <reg> below the tool's quoted absolute path.
// <reg> add "<key>" /v "<name>" /t REG_DWORD /d <value> /f
Outcome reg_add_dword(platform::ProcessRunner& processes, std::string_view key, std::string_view name,
                      std::uint32_t value);
// <reg> add "<key>" /v "<name>" /t REG_SZ /d "<value>" /f
Outcome reg_add_string(platform::ProcessRunner& processes, std::string_view key, std::string_view name,
                       std::string_view value);
// <reg> delete "<key>" /v "<name>" /f
Outcome reg_delete_value(platform::ProcessRunner& processes, std::string_view key, std::string_view name);

// What follows <reg> in the command lines of the three reg.exe operations.
std::string reg_add_dword_arguments(std::string_view key, std::string_view name, std::uint32_t value);
std::string reg_add_string_arguments(std::string_view key, std::string_view name, std::string_view value);
std::string reg_delete_arguments(std::string_view key, std::string_view name);

// Read-only lookups: nothing for a missing or unreadable key or value or a value of another type.
// REG_DWORD and REG_DWORD_BIG_ENDIAN give their number; REG_SZ and REG_EXPAND_SZ their text,
// REG_MULTI_SZ its strings joined by line feeds.
std::optional<std::uint32_t> read_dword_in_hive(platform::Registry& registry, platform::Hive hive,
                                                std::string_view path, std::string_view name);
std::optional<std::string> read_string_in_hive(platform::Registry& registry, platform::Hive hive, std::string_view path,
                                               std::string_view name);

// Whether the output of "fsutil behavior query DisableDeleteNotify" says TRIM is on for NTFS:
// the first line starting with the word NTFS (any case) has the single word 0 after its first
// "=".
bool parse_ntfs_trim_enabled(std::string_view fsutil_output);

// ---- Steps and tweaks ------------------------------------------------------------------------

namespace step {
struct HkcuDword {
    std::string path, name;
    std::uint32_t value;
};
struct HklmDword {
    std::string path, name;
    std::uint32_t value;
};
struct HkcuString {
    std::string path, name, value;
};
struct RegAddDword {
    std::string key, name;
    std::uint32_t value;
};
struct RegAddString {
    std::string key, name, value;
};
struct RegDelete {
    std::string key, name;
};
// Deletes one HKCU value through a key opened for writing; a key that cannot be opened is
// skipped (success).
struct HkcuDeleteValue {
    std::string path, name;
};
// A cmd.exe line "<tool> <arguments>" (run_hidden_tool_line).
struct Cmd {
    platform::SystemTool tool;
    std::string arguments;
};
struct PowerShell {
    std::string script;
};
struct NvidiaRefresh {
    bool enable;
};
// Fails with kNoSsdText unless the system drive is a solid-state drive.
struct RequireSsd {};
// set_service_start_mode (tweaks/services.h); its error text is the step's.
struct ServiceStartMode {
    std::string name, action;
    std::optional<std::string> start_type;
};
// Keeps the AHCI driver's current start value under TweakBackups\st4 unless a value is kept
// there already, so that turning st4 off can put back what this machine booted with.
struct SaveAhciStart {};
// Puts the kept start value back through reg.exe (deletes it for "null") and drops the backup;
// fails with kNoAhciBackupText, changing nothing, when there is none.
struct RestoreAhciStart {};
}  // namespace step

using StepAction =
    std::variant<step::HkcuDword, step::HklmDword, step::HkcuString, step::RegAddDword, step::RegAddString,
                 step::RegDelete, step::HkcuDeleteValue, step::Cmd, step::PowerShell, step::NvidiaRefresh,
                 step::RequireSsd, step::ServiceStartMode, step::SaveAhciStart, step::RestoreAhciStart>;

// A required step's failure ends the tweak with its error; a best-effort step's outcome is
// dropped.
enum class Need { required, best_effort };

struct Step {
    StepAction action;
    Need need = Need::required;
};

struct Tweak {
    std::string id;
    std::vector<Step> on;
    std::vector<Step> off;
};

// Runs one step.
Outcome run_step(const TweakContext& ctx, const StepAction& action);

// Runs the steps in order; the first failing required step's error ends the run. Steps already
// done stay done.
Outcome run_steps(const TweakContext& ctx, std::span<const Step> steps);

inline constexpr std::string_view kNoSsdText = "No SSD detected: TRIM only applies to solid state drives";
inline constexpr std::string_view kNoAhciBackupText =
    "No saved AHCI driver start value to restore; nothing was changed";
// Under HKEY_CURRENT_USER: values the tweaks keep to undo themselves, one REG_SZ per tweak.
inline constexpr std::string_view kTweakBackupsPath = "SOFTWARE\\OrvaneZuzud\\TweakBackups";
inline constexpr std::string_view kAhciDriverKey = "SYSTEM\\CurrentControlSet\\Services\\storahci";

// The rows of the categories, in catalogue order.
std::span<const Tweak> gaming_tweaks();
std::span<const Tweak> system_tweaks();
std::span<const Tweak> network_tweaks();
std::span<const Tweak> privacy_tweaks();
std::span<const Tweak> storage_tweaks();

// ---- Category handlers -----------------------------------------------------------------------
// Run the tweak's "on" (active) or "off" steps, then record the id in OptimizerState (a failed
// record does not fail the tweak). "Unknown <category> tweak: <id>" for an id the category
// lacks; nothing runs or is recorded then.

Outcome apply_gaming_tweak(const TweakContext& ctx, std::string_view id, bool active);
Outcome apply_system_tweak(const TweakContext& ctx, std::string_view id, bool active);
Outcome apply_network_tweak(const TweakContext& ctx, std::string_view id, bool active);
Outcome apply_privacy_tweak(const TweakContext& ctx, std::string_view id, bool active);
Outcome apply_storage_tweak(const TweakContext& ctx, std::string_view id, bool active);

using CategoryHandler = Outcome (*)(const TweakContext& ctx, std::string_view id, bool active);

// The handler of a category name (exact bytes), or nullptr.
CategoryHandler find_category_handler(std::string_view category);

// The body of apply_optimization: dispatch by category, then {success: true, message: "Applied
// <id> successfully"} for applying and reverting alike, or the error "[<id>] <reason>" (also
// "[<id>] Unknown category: <category>"). Never a StatusMessage with success false.
std::expected<records::StatusMessage, std::string> apply_optimization(const TweakContext& ctx,
                                                                      std::string_view category, std::string_view id,
                                                                      bool active);

// ---- Page file -------------------------------------------------------------------------------

// Gives the page file back to Windows' automatic management (also the "off" of sys5). Stops at
// the first error.
std::string automatic_pagefile_script();

// Turns automatic management off and sets the sizes of the page file on the system drive
// ("C:"), creating its setting when there is none. Stops at the first error.
std::string custom_pagefile_script(std::uint32_t min_mb, std::uint32_t max_mb, std::string_view system_drive);

// Both sizes: checks them (not zero, minimum not above maximum) and sets them; either missing:
// automatic management. After the script succeeded, records sys5 = 1.
Outcome set_pagefile_size(const TweakContext& ctx, std::optional<std::uint32_t> min_mb,
                          std::optional<std::uint32_t> max_mb);

}  // namespace od::tweaks
