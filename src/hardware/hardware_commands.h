#pragma once
// Every page command of the hardware subsystem. Each body only calls its feature module.
//   get_sensor_backends {}       runs inside its task; SensorServiceStatus {ring0, ring0_active,
//                                nvml_active, elevated, streaming, last_update_ms, respawns}
//   get_cpu_topology {}          synchronous; the processor summary
//   check_gpu_available {}       synchronous; whether NVML can be initialised now
//   get_hardware_scores {gpuName, cpuName, ramGb}  one blocking job; the scores for games
//   get_system_fingerprint {}    one blocking job; the machine's description
//   get_all_stats {}             one blocking job; AllStats {system, gpu, network, timestamp}
//   get_system_stats {}          the same collection; its SystemStats
//   get_network_stats {}         the same collection; its NetworkStats
//   get_gpu_stats {}             the same collection; its GpuStats. Never rejected: a failed
//                                collection, or a failed job, is read again on a fresh NVML
//                                session
//   get_extended_sensor_data {}  one blocking job; the sidecar's board sensors
//   get_pawnio_status {}         inside its task; whether the register driver is installed
//   performance_overlay_snapshot {}  synchronous; the last published snapshot, for the overlay
//                                window only
//
// The four statistics commands share one SystemState (hardware/system_state.h), so every call
// collects everything and calls that arrive together run one after the other.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "commands/table_fwd.h"
#include "hardware/system_state.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace od::platform {
class Environment;
}  // namespace od::platform

namespace od::hardware {

class SensorStore;

// Answers from the given store (tests), or from the program's store.
commands::Added register_sensor_commands(commands::CommandTable& table, std::shared_ptr<SensorStore> store);
commands::Added register_sensor_commands(commands::CommandTable& table);

// Answers from the given processor facility (tests), or from this machine's.
commands::Added register_cpu_topology_commands(commands::CommandTable& table,
                                               std::shared_ptr<platform::CpuTopology> cpu);
commands::Added register_cpu_topology_commands(commands::CommandTable& table);

// Answers from the given loader (tests), or from the program's.
commands::Added register_gpu_commands(commands::CommandTable& table, std::shared_ptr<platform::NvmlLoader> loader);
commands::Added register_gpu_commands(commands::CommandTable& table);

commands::Added register_benchmark_commands(commands::CommandTable& table);

commands::Added register_fingerprint_commands(commands::CommandTable& table,
                                              std::shared_ptr<platform::ProcessRunner> processes,
                                              std::shared_ptr<const platform::Environment> env,
                                              std::shared_ptr<const platform::Clock> clock,
                                              std::chrono::milliseconds limit);
commands::Added register_fingerprint_commands(commands::CommandTable& table);

struct StatsServices {
    SystemStateSlot* slot = nullptr;
    std::shared_ptr<platform::NvmlLoader> nvml;  // the fallback sessions of get_gpu_stats
    GpuSources gpu;
    std::function<std::optional<SensorReadings>()> sensors;
    std::shared_ptr<platform::Registry> registry;
    std::shared_ptr<platform::FileMetadataSource> files;  // whether the driver's folder is there
};

commands::Added register_stats_commands(commands::CommandTable& table, StatsServices services);
// The program's state, NVML loader, sidecar store and registry.
commands::Added register_stats_commands(commands::CommandTable& table);

commands::Added register_overlay_commands(commands::CommandTable& table);

}  // namespace od::hardware
