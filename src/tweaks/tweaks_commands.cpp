/*
 * Binds the command names that pages send to the feature functions that do the work. Each register
 * function moves its services into one shared, constant block that the handlers capture, so the
 * block lives as long as the table keeps a handler. The overloads without services fill that block
 * with this machine's own facilities. A handler turns its arguments into typed values, builds a
 * short-lived context over the shared services where the feature needs one, and returns the
 * feature's result. Registering can fail, and the caller gets the first failure.
 */
#include "tweaks/tweaks_commands.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "commands/table.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/registry.h"
#include "tweaks/boost.h"
#include "tweaks/gaming_mode.h"
#include "tweaks/optimization_status.h"
#include "tweaks/power.h"
#include "tweaks/services.h"
#include "tweaks/smart_mode.h"
#include "tweaks/system_actions.h"
#include "tweaks/system_drive.h"
#include "tweaks/windowed_games.h"

namespace od::commands {

// The level also arrives as {"low": null}, the other form the records layer reads an
// enumeration in; any other kind of value is refused as not a "string or map".
std::expected<tweaks::Priority, std::string> take_priority_arg(const ArgSource& source, std::string_view key) {
    // The source's own refusal is returned first, so it reaches the page as it stands and not as a
    // missing key or a wrong value.
    if (auto refused = source.unreadable(key)) return std::unexpected(std::move(*refused));
    const json::Value* value = source.find(key);
    if (!value) return std::unexpected(source.missing_key(key));
    auto level = json::from_value<tweaks::Priority>(*value);
    // The conversion sees only the value, so its error goes back through the source together with
    // the key.
    if (!level) return std::unexpected(source.error(key, level.error()));
    return *level;
}

// Lets a handler declare a Priority parameter, as process_priority_set does. It has to stand
// before that registration, because a specialisation must be declared before its first use.
template <>
struct ArgReader<tweaks::Priority> {
    static std::expected<tweaks::Priority, std::string> read(const ArgSource& source, std::string_view key) {
        return take_priority_arg(source, key);
    }
};

}  // namespace od::commands

