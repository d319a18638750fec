#pragma once
// The part of kelvix's sensor record that the main program reads.
//
// kelvix writes one JSON object per line; the program keeps only the processor, graphics, disk,
// board and back-end readings its views need. The reader is lenient about what is missing and
// strict about what is present: every key may be left out (its field keeps the value below), keys
// it does not know are skipped unread, but a known key given twice, a value of the wrong JSON type
// (null included, except for the optional numbers) or text after the record make the whole line
// unreadable. Each object may also come as an array of its field values in declaration order,
// possibly shorter than the field list.
//
// In error texts the objects are named "struct Snapshot", "struct TCpu", "struct TGpu",
// "struct TDisk", "struct TMobo" and "struct TBackends".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/record.h"

namespace od::hardware {

struct TCpu {
    std::optional<double> package_temp_c;  // °C
    std::vector<double> per_core_temp_c;   // °C, one per core
    std::vector<double> ccd_temp_c;        // °C, one per core complex die
    std::optional<double> vcore_v;
    std::optional<double> vsoc_v;
    std::optional<double> package_power_w;
    std::optional<double> core_power_w;
};

struct TGpu {
    std::string vendor;
    std::optional<double> temp_c;
    std::optional<double> hotspot_c;
    std::optional<double> vram_temp_c;
    std::optional<double> usage_percent;
    std::optional<double> power_w;
    std::optional<std::uint32_t> fan_rpm;
};

struct TDisk {
    std::string model;
    std::optional<double> temperature_c;
    std::optional<double> health_percent;
    std::string health_status;
    std::optional<std::uint64_t> power_on_hours;
    std::vector<std::string> volumes;  // the volumes on this disk
};

struct TMobo {
    std::optional<double> system_temp_c;
    std::optional<double> chipset_temp_c;
    std::optional<double> vrm_temp_c;
    // A sensor named twice keeps its later value.
    std::unordered_map<std::string, std::uint32_t> fans_rpm;
    std::unordered_map<std::string, double> temps_c;
    std::unordered_map<std::string, double> voltages_v;
};

struct TBackends {
    std::string ring0;  // the sidecar's own wording of its register-access back end's state
    bool ring0_active = false;
    bool nvml_active = false;
    bool elevated = false;
};

struct SensorSnapshot {
    TCpu cpu;
    std::vector<TGpu> gpus;  // in the sidecar's order; the views use the first
    std::vector<TDisk> disks;
    TMobo motherboard;
    TBackends backends;
};

// Reads one record line (white space around it allowed). The error is the JSON reader's text.
std::expected<SensorSnapshot, std::string> parse_sensor_snapshot(std::string_view line);

constexpr auto describe(json::tag<TCpu>) {
    using json::field;
    return json::record<TCpu>(
        "TCpu", field("package_temp_c", &TCpu::package_temp_c).with_default(),
        field("per_core_temp_c", &TCpu::per_core_temp_c).with_default(),
        field("ccd_temp_c", &TCpu::ccd_temp_c).with_default(), field("vcore_v", &TCpu::vcore_v).with_default(),
        field("vsoc_v", &TCpu::vsoc_v).with_default(), field("package_power_w", &TCpu::package_power_w).with_default(),
        field("core_power_w", &TCpu::core_power_w).with_default());
}

constexpr auto describe(json::tag<TGpu>) {
    using json::field;
    return json::record<TGpu>(
        "TGpu", field("vendor", &TGpu::vendor).with_default(), field("temp_c", &TGpu::temp_c).with_default(),
        field("hotspot_c", &TGpu::hotspot_c).with_default(), field("vram_temp_c", &TGpu::vram_temp_c).with_default(),
        field("usage_percent", &TGpu::usage_percent).with_default(), field("power_w", &TGpu::power_w).with_default(),
        field("fan_rpm", &TGpu::fan_rpm).with_default());
}

constexpr auto describe(json::tag<TDisk>) {
    using json::field;
    return json::record<TDisk>("TDisk", field("model", &TDisk::model).with_default(),
                               field("temperature_c", &TDisk::temperature_c).with_default(),
                               field("health_percent", &TDisk::health_percent).with_default(),
                               field("health_status", &TDisk::health_status).with_default(),
                               field("power_on_hours", &TDisk::power_on_hours).with_default(),
                               field("volumes", &TDisk::volumes).with_default());
}

constexpr auto describe(json::tag<TMobo>) {
    using json::field;
    return json::record<TMobo>(
        "TMobo", field("system_temp_c", &TMobo::system_temp_c).with_default(),
        field("chipset_temp_c", &TMobo::chipset_temp_c).with_default(),
        field("vrm_temp_c", &TMobo::vrm_temp_c).with_default(), field("fans_rpm", &TMobo::fans_rpm).with_default(),
        field("temps_c", &TMobo::temps_c).with_default(), field("voltages_v", &TMobo::voltages_v).with_default());
}

constexpr auto describe(json::tag<TBackends>) {
    using json::field;
    return json::record<TBackends>("TBackends", field("ring0", &TBackends::ring0).with_default(),
                                   field("ring0_active", &TBackends::ring0_active).with_default(),
                                   field("nvml_active", &TBackends::nvml_active).with_default(),
                                   field("elevated", &TBackends::elevated).with_default());
}

constexpr auto describe(json::tag<SensorSnapshot>) {
    using json::field;
    return json::record<SensorSnapshot>("Snapshot", field("cpu", &SensorSnapshot::cpu).with_default(),
                                        field("gpus", &SensorSnapshot::gpus).with_default(),
                                        field("disks", &SensorSnapshot::disks).with_default(),
                                        field("motherboard", &SensorSnapshot::motherboard).with_default(),
                                        field("backends", &SensorSnapshot::backends).with_default());
}

}  // namespace od::hardware
