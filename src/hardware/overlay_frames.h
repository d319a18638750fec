#pragma once
// The frame side of the performance overlay: the capture tool's CSV rows, kept for the last two
// seconds of capture time in a FrameBuffer that the output reader fills and the worker samples.

#include "hardware/overlay_records.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace od::hardware {

using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kCaptureLineLimit = 16384;
inline constexpr std::size_t kFrameRingLimit = 8192;

struct CaptureFrame {
    std::optional<double> until_displayed_ms;
    std::optional<double> pc_latency_ms;
    std::optional<double> gpu_busy_ms;
    std::string swap_chain;
    std::uint32_t swap_id = 0;  // index of swap_chain in the buffer's swap_chains
    double time_s = 0;
    double ms_between_presents = 0;
};

// Hashes a swap-chain text for lookups by view, without a copy.
struct SwapChainHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct FrameBuffer {
    explicit FrameBuffer(std::uint32_t pid = 0) : target_pid(pid) {}
    std::vector<std::string> header;
    std::deque<CaptureFrame> frames;
    // The swap chains of the frames held, numbered so that the statistics count by number rather
    // than by text: number -> text, the frames held per number, text -> number, and the numbers
    // no held frame uses any more, for reuse. A stream that names a new chain in every row keeps
    // the table at the ring's size and each row at constant work.
    std::vector<std::string> swap_chains;
    std::vector<std::uint32_t> swap_chain_uses;
    std::unordered_map<std::string, std::uint32_t, SwapChainHash, std::equal_to<>> swap_chain_ids;
    std::vector<std::uint32_t> free_swap_ids;
    std::optional<MonotonicTime> last_frame_at;
    double newest_time_s = 0.0;
    std::uint32_t target_pid = 0;
    bool stream_ended = false;
    bool header_valid = false;
};

// One header cell: leading byte-order marks removed, ASCII letters lower-cased.
std::string normalize_capture_header_cell(std::string_view cell);

// Fields at commas outside double quotes; nothing when the line ends inside quotes.
std::optional<std::vector<std::string>> split_capture_fields(std::string_view line);

// Takes one line of the tool's output into the buffer (a header, a row of the target, or nothing).
void parse_presentmon_csv(FrameBuffer& buffer, std::string_view line, MonotonicTime now);

// The number of a swap-chain text in the buffer's table (added when new), counting one more held
// frame of it: the caller appends that frame.
std::uint32_t intern_swap_chain(FrameBuffer& buffer, std::string_view swap_chain);

// The statistics of the dominant swap chain over the last two seconds; empty when there are fewer
// than three frames or none was accepted in the last two seconds.
FrameStats sample_overlay_frames(const FrameBuffer& buffer, MonotonicTime now);

}  // namespace od::hardware
