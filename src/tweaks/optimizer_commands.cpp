#include "tweaks/optimizer_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tweaks/optimizer.h"

namespace od::tweaks {
namespace {

TweakContext context_of(const OptimizerServices& services) {
    NvapiLoader* loader = services.nvapi;
    platform::Registry* registry = services.registry.get();
    return TweakContext{*services.registry, *services.processes, *services.environment,
                        [loader, registry](bool enable) {
                            return apply_nvidia_refresh_rate(NvidiaContext{*loader, *registry}, enable);
                        }};
}

}  // namespace

OptimizerServices system_optimizer_services() {
    platform::ProcessRunnerConfig config;
    config.tools_dir = platform::tools_dir_from_environment();
    OptimizerServices services;
    services.registry = platform::default_registry();
    services.processes = platform::make_process_runner(std::move(config));
    services.environment = platform::default_environment();
    return services;
}

commands::Added register_optimizer_commands(commands::CommandTable& table) {
    return register_optimizer_commands(table, system_optimizer_services());
}

commands::Added register_optimizer_commands(commands::CommandTable& table, OptimizerServices services) {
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

}  // namespace od::tweaks
