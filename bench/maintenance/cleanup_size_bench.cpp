// The cleanup stand-in's size walk over a generated tree of about 200,000 files (nested folders,
// some hidden files, a few links), against `du -sb` on the same tree in the same run. The walk
// must reach at least 0.9 times du's speed (its time at most 1/0.9 of du's); the program prints
// the ratio of the medians. Unless told otherwise it runs five repetitions of each, interleaved,
// so that the load of a shared machine falls on both alike. The tree is made once under the
// system's temporary folder and removed at the end.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "maintenance/cleanup_backend.h"

#include "support/ratio_run.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTop = 40;         // folders at the top
constexpr int kMiddle = 25;      // folders in each
constexpr int kFilesEach = 200;  // files in each of those: 40 * 25 * 200 = 200,000

struct Tree {
    fs::path root;
    std::uint64_t files = 0;

    Tree() {
        std::string pattern = (fs::temp_directory_path() / "od-cleanup-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        std::string bytes(64, 'x');
        for (int t = 0; t < kTop; ++t) {
            for (int m = 0; m < kMiddle; ++m) {
                fs::path dir = root / ("top" + std::to_string(t)) / ("cache" + std::to_string(m)) / "entries";
                fs::create_directories(dir);
                for (int f = 0; f < kFilesEach; ++f) {
                    std::string name = (f % 50 == 0 ? "." : "") + std::to_string(f) + ".bin";
                    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), (f * 7) % 64);
                    ++files;
                }
            }
            fs::create_directory_symlink(root / "top0", root / ("top" + std::to_string(t)) / "loop");
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

void BM_StandInSizeWalk(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(od::maintenance::stand_in_tree_size(tree().root));
}
BENCHMARK(BM_StandInSizeWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuSb(benchmark::State& state) {
    const std::string command = "/usr/bin/du -sb '" + tree().root.string() + "' >/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("du failed");
    }
}
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    od::bench::TimeKeepingReporter reporter("median");
    const auto before = [] {
        std::printf("tree: %llu files, %llu bytes of files\n", static_cast<unsigned long long>(tree().files),
                    static_cast<unsigned long long>(od::maintenance::stand_in_tree_size(tree().root)));
    };
    // Speeds are the inverse of times: the stand-in's speed over du's is du's time over the walk's.
    return od::bench::run_ratio_benchmarks(argc, argv, 5, reporter, before, [](const auto& r) {
        r.print_ratio("BM_DuSb", "BM_StandInSizeWalk", "stand-in walk speed / du -sb speed", 0.9, false);
    });
}
