#pragma once
// The live statistics records: processor, memory, the busiest processes, volumes, the board
// summary and uptime (SystemStats), the network throughput (NetworkStats), both together with the
// graphics reading (AllStats), the board sensors of the sidecar (ExtendedSensorData) and the
// register driver's installation (PawnioStatus).
//
// Written with every key in declaration order; a missing `health` or `error` is null, and a float
// that is not finite is null on its own, in lists too. Descriptions live in system_stats.cpp.
//
// Units: `frequency` and `core_frequencies` are GHz; the per-interface speeds are megabits
// counted since the interface's counters started, while the two speeds of NetworkStats are
// megabits per second.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hardware/gpu.h"
#include "hardware/hardware_records.h"
#include "records/record.h"

namespace od::hardware {

struct CpuStats {
    float usage = 0;
    float temperature = 0;
    double frequency = 0;  // GHz
    std::uint64_t cores = 0;
    std::string brand;
    std::uint64_t physical_cores = 0;
    std::uint64_t threads = 0;
    std::vector<float> core_temps;
    std::vector<float> core_usages;
    std::vector<double> core_frequencies;  // GHz
    std::vector<bool> parked_cores;
    float voltage = 0;
    float soc_voltage = 0;
    float package_power = 0;
    float core_power = 0;
    float vrm_temp = 0;
    bool has_hybrid = false;
    std::uint64_t p_core_count = 0;
    std::uint64_t e_core_count = 0;
    std::vector<std::string> core_types;
    std::uint32_t power_plan_min_cpu = 0;
    std::uint32_t power_plan_core_parking_min = 0;
};

struct MemoryStats {
    double used = 0;   // GiB
    double total = 0;  // GiB
    float percentage = 0;
    std::uint32_t frequency = 0;  // MHz
    std::string type;
};

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::string name;
    float cpu_usage = 0;       // percent of one processor
    std::uint64_t memory = 0;  // MiB
    friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

struct DiskInfo {
    std::string id;
    std::string name;
    std::string disk_type;
    std::uint64_t total_space = 0;  // decimal GB
    std::uint64_t used_space = 0;   // decimal GB
    float temperature = 0;
    std::optional<std::uint8_t> health;
    std::string health_status;
    std::uint64_t read_speed = 0;   // MiB/s
    std::uint64_t write_speed = 0;  // MiB/s
    friend bool operator==(const DiskInfo&, const DiskInfo&) = default;
};

struct SystemStats {
    CpuStats cpu;
    MemoryStats ram;
    std::vector<ProcessInfo> processes;
    std::vector<DiskInfo> storage;
    MotherboardInfo motherboard;
    std::uint64_t uptime = 0;  // seconds
};

struct InterfaceStats {
    std::string name;
    std::string mac;            // "aa:bb:cc:dd:ee:ff"
    double download_speed = 0;  // megabits received since the counters started
    double upload_speed = 0;    // megabits sent since the counters started
    friend bool operator==(const InterfaceStats&, const InterfaceStats&) = default;
};

struct NetworkStats {
    double download_speed = 0;  // Mbit/s since the previous sample
    double upload_speed = 0;    // Mbit/s
    std::uint64_t total_download = 0;
    std::uint64_t total_upload = 0;
    std::vector<InterfaceStats> interfaces;
    friend bool operator==(const NetworkStats&, const NetworkStats&) = default;
};

struct AllStats {
    SystemStats system;
    GpuStats gpu;
    NetworkStats network;
    std::int64_t timestamp = 0;  // Unix seconds
};

// The sidecar's board, fan, voltage, disk-temperature and power readings; fans in turns per
// minute, temperatures in °C, voltages in V, powers in W.
struct ExtendedSensorData {
    bool lhm_available = false;
    std::unordered_map<std::string, std::uint32_t> fan_speeds;
    std::unordered_map<std::string, float> voltages;
    std::unordered_map<std::string, float> ssd_temps;
    std::unordered_map<std::string, float> mobo_all_temps;
    float cpu_package_power = 0;
    float cpu_core_power = 0;
    float cpu_soc_voltage = 0;
    float chipset_temp = 0;
    float vrm_temp = 0;
    float gpu_hotspot = 0;
    std::uint32_t gpu_fan_rpm = 0;
    float gpu_power = 0;
    friend bool operator==(const ExtendedSensorData&, const ExtendedSensorData&) = default;
};

struct PawnioStatus {
    bool installed = false;
    std::optional<std::string> install_location;
    std::string download_url;
    friend bool operator==(const PawnioStatus&, const PawnioStatus&) = default;
};

// Compact JSON forms, as the commands reply.
std::string system_stats_json(const SystemStats& stats);
std::string network_stats_json(const NetworkStats& stats);
std::string all_stats_json(const AllStats& stats);
std::string extended_sensor_json(const ExtendedSensorData& data);
std::string pawnio_status_json(const PawnioStatus& status);

}  // namespace od::hardware
