// The hardware subsystem's page commands that belong to its feature modules (processor topology,
// graphics, scores for games, the system fingerprint); the sensor, live-statistics and overlay
// commands have their own files. Each body only calls its module.

#include <memory>

#include "hardware/benchmark.h"
#include "hardware/cpu_topology.h"
#include "hardware/gpu.h"
#include "hardware/hardware_readers.h"
#include "hardware/system_fingerprint.h"
#include "platform/cpu_topology.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace od::hardware {

commands::Added register_cpu_topology_commands(commands::CommandTable& table,
                                               std::shared_ptr<platform::CpuTopology> cpu) {
    return table.sync("get_cpu_topology",
                      [cpu = std::move(cpu)] { return cpu_topology_reply(summarize_cpu_topology(*cpu)); });
}

commands::Added register_cpu_topology_commands(commands::CommandTable& table) {
    return register_cpu_topology_commands(table,
                                          std::shared_ptr<platform::CpuTopology>(platform::default_cpu_topology()));
}

commands::Added register_gpu_commands(commands::CommandTable& table, std::shared_ptr<platform::NvmlLoader> loader) {
    return table.sync("check_gpu_available", [loader = std::move(loader)] { return check_gpu_available(*loader); });
}

commands::Added register_gpu_commands(commands::CommandTable& table) {
    return register_gpu_commands(table, program_nvml_loader());
}

commands::Added register_benchmark_commands(commands::CommandTable& table) {
    return table.job("get_hardware_scores", {"appHandle", "gpuName", "cpuName", "ramGb"},
                     [](commands::AppRef app, std::string gpu_name, std::string cpu_name, std::string ram_gb) {
                         return run_hardware_check(*app, gpu_name, cpu_name, ram_gb);
                     });
}

commands::Added register_fingerprint_commands(commands::CommandTable& table,
                                              std::shared_ptr<platform::ProcessRunner> processes,
                                              std::shared_ptr<const platform::Environment> env,
                                              std::chrono::milliseconds child_limit) {
    return table.job("get_system_fingerprint",
                     [processes, env, child_limit] { return read_system_fingerprint(*processes, *env, child_limit); });
}

commands::Added register_fingerprint_commands(commands::CommandTable& table) {
    return register_fingerprint_commands(
        table, std::shared_ptr<platform::ProcessRunner>(platform::make_system_tool_runner()),
        std::shared_ptr<const platform::Environment>(platform::default_environment()), kChildTimeLimit);
}

}  // namespace od::hardware
