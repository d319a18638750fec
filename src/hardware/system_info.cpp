// get_system_info: the SystemStats of one collection, and its storage steps.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "hardware/system_state.h"
#include "wmi/wmi_queries.h"
#include "platform/powershell.h"
#include "platform/storage_names.h"
#include "records/json_writer.h"

namespace od::hardware {
namespace {

constexpr std::chrono::seconds kParkedMaxAge{10};
constexpr std::chrono::seconds kThroughputMaxAge{8};
constexpr std::chrono::seconds kHealthMaxAge{30};

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values other than EOF, and a plain char holding part of a UTF-8 sequence can be
// negative.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Whether a cache filled at `filled` is due: never filled, or as old as max_age in whole seconds.
bool due(const std::optional<platform::Clock::Monotonic>& filled, platform::Clock::Monotonic now,
         std::chrono::seconds max_age) {
    if (!filled) return true;
    // The cast truncates, so against a limit of 10 s an age of 9.9 s counts as 9 and is still
    // fresh, while 10.0 s is due.
    return std::chrono::duration_cast<std::chrono::seconds>(now - *filled) >= max_age;
}

// Keeps a missing reading apart from a real zero in the log: an empty optional prints None, a zero
// prints inside Some(...).
std::string some_or_none(const std::optional<float>& value) {
    return value ? "Some(" + json::f32_text(*value) + ")" : "None";
}

// Processor name to "its performance is 0", for every row but the total.
std::map<std::string, bool> read_parked_map(platform::wmi::Client& client) {
    std::map<std::string, bool> map;
    auto rows = wmi_queries::processor_performance(client);
    // A failed query gives an empty map, which get_system_info takes as a reason to ask again on
    // its next call.
    if (!rows) return map;
    for (const auto& row : *rows) {
        if (row.Name == "_Total") continue;
        // Only a reported 0 marks a processor as parked; a row without the percentage counts as
        // running. If a name occurs twice, the later row wins.
        map[row.Name] = row.PercentProcessorPerformance.has_value() && *row.PercentProcessorPerformance == 0;
    }
    return map;
}

}  // namespace

// ---- Storage ----------------------------------------------------------------------------------

std::string drive_key(std::string_view mount_point) {
    std::string upper = text::utf8_lossy(mount_point);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Accepts a bare drive or its root and nothing longer: "c:\" becomes "C:", while "C:\Data"
    // gives the empty key. Callers take an empty key to mean that nothing can be looked up for
    // this volume.
    const bool shape = upper.size() == 2 || (upper.size() == 3 && upper[2] == '\\');
    // The shape test comes first because it guarantees that characters 0 and 1 exist.
    if (shape && upper[0] >= 'A' && upper[0] <= 'Z' && upper[1] == ':') return upper.substr(0, 2);
    return {};
}

// For each partition with a drive letter, the script finds the disk, then the physical disk whose
// DeviceId equals the disk number as text, then its reliability counters. Partitions without
// either disk are skipped. Missing counters become Temp 0 and Wear -1, values that health_map_of
// treats as no reading. Passing @($out) through -InputObject keeps the output a JSON array even
// for one row or none.
std::string_view disk_health_script() {
    // HealthStatus is text from the Storage module and a number on a raw CIM object.
    static const std::string script =
        std::string("\n        ") + std::string(platform::storage_name_function()) +
        "\n"
        "        $out = @()\n"
        "        foreach ($p in (Get-Partition -ErrorAction SilentlyContinue | Where-Object { $_.DriveLetter })) {\n"
        "            $disk = Get-Disk -Number $p.DiskNumber -ErrorAction SilentlyContinue\n"
        "            if (-not $disk) { continue }\n"
        "            $pd = Get-PhysicalDisk -ErrorAction SilentlyContinue | Where-Object { [string]$_.DeviceId -eq "
        "[string]$disk.Number } | Select-Object -First 1\n"
        "            if (-not $pd) { continue }\n"
        "            $rc = $pd | Get-StorageReliabilityCounter -ErrorAction SilentlyContinue\n"
        "            $temp = 0; if ($rc -and $rc.Temperature) { $temp = [int]$rc.Temperature }\n"
        "            $wear = -1; if ($rc -and ($null -ne $rc.Wear)) { $wear = [int]$rc.Wear }\n"
        "            $out += [PSCustomObject]@{ Letter = \"$($p.DriveLetter):\"; Health = [string](Get-StorageName "
        "'HealthStatus' $pd.HealthStatus); "
        "Temp = $temp; Wear = $wear }\n"
        "        }\n"
        "        ConvertTo-Json -InputObject @($out) -Compress\n"
        "    ";
    // The text is built on the first call and lives in a static string, so the returned view stays
    // valid after the function ends.
    return script;
}

DiskHealthMap health_map_of(const std::vector<disk_health::Row>& rows) {
    DiskHealthMap map;
    for (const auto& row : rows) {
        DiskHealth h;
        // Any other text matches none of the three cases and leaves the status as constructed.
        if (row.Health == "Healthy") {
            h.status = "Good";
        } else if (row.Health == "Warning") {
            h.status = "Caution";
        } else if (row.Health == "Unhealthy") {
            h.status = "Bad";
        }
        // A known wear figure decides the percentage whatever the status says: wear 7 gives 93
        // even on a disk marked Caution. The cap at 100 keeps the result from going below zero
        // before it is narrowed to eight bits, so wear 130 gives 0.
        if (row.Wear >= 0) {
            h.health = static_cast<std::uint8_t>(100 - std::min<std::int64_t>(row.Wear, 100));
        } else if (row.Health == "Healthy") {
            h.health = 100;
        } else if (row.Health == "Warning") {
            h.health = 60;
        } else if (row.Health == "Unhealthy") {
            h.health = 20;
        }
        // The script writes 0 for a missing temperature, so 0 must not become a reading. Values
        // outside 1 to 119 leave the field empty, and the merge then keeps what it has.
        if (row.Temp >= 1 && row.Temp <= 119) h.temperature = static_cast<float>(row.Temp);
        std::string key = row.Letter;
        // Upper case makes the letter equal to what drive_key produces, which is how the merge
        // looks it up.
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        map[key] = std::move(h);
    }
    return map;
}

DiskHealthMap read_disk_health(platform::ProcessRunner& runner, std::chrono::milliseconds limit) {
    platform::PowerShellOptions options;
    options.flags = platform::ps_flags::hidden_noninteractive();
    options.decoding = platform::Decoding::utf8_lossy;
    options.err = platform::Output::discard;
    // One hung storage cmdlet must not hold every live reading behind the state lock for good.
    options.time_limit = limit;
    const auto out = platform::run_powershell_inline(runner, disk_health_script(), options);
    // A failed start, a non-zero exit and unreadable rows all end as an empty map, so the caller
    // loses only this source and not the whole collection.
    if (!out || out->exit_code != 0) return {};
    const auto rows = read_disk_health_rows(text::trim(out->out));
    if (!rows) return {};
    return health_map_of(*rows);
}

// Builds two parallel lists: keys[i] belongs to disks[i], and build_storage_entries depends on
// that. A key is therefore pushed for every volume, even when it is empty.
VolumeEntries volume_entries(const std::vector<platform::VolumeSample>& volumes, const DriveBusMap& bus,
                             const std::map<std::string, DiskRate>& throughput) {
    VolumeEntries out;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const auto& v = volumes[i];
        const std::string key = drive_key(v.mount_point);
        DiskInfo d;
        d.id = "drive-" + std::to_string(i);
        d.name = "Drive " + v.name + " (" + key + ")";
        // Both sizes are cut to whole decimal gigabytes before the subtraction: 500.9 GB total and
        // 100.2 GB available give 500 - 100 = 400 used.
        const std::uint64_t total_gb = v.total_bytes / 1'000'000'000ull;
        const std::uint64_t available_gb = v.available_bytes / 1'000'000'000ull;
        d.total_space = total_gb;
        // The comparison stops the unsigned subtraction from wrapping to a huge number when the
        // available space is reported larger than the total.
        d.used_space = total_gb > available_gb ? total_gb - available_gb : 0;
        if (!key.empty()) {
            if (const auto rate = throughput.find(key); rate != throughput.end()) {
                // The shift turns bytes per second into whole MiB per second, rounding down:
                // 1,500,000 becomes 1, and anything under 1,048,576 becomes 0.
                d.read_speed = rate->second.read_per_second >> 20;
                d.write_speed = rate->second.write_per_second >> 20;
            }
        }
        DriveBus drive;
        if (!key.empty()) {
            if (const auto it = bus.find(key); it != bus.end()) drive = it->second;
        }
        std::string kind;
        // The order matters. An NVMe bus settles the kind before the media type is looked at;
        // without a bus type the volume's own kind is used; otherwise the media type decides, and
        // if that is neither HDD nor SSD the bus type itself is shown. A SATA bus with SSD media
        // gives "SSD", with unrecognised media "SATA".
        if (iequals(drive.bus_type, "nvme")) {
            kind = "NVMe";
        } else if (drive.bus_type.empty()) {
            kind = v.kind == platform::DiskKind::hdd ? "HDD" : v.kind == platform::DiskKind::ssd ? "SSD" : "Unknown";
        } else if (iequals(drive.media_type, "hdd")) {
            kind = "HDD";
        } else if (iequals(drive.media_type, "ssd")) {
            kind = "SSD";
        } else {
            kind = drive.bus_type;
        }
        const std::string name_lower = lower(v.name);
        if (kind == "SSD" && name_lower.find("nvme") != std::string::npos) kind = "NVMe";
        // Being external outranks the kind found above, so a removable NVMe drive is still shown
        // as "USB/External".
        if (v.removable || iequals(drive.bus_type, "usb") || iequals(drive.bus_type, "usbtype-c")) {
            d.disk_type = "USB/External";
        } else if (i > 0 && name_lower.find("local disk") != std::string::npos) {
            d.disk_type = "Partition";
        } else {
            d.disk_type = kind;
        }
        // This placeholder tells the merge that no source has given a status yet, so the health
        // map may replace it.
        d.health_status = "Unknown";
        out.keys.push_back(key);
        out.disks.push_back(std::move(d));
    }
    return out;
}

