#pragma once
// The graphics adapter and how busy, hot and power-hungry it is right now, as one GpuStats.
// With NVIDIA's management library (NVML) the first NVIDIA device is read directly; without it
// the adapter is named by the system (the video controller list) and the live readings of the
// first adapter come from the kelvix sidecar's latest record, which covers AMD and Intel too.
//
//   check_gpu_available {}   synchronous; whether NVML can be initialised (true/false)
//
// Usage is smoothed across the samples of one GpuSampler, in hundredths of a percent.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "hardware/kelvix.h"
#include "platform/nvml.h"

namespace od::hardware {

// The application logger's target of everything here.
inline constexpr std::string_view gpu_log_target = "orvanesuite::gpu";

inline constexpr std::string_view kNoGpuReadings =
    "NVML not available \xE2\x80\x94 NVIDIA drivers not installed, and kelvix has no AMD/Intel GPU data on this "
    "machine.";
inline constexpr std::string_view kUnknownAdapter = "Unknown GPU";

struct GpuStats {
    std::string name;
    std::uint32_t usage = 0;  // whole percent, smoothed
    std::uint32_t temperature = 0;
    std::uint32_t hotspot_temperature = 0;  // sidecar only
    std::uint64_t memory_used = 0;
    std::uint64_t memory_total = 0;
    float memory_percentage = 0;
    std::uint32_t core_clock = 0;
    std::uint32_t memory_clock = 0;
    std::uint32_t power_usage = 0;  // W
    std::uint32_t power_limit = 0;  // W
    std::uint32_t fan_speed = 0;    // NVML: percent of fan 0; sidecar: RPM
    bool available = false;         // live readings were obtained
    std::string vendor;
    std::optional<std::string> error;  // why there are no live readings
    friend bool operator==(const GpuStats&, const GpuStats&) = default;
};

// The compact JSON form, keys in the order of the members.
std::string gpu_stats_json(const GpuStats& stats);

// One NVML session shared by whoever samples through it; the last release shuts NVML down.
using NvmlHandle = std::shared_ptr<PoisonMutex<std::unique_ptr<platform::NvmlSession>>>;

struct GpuSampler {
    NvmlHandle nvml;                   // empty when NVML could not be initialised
    std::uint32_t smoothed_usage = 0;  // hundredths of a percent; 0: no previous sample
};

// Loads and initialises NVML; on failure logs the warning "Failed to initialize NVML: <why>"
// (every time) and gives a sampler without it.
GpuSampler init_nvml(platform::NvmlLoader& loader);

// ---- The adapter's name without NVML ------------------------------------------------------

// The video controllers' names in the system's order, or why they could not be listed.
using VideoControllerNames = std::function<std::expected<std::vector<std::string>, std::string>()>;

// The first name that is not the basic display driver ("microsoft basic" in any case), or
// "Unknown GPU" when the list failed or no name qualifies.
std::string pick_video_controller_name(const std::expected<std::vector<std::string>, std::string>& names);

// The name computed once, by whichever caller comes first (the others wait for it), and kept.
class AdapterNameCache {
public:
    explicit AdapterNameCache(VideoControllerNames source);
    std::string get();

private:
    VideoControllerNames source_;
    std::once_flag once_;
    std::string name_;
};

// Where the program's adapter name comes from (the system's video controller query); set once
// at start-up, before the first sample. Without it the adapter is "Unknown GPU".
void set_video_controller_source(VideoControllerNames source);
// The program's cache, for the life of the process.
std::shared_ptr<AdapterNameCache> program_adapter_name();

// ---- Sampling ---------------------------------------------------------------------------------

// What the path without NVML reads.
struct GpuSources {
    std::function<std::optional<SensorReadings>()> sensors;  // the sidecar's fresh readings
    std::shared_ptr<AdapterNameCache> adapter_name;
};

// latest_sensor_snapshot and the program's adapter name.
GpuSources program_gpu_sources();

// One reading; never fails: every problem is reported inside the record. Holds the NVML lock
// for the whole sample.
GpuStats collect_gpu_stats(GpuSampler& sampler, const GpuSources& sources);

// Feeds a usage in hundredths of a percent into the sampler's smoothing (0.65 of the previous
// value, 0.35 of the new one; a previous 0 starts afresh) and gives the result in whole percent.
std::uint32_t smooth_usage(GpuSampler& sampler, std::uint32_t hundredths);

// "NVIDIA", "AMD", "Intel" or "Unknown", from the upper-cased name.
std::string_view classify_gpu_vendor(std::string_view name);

// Whether NVML can be initialised now; the session is released before it returns.
bool check_gpu_available(platform::NvmlLoader& loader);

// The program's NVML loader (see platform::default_nvml_loader), for the life of the process.
std::shared_ptr<platform::NvmlLoader> program_nvml_loader();

}  // namespace od::hardware
