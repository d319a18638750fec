#include "sidecar/src/monitor.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/text.h"
#include "sidecar/platform/nvml_loader.h"
#include "sidecar/src/dashboard.h"
#include "sidecar/src/record.h"

namespace od::kelvix {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::string_view kAttributeReset = "\033[0m";
constexpr nanoseconds kSleepSlice = milliseconds(100);

nanoseconds interval_of(const Settings& settings) {
    // Intervals beyond what nanoseconds can count are waits without end in practice.
    constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(nanoseconds::max().count() / 1000000);
    return milliseconds(static_cast<milliseconds::rep>(std::min(settings.interval_ms, kLargest)));
}

std::string render(const Settings& settings, const SensorSnapshot& snapshot) {
    return settings.json ? write_record_json(snapshot) + "\n" : render_dashboard(snapshot);
}

int fail_printing(platform::Console& console, const platform::WriteFailure& failure) {
    console.write_err("failed printing to stdout: " + failure.description + "\n");
    return 1;
}

int run_once(const Settings& settings, MonitorState& state, platform::Console& console, platform::Clock& clock) {
    // The first sample is only the base for the readings that need two measurements.
    (void)collect_sample(state);
    clock.sleep_for(std::min(interval_of(settings), nanoseconds(milliseconds(1000))));
    const SensorSnapshot snapshot = collect_sample(state);
    const std::string output = settings.json ? write_record_json_pretty(snapshot) + "\n" : render_dashboard(snapshot);
    const auto written = console.write_out(output);
    shutdown_monitor(state);
    if (!written) return fail_printing(console, written.error());
    return 0;
}

int run_loop(const Settings& settings, MonitorState& state, platform::Console& console, platform::Clock& clock,
             const std::atomic<bool>& running) {
    const nanoseconds interval = interval_of(settings);
    bool reader_gone = false;
    while (running.load()) {
        const nanoseconds t0 = clock.monotonic_now();
        const auto written = console.write_out(render(settings, collect_sample(state)));
        // An elevated sidecar must not outlive the program that reads it: once the JSON pipe
        // has no reader, nothing more can arrive, so stop. The dashboard ignores every failure.
        if (!written && written.error().pipe_closed && settings.json) {
            reader_gone = true;
            break;
        }
        const nanoseconds now = clock.monotonic_now();
        const nanoseconds elapsed = now > t0 ? now - t0 : nanoseconds(0);
        if (elapsed < interval) {
            nanoseconds remaining = interval - elapsed;
            while (remaining > nanoseconds(0) && running.load()) {
                const nanoseconds slice = std::min(remaining, kSleepSlice);
                clock.sleep_for(slice);
                remaining -= slice;
            }
        }
    }
    if (!reader_gone) {
        if (const auto written = console.write_out(kAttributeReset); !written) {
            shutdown_monitor(state);
            return fail_printing(console, written.error());
        }
    }
    shutdown_monitor(state);
    return 0;
}

}  // namespace

Platform open_host_platform() {
    Platform p;
    p.firmware_tables = platform::open_firmware_tables();
    p.system_info = platform::open_system_info();
    p.process_token = platform::open_process_token();
    p.clock = platform::open_clock();
    p.console = platform::open_console();
    p.stop_signal = platform::open_stop_signal();
    p.register_access = open_register_access();
    p.storage = platform::open_storage();
    p.graphics = platform::open_graphics();
    p.nvml_loader = platform::open_nvml_loader();
    p.libraries = platform::default_library_loader();
    return p;
}

smbios::SmbiosInfo read_smbios(platform::FirmwareTables& tables) {
    const std::uint32_t needed = tables.read(platform::kProviderRsmb, 0, {});
    if (needed == 0) return {};
    std::vector<std::uint8_t> buffer(needed, 0);
    const std::uint32_t got = tables.read(platform::kProviderRsmb, 0, buffer);
    if (got == 0 || got > buffer.size() || got < 8) return {};
    // The header's own length field is not trusted; what was returned is what there is.
    return smbios::parse_smbios_structures(std::span<const std::uint8_t>(buffer).subspan(8, got - 8));
}

MonitorState start_monitor(Platform& platform) {
    MonitorState state;
    state.clock = platform.clock.get();

    state.smbios = read_smbios(*platform.firmware_tables);

    state.ring0 = std::move(platform.register_access);
    state.ring0_active = state.ring0->init();

    // Graphics back ends, in this order: NVML, the counter query, ADL, Intel's library.
    if (platform.nvml_loader) state.nvml = open_nvml(*platform.nvml_loader);
    state.graphics = std::move(platform.graphics);
    if (state.graphics) state.pdh = open_gpu_counters(*state.graphics);
    state.adl = open_adl(platform.libraries);
    state.igcl = open_igcl(platform.libraries);

    state.system = std::move(platform.system_info);
    (void)state.system->refresh_processors();  // the base of the first sample's load
    if (const auto first = state.system->first_processor()) {
        // The system's bytes are not known to be UTF-8 (a procfs cpuinfo or a CPUID brand may
        // hold anything); one invalid byte would make every record unreadable to the program.
        state.cpu_name = std::string(text::trim(text::utf8_lossy(first->brand)));
        state.cpu_vendor = std::string(text::trim(text::utf8_lossy(first->vendor)));
    }

    state.physical_cores = state.system->physical_core_count();
    state.elevated = platform.process_token->is_elevated();

    state.motherboard.manufacturer = state.smbios.board_manufacturer;
    state.motherboard.product = state.smbios.board_product;
    state.motherboard.bios_version = state.smbios.bios_version;
    state.motherboard.bios_date = state.smbios.bios_date;
    state.storage = std::move(platform.storage);
    return state;
}

void shutdown_monitor(MonitorState& state) {
    state.disk_counters.clear();
    close_nvml(state.nvml);
    close_gpu_counters(state.pdh);
    close_adl(state.adl);
    close_igcl(state.igcl);
    state.system.reset();
    if (state.ring0_active && state.ring0) {
        state.ring0->shutdown();
        state.ring0_active = false;
    }
}

int run_monitor(const Settings& settings, Platform& platform) {
    MonitorState state = start_monitor(platform);
    // Registered last: a stop request during start-up gets the system's default handling.
    auto running = std::make_shared<std::atomic<bool>>(true);
    platform.stop_signal->install(running);

    const int status = settings.once ? run_once(settings, state, *platform.console, *platform.clock)
                                     : run_loop(settings, state, *platform.console, *platform.clock, *running);
    platform.stop_signal->stopped();
    return status;
}

}  // namespace od::kelvix
