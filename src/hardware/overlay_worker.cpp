/*
 * Runs the performance overlay: a loop follows the foreground program, places the window, keeps
 * one frame capture going for that program and publishes a snapshot about once a second. Each pass
 * works in a fixed order, since the target decides the placement and the capture, and the capture
 * decides the frame status that is published last. The capture lives in a shared slot behind a
 * lock, while the remaining state belongs to the loop and is thrown away when the overlay is
 * hidden. run_program_overlay wires the loop to the real platform services, and OverlayEnvironment
 * carries them in, so the loop itself depends on none directly.
 */
#include "hardware/overlay_worker.h"

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/nvml.h"
#include "platform/process_list.h"

#include <algorithm>
#include <cmath>

#ifndef OD_CAPTURE_TOOL_SIZE
#define OD_CAPTURE_TOOL_SIZE ""
#endif
#ifndef OD_CAPTURE_TOOL_SHA256
#define OD_CAPTURE_TOOL_SHA256 ""
#endif

namespace od::hardware {
namespace {

using namespace std::chrono_literals;
using Clock = platform::Clock;

constexpr std::string_view kTarget = "orvanesuite::performance_overlay";

using text::ascii_lower;

std::uint64_t unix_ms(Clock::Wall t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // A wall clock set before 1970 would give a negative count and a huge unsigned value, so it
    // becomes 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The difference is cut to whole seconds: 4.9 s counts as 4 and does not satisfy a wait of 5.
bool whole_seconds_since(Clock::Monotonic now, Clock::Monotonic then, long long seconds) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count() >= seconds;
}

// The program being followed. A pid can be reused after a process ends, so the creation time is
// kept with it and both must match.
struct TrackedTarget {
    std::string name;
    std::uint32_t pid = 0;
    std::uint64_t created = 0;
    platform::WorkArea work_area;
};

}  // namespace

// Gives nothing for the desktop's own processes as well as for failed lookups. The loop then keeps
// its earlier target, so a click on the taskbar does not end a running capture.
std::optional<ForegroundTarget> foreground_target(platform::ForegroundSource& source) {
    static constexpr std::array<std::string_view, 6> kDesktop{"dwm.exe",
                                                              "explorer.exe",
                                                              "searchhost.exe",
                                                              "msedgewebview2.exe",
                                                              "shellexperiencehost.exe",
                                                              "startmenuexperiencehost.exe"};
    auto window = source.foreground();
    if (!window) return std::nullopt;
    auto image = source.process_image_info(window->pid);
    if (!image) return std::nullopt;
    const std::string lower = ascii_lower(image->image_name);
    // The list is in lower case and is compared with the lowered image name, so new entries must
    // be lower case too.
    if (std::ranges::find(kDesktop, lower) != kDesktop.end()) return std::nullopt;
    if (!window->work_area) return std::nullopt;
    return ForegroundTarget{image->image_name, image->created, *window->work_area, window->pid};
}

// ---- The tool's check --------------------------------------------------------------------------

ToolCheck program_tool_check() {
    ToolCheck check;
    check.digest = platform::recorded_digest(OD_CAPTURE_TOOL_SIZE, OD_CAPTURE_TOOL_SHA256);
    check.open = [](const std::filesystem::path& p) { return platform::open_tool_file(p); };
    return check;
}

// The error texts are not just for logs: the loop publishes them unchanged as frameStatus, so
// renaming one changes what the page receives.
std::expected<VerifiedTool, std::string> verify_capture_tool(const std::filesystem::path& path,
                                                             const ToolCheck& check) {
    auto file = check.open(path);
    if (!file) return std::unexpected("missing_backend");
    // Without a configured build nothing can match: the tool is never run unchecked.
    switch (platform::check_digest(**file, check.digest, check.sha256)) {
        case platform::DigestCheck::match: break;
        case platform::DigestCheck::mismatch: return std::unexpected("backend_hash_mismatch");
        case platform::DigestCheck::unreadable: return std::unexpected("missing_backend");
        case platform::DigestCheck::hash_failed: return std::unexpected("backend_verification_failed");
    }
    // The open file moves into the result, so the file that was checked stays held for as long as
    // the tool may be started.
    return VerifiedTool{std::shared_ptr<platform::ToolFile>(std::move(*file))};
}

// ---- Readings ----------------------------------------------------------------------------------

OverlayMetrics overlay_metrics_from(const HardwareInputs& in) {
    OverlayMetrics m;
    if (!in.processors.empty()) {
        double usage = 0, mhz = 0;
        for (const auto& p : in.processors) {
            usage += p.usage_percent;
            mhz += static_cast<double>(p.mhz);
        }
        // Usage and clock are plain means over the processors: 20 and 60 percent give 40. The
        // empty case is excluded above, which keeps the division valid.
        const auto n = static_cast<double>(in.processors.size());
        m.cpuUsage = in_range(usage / n, 0, 100);
        m.cpuFrequencyMhz = in_range(mhz / n, 1, 20000);
    }
    if (in.sensors) {
        if (in.sensors->package_temp_c)
            m.cpuTemperature = in_range(static_cast<double>(*in.sensors->package_temp_c), 1, 150);
        if (in.sensors->package_power_w)
            m.cpuPowerW = in_range(static_cast<double>(*in.sensors->package_power_w), 0.1, 2000);
    }
    m.ramTotalBytes = in.memory.total_bytes;
    m.ramUsedBytes =
        in.memory.total_bytes > in.memory.available_bytes ? in.memory.total_bytes - in.memory.available_bytes : 0;
    if (!in.gpu.name.empty() && in.gpu.name != "Unknown") m.gpuName = in.gpu.name;
    // Usage is clamped to 100, while the readings below are dropped when out of range. A
    // temperature or power of 0 therefore shows as absent.
    if (in.gpu.available) m.gpuUsage = static_cast<double>(std::min<std::uint32_t>(in.gpu.usage, 100));
    m.gpuTemperature = in_range(static_cast<double>(in.gpu.temperature), 1, 150);
    m.gpuPowerW = in_range(static_cast<double>(in.gpu.power_usage), 1, 2000);
    // A total of 0 means no usable memory reading, so used and total are left out together.
    if (in.gpu.memory_total != 0) {
        m.gpuUsedBytes = in.gpu.memory_used;
        m.gpuTotalBytes = in.gpu.memory_total;
    }
    return m;
}

std::optional<std::uint32_t> measure_ping(platform::IcmpEcho& icmp, std::string_view target) {
    auto reply = icmp.echo(target, "OrvanePing", 800ms);
    // Two layers are tested: the call itself can fail, or it can succeed without bringing a reply.
    if (!reply || !*reply) return std::nullopt;
    const platform::EchoReply& r = **reply;
    // A reply from another address or with a non-zero status is not a round trip to the target and
    // is not reported as one.
    if (r.address != target || r.status != 0) return std::nullopt;
    return r.round_trip_ms;
}

void publish_overlay_snapshot(PoisonMutex<OverlaySnapshot>& store, OverlayHost& host, const OverlaySnapshot& snapshot) {
    // The store is updated before the event goes out, so a page that asks in response to the event
    // finds this snapshot or a newer one. If the lock fails, the event is still sent.
    if (auto guard = store.lock()) **guard = clone_overlay_snapshot(snapshot);
    host.emit_overlay(overlay_snapshot_json(snapshot));
}

// make_services allows program starts from this path's parent folder, so the checked file and the
// allowed folder both follow from this one place.
std::filesystem::path capture_tool_path(const std::filesystem::path& resource_dir) {
    return resource_dir / "resources" / "presentmon" / "PresentMon-2.6.0-x64.exe";
}

// ---- The loop ----------------------------------------------------------------------------------

void run_performance_overlay(OverlayEnvironment& env) {
    OverlayHost& host = *env.host;
    Clock& clock = *env.clock;

    std::optional<TrackedTarget> tracked;
    std::optional<VerifiedTool> tool;
    std::optional<std::string> backend_error;
    bool basic = false;
    const auto start = clock.now();
    // The times start in the past so that each wait is already over: the first pass may start a
    // capture, read the hardware and ping at once.
    Clock::Monotonic last_attempt = start - 10s;
    Clock::Monotonic last_hardware = start - 2s;
    Clock::Monotonic last_ping = start - 10s;
    auto fresh_state = [&env] {
        OverlaySnapshot s = default_overlay_state();
        s.pingTarget = env.ping_target;
        return s;
    };
    OverlaySnapshot snapshot = fresh_state();

    for (;;) {
        // 1. Exit.
        if (host.exiting()) return;

        // 2. Hidden.
        if (!host.visible()) {
            // Hiding ends the capture and forgets all that belongs to the target. The tool and its
            // error are dropped too, so the file is opened and checked again at the next show,
            // which is also the only way a failed check is retried.
            stop_frame_capture(*env.slot);
            if (host.window_exists()) host.destroy();
            tool.reset();
            backend_error.reset();
            tracked.reset();
            basic = false;
            snapshot = fresh_state();
            clock.sleep_for(150ms);
            continue;
        }

        // 3. Window.
        if (!host.window_exists()) {
            if (auto built = host.build_window(); !built) {
                od::log::error(kTarget, "Performance overlay window could not be created");
                // With visibility cleared, the next pass takes the hidden branch and its sleep, so
                // a window that cannot be built is not retried in a tight loop.
                host.clear_visible();
                continue;
            }
            host.ignore_cursor_events();
        }

        // 4. Target.
        std::optional<platform::WorkArea> placement;
        if (auto found = foreground_target(*env.foreground)) {
            if (tracked && tracked->pid == found->pid && tracked->created == found->created) {
                // Same process, so the capture goes on; only the work area is refreshed, as the
                // window may have moved to another monitor.
                tracked->work_area = found->work_area;
            } else {
                // A capture is bound to one pid, so the old one ends before the new target is
                // recorded. Setting the last attempt 10 s back skips the 5 s wait, and the new
                // target begins in full mode again.
                stop_frame_capture(*env.slot);
                tracked = TrackedTarget{found->image_name, found->pid, found->created, found->work_area};
                snapshot.frames = {};
                last_attempt = clock.now() - 10s;
                basic = false;
            }
        }
        if (tracked) {
            // Checked separately from the foreground, because the target may have ended while
            // another window is in front. A different creation time means the pid now belongs to
            // another process.
            auto info = env.foreground->process_image_info(tracked->pid);
            if (info && info->created == tracked->created) {
                placement = tracked->work_area;
            } else {
                stop_frame_capture(*env.slot);
                tracked.reset();
                snapshot.frames = {};
            }
        }
        if (!tracked) {
            // Without a target the overlay still follows the foreground window's monitor. Desktop
            // processes count here, since this asks the source directly.
            if (auto window = env.foreground->foreground()) placement = window->work_area;
        }

        // 5. Placement.
        if (auto size = host.outer_size(); size && placement) {
            // The overlay sits at the top right with a 16 pixel gap. On an area from 0 to 1920 a
            // window 300 wide goes to 1604; one 1910 wide would land at -6 and is held at 8.
            const int x = std::max(placement->left + 8, placement->right - size->first - 16);
            const int y = placement->top + 16;
            host.set_position(x, y);
        }
        host.show();

        // 6. Backend.
        if (!tool && !backend_error) {
            auto dir = host.resource_dir();
            if (!dir) {
                backend_error = "missing_backend";
            } else {
                auto verified = env.verify(capture_tool_path(*dir));
                if (verified) {
                    tool = std::move(*verified);
                } else {
                    backend_error = verified.error();
                }
            }
        }

        // 7. and 8. Target and status.
        snapshot.target =
            tracked ? std::optional<OverlayTarget>(OverlayTarget{tracked->pid, tracked->name}) : std::nullopt;
        // A tool error outranks a missing target. "collecting" is provisional: the capture step
        // replaces it unless a lock fails.
        snapshot.frameStatus = backend_error ? *backend_error : !tracked ? "waiting_for_app" : "collecting";

        // 9. Capture.
        if (!tracked || !tool) {
            snapshot.frames = {};
        } else if (auto guard = env.slot->lock()) {
            std::optional<FrameCapture>& slot = **guard;
            if (slot && slot->child) {
                auto state = slot->child->try_wait();
                // The outer test is whether the query worked, the inner one whether the process
                // has exited. A failed query leaves the capture running.
                if (state && *state) {
                    FrameCapture ended = std::move(*slot);
                    slot.reset();
                    terminate_capture_session(ended);
                    snapshot.frames = {};
                    snapshot.frameStatus = "capture_unavailable";
                }
            }
            // A full-mode capture that has accepted no frame after 8 s is replaced by one in basic
            // mode. The attempt time is set back so the restart can happen further down in this
            // same pass. Basic mode then stays until the target changes or the overlay is hidden.
            if (slot && !slot->basic && whole_seconds_since(clock.now(), slot->started, 8)) {
                bool no_frame = false;
                // If the buffer's lock fails, no_frame stays false and the capture is left alone.
                if (auto b = slot->buffer->lock()) no_frame = !(*b)->last_frame_at;
                if (no_frame) {
                    FrameCapture full = std::move(*slot);
                    slot.reset();
                    terminate_capture_session(full);
                    last_attempt = clock.now() - 10s;
                    snapshot.frames = {};
                    basic = true;
                }
            }
            // Exit and visibility are asked again because ending a capture above can take time,
            // and a new one must not start after the overlay was closed meanwhile.
            if (!slot && whole_seconds_since(clock.now(), last_attempt, 5) && !host.exiting() && host.visible()) {
                // Recorded before the start, so a failed attempt also waits 5 s before the next.
                last_attempt = clock.now();
                auto started = env.start_capture(*tool, tracked->pid, basic);
                if (started) {
                    slot.emplace(std::move(*started));
                } else {
                    snapshot.frameStatus = "capture_unavailable";
                }
            }
            if (!slot) {
                snapshot.frames = {};
                snapshot.frameStatus = "capture_unavailable";
            } else if (auto b = slot->buffer->lock()) {
                const FrameBuffer& buffer = **b;
                snapshot.frames = sample_overlay_frames(buffer, clock.now());
                // A rate exists only with at least three recent frames of one chain, so its
                // presence decides that frames are ready. The tests below tell a dead or unusable
                // stream from one that is merely quiet.
                if (snapshot.frames.fps) {
                    snapshot.frameStatus = slot->basic ? "ready_basic" : "ready";
                } else if (buffer.stream_ended) {
                    snapshot.frameStatus = "capture_unavailable";
                } else if (clock.now() - slot->started > 8s && !buffer.header_valid) {
                    snapshot.frameStatus = "capture_unavailable";
                } else {
                    snapshot.frameStatus = "waiting_for_frames";
                }
            }
        }

        // 10. Hardware and publication.
        if (whole_seconds_since(clock.now(), last_hardware, 1)) {
            snapshot.hardware = env.sample_hardware();
            // The ping sits inside the hardware step, so its result always goes out with the
            // snapshot below. A failed ping clears pingMs yet still updates the sample time, which
            // shows that it was tried.
            if (whole_seconds_since(clock.now(), last_ping, 5)) {
                snapshot.pingMs = env.ping();
                snapshot.pingSampledAt = unix_ms(clock.wall_now());
                last_ping = clock.now();
            }
            snapshot.sampledAt = unix_ms(clock.wall_now());
            // Taken after the readings and the ping, so a slow one delays the next round instead
            // of causing rounds in quick succession.
            last_hardware = clock.now();
            publish_overlay_snapshot(*env.store, host, snapshot);
        }

        // 11.
        clock.sleep_for(200ms);
    }
}

// Builds the real services and runs the loop until the host is exiting. The lambdas below refer to
// locals of this function, which holds because env is used only within this call.
void run_program_overlay(OverlayHost& host, std::string ping_target, ToolCheck check) {
    std::shared_ptr<platform::Clock> clock = platform::default_clock();
    auto foreground = platform::default_foreground();
    auto icmp = platform::default_icmp_echo();
    auto reader = platform::default_system_info();
    (void)reader->refresh_processors();
    (void)reader->memory();
    std::shared_ptr<const platform::Folders> folders = platform::default_folders();
    auto loader = platform::default_nvml_loader(folders);
    GpuSampler gpu = init_nvml(*loader);
    const GpuSources gpu_sources = program_gpu_sources();

    // The runner may start programs from the capture tool's folder only.
    std::shared_ptr<const CaptureServices> services;
    auto make_services = [&]() -> std::shared_ptr<const CaptureServices> {
        // Built on first need and then shared by all captures. An unknown resource folder is not
        // remembered, so a later attempt asks for it again.
        if (services) return services;
        auto dir = host.resource_dir();
        if (!dir) return nullptr;
        platform::ProcessRunnerConfig config;
        config.allowed_folders = {capture_tool_path(*dir).parent_path()};
        auto s = std::make_shared<CaptureServices>();
        s->runner = platform::make_process_runner(std::move(config));
        s->clock = clock;
        s->own_pid = platform::default_process_list()->own_pid();
        services = s;
        return services;
    };

    OverlayEnvironment env;
    env.host = &host;
    env.clock = clock;
    // A plain pointer: the local above owns the source and must outlive the loop.
    env.foreground = foreground.get();
    env.verify = [&check](const std::filesystem::path& p) { return verify_capture_tool(p, check); };
    env.slot = &capture_slot();
    env.start_capture = [&](const VerifiedTool& t, std::uint32_t pid,
                            bool basic) -> std::expected<FrameCapture, std::string> {
        auto s = make_services();
        // The loop does not pass this text on; it reports "capture_unavailable" and tries again
        // after its wait.
        if (!s) return std::unexpected("the resource folder is unknown");
        return start_frame_capture(s, t, pid, basic);
    };
    env.sample_hardware = [&] {
        HardwareInputs in;
        in.processors = reader->refresh_processors();
        in.memory = reader->memory();
        in.sensors = latest_sensor_snapshot();
        in.gpu = collect_gpu_stats(gpu, gpu_sources);
        return overlay_metrics_from(in);
    };
    env.ping = [&icmp, &ping_target] { return measure_ping(*icmp, ping_target); };
    env.store = &overlay_snapshot_store();
    // The same address is pinged and shown: this copy goes into each fresh snapshot, while the
    // lambda above reads the parameter.
    env.ping_target = ping_target;
    run_performance_overlay(env);
}

}  // namespace od::hardware
