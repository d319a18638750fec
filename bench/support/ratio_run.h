#pragma once
// The shared frame of the benchmarks whose target is a ratio of two measurements taken in the same
// run: a console report that also keeps each benchmark's real time, and a main that repeats and
// interleaves the benchmarks by default, so that a loaded machine slows both sides alike.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace od::bench {

// Keeps the real time of each benchmark: of its one run, or of the named aggregate ("median",
// "mean") of its repetitions. Keys are function names, or full names with arguments when asked.
class TimeKeepingReporter : public benchmark::ConsoleReporter {
public:
    explicit TimeKeepingReporter(std::string aggregate, bool full_names = false)
        : aggregate_(std::move(aggregate)), full_names_(full_names) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.aggregate_name.empty() || r.aggregate_name == aggregate_)
                times_[full_names_ ? r.benchmark_name() : r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::optional<double> time(const std::string& name) const {
        const auto it = times_.find(name);
        if (it == times_.end()) return std::nullopt;
        return it->second;
    }
    const std::map<std::string, double>& times() const { return times_; }

    // "<label>: <a/b>x (target: at most|at least <target>x) met|NOT MET", when both were measured.
    void print_ratio(const std::string& a, const std::string& b, std::string_view label, double target,
                     bool at_most = true) const {
        const auto ta = time(a), tb = time(b);
        if (!ta || !tb || *tb <= 0) return;
        const double ratio = *ta / *tb;
        const bool met = at_most ? ratio <= target : ratio >= target;
        std::printf("\n%.*s: %.2fx (target: %s %.2fx) %s\n", static_cast<int>(label.size()), label.data(), ratio,
                    at_most ? "at most" : "at least", target, met ? "met" : "NOT MET");
    }

private:
    std::string aggregate_;
    bool full_names_;
    std::map<std::string, double> times_;
};

// Runs the registered benchmarks, with `repetitions` interleaved repetitions when the command line
// names none, printing `before` first and handing the reporter to `after`.
inline int run_ratio_benchmarks(int argc, char** argv, int repetitions, TimeKeepingReporter& reporter,
                                const std::function<void()>& before,
                                const std::function<void(const TimeKeepingReporter&)>& after) {
    std::vector<char*> args(argv, argv + argc);
    std::string repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    if (argc == 1 && repetitions > 1) {
        args.push_back(repeat.data());
        args.push_back(interleave.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    if (before) before();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (after) after(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace od::bench