// Merges two sources by rank: a matching sidecar disk is applied first, then the health map fills
// only what is still missing. A sidecar health of 30 thus stays 30 even if the map says 93.
std::vector<DiskInfo> build_storage_entries(std::vector<DiskInfo> disks, const std::vector<std::string>& keys,
                                            const std::optional<SensorReadings>& readings,
                                            const DiskHealthMap& health) {
    for (std::size_t i = 0; i < disks.size() && i < keys.size(); ++i) {
        const std::string& key = keys[i];
        if (key.empty()) continue;
        DiskInfo& d = disks[i];
        if (readings) {
            // Points into the caller's readings, which are not changed here. The first disk that
            // lists this drive wins; the inner break leaves only the volume loop, so a second one
            // is needed to stop the disk loop.
            const SensorDiskReading* selected = nullptr;
            for (const auto& disk : readings->disks) {
                for (const auto& volume : disk.volumes) {
                    std::string v(text::trim(volume));
                    for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    if (v == key) {
                        selected = &disk;
                        break;
                    }
                }
                if (selected) break;
            }
            if (selected) {
                // A zero or negative temperature is passed over, which leaves room for the health
                // map's value below.
                if (selected->temperature_c && *selected->temperature_c > 0) d.temperature = *selected->temperature_c;
                if (selected->health_percent) {
                    const float p = std::clamp(*selected->health_percent, 0.0f, 100.0f);
                    // NaN passes through std::clamp unchanged, and converting it to an integer is
                    // undefined, so it is mapped to 0 first. Ordinary values lose their fraction:
                    // 97.8 becomes 97.
                    d.health = std::isnan(p) ? std::uint8_t{0} : static_cast<std::uint8_t>(p);
                } else {
                    // Clearing the field lets the health map supply the percentage in the last
                    // step.
                    d.health.reset();
                }
                if (!selected->health_status.empty()) d.health_status = selected->health_status;
                const std::string model(text::trim(selected->model));
                if (!model.empty() && !iequals(model, "unknown")) {
                    d.name = model + " (" + key + ")";
                    // Only the vague kinds are refined by the model text; "USB/External",
                    // "Partition" and "HDD" are kept.
                    if ((d.disk_type == "Unknown" || d.disk_type == "SSD") &&
                        lower(model).find("nvme") != std::string::npos)
                        d.disk_type = "NVMe";
                }
            }
        }
        if (const auto it = health.find(key); it != health.end()) {
            if (!d.health) d.health = it->second.health;
            if (d.health_status.empty() || d.health_status == "Unknown") d.health_status = it->second.status;
            if (d.temperature <= 0 && it->second.temperature) d.temperature = *it->second.temperature;
        }
    }
    return disks;
}

