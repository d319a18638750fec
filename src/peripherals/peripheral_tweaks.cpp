#include "peripherals/peripheral_tweaks.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "platform/console.h"
#include "records/json_writer.h"

namespace od::peripherals {

namespace {

using platform::SystemParameterCall;
namespace spi = platform::spi;

constexpr std::string_view kMouse = "HKCU\\Control Panel\\Mouse";
constexpr std::string_view kKeyboard = "HKCU\\Control Panel\\Keyboard";
constexpr std::string_view kMouclass = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\mouclass\\Parameters";
constexpr std::string_view kKbdclass = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\kbdclass\\Parameters";
constexpr std::string_view kKeyboardResponse = "HKCU\\Control Panel\\Accessibility\\Keyboard Response";
constexpr std::string_view kUsb = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\USB";
constexpr std::string_view kGameConfigStore = "HKCU\\System\\GameConfigStore";
constexpr std::string_view kGameDvrPolicy = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\GameDVR";
constexpr std::string_view kGameBar = "HKCU\\Software\\Microsoft\\GameBar";
constexpr std::string_view kStickyKeys = "HKCU\\Control Panel\\Accessibility\\StickyKeys";
constexpr std::string_view kToggleKeys = "HKCU\\Control Panel\\Accessibility\\ToggleKeys";
constexpr std::string_view kSystemProfile =
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
constexpr std::string_view kGamesTask =
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games";
constexpr std::string_view kPriorityControl = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\PriorityControl";
constexpr std::string_view kDesktop = "HKCU\\Control Panel\\Desktop";
constexpr std::string_view kKeyboardLayout = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Keyboard Layout";
constexpr std::string_view kWindowMetrics = "HKCU\\Control Panel\\Desktop\\WindowMetrics";
constexpr std::string_view kPowerThrottling = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Power\\PowerThrottling";
constexpr std::string_view kPersonalize = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr std::string_view kGraphicsDrivers = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
constexpr std::string_view kDataCollection = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection";
constexpr std::string_view kKernel = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\kernel";
constexpr std::string_view kBackup = "HKCU\\Software\\OrvaneZuzud\\OptimizerBackup";

constexpr std::string_view kSz = "REG_SZ";
constexpr std::string_view kDword = "REG_DWORD";
constexpr std::string_view kBinary = "REG_BINARY";

// Both Windows keys mapped to nothing: header, count 3, E0 5B -> 0, E0 5C -> 0, terminator.
constexpr std::string_view kWinKeyMap = "00000000000000000300000000005be000005ce000000000";

constexpr std::string_view kUsbSubgroup = "2a737441-1930-4402-8d77-b2bebba308a3";
constexpr std::string_view kUsbSelectiveSuspend = "48e6b7a6-50f5-4782-a5d4-53bb8f07e226";

platform::ConsoleOptions tool_options(const TweakTools& tools) {
    platform::ConsoleOptions options;
    options.decoding = platform::Decoding::utf8_lossy;
    options.time_limit = tools.tool_limit;
    return options;
}

std::expected<platform::DecodedOutput, std::string> run_tool(const TweakTools& tools, std::string_view tool,
                                                             std::vector<std::string> args) {
    auto outcome = platform::run_console_tool(*tools.runner, platform::SystemTool{std::string(tool) + ".exe"},
                                              std::move(args), tool_options(tools));
    return platform::require_success(outcome, tool);
}

// Runs the steps of one action in order; a failed step does not stop the later ones. The first
// failure of a step that counts is kept as the action's reason.
class Steps {
public:
    explicit Steps(const TweakTools& tools) : tools_(tools) {}

