// The cost of one sample of this machine and its record line: what kelvix spends per interval.
// Target: under 1 ms of processor time, so the default 1 s interval costs under 0.1 % of a core,
// also with the drive, volume and graphics passes of a fixture tree added.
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

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include "sidecar/platform/linux/block_devices.h"
#include "sidecar/platform/linux/drm_devices.h"
#include "sidecar/src/gpu.h"
#include "tests/sidecar/sysfs_fixture.h"
#endif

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
    system->journal->identity = od::kelvix::platform::ProcessorIdentity{"A processor", "AuthenticAMD"};
    system->journal->refreshes = {{{10.0f, 4000}, {20.0f, 4100}}};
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
        bus->pawnio_beside_program = true;
    } else if (state.range(0) == 1) {
        bus->system_libraries = {u"WinRing0x64.dll"};
    } else {
        bus->system_libraries = {u"inpoutx64.dll"};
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

#ifdef __linux__
// The drive, volume and graphics passes over a fixture tree of four drives (one an NVMe drive
// with its controller) and two PCI graphics cards with hwmon, next to plain reads of the same
// files. Target: each pass at most twice the plain reads.

struct Fixture {
    testing::SysfsFixture tree;
    std::unique_ptr<platform::Storage> storage = platform::linux_host::open_storage_at(tree.root());
    MonitorState graphics;
    DiskCounterMap counters;

    Fixture() {
        graphics.graphics = platform::linux_host::open_graphics_at(tree.root());
        graphics.pdh = open_gpu_counters(*graphics.graphics);
        const auto libraries = platform::linux_host::vendor_library_standins(tree.root());
        graphics.adl = open_adl(libraries);
        graphics.igcl = open_igcl(libraries);
    }
    ~Fixture() {
        close_adl(graphics.adl);
        close_igcl(graphics.igcl);
    }

    std::pair<std::vector<TVolume>, std::vector<TDisk>> storage_pass() {
        auto volumes = collect_volumes(*storage);
        auto disks = collect_disks(
            *storage, volumes, [] { return std::chrono::steady_clock::now().time_since_epoch(); }, counters);
        return {std::move(volumes), std::move(disks)};
    }

    // What the passes read, file by file.
    std::vector<std::filesystem::path> storage_files() const {
        // What a sample reads again; a disk's model, serial, bus, rotation and hwmon folder are
        // read once while it stays attached.
        std::vector<std::filesystem::path> files{tree.root() / "proc/self/mountinfo"};
        for (const char* disk : {"mmcblk0", "nvme0n1", "sda", "sdb"}) {
            for (const char* leaf :
                 {"size", "queue/rotational", "stat", "removable", "device/model", "device/serial"}) {
                files.push_back(tree.root() / "sys/block" / disk / leaf);
            }
        }
        files.push_back(tree.root() / "sys/block/nvme0n1/device/hwmon2/temp1_input");
        files.push_back(tree.root() / "sys/block/sda/device/hwmon/hwmon3/temp1_input");
        return files;
    }
    std::vector<std::filesystem::path> graphics_files() const {
        const auto amd = tree.root() / "sys/class/drm/card0/device";
        const auto intel = tree.root() / "sys/class/drm/card2/device";
        return {amd / "vendor",
                amd / "device",
                amd / "mem_info_vram_total",
                amd / "gpu_busy_percent",
                amd / "mem_info_vram_used",
                amd / "hwmon/hwmon5/temp1_input",
                amd / "hwmon/hwmon5/temp2_input",
                amd / "hwmon/hwmon5/fan1_input",
                amd / "hwmon/hwmon5/pwm1",
                amd / "hwmon/hwmon5/power1_average",
                amd / "hwmon/hwmon5/freq1_input",
                intel / "vendor",
                intel / "device",
                intel / "hwmon/hwmon6/energy1_input",
                intel / "../gt_cur_freq_mhz"};
    }
};

std::size_t plain_reads(const std::vector<std::filesystem::path>& files) {
    std::size_t total = 0;
    char buffer[4096];
    for (const auto& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(n);
        ::close(fd);
    }
    return total;
}

void BM_SampleAndLineWithFixtureDevices(benchmark::State& state) {
    Platform platform = open_host_platform();
    MonitorState monitor = start_monitor(platform);
    Fixture fixture;
    for (auto _ : state) {
        SensorSnapshot snapshot = collect_sample(monitor);
        auto [volumes, disks] = fixture.storage_pass();
        auto gpus = collect_gpus(fixture.graphics);
        snapshot.volumes.insert(snapshot.volumes.end(), volumes.begin(), volumes.end());
        snapshot.disks.insert(snapshot.disks.end(), disks.begin(), disks.end());
        snapshot.gpus.insert(snapshot.gpus.end(), gpus.begin(), gpus.end());
        std::string line = write_record_json(snapshot);
        line += '\n';
        benchmark::DoNotOptimize(line);
    }
    shutdown_monitor(monitor);
}
BENCHMARK(BM_SampleAndLineWithFixtureDevices)->Unit(benchmark::kMicrosecond);

void BM_StoragePassFixture(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) benchmark::DoNotOptimize(fixture.storage_pass());
}
BENCHMARK(BM_StoragePassFixture)->Unit(benchmark::kMicrosecond);

void BM_StorageFilesPlainReads(benchmark::State& state) {
    Fixture fixture;
    const auto files = fixture.storage_files();
    for (auto _ : state) benchmark::DoNotOptimize(plain_reads(files));
}
BENCHMARK(BM_StorageFilesPlainReads)->Unit(benchmark::kMicrosecond);

void BM_GraphicsPassFixture(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) benchmark::DoNotOptimize(collect_gpus(fixture.graphics));
}
BENCHMARK(BM_GraphicsPassFixture)->Unit(benchmark::kMicrosecond);

void BM_GraphicsFilesPlainReads(benchmark::State& state) {
    Fixture fixture;
    const auto files = fixture.graphics_files();
    for (auto _ : state) benchmark::DoNotOptimize(plain_reads(files));
}
BENCHMARK(BM_GraphicsFilesPlainReads)->Unit(benchmark::kMicrosecond);
#endif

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