// ---- The collector ----------------------------------------------------------------------------

std::expected<SystemStats, std::string> get_system_info(SystemState& state) {
    // The slot's readers hold its lock for the whole call, so collections on the same slot run one
    // after another.
    SystemMonitor& m = state.monitor;
    SystemSources& src = state.sources;

    // 1. The reader locks, held to the end, and the refresh.
    auto reader_guard = m.system_reader->lock();
    // A poisoned reader or component lock ends the collection, while the caches further down
    // ignore poison and go on.
    if (!reader_guard) return std::unexpected(std::string(kPoisonedLockText));
    auto components_guard = m.components->lock();
    if (!components_guard) return std::unexpected(std::string(kPoisonedLockText));
    platform::SystemInfoReader& reader = ***reader_guard;
    const auto processors = reader.refresh_processors();
    const auto memory = reader.memory();
    const auto processes = reader.refresh_processes();
    **components_guard = reader.components();
    // A reference into the guarded list, valid because components_guard is held until the function
    // returns.
    const auto& components = **components_guard;

    SystemStats stats;
    CpuStats& cpu = stats.cpu;

    // 2. Usage.
    float usage_sum = 0;
    for (const auto& p : processors) usage_sum += p.usage_percent;
    // The mean over all logical processors; the empty case avoids a division by zero.
    cpu.usage = processors.empty() ? 0.0f : usage_sum / static_cast<float>(processors.size());

    // 3. The computed temperature: thermal zone, then the hottest plausible component, then an
    // estimate from the load.
    float component_max = 0;
    for (const auto& c : components) {
        const std::string label = lower(c.label);
        const bool cpu_like = label.find("cpu") != std::string::npos || label.find("core") != std::string::npos ||
                              label.find("package") != std::string::npos;
        // Both bounds are exclusive, so readings of 0 and 150 are rejected along with anything
        // beyond them.
        if (cpu_like && c.celsius > 0 && c.celsius < 150 && c.celsius > component_max) component_max = c.celsius;
    }
    // The cell holds tenths of a degree, with 0 meaning no reading yet: 523 becomes 52.3.
    const float tz = static_cast<float>(m.thermal_zone->load()) / 10.0f;
    // With neither a zone nor a component reading, a load of 30 percent gives 30 / 10 + 45 = 48
    // degrees. Step 12 replaces the result if the sidecar has a package temperature.
    const float computed = tz > 0 ? tz : component_max > 0 ? component_max : cpu.usage / 10.0f + 45.0f;
    cpu.temperature = computed;

    // 4. Physical cores.
    const std::uint64_t logical = processors.size();
    std::uint64_t physical = reader.physical_core_count();
    // Without a reported count, half the logical processors are assumed: 16 gives 8. A single
    // processor gives 0, which the maximum below raises to 1.
    if (physical == 0) physical = logical / 2;
    cpu.physical_cores = std::max<std::uint64_t>(physical, 1);
    cpu.cores = logical;
    cpu.threads = logical;

    // 5. Parked processors, cached for 10 s; an empty map is asked again next time.
    std::map<std::string, bool> parked;
    {
        auto cache = state.parked_core_cache.lock_ignoring_poison();
        const auto now = src.clock->now();
        if (cache->value.empty() || due(cache->filled, now, kParkedMaxAge)) {
            cache->value = read_parked_map(*src.wmi);
            // The age counts from before the query here, whereas the throughput and health caches
            // read the clock again once their query is done.
            cache->filled = now;
        }
        // Copied out so that the cache lock is released before the loop below.
        parked = cache->value;
    }

    // 6. Per logical processor.
    for (std::size_t i = 0; i < processors.size(); ++i) {
        cpu.core_usages.push_back(processors[i].usage_percent);
        cpu.core_frequencies.push_back(static_cast<double>(processors[i].mhz) / 1000.0);
        const auto it = parked.find(std::to_string(i));
        // Rows are matched by the decimal processor index; a processor without a row counts as not
        // parked.
        cpu.parked_cores.push_back(it != parked.end() && it->second);
        // An empty text is still added on a non-hybrid machine, so that core_types has one entry
        // per processor like the other lists.
        if (!m.hybrid) {
            cpu.core_types.emplace_back();
        } else if (const auto t = m.core_type_by_lp.find(i); t != m.core_type_by_lp.end()) {
            cpu.core_types.emplace_back(1, t->second);
        } else {
            // The fallback for a processor missing from the topology assumes that performance
            // cores come first with two logical processors each: with 6 of them, indexes 0 to 11
            // are "P" and 12 onwards "E".
            cpu.core_types.emplace_back(m.p_core_count > 0 && i < 2 * m.p_core_count ? "P" : "E");
        }
        float core_temp = 0;
        const std::string spaced = "core " + std::to_string(i);
        const std::string joined = "core" + std::to_string(i);
        for (const auto& c : components) {
            const std::string label = lower(c.label);
            if (label.find(spaced) != std::string::npos || label.find(joined) != std::string::npos) {
                core_temp = c.celsius;
                break;
            }
        }
        cpu.core_temps.push_back(core_temp);
    }

    // 7. Clock and brand of the first processor.
    if (processors.empty()) {
        cpu.brand = "Unknown";
    } else {
        cpu.brand = processors.front().brand;
        cpu.frequency = static_cast<double>(processors.front().mhz) / 1000.0;
    }
    cpu.has_hybrid = m.hybrid;
    cpu.p_core_count = m.p_core_count;
    cpu.e_core_count = m.e_core_count;

    // 8. Memory.
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    // Guards the unsigned subtraction against wrapping, as for the drives.
    const std::uint64_t used_bytes =
        memory.total_bytes > memory.available_bytes ? memory.total_bytes - memory.available_bytes : 0;
    stats.ram.total = static_cast<double>(memory.total_bytes) / kGiB;
    stats.ram.used = static_cast<double>(used_bytes) / kGiB;
    stats.ram.percentage =
        memory.total_bytes == 0 ? 0.0f : static_cast<float>(stats.ram.used / stats.ram.total) * 100.0f;
    stats.ram.frequency = m.memory_speed_mhz;
    stats.ram.type = m.memory_type;

    // 9. The busiest ten; equal loads keep the reader's order.
    stats.processes.reserve(processes.size());
    for (const auto& p : processes) {
        // The shift turns resident bytes into whole MiB.
        stats.processes.push_back(ProcessInfo{p.pid, p.name, p.cpu_percent, p.resident_bytes >> 20});
    }
    std::stable_sort(stats.processes.begin(), stats.processes.end(),
                     [](const ProcessInfo& a, const ProcessInfo& b) { return a.cpu_usage > b.cpu_usage; });
    if (stats.processes.size() > 10) stats.processes.resize(10);
    stats.uptime = reader.uptime_ms() / 1000;

    // 10. Storage, first half: the throughput cache (8 s) and the volume list.
    DiskWmiData disk_io;
    {
        auto cache = state.disk_io_cache.lock_ignoring_poison();
        const auto now = src.clock->now();
        // Empty throughput counts as due whatever its age, so a failed query is repeated on the
        // next call and not kept for 8 s.
        if (cache->value.throughput.empty() || due(cache->filled, now, kThroughputMaxAge)) {
            DiskWmiData fresh;
            // The thread holds its own shared references to the client and the clock. It is joined
            // at once; if it cannot start or its body fails, the rates stay empty and the
            // collection goes on.
            auto handle = od::spawn([wmi = src.wmi, clock = src.clock] { return read_atapi_smart(*wmi, *clock); },
                                    ThreadOptions{"disk-wmi-query"});
            if (handle) {
                if (auto result = handle->join()) fresh = std::move(*result);
            }
            cache->value = std::move(fresh);
            // Read again after the query, so the time the query took does not use up part of the 8
            // s.
            cache->filled = src.clock->now();
        }
        disk_io = cache->value;
    }
    VolumeEntries volumes = volume_entries(reader.volumes(), m.drive_bus, disk_io.throughput);

    // 11. The sidecar's readings, with the diagnostics of the first call.
    const std::optional<SensorReadings> readings = src.sensors ? src.sensors() : std::nullopt;
    // The exchange returns the old value, so only one call logs. If the readings arrive after that
    // call, they are not logged later.
    if (!state.diagnostics_logged.exchange(true)) {
        const SensorServiceStatus status = src.sensor_status ? src.sensor_status() : SensorServiceStatus{};
        log::info(system_log_target, "[DIAG] kelvix backends: ring0='" + status.ring0 +
                                         "' ring0_active=" + (status.ring0_active ? "true" : "false") +
                                         " nvml=" + (status.nvml_active ? "true" : "false") +
                                         " elevated=" + (status.elevated ? "true" : "false") +
                                         " streaming=" + (status.streaming ? "true" : "false"));
        if (readings) {
            log::info(system_log_target,
                      "[DIAG] kelvix sensors: pkg_temp=" + some_or_none(readings->package_temp_c) +
                          " vcore=" + some_or_none(readings->vcore_v) + " vsoc=" + some_or_none(readings->vsoc_v) +
                          " pkg_pwr=" + some_or_none(readings->package_power_w) + " vrm=" +
                          some_or_none(readings->vrm_temp_c) + " disks=" + std::to_string(readings->disks.size()));
        } else {
            log::warn(system_log_target,
                      "[DIAG] kelvix returned None \xE2\x80\x94 sidecar not running, or stream stale");
        }
    }

    // 12. The sidecar's processor readings win where it has them (a package of 0 included).
    if (readings) {
        if (readings->package_temp_c) cpu.temperature = *readings->package_temp_c;
        // Replaces the whole list, so its length may then differ from the per-processor lists
        // filled in step 6.
        if (!readings->core_temps_c.empty()) cpu.core_temps = readings->core_temps_c;
        // From here on a missing reading is stored as 0 and can no longer be told from a measured
        // zero.
        cpu.voltage = readings->vcore_v.value_or(0);
        cpu.soc_voltage = readings->vsoc_v.value_or(0);
        cpu.package_power = readings->package_power_w.value_or(0);
        cpu.core_power = readings->core_power_w.value_or(0);
        cpu.vrm_temp = readings->vrm_temp_c.value_or(0);
    }

    // 13. The board.
    MotherboardInfo& b = stats.motherboard;
    b.name = m.board_name;
    b.manufacturer = m.board_maker;
    b.model = m.board_product;
    b.chipset = m.board_version;
    b.bios_version = m.bios_version;
    b.bios_vendor = m.bios_maker;
    b.bios_date = m.bios_date;
    b.serial_number = m.board_serial;
    b.cpu_socket = m.cpu_socket;
    b.ram_slots = m.ram_slots;
    b.tpm_version = m.tpm_version;
    b.tpm_enabled = m.tpm_enabled;
    b.secure_boot = m.secure_boot;
    b.uefi_mode = m.uefi_mode;
    if (readings) {
        b.temperature = readings->system_temp_c.value_or(0);
        b.chipset_temp = readings->chipset_temp_c.value_or(0);
        b.vrm_temp = readings->vrm_temp_c.value_or(0);
        b.power_consumption = readings->package_power_w.value_or(0);
        b.voltages = readings->board_voltages_v;
        b.fan_speeds = readings->board_fans_rpm;
        b.all_temps = readings->board_temps_c;
        b.lhm_available = readings->ring0_active;
    }

    // 14. Storage, second half: the health cache (30 s, a failed run kept too) and the merge.
    DiskHealthMap health;
    {
        auto cache = m.disk_health_cache->lock_ignoring_poison();
        const auto now = src.clock->now();
        // Unlike the other two caches, an empty value is no reason to ask again, so a failing tool
        // is started at most once per 30 s.
        if (due(cache->filled, now, kHealthMaxAge)) {
            cache->value = read_disk_health(*src.runner, src.child_limit);
            cache->filled = src.clock->now();
        }
        health = cache->value;
    }
    // Only the disks are moved out; the keys are a separate list and stay usable for the merge.
    stats.storage = build_storage_entries(std::move(volumes.disks), volumes.keys, readings, health);
    return stats;
}

}  // namespace od::hardware
