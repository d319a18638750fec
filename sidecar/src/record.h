/*
 * Plain value types hold one sample, and a constexpr describe overload for each gives the JSON
 * framework its key names and member pointers. The sampler fills a SensorSnapshot with its nested
 * structs, and the two writers declared at the end turn it into text. Each field is listed twice,
 * once in its struct and once in describe, so a new one has to be added to both at the same
 * position.
 */
#pragma once
// The sensor record: one SensorSnapshot per sample, and its two JSON forms. The key order of
// every structure is its member order; readers on the other side of the pipe rely on both.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/smbios.h"
#include "records/record.h"

namespace od::kelvix {

// Filled in two steps by the sampler, first from the processor list and then from registers and
// board sensors. An optional stays empty when no source gives a value, which keeps a missing
// reading apart from a real zero.
struct TCpu {
    std::string name;
    std::string vendor;
    std::uint64_t physical_cores = 0;
    std::uint64_t logical_cores = 0;
    // Mean of the per-core loads, 0 when no processor was reported: loads of 10, 20, 30 and 40
    // give 25.
    float usage_percent = 0.0f;
    std::vector<float> per_core_usage;
    // The highest per-core clock, not the mean: 3600 and 4800 give 4800.
    std::uint64_t frequency_mhz = 0;
    std::vector<std::uint64_t> per_core_mhz;
    std::optional<double> package_temp_c;
    // Filled when the vendor text contains "Intel"; for other vendors the same register readings
    // go to ccd_temp_c and this list stays empty.
    std::vector<double> per_core_temp_c;
    std::vector<double> ccd_temp_c;
    std::optional<double> vcore_v;
    std::optional<double> vsoc_v;
    // Core plus SoC power, set only when the SoC part was read.
    std::optional<double> package_power_w;
    std::optional<double> core_power_w;
    // Names the origin of package_temp_c and is "n/a" exactly when that value is empty.
    std::string temp_source;
};

// A memory module as the SMBIOS walk fills it.
using TRamModule = smbios::MemoryModule;

// The byte counts are read anew for each sample and stay 0 when the memory query gives nothing.
// Speed, type and modules come from the SMBIOS table, which is read once at start-up.
struct TRam {
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t available_bytes = 0;
    float used_percent = 0.0f;
    std::uint32_t frequency_mhz = 0;
    // The sampler writes "Unknown" when SMBIOS gave no type, so a sampled record does not carry an
    // empty text here.
    std::string mem_type;
    std::vector<TRamModule> modules;
};

// Measurements are optional while the texts are not, so a value that could not be read appears as
// null and cannot be mistaken for an idle or cold adapter.
struct TGpu {
    std::string name;
    std::string vendor;
    std::optional<double> temp_c;
    std::optional<double> hotspot_c;
    std::optional<double> vram_temp_c;
    std::optional<double> usage_percent;
    std::optional<std::uint64_t> mem_used_bytes;
    std::optional<std::uint64_t> mem_total_bytes;
    std::optional<std::uint32_t> core_clock_mhz;
    std::optional<std::uint32_t> mem_clock_mhz;
    std::optional<double> power_w;
    std::optional<double> power_limit_w;
    std::optional<std::uint32_t> fan_percent;
    std::optional<std::uint32_t> fan_rpm;
    std::string source;
};

// Temperature, health, wear and running hours are optional because 0 would be a plausible reading
// for them; the byte counts and rates have no such marker and default to 0.
struct TDisk {
    std::uint32_t index = 0;
    std::string model;
    std::string serial;
    std::string kind;
    std::string bus;
    std::uint64_t size_bytes = 0;
    std::optional<double> temperature_c;
    std::optional<double> health_percent;
    std::string health_status;
    std::optional<double> wear_percent;
    std::optional<std::uint64_t> power_on_hours;
    std::uint64_t read_bytes_per_sec = 0;
    std::uint64_t write_bytes_per_sec = 0;
    std::uint64_t total_read_bytes = 0;
    std::uint64_t total_written_bytes = 0;
    // Letters of the volumes that lie on this drive, which is why the sampler has to collect the
    // volumes before the disks.
    std::vector<std::string> volumes;
    std::string smart_source;
    std::vector<std::string> smart_notes;
};

struct TVolume {
    std::string letter;
    std::string label;
    std::string fs;
    std::string kind;
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t free_bytes = 0;
    float used_percent = 0.0f;
    // Optional because 0 is itself a valid index and could not stand for "no disk known".
    std::optional<std::uint32_t> disk_index;
};

// The maker, product and BIOS texts are copied from what start-up read; the chip name,
// temperatures, fans and voltages belong to the single sample.
struct TMobo {
    std::string manufacturer;
    std::string product;
    std::string bios_version;
    std::string bios_date;
    // The text "none" when register access is not active, otherwise the library's name made valid
    // UTF-8.
    std::string superio_chip;
    // The first matching sensor wins here, while the chipset and VRM fields below take the last
    // match.
    std::optional<double> system_temp_c;
    std::optional<double> chipset_temp_c;
    std::optional<double> vrm_temp_c;
    // std::string compares as unsigned bytes, which is the order the maps are written in.
    std::map<std::string, std::uint32_t> fans_rpm;
    // Holds each temperature reading, also those copied into the three fields above. A repeated
    // name keeps its last value.
    std::map<std::string, double> temps_c;
    std::map<std::string, double> voltages_v;
};

struct TBackends {
    // Status text of the register access, asked for even when ring0_active is false.
    std::string ring0;
    bool ring0_active = false;
    bool nvml_active = false;
    bool elevated = false;
};

// Built from empty for each sample; whatever must survive from one sample to the next lives in
// MonitorState.
struct SensorSnapshot {
    // Milliseconds since 1970 fit 64 bits for the next half a billion years; the wire form is
    // plain digits either way.
    std::uint64_t ts_unix_ms = 0;
    TCpu cpu;
    TRam ram;
    std::vector<TGpu> gpus;
    std::vector<TDisk> disks;
    std::vector<TVolume> volumes;
    TMobo motherboard;
    TBackends backends;
};

// The JSON forms: every key in every record, in declaration order; a missing optional is null,
// a float that is not finite is null, maps in the byte order of their keys.
constexpr auto describe(json::tag<TCpu>) {
    using json::field;
    // The unnamed tag argument only selects the overload: as a template over TCpu it makes this
    // namespace an associated one, so argument-dependent lookup finds the function. The quoted
    // keys are the wire names and do not follow the members, so renaming a member leaves the JSON
    // as it is, while changing a string alters it for readers.
    return json::record<TCpu>(
        "TCpu", field("name", &TCpu::name), field("vendor", &TCpu::vendor),
        field("physical_cores", &TCpu::physical_cores), field("logical_cores", &TCpu::logical_cores),
        field("usage_percent", &TCpu::usage_percent), field("per_core_usage", &TCpu::per_core_usage),
        field("frequency_mhz", &TCpu::frequency_mhz), field("per_core_mhz", &TCpu::per_core_mhz),
        field("package_temp_c", &TCpu::package_temp_c), field("per_core_temp_c", &TCpu::per_core_temp_c),
        field("ccd_temp_c", &TCpu::ccd_temp_c), field("vcore_v", &TCpu::vcore_v), field("vsoc_v", &TCpu::vsoc_v),
        field("package_power_w", &TCpu::package_power_w), field("core_power_w", &TCpu::core_power_w),
        field("temp_source", &TCpu::temp_source));
}

}  // namespace od::kelvix

