// The connections inventory's four probes run side by side: one get_connections_info whose four
// probes each take about 300 ms, against one such probe alone, in the same run. Every probe is a
// real child started by the probe runner (a PowerShell stand-in in a temporary tools folder that
// decodes the encoded command and runs it as a shell script that sleeps 0.3 s and answers "{}").
// Target: the inventory takes at most 1.3 times the single probe. The program prints the ratio of
// the medians; unless told otherwise it runs five interleaved repetitions of each.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/connections.h"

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

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.aggregate_name.empty() || r.aggregate_name == "median")
                times_[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio() const {
        auto one = times_.find("BM_OneProbe");
        auto four = times_.find("BM_Inventory");
        if (one == times_.end() || four == times_.end() || one->second <= 0) return;
        const double ratio = four->second / one->second;
        std::printf("\ninventory of four probes / one probe: %.2fx (target: at most 1.30x) %s\n", ratio,
                    ratio <= 1.3 ? "met" : "NOT MET");
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    if (argc == 1) {
        args.push_back(repetitions.data());
        args.push_back(interleaving.data());
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    benchmark::Shutdown();
    return 0;
}
