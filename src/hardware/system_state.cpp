/*
 * Builds the hardware state once and serves readings from it. SystemStateSlot::get runs
 * build_system_state on first use, which prepares the monitor, the graphics sampler and the
 * network baseline; the slot's readers then take its lock, collect a full snapshot and return the
 * part they want. A failed build is remembered and reported to later callers, except that graphics
 * readings fall back on a fresh sampler. Network speeds are measured against the previous sample,
 * so each completed network sample moves the baseline for the next. The sidecar conversion and the
 * registry check at the end do not use the shared state.
 */
#include "hardware/system_state.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "records/json_writer.h"

namespace od::hardware {
namespace {

std::string yes_no(bool value) { return value ? "true" : "false"; }

// Runs body on a thread of its own and waits for it: the value, or fallback when the body
// failed. A thread that cannot be started is the caller's error.
template <class T, class F>
std::expected<T, std::string> on_own_thread(F body, T fallback, std::string name = {}) {
    auto handle = od::spawn(std::move(body), ThreadOptions{std::move(name)});
    if (!handle) return std::unexpected(handle.error());
    auto result = handle->join();
    // A body that failed is hidden from the caller, who sees only the fallback; the error result
    // is kept for a thread that could not start.
    if (!result) return fallback;
    return std::move(*result);
}

}  // namespace

SystemSources program_system_sources() {
    SystemSources s;
    // A factory and not a single reader: the build calls it once for the monitor and once for the
    // network counters.
    s.reader = [] { return std::shared_ptr<platform::SystemInfoReader>(platform::default_system_info()); };
    s.wmi = std::shared_ptr<platform::wmi::Client>(platform::wmi::default_client());
    s.runner = std::shared_ptr<platform::ProcessRunner>(platform::make_system_tool_runner());
    s.clock = std::shared_ptr<platform::Clock>(platform::default_clock());
    s.cpu = std::shared_ptr<platform::CpuTopology>(platform::default_cpu_topology());
    s.nvml = program_nvml_loader();
    s.gpu = program_gpu_sources();
    // Wrapped in a function so that each collection fetches the snapshot of that moment.
    s.sensors = [] { return latest_sensor_snapshot(); };
    s.sensor_status = [] { return sensor_backend_status(); };
    return s;
}

// ---- Building ---------------------------------------------------------------------------------

std::expected<SystemMonitor, std::string> new_system_monitor(SystemState& state) {
    SystemSources& src = state.sources;
    SystemMonitor m;

    // 1. The reader, with a first processor window.
    auto reader = src.reader();
    reader->memory();
    reader->refresh_processors();
    reader->refresh_processes();
    // Processor usage is measured between two refreshes, so the pause gives the second refresh an
    // interval to work with. Without it the first collection would lack a sensible starting
    // window.
    src.clock->sleep_for(src.first_window);
    reader->refresh_processors();

    // 2. The component list, filled at once.
    auto components = reader->components();
    m.system_reader = std::make_unique<PoisonMutex<std::shared_ptr<platform::SystemInfoReader>>>(std::move(reader));
    m.components = std::make_unique<PoisonMutex<std::vector<platform::ComponentTemperature>>>(std::move(components));

    // 3. The thermal-zone thread, for the life of the process.
    m.thermal_zone = std::make_shared<ThermalZoneCell>(0);
    {
        auto cell = m.thermal_zone;
        auto stop = state.thermal_stop.get_token();
        std::function<void()> body;
        // A supplied thermal_reader replaces the WMI loop. Either way the body captures its own
        // copies and no reference to the state, because nothing here joins the thread.
        if (src.thermal_reader) {
            body = [reader_fn = src.thermal_reader, cell, stop] { reader_fn(cell, stop); };
        } else {
            body = [wmi = src.wmi, clock = src.clock, cell, stop] { read_thermal_zone(*wmi, cell, *clock, stop); };
        }
        if (auto started = od::spawn_detached(std::move(body), ThreadOptions{"thermal-zone"}); !started) {
            return std::unexpected(started.error());
        }
    }

    // 4. Board, firmware and memory facts.
    auto wmi = src.wmi;
    auto runner = src.runner;
    const auto limit = src.child_limit;
    auto facts = on_own_thread<StaticHardwareInfo>([wmi] { return read_static_hardware(*wmi); }, StaticHardwareInfo{});
    // Only a thread that could not start ends the build; a failed query leaves default facts and
    // the build goes on. The drive and board steps below follow the same rule.
    if (!facts) return std::unexpected(facts.error());
    m.memory_type = facts->memory_type;
    m.board_maker = facts->board_manufacturer;
    m.board_product = facts->board_product;
    m.board_version = facts->board_version;
    m.bios_version = facts->bios_version;
    m.bios_maker = facts->bios_manufacturer;
    m.memory_speed_mhz = facts->memory_speed;
    m.bios_date = facts->bios_date;

    // 5. The drive buses.
    auto bus = on_own_thread<DriveBusMap>([runner, limit] { return read_disk_inventory(*runner, limit); }, {});
    if (!bus) return std::unexpected(bus.error());
    // If the inventory failed, this map is empty and volume_entries falls back on the kind that
    // each volume reports itself.
    m.drive_bus = std::move(*bus);

    // 6. The processor topology, on this thread.
    const CpuTopologySummary topology = summarize_cpu_topology(*src.cpu);
    m.core_type_by_lp = topology.types;
    m.p_core_count = topology.performance_cores;
    m.e_core_count = topology.efficiency_cores;
    m.hybrid = topology.hybrid;
    log::info(system_log_target, "CPU topology: hybrid=" + yes_no(topology.hybrid) +
                                     " P-cores=" + std::to_string(topology.performance_cores) +
                                     " E-cores=" + std::to_string(topology.efficiency_cores) + " LPs=" +
                                     std::to_string(topology.logical_processors) + " method=" + topology.method);

    // 7. Serial, socket, modules, TPM, Secure Boot and UEFI.
    auto board = on_own_thread<BoardDetails>([wmi, runner, limit] { return read_board_details(*wmi, *runner, limit); },
                                             BoardDetails{});
    if (!board) return std::unexpected(board.error());
    m.board_serial = board->board_serial;
    m.cpu_socket = board->cpu_socket;
    m.ram_slots = board->memory_slots;
    m.tpm_version = board->tpm_version;
    m.tpm_enabled = board->tpm_enabled;
    m.secure_boot = board->secure_boot;
    m.uefi_mode = board->uefi_firmware;

    // 8. The rest.
    m.board_name = m.board_maker + " " + m.board_product;
    // Starts unfilled, so the first collection runs the disk health script.
    m.disk_health_cache = std::make_unique<PoisonMutex<Cached<DiskHealthMap>>>();
    return m;
}

// Takes the first totals and their time, so the first sample_network call already has something to
// compare with. The sums are made before the list is moved into its lock.
NetworkCounters new_network_counters(std::shared_ptr<platform::SystemInfoReader> reader, platform::Clock& clock) {
    NetworkCounters n;
    auto list = reader->network_interfaces();
    std::uint64_t rx = 0, tx = 0;
    for (const auto& i : list) {
        rx += i.received_bytes;
        tx += i.transmitted_bytes;
    }
    n.reader = std::move(reader);
    n.interfaces = std::make_unique<PoisonMutex<std::vector<platform::InterfaceCounters>>>(std::move(list));
    n.last_sample_at = std::make_unique<PoisonMutex<platform::Clock::Monotonic>>(clock.now());
    n.last_totals = std::make_unique<PoisonMutex<std::pair<std::uint64_t, std::uint64_t>>>(std::pair{rx, tx});
    return n;
}

std::expected<std::unique_ptr<SystemState>, std::string> build_system_state(SystemSources sources) {
    auto state = std::make_unique<SystemState>();
    // Must come before new_system_monitor, which takes its sources from the state it is given.
    state->sources = std::move(sources);
    auto monitor = new_system_monitor(*state);
    if (!monitor) return std::unexpected(monitor.error());
    state->monitor = std::move(*monitor);
    state->gpu_sampler = init_nvml(*state->sources.nvml);
    state->network = new_network_counters(state->sources.reader(), *state->sources.clock);
    return state;
}

// ---- Network ----------------------------------------------------------------------------------

std::string mac_text(const std::array<std::uint8_t, 6>& mac) {
    // Six pairs of hex digits, five colons and the terminating zero make exactly 18 characters.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::expected<NetworkStats, std::string> sample_network(NetworkCounters& network, platform::Clock& clock) {
    // The three locks are taken in this order and held to the end, so that the interface list,
    // time and totals belong to the same sample.
    auto interfaces = network.interfaces->lock();
    if (!interfaces) return std::unexpected(std::string(kPoisonedLockText));
    auto last_at = network.last_sample_at->lock();
    if (!last_at) return std::unexpected(std::string(kPoisonedLockText));
    auto last_totals = network.last_totals->lock();
    if (!last_totals) return std::unexpected(std::string(kPoisonedLockText));

    **interfaces = network.reader->network_interfaces();
    const auto now = clock.now();
    const double elapsed = std::chrono::duration<double>(now - **last_at).count();
    **last_at = now;

    std::uint64_t rx = 0, tx = 0;
    for (const auto& i : **interfaces) {
        rx += i.received_bytes;
        tx += i.transmitted_bytes;
    }
    NetworkStats stats;
    // With no time passed the speeds stay as constructed, which avoids a division by zero.
    if (elapsed > 0) {
        const auto [prev_rx, prev_tx] = **last_totals;
        // A sum that went down (an adapter gone, counters reset) is no traffic, never negative.
        const auto growth = [](std::uint64_t now_sum, std::uint64_t before) {
            return now_sum > before ? static_cast<double>(now_sum - before) : 0.0;
        };
        // Bytes become megabits per second: 2,500,000 new bytes in 2 s are 20,000,000 bits over
        // 2,000,000, which is 10.
        stats.download_speed = growth(rx, prev_rx) * 8.0 / (elapsed * 1'000'000.0);
        stats.upload_speed = growth(tx, prev_tx) * 8.0 / (elapsed * 1'000'000.0);
    }
    **last_totals = {rx, tx};
    stats.total_download = rx;
    stats.total_upload = tx;
    for (const auto& i : **interfaces) {
        // Unlike the speeds above, the two interface figures are whole counter values in megabits
        // and not rates: 1,000,000 bytes give 8.
        stats.interfaces.push_back(InterfaceStats{i.name, mac_text(i.mac),
                                                  static_cast<double>(i.received_bytes) * 8.0 / 1'000'000.0,
                                                  static_cast<double>(i.transmitted_bytes) * 8.0 / 1'000'000.0});
    }
    return stats;
}

// ---- The snapshot -----------------------------------------------------------------------------

std::expected<AllStats, std::string> collect_system_snapshot(SystemState& state) {
    // A failure here returns before the network is sampled, so the baseline stays put and the next
    // speeds cover the longer interval. Graphics cannot fail the snapshot, since that call returns
    // a plain value.
    auto system = get_system_info(state);
    if (!system) return std::unexpected(system.error());
    GpuStats gpu = collect_gpu_stats(state.gpu_sampler, state.sources.gpu);
    auto network = sample_network(state.network, *state.sources.clock);
    if (!network) return std::unexpected(network.error());
    AllStats all;
    all.system = std::move(*system);
    all.gpu = std::move(gpu);
    all.network = std::move(*network);
    // Wall time is used only for this stamp, in whole seconds since the epoch; intervals elsewhere
    // use the monotonic clock.
    all.timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(state.sources.clock->wall_now().time_since_epoch()).count();
    return all;
}

// ---- The shared state and the jobs -------------------------------------------------------------

SystemStateSlot::SystemStateSlot(std::function<SystemSources()> sources) : sources_(std::move(sources)) {}

std::expected<PoisonMutex<std::unique_ptr<SystemState>>*, std::string> SystemStateSlot::get() {
    // Callers that arrive during the first build wait here until it has finished.
    std::call_once(once_, [&] {
        // The build runs once, whatever its outcome: a failed build is never tried again.
        try {
            auto built = build_system_state(sources_());
            if (!built) {
                build_error_ = built.error();
                return;
            }
            auto guard = state_.lock_ignoring_poison();
            *guard = std::move(*built);
        } catch (...) {
            // Reported like any failure, and kept: call_once would run a throwing build again.
            const PanicInfo info = od::report_exception(std::current_exception());
            build_error_ = info.has_message ? info.message : "the system state could not be built";
        }
    });
    // Read without a lock: it is written only inside the call_once block, which has completed
    // before any caller gets here.
    if (build_error_) return std::unexpected(*build_error_);
    return &state_;
}

SystemStateSlot& system_state() {
    // Allocated once and never deleted here, so the reference stays usable while other static
    // objects are being destroyed.
    static auto* slot = new SystemStateSlot([] { return program_system_sources(); });
    return *slot;
}

namespace {

// The common path of the three readers below: get the state, lock it, collect everything, then let
// keep move its part out of the local snapshot. The result type follows from what keep returns. A
// failed build, a poisoned lock and a failed collection all come back as the error text.
template <class Keep>
auto collect_and_keep(SystemStateSlot& slot, Keep keep)
    -> std::expected<std::remove_cvref_t<decltype(keep(std::declval<AllStats&>()))>, std::string> {
    auto state = slot.get();
    if (!state) return std::unexpected(state.error());
    auto guard = (*state)->lock();
    if (!guard) return std::unexpected(std::string(kPoisonedLockText));
    auto all = collect_system_snapshot(***guard);
    if (!all) return std::unexpected(all.error());
    return keep(*all);
}

}  // namespace

std::expected<AllStats, std::string> read_all_stats(SystemStateSlot& slot) {
    return collect_and_keep(slot, [](AllStats& all) { return std::move(all); });
}

std::expected<SystemStats, std::string> read_system_stats(SystemStateSlot& slot) {
    return collect_and_keep(slot, [](AllStats& all) { return std::move(all.system); });
}

// A full collection runs for this part too. The speeds therefore cover the time since the last
// network sample of any reader on the slot, not since the last call of this function.
std::expected<NetworkStats, std::string> read_network_stats(SystemStateSlot& slot) {
    return collect_and_keep(slot, [](AllStats& all) { return std::move(all.network); });
}

// Starts a sampler of its own on every call and leaves the slot alone, so it works even when the
// shared state could not be built.
GpuStats fresh_gpu_stats(platform::NvmlLoader& loader, const GpuSources& gpu) {
    GpuSampler sampler = init_nvml(loader);
    return collect_gpu_stats(sampler, gpu);
}

GpuStats read_gpu_stats(SystemStateSlot& slot, platform::NvmlLoader& loader, const GpuSources& gpu) {
    auto state = slot.get();
    if (!state) return fresh_gpu_stats(loader, gpu);
    // The graphics reading does not depend on what a failed holder may have left half-done.
    auto guard = (*state)->lock_ignoring_poison();
    // The pointer inside the lock is tested before use, because the build fills it separately from
    // creating the slot.
    if (!*guard) return fresh_gpu_stats(loader, gpu);
    auto all = collect_system_snapshot(**guard);
    if (all) return std::move(all->gpu);
    // Reached when the system or network part failed; the graphics values of that snapshot are
    // lost with it, so they are read again.
    return fresh_gpu_stats(loader, gpu);
}

// ---- Sidecar board sensors ---------------------------------------------------------------------

ExtendedSensorData extended_sensor_data(const std::optional<SensorReadings>& readings) {
    ExtendedSensorData data;
    if (!readings) return data;
    const SensorReadings& r = *readings;
    // Either backend is enough here, whereas the board data in get_system_info looks at
    // ring0_active alone.
    data.lhm_available = r.ring0_active || r.nvml_active;
    data.fan_speeds = r.board_fans_rpm;
    data.voltages = r.board_voltages_v;
    data.mobo_all_temps = r.board_temps_c;
    for (const auto& disk : r.disks) {
        // A disk without a temperature gets no entry, so it cannot be mistaken for one at 0
        // degrees.
        if (!disk.temperature_c) continue;
        std::string name = disk.model;
        // Adds the volumes to the model to tell equal models apart: a disk holding C: and D:
        // becomes "Model (C:, D:)".
        if (!disk.volumes.empty()) {
            name += " (";
            for (std::size_t i = 0; i < disk.volumes.size(); ++i) {
                if (i > 0) name += ", ";
                name += disk.volumes[i];
            }
            name += ")";
        }
        data.ssd_temps[name] = *disk.temperature_c;  // a later disk of the same name wins
    }
    // In the plain numbers from here on, 0 also stands for a reading that is missing.
    data.cpu_package_power = r.package_power_w.value_or(0);
    data.cpu_core_power = r.core_power_w.value_or(0);
    data.cpu_soc_voltage = r.vsoc_v.value_or(0);
    data.chipset_temp = r.chipset_temp_c.value_or(0);
    data.vrm_temp = r.vrm_temp_c.value_or(0);
    data.gpu_hotspot = r.gpu_hotspot_c.value_or(0);
    data.gpu_fan_rpm = r.gpu_fan_rpm.value_or(0);
    data.gpu_power = r.gpu_power_w.value_or(0);
    return data;
}

PawnioStatus pawnio_status(platform::Registry& registry, const platform::FileMetadataSource& files) {
    PawnioStatus status;
    status.download_url = std::string(kPawnioDownloadUrl);
    auto location = platform::read_string(registry, platform::Hive::local_machine, kPawnioKey, "InstallLocation");
    // A missing or blank registry value returns early with just the download address filled in.
    if (!location || text::trim(*location).empty()) return status;
    const auto folder = files.followed_metadata(platform::path_from_utf8(*location));
    // The registry value alone is not enough: the folder must exist and be a directory, so an
    // entry left behind after removal does not count as installed.
    if (folder && folder->is_directory) {
        status.installed = true;
        status.install_location = std::move(*location);
    }
    return status;
}

}  // namespace od::hardware
