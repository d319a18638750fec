// A year of history for 300 programs: save and load of smart_connection.json, the copy the save
// makes under the field locks (what the capture threads wait for), and write_file_atomic of the
// same bytes. After the benchmarks the two targets are checked on medians of the same run:
//   usage lock held <= 1/4 of the save;  save <= 2 x write_file_atomic.
// The folder is ORVANE_BENCH_DIR, else /var/tmp (a disk, so the flushes cost what they cost).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "commands/fake/fake_shell.h"
#include "netmon/netmon_state.h"
#include "platform/files.h"

namespace {

using namespace od::netmon;

std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        const char* base = std::getenv("ORVANE_BENCH_DIR");
        std::string pattern = (std::filesystem::path(base ? base : "/var/tmp") / "od-netmon-bench-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    return dir;
}

MonitorDeps deps() {
    return MonitorDeps{od::platform::default_process_identity_source(), od::platform::default_socket_tables(),
                       od::platform::default_clock()};
}

// 300 programs, each with 365 days of traffic and a policy for every tenth.
NetmonState& year_state() {
    static NetmonState* state = [] {
        auto* s = new NetmonState(deps());
        od::commands::fake::FakeApp app;
        app.set_app_data_dir(bench_dir());
        std::filesystem::remove(bench_dir() / "smart_connection.json");
        (void)s->load(app);
        for (int a = 0; a < 300; ++a) {
            const std::string key =
                "c:\\program files\\vendor " + std::to_string(a) + "\\app" + std::to_string(a) + ".exe";
            DayList& days = s->usage.value[key];
            for (int d = 0; d < 365; ++d) {
                days.emplace_back(day_key(add_days(CivilDate{2025, 1, 1}, d)),
                                  UsagePair{1'000'000ULL * (a + 1) + d, 50'000ULL * d});
            }
            if (a % 10 == 0) s->policies.value[key] = Policy{.recv_limit = 1'000'000};
        }
        return s;
    }();
    return *state;
}

// The save's own copy under the field locks: what the capture threads wait for.
void copy_under_locks(NetmonState& s) {
    static StoredCopy scratch;
    s.copy_stored(scratch);
    benchmark::DoNotOptimize(scratch);
}

std::string year_bytes() {
    StoredCopy copy;
    year_state().copy_stored(copy);
    std::string out;
    write_stored_copy(copy, false, out);
    return out;
}

void BM_Save(benchmark::State& st) {
    for (auto _ : st) year_state().save();
    st.counters["bytes"] = static_cast<double>(year_bytes().size());
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_UsageLockHeld(benchmark::State& st) {
    for (auto _ : st) copy_under_locks(year_state());
}
BENCHMARK(BM_UsageLockHeld)->Unit(benchmark::kMillisecond);

void BM_WriteFileAtomic(benchmark::State& st) {
    const std::string bytes = year_bytes();
    const auto target = bench_dir() / "plain.json";
    for (auto _ : st) (void)od::platform::write_file_atomic(target, bytes);
}
BENCHMARK(BM_WriteFileAtomic)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& st) {
    year_state().save();
    od::commands::fake::FakeApp app;
    app.set_app_data_dir(bench_dir());
    for (auto _ : st) {
        NetmonState fresh(deps());
        if (!fresh.load(app)) st.SkipWithError("load failed");
        benchmark::DoNotOptimize(fresh.usage.value.size());
    }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

double elapsed_ms(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> times) {
    std::ranges::sort(times);
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const std::string bytes = year_bytes();
    // Interleaved, so a slower or faster stretch of the disk falls on all three alike.
    std::vector<double> saves, helds, plains;
    for (int i = 0; i < 21; ++i) {
        saves.push_back(elapsed_ms([] { year_state().save(); }));
        helds.push_back(elapsed_ms([] { copy_under_locks(year_state()); }));
        plains.push_back(elapsed_ms([&] { (void)od::platform::write_file_atomic(bench_dir() / "plain.json", bytes); }));
    }
    const double save = median(saves), held = median(helds), plain = median(plains);
    std::printf(
        "file %zu bytes; save %.2f ms, locks held %.2f ms (%.0f%% of the save, target <= 25%%), "
        "write_file_atomic %.2f ms (save %.2fx, target <= 2x)\n",
        bytes.size(), save, held, 100.0 * held / save, plain, save / plain);
    std::filesystem::remove_all(bench_dir());
    benchmark::Shutdown();
    const bool met = held <= save / 4 && save <= 2 * plain;
    std::printf("%s\n", met ? "targets met" : "TARGETS MISSED");
    return met ? 0 : 1;
}
