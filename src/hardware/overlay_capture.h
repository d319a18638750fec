#pragma once
// The frame-capture process of the performance overlay: one capture at a time in a process-wide
// slot, started from the checked tool file, read on a thread of its own into a FrameBuffer, and
// ended by asking the tool to end its tracing session, then by killing what does not end.

#include "base/poison_mutex.h"
#include "base/thread.h"
#include "hardware/overlay_frames.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/tool_file.h"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace od::hardware {

// Poll and kill bounds of ending a capture.
struct CaptureTiming {
    std::chrono::milliseconds poll{20};
    std::chrono::milliseconds terminator_limit{1200};
    std::chrono::milliseconds capture_limit{500};
};

// What starting and ending captures uses.
struct CaptureServices {
    std::shared_ptr<platform::ProcessRunner> runner;
    std::shared_ptr<platform::Clock> clock;
    CaptureTiming timing;
    std::uint32_t own_pid = 0;
};

// The checked tool: its open file, held with read-only sharing while it may be started.
struct VerifiedTool {
    std::shared_ptr<platform::ToolFile> file;
};

using SharedFrameBuffer = std::shared_ptr<PoisonMutex<FrameBuffer>>;

struct FrameCapture {
    FrameCapture() = default;
    FrameCapture(FrameCapture&&) noexcept = default;
    FrameCapture& operator=(FrameCapture&&) noexcept = default;
    ~FrameCapture();  // releases the handles; never ends the process

    std::unique_ptr<platform::ChildProcess> child;
    std::filesystem::path tool_path;
    std::string session_name;
    MonotonicTime started{};
    SharedFrameBuffer buffer;
    std::optional<JoinHandle<void>> reader;
    std::unique_ptr<platform::ToolFile> tool_handle;
    bool basic = false;
    std::shared_ptr<const CaptureServices> services;
};

using CaptureSlot = PoisonMutex<std::optional<FrameCapture>>;

// The program's one slot.
CaptureSlot& capture_slot();

// "OrvaneOverlay_<pid>_<unix ms>".
std::string capture_session_name(std::uint32_t own_pid, std::chrono::system_clock::time_point now);
// The arguments after the tool path: 12 in full mode, 13 in basic mode.
std::vector<std::string> capture_arguments(std::uint32_t target_pid, const std::string& session, bool basic);
std::vector<std::string> termination_arguments(const std::string& session);

// The reader thread's body: lines into the buffer until the end, a read error or a line over
// 16384 bytes; then the stream-ended flag.
void read_capture_output(const SharedFrameBuffer& buffer, platform::LineReader& output, platform::Clock& clock);

std::expected<FrameCapture, std::string> start_frame_capture(std::shared_ptr<const CaptureServices> services,
                                                             const VerifiedTool& tool, std::uint32_t target_pid,
                                                             bool basic);
// Ends the session and the process and joins the reader.
void terminate_capture_session(FrameCapture& capture);
// Ends the slot's capture, if any, under the slot's lock.
void stop_frame_capture(CaptureSlot& slot);

}  // namespace od::hardware
