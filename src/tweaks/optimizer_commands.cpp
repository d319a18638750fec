/*
 * Registers the optimizer and smart-mode commands in a CommandTable and connects each one to the
 * function that does its work. The services are moved into one shared object that the handlers
 * capture, and a context of references is built from it for each call that needs one. The
 * overloads without a services argument use this machine's own services. Registration stops at the
 * first command the table refuses and returns that result.
 */
#include "tweaks/optimizer_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tweaks/optimizer.h"
#include "tweaks/services.h"
#include "tweaks/smart_mode.h"
#include "tweaks/system_drive.h"

namespace od::tweaks {
namespace {

// The context only borrows from services, so the caller has to keep them alive while it is in use;
// the handlers do so through their captured shared pointer. The two callbacks capture plain
// pointers by value, so they do not depend on this function's locals after it returns.
TweakContext context_of(const OptimizerServices& services) {
    NvapiLoader* loader = services.nvapi;
    platform::Registry* registry = services.registry.get();
    platform::ProcessRunner* processes = services.processes.get();
    return TweakContext{*services.registry, *services.processes, *services.environment,
                        [loader, registry](bool enable) {
                            return apply_nvidia_refresh_rate(NvidiaContext{*loader, *registry}, enable);
                        },
                        [processes] { return system_drive_is_ssd(*processes); }};
}

}  // namespace

// The nvapi member is left at its default, the system loader.
OptimizerServices system_optimizer_services() {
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
    // One const object serves both handlers, and their captures keep it alive after this function
    // has returned.
    auto shared = std::make_shared<const OptimizerServices>(std::move(services));

    auto added = table.job("apply_optimization", {"category", "id", "active"},
                           [shared](std::string category, std::string id, bool active) {
                               return apply_optimization(context_of(*shared), category, id, active);
                           });
    if (!added) return added;

    return table.in_task("set_pagefile_size", {"minMb", "maxMb"},
                         [shared](std::optional<std::uint32_t> min_mb, std::optional<std::uint32_t> max_mb) {
                             return set_pagefile_size(context_of(*shared), min_mb, max_mb);
                         });
}

commands::Added register_smart_mode_commands(commands::CommandTable& table) {
    return register_smart_mode_commands(table, system_optimizer_services());
}

commands::Added register_smart_mode_commands(commands::CommandTable& table, OptimizerServices services) {
    auto shared = std::make_shared<const OptimizerServices>(std::move(services));

    auto added = table.sync("apply_smart_tweak", {"tweakId"},
                            [shared](std::string id) { return apply_smart_tweak(context_of(*shared), id); });
    if (!added) return added;
    added = table.sync("set_smart_tweak_state", {"tweakId", "active"}, [shared](std::string id, bool active) {
        return set_smart_tweak_state(context_of(*shared), id, active);
    });
    if (!added) return added;
    added = table.sync("manage_service", {"serviceId", "action", "startupType"},
                       [shared](std::string name, std::string action, std::optional<std::string> start_type) {
                           // This handler needs only the registry and the process runner, so it
                           // builds no TweakContext.
                           return manage_service(*shared->registry, *shared->processes, name, action, start_type);
                       });
    if (!added) return added;
    return table.sync("flush_dns", [shared] { return flush_dns(*shared->processes); });
}

}  // namespace od::tweaks
