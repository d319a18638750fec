// The connections inventory's four probes run side by side: one get_connections_info whose four
// probes each take about 300 ms, against one such probe alone, in the same run. Every probe is a
// real child started by the probe runner (a PowerShell stand-in in a temporary tools folder that
// decodes the encoded command and runs it as a shell script that sleeps 0.3 s and answers "{}").
// Target: the inventory takes at most 1.3 times the single probe. The program prints the ratio of
// the medians; unless told otherwise it runs five interleaved repetitions of each.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "network/connections.h"

#include "support/ratio_run.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSlowProbe = "\nsleep 0.3; echo '{}'\n";

struct Tools {
    fs::path dir;
    std::shared_ptr<od::platform::ProcessRunner> runner;

    Tools() {
        std::string pattern = (fs::temp_directory_path() / "od-connections-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        const fs::path shell = dir / "powershell";
        std::ofstream(shell) << "#!/bin/sh\n"
                                "t=$(mktemp \"$(dirname \"$0\")/run.XXXXXX\")\n"
                                "printf %s \"$7\" | base64 -d | iconv -f UTF-16LE -t UTF-8 | tail -n +4 > \"$t\"\n"
                                "sh \"$t\"; code=$?; rm -f \"$t\"; exit $code\n";
        fs::permissions(shell, fs::perms::owner_all);
        runner = od::platform::make_process_runner({dir, {}});
    }
    ~Tools() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Tools& tools() {
    static Tools t;
    return t;
}

od::network::ConnectionsDeps slow_deps() {
    auto runner = tools().runner;
    od::network::ConnectionsDeps deps;
    deps.sources.network = [runner] {
        return od::network::run_probe_script(*runner, kSlowProbe, od::network::read_net_reply);
    };
    deps.sources.usb = [runner] {
        return od::network::run_probe_script(*runner, kSlowProbe, od::network::read_usb_reply);
    };
    deps.sources.pcie = [runner] {
        return od::network::run_probe_script(*runner, kSlowProbe, od::network::read_pcie_reply);
    };
    deps.sources.displays = [runner] {
        return od::network::run_probe_script(*runner, kSlowProbe, od::network::read_displays_reply);
    };
    return deps;
}

void BM_OneProbe(benchmark::State& state) {
    const auto deps = slow_deps();
    for (auto _ : state) {
        auto reply = deps.sources.pcie();
        if (!reply) state.SkipWithError("the probe gave nothing");
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_OneProbe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Inventory(benchmark::State& state) {
    const auto deps = slow_deps();
    for (auto _ : state) {
        auto info = od::network::get_connections_info(deps);
        if (!info.network || !info.usb_devices || !info.pcie || !info.displays)
            state.SkipWithError("a probe gave nothing");
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_Inventory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    od::bench::TimeKeepingReporter reporter("median");
    return od::bench::run_ratio_benchmarks(argc, argv, 5, reporter, {}, [](const auto& r) {
        r.print_ratio("BM_Inventory", "BM_OneProbe", "inventory of four probes / one probe", 1.3);
    });
}
