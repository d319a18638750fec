// The cost of one sample of this machine and its record line: what kelvix spends per interval.
// Target: under 1 ms of processor time, so the default 1 s interval costs under 0.1 % of a core.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
