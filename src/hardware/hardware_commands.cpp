// Every page command of the hardware subsystem. Each body only calls its feature module.

#include "hardware/hardware_commands.h"

#include <utility>

#include "commands/table.h"
#include "hardware/benchmark.h"
#include "hardware/cpu_topology.h"
#include "hardware/gpu.h"
#include "hardware/hardware_readers.h"
#include "hardware/kelvix.h"
#include "hardware/overlay_records.h"
#include "hardware/system_fingerprint.h"
#include "platform/cpu_topology.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace od::hardware {

// ---- The sensor sidecar -------------------------------------------------------------------------

commands::Added register_sensor_commands(commands::CommandTable& table, std::shared_ptr<SensorStore> store) {
    // The handler takes over the shared pointer, so the store lives at least as long as the
    // handler. The status is read at each call, not at registration.
    return table.in_task("get_sensor_backends", [store = std::move(store)] { return store->status(); });
}

commands::Added register_sensor_commands(commands::CommandTable& table) {
    return register_sensor_commands(table, sensor_store());
}

// ---- Processor topology, graphics, scores for games, the system fingerprint ---------------------

commands::Added register_cpu_topology_commands(commands::CommandTable& table,
                                               std::shared_ptr<platform::CpuTopology> cpu) {
    // Nothing is kept between calls: each one reads the core records again and, where the hybrid
    // leaf is offered, starts a new probe thread. As the command is synchronous, its caller waits
    // until that thread is joined.
    return table.sync("get_cpu_topology",
                      [cpu = std::move(cpu)] { return cpu_topology_reply(summarize_cpu_topology(*cpu)); });
}

commands::Added register_cpu_topology_commands(commands::CommandTable& table) {
    // The facility is obtained once, at registration, and the handler reuses it for every call.
    return register_cpu_topology_commands(table,
                                          std::shared_ptr<platform::CpuTopology>(platform::default_cpu_topology()));
}

commands::Added register_gpu_commands(commands::CommandTable& table, std::shared_ptr<platform::NvmlLoader> loader) {
    // Only the loader is kept. Each call opens a session of its own, so the answer follows the
    // state at that moment and not the one at registration.
    return table.sync("check_gpu_available", [loader = std::move(loader)] { return check_gpu_available(*loader); });
}

commands::Added register_gpu_commands(commands::CommandTable& table) {
    // The statistics commands use this same loader.
    return register_gpu_commands(table, program_nvml_loader());
}

commands::Added register_benchmark_commands(commands::CommandTable& table) {
    // The names stand in the order of the handler's parameters, so both lists have to change
    // together. The page sends only the last three; appHandle stands for the application itself.
    // The memory size arrives as text and is passed on as text.
    return table.job("get_hardware_scores", {"appHandle", "gpuName", "cpuName", "ramGb"},
                     [](commands::AppRef app, std::string gpu_name, std::string cpu_name, std::string ram_gb) {
                         return run_hardware_check(*app, gpu_name, cpu_name, ram_gb);
                     });
}

commands::Added register_fingerprint_commands(commands::CommandTable& table,
                                              std::shared_ptr<platform::ProcessRunner> processes,
                                              std::shared_ptr<const platform::Environment> env,
                                              std::shared_ptr<const platform::Clock> clock,
                                              std::chrono::milliseconds limit) {
    // The job can run long after this function has returned, so the handler holds its own shared
    // references and a copy of the limit, not references to the parameters.
    return table.job("get_system_fingerprint", [processes, env, clock, limit] {
        return read_system_fingerprint(*processes, *env, *clock, limit);
    });
}

commands::Added register_fingerprint_commands(commands::CommandTable& table) {
    // Binds this machine's tool runner, environment and clock once. Tests can pass replacements
    // and a shorter limit to the overload above.
    return register_fingerprint_commands(
        table, std::shared_ptr<platform::ProcessRunner>(platform::make_system_tool_runner()),
        std::shared_ptr<const platform::Environment>(platform::default_environment()),
        std::shared_ptr<const platform::Clock>(platform::default_clock()), kFingerprintTimeLimit);
}

// ---- Live statistics ----------------------------------------------------------------------------

