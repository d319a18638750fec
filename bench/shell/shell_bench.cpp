// Speed of the shell under Xvfb:
//   ProgramAgainstBare  the real program against the reference, a bare WebKitGTK window of the
//                       same size and drawing settings showing one line (bare_window.cpp), in
//                       alternating pairs and measured alike from outside: from the launch until
//                       the window's picture on the X server leaves its blank background, and the
//                       PSS and private memory of the whole process tree five seconds after the
//                       launch. Prints the medians and the program's ratios to the bare window
//                       (goals: first content and private memory at most 1.1 times);
//   CommandRoundTrip    a command called from page script until the page has its reply and calls
//                       again, through the real GTK layer, application and dispatcher.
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
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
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

// What one launch showed: its first visible content, milliseconds after the launch, and the
// memory of its whole process tree (the program or the bare window and everything it started:
// WebKit's web and network processes, the program's sidecar) five seconds after the launch.
struct Launch {
    double content_ms = 0;
    od::shell::e2e::TreeMemory memory;
};

constexpr auto memory_after = 5s;

// A process's start time (field 22 of its stat), so a number the system has since given to
// another process is never taken for it.
std::string start_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 3 && field == "Z") return {};  // ended, not yet reaped
    }
    return field;
}

// Ends a launch and waits until every process it started has gone too, so the next launch is
// measured alone; what outlives the bound is killed.
void end_launch(ProgramRun& run) {
    std::vector<std::pair<pid_t, std::string>> others;
    for (const pid_t p : od::shell::e2e::process_tree(run.pid())) {
        if (p != run.pid()) others.emplace_back(p, start_time(p));
    }
    run.terminate();
    const auto alive = [](const std::pair<pid_t, std::string>& p) {
        return !p.second.empty() && start_time(p.first) == p.second;
    };
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::ranges::any_of(others, alive) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    for (const auto& p : others) {
        if (alive(p)) ::kill(p.first, SIGKILL);
    }
}

// One launch of the program or of the bare window, measured the same way from outside: the
// window's picture polled on the X server until it leaves its blank background, then the tree's
// memory at five seconds.
std::optional<Launch> launch_once(const std::filesystem::path& root, bool bare) {
    const auto main = od::config::generate_context(od::config::PackedAssetStore({}, {}, {})).windows.front();
    const double launched = od::shell::e2e::epoch_ms_now();
    const auto started = std::chrono::steady_clock::now();
    ProgramRun run(bare ? OD_BARE_WINDOW : OD_PROGRAM, xvfb().display(), root,
                   bare ? std::vector<std::string>{std::to_string(static_cast<int>(main.width)),
                                                   std::to_string(static_cast<int>(main.height))}
                        : std::vector<std::string>{});
    const auto seen = od::shell::e2e::wait_for_content(xvfb().display(), bare ? "bare" : main.title, 60s);
    if (!seen) {
        end_launch(run);
        return std::nullopt;
    }
    std::this_thread::sleep_until(started + memory_after);
    Launch launch{*seen - launched, od::shell::e2e::tree_memory(run.pid())};
    end_launch(run);
    return launch;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Pairs of launches, the program and the bare window one after the other, the order swapped
// every pair so neither always runs on the heels of the other; each in a fresh root (cold) or
// each side in a root of its own used again (warm, after one launch to fill it). Reports the
// medians of both and the program's as ratios of the bare window's.
void ProgramAgainstBare(benchmark::State& state, bool warm) {
    if (!xvfb().started()) {
        state.SkipWithError(xvfb().error().c_str());
        return;
    }
    const std::filesystem::path shared[2] = {temp_root("orvane-bench-warm-"), temp_root("orvane-bench-bare-")};
    if (warm) {
        (void)launch_once(shared[0], false);
        (void)launch_once(shared[1], true);
    }
    std::vector<double> content[2], pss[2], priv[2];
    int pair = 0;
    for (auto _ : state) {
        double program_ms = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const int side = (turn + pair) % 2;  // 0 the program, 1 the bare window
            const auto root = warm ? shared[side] : temp_root("orvane-bench-cold-");
            const auto launch = launch_once(root, side == 1);
            if (!warm) {
                std::error_code ec;
                std::filesystem::remove_all(root, ec);
            }
            if (!launch) {
                state.SkipWithError(side ? "the bare window showed nothing within 60 s"
                                         : "the program showed nothing within 60 s");
                break;
            }
            content[side].push_back(launch->content_ms);
            pss[side].push_back(static_cast<double>(launch->memory.pss_kib) / 1024.0);
            priv[side].push_back(static_cast<double>(launch->memory.private_kib) / 1024.0);
            if (side == 0) program_ms = launch->content_ms;
        }
        state.SetIterationTime(program_ms / 1000.0);
        ++pair;
    }
    for (const auto& root : shared) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    if (content[0].empty() || content[1].empty()) return;
    const double figures[2][3] = {{median(content[0]), median(pss[0]), median(priv[0])},
                                  {median(content[1]), median(pss[1]), median(priv[1])}};
    state.counters["content_ms"] = figures[0][0];
    state.counters["bare_content_ms"] = figures[1][0];
    state.counters["content_x_bare"] = figures[0][0] / figures[1][0];
    state.counters["pss_MiB"] = figures[0][1];
    state.counters["bare_pss_MiB"] = figures[1][1];
    state.counters["pss_x_bare"] = figures[0][1] / figures[1][1];
    state.counters["private_MiB"] = figures[0][2];
    state.counters["bare_private_MiB"] = figures[1][2];
    state.counters["private_x_bare"] = figures[0][2] / figures[1][2];
    std::printf(
        "%s start, medians of %zu pairs:\n"
        "                 content ms   PSS MiB   private MiB\n"
        "  program        %10.0f %9.1f %13.1f\n"
        "  bare window    %10.0f %9.1f %13.1f\n"
        "  program/bare   %10.2f %9.2f %13.2f\n",
        warm ? "warm" : "cold", content[0].size(), figures[0][0], figures[0][1], figures[0][2], figures[1][0],
        figures[1][1], figures[1][2], figures[0][0] / figures[1][0], figures[0][1] / figures[1][1],
        figures[0][2] / figures[1][2]);
    std::fflush(stdout);
}

// cold: fresh home, cache and data folders for every launch (the first start after install);
// warm: the same folders again after one launch (every later start).
BENCHMARK_CAPTURE(ProgramAgainstBare, warm, true)->UseManualTime()->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ProgramAgainstBare, cold, false)->UseManualTime()->Iterations(11)->Unit(benchmark::kMillisecond);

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