// The module's form sits in the struct's own namespace, where the record framework looks for it.
namespace od::smbios {

// TRamModule is only an alias, so the associated namespace is that of MemoryModule; an overload in
// od::kelvix would not be found through the argument.
constexpr auto describe(json::tag<MemoryModule>) {
    using json::field;
    // The record is named after the alias, not the struct, and its type key is mem_type_str,
    // unlike mem_type in TRam.
    return json::record<MemoryModule>(
        "TRamModule", field("slot", &MemoryModule::slot), field("capacity_bytes", &MemoryModule::capacity_bytes),
        field("speed_mhz", &MemoryModule::speed_mhz), field("manufacturer", &MemoryModule::manufacturer),
        field("part_number", &MemoryModule::part_number), field("rank", &MemoryModule::rank),
        field("mem_type_str", &MemoryModule::mem_type_str));
}

}  // namespace od::smbios

namespace od::kelvix {

constexpr auto describe(json::tag<TRam>) {
    using json::field;
    return json::record<TRam>("TRam", field("total_bytes", &TRam::total_bytes), field("used_bytes", &TRam::used_bytes),
                              field("available_bytes", &TRam::available_bytes),
                              field("used_percent", &TRam::used_percent), field("frequency_mhz", &TRam::frequency_mhz),
                              field("mem_type", &TRam::mem_type), field("modules", &TRam::modules));
}

constexpr auto describe(json::tag<TGpu>) {
    using json::field;
    return json::record<TGpu>(
        "TGpu", field("name", &TGpu::name), field("vendor", &TGpu::vendor), field("temp_c", &TGpu::temp_c),
        field("hotspot_c", &TGpu::hotspot_c), field("vram_temp_c", &TGpu::vram_temp_c),
        field("usage_percent", &TGpu::usage_percent), field("mem_used_bytes", &TGpu::mem_used_bytes),
        field("mem_total_bytes", &TGpu::mem_total_bytes), field("core_clock_mhz", &TGpu::core_clock_mhz),
        field("mem_clock_mhz", &TGpu::mem_clock_mhz), field("power_w", &TGpu::power_w),
        field("power_limit_w", &TGpu::power_limit_w), field("fan_percent", &TGpu::fan_percent),
        field("fan_rpm", &TGpu::fan_rpm), field("source", &TGpu::source));
}

constexpr auto describe(json::tag<TDisk>) {
    using json::field;
    return json::record<TDisk>(
        "TDisk", field("index", &TDisk::index), field("model", &TDisk::model), field("serial", &TDisk::serial),
        field("kind", &TDisk::kind), field("bus", &TDisk::bus), field("size_bytes", &TDisk::size_bytes),
        field("temperature_c", &TDisk::temperature_c), field("health_percent", &TDisk::health_percent),
        field("health_status", &TDisk::health_status), field("wear_percent", &TDisk::wear_percent),
        field("power_on_hours", &TDisk::power_on_hours), field("read_bytes_per_sec", &TDisk::read_bytes_per_sec),
        field("write_bytes_per_sec", &TDisk::write_bytes_per_sec), field("total_read_bytes", &TDisk::total_read_bytes),
        field("total_written_bytes", &TDisk::total_written_bytes), field("volumes", &TDisk::volumes),
        field("smart_source", &TDisk::smart_source), field("smart_notes", &TDisk::smart_notes));
}

constexpr auto describe(json::tag<TVolume>) {
    using json::field;
    return json::record<TVolume>(
        "TVolume", field("letter", &TVolume::letter), field("label", &TVolume::label), field("fs", &TVolume::fs),
        field("kind", &TVolume::kind), field("total_bytes", &TVolume::total_bytes),
        field("used_bytes", &TVolume::used_bytes), field("free_bytes", &TVolume::free_bytes),
        field("used_percent", &TVolume::used_percent), field("disk_index", &TVolume::disk_index));
}

constexpr auto describe(json::tag<TMobo>) {
    using json::field;
    // The keys inside the last three maps are sensor names, so they vary with the board, unlike
    // the fixed keys elsewhere.
    return json::record<TMobo>("TMobo", field("manufacturer", &TMobo::manufacturer), field("product", &TMobo::product),
                               field("bios_version", &TMobo::bios_version), field("bios_date", &TMobo::bios_date),
                               field("superio_chip", &TMobo::superio_chip),
                               field("system_temp_c", &TMobo::system_temp_c),
                               field("chipset_temp_c", &TMobo::chipset_temp_c), field("vrm_temp_c", &TMobo::vrm_temp_c),
                               field("fans_rpm", &TMobo::fans_rpm), field("temps_c", &TMobo::temps_c),
                               field("voltages_v", &TMobo::voltages_v));
}

constexpr auto describe(json::tag<TBackends>) {
    using json::field;
    return json::record<TBackends>(
        "TBackends", field("ring0", &TBackends::ring0), field("ring0_active", &TBackends::ring0_active),
        field("nvml_active", &TBackends::nvml_active), field("elevated", &TBackends::elevated));
}

// Root of both JSON forms. The nested structs have describe overloads of their own, and a new
// struct added here needs one too.
constexpr auto describe(json::tag<SensorSnapshot>) {
    using json::field;
    return json::record<SensorSnapshot>(
        "SensorSnapshot", field("ts_unix_ms", &SensorSnapshot::ts_unix_ms), field("cpu", &SensorSnapshot::cpu),
        field("ram", &SensorSnapshot::ram), field("gpus", &SensorSnapshot::gpus),
        field("disks", &SensorSnapshot::disks), field("volumes", &SensorSnapshot::volumes),
        field("motherboard", &SensorSnapshot::motherboard), field("backends", &SensorSnapshot::backends));
}

// One line of the record stream, without its line feed.
std::string write_record_json(const SensorSnapshot& snapshot);
// The indented form that "--once" prints, two blanks per nesting level.
std::string write_record_json_pretty(const SensorSnapshot& snapshot);

}  // namespace od::kelvix
