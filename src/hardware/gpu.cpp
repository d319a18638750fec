/*
 * Builds one GpuStats per sample along one of two paths, chosen by whether the sampler holds an
 * NVML session. With a session, the first device is read under the session's lock; without one, a
 * cached adapter name is joined with the sidecar's readings. Both paths pass usage through the
 * value stored in the sampler, so the same sampler has to be kept from sample to sample. Problems
 * on either path end up in the record's error text instead of being thrown or returned separately.
 */
#include "hardware/gpu.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"
#include "records/record.h"

namespace od::hardware {

constexpr auto describe(json::tag<GpuStats>) {
    using json::field;
    // The keys are literals of their own, so renaming a member leaves the JSON unchanged, while a
    // new member needs a field here to appear in it.
    return json::record<GpuStats>(
        "GpuStats", field("name", &GpuStats::name), field("usage", &GpuStats::usage),
        field("temperature", &GpuStats::temperature), field("hotspot_temperature", &GpuStats::hotspot_temperature),
        field("memory_used", &GpuStats::memory_used), field("memory_total", &GpuStats::memory_total),
        field("memory_percentage", &GpuStats::memory_percentage), field("core_clock", &GpuStats::core_clock),
        field("memory_clock", &GpuStats::memory_clock), field("power_usage", &GpuStats::power_usage),
        field("power_limit", &GpuStats::power_limit), field("fan_speed", &GpuStats::fan_speed),
        field("available", &GpuStats::available), field("vendor", &GpuStats::vendor), field("error", &GpuStats::error));
}

std::string gpu_stats_json(const GpuStats& stats) { return json::to_json(stats); }

namespace {

// The text of a poisoned lock, as every other lock user of the program words it.
constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// A sidecar reading as a whole number: cut toward zero, NaN and negatives 0, at most 2^32 - 1.
std::uint32_t whole(std::optional<float> value) {
    // NaN needs its own test because every ordered comparison with it is false, so it would slip
    // past the check for values up to 0.
    if (!value || std::isnan(*value) || *value <= 0) return 0;
    // The limit is 2^32, which a float holds exactly. Converting a value that large to 32 bits is
    // undefined, so it is caught before the cast.
    if (*value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(*value);
}

// The cap comes before the scaling, so the smoothing gets at most 10000: 37 gives 3700 and 250
// gives 10000.
std::uint32_t hundredths_of(std::uint32_t percent) { return std::min<std::uint32_t>(percent, 100) * 100; }

// Used only on the NVML path, which is why the vendor is fixed. The readings stay 0 and available
// stays false.
GpuStats device_error(std::string error) {
    GpuStats s;
    s.name = "Unknown";
    s.vendor = "NVIDIA";
    s.error = std::move(error);
    return s;
}

// Only a failed device lookup ends the sample. Any other failed query leaves its reading at 0, and
// the record still counts as available.
GpuStats from_nvml(platform::NvmlSession& nvml, GpuSampler& sampler) {
    auto device = nvml.device_by_index(0);
    if (!device) return device_error("Failed to get GPU device: " + platform::nvml::error_text(device.error()));
    GpuStats s;
    auto name = nvml.device_name(*device);
    s.name = name ? text::utf8_lossy(*name) : "Unknown NVIDIA GPU";
    s.vendor = classify_gpu_vendor(s.name);
    const auto utilization = nvml.utilization(*device);
    // A failed query enters the smoothing as 0 and so pulls the value down: 4000 becomes 2600,
    // shown as 26.
    s.usage = smooth_usage(sampler, hundredths_of(utilization ? utilization->gpu : 0));
    s.temperature = nvml.temperature(*device, platform::nvml::kTemperatureGpu).value_or(0);
    if (auto memory = nvml.memory(*device)) {
        s.memory_used = memory->used;
        s.memory_total = memory->total;
    }
    if (s.memory_total != 0) {
        s.memory_percentage = static_cast<float>(s.memory_used) / static_cast<float>(s.memory_total) * 100.0f;
    }
    s.core_clock = nvml.clock(*device, platform::nvml::kClockGraphics).value_or(0);
    s.memory_clock = nvml.clock(*device, platform::nvml::kClockMemory).value_or(0);
    // Milliwatts to whole watts by integer division: 187500 gives 187.
    s.power_usage = nvml.power_usage_mw(*device).value_or(0) / 1000;
    s.power_limit = nvml.enforced_power_limit_mw(*device).value_or(0) / 1000;
    s.fan_speed = nvml.fan_speed(*device, 0).value_or(0);
    s.available = true;
    return s;
}

GpuStats from_sidecar(GpuSampler& sampler, const GpuSources& sources) {
    GpuStats s;
    s.name = sources.adapter_name ? sources.adapter_name->get() : std::string(kUnknownAdapter);
    s.vendor = classify_gpu_vendor(s.name);
    const std::optional<SensorReadings> readings = sources.sensors ? sources.sensors() : std::nullopt;
    // Either temperature or usage is enough to go on, and the missing one then reads 0. Returning
    // here keeps the name and vendor and leaves the smoothed usage untouched.
    if (!readings || (!readings->gpu_temp_c && !readings->gpu_usage_percent)) {
        s.error = std::string(kNoGpuReadings);
        return s;
    }
    s.usage = smooth_usage(sampler, hundredths_of(whole(readings->gpu_usage_percent)));
    s.temperature = whole(readings->gpu_temp_c);
    s.hotspot_temperature = whole(readings->gpu_hotspot_c);
    s.power_usage = whole(readings->gpu_power_w);
    s.fan_speed = readings->gpu_fan_rpm.value_or(0);
    s.available = true;
    return s;
}

struct ProgramSource {
    std::mutex mutex;
    VideoControllerNames source;
};

ProgramSource& program_source() {
    static ProgramSource* slot = new ProgramSource();  // never destroyed: read by any thread until exit
    return *slot;
}

}  // namespace

GpuSampler init_nvml(platform::NvmlLoader& loader) {
    GpuSampler sampler;
    auto session = platform::NvmlSession::open(loader);
    if (!session) {
        log::warn(gpu_log_target, "Failed to initialize NVML: " + session.error());
        // The empty handle is what sends later samples of this sampler to the sidecar path.
        return sampler;
    }
    sampler.nvml = std::make_shared<PoisonMutex<std::unique_ptr<platform::NvmlSession>>>(std::move(*session));
    return sampler;
}

std::string pick_video_controller_name(const std::expected<std::vector<std::string>, std::string>& names) {
    if (names) {
        for (const std::string& name : *names) {
            if (text::to_lower(name).find("microsoft basic") == std::string::npos) return name;
        }
    }
    return std::string(kUnknownAdapter);
}

AdapterNameCache::AdapterNameCache(VideoControllerNames source) : source_(std::move(source)) {}

std::string AdapterNameCache::get() {
    std::call_once(once_, [this] {
        // Starts as a failure, so a missing source and a throwing one both lead to "Unknown GPU".
        std::expected<std::vector<std::string>, std::string> names = std::unexpected(std::string("no source"));
        if (source_) {
            // An exception leaving the callable would keep the once flag unset, and the next
            // caller would run the query again. Catching it makes the failure final.
            try {
                names = source_();
            } catch (...) {
                // A failing query names the adapter "Unknown GPU" like any other failure.
            }
        }
        name_ = pick_video_controller_name(names);
    });
    // call_once completes the write before any caller gets here, and the name never changes
    // afterwards, so this read needs no lock.
    return name_;
}

void set_video_controller_source(VideoControllerNames source) {
    ProgramSource& slot = program_source();
    std::lock_guard lock(slot.mutex);
    slot.source = std::move(source);
}

std::shared_ptr<AdapterNameCache> program_adapter_name() {
    // The source is looked up at the first get(), not when the cache is created. One set between
    // the two still counts; one set after the first get() has no effect.
    static const auto cache = std::make_shared<AdapterNameCache>([]() {
        VideoControllerNames source;
        {
            ProgramSource& slot = program_source();
            std::lock_guard lock(slot.mutex);
            // Copied under the lock and called after its release, so a slow query does not block
            // set_video_controller_source.
            source = slot.source;
        }
        if (!source) return std::expected<std::vector<std::string>, std::string>(std::unexpected("no source"));
        return source();
    });
    return cache;
}

GpuSources program_gpu_sources() {
    return GpuSources{[] { return latest_sensor_snapshot(); }, program_adapter_name()};
}

GpuStats collect_gpu_stats(GpuSampler& sampler, const GpuSources& sources) {
    if (!sampler.nvml) return from_sidecar(sampler, sources);
    auto guard = sampler.nvml->lock();
    // A poisoned lock is reported as an error; the sample does not switch to the sidecar.
    if (!guard) return device_error("Lock error: " + std::string(kPoisonedLock));
    // The three dereferences go from the lock result to the guard, to the unique_ptr, to the
    // session.
    return from_nvml(***guard, sampler);
}

std::uint32_t smooth_usage(GpuSampler& sampler, std::uint32_t hundredths) {
    if (sampler.smoothed_usage == 0) {
        sampler.smoothed_usage = hundredths;
    } else {
        // With 4000 stored and 1000 new: 2600 + 350 = 2950. The cast drops fractions, so repeated
        // zero samples bring the value down to 0, and the next sample starts afresh.
        sampler.smoothed_usage = static_cast<std::uint32_t>(0.65 * sampler.smoothed_usage + 0.35 * hundredths);
    }
    // Adding 50 rounds to the nearest percent: 2950 gives 30.
    return (sampler.smoothed_usage + 50) / 100;
}

// Groups are tried in order and the first mark found wins, so a name with marks of two vendors
// goes to the earlier group.
std::string_view classify_gpu_vendor(std::string_view name) {
    struct Group {
        std::string_view vendor;
        std::array<std::string_view, 5> marks;
    };
    static constexpr std::array<Group, 3> groups{{
        {"NVIDIA", {"NVIDIA", "GEFORCE", "QUADRO", "RTX", "GTX"}},
        {"AMD", {"AMD", "RADEON", "RX ", {}, {}}},
        {"Intel", {"INTEL", "UHD", "ARC", "IRIS", {}}},
    }};
    const std::string upper = text::to_upper(name);
    for (const Group& group : groups) {
        for (std::string_view mark : group.marks) {
            // The empty marks only fill up the arrays. An empty string is found in every name, so
            // without this test any name that is not NVIDIA would count as AMD.
            if (!mark.empty() && upper.find(mark) != std::string::npos) return group.vendor;
        }
    }
    return "Unknown";
}

// The temporary sampler holds the only reference to the session. Each failed check logs the
// warning of init_nvml again.
bool check_gpu_available(platform::NvmlLoader& loader) { return init_nvml(loader).nvml != nullptr; }

std::shared_ptr<platform::NvmlLoader> program_nvml_loader() {
    static const std::shared_ptr<platform::NvmlLoader> loader =
        platform::default_nvml_loader(std::shared_ptr<const platform::Folders>(platform::default_folders()));
    return loader;
}

}  // namespace od::hardware
