// The privacy list on a large hosts file: 500 new domains applied to a 100,000-line file
// (BM_ApplyPrivacyList), against reading the same file and rewriting it once through
// write_file_atomic (BM_ReadAndRewrite), the least any change of the file costs. Target: the
// first at most three times the second.
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for the median.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fake/process_fake.h"
#include "platform/files.h"
#include "settings/hosts_privacy.h"

namespace {

struct Fixture {
    Fixture() {
        dir = od::platform::unique_temp_path("od-hosts-bench", "d");
        std::filesystem::create_directories(dir);
        hosts = dir / "hosts";
        original.reserve(100000 * 40);
        original += "# hosts file of a machine with a large block list\r\n127.0.0.1 localhost\r\n";
        for (int i = 0; i < 99998; ++i) {
            original += "0.0.0.0 host" + std::to_string(i) + ".block.example.net # list entry\r\n";
        }
        for (int i = 0; i < 500; ++i) domains.push_back("telemetry" + std::to_string(i) + ".example.com");
        reset();
        // The backup exists already, as it does after the first use.
        std::filesystem::copy_file(hosts, dir / "hosts.backup");
        runner.otherwise(od::platform::FakeAnswer::exit(0));
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void reset() {
        if (!od::platform::write_file_atomic(hosts, original)) std::abort();
    }

    std::filesystem::path dir;
    std::filesystem::path hosts;
    std::string original;
    std::vector<std::string> domains;
    od::platform::FakeProcessRunner runner;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ApplyPrivacyList(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
        if (!od::settings::apply_enhanced_privacy(f.hosts, f.runner, f.domains)) std::abort();
    }
}
BENCHMARK(BM_ApplyPrivacyList)->Unit(benchmark::kMillisecond);

void BM_ReadAndRewrite(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
        std::ifstream in(f.hosts, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!od::platform::write_file_atomic(f.hosts, text)) std::abort();
    }
}
BENCHMARK(BM_ReadAndRewrite)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
