// The process list over a full machine: 2,048 processes and a full backup catalogue (256 records
// of 128 saved instances each), against nlohmann-json parsing the same 256 record texts alone.
// The list must take at most 1.5 times that parse; the program prints the ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/fake/environment_fake.h"
#include "platform/fake/process_list_fake.h"
#include "platform/fake/registry_fake.h"
#include "tweaks/process_priority.h"

#include "support/ratio_run.h"

namespace {

using namespace od;

constexpr int kProcesses = 2048;
constexpr int kRecords = 256;
constexpr int kInstances = 128;

struct Machine {
    platform::FakeRegistry registry;
    platform::FakeProcessList processes;
    platform::FakeEnvironment environment{{{"SystemRoot", "C:\\Windows"}}};
    std::vector<std::string> record_texts;

    Machine() {
        for (int i = 0; i < kProcesses; ++i) {
            platform::FakeProcessList::Process p;
            p.pid = 10000 + static_cast<std::uint32_t>(i);
            p.image = "D:\\Games\\Program " + std::to_string(i % 700) + "\\App" + std::to_string(i) + ".exe";
            p.created_at = 133000000000000000ULL + static_cast<std::uint64_t>(i) * 7919;
            processes.add(p);
        }
        for (int r = 0; r < kRecords; ++r) {
            tweaks::Backup record;
            record.executable = "app" + std::to_string(r) + ".exe";
            record.applied = 3;
            record.acceptedPrevious = tweaks::dword_rule_value(6);
            for (int k = 0; k < kInstances; ++k) {
                record.live.push_back(tweaks::LiveBackup{
                    static_cast<std::uint32_t>(20000 + k), std::to_string(133000000000000000ULL + k * 104729ULL),
                    "D:\\Games\\Program " + std::to_string(r) + "\\" + record.executable, 0x20, 0x80});
            }
            record_texts.push_back(json::to_json(record));
            (void)platform::write_value(registry, platform::Hive::local_machine, tweaks::kBackupKey, record.executable,
                                        platform::RegValue::sz(record_texts.back()));
            (void)tweaks::write_priority_rule(registry, record.executable, tweaks::dword_rule_value(3));
        }
    }
};

Machine& machine() {
    static Machine m;
    return m;
}

void BM_ProcessPriorityList(benchmark::State& state) {
    auto& m = machine();
    const tweaks::PriorityContext context{m.registry, m.processes, m.environment};
    for (auto _ : state) {
        auto list = tweaks::process_priority_list(context);
        if (!list || list->processes.size() != kProcesses || list->rules.size() != kRecords) {
            state.SkipWithError("the list is not the one expected");
            break;
        }
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ProcessPriorityList)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseRecords(benchmark::State& state) {
    const auto& texts = machine().record_texts;
    for (auto _ : state) {
        for (const auto& text : texts) {
            auto value = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(value);
        }
    }
}
BENCHMARK(BM_NlohmannParseRecords)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    od::bench::TimeKeepingReporter reporter("mean", true);
    const auto before = [] {
        std::size_t bytes = 0;
        for (const auto& text : machine().record_texts) bytes += text.size();
        std::printf("catalogue: %d records, %zu bytes of JSON; %d processes\n", kRecords, bytes, kProcesses);
    };
    return od::bench::run_ratio_benchmarks(argc, argv, 1, reporter, before, [](const auto& r) {
        r.print_ratio("BM_ProcessPriorityList", "BM_NlohmannParseRecords", "list time / nlohmann parse time", 1.5);
    });
}
