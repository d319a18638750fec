#pragma once
// Power plans and the settings of the active plan, through powercfg (tweaks/power_query.h), and
// the start-up switches kept in the registry.
//
// Nothing is stored by the program: the plans live in Windows, and the product's own plan is found
// again by its name or its fixed GUID. Writes go to the active plan on AC and DC; reads report AC.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"

namespace od::platform {
class ProcessRunner;
class Registry;
}  // namespace od::platform

namespace od::tweaks {

struct PowerPlan {
    std::string id;  // as powercfg printed it
    std::string name;
    bool is_active = false;
    std::uint32_t cpu_min = 5;  // percent, AC
    std::uint32_t cpu_max = 100;
    bool boost = false;
    std::uint32_t sleep_timeout = 30;  // whole minutes
};

struct AdvancedPowerSettings {
    std::uint32_t processor_min = 0;
    std::uint32_t processor_max = 100;
    std::uint32_t pcie_link_state = 0;
    std::uint32_t disk_timeout = 20;  // whole minutes
    std::uint32_t display_timeout = 10;
    std::uint32_t sleep_timeout = 30;
    bool usb_selective_suspend = false;
    std::uint32_t wireless_power_mode = 0;
    std::uint32_t core_parking_min = 100;
};

struct HybridPowerSettings {
    std::uint32_t scheduling_policy = 0;
    std::uint32_t p_core_boost = 0;
    std::uint32_t e_core_max = 100;
    std::uint32_t p_core_max = 100;
    bool is_supported = false;
};

struct StartupSettings {
    bool fast_startup = true;
    bool hibernate = false;
    bool hybrid_sleep = false;
    bool clear_pagefile_on_shutdown = false;
    bool numlock_on_startup = false;
};

inline constexpr std::string_view kProductPlanName = "Orvane PRO Plan";
inline constexpr std::string_view kProductPlanDescription =
    "Optimización extrema para maximizar los FPS, minimizar la latencia y garantizar una estabilidad absoluta.";
inline constexpr std::string_view kProductPlanGuid = "6f91e8a0-cc77-4d28-9f9a-67813b7fb900";
inline constexpr std::string_view kUltimateCopyGuid = "6f91e8a1-cc77-4d28-9f9a-67813b7fb900";
// The built-in ultimate-performance scheme, the source of both plans above.
inline constexpr std::string_view kUltimateSourceGuid = "e9a42b02-d5df-448d-aa00-03f14749eb61";

// The one lock of the two plan-creating commands for the whole process.
PoisonMutex<>& process_plan_lock();

struct PowerContext {
    platform::ProcessRunner& processes;
    platform::Registry& registry;
    PoisonMutex<>& plan_lock = process_plan_lock();
};

// ---- Plans ------------------------------------------------------------------------------------

// The plan of one "/l" line without reading its values: id, name and active mark. Nothing when the
// line names no plan (no GUID-shaped piece whose name is other than empty, "GUID" or a "bitsum"
// plan). The name is what stands between the first "(" and the last ")"; a line without both, or
// whose last ")" comes before its first "(", is named by the text after the GUID without
// trailing "*".
std::optional<PowerPlan> plan_of_listing_line(std::string_view line);

// The plans of "/l" with their processor, boost and sleep values; empty when powercfg cannot run.
std::vector<PowerPlan> get_power_plans(platform::ProcessRunner& runner);

// Activates a plan ("SCHEME_CURRENT" in any case re-activates the active one) and reads the
// activation back. "Invalid power plan ID" before powercfg runs for anything else.
std::expected<void, std::string> set_power_plan(platform::ProcessRunner& runner, std::string_view guid);

// Makes sure a plan of the target GUID exists, duplicating the source into it when not.
std::expected<void, std::string> duplicate_plan(platform::ProcessRunner& runner, std::string_view source,
                                                std::string_view target);

// The plan-name key: of an already lower-cased name, á é í ó ú become a e i o u, other letters and
// digits (Unicode alphabetic or numeric) stay, everything else (blanks, punctuation, symbols,
// controls) goes. "máximo rendimiento" and "ultimate performance (2)" give "maximorendimiento" and
// "ultimateperformance2". Capitals are not folded here; the caller lowers the case first.
std::string filter_plan_name_chars(std::string_view lowered);

// The first ultimate-performance plan: by the fixed GUIDs or the plan-name key of its name.
std::optional<PowerPlan> find_ultimate_plan(const std::vector<PowerPlan>& plans);

// Creates or refreshes the product plan, tunes and checks it, activates it; its GUID.
std::expected<std::string, std::string> create_orvane_pro_plan(PowerContext& context);
std::expected<void, std::string> enable_ultimate_performance(PowerContext& context);

// ---- The active plan --------------------------------------------------------------------------

AdvancedPowerSettings get_advanced_power_settings(platform::ProcessRunner& runner);
// USB selective suspend from the whole "/q SCHEME_CURRENT" listing, in English or Spanish.
bool scan_usb_selective_suspend(std::string_view listing);

std::expected<void, std::string> set_advanced_power_setting(platform::ProcessRunner& runner, std::string_view sub,
                                                            std::string_view set, std::uint32_t value);
HybridPowerSettings get_hybrid_power_settings(platform::ProcessRunner& runner);
std::expected<void, std::string> set_hybrid_policy(platform::ProcessRunner& runner, std::uint32_t policy);
std::expected<void, std::string> unpark_cores(platform::ProcessRunner& runner);

// "/setactive SCHEME_CURRENT", which makes Windows apply values written to the active plan.
std::expected<void, std::string> reactivate_current_plan(platform::ProcessRunner& runner);

// ---- Start-up and shutdown --------------------------------------------------------------------

StartupSettings get_startup_settings(PowerContext& context);
std::expected<void, std::string> set_fast_startup(platform::Registry& registry, bool enabled);
std::expected<void, std::string> set_clear_pagefile_on_shutdown(platform::Registry& registry, bool enabled);
std::expected<void, std::string> set_numlock_on_startup(platform::Registry& registry, bool enabled);
std::expected<void, std::string> set_hibernate(platform::ProcessRunner& runner, bool enabled);
std::expected<void, std::string> set_hybrid_sleep(platform::ProcessRunner& runner, bool enabled);

// ---- Replies ----------------------------------------------------------------------------------

// The compact JSON replies of the four reading commands.
std::string power_plans_json(const std::vector<PowerPlan>& plans);
std::string advanced_power_settings_json(const AdvancedPowerSettings& settings);
std::string hybrid_power_settings_json(const HybridPowerSettings& settings);
std::string startup_settings_json(const StartupSettings& settings);

}  // namespace od::tweaks
