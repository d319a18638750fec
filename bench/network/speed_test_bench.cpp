// The speed test's figures against iperf3's on the same loopback at the same rate: the speed test
// (full 12 s phases, four workers over libcurl) against the loopback speed-test server paced to
// the rate in both directions, then iperf3 paced to the same rate for 12 s, forward (client sends:
// the upload's counterpart) and reverse (server sends: the download's). Each rate is one
// benchmark; its counters are the Mbit/s figures and the two ratios the target is about:
//   download / iperf3 reverse and upload / iperf3 forward, within 5% at 500 Mbit/s and 2 Gbit/s.
// The unpaced run states what the line allows without a limit.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "network/ethernet.h"
#include "network/speed_server.h"
#include "records/json_value.h"

namespace {

using namespace std::chrono_literals;

std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// iperf3's received rate in Mbit/s for one 12 s run at `bits_per_second` (0: unpaced).
std::optional<double> iperf3(std::uint64_t bits_per_second, bool reverse) {
    static int port = 5301;
    const int p = port++;
    std::thread server(
        [p] { run_command("/usr/bin/iperf3 -s -1 -B 127.0.0.1 -p " + std::to_string(p) + " >/dev/null 2>&1"); });
    std::this_thread::sleep_for(500ms);
    const std::string rate = bits_per_second ? " -b " + std::to_string(bits_per_second) : " -b 0";
    const std::string json = run_command("/usr/bin/iperf3 -J -c 127.0.0.1 -p " + std::to_string(p) + " -t 12 -P 4" +
                                         rate + (reverse ? " -R" : "") + " 2>/dev/null");
    server.join();
    const auto value = od::json::parse(json);
    if (!value) return std::nullopt;
    const auto* end = value->find("end");
    const auto* received = end ? end->find("sum_received") : nullptr;
    const auto* bps = received ? received->find("bits_per_second") : nullptr;
    if (!bps || !bps->is_number()) return std::nullopt;
    return bps->number_as_f64() / 1e6;
}

void SpeedTestAgainstIperf3(benchmark::State& state) {
    const auto bits_per_second = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        od::network::testing::SpeedServer server;
        server.pace(bits_per_second / 8);
        od::network::SpeedTestDeps deps;
        deps.clock = std::shared_ptr<od::platform::Clock>(od::platform::default_clock());
        od::network::SpeedTest test(deps);
        const auto result =
            test.run(od::network::TestServer::loopback_http(server.port()), [](const od::network::SpeedProgress&) {});
        // iperf3 spreads a rate limit over its streams: -b is per stream.
        const std::uint64_t per_stream = bits_per_second / 4;
        const auto forward = iperf3(per_stream, false);
        const auto reverse = iperf3(per_stream, true);
        state.counters["download_mbps"] = result.download_mbps;
        state.counters["upload_mbps"] = result.upload_mbps;
        state.counters["iperf3_reverse_mbps"] = reverse.value_or(0);
        state.counters["iperf3_forward_mbps"] = forward.value_or(0);
        if (reverse && *reverse > 0) state.counters["download_ratio"] = result.download_mbps / *reverse;
        if (forward && *forward > 0) state.counters["upload_ratio"] = result.upload_mbps / *forward;
    }
}

BENCHMARK(SpeedTestAgainstIperf3)
    ->ArgName("bits_per_second")
    ->Arg(500'000'000)
    ->Arg(2'000'000'000)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