namespace od::tweaks {
namespace {

// The result borrows from the services: the refresh-rate callback holds raw pointers. The services
// must therefore outlive the context, which the handlers ensure by holding the shared block while
// they run.
TweakContext tweak_context(const OptimizerServices& services, std::function<bool()> drive_is_ssd) {
    // Copied to locals so that the callback captures the two pointers themselves and not the
    // reference parameter.
    NvapiLoader* loader = services.nvapi;
    platform::Registry* registry = services.registry.get();
    return TweakContext{*services.registry, *services.processes, *services.environment,
                        [loader, registry](bool enable) {
                            // The NVIDIA context is put together only when a tweak calls this, so
                            // building a tweak context does not touch the loader.
                            return apply_nvidia_refresh_rate(NvidiaContext{*loader, *registry}, enable);
                        },
                        std::move(drive_is_ssd)};
}

// The catalogue and smart mode probe the drive on first need.
TweakContext tweak_context(const OptimizerServices& services) {
    // The answer is kept for the whole process, not for each runner: the first call runs the
    // probe, and later calls get the stored answer whichever runner they pass.
    platform::ProcessRunner* processes = services.processes.get();
    return tweak_context(services, [processes] { return system_drive_is_ssd(*processes); });
}

}  // namespace

// ---- The optimisation catalogue, smart mode, services and DNS -----------------------------------

OptimizerServices system_optimizer_services() {
    // The nvapi member is not set here and keeps its default, the process-wide system loader.
    OptimizerServices services;
    services.registry = platform::default_registry();
    services.processes = platform::make_system_tool_runner();
    services.environment = platform::default_environment();
    return services;
}

commands::Added register_optimizer_commands(commands::CommandTable& table) {
    return register_optimizer_commands(table, system_optimizer_services());
}

commands::Added register_optimizer_commands(commands::CommandTable& table, OptimizerServices services) {
    auto shared = std::make_shared<const OptimizerServices>(std::move(services));

    // The keys pair with the lambda's parameters by position, so the two lists must change
    // together.
    auto added = table.job("apply_optimization", {"category", "id", "active"},
                           [shared](std::string category, std::string id, bool active) {
                               return apply_optimization(tweak_context(*shared), category, id, active);
                           });
    if (!added) return added;

    // Either size may be absent. It then arrives as an empty optional, and set_pagefile_size
    // decides what that means.
    return table.in_task("set_pagefile_size", {"minMb", "maxMb"},
                         [shared](std::optional<std::uint32_t> min_mb, std::optional<std::uint32_t> max_mb) {
                             return set_pagefile_size(tweak_context(*shared), min_mb, max_mb);
                         });
}

commands::Added register_smart_mode_commands(commands::CommandTable& table) {
    return register_smart_mode_commands(table, system_optimizer_services());
}

commands::Added register_smart_mode_commands(commands::CommandTable& table, OptimizerServices services) {
    auto shared = std::make_shared<const OptimizerServices>(std::move(services));

    // Registration stops at the first failure. Commands added before it are not taken back here.
    auto added = table.sync("apply_smart_tweak", {"tweakId"},
                            [shared](std::string id) { return apply_smart_tweak(tweak_context(*shared), id); });
    if (!added) return added;
    added = table.sync("set_smart_tweak_state", {"tweakId", "active"}, [shared](std::string id, bool active) {
        return set_smart_tweak_state(tweak_context(*shared), id, active);
    });
    if (!added) return added;
    // Gets the registry and the runner directly, since it uses neither the drive probe nor NVAPI.
    added = table.sync("manage_service", {"serviceId", "action", "startupType"},
                       [shared](std::string name, std::string action, std::optional<std::string> start_type) {
                           return manage_service(*shared->registry, *shared->processes, name, action, start_type);
                       });
    if (!added) return added;
    return table.sync("flush_dns", [shared] { return flush_dns(*shared->processes); });
}

// ---- Power --------------------------------------------------------------------------------------

namespace {

// Joins the services with the plan lock so that one shared pointer serves every power handler. The
// const accessors can still return mutable references, because a constant shared_ptr does not make
// its target constant.
struct PowerServices {
    OptimizerServices services;
    PoisonMutex<>* plan_lock;

