// get_games_status on a generated drive C (three Steam libraries with 3,000 app manifests, 200
// Epic manifests, 500 installed-program entries) against the floor of reading every manifest and
// item once through the same file system. The first status call searches Steam for every name it
// needs; a second one answers those names from the lookup cache.
//
// Targets: first call at most 3x the floor, cached call at most 1x. The ratios are printed as
// counters (x_floor) on the status benchmarks.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "games/game_config.h"
#include "games/games_system.h"
#include "games/steam_library.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/process_list_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/files.h"
#include "platform/linux/file_system_linux.h"

namespace {

namespace fs = std::filesystem;
using namespace od;

constexpr int kManifests = 3000;
constexpr int kEpicItems = 200;
constexpr int kUninstall = 500;

struct World {
    fs::path root = fs::temp_directory_path() / ("od-games-bench-" + std::to_string(::getpid()));
    std::unique_ptr<platform::WritableFileSystem> files;
    platform::FakeRegistry registry;
    platform::FakeProcessRunner runner;
    platform::FakeProcessList processes;
    games::FixedEnvironment environment{games::simulated_windows_variables("ann"), false};
    platform::FakeClock clock;
    std::vector<std::string> libraries{"C:\\Program Files (x86)\\Steam", "D:\\SteamLibrary", "E:\\Games\\Steam"};
    std::vector<std::string> readable;  // every manifest and item, as Windows paths

    fs::path host(char drive, std::string_view rest) const {
        fs::path out = root / std::string(1, drive);
        std::string part;
        for (char c : rest) {
            if (c == '\\') {
                if (!part.empty()) out /= part;
                part.clear();
            } else {
                part.push_back(c);
            }
        }
        if (!part.empty()) out /= part;
        return out;
    }
    void put(std::string_view windows, std::string_view bytes) {
        const fs::path path = host(windows[0], windows.substr(2));
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    World() {
        fs::remove_all(root);
        files = platform::make_mapped_writable_file_system(
            {{'C', host('C', "")}, {'D', host('D', "")}, {'E', host('E', "")}});
        fs::create_directories(host('C', "Users\\ann\\Documents"));
        std::string vdf = "\"libraryfolders\"\n{\n";
        for (std::size_t i = 0; i < libraries.size(); ++i) {
            std::string escaped;
            for (char c : libraries[i]) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
            vdf += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + escaped + "\"\n\t}\n";
            fs::create_directories(host(libraries[i][0], libraries[i].substr(2) + "\\steamapps"));
        }
        put(libraries[0] + "\\steamapps\\libraryfolders.vdf", vdf + "}\n");
        for (int i = 0; i < kManifests; ++i) {
            const std::string& lib = libraries[i % libraries.size()];
            const std::string name = "Generated Game " + std::to_string(i);
            const std::string path = lib + "\\steamapps\\appmanifest_" + std::to_string(100000 + i) + ".acf";
            put(path, "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::to_string(100000 + i) +
                          "\"\n\t\"Universe\"\t\t\"1\"\n"
                          "\t\"name\"\t\t\"" +
                          name + "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"Game" + std::to_string(i) +
                          "\"\n\t\"SizeOnDisk\"\t\t\"123456789\"\n}\n");
            readable.push_back(path);
        }
        const std::string epic = "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests";
        for (int i = 0; i < kEpicItems; ++i) {
            const std::string path = epic + "\\" + std::to_string(i) + ".item";
            put(path,
                "{\n\t\"FormatVersion\": 0,\n\t\"bIsIncompleteInstall\": false,\n\t\"DisplayName\": \"Epic Game " +
                    std::to_string(i) + "\",\n\t\"InstallLocation\": \"C:\\\\Epic\\\\Game" + std::to_string(i) +
                    "\"\n}\n");
            readable.push_back(path);
        }
        for (int i = 0; i < kUninstall; ++i) {
            auto key =
                registry.create(platform::Hive::local_machine,
                                "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App" + std::to_string(i),
                                platform::key_access::all);
            (void)(*key)->set_value("DisplayName", platform::RegValue::sz("Program " + std::to_string(i)));
            (void)(*key)->set_value("InstallLocation", platform::RegValue::sz("C:\\Apps\\" + std::to_string(i)));
        }
    }
    ~World() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    games::GamesContext context() {
        return games::GamesContext{registry,
                                   runner,
                                   processes,
                                   *files,
                                   environment,
                                   []() -> std::expected<std::string, std::string> {
                                       return std::string("C:\\Users\\ann\\Documents"); },
                                   clock,
                                   [](log::Level, std::string_view) {}};
    }
};

World& world() {
    static World w;
    return w;
}

double g_floor_ns = 0;

// Listing each manifest folder and reading every manifest and item once.
void BM_ReadEveryManifestOnce(benchmark::State& state) {
    World& w = world();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& lib : w.libraries) benchmark::DoNotOptimize(w.files->list_kinds(lib + "\\steamapps"));
        benchmark::DoNotOptimize(w.files->list("C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests"));
        for (const std::string& path : w.readable) {
            auto read = w.files->read_head(path, games::kDiscoveryReadCap);
            bytes += read ? read->size() : 0;
        }
        g_floor_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    benchmark::DoNotOptimize(bytes);
}

void BM_GamesStatusFirstCall(benchmark::State& state) {
    World& w = world();
    auto context = w.context();
    double ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        games::clear_steam_lookup_cache_for_tests();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(games::get_games_status(context));
        ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    if (g_floor_ns > 0) state.counters["x_floor"] = ns / g_floor_ns;
}

void BM_GamesStatusCached(benchmark::State& state) {
    World& w = world();
    auto context = w.context();
    games::clear_steam_lookup_cache_for_tests();
    (void)games::get_games_status(context);
    double ns = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(games::get_games_status(context));
        ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    if (g_floor_ns > 0) state.counters["x_floor"] = ns / g_floor_ns;
}

BENCHMARK(BM_ReadEveryManifestOnce)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GamesStatusFirstCall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GamesStatusCached)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
