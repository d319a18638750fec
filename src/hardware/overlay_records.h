#pragma once
// The performance overlay's published state: the snapshot the overlay page shows, its readings,
// its target and its frame statistics, with their JSON form, the range filters of the readings
// and the process-wide store that the overlay page's command reads.

#include "base/poison_mutex.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace od::hardware {

inline constexpr std::string_view kOverlayLabel = "performance-overlay";
inline constexpr std::string_view kOverlayUpdateEvent = "performance-overlay:update";
inline constexpr std::string_view kOverlayPingTarget = "1.1.1.1";

struct OverlayMetrics {
    std::optional<double> cpuUsage;
    std::optional<double> cpuTemperature;
    std::optional<double> cpuFrequencyMhz;
    std::optional<double> cpuPowerW;
    std::uint64_t ramUsedBytes = 0;
    std::uint64_t ramTotalBytes = 0;
    std::optional<std::string> gpuName;
    std::optional<double> gpuUsage;
    std::optional<double> gpuTemperature;
    std::optional<double> gpuPowerW;
    std::optional<std::uint64_t> gpuUsedBytes;
    std::optional<std::uint64_t> gpuTotalBytes;
    friend bool operator==(const OverlayMetrics&, const OverlayMetrics&) = default;
};

struct OverlayTarget {
    std::uint32_t pid = 0;
    std::string name;
    friend bool operator==(const OverlayTarget&, const OverlayTarget&) = default;
};

struct FrameStats {
    std::optional<double> fps;
    std::optional<double> frameTimeMs;
    std::optional<double> presentToDisplayMs;
    std::optional<double> pcLatencyMs;
    std::optional<double> gpuBusyMs;
    std::vector<double> frameTimesMs;
    std::uint64_t sampleCount = 0;
    friend bool operator==(const FrameStats&, const FrameStats&) = default;
};

struct OverlaySnapshot {
    std::uint32_t version = 1;
    std::uint64_t sampledAt = 0;
    OverlayMetrics hardware;
    std::optional<OverlayTarget> target;
    std::string frameStatus = "waiting_for_app";
    FrameStats frames;
    std::string pingTarget = std::string(kOverlayPingTarget);
    std::optional<std::uint32_t> pingMs;
    std::optional<std::uint64_t> pingSampledAt;
    friend bool operator==(const OverlaySnapshot&, const OverlaySnapshot&) = default;
};

OverlaySnapshot default_overlay_state();
OverlaySnapshot clone_overlay_snapshot(const OverlaySnapshot& snapshot);

// The compact JSON text: every key in order, absent and non-finite numbers as null.
std::string overlay_snapshot_json(const OverlaySnapshot& snapshot);

// The readings' range filters: both ends included, NaN and infinities fail.
std::optional<double> in_range(std::optional<double> value, double low, double high);

// The last published snapshot, for the overlay page's command.
PoisonMutex<OverlaySnapshot>& overlay_snapshot_store();

// The reply of the overlay page's command: the store's snapshot as JSON, for the overlay window
// only.
std::expected<std::string, std::string> overlay_snapshot_reply(std::string_view window_label,
                                                               PoisonMutex<OverlaySnapshot>& store);

}  // namespace od::hardware