    void set(std::string_view key, std::string_view name, std::string_view type, std::string_view data) {
        note(reg_set_value(tools_, key, name, type, data));
    }
    void remove(std::string_view key, std::string_view name) { reg_remove_value(tools_, key, name); }
    void sc(std::vector<std::string> args, bool counted) {
        auto outcome = run_tool(tools_, "sc", std::move(args));
        if (counted && !outcome) note(std::unexpected(outcome.error()));
    }
    void tell(SystemParameterCall call) { tools_.parameters->set(call); }
    void note(const std::expected<void, std::string>& outcome) {
        if (!outcome && !failure_) failure_ = outcome.error();
    }
    std::expected<void, std::string> result() const {
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

private:
    const TweakTools& tools_;
    std::optional<std::string> failure_;
};

// Tweaks that write one value: the key, name, type and the on and off data.
struct SingleRow {
    std::string_view id, key, name, type, on, off;
};
constexpr SingleRow kSingleRows[] = {
    {"mouse_sensitivity", kMouse, "MouseSensitivity", kSz, "10", "10"},
    {"mouse_queue", kMouclass, "MouseDataQueueSize", kDword, "20", "100"},
    {"mouse_trails", kMouse, "MouseTrails", kSz, "0", "0"},
    {"keyboard_queue", kKbdclass, "KeyboardDataQueueSize", kDword, "20", "100"},
    {"filter_keys", kKeyboardResponse, "Flags", kSz, "122", "126"},
    {"game_mode", kGameBar, "AutoGameModeEnabled", kDword, "1", "0"},
    {"sticky_keys", kStickyKeys, "Flags", kSz, "506", "510"},
    {"toggle_keys", kToggleKeys, "Flags", kSz, "58", "62"},
    {"system_responsiveness", kSystemProfile, "SystemResponsiveness", kDword, "0", "20"},
    {"foreground_boost", kPriorityControl, "Win32PrioritySeparation", kDword, "38", "2"},
    {"instant_focus", kDesktop, "ForegroundLockTimeout", kDword, "0", "200000"},
    {"instant_menus", kDesktop, "MenuShowDelay", kSz, "0", "400"},
    {"snap_cursor", kMouse, "SnapToDefaultButton", kSz, "0", "1"},
    {"mouse_hover", kMouse, "MouseHoverTime", kSz, "10", "400"},
    {"network_throttling", kSystemProfile, "NetworkThrottlingIndex", kDword, "4294967295", "10"},
    {"disable_animations", kWindowMetrics, "MinAnimate", kSz, "0", "1"},
    {"drag_full_windows", kDesktop, "DragFullWindows", kSz, "0", "1"},
    {"disable_transparency", kPersonalize, "EnableTransparency", kDword, "0", "1"},
    {"disable_hags", kGraphicsDrivers, "HwSchMode", kDword, "1", "2"},
    {"disable_gamebar_tips", kGameBar, "ShowStartupPanel", kDword, "0", "1"},
    {"disable_telemetry", kDataCollection, "AllowTelemetry", kDword, "0", "3"},
    {"timer_resolution", kKernel, "GlobalTimerResolutionRequests", kDword, "1", "0"},
};

const SingleRow* single_row(std::string_view id) {
    for (const auto& row : kSingleRows) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

std::expected<void, std::string> run_action(const TweakTools& tools, std::string_view id, bool on) {
    Steps steps(tools);
    if (const SingleRow* row = single_row(id)) {
        steps.set(row->key, row->name, row->type, on ? row->on : row->off);
    } else if (id == "mouse_accel") {
        steps.set(kMouse, "MouseSpeed", kSz, on ? "0" : "1");
        steps.set(kMouse, "MouseThreshold1", kSz, on ? "0" : "6");
        steps.set(kMouse, "MouseThreshold2", kSz, on ? "0" : "10");
        steps.tell({spi::set_mouse, 0, on ? std::array<int, 3>{0, 0, 0} : std::array<int, 3>{6, 10, 1}});
    } else if (id == "keyboard_repeat") {
        steps.set(kKeyboard, "KeyboardDelay", kSz, on ? "0" : "1");
        steps.set(kKeyboard, "KeyboardSpeed", kSz, "31");
        steps.tell({spi::set_keyboard_speed, 31, std::nullopt});
        steps.tell({spi::set_keyboard_delay, on ? 0u : 1u, std::nullopt});
    } else if (id == "usb_suspend") {
        steps.note(set_usb_selective_suspend(tools, on));
    } else if (id == "game_dvr") {
        steps.set(kGameConfigStore, "GameDVR_Enabled", kDword, on ? "0" : "1");
        steps.set(kGameDvrPolicy, "AllowGameDVR", kDword, on ? "0" : "1");
    } else if (id == "games_priority") {
        steps.set(kGamesTask, "Priority", kDword, on ? "6" : "2");
        steps.set(kGamesTask, "Scheduling Category", kSz, on ? "High" : "Medium");
        if (on) steps.set(kGamesTask, "GPU Priority", kDword, "8");
        steps.set(kGamesTask, "SFIO Priority", kSz, on ? "High" : "Normal");
    } else if (id == "game_bar") {
        steps.set(kGameBar, "UseNexusForGameBarEnabled", kDword, on ? "0" : "1");
        steps.set(kGameBar, "ShowStartupPanel", kDword, on ? "0" : "1");
    } else if (id == "fullscreen_opt") {
        steps.set(kGameConfigStore, "GameDVR_FSEBehaviorMode", kDword, on ? "2" : "0");
        steps.set(kGameConfigStore, "GameDVR_HonorUserFSEBehaviorMode", kDword, on ? "1" : "0");
        steps.set(kGameConfigStore, "GameDVR_DXGIHonorFSEWindowsCompatible", kDword, on ? "1" : "0");
    } else if (id == "disable_winkey") {
        if (on) {
            steps.set(kKeyboardLayout, "Scancode Map", kBinary, kWinKeyMap);
        } else {
            steps.remove(kKeyboardLayout, "Scancode Map");
        }
    } else if (id == "disable_power_throttling") {
        if (on) {
            steps.set(kPowerThrottling, "PowerThrottlingOff", kDword, "1");
        } else {
            steps.remove(kPowerThrottling, "PowerThrottlingOff");
        }
    } else if (id == "disable_sysmain") {
        steps.sc({"config", "SysMain", "start=", on ? "disabled" : "auto"}, true);
        if (on) steps.sc({"stop", "SysMain"}, false);
    } else if (id == "double_click_fast") {
        steps.note(set_double_click_fast_locked(tools, on));
    }
    return steps.result();
}

bool token_is(const TweakTools& tools, std::string_view key, std::string_view name, std::string_view expected) {
    auto token = reg_query_token(tools, key, name);
    return token && *token == expected;
}

bool number_is(const TweakTools& tools, std::string_view key, std::string_view name, std::uint32_t expected) {
    auto number = reg_query_u32(tools, key, name);
    return number && *number == expected;
}

bool number_below(const TweakTools& tools, std::string_view key, std::string_view name, std::uint32_t limit) {
    auto number = reg_query_u32(tools, key, name);
    return number && *number < limit;
}

bool read_check(const TweakTools& tools, std::string_view id) {
    if (id == "mouse_accel") {
        for (std::string_view name : {"MouseSpeed", "MouseThreshold1", "MouseThreshold2"}) {
            if (!token_is(tools, kMouse, name, "0")) return false;
        }
        return true;
    }
    if (id == "mouse_sensitivity") return token_is(tools, kMouse, "MouseSensitivity", "10");
    if (id == "mouse_queue") return number_below(tools, kMouclass, "MouseDataQueueSize", 51);
    if (id == "mouse_trails") {
        auto token = reg_query_token(tools, kMouse, "MouseTrails");
        return !token || token->empty() || *token == "0";
    }
    if (id == "keyboard_repeat") {
        if (!token_is(tools, kKeyboard, "KeyboardDelay", "0")) return false;
        auto speed = reg_query_token(tools, kKeyboard, "KeyboardSpeed");
        auto number = speed ? parse_i32_value(*speed) : std::nullopt;
        return number && *number >= 31;
    }
    if (id == "keyboard_queue") return number_below(tools, kKbdclass, "KeyboardDataQueueSize", 51);
    if (id == "filter_keys") return token_is(tools, kKeyboardResponse, "Flags", "122");
    if (id == "usb_suspend") return number_is(tools, kUsb, "DisableSelectiveSuspend", 1);
    if (id == "game_dvr") return number_is(tools, kGameConfigStore, "GameDVR_Enabled", 0);
    if (id == "game_mode") return number_is(tools, kGameBar, "AutoGameModeEnabled", 1);
    if (id == "sticky_keys") return token_is(tools, kStickyKeys, "Flags", "506");
    if (id == "toggle_keys") return token_is(tools, kToggleKeys, "Flags", "58");
    if (id == "system_responsiveness") return number_is(tools, kSystemProfile, "SystemResponsiveness", 0);
    if (id == "games_priority") {
        auto number = reg_query_u32(tools, kGamesTask, "Priority");
        return number && *number >= 6;
    }
    if (id == "game_bar") return number_is(tools, kGameBar, "UseNexusForGameBarEnabled", 0);
    if (id == "fullscreen_opt") return number_is(tools, kGameConfigStore, "GameDVR_FSEBehaviorMode", 2);
    if (id == "foreground_boost") return number_is(tools, kPriorityControl, "Win32PrioritySeparation", 38);
    if (id == "instant_focus") return number_is(tools, kDesktop, "ForegroundLockTimeout", 0);
    if (id == "instant_menus") return token_is(tools, kDesktop, "MenuShowDelay", "0");
    if (id == "snap_cursor") return token_is(tools, kMouse, "SnapToDefaultButton", "0");
    if (id == "mouse_hover") return token_is(tools, kMouse, "MouseHoverTime", "10");
    if (id == "disable_winkey") {
        auto value = reg_query_value(tools, kKeyboardLayout, "Scancode Map");
        return value && parse_scancode_map(*value);
    }
    if (id == "network_throttling") return number_is(tools, kSystemProfile, "NetworkThrottlingIndex", 0xFFFFFFFFu);
    if (id == "disable_animations") return token_is(tools, kWindowMetrics, "MinAnimate", "0");
    if (id == "drag_full_windows") return token_is(tools, kDesktop, "DragFullWindows", "0");
    if (id == "disable_power_throttling") return number_is(tools, kPowerThrottling, "PowerThrottlingOff", 1);
    if (id == "disable_sysmain") {
        auto outcome = run_tool(tools, "sc", {"qc", "SysMain"});
        return outcome && parse_sc_start_type_disabled(outcome->out);
    }
    if (id == "disable_transparency") return number_is(tools, kPersonalize, "EnableTransparency", 0);
    if (id == "disable_hags") return number_is(tools, kGraphicsDrivers, "HwSchMode", 1);
    if (id == "disable_gamebar_tips") return number_is(tools, kGameBar, "ShowStartupPanel", 0);
    if (id == "disable_telemetry") return number_is(tools, kDataCollection, "AllowTelemetry", 0);
    if (id == "double_click_fast") return token_is(tools, kMouse, "DoubleClickSpeed", "400");
    if (id == "timer_resolution") return number_is(tools, kKernel, "GlobalTimerResolutionRequests", 1);
    return false;
}

std::size_t index_of(std::string_view id) {
    return static_cast<std::size_t>(std::find(kTweakIds.begin(), kTweakIds.end(), id) - kTweakIds.begin());
}

bool is_decimal_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 0xFFFFFFFFull) return false;
    }
    return true;
}

std::optional<std::uint32_t> parse_digits(std::string_view text, unsigned base) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string_view first_token(std::string_view text) {
    text = od::text::trim_start(text);
    std::size_t end = 0;
    od::text::Utf8Decoder decoder(text);
    while (!decoder.done()) {
        const std::size_t at = decoder.position();
        if (od::text::is_white_space(decoder.next())) {
            end = at;
            return text.substr(0, end);
        }
    }
    return text;
}

}  // namespace

