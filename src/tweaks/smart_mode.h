#pragma once
// Smart mode: a flat list of one-way system tweaks, applied one at a time by id. Each is an
// ordered list of steps carried out through the logged runners below; afterwards sm_<id> = 1 is
// recorded in OptimizerState. Turning one "off" only records 0, except for the HPET tweak p5 and
// the NVIDIA tweak nvidia_panel, which are undone for real.
//
// The logged runners start reg, cmd.exe and PowerShell hidden, wait for each up to its kind's
// limit (tweaks/child_limits.h) and give the child's own words back on failure: the system's text
// when it could not start, the runner's time-out text when it was killed at the limit, else its
// standard error exactly as it came (possibly empty).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/process.h"
#include "records/results.h"
#include "tweaks/optimizer.h"

namespace od::tweaks {

inline constexpr std::string_view kSmartModeLogTarget = "orvanesuite::smart_mode";

// ---- Logged runners ----------------------------------------------------------------------------

// Logs "Registry Mod (DWORD): Key: <key>, Value: <name>, Data: <value>", then reg.exe with the
// separate arguments add <key> /v <name> /t REG_DWORD /d <value> /f.
Outcome reg_add_dword_logged(platform::ProcessRunner& processes, std::string_view key, std::string_view name,
                             std::uint32_t value);
// "Registry Mod (STRING): ..." and reg.exe add <key> /v <name> /t REG_SZ /d <text> /f.
Outcome reg_add_string_logged(platform::ProcessRunner& processes, std::string_view key, std::string_view name,
                              std::string_view text);
// "Executing PowerShell: <script>"; powershell.exe -NoProfile -WindowStyle Hidden -Command <script>.
Outcome run_logged_powershell(platform::ProcessRunner& processes, std::string_view script);
// "Executing CMD: <tool> <arguments>"; cmd.exe runs the line with the tool named by the absolute
// path the runner starts it from, the arguments exactly as written (inner quotes included).
Outcome run_logged_cmd(platform::ProcessRunner& processes, const platform::SystemTool& tool,
                       std::string_view arguments);

// ---- Tweaks ------------------------------------------------------------------------------------

namespace smart_step {
struct RegDword {
    std::string key, name;
    std::uint32_t value;
};
struct RegString {
    std::string key, name, text;
};
struct PowerShell {
    std::string script;
};
struct Cmd {
    platform::SystemTool tool;
    std::string arguments;
};
// reg.exe writing NetworkThrottlingIndex as 0xFFFFFFFF, logged as "(HEX)".
struct NetworkThrottling {};
// Turns both windowed-games settings on in DirectXUserGlobalSettings and checks Windows kept them.
struct WindowedGames {};
}  // namespace smart_step

using SmartAction = std::variant<step::HkcuDword, step::HklmDword, step::HkcuString, smart_step::RegDword,
                                 smart_step::RegString, smart_step::PowerShell, smart_step::Cmd,
                                 smart_step::NetworkThrottling, smart_step::WindowedGames, step::NvidiaRefresh>;

struct SmartStep {
    SmartAction action;
    Need need = Need::required;
};

struct SmartTweak {
    std::string id;
    std::vector<SmartStep> steps;
    bool needs_reboot = false;
};

// The 42 tweaks in their table order.
std::span<const SmartTweak> smart_tweaks();
// The tweak of this id (exact bytes), or nullptr.
const SmartTweak* find_smart_tweak(std::string_view id);

Outcome run_smart_step(const TweakContext& ctx, const SmartAction& action);

// Runs the tweak's steps; records sm_<id> = 1 (a failed write is ignored), logs the success and
// answers {true, "Applied tweak <id>", needs_reboot}. Errors: "Tweak ID <id> not implemented yet"
// or the failing required step's text.
std::expected<records::ActionResult, std::string> apply_smart_tweak(const TweakContext& ctx, std::string_view id);

// Records sm_<id> as the page chose. p5 off first runs the four programs that give back the HPET
// device and the boot settings (their outcome ignored); nvidia_panel first sets the driver
// setting and returns its error without recording.
Outcome set_smart_tweak_state(const TweakContext& ctx, std::string_view id, bool active);

// The d1 routine: enable_windowed_games on the stored text, written back, read again and checked.
Outcome apply_windowed_games(platform::Registry& registry);

}  // namespace od::tweaks
