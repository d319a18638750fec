#pragma once
// The live statistics behind get_all_stats, get_system_stats, get_network_stats and
// get_gpu_stats: one process-wide SystemState, built on first use and kept, that holds the
// system-information reader (processor use is a difference between two refreshes), the network
// baseline (speed is a difference between two samples), the graphics sampler, the facts read once
// at start (board, firmware, memory modules, topology, drive buses) and the caches of the slow
// WMI and PowerShell reads.
//
// Every call collects everything (collect_system_snapshot) under the state's one lock, so the four
// commands never collect at the same time and the network speed is measured between any two
// successive collections. Lock order: the state, then the reader locks (system reader, components;
// interfaces, last sample, last totals), then the caches (parked processors, disk throughput,
// disk health). A poisoned reader lock ends a collection with kPoisonedLockText; the caches are
// used even when poisoned, since their worst case is a stale fill that the next one replaces.
//
// Everything the state reads comes in through SystemSources, so tests run it on the fake reader,
// WMI client, runner, clock and sensor store.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "hardware/cpu_topology.h"
#include "hardware/gpu.h"
#include "hardware/hardware_readers.h"
#include "hardware/kelvix.h"
#include "hardware/system_stats.h"
#include "platform/clock.h"
#include "platform/cpu_topology.h"
#include "platform/nvml.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/wmi.h"

namespace od::platform {
class FileMetadataSource;
class Registry;
}  // namespace od::platform

namespace od::hardware {

inline constexpr std::string_view system_log_target = "orvanesuite::system";
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// What the state reads. The reader functions default to the real readers over the facilities.
struct SystemSources {
    // Called twice at build: the monitor's reader and the network counters' reader.
    std::function<std::shared_ptr<platform::SystemInfoReader>()> reader;
    std::shared_ptr<platform::wmi::Client> wmi;
    std::shared_ptr<platform::ProcessRunner> runner;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::CpuTopology> cpu;
    std::shared_ptr<platform::NvmlLoader> nvml;
    GpuSources gpu;
    std::function<std::optional<SensorReadings>()> sensors;
    std::function<SensorServiceStatus()> sensor_status;
    // The thermal-zone thread's body; empty: read_thermal_zone on the WMI client.
    std::function<void(std::shared_ptr<ThermalZoneCell>, std::stop_token)> thermal_reader;
    // The time each child process (the health script, the start-up readers) may take.
    std::chrono::milliseconds child_limit = kChildTimeLimit;
    // Between the two processor refreshes at build time, so the first figures cover a window.
    std::chrono::milliseconds first_window{200};
};

// The program's sources: this system's reader, WMI, tool runner, clock, processor topology and
// NVML, and the program's sidecar store.
SystemSources program_system_sources();

// ---- Storage ----------------------------------------------------------------------------------

struct DiskHealth {
    std::string status = "Unknown";  // "Good", "Caution", "Bad" or "Unknown"
    std::optional<std::uint8_t> health;
    std::optional<float> temperature;
    friend bool operator==(const DiskHealth&, const DiskHealth&) = default;
};
using DiskHealthMap = std::map<std::string, DiskHealth>;

// "C:" for a mount point "c:" or "C:\"; the empty text for anything else.
std::string drive_key(std::string_view mount_point);

// The health script, passed as one argument after -Command.
std::string_view disk_health_script();

// The health map of the script's output rows (a later row of the same letter wins).
DiskHealthMap health_map_of(const std::vector<disk_health::Row>& rows);

// Runs the health script (with a time limit) and reads its rows; empty on any failure.
DiskHealthMap read_disk_health(platform::ProcessRunner& runner, std::chrono::milliseconds limit);

// The entries of the reader's volumes with their drive keys: sizes, speeds from the throughput
// map, kind from the drive bus map and the reader.
struct VolumeEntries {
    std::vector<DiskInfo> disks;
    std::vector<std::string> keys;
};
VolumeEntries volume_entries(const std::vector<platform::VolumeSample>& volumes, const DriveBusMap& bus,
                             const std::map<std::string, DiskRate>& throughput);

// Completes every entry with the sidecar's disks and the health map; same order, same length.
std::vector<DiskInfo> build_storage_entries(std::vector<DiskInfo> disks, const std::vector<std::string>& keys,
                                            const std::optional<SensorReadings>& readings, const DiskHealthMap& health);

// ---- The state --------------------------------------------------------------------------------

template <class T>
struct Cached {
    std::optional<platform::Clock::Monotonic> filled;
    T value{};
};

struct SystemMonitor {
    std::string memory_type = "DDR4";
    std::string board_name;
    std::string board_maker = "Standard";
    std::string board_product = "Motherboard";
    std::string board_version = "1.0";
    std::string bios_version = "1.0";
    std::string bios_maker = "Unknown";
    std::string bios_date;
    std::string board_serial = "N/A";
    std::string cpu_socket = "N/A";
    std::vector<RamSlot> ram_slots;
    std::string tpm_version = "N/A";
    std::unique_ptr<PoisonMutex<std::shared_ptr<platform::SystemInfoReader>>> system_reader;
    // The component list shares the reader but has a lock of its own.
    std::unique_ptr<PoisonMutex<std::vector<platform::ComponentTemperature>>> components;
    std::shared_ptr<ThermalZoneCell> thermal_zone;
    DriveBusMap drive_bus;
    std::unique_ptr<PoisonMutex<Cached<DiskHealthMap>>> disk_health_cache;
    std::map<std::uint64_t, char> core_type_by_lp;
    std::uint64_t p_core_count = 0;
    std::uint64_t e_core_count = 0;
    std::uint32_t memory_speed_mhz = 0;
    bool hybrid = false;
    bool tpm_enabled = false;
    bool secure_boot = false;
    bool uefi_mode = false;
};

struct NetworkCounters {
    std::shared_ptr<platform::SystemInfoReader> reader;
    std::unique_ptr<PoisonMutex<std::vector<platform::InterfaceCounters>>> interfaces;
    std::unique_ptr<PoisonMutex<platform::Clock::Monotonic>> last_sample_at;
    std::unique_ptr<PoisonMutex<std::pair<std::uint64_t, std::uint64_t>>> last_totals;
};

struct SystemState {
    SystemSources sources;
    SystemMonitor monitor;
    NetworkCounters network;
    GpuSampler gpu_sampler;
    // Caches that live as long as the state (one per process in the program).
    PoisonMutex<Cached<std::map<std::string, bool>>> parked_core_cache;
    PoisonMutex<Cached<DiskWmiData>> disk_io_cache;
    std::atomic<bool> diagnostics_logged{false};
    std::stop_source thermal_stop;  // asked to stop when the state goes (tests only)

