#pragma once
// The pages' live statistics commands:
//   get_all_stats {}             one blocking job; AllStats {system, gpu, network, timestamp}
//   get_system_stats {}          the same collection; its SystemStats
//   get_network_stats {}         the same collection; its NetworkStats
//   get_gpu_stats {}             the same collection; its GpuStats. Never rejected: a failed
//                                collection, or a failed job, is read again on a fresh NVML
//                                session
//   get_extended_sensor_data {}  one blocking job; the sidecar's board sensors
//   get_pawnio_status {}         inside its task; whether the register driver is installed
//
// The four statistics commands share one SystemState (hardware/system_state.h), so every call
// collects everything and calls that arrive together run one after the other.

#include <functional>
#include <memory>
#include <optional>

#include "commands/table.h"
#include "hardware/system_state.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace od::hardware {

struct StatsServices {
    SystemStateSlot* slot = nullptr;
    std::shared_ptr<platform::NvmlLoader> nvml;  // the fallback sessions of get_gpu_stats
    GpuSources gpu;
    std::function<std::optional<SensorReadings>()> sensors;
    std::shared_ptr<platform::Registry> registry;
    std::shared_ptr<platform::FileMetadataSource> files;  // whether the driver's folder is there
};

// HKLM ...\Uninstall\PawnIO's InstallLocation, kept untrimmed, when it names a folder that exists
// (links followed): an uninstall that left its entry behind, or a blank value, is no location.
PawnioStatus pawnio_status(platform::Registry& registry, const platform::FileMetadataSource& files);

commands::Added register_stats_commands(commands::CommandTable& table, StatsServices services);
// The program's state, NVML loader, sidecar store and registry.
commands::Added register_stats_commands(commands::CommandTable& table);

}  // namespace od::hardware