    platform::ProcessRunner& runner() const { return *services.processes; }
    platform::Registry& registry() const { return *services.registry; }
    // The lock is handed over untaken; locking it is left to the function that receives the
    // context.
    PowerContext context() const { return PowerContext{*services.processes, *services.registry, *plan_lock}; }
};

}  // namespace

commands::Added register_power_commands(commands::CommandTable& table) {
    return register_power_commands(table, system_optimizer_services());
}

commands::Added register_power_commands(commands::CommandTable& table, OptimizerServices services,
                                        PoisonMutex<>* plan_lock) {
    // A null lock means the process's own, so tables registered without one share it. A lock that
    // is given is kept only as a pointer and must outlive the table.
    auto p = std::make_shared<const PowerServices>(
        PowerServices{std::move(services), plan_lock ? plan_lock : &process_plan_lock()});
    using commands::RawJson;

    // The feature module writes the JSON text itself, and RawJson marks it as finished JSON and
    // not as a string to encode.
    commands::Added added =
        table.sync("get_power_plans", [p] { return RawJson{power_plans_json(get_power_plans(p->runner()))}; });
    // Keeps the first failure only. The argument is evaluated before the call, so later commands
    // are still registered after one fails: if set_power_plan and set_hibernate were both refused,
    // all the others would be tried and the error of set_power_plan returned.
    const auto add = [&](commands::Added next) {
        if (added) added = std::move(next);
    };
    add(table.sync("set_power_plan", {"guid"}, [p](std::string guid) { return set_power_plan(p->runner(), guid); }));
    // This command, enable_ultimate_performance and get_startup_settings get the full context with
    // the plan lock; the other power commands get just the runner or the registry.
    add(table.sync("create_orvane_pro_plan", [p] {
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
                       return set_advanced_power_setting(p->runner(), sub, set, value);
                   }));
    add(table.sync("get_hybrid_power_settings",
                   [p] { return RawJson{hybrid_power_settings_json(get_hybrid_power_settings(p->runner()))}; }));
    add(table.sync("set_hybrid_policy", {"policy"},
                   [p](std::uint32_t policy) { return set_hybrid_policy(p->runner(), policy); }));
    add(table.sync("get_startup_settings", [p] {
        auto context = p->context();
        return RawJson{startup_settings_json(get_startup_settings(context))};
    }));
    // The switches differ in what they work through: fast startup, page file clearing and Num Lock
    // get the registry, while hibernation and hybrid sleep get the process runner.
    add(table.sync("set_fast_startup", {"enabled"}, [p](bool on) { return set_fast_startup(p->registry(), on); }));
    add(table.sync("set_hibernate", {"enabled"}, [p](bool on) { return set_hibernate(p->runner(), on); }));
    add(table.sync("set_hybrid_sleep", {"enabled"}, [p](bool on) { return set_hybrid_sleep(p->runner(), on); }));
    add(table.sync("set_clear_pagefile_on_shutdown", {"enabled"},
                   [p](bool on) { return set_clear_pagefile_on_shutdown(p->registry(), on); }));
    add(table.sync("set_numlock_on_startup", {"enabled"},
                   [p](bool on) { return set_numlock_on_startup(p->registry(), on); }));
    return added;
}

// ---- Process priorities -------------------------------------------------------------------------

PriorityServices system_priority_services() {
    // Here processes is a list of running processes, not the tool runner of OptimizerServices. The
    // lock keeps its default, the process-wide one.
    PriorityServices services;
    services.registry = platform::default_registry();
    services.processes = platform::default_process_list();
    services.environment = platform::default_environment();
    return services;
}

commands::Added register_priority_commands(commands::CommandTable& table) {
    return register_priority_commands(table, system_priority_services());
}

commands::Added register_priority_commands(commands::CommandTable& table, PriorityServices services) {
    auto shared = std::make_shared<const PriorityServices>(std::move(services));
    // Holds its own shared pointer, so a handler that copies this lambda keeps the services alive.
    // Each call makes a fresh context.
    const auto context = [shared] {
        return PriorityContext{*shared->registry, *shared->processes, *shared->environment};
    };

    auto added = table.job("process_priority_list", [context] { return process_priority_list(context()); });
    if (!added) return added;

    // The pid travels with the creation time because Windows reuses pids: by the time the page's
    // request arrives, the number alone could name another process.
    added = table.job("process_priority_set", {"pid", "createdAt", "priority", "persistent"},
                      [context, shared](std::uint32_t pid, std::string createdAt, Priority priority, bool persistent) {
                          return set_process_priority(context(), *shared->lock, pid, createdAt, priority, persistent);
                      });
    if (!added) return added;

    // Gets the same lock object as process_priority_set, while the list command gets none.
    return table.job("process_priority_restore", {"executable"}, [context, shared](std::string executable) {
        return process_priority_restore(context(), *shared->lock, executable);
    });
}

// ---- Status, gaming mode, boost, repairs, reset and system actions ------------------------------

namespace {

using Shared = std::shared_ptr<const SystemCommandServices>;

// The drive check comes from the services and not from the process-wide probe, so a replacement
// given at registration is used. It and run_member are passed on even when unset.
GamingModeContext gaming_context(const Shared& s) {
    return GamingModeContext{tweak_context(s->base, s->drive_is_ssd), s->run_member, nullptr, nullptr};
}

// The NVIDIA reader holds raw pointers, so the caller must keep its shared pointer for as long as
// the context is used.
StatusContext status_context(const Shared& s) {
    NvapiLoader* loader = s->base.nvapi;
    platform::Registry* registry = s->base.registry.get();
    StatusSources sources;
    sources.nvidia_refresh = [loader, registry] {
        return get_nvidia_refresh_status(NvidiaContext{*loader, *registry});
    };
    sources.drive_is_ssd = s->drive_is_ssd;
    sources.windowed_games_on = s->windowed_games_on;
    // The one reader that gets its fallback here; drive_is_ssd and windowed_games_on are handed on
    // unset if they are unset.
    sources.hosts_file = s->hosts_file ? s->hosts_file : read_system_hosts_file;
    return StatusContext{*s->base.registry, *s->base.processes, *s->base.environment, std::move(sources)};
}

}  // namespace

// The readers capture shared pointers by value, so they stay valid however the returned struct is
// moved or copied. The hosts_file and run_member members stay unset, which selects their defaults.
SystemCommandServices system_command_services() {
    SystemCommandServices services;
    services.base = system_optimizer_services();
    std::shared_ptr<platform::ProcessRunner> processes = services.base.processes;
    services.drive_is_ssd = [processes] { return system_drive_is_ssd(*processes); };
    std::shared_ptr<platform::Registry> registry = services.base.registry;
    // Reads the registry on every call, so a changed setting shows at once, unlike the drive
    // answer, which is kept.
    services.windowed_games_on = [registry] {
        return read_windowed_games_state(read_directx_global_settings(*registry));
    };
    return services;
}

commands::Added register_system_commands(commands::CommandTable& table) {
    return register_system_commands(table, system_command_services());
}

commands::Added register_system_commands(commands::CommandTable& table, SystemCommandServices services) {
    const Shared s = std::make_shared<const SystemCommandServices>(std::move(services));
    platform::ProcessRunner* processes = s->base.processes.get();

    // Every command is registered before any result is looked at, so one failure does not keep the
    // later commands out of the table.
    std::vector<commands::Added> added;
    added.push_back(table.job("get_optimizations_status", [s] { return get_optimizations_status(status_context(s)); }));
    added.push_back(table.in_task("set_gaming_mode", {"enable"},
                                  [s](bool enable) { return set_gaming_mode(gaming_context(s), enable); }));
    added.push_back(
        table.in_task("reset_all_optimizations", [s] { return reset_all_optimizations(gaming_context(s)); }));
    added.push_back(table.job("network_fix_command", [s] { return reset_network_stack(*s->base.processes); }));
    added.push_back(table.job("clear_ram_command", [s] { return clear_ram(*s->base.processes); }));
    added.push_back(table.job("realtime_boost_enable", [s] { return realtime_boost_enable(*s->base.processes); }));
    added.push_back(table.job("realtime_boost_disable", [s] { return realtime_boost_disable(*s->base.processes); }));

    // The raw runner pointer is valid only while the shared block lives. That is why these
    // handlers capture s as well, even where their bodies do not use it.
    added.push_back(table.sync("restart_system", [s, processes] { return restart_system(*processes); }));
    added.push_back(table.sync("shutdown_system", [s, processes] { return shutdown_system(*processes); }));
    added.push_back(table.sync("restart_to_bios", [s, processes] { return restart_to_bios(*processes); }));
    added.push_back(table.sync("restart_safe_mode", [s, processes] { return restart_safe_mode(*processes); }));
    added.push_back(table.sync("open_startup_impact", [s, processes] { return open_startup_impact(*processes); }));
    // The body returns nothing, so the page gets null whether or not the window opened. The same
    // holds for open_network_settings.
    added.push_back(table.sync("open_service_manager", [s, processes] { open_service_manager(*processes); }));
    added.push_back(table.sync("open_network_settings", [s, processes] { open_network_settings(*processes); }));
    // With this machine's services, the drive check may have to wait for the PowerShell probe if
    // nothing has asked for it before.
    added.push_back(
        table.sync("get_trim_status", [s, processes] { return get_trim_status(*processes, s->drive_is_ssd); }));

    // Returns the earliest failure in order of registration; further ones are dropped.
    for (auto& one : added) {
        if (!one) return one;
    }
    return {};
}

}  // namespace od::tweaks
