#pragma once
// One sample of the machine: collect_sample fills a complete SensorSnapshot from the state that
// start-up opened once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/smbios.h"
#include "sidecar/platform/clock.h"
#include "sidecar/platform/system_info.h"
#include "sidecar/src/record.h"
#include "sidecar/src/register_access.h"
#include "sidecar/src/storage.h"
#include "sidecar/src/gpu_amd.h"
#include "sidecar/src/gpu_intel.h"
#include "sidecar/src/gpu_nvml.h"
#include "sidecar/src/gpu_pdh.h"

namespace od::kelvix {

// Built once at start-up and handed to every sample. The readers that carry history (processor
// load is measured from the previous refresh) live here.
struct MonitorState {
    std::unique_ptr<platform::SystemInfo> system;
    std::unique_ptr<RegisterAccess> ring0;
    platform::Clock* clock = nullptr;  // owned by the caller, outlives the state
    od::smbios::SmbiosInfo smbios;
    // manufacturer, product and BIOS fields from the firmware tables; the sensor fields empty.
    TMobo motherboard;
    std::string cpu_name;
    std::string cpu_vendor;
    std::uint64_t physical_cores = 0;
    bool ring0_active = false;
    bool elevated = false;
    // Drives and volumes: the storage calls (absent: no drive pass) and each drive's counters
    // at its previous reading.
    std::unique_ptr<platform::Storage> storage;
    DiskCounterMap disk_counters;
    // Graphics: the system's adapter list and counters and the vendor libraries, each absent
    // when it could not be opened.
    std::unique_ptr<platform::Graphics> graphics;
    NvmlContext nvml;
    std::optional<GpuCounters> pdh;
    std::optional<AdlContext> adl;
    std::optional<IgclContext> igcl;
};

// Super I/O readings at most asked for per sample.
inline constexpr std::size_t kMaxSuperIoReadings = 64;
// Per-core or per-die temperatures at most reported.
inline constexpr std::size_t kMaxCoreTemps = 8;

SensorSnapshot collect_sample(MonitorState& state);

// Milliseconds since 1970 of a Windows file time; 0 for a time before 1970.
std::uint64_t unix_ms_from_file_time(std::uint64_t file_time);

// Files Super I/O readings into the board group: fans, voltages and temperatures by name, with
// the chipset, VRM and system temperatures picked out by their names.
void file_superio_readings(const std::vector<SuperIoReading>& readings, TMobo& board);

}  // namespace od::kelvix
