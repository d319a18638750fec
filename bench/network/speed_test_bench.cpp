// The speed test's figures against iperf3's through one shaped path: two namespaces of the
// bench's own joined by a veth pair with a token-bucket filter at the rate on both ends (made and
// removed by the bench), the speed-test server and `iperf3 -s` in one side, the speed test (full
// 12 s phases, four workers over libcurl) and `iperf3 -c` (4 streams, 12 s) in the other. iperf3
// forward (client sends) is the upload's counterpart, reverse (server sends) the download's.
// Each rate is one benchmark; its counters are the Mbit/s figures and the ratios the target is
// about: download / iperf3 reverse and upload / iperf3 forward within 5%, and neither above the
// shaped rate. Where namespaces cannot be made the benchmark says so in one line and skips.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "network/ethernet.h"
#include "network/shaped_path.h"
#include "records/json_value.h"

namespace {

using namespace std::chrono_literals;
using od::network::testing::ShapedPath;

std::string read_all(FILE* pipe) {
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    return out;
}

// iperf3's received rate in Mbit/s over the path, 4 streams for 12 s; the server runs in the
// server's side for one test, the client in the client's side.
std::optional<double> iperf3(ShapedPath& path, bool reverse) {
    static int port = 5301;
    const std::string p = std::to_string(port++);
    FILE* server = path.on_server_side([&] {
        // At most a minute, so that a client that never came cannot hold the bench.
        return ::popen(("/usr/bin/timeout 60 /usr/bin/iperf3 -s -1 -B " + std::string(ShapedPath::kServerAddress) +
                        " -p " + p + " >/dev/null 2>&1")
                           .c_str(),
                       "r");
    });
    if (!server) return std::nullopt;
    std::optional<double> mbps;
    // The server needs a moment to listen; a client that came too early is tried again.
    for (int attempt = 0; attempt < 10 && !mbps; ++attempt) {
        std::this_thread::sleep_for(300ms);
        const std::string json = path.on_client_side([&] {
            FILE* client = ::popen(("/usr/bin/iperf3 -J -c " + std::string(ShapedPath::kServerAddress) + " -p " + p +
                                    " -t 12 -P 4" + (reverse ? " -R" : "") + " 2>/dev/null")
                                       .c_str(),
                                   "r");
            if (!client) return std::string();
            std::string out = read_all(client);
            ::pclose(client);
            return out;
        });
        const auto value = od::json::parse(json);
        const auto* end = value ? value->find("end") : nullptr;
        const auto* received = end ? end->find("sum_received") : nullptr;
        const auto* bps = received ? received->find("bits_per_second") : nullptr;
        if (bps && bps->is_number()) mbps = bps->number_as_f64() / 1e6;
    }
    ::pclose(server);
    return mbps;
}

void SpeedTestAgainstIperf3(benchmark::State& state) {
    const auto bits_per_second = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        auto path = ShapedPath::create(bits_per_second);
        if (!path) {
            state.SkipWithError(("no shaped path here: " + path.error()).c_str());
            return;
        }
        od::network::SpeedTestDeps deps;
        deps.clock = std::shared_ptr<od::platform::Clock>(od::platform::default_clock());
        od::network::SpeedTest test(deps);
        const auto run = (*path)->on_client_side(
            [&] { return test.run((*path)->origin(), [](const od::network::SpeedProgress&) {}); });
        if (!run) {
            state.SkipWithError(("the speed test failed: " + run.error()).c_str());
            return;
        }
        const auto& result = *run;
        // The speed test's last workers end by themselves within moments of its end.
        std::this_thread::sleep_for(3s);
        const auto forward = iperf3(**path, false);
        const auto reverse = iperf3(**path, true);
        const double shaped = static_cast<double>(bits_per_second) / 1e6;
        state.counters["shaped_mbps"] = shaped;
        state.counters["download_mbps"] = result.download_mbps;
        state.counters["upload_mbps"] = result.upload_mbps;
        state.counters["iperf3_reverse_mbps"] = reverse.value_or(0);
        state.counters["iperf3_forward_mbps"] = forward.value_or(0);
        if (reverse && *reverse > 0) state.counters["download_ratio"] = result.download_mbps / *reverse;
        if (forward && *forward > 0) state.counters["upload_ratio"] = result.upload_mbps / *forward;
        state.counters["upload_over_shaped"] = result.upload_mbps > shaped ? 1 : 0;
    }
}

BENCHMARK(SpeedTestAgainstIperf3)
    ->ArgName("bits_per_second")
    ->Arg(50'000'000)
    ->Arg(100'000'000)
    ->Arg(1'000'000'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
