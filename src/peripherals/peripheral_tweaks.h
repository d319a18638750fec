#pragma once
// The peripheral and system tweaks: 33 named switches, each with an on action, an off action that
// writes fixed values back, and a state check that reads the live setting; the four tweak groups;
// and the start-up check that moves an old 100 ms double-click time to 400 ms.
//
// Every registry read and write goes through reg.exe (one child per value), the SysMain service
// through sc.exe, USB selective suspend also through powercfg.exe, all as system tools with a time
// limit, so a hung tool never holds the command thread for long. Three tweaks also tell the
// system at once through SystemParametersInfoW. Nothing is kept between calls except the saved
// double-click time under HKCU\Software\OrvaneZuzud\OptimizerBackup.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/system_parameters.h"

namespace od::peripherals {

struct TweakTools {
    std::shared_ptr<platform::ProcessRunner> runner;
    std::shared_ptr<platform::SystemParameters> parameters;
    // reg, sc and powercfg.
    std::chrono::milliseconds tool_limit = std::chrono::seconds(15);
};

// The ids in the order of the status record.
inline constexpr std::array<std::string_view, 33> kTweakIds{
    "mouse_accel",
    "mouse_sensitivity",
    "mouse_queue",
    "mouse_trails",
    "keyboard_repeat",
    "keyboard_queue",
    "filter_keys",
    "usb_suspend",
    "game_dvr",
    "game_mode",
    "sticky_keys",
    "toggle_keys",
    "system_responsiveness",
    "games_priority",
    "game_bar",
    "fullscreen_opt",
    "foreground_boost",
    "instant_focus",
    "instant_menus",
    "snap_cursor",
    "mouse_hover",
    "disable_winkey",
    "network_throttling",
    "disable_animations",
    "drag_full_windows",
    "disable_power_throttling",
    "disable_sysmain",
    "disable_transparency",
    "disable_hags",
    "disable_gamebar_tips",
    "disable_telemetry",
    "double_click_fast",
    "timer_resolution",
};

bool is_tweak_id(std::string_view id);

struct TweakStates {
    std::array<bool, 33> tweaks{};  // in the order of kTweakIds
    std::int32_t mouse_sensitivity_val = 10;
    std::uint32_t mouse_queue_val = 100;
    std::int32_t keyboard_delay_val = 1;
    std::int32_t keyboard_speed_val = 31;
    std::uint32_t keyboard_queue_val = 100;
    bool mouse_optimized = false;
    bool keyboard_optimized = false;
    bool controller_optimized = false;
    bool system_optimized = false;
    std::uint32_t active_count = 0;
    std::uint32_t total_count = 6;

    bool operator[](std::string_view id) const;
    friend bool operator==(const TweakStates&, const TweakStates&) = default;
};

// The reply of get_peripherals_status: the 33 flags by id, then the values, flags and counts.
std::string tweak_states_json(const TweakStates& states);

// ---- reg.exe runners and readers --------------------------------------------------------

// reg add <key> /v <name> /t <type> /d <data> /f; the error is why it failed.
std::expected<void, std::string> reg_set_value(const TweakTools& tools, std::string_view key, std::string_view name,
                                               std::string_view type, std::string_view data);
// reg delete <key> /v <name> /f; its outcome is not looked at.
void reg_remove_value(const TweakTools& tools, std::string_view key, std::string_view name);
std::optional<std::string> reg_query_value(const TweakTools& tools, std::string_view key, std::string_view name);
std::optional<std::string> reg_query_token(const TweakTools& tools, std::string_view key, std::string_view name);
std::optional<std::uint32_t> reg_query_u32(const TweakTools& tools, std::string_view key, std::string_view name);

// The value text of what reg query printed for `name`.
std::optional<std::string> parse_reg_query_output(std::string_view output, std::string_view name);
// A reg query token as an unsigned 32-bit number: "0x..." hexadecimal, else decimal.
std::optional<std::uint32_t> parse_u32_token(std::string_view token);
std::optional<std::int32_t> parse_i32_value(std::string_view text);
// Whether a Scancode Map remaps the left Windows key (E0 5B) to anything.
bool parse_scancode_map(std::string_view value);
std::string normalize_double_click_speed(const std::optional<std::string>& value);
// The start type of "sc qc" output is 4 (disabled).
bool parse_sc_start_type_disabled(std::string_view output);

// ---- The catalogue ------------------------------------------------------------------------

struct TweakFailure {
    bool unknown = false;  // an id outside the catalogue
    std::string text;      // the first failed step's reason
};

// Runs every step of the tweak's on or off action (nothing is rolled back). Fails for an id
// outside the catalogue, and when any reg add of the tweak or its sc config did not succeed.
std::expected<void, TweakFailure> change_peripheral_tweak(const TweakTools& tools, std::string_view id, bool enable);
bool apply_peripheral_tweak(const TweakTools& tools, std::string_view id, bool enable);
bool read_peripheral_tweak(const TweakTools& tools, std::string_view id);
TweakStates get_peripherals_status(const TweakTools& tools);

// The command's answer: "<id>:on" / "<id>:off", or "Unknown tweak: <id>", or
// "Could not change <id>: <reason>".
std::expected<std::string, std::string> set_peripheral_tweak(const TweakTools& tools, const std::string& id,
                                                             bool enable);

std::expected<void, std::string> set_usb_selective_suspend(const TweakTools& tools, bool enable);
std::expected<void, std::string> set_double_click_fast(const TweakTools& tools, bool enable);
// The same while holding double_click_lock().
std::expected<void, std::string> set_double_click_fast_locked(const TweakTools& tools, bool enable);
// Held for a whole double-click change, so it never interleaves with the start-up check.
std::mutex& double_click_lock();

// ---- Groups and the start-up check ----------------------------------------------------------

enum class TweakGroup { mouse, keyboard, controller, latency };

// Switches every member; the fixed text when all succeeded, else "Could not change <ids>: <first
// reason>".
std::expected<std::string, std::string> set_tweak_group(const TweakTools& tools, TweakGroup group, bool enable);

// A double-click time of exactly 100 ms (left by an older form of the double-click tweak) becomes
// 400 ms with 500 ms saved to restore; anything else is left alone.
void migrate_double_click_speed(const TweakTools& tools);

// This system's tools: reg, sc, powercfg and PowerShell as system tools (on Linux only from the
// ORVANE_TOOLS_DIR folder), and SystemParametersInfoW (inert on Linux).
TweakTools system_tweak_tools();

}  // namespace od::peripherals