commands::Added register_stats_commands(commands::CommandTable& table, StatsServices services) {
    // All handlers below share this one constant copy. It owns its services except slot, a plain
    // pointer whose target has to outlive the handlers. They use slot, nvml, registry and files
    // without a null check, so each must be set before registration.
    auto s = std::make_shared<const StatsServices>(std::move(services));
    // The whole list is built before the loop looks at its first result, so one failed
    // registration does not keep the later ones from being tried. The loop then returns the first
    // failure in list order.
    for (auto added : {
             table.job("get_all_stats",
                       [s]() -> std::expected<commands::RawJson, std::string> {
                           // A failed collection rejects the command with its error text. The
                           // system and network commands below do the same, while get_gpu_stats
                           // turns a failure into a record.
                           auto all = read_all_stats(*s->slot);
                           if (!all) return std::unexpected(all.error());
                           return commands::RawJson{all_stats_json(*all)};
                       }),
             table.job("get_system_stats",
                       [s]() -> std::expected<commands::RawJson, std::string> {
                           // Collects through the same slot as get_all_stats, so asking for one
                           // part is no cheaper than asking for all of them.
                           auto system = read_system_stats(*s->slot);
                           if (!system) return std::unexpected(system.error());
                           return commands::RawJson{system_stats_json(*system)};
                       }),
             table.job("get_network_stats",
                       [s]() -> std::expected<commands::RawJson, std::string> {
                           auto network = read_network_stats(*s->slot);
                           if (!network) return std::unexpected(network.error());
                           return commands::RawJson{network_stats_json(*network)};
                       }),
             table.task("get_gpu_stats",
                        [s]() -> commands::Task<commands::RawJson> {
                            // The closure has its own reference to the services, which keeps them
                            // alive while the blocking job runs. The task itself is suspended
                            // meanwhile.
                            auto work = [s] { return read_gpu_stats(*s->slot, *s->nvml, s->gpu); };
                            auto result = co_await commands::blocking(work);
                            // A job that failed outright is read again here, never rejected.
                            GpuStats stats = result ? std::move(*result) : fresh_gpu_stats(*s->nvml, s->gpu);
                            co_return commands::RawJson{gpu_stats_json(stats)};
                        }),
             table.job("get_extended_sensor_data",
                       [s] { return commands::RawJson{extended_sensor_json(extended_sensor_data(s->sensors()))}; }),
             table.in_task(
                 "get_pawnio_status",
                 [s] { return commands::RawJson{pawnio_status_json(pawnio_status(*s->registry, *s->files))}; }),
         }) {
        // By now every command has been tried, so those that succeeded stay registered even when
        // this returns a failure.
        if (!added) return added;
    }
    return {};
}

commands::Added register_stats_commands(commands::CommandTable& table) {
    StatsServices services;
    // Takes the address of the program's single state, so all statistics commands work on the same
    // object.
    services.slot = &system_state();
    services.nvml = program_nvml_loader();
    services.gpu = program_gpu_sources();
    // Wrapped in a function so that each call fetches the latest readings. Calling it here would
    // fix the readings at registration time.
    services.sensors = [] { return latest_sensor_snapshot(); };
    services.registry = std::shared_ptr<platform::Registry>(platform::default_registry());
    services.files = std::shared_ptr<platform::FileMetadataSource>(platform::default_file_metadata());
    // services is moved from here on, so every field has to be filled in above this line.
    return register_stats_commands(table, std::move(services));
}

// ---- The performance overlay --------------------------------------------------------------------

commands::Added register_overlay_commands(commands::CommandTable& table) {
    return table.sync("performance_overlay_snapshot", {"window"},
                      [](commands::CallingWindow window) -> std::expected<commands::RawJson, std::string> {
                          // The label comes from the window that made the call and not from an
                          // argument of the page, so a page cannot name another window to get the
                          // snapshot. A refusal comes back as the error text.
                          auto reply = overlay_snapshot_reply(window->label(), overlay_snapshot_store());
                          if (!reply) return std::unexpected(reply.error());
                          return commands::RawJson{std::move(*reply)};
                      });
}

}  // namespace od::hardware
