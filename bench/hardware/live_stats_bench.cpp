// Targets: the reader's process refresh costs at most 1.5 times a plain read of every process's
// stat and statm files; one warm collect_system_snapshot (fake WMI and runner, the real reader)
// costs at most 1.3 times the reader's own refresh of everything it gives.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "hardware/system_state.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/cpu_topology_fake.h"
#include "platform/fake/nvml_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/wmi_fake.h"

namespace {

using namespace od;

std::size_t read_into(const std::string& path, char* buffer, std::size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, buffer, size);
    ::close(fd);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void BM_PlainProcessFiles(benchmark::State& state) {
    char buffer[1024];
    for (auto _ : state) {
        std::size_t bytes = 0;
        DIR* dir = ::opendir("/proc");
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            const std::string base = std::string("/proc/") + entry->d_name;
            bytes += read_into(base + "/stat", buffer, sizeof buffer);
            bytes += read_into(base + "/statm", buffer, sizeof buffer);
        }
        ::closedir(dir);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_PlainProcessFiles);

void BM_ReaderProcessRefresh(benchmark::State& state) {
    auto reader = platform::default_system_info();
    for (auto _ : state) benchmark::DoNotOptimize(reader->refresh_processes());
}
BENCHMARK(BM_ReaderProcessRefresh);

void refresh_everything(platform::SystemInfoReader& reader) {
    benchmark::DoNotOptimize(reader.refresh_processors());
    benchmark::DoNotOptimize(reader.memory());
    benchmark::DoNotOptimize(reader.refresh_processes());
    benchmark::DoNotOptimize(reader.components());
    benchmark::DoNotOptimize(reader.physical_core_count());
    benchmark::DoNotOptimize(reader.volumes());
    benchmark::DoNotOptimize(reader.network_interfaces());
    benchmark::DoNotOptimize(reader.uptime_ms());
}

void BM_ReaderRefresh(benchmark::State& state) {
    auto reader = platform::default_system_info();
    for (auto _ : state) refresh_everything(*reader);
}
BENCHMARK(BM_ReaderRefresh);

void BM_WarmSnapshot(benchmark::State& state) {
    auto wmi = std::make_shared<platform::wmi::FakeWmiClient>();
    // Non-empty answers, so that the parked and throughput caches stay filled.
    wmi->rows("ROOT\\CIMV2", "SELECT Name, PercentProcessorPerformance FROM Win32_PerfFormattedData_PerfOS_Processor",
              {platform::wmi::FakeWmiRow{{"Name", platform::wmi::text("0")},
                                         {"PercentProcessorPerformance", platform::wmi::u64_text("100")}}});
    wmi->rows("ROOT\\CIMV2",
              "SELECT Name, DiskReadBytesPerSec, DiskWriteBytesPerSec FROM Win32_PerfRawData_PerfDisk_PhysicalDisk",
              {platform::wmi::FakeWmiRow{{"Name", platform::wmi::text("0 C:")},
                                         {"DiskReadBytesPerSec", platform::wmi::u64_text("1000")},
                                         {"DiskWriteBytesPerSec", platform::wmi::u64_text("1000")}}});
    auto runner = std::make_shared<platform::FakeProcessRunner>();
    runner->otherwise(platform::FakeAnswer::exit(0, "[]"));
    auto nvml = std::make_shared<platform::FakeNvml>();
    nvml->library_present = false;
    auto cpu = std::make_shared<platform::FakeCpuTopology>();
    cpu->records = platform::FakeCpuTopology::cores(0, 4, 2);
    cpu->vendor = "AuthenticAMD";

    hardware::SystemSources sources;
    sources.reader = [] { return std::shared_ptr<platform::SystemInfoReader>(platform::default_system_info()); };
    sources.wmi = wmi;
    sources.runner = runner;
    sources.clock = std::make_shared<platform::FakeClock>();  // caches never age
    sources.cpu = cpu;
    sources.nvml = nvml;
    sources.gpu = hardware::GpuSources{[] { return std::optional<hardware::SensorReadings>(); },
                                       std::make_shared<hardware::AdapterNameCache>(nullptr)};
    sources.sensors = [] { return std::optional<hardware::SensorReadings>(); };
    sources.sensor_status = [] { return hardware::SensorServiceStatus{}; };
    sources.thermal_reader = [](std::shared_ptr<hardware::ThermalZoneCell>, std::stop_token) {};
    auto built = hardware::build_system_state(sources);
    if (!built) {
        state.SkipWithError(built.error().c_str());
        return;
    }
    auto& system = **built;
    (void)hardware::collect_system_snapshot(system);  // fills the caches
    for (auto _ : state) benchmark::DoNotOptimize(hardware::collect_system_snapshot(system));
}
BENCHMARK(BM_WarmSnapshot);

}  // namespace

BENCHMARK_MAIN();