    SystemState() = default;
    SystemState(const SystemState&) = delete;
    SystemState& operator=(const SystemState&) = delete;
    ~SystemState() { thermal_stop.request_stop(); }
};

// Builds the monitor in order: the reader with two processor refreshes a window apart, the
// components, the thermal-zone thread, the static hardware, the disk inventory, the topology
// (logged), the board details. A reader thread that fails leaves its defaults.
std::expected<SystemMonitor, std::string> new_system_monitor(SystemState& state);

// The network baseline: the interface list with the sums of its counters, now.
NetworkCounters new_network_counters(std::shared_ptr<platform::SystemInfoReader> reader, platform::Clock& clock);

// The monitor, the graphics sampler and the network baseline; fails only when a thread cannot be
// started.
std::expected<std::unique_ptr<SystemState>, std::string> build_system_state(SystemSources sources);

// Processor, memory, processes, storage, board and uptime. Holds the reader locks to its end.
std::expected<SystemStats, std::string> get_system_info(SystemState& state);

// The network figures since the previous sample.
std::expected<NetworkStats, std::string> sample_network(NetworkCounters& network, platform::Clock& clock);

// "aa:bb:cc:dd:ee:ff".
std::string mac_text(const std::array<std::uint8_t, 6>& mac);

// The whole collection; the state's lock is held by the caller.
std::expected<AllStats, std::string> collect_system_snapshot(SystemState& state);

// ---- The shared state and the commands' jobs -----------------------------------------------

// The lock around the one state, built on first use by whichever caller comes first; a failed
// build is kept and every later caller gets its error.
class SystemStateSlot {
public:
    explicit SystemStateSlot(std::function<SystemSources()> sources);
    std::expected<PoisonMutex<std::unique_ptr<SystemState>>*, std::string> get();

private:
    std::function<SystemSources()> sources_;
    std::once_flag once_;
    std::optional<std::string> build_error_;
    PoisonMutex<std::unique_ptr<SystemState>> state_;
};

// The program's slot, for the life of the process.
SystemStateSlot& system_state();

// The jobs of the four commands.
std::expected<AllStats, std::string> read_all_stats(SystemStateSlot& slot);
std::expected<SystemStats, std::string> read_system_stats(SystemStateSlot& slot);
std::expected<NetworkStats, std::string> read_network_stats(SystemStateSlot& slot);
// Never fails: a failed collection is replaced by a reading through a fresh NVML session.
GpuStats read_gpu_stats(SystemStateSlot& slot, platform::NvmlLoader& loader, const GpuSources& gpu);
// The reading on a fresh NVML session with no smoothing history.
GpuStats fresh_gpu_stats(platform::NvmlLoader& loader, const GpuSources& gpu);

// The sidecar's board sensors, or the empty record without a fresh one.
ExtendedSensorData extended_sensor_data(const std::optional<SensorReadings>& readings);

inline constexpr std::string_view kPawnioKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PawnIO";
inline constexpr std::string_view kPawnioDownloadUrl = "https://pawnio.eu/";

// HKLM ...\Uninstall\PawnIO's InstallLocation, kept untrimmed, when it names a folder that exists
// (links followed): an uninstall that left its entry behind, or a blank value, is no location.
PawnioStatus pawnio_status(platform::Registry& registry, const platform::FileMetadataSource& files);

}  // namespace od::hardware
