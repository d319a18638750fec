/*
 * Puts the power functions behind named commands and turns the four settings structs into JSON.
 * The describe overloads tie JSON keys to struct fields, json::to_json writes the reply text from
 * them, and the reading commands hand that text on as RawJson. One shared PowerServices, captured
 * by each handler, holds the services and the plan lock; a handler draws from it a runner, a
 * registry or a whole PowerContext, whichever its function takes. Registration goes through the
 * whole list and returns the first failure, if there was one.
 */
#include "tweaks/power_commands.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/process.h"
#include "platform/registry.h"
#include "records/record.h"

namespace od::tweaks {

// Nothing here calls describe by name: the json::tag parameter lets argument-dependent lookup find
// the overload, because PowerPlan belongs to od::tweaks. In an unrelated namespace that lookup
// would miss it.
constexpr auto describe(json::tag<PowerPlan>) {
    using json::field;
    // The quoted keys are independent of the member names: renaming a member leaves the JSON as it
    // was, while changing a key changes what the reader of the reply has to look for.
    return json::record<PowerPlan>("PowerPlan", field("id", &PowerPlan::id), field("name", &PowerPlan::name),
                                   field("is_active", &PowerPlan::is_active), field("cpu_min", &PowerPlan::cpu_min),
                                   field("cpu_max", &PowerPlan::cpu_max), field("boost", &PowerPlan::boost),
                                   field("sleep_timeout", &PowerPlan::sleep_timeout));
}

constexpr auto describe(json::tag<AdvancedPowerSettings>) {
    using json::field;
    using S = AdvancedPowerSettings;
    return json::record<S>(
        "AdvancedPowerSettings", field("processor_min", &S::processor_min), field("processor_max", &S::processor_max),
        field("pcie_link_state", &S::pcie_link_state), field("disk_timeout", &S::disk_timeout),
        field("display_timeout", &S::display_timeout), field("sleep_timeout", &S::sleep_timeout),
        field("usb_selective_suspend", &S::usb_selective_suspend),
        field("wireless_power_mode", &S::wireless_power_mode), field("core_parking_min", &S::core_parking_min));
}

constexpr auto describe(json::tag<HybridPowerSettings>) {
    using json::field;
    using S = HybridPowerSettings;
    return json::record<S>("HybridPowerSettings", field("scheduling_policy", &S::scheduling_policy),
                           field("p_core_boost", &S::p_core_boost), field("e_core_max", &S::e_core_max),
                           field("p_core_max", &S::p_core_max), field("is_supported", &S::is_supported));
}

constexpr auto describe(json::tag<StartupSettings>) {
    using json::field;
    using S = StartupSettings;
    return json::record<S>("StartupSettings", field("fast_startup", &S::fast_startup),
                           field("hibernate", &S::hibernate), field("hybrid_sleep", &S::hybrid_sleep),
                           field("clear_pagefile_on_shutdown", &S::clear_pagefile_on_shutdown),
                           field("numlock_on_startup", &S::numlock_on_startup));
}

std::string power_plans_json(const std::vector<PowerPlan>& plans) { return json::to_json(plans); }
std::string advanced_power_settings_json(const AdvancedPowerSettings& settings) { return json::to_json(settings); }
std::string hybrid_power_settings_json(const HybridPowerSettings& settings) { return json::to_json(settings); }
std::string startup_settings_json(const StartupSettings& settings) { return json::to_json(settings); }

namespace {

// The services are held by value, but the lock is only pointed to, so a lock passed in by a caller
// must outlive the registered commands.
struct PowerServices {
    OptimizerServices services;
    PoisonMutex<>* plan_lock;

    // Dereferenced without a test, as in the two functions below, so the services must come with
    // both the process runner and the registry set.
    platform::ProcessRunner& runner() const { return *services.processes; }
    platform::Registry& registry() const { return *services.registry; }
    // Names the lock explicitly, because PowerContext would otherwise default to
    // process_plan_lock() and a caller's own lock would go unused.
    PowerContext context() const { return PowerContext{*services.processes, *services.registry, *plan_lock}; }
};

}  // namespace

commands::Added register_power_commands(commands::CommandTable& table) {
    return register_power_commands(table, system_optimizer_services());
}

commands::Added register_power_commands(commands::CommandTable& table, OptimizerServices services,
                                        PoisonMutex<>* plan_lock) {
    // Each handler copies the shared pointer, not the services, so they live until the last
    // handler is gone.
    auto p = std::make_shared<const PowerServices>(
        PowerServices{std::move(services), plan_lock ? plan_lock : &process_plan_lock()});
    using commands::RawJson;

    commands::Added added =
        table.sync("get_power_plans", [p] { return RawJson{power_plans_json(get_power_plans(p->runner()))}; });
    // Keeps the first failure and drops later results. The argument is evaluated before the test,
    // so registration does not stop: if the third command fails, the fourth is still put to the
    // table, and the third's error is returned.
    const auto add = [&](commands::Added next) {
        if (added) added = std::move(next);
    };
    add(table.sync("set_power_plan", {"guid"}, [p](std::string guid) { return set_power_plan(p->runner(), guid); }));
    add(table.sync("create_orvane_pro_plan", [p] {
        // The plan functions take PowerContext by non-const reference, which a temporary cannot
        // bind to, hence the named local.
        auto context = p->context();
        return create_orvane_pro_plan(context);
    }));
    add(table.sync("enable_ultimate_performance", [p] {
        auto context = p->context();
        return enable_ultimate_performance(context);
    }));
    add(table.sync("unpark_cores_command", [p] { return unpark_cores(p->runner()); }));
    add(table.sync("get_advanced_power_settings",
                   [p] { return RawJson{advanced_power_settings_json(get_advanced_power_settings(p->runner()))}; }));
    add(table.sync("set_advanced_power_setting", {"sub", "set", "value"},
                   [p](std::string sub, std::string set, std::uint32_t value) {
                       // Both strings are owned by the handler and passed on as views, which stay
                       // valid until this synchronous call returns.
                       return set_advanced_power_setting(p->runner(), sub, set, value);
                   }));
    add(table.sync("get_hybrid_power_settings",
                   [p] { return RawJson{hybrid_power_settings_json(get_hybrid_power_settings(p->runner()))}; }));
    add(table.sync("set_hybrid_policy", {"policy"},
                   [p](std::uint32_t policy) { return set_hybrid_policy(p->runner(), policy); }));
    // Takes the whole context because the switches are spread over both places: hibernate and
    // hybrid sleep are set through the process runner, the other three through the registry.
    add(table.sync("get_startup_settings", [p] {
        auto context = p->context();
        return RawJson{startup_settings_json(get_startup_settings(context))};
    }));
    add(table.sync("set_fast_startup", {"enabled"}, [p](bool on) { return set_fast_startup(p->registry(), on); }));
    add(table.sync("set_hibernate", {"enabled"}, [p](bool on) { return set_hibernate(p->runner(), on); }));
    add(table.sync("set_hybrid_sleep", {"enabled"}, [p](bool on) { return set_hybrid_sleep(p->runner(), on); }));
    add(table.sync("set_clear_pagefile_on_shutdown", {"enabled"},
                   [p](bool on) { return set_clear_pagefile_on_shutdown(p->registry(), on); }));
    add(table.sync("set_numlock_on_startup", {"enabled"},
                   [p](bool on) { return set_numlock_on_startup(p->registry(), on); }));
    return added;
}

}  // namespace od::tweaks
