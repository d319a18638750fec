// The leftover walk and the folder size on a generated tree of 250,000 entries (500 folders of
// 499 files each) standing for drive C, against find listing the same tree and du -sb adding it
// up, in the same run. Targets: the walk at least 0.7 times find's rate (BM_Walk / BM_Find), the
// folder size at least 0.8 times du's (BM_FolderSize / BM_Du). Rates are entries per second.
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for the medians.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/linux/file_system_linux.h"
#include "programs/leftover_walk.h"

namespace {

namespace fs = std::filesystem;
using namespace od::programs;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 499;
constexpr std::int64_t kEntries = kFolders + static_cast<std::int64_t>(kFolders) * kFilesPerFolder;

struct Tree {
    Tree() {
        drive = od::platform::unique_temp_path("od-leftovers-bench", "d");
        root = drive / "ProgramData" / "Vendor";
        for (int d = 0; d < kFolders; ++d) {
            const fs::path folder = root / ("folder" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                std::ofstream(folder / ("file" + std::to_string(f) + ".dat")) << "0123456789";
            }
        }
        files = od::platform::make_mapped_file_system({{'C', drive}});
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(drive, ec);
    }
    fs::path drive;
    fs::path root;
    std::unique_ptr<od::platform::FileSystem> files;
};

Tree& tree() {
    static Tree t;
    return t;
}

void run_quietly(const std::string& command) {
    if (std::system((command + " > /dev/null").c_str()) != 0) std::abort();
}

void BM_Walk(benchmark::State& state) {
    Tree& t = tree();
    const auto clock = od::platform::default_clock();
    const auto env = od::platform::default_environment();
    const LeftoverProtection protection(*env, *t.files, {});
    std::atomic<bool> cancel{false};
    LeftoverTokens tokens;
    tokens.nameAliases = {"nothingnamedthis"};
    for (auto _ : state) {
        std::vector<LeftoverItem> items;
        std::unordered_set<std::string> seen;
        FileScanBudget budget;
        budget.started = clock->now();
        const WalkContext context{*t.files, *clock, cancel, protection, std::nullopt};
        collect_leftover_candidates(context, "C:\\ProgramData\\Vendor", 4, tokens, "", items, seen, budget);
        if (budget.stopped || budget.visited != static_cast<std::uint64_t>(kEntries)) state.SkipWithError("walk");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_Find(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) run_quietly("find '" + t.root.string() + "' -mindepth 1");
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_FolderSize(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) {
        const auto bytes = compute_folder_size(*t.files, "C:\\ProgramData\\Vendor");
        if (bytes != static_cast<std::uint64_t>(kFolders) * kFilesPerFolder * 10) state.SkipWithError("size");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_Du(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) run_quietly("du -sb '" + t.root.string() + "'");
    state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FolderSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Du)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
