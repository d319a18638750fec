// Targets: parse_presentmon_csv over a 1000 fps capture stream costs at most 3 times splitting the
// same lines at commas, and a stream that names a new swap chain in every row costs at most twice
// the one-chain stream per row; sample_overlay_frames on a full 8192-frame ring costs at most 4 times one
// plain pass that sums the ring's frame intervals.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hardware/overlay_frames.h"

namespace {

using namespace od::hardware;

// Two seconds of a 1000 fps game, in the tool's full-mode columns (`rows` of them, each with a
// swap chain of its own when `new_chains`).
std::vector<std::string> make_stream(int rows, bool new_chains) {
    std::vector<std::string> out;
    out.push_back(
        "Application,ProcessID,SwapChainAddress,PresentRuntime,SyncInterval,PresentFlags,AllowsTearing,"
        "PresentMode,FrameType,TimeInSeconds,MsInPresentAPI,MsBetweenPresents,MsUntilRenderComplete,"
        "MsUntilDisplayed,MsGPUBusy,MsPCLatency");
    char line[512];
    for (int i = 0; i < rows; ++i) {
        const unsigned long long chain = new_chains ? 0x000001F2A3B4C5D0ULL + i : 0x000001F2A3B4C5D0ULL;
        std::snprintf(line, sizeof line,
                      "game.exe,4321,0x%016llX,DXGI,0,512,1,Hardware: Independent Flip,Application,"
                      "%.7f,0.0321,%.4f,0.7712,%.4f,%.4f,%.4f",
                      chain, 12.0 + i * 0.001 * 2000 / rows, 0.95 + (i % 7) * 0.01, 1.9 + (i % 5) * 0.05,
                      0.61 + (i % 3) * 0.01, 6.2 + (i % 11) * 0.1);
        out.emplace_back(line);
    }
    return out;
}

const std::vector<std::string>& stream() {
    static const std::vector<std::string> lines = make_stream(2000, false);
    return lines;
}

// A full ring's worth and more, every row naming a chain never seen before.
const std::vector<std::string>& new_chain_stream() {
    static const std::vector<std::string> lines = make_stream(20000, true);
    return lines;
}

void parse_all(benchmark::State& state, const std::vector<std::string>& lines) {
    const MonotonicTime now{};
    for (auto _ : state) {
        FrameBuffer b(4321);
        for (const auto& l : lines) parse_presentmon_csv(b, l, now);
        benchmark::DoNotOptimize(b.frames.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

void BM_ParseStream(benchmark::State& state) { parse_all(state, stream()); }
BENCHMARK(BM_ParseStream);

void BM_ParseNewChainEveryRow(benchmark::State& state) { parse_all(state, new_chain_stream()); }
BENCHMARK(BM_ParseNewChainEveryRow);

void BM_SplitAtCommas(benchmark::State& state) {
    const auto& lines = stream();
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& l : lines) {
            std::vector<std::string> fields;
            std::size_t start = 0;
            for (std::size_t i = 0; i <= l.size(); ++i) {
                if (i == l.size() || l[i] == ',') {
                    fields.emplace_back(l, start, i - start);
                    start = i + 1;
                }
            }
            total += fields.size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_SplitAtCommas);

FrameBuffer full_ring() {
    FrameBuffer b(4321);
    b.swap_chains = {"0x000001F2A3B4C5D0"};
    for (int i = 0; i < 8192; ++i) {
        CaptureFrame f;
        f.time_s = 10.0 + i * 0.0002;  // 5000 fps: the whole ring lies within two seconds
        f.ms_between_presents = 0.2;
        f.until_displayed_ms = 1.5;
        f.gpu_busy_ms = 0.1;
        f.swap_chain = "0x000001F2A3B4C5D0";
        b.frames.push_back(f);
    }
    b.newest_time_s = b.frames.back().time_s;
    b.last_frame_at = MonotonicTime{};
    return b;
}

void BM_SampleFullRing(benchmark::State& state) {
    const FrameBuffer b = full_ring();
    for (auto _ : state) benchmark::DoNotOptimize(sample_overlay_frames(b, MonotonicTime{}));
}
BENCHMARK(BM_SampleFullRing);

void BM_SumRing(benchmark::State& state) {
    const FrameBuffer b = full_ring();
    for (auto _ : state) {
        double sum = 0;
        for (const auto& f : b.frames) sum += f.ms_between_presents;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_SumRing);

}  // namespace

BENCHMARK_MAIN();