bool is_tweak_id(std::string_view id) { return index_of(id) < kTweakIds.size(); }

bool TweakStates::operator[](std::string_view id) const {
    const std::size_t index = index_of(id);
    return index < tweaks.size() && tweaks[index];
}

std::string tweak_states_json(const TweakStates& states) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    for (std::size_t i = 0; i < kTweakIds.size(); ++i) {
        w.key(kTweakIds[i]);
        w.value(states.tweaks[i]);
    }
    w.key("mouse_sensitivity_val");
    w.value(states.mouse_sensitivity_val);
    w.key("mouse_queue_val");
    w.value(states.mouse_queue_val);
    w.key("keyboard_delay_val");
    w.value(states.keyboard_delay_val);
    w.key("keyboard_speed_val");
    w.value(states.keyboard_speed_val);
    w.key("keyboard_queue_val");
    w.value(states.keyboard_queue_val);
    w.key("mouse_optimized");
    w.value(states.mouse_optimized);
    w.key("keyboard_optimized");
    w.value(states.keyboard_optimized);
    w.key("controller_optimized");
    w.value(states.controller_optimized);
    w.key("system_optimized");
    w.value(states.system_optimized);
    w.key("active_count");
    w.value(states.active_count);
    w.key("total_count");
    w.value(states.total_count);
    w.end_object();
    return out;
}

