// The cost of one sample of this machine and its record line: what kelvix spends per interval.
// Target: under 1 ms of processor time, so the default 1 s interval costs under 0.1 % of a core.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sidecar/platform/fake/fakes.h"
#include "sidecar/platform/fake/ring0_bus.h"
#include "sidecar/ring0/ring0.h"
#include "sidecar/src/dashboard.h"
#include "sidecar/src/monitor.h"
#include "sidecar/src/record.h"

namespace {

using namespace od::kelvix;

void BM_SampleAndCompactLine(benchmark::State& state) {
    Platform platform = open_host_platform();
    MonitorState monitor = start_monitor(platform);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string line = write_record_json(collect_sample(monitor));
        line += '\n';
        bytes += line.size();
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    shutdown_monitor(monitor);
}
BENCHMARK(BM_SampleAndCompactLine)->Unit(benchmark::kMicrosecond);

void BM_SampleOnly(benchmark::State& state) {
    Platform platform = open_host_platform();
    MonitorState monitor = start_monitor(platform);
    for (auto _ : state) benchmark::DoNotOptimize(collect_sample(monitor));
    shutdown_monitor(monitor);
}
BENCHMARK(BM_SampleOnly)->Unit(benchmark::kMicrosecond);

void BM_DashboardText(benchmark::State& state) {
    Platform platform = open_host_platform();
    MonitorState monitor = start_monitor(platform);
    const SensorSnapshot snapshot = collect_sample(monitor);
    for (auto _ : state) benchmark::DoNotOptimize(render_dashboard(snapshot));
    shutdown_monitor(monitor);
}
BENCHMARK(BM_DashboardText)->Unit(benchmark::kMicrosecond);

// A sample whose register readings come from `access`, everything else from fakes; `p` keeps the
// clock that the state points to.
MonitorState start_with(Platform& p, std::unique_ptr<RegisterAccess> access) {
    p.firmware_tables = std::make_unique<fake::FirmwareTables>();
    auto system = std::make_unique<fake::SystemInfo>();
    system->identity = od::kelvix::platform::ProcessorIdentity{"A processor", "AuthenticAMD"};
    system->refreshes = {{{10.0f, 4000}, {20.0f, 4100}}};
    p.system_info = std::move(system);
    p.process_token = std::make_unique<fake::ProcessToken>();
    p.clock = std::make_unique<fake::Clock>();
    p.register_access = std::move(access);
    return start_monitor(p);
}

// An ITE board and an AMD processor on the simulated bus, through each back end. The counters
// are per sample: on Windows a sample costs these counts times the driver call.
void BM_RegisterSampleOnSimulatedBus(benchmark::State& state) {
    auto bus = std::make_shared<fake::Ring0Bus>();
    const auto folder = std::filesystem::temp_directory_path() / "kelvix_bench_modules";
    if (state.range(0) == 0) {
        std::filesystem::create_directories(folder / "pawnio_modules");
        std::ofstream(folder / "pawnio_modules" / "AMDFamily17.bin") << "AMDFamily17";
        std::ofstream(folder / "pawnio_modules" / "LpcIO.bin") << "LpcIO";
        bus->program_folder = folder;
        bus->pawnio_by_name = true;
    } else if (state.range(0) == 1) {
        bus->winring0 = true;
    } else {
        bus->inpoutx64 = true;
        bus->set_mcfg(0xE0000000);
    }
    fake::SimChip chip;
    chip.id = 0x8686;
    chip.base_register = 0x0A40;
    chip.monitor = {{0x29, 40}, {0x2A, 50}, {0x2B, 60}, {0x0D, 0xA3}, {0x18, 0x02}, {0x20, 100}, {0x22, 170}};
    bus->chips = {chip};
    bus->smn = {{0x59800, 613u << 21},
                {0x59954, 0x800 | 552},
                {0x59958, 0x800 | 560},
                {0x5A010, 32u << 16 | 50},
                {0x5A00C, 64u << 16 | 20}};
    ring0::install_machine(fake::make_ring0_machine(bus));
    Platform platform;
    MonitorState monitor = start_with(platform, make_ring0_register_access());
    bus->clear_history();
    std::size_t samples = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(collect_sample(monitor));
        ++samples;
    }
    const auto per_sample = [&](std::size_t n) { return static_cast<double>(n) / static_cast<double>(samples); };
    state.counters["port_accesses"] = per_sample(bus->port_reads + bus->port_writes);
    state.counters["smn_reads"] = per_sample(bus->smn_reads);
    state.counters["lock_waits"] = per_sample(bus->lock_waits);
    state.SetLabel(ring0::ring0_status());
    shutdown_monitor(monitor);
    ring0::install_machine(nullptr);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RegisterSampleOnSimulatedBus)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

#ifdef __linux__
#include "sidecar/platform/linux/hwmon_access.h"

namespace {

// The Linux stand-in on a fixture tree: k10temp and an it87 board, as hwmon files.
void BM_HwmonSampleOnFixtureTree(benchmark::State& state) {
    char pattern[] = "/tmp/kelvix-bench-hwmon-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    const auto put = [&](const std::string& relative, const std::string& text) {
        std::filesystem::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text << "\n";
    };
    put("proc/cpuinfo", "vendor_id\t: AuthenticAMD");
    put("sys/class/hwmon/hwmon0/name", "k10temp");
    put("sys/class/hwmon/hwmon0/temp1_label", "Tctl");
    put("sys/class/hwmon/hwmon0/temp1_input", "61250");
    put("sys/class/hwmon/hwmon0/temp3_label", "Tccd1");
    put("sys/class/hwmon/hwmon0/temp3_input", "58000");
    put("sys/class/hwmon/hwmon0/in0_label", "Vcore");
    put("sys/class/hwmon/hwmon0/in0_input", "1350");
    put("sys/class/hwmon/hwmon0/curr1_label", "Icore");
    put("sys/class/hwmon/hwmon0/curr1_input", "30000");
    put("sys/class/hwmon/hwmon1/name", "it8686");
    for (int i = 1; i <= 3; ++i) put("sys/class/hwmon/hwmon1/temp" + std::to_string(i) + "_input", "40000");
    for (int i = 1; i <= 6; ++i) put("sys/class/hwmon/hwmon1/fan" + std::to_string(i) + "_input", "1000");
    for (int i = 0; i <= 9; ++i) put("sys/class/hwmon/hwmon1/in" + std::to_string(i) + "_input", "1200");
    Platform platform;
    MonitorState monitor = start_with(platform, od::kelvix::linux_host::make_hwmon_register_access(root));
    for (auto _ : state) benchmark::DoNotOptimize(collect_sample(monitor));
    state.SetLabel(monitor.ring0->status());
    shutdown_monitor(monitor);
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_HwmonSampleOnFixtureTree)->Unit(benchmark::kMicrosecond);

}  // namespace
#endif

BENCHMARK_MAIN();
