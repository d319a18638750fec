/*
 * Binds command names to the tweak, boost and system functions, and supplies the services they
 * work on. One immutable SystemCommandServices is shared by the handlers, each holding a
 * shared_ptr to it, so it lives as long as the table keeps any of them. Handlers that need a
 * context build a fresh one per call from that shared object. Registration results are gathered
 * first and checked at the end.
 */
#include "tweaks/system_commands.h"

#include <utility>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tweaks/boost.h"
#include "tweaks/gaming_mode.h"
#include "tweaks/system_actions.h"
#include "tweaks/system_drive.h"
#include "tweaks/windowed_games.h"

namespace od::tweaks {
namespace {

using Shared = std::shared_ptr<const SystemCommandServices>;

// The context borrows the registry, runner and environment by reference, and its callback holds
// raw pointers. It must therefore not outlive the services behind s; the handlers below ensure
// this by building it inside the call while they hold s.
TweakContext tweak_context(const Shared& s) {
    NvapiLoader* loader = s->base.nvapi;
    platform::Registry* registry = s->base.registry.get();
    return TweakContext{*s->base.registry, *s->base.processes, *s->base.environment,
                        [loader, registry](bool enable) {
                            // The loader is dereferenced when the callback runs, not when the
                            // context is built.
                            return apply_nvidia_refresh_rate(NvidiaContext{*loader, *registry}, enable);
                        },
                        s->drive_is_ssd};
}

GamingModeContext gaming_context(const Shared& s) { return GamingModeContext{tweak_context(s), s->run_member}; }

StatusContext status_context(const Shared& s) {
    NvapiLoader* loader = s->base.nvapi;
    platform::Registry* registry = s->base.registry.get();
    StatusSources sources;
    sources.nvidia_refresh = [loader, registry] {
        return get_nvidia_refresh_status(NvidiaContext{*loader, *registry});
    };
    sources.drive_is_ssd = s->drive_is_ssd;
    sources.windowed_games_on = s->windowed_games_on;
    // A services object without its own hosts_file falls back to the real system file, so this
    // source is always set.
    sources.hosts_file = s->hosts_file ? s->hosts_file : read_system_hosts_file;
    return StatusContext{*s->base.registry, *s->base.processes, *s->base.environment, std::move(sources)};
}

}  // namespace

// The two probes capture shared_ptr copies rather than references to the local services object, so
// they stay valid after it is returned and moved, and keep the runner and registry alive
// themselves.
SystemCommandServices system_command_services() {
    SystemCommandServices services;
    services.base = system_optimizer_services();
    std::shared_ptr<platform::ProcessRunner> processes = services.base.processes;
    services.drive_is_ssd = [processes] { return system_drive_is_ssd(*processes); };
    std::shared_ptr<platform::Registry> registry = services.base.registry;
    services.windowed_games_on = [registry] {
        return read_windowed_games_state(read_directx_global_settings(*registry));
    };
    return services;
}

commands::Added register_system_commands(commands::CommandTable& table) {
    return register_system_commands(table, system_command_services());
}

commands::Added register_system_commands(commands::CommandTable& table, SystemCommandServices services) {
    // From here on services is moved from; everything below must go through s.
    const Shared s = std::make_shared<const SystemCommandServices>(std::move(services));
    // This raw pointer does not own the runner. The lambdas that use it also capture s, even where
    // their body never names it: dropping that capture would let the runner be destroyed while a
    // handler still points to it.
    platform::ProcessRunner* processes = s->base.processes.get();

    std::vector<commands::Added> added;
    added.push_back(table.job("get_optimizations_status", [s] { return get_optimizations_status(status_context(s)); }));
    added.push_back(table.in_task("set_gaming_mode", {"enable"},
                                  [s](bool enable) { return set_gaming_mode(gaming_context(s), enable); }));
    added.push_back(
        table.in_task("reset_all_optimizations", [s] { return reset_all_optimizations(gaming_context(s)); }));
    added.push_back(table.job("network_fix_command", [s] {
        reset_network_stack(*s->base.processes);
        return records::StatusMessage{true, "Network stack reset successfully"};
    }));
    added.push_back(table.job("clear_ram_command", [s] { return clear_ram(*s->base.processes); }));
    added.push_back(table.job("realtime_boost_enable", [s] { return realtime_boost_enable(*s->base.processes); }));
    added.push_back(table.job("realtime_boost_disable", [s] { return realtime_boost_disable(*s->base.processes); }));

    added.push_back(table.sync("restart_system", [s, processes] { return restart_system(*processes); }));
    added.push_back(table.sync("shutdown_system", [s, processes] { return shutdown_system(*processes); }));
    // Unlike the other restarts this one waits for shutdown.exe, so the call can last up to
    // kToolTimeLimit.
    added.push_back(table.sync("restart_to_bios", [s, processes] { return restart_to_bios(*processes); }));
    added.push_back(table.sync("restart_safe_mode", [s, processes] { return restart_safe_mode(*processes); }));
    added.push_back(table.sync("open_startup_impact", [s, processes] { return open_startup_impact(*processes); }));
    added.push_back(table.sync("open_service_manager", [s, processes] { open_service_manager(*processes); }));
    added.push_back(table.sync("open_network_settings", [s, processes] { open_network_settings(*processes); }));
    added.push_back(
        table.sync("get_trim_status", [s, processes] { return get_trim_status(*processes, s->drive_is_ssd); }));

    // The first failure in registration order is returned. By then the remaining commands have
    // been offered to the table too, so an error does not mean that nothing was registered.
    for (auto& one : added) {
        if (!one) return one;
    }
    return {};
}

}  // namespace od::tweaks
