/*
 * Builds one SensorSnapshot per collect_sample call from the back ends held in MonitorState, with
 * helpers that each fill a part of it. Their order matters: the register step needs the CPU vendor
 * to place core temperatures, and the board's Super I/O readings as fallback for temperature and
 * voltages, so both are filled before it. Loads and disk counters build on what earlier calls left
 * in the state, so successive samples must share one.
 */
#include "sidecar/src/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "sidecar/src/gpu.h"

namespace od::kelvix {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Compares whole strings and folds only A to Z: "VCORE" equals "vcore", but "Vcore 2" does not.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Converting an out-of-range double to an integer is undefined behaviour, so the limits are
// handled first: -5 gives 0, 5e9 gives 4294967295 and 1200.9 gives 1200.
std::uint32_t saturate_u32(double value) {
    if (!(value > 0.0)) return 0;  // negative and NaN
    if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

void fill_processors(MonitorState& state, TCpu& cpu) {
    const std::vector<platform::ProcessorReading> processors = state.system->refresh_processors();
    cpu.per_core_usage.reserve(processors.size());
    cpu.per_core_mhz.reserve(processors.size());
    float load_sum = 0.0f;
    for (const auto& p : processors) {
        cpu.per_core_usage.push_back(p.load_percent);
        cpu.per_core_mhz.push_back(p.clock_mhz);
        load_sum += p.load_percent;
        cpu.frequency_mhz = std::max(cpu.frequency_mhz, p.clock_mhz);
    }
    cpu.logical_cores = processors.size();
    // Without the check, an empty list would divide 0 by 0, and the resulting NaN would be written
    // as null.
    cpu.usage_percent = processors.empty() ? 0.0f : load_sum / static_cast<float>(processors.size());
    cpu.physical_cores = state.physical_cores;
    cpu.name = state.cpu_name;
    cpu.vendor = state.cpu_vendor;
}

// Register-level temperatures, voltages and power, falling back to the board's sensors.
void fill_register_readings(MonitorState& state, TCpu& cpu, const TMobo& board) {
    cpu.temp_source = "n/a";

    std::optional<double> package;
    if (state.ring0_active) package = state.ring0->read_package_temp();
    if (package) {
        cpu.package_temp_c = *package;
        // Also for Intel, whose value comes from a model-specific register.
        cpu.temp_source = "Tctl (SMN/ring0)";
    } else {
        // The map iterates in byte order of the names, so with "CPU Socket" and "CPU Core"
        // present, "CPU Core" is taken.
        for (const auto& [name, value] : board.temps_c) {
            if (contains(text::to_lower(name), "cpu")) {
                cpu.package_temp_c = value;
                cpu.temp_source = "Super I/O (CPU socket)";
                break;
            }
        }
    }

    if (state.ring0_active) {
        std::vector<double> temps = state.ring0->read_core_temps(kMaxCoreTemps);
        // The capacity is only a request to the interface; this holds the limit for an
        // implementation that returns more.
        if (temps.size() > kMaxCoreTemps) temps.resize(kMaxCoreTemps);
        if (contains(cpu.vendor, "Intel")) {
            cpu.per_core_temp_c = std::move(temps);
        } else {
            cpu.ccd_temp_c = std::move(temps);
        }
    }

    // Stays empty without active register access, so both voltages then depend on the board's
    // sensors.
    Svi2Reading svi2;
    if (state.ring0_active) svi2 = state.ring0->read_amd_svi2();
    cpu.vcore_v = svi2.core_voltage;
    if (!cpu.vcore_v) {
        for (const auto& [name, value] : board.voltages_v) {
            if (equals_ascii_case_insensitive(name, "vcore")) {
                cpu.vcore_v = value;
                break;
            }
        }
    }
    cpu.vsoc_v = svi2.soc_voltage;
    if (!cpu.vsoc_v) {
        for (const auto& [name, value] : board.voltages_v) {
            // Part of the name is enough here, unlike for Vcore: "VSOC" and "SoC Voltage" both
            // match.
            if (contains(text::to_lower(name), "soc")) {
                cpu.vsoc_v = value;
                break;
            }
        }
    }
    cpu.core_power_w = svi2.core_power;
    // Core 45 and SoC 12 give 57. A missing core part counts as 0, but without the SoC part the
    // package power stays empty even when the core part is known.
    if (svi2.soc_power) cpu.package_power_w = svi2.core_power.value_or(0.0) + *svi2.soc_power;
}

void fill_memory(MonitorState& state, TRam& ram) {
    if (const auto status = state.system->memory_status()) {
        ram.total_bytes = status->total_bytes;
        ram.available_bytes = status->available_bytes;
        // Capping available at total keeps the unsigned subtraction from wrapping to a huge
        // number. A total of 16 GiB with 4 available gives 12 used, or 75 percent.
        ram.used_bytes = status->total_bytes - std::min(status->available_bytes, status->total_bytes);
        if (ram.total_bytes != 0) {
            ram.used_percent =
                static_cast<float>(static_cast<double>(ram.used_bytes) / static_cast<double>(ram.total_bytes) * 100.0);
        }
    }
    ram.frequency_mhz = state.smbios.memory_speed_mhz;
    ram.mem_type = state.smbios.memory_type.empty() ? "Unknown" : state.smbios.memory_type;
    ram.modules = state.smbios.modules;
}

}  // namespace

std::uint64_t unix_ms_from_file_time(std::uint64_t file_time) {
    if (file_time < platform::kUnixEpochFileTime) return 0;
    const std::uint64_t ticks = file_time - platform::kUnixEpochFileTime;
    // Ticks are 100 ns long. Whole seconds and the rest are converted apart: 25000000 ticks are 2
    // s and 5000000 ticks, so 2000 + 500 = 2500 ms.
    return ticks / 10000000u * 1000u + ticks % 10000000u / 10000u;
}

void file_superio_readings(const std::vector<SuperIoReading>& readings, TMobo& board) {
    for (const SuperIoReading& reading : readings) {
        std::string name = text::utf8_lossy(reading.name);
        switch (reading.kind) {
            case 1: board.fans_rpm.insert_or_assign(std::move(name), saturate_u32(reading.value)); break;
            case 2: board.voltages_v.insert_or_assign(std::move(name), reading.value); break;
            case 0: {
                const std::string lower = text::to_lower(name);
                // The first matching group decides, so "PCH VRM" counts as chipset and does not
                // reach the VRM field.
                if (contains(lower, "chipset") || contains(lower, "pch") || contains(lower, "fch")) {
                    board.chipset_temp_c = reading.value;
                } else if (contains(lower, "vrm") || contains(lower, "mos") || contains(lower, "vreg")) {
                    board.vrm_temp_c = reading.value;
                } else if ((contains(lower, "system") || contains(lower, "motherboard")) && !board.system_temp_c) {
                    board.system_temp_c = reading.value;
                }
                // The name is moved only here, after the tests, and the reading is stored whether
                // or not a field above took it.
                board.temps_c.insert_or_assign(std::move(name), reading.value);
                break;
            }
            default: break;
        }
    }
}

SensorSnapshot collect_sample(MonitorState& state) {
    SensorSnapshot snapshot;
    snapshot.ts_unix_ms = unix_ms_from_file_time(state.clock->system_file_time());

    fill_processors(state, snapshot.cpu);

    // This assignment replaces the whole struct, so it has to come before the sensor readings are
    // added.
    snapshot.motherboard = state.motherboard;
    snapshot.motherboard.superio_chip =
        state.ring0_active ? text::utf8_lossy(state.ring0->superio_chip_name()) : std::string("none");
    if (state.ring0_active) {
        file_superio_readings(state.ring0->read_superio_sensors(kMaxSuperIoReadings), snapshot.motherboard);
    }
    fill_register_readings(state, snapshot.cpu, snapshot.motherboard);

    fill_memory(state, snapshot.ram);

    snapshot.gpus = collect_gpus(state);

    // Volumes first: each drive lists the letters that lie on it.
    if (state.storage) {
        snapshot.volumes = collect_volumes(*state.storage);
        platform::Clock* clock = state.clock;
        snapshot.disks = collect_disks(
            *state.storage, snapshot.volumes, [clock] { return clock->monotonic_now(); }, state.disk_counters);
    }

    // Asked without looking at ring0_active, so state.ring0 must be set even when its init failed.
    snapshot.backends.ring0 = text::utf8_lossy(state.ring0->status());
    snapshot.backends.ring0_active = state.ring0_active;
    snapshot.backends.nvml_active = state.nvml != nullptr;
    snapshot.backends.elevated = state.elevated;
    return snapshot;
}

}  // namespace od::kelvix
