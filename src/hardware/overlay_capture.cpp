/*
 * Runs a frame capture tool against one target process and collects its output lines in a shared
 * frame buffer. start_frame_capture() launches the tool and a reader thread, and returns a
 * FrameCapture that owns the child, the thread and a handle on the tool's file. To stop, the same
 * tool is run a second time with the capture's session name, which is why name and handle are
 * kept. The reader ends when the tool's output does, so the child has to be ended before the
 * reader is joined.
 */
#include "hardware/overlay_capture.h"

#include "base/log.h"

namespace od::hardware {
namespace {

constexpr std::string_view kTarget = "orvanesuite::performance_overlay";

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

platform::ProcessRequest tool_request(const platform::ToolFile& file, std::vector<std::string> args) {
    platform::ProcessRequest r;
    r.program = platform::ProgramPath{file.path()};
    r.args = std::move(args);
    r.out = platform::Output::capture;
    r.open_program_file = file.native();
    return r;
}

// Polls until the child ends or the limit passes, then once more; kills what still runs.
void end_within(platform::ChildProcess& child, platform::Clock& clock, std::chrono::milliseconds poll,
                std::chrono::milliseconds limit) {
    const auto deadline = clock.now() + limit;
    bool ended = false;
    for (;;) {
        auto state = child.try_wait();
        if (!state) break;  // a failed check counts as still running
        if (*state) {
            ended = true;
            break;
        }
        // The limit can be overrun by up to one poll: with a poll of 100 ms and a limit of 250 ms
        // the checks fall at about 0, 100, 200 and 300 ms. The last look below spares a child that
        // has just ended from being killed.
        if (clock.now() >= deadline) {
            auto last = child.try_wait();
            ended = last && *last;
            break;
        }
        clock.sleep_for(poll);
    }
    if (!ended) (void)child.kill();
    (void)child.wait();
}

}  // namespace

FrameCapture::~FrameCapture() = default;

CaptureSlot& capture_slot() {
    static CaptureSlot slot;
    return slot;
}

std::string capture_session_name(std::uint32_t own_pid, std::chrono::system_clock::time_point now) {
    // The process id and the time keep names of different runs apart: process 4120 at
    // 1700000000000 ms gives OrvaneOverlay_4120_1700000000000.
    return "OrvaneOverlay_" + std::to_string(own_pid) + "_" + std::to_string(unix_ms(now));
}

std::vector<std::string> capture_arguments(std::uint32_t target_pid, const std::string& session, bool basic) {
    // The last options make the tool quit when its timed capture is over or the target exits, so
    // it does not depend on being stopped from here.
    std::vector<std::string> a{"--process_id",
                               std::to_string(target_pid),
                               "--output_stdout",
                               "--no_console_stats",
                               "--session_name",
                               session,
                               "--timed",
                               "300",
                               "--terminate_after_timed",
                               "--terminate_on_proc_exit"};
    if (basic) {
        a.insert(a.end(), {"--no_track_display", "--no_track_gpu", "--no_track_input"});
    } else {
        a.insert(a.end(), {"--track_app_timing", "--track_pc_latency"});
    }
    return a;
}

std::vector<std::string> termination_arguments(const std::string& session) {
    return {"--session_name", session, "--terminate_existing_session"};
}

void read_capture_output(const SharedFrameBuffer& buffer, platform::LineReader& output, platform::Clock& clock) {
    while (auto line = output.read_line()) {
        // An overlong line ends the whole reading and is not just skipped; the stream is then
        // marked as ended like any other.
        if (line->size() > kCaptureLineLimit) break;
        // The lock is taken per line and not held during read_line(), so users of the buffer do
        // not wait on a quiet tool. With the lock unusable, lines are dropped but the pipe is
        // still drained.
        if (auto b = buffer->lock()) parse_presentmon_csv(**b, *line, clock.now());
    }
    if (auto b = buffer->lock()) (*b)->stream_ended = true;
}

std::expected<FrameCapture, std::string> start_frame_capture(std::shared_ptr<const CaptureServices> services,
                                                             const VerifiedTool& tool, std::uint32_t target_pid,
                                                             bool basic) {
    // A missing file is turned into an error value, so one test covers both cases and tool.file
    // can be used freely after it. The duplicate lets the capture keep the file open on its own
    // account.
    auto handle = tool.file ? tool.file->duplicate() : std::unexpected(platform::os_error(6));
    if (!handle) return std::unexpected("Verified frame collector handle is unavailable");

    FrameCapture c;
    c.tool_path = tool.file->path();
    c.session_name = capture_session_name(services->own_pid, services->clock->wall_now());
    c.basic = basic;
    auto child =
        services->runner->spawn_piped(tool_request(**handle, capture_arguments(target_pid, c.session_name, basic)));
    if (!child) return std::unexpected(child.error().message);
    c.child = std::move(*child);
    c.tool_handle = std::move(*handle);
    c.buffer = std::make_shared<PoisonMutex<FrameBuffer>>(FrameBuffer(target_pid));

    std::shared_ptr<platform::LineReader> output = c.child->take_stdout();
    // The thread holds its own shares of buffer, output and clock and no reference to c, which is
    // moved out to the caller while the thread runs. Without an output it only marks the stream as
    // ended.
    auto reader = od::spawn([buffer = c.buffer, output, clock = services->clock]() mutable {
        if (output) {
            read_capture_output(buffer, *output, *clock);
        } else if (auto b = buffer->lock()) {
            (*b)->stream_ended = true;
        }
        // Closed here, not whenever the thread's state goes: a tool still writing sees it at once.
        output.reset();
    });
    if (!reader) {
        // Nothing would ever read the tool's output: end it rather than leave it running.
        (void)c.child->kill();
        (void)c.child->wait();
        return std::unexpected("the capture reader could not be started: " + reader.error());
    }
    c.reader.emplace(std::move(*reader));
    c.started = services->clock->now();
    // Moved last, because the lines above still use the services.
    c.services = std::move(services);
    return c;
}

void terminate_capture_session(FrameCapture& c) {
    // Without the services or the handle the tool cannot be run again, so the child is simply
    // killed.
    if (c.services && c.tool_handle) {
        const CaptureServices& s = *c.services;
        auto request = tool_request(*c.tool_handle, termination_arguments(c.session_name));
        if (auto stopper = s.runner->spawn_piped(request)) {
            // Its output is never read: let it see a closed pipe rather than block on a full one.
            (void)(*stopper)->take_stdout();
            end_within(**stopper, *s.clock, s.timing.poll, s.timing.terminator_limit);
        }
        // Reached even if the second run could not be started. The capture gets its own time limit
        // to finish by itself before it is killed.
        if (c.child) end_within(*c.child, *s.clock, s.timing.poll, s.timing.capture_limit);
    } else if (c.child) {
        (void)c.child->kill();
        (void)c.child->wait();
    }
    // Joined only now: with the child still running, the reader could sit in read_line() and the
    // join would block.
    if (c.reader) {
        (void)c.reader->join();
        c.reader.reset();
    }
}

void stop_frame_capture(CaptureSlot& slot) {
    auto guard = slot.lock();
    if (!guard) return;
    // Leaves the slot empty, so a repeated stop does nothing. The guard is held until the session
    // has ended, so anyone else locking the slot waits that long.
    if (auto capture = std::exchange(**guard, std::nullopt)) {
        terminate_capture_session(*capture);
        od::log::debug(kTarget, "frame capture " + capture->session_name + " stopped");
    }
}

}  // namespace od::hardware