// ---- reg.exe --------------------------------------------------------------------------------

std::expected<void, std::string> reg_set_value(const TweakTools& tools, std::string_view key, std::string_view name,
                                               std::string_view type, std::string_view data) {
    auto outcome = run_tool(
        tools, "reg",
        {"add", std::string(key), "/v", std::string(name), "/t", std::string(type), "/d", std::string(data), "/f"});
    if (!outcome) return std::unexpected(outcome.error());
    return {};
}

void reg_remove_value(const TweakTools& tools, std::string_view key, std::string_view name) {
    (void)run_tool(tools, "reg", {"delete", std::string(key), "/v", std::string(name), "/f"});
}

std::optional<std::string> parse_reg_query_output(std::string_view output, std::string_view name) {
    for (std::string_view line : od::text::lines(output)) {
        const auto at = line.find(name);
        if (at == std::string_view::npos) continue;
        std::string_view rest = line.substr(at + name.size());
        const auto reg = rest.find("REG_");
        if (reg == std::string_view::npos) continue;
        rest = rest.substr(reg);
        od::text::Utf8Decoder decoder(rest);
        std::size_t space = rest.size();
        while (!decoder.done()) {
            const std::size_t pos = decoder.position();
            if (od::text::is_white_space(decoder.next())) {
                space = pos;
                break;
            }
        }
        std::string_view value = od::text::trim(rest.substr(space));
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> reg_query_value(const TweakTools& tools, std::string_view key, std::string_view name) {
    auto outcome = run_tool(tools, "reg", {"query", std::string(key), "/v", std::string(name)});
    if (!outcome) return std::nullopt;
    return parse_reg_query_output(outcome->out, name);
}

std::optional<std::string> reg_query_token(const TweakTools& tools, std::string_view key, std::string_view name) {
    auto value = reg_query_value(tools, key, name);
    if (!value) return std::nullopt;
    std::string_view token = first_token(*value);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

std::optional<std::uint32_t> parse_u32_token(std::string_view token) {
    if (token.starts_with("0x")) {
        std::string_view hex = token.substr(2);
        if (hex.starts_with('+')) hex.remove_prefix(1);
        return parse_digits(hex, 16);
    }
    if (token.starts_with('+')) token.remove_prefix(1);
    return parse_digits(token, 10);
}

std::optional<std::uint32_t> reg_query_u32(const TweakTools& tools, std::string_view key, std::string_view name) {
    auto token = reg_query_token(tools, key, name);
    if (!token) return std::nullopt;
    return parse_u32_token(*token);
}

std::optional<std::int32_t> parse_i32_value(std::string_view text) { return od::text::parse_i32(text); }

bool parse_scancode_map(std::string_view value) {
    std::string upper = od::text::to_upper(value);
    std::erase(upper, ' ');
    return upper.find("5BE0") != std::string::npos;
}

std::string normalize_double_click_speed(const std::optional<std::string>& value) {
    if (value && *value != "100" && is_decimal_u32(*value)) return *value;
    return "500";
}

bool parse_sc_start_type_disabled(std::string_view output) {
    for (std::string_view line : od::text::lines(output)) {
        const std::string upper = od::text::to_upper(od::text::trim(line));
        if (upper.find("START_TYPE") == std::string::npos) continue;
        std::vector<std::string_view> tokens;
        std::string_view rest = od::text::trim(line);
        while (!rest.empty()) {
            std::string_view token = first_token(rest);
            tokens.push_back(token);
            rest = od::text::trim_start(rest.substr(token.size()));
        }
        if (tokens.size() < 3) continue;
        std::string_view number = tokens[2];
        if (number.starts_with('+')) number.remove_prefix(1);
        return parse_digits(number, 10) == 4u;
    }
    return false;
}

// ---- The catalogue ------------------------------------------------------------------------------

std::expected<void, TweakFailure> change_peripheral_tweak(const TweakTools& tools, std::string_view id, bool enable) {
    if (!is_tweak_id(id)) return std::unexpected(TweakFailure{true, {}});
    auto outcome = run_action(tools, id, enable);
    if (!outcome) return std::unexpected(TweakFailure{false, outcome.error()});
    return {};
}

bool apply_peripheral_tweak(const TweakTools& tools, std::string_view id, bool enable) {
    return change_peripheral_tweak(tools, id, enable).has_value();
}

bool read_peripheral_tweak(const TweakTools& tools, std::string_view id) {
    if (!is_tweak_id(id)) return false;
    return read_check(tools, id);
}

TweakStates get_peripherals_status(const TweakTools& tools) {
    TweakStates states;
    constexpr std::array<std::string_view, 6> members{"mouse_queue",     "mouse_hover",    "double_click_fast",
                                                      "keyboard_repeat", "keyboard_queue", "disable_hags"};
    for (std::size_t i = 0; i < kTweakIds.size(); ++i) states.tweaks[i] = read_check(tools, kTweakIds[i]);
    // Each check runs reg.exe or sc.exe, so the count reuses the states rather than checking again.
    const auto active = static_cast<std::uint32_t>(
        std::count_if(members.begin(), members.end(), [&](std::string_view id) { return states[id]; }));

    auto i32_or = [&](std::string_view key, std::string_view name, std::int32_t fallback) {
        auto token = reg_query_token(tools, key, name);
        auto number = token ? parse_i32_value(*token) : std::nullopt;
        return number.value_or(fallback);
    };
    states.mouse_sensitivity_val = i32_or(kMouse, "MouseSensitivity", 10);
    states.mouse_queue_val = reg_query_u32(tools, kMouclass, "MouseDataQueueSize").value_or(100);
    states.keyboard_delay_val = i32_or(kKeyboard, "KeyboardDelay", 1);
    states.keyboard_speed_val = i32_or(kKeyboard, "KeyboardSpeed", 31);
    states.keyboard_queue_val = reg_query_u32(tools, kKbdclass, "KeyboardDataQueueSize").value_or(100);

    states.mouse_optimized = states["mouse_queue"] && states["mouse_hover"] && states["double_click_fast"];
    states.keyboard_optimized = states["keyboard_repeat"] && states["keyboard_queue"];
    states.controller_optimized = states["usb_suspend"];
    states.system_optimized = states["disable_hags"];
    states.active_count = active;
    states.total_count = 6;
    return states;
}

std::expected<std::string, std::string> set_peripheral_tweak(const TweakTools& tools, const std::string& id,
                                                             bool enable) {
    auto outcome = change_peripheral_tweak(tools, id, enable);
    if (outcome) return id + (enable ? ":on" : ":off");
    if (outcome.error().unknown) return std::unexpected("Unknown tweak: " + id);
    return std::unexpected("Could not change " + id + ": " + outcome.error().text);
}

std::expected<void, std::string> set_usb_selective_suspend(const TweakTools& tools, bool enable) {
    const std::string v = enable ? "0" : "1";
    for (std::string_view which : {"/setacvalueindex", "/setdcvalueindex"}) {
        (void)run_tool(
            tools, "powercfg",
            {std::string(which), "SCHEME_CURRENT", std::string(kUsbSubgroup), std::string(kUsbSelectiveSuspend), v});
    }
    (void)run_tool(tools, "powercfg", {"/setactive", "SCHEME_CURRENT"});
    return reg_set_value(tools, kUsb, "DisableSelectiveSuspend", kDword, enable ? "1" : "0");
}

std::expected<void, std::string> set_double_click_fast(const TweakTools& tools, bool enable) {
    const auto current = reg_query_token(tools, kMouse, "DoubleClickSpeed");
    const auto saved = reg_query_token(tools, kBackup, "DoubleClickSpeed");
    if (enable) {
        // A failed save would leave nothing to restore, so it counts like the live write; the live
        // write still runs, as the user asked for the change.
        std::expected<void, std::string> backup;
        if (!(current == "400" && saved)) {
            backup = reg_set_value(tools, kBackup, "DoubleClickSpeed", kSz, normalize_double_click_speed(current));
        }
        auto live = reg_set_value(tools, kMouse, "DoubleClickSpeed", kSz, "400");
        tools.parameters->set({spi::set_double_click_time, 400, std::nullopt});
        if (!live) return live;
        return backup;
    }
    std::string restore;
    if (saved) {
        restore = normalize_double_click_speed(saved);
    } else if (current == "100") {
        restore = "500";
    } else {
        return {};
    }
    auto live = reg_set_value(tools, kMouse, "DoubleClickSpeed", kSz, restore);
    if (auto ms = parse_u32_token(restore)) {
        tools.parameters->set({spi::set_double_click_time, *ms, std::nullopt});
    }
    if (live) reg_remove_value(tools, kBackup, "DoubleClickSpeed");
    return live;
}

std::mutex& double_click_lock() {
    static std::mutex lock;
    return lock;
}

std::expected<void, std::string> set_double_click_fast_locked(const TweakTools& tools, bool enable) {
    std::lock_guard hold(double_click_lock());
    return set_double_click_fast(tools, enable);
}

// ---- Groups and the start-up check ----------------------------------------------------------------

std::expected<std::string, std::string> set_tweak_group(const TweakTools& tools, TweakGroup group, bool enable) {
    std::vector<std::string_view> members;
    std::string_view on_text, off_text;
    switch (group) {
        case TweakGroup::mouse:
            members = {"mouse_queue", "mouse_hover", "double_click_fast"};
            on_text = "Mouse optimized";
            off_text = "Mouse restored";
            break;
        case TweakGroup::keyboard:
            members = {"keyboard_repeat", "keyboard_queue"};
            on_text = "Keyboard optimized";
            off_text = "Keyboard restored";
            break;
        case TweakGroup::controller:
            members = {"usb_suspend"};
            on_text = "Controller/USB optimized";
            off_text = "USB restored";
            break;
        case TweakGroup::latency:
            members = {"disable_hags"};
            on_text = "System optimized";
            off_text = "System restored";
            break;
    }
    std::string failed;
    std::optional<std::string> first_reason;
    for (std::string_view id : members) {
        auto outcome = change_peripheral_tweak(tools, id, enable);
        if (outcome) continue;
        if (!failed.empty()) failed += ", ";
        failed += id;
        if (!first_reason) first_reason = outcome.error().text;
    }
    if (first_reason) return std::unexpected("Could not change " + failed + ": " + *first_reason);
    return std::string(enable ? on_text : off_text);
}

void migrate_double_click_speed(const TweakTools& tools) {
    std::lock_guard hold(double_click_lock());
    if (reg_query_token(tools, kMouse, "DoubleClickSpeed") != "100") return;
    od::log::info("orvanesuite::peripherals", "Double-click time: replacing the old 100 ms tweak with 400 ms");
    (void)set_double_click_fast(tools, true);
}

TweakTools system_tweak_tools() {
    TweakTools tools;
    tools.runner = platform::make_system_tool_runner();
    tools.parameters = platform::default_system_parameters();
    return tools;
}

}  // namespace od::peripherals
