// Speed of the shell under Xvfb:
//   StartToFirstPaint  the real program, from its launch to the start page's first contentful
//                      paint (reported by the page), with the main process's resident memory;
//   BareWindow         the reference: a bare WebKitGTK window of the same size showing one line
//                      (bare_window.cpp), measured the same way; the program's runs report their
//                      figures as ratios to it (goals: paint at most 1.1 times, memory 1.05 times);
//   CommandRoundTrip   a command called from page script until the page has its reply and calls
//                      again, through the real GTK layer, application and dispatcher.
#include "commands/dispatcher.h"
#include "config/builtin_config.h"
#include "shell/app.h"
#include "shell/auth_links.h"
#include "shell/gtk/gtk_desktop.h"
#include "shell/shell_commands.h"
#include "brotli_pack.h"
#include "xvfb_session.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using od::shell::e2e::pack;
using od::shell::e2e::ProgramRun;
using od::shell::e2e::Xvfb;

Xvfb& xvfb() {
    static Xvfb x;
    return x;
}

std::filesystem::path temp_root(const char* stem) {
    std::random_device rd;
    return std::filesystem::temp_directory_path() / (std::string(stem) + std::to_string(rd()));
}

// One launch until the first paint; the main process's resident memory a second later. Gives the
// milliseconds from launch to paint, or nothing.
std::optional<double> launch_once(const std::filesystem::path& root, double& rss_mib, bool bare = false) {
    const double launched = od::shell::e2e::epoch_ms_now();
    const auto main = od::config::generate_context(od::config::PackedAssetStore({}, {}, {})).windows.front();
    ProgramRun run(bare ? OD_BARE_WINDOW : OD_PROGRAM, xvfb().display(), root,
                   bare ? std::vector<std::string>{std::to_string(static_cast<int>(main.width)),
                                                   std::to_string(static_cast<int>(main.height))}
                        : std::vector<std::string>{});
    const std::string marker = bare ? "first paint of bare at " : "first paint of main at ";
    const auto line = run.wait_for(marker, 60s);
    if (!line) return std::nullopt;
    const double painted = std::stod(line->substr(line->find(marker) + marker.size()));
    std::this_thread::sleep_for(1s);
    rss_mib = static_cast<double>(od::shell::e2e::resident_kib(run.pid())) / 1024.0;
    run.terminate();
    return painted - launched;
}

struct Figures {
    double paint_ms = 0;
    double rss_mib = 0;
};

// The bare window's figures from its own runs in this process, for the ratios; the reference runs
// first (it is registered first).
std::optional<Figures>& reference() {
    static std::optional<Figures> figures;
    return figures;
}

// Launches until the iterations are done, each in a fresh root (cold) or all in one (warm, after
// one launch to fill it); sets the averages and, for the program, the ratios to the bare window.
void measure_launches(benchmark::State& state, bool warm, bool bare) {
    if (!xvfb().started()) {
        state.SkipWithError(xvfb().error().c_str());
        return;
    }
    const auto shared_root = temp_root("orvane-bench-warm-");
    double rss = 0;
    if (warm) (void)launch_once(shared_root, rss, bare);
    double paint_total = 0, rss_total = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto root = warm ? shared_root : temp_root("orvane-bench-cold-");
        const auto ms = launch_once(root, rss, bare);
        if (!warm) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
        if (!ms) {
            state.SkipWithError("no first paint within 60 s");
            break;
        }
        state.SetIterationTime(*ms / 1000.0);
        paint_total += *ms;
        rss_total += rss;
        ++runs;
    }
    std::error_code ec;
    std::filesystem::remove_all(shared_root, ec);
    if (runs == 0) return;
    const Figures figures{paint_total / runs, rss_total / runs};
    state.counters["first_paint_ms"] = figures.paint_ms;
    state.counters["main_rss_MiB"] = figures.rss_mib;
    if (bare) {
        reference() = figures;
    } else if (reference()) {
        state.counters["paint_x_bare"] = figures.paint_ms / reference()->paint_ms;
        state.counters["rss_x_bare"] = figures.rss_mib / reference()->rss_mib;
    }
}

// cold: fresh home, cache and data folders for every launch (the first start after install);
// warm: the same folders again after one launch (every later start).
void BareWindow(benchmark::State& state) { measure_launches(state, true, true); }
void StartToFirstPaint(benchmark::State& state, bool warm) { measure_launches(state, warm, false); }
BENCHMARK(BareWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StartToFirstPaint, cold, false)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StartToFirstPaint, warm, true)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A page that calls one command again and again, each call after the reply to the one before.
constexpr std::string_view bench_html =
    "<!doctype html><html><head><meta charset=utf-8><title>bench</title>"
    "<script type=module src=/bench.js></script></head><body>bench</body></html>";
constexpr std::string_view bench_js =
    "const b = window.__ORVANE__;\n"
    "for (;;) { try { await b.invoke('take_pending_auth_links'); } catch (e) { break; } }\n";

void CommandRoundTrip(benchmark::State& state) {
    if (!xvfb().started()) {
        state.SkipWithError(xvfb().error().c_str());
        return;
    }
    ::setenv("DISPLAY", xvfb().display().c_str(), 1);
    const auto root = temp_root("orvane-bench-rt-");
    std::filesystem::create_directories(root);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);

    static const auto html = pack(bench_html);
    static const auto js = pack(bench_js);
    static const od::config::PackedFile files[] = {{"/index.html", html}, {"/bench.js", js}};
    od::config::PackedAssetStore store(files, {}, {});

    constexpr int warm_up = 200;
    const int samples_wanted = static_cast<int>(state.max_iterations);
    std::vector<double> gaps_us;
    std::chrono::steady_clock::time_point last{};
    int calls = 0;

    auto desktop = od::shell::make_gtk_desktop({"/proc/self/exe", "com.orvanesuite.bench"});
    od::commands::CommandTable table;
    od::shell::register_shell_commands(table);
    od::commands::Dispatcher dispatcher(std::move(table));
    auto app = std::make_shared<od::shell::App>(*desktop);
    auto links = std::make_shared<od::shell::PendingAuthLinks>();
    app->manage(links);
    dispatcher.manage(links);
    auto inner = dispatcher.handler();
    app->set_invoke_handler([&](od::commands::Invocation&& inv) {
        const auto now = std::chrono::steady_clock::now();
        if (calls > warm_up) gaps_us.push_back(std::chrono::duration<double, std::micro>(now - last).count());
        last = now;
        if (++calls > warm_up + samples_wanted) {
            desktop->post([&] { desktop->exit(0); });
            return false;  // the page's loop ends on the rejection
        }
        return inner(std::move(inv));
    });
    auto config = od::config::generate_context(store);
    (void)app->build(std::move(config), od::shell::SecondLaunch{{"bench"}, "/"});
    app->run(nullptr);

    std::sort(gaps_us.begin(), gaps_us.end());
    std::size_t i = 0;
    for (auto _ : state) {
        state.SetIterationTime(i < gaps_us.size() ? gaps_us[i] / 1e6 : 0);
        ++i;
    }
    if (!gaps_us.empty()) {
        state.counters["median_us"] = gaps_us[gaps_us.size() / 2];
        state.counters["p90_us"] = gaps_us[gaps_us.size() * 9 / 10];
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(CommandRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
