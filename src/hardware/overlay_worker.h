#pragma once
// The performance overlay's worker: a loop that keeps a click-through window over the foreground
// application, runs the frame capture for it, samples the hardware and the ping, and publishes
// the snapshot about once a second. Everything it touches comes in an OverlayEnvironment, so
// tests run its timing rules on a fake clock.

#include "hardware/gpu.h"
#include "hardware/kelvix.h"
#include "hardware/overlay_capture.h"
#include "hardware/overlay_records.h"
#include "platform/foreground.h"
#include "platform/icmp.h"
#include "platform/system_info.h"

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace od::hardware {

// The shell's side: flags, the overlay window and events. Window operations are carried to the
// window thread; none of them is called while the capture slot's lock is held.
class OverlayHost {
public:
    virtual ~OverlayHost() = default;
    virtual bool exiting() = 0;
    virtual bool visible() = 0;
    virtual void clear_visible() = 0;
    virtual bool window_exists() = 0;
    // Transparent, undecorated, kept above, not focusable, no taskbar entry, hidden at first.
    virtual std::expected<void, std::string> build_window() = 0;
    virtual void ignore_cursor_events() = 0;
    virtual std::optional<std::pair<int, int>> outer_size() = 0;  // physical pixels
    virtual void set_position(int x, int y) = 0;                  // physical pixels
    virtual void show() = 0;
    virtual void destroy() = 0;
    virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;
    // "performance-overlay:update" to the overlay window only.
    virtual void emit_overlay(std::string_view payload_json) = 0;
};

struct ForegroundTarget {
    std::string image_name;
    std::uint64_t created = 0;
    platform::WorkArea work_area;
    std::uint32_t pid = 0;
};

// The foreground application, unless it is the desktop's own (shell, search, compositor, web view).
std::optional<ForegroundTarget> foreground_target(platform::ForegroundSource& source);

// ---- The capture tool's check ------------------------------------------------------------------

struct ToolCheck {
    // The genuine build's size and digest; unset: nothing matches.
    std::optional<platform::FileDigest> digest;
    std::function<std::expected<std::unique_ptr<platform::ToolFile>, platform::OsError>(const std::filesystem::path&)>
        open;
    platform::Sha256 sha256 = platform::file_sha256;
};

// The build's expected size and digest (the settings OD_CAPTURE_TOOL_SIZE and _SHA256).
ToolCheck program_tool_check();

// The open file, or "missing_backend", "backend_hash_mismatch", "backend_verification_failed".
std::expected<VerifiedTool, std::string> verify_capture_tool(const std::filesystem::path& path, const ToolCheck& check);

// ---- Readings ----------------------------------------------------------------------------------

struct HardwareInputs {
    std::vector<platform::ProcessorSample> processors;
    platform::MemoryFigures memory;
    std::optional<SensorReadings> sensors;
    GpuStats gpu;
};

// The readings with their range filters.
OverlayMetrics overlay_metrics_from(const HardwareInputs& in);

// One echo of "OrvanePing" within 800 ms: the round trip, or nothing when it failed, no reply came,
// the reply came from another address or its status is not success.
std::optional<std::uint32_t> measure_ping(platform::IcmpEcho& icmp, std::string_view target);

// The store gets a copy; the overlay window gets the event.
void publish_overlay_snapshot(PoisonMutex<OverlaySnapshot>& store, OverlayHost& host, const OverlaySnapshot& snapshot);

// ---- The loop ----------------------------------------------------------------------------------

struct OverlayEnvironment {
    OverlayHost* host = nullptr;
    std::shared_ptr<platform::Clock> clock;
    platform::ForegroundSource* foreground = nullptr;
    std::function<std::expected<VerifiedTool, std::string>(const std::filesystem::path&)> verify;
    CaptureSlot* slot = nullptr;
    std::function<std::expected<FrameCapture, std::string>(const VerifiedTool&, std::uint32_t pid, bool basic)>
        start_capture;
    std::function<OverlayMetrics()> sample_hardware;
    std::function<std::optional<std::uint32_t>()> ping;
    PoisonMutex<OverlaySnapshot>* store = nullptr;
    std::string ping_target = std::string(kOverlayPingTarget);  // shown as pingTarget
};

// The capture tool below the resource folder.
std::filesystem::path capture_tool_path(const std::filesystem::path& resource_dir);

// Runs until the host says the program is exiting. The running capture is left to the caller.
void run_performance_overlay(OverlayEnvironment& env);

// The program's environment over the host: the system's foreground, tool check, runner (allowed
// to start programs from the tool's folder only), readers, NVML and ICMP, with this ping target.
void run_program_overlay(OverlayHost& host, std::string ping_target, ToolCheck check = program_tool_check());

}  // namespace od::hardware
