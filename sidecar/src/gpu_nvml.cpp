/*
 * Reads NVIDIA sensors through a shared NVML session. list_nvml_devices is called once per sample,
 * and its list is then passed to read_nvml_device for one adapter after another, each call
 * removing the device it picks. Each reading is optional by itself: one that fails leaves that
 * field as it was, so data from the adapter list or a later source can stand in.
 */
#include "sidecar/src/gpu_nvml.h"

#include <algorithm>

#include "base/text.h"

namespace od::kelvix {

NvmlContext open_nvml(od::platform::NvmlLoader& loader) {
    auto session = od::platform::NvmlSession::open(loader);
    if (!session) return nullptr;
    return std::move(*session);
}

void close_nvml(NvmlContext& nvml) { nvml.reset(); }

std::vector<NvmlDeviceEntry> list_nvml_devices(od::platform::NvmlSession* nvml) {
    std::vector<NvmlDeviceEntry> out;
    if (nvml == nullptr) return out;
    const auto count = nvml->device_count();
    if (!count) return out;
    for (unsigned int i = 0; i < *count; ++i) {
        const auto device = nvml->device_by_index(i);
        if (!device) continue;
        const auto name = nvml->device_name(*device);
        // A device without a usable name stays in the list with an empty one, so it can still be
        // picked as the fallback. The index is stored because skipped devices make list positions
        // differ from NVML's numbering.
        out.push_back({i, name && text::is_valid_utf8(*name) ? *name : std::string()});
    }
    return out;
}

void read_nvml_device(od::platform::NvmlSession* nvml, TGpu& gpu, const std::string& adapter_name,
                      std::vector<NvmlDeviceEntry>& devices) {
    if (nvml == nullptr || devices.empty()) return;
    auto picked = std::ranges::find(devices, adapter_name, &NvmlDeviceEntry::name);
    if (picked == devices.end()) picked = devices.begin();
    // Copied before the erase, which invalidates the iterator. With two cards of the same name,
    // the first adapter takes index 0 and the second finds index 1. The entry is used up even if
    // the lookup below fails.
    const std::uint32_t index = picked->index;
    devices.erase(picked);  // one device serves one adapter per sample

    const auto device = nvml->device_by_index(index);
    if (!device) return;
    gpu.source = "NVML";
    namespace nvml_api = od::platform::nvml;
    if (const auto t = nvml->temperature(*device, nvml_api::kTemperatureGpu)) gpu.temp_c = *t;
    if (const auto u = nvml->utilization(*device)) gpu.usage_percent = u->gpu;
    if (const auto m = nvml->memory_v2(*device)) {
        gpu.mem_used_bytes = m->used;
        gpu.mem_total_bytes = m->total;
    }
    if (const auto c = nvml->clock(*device, nvml_api::kClockGraphics)) gpu.core_clock_mhz = *c;
    if (const auto c = nvml->clock(*device, nvml_api::kClockMemory)) gpu.mem_clock_mhz = *c;
    // NVML reports milliwatts: 215500 becomes 215.5 W.
    if (const auto p = nvml->power_usage_mw(*device)) gpu.power_w = *p / 1000.0;
    if (const auto p = nvml->enforced_power_limit_mw(*device)) gpu.power_limit_w = *p / 1000.0;
    if (const auto fans = nvml->fan_count(*device); fans && *fans > 0) {
        if (const auto f = nvml->fan_speed(*device, 0)) gpu.fan_percent = *f;
        if (const auto r = nvml->fan_speed_rpm(*device, 0)) gpu.fan_rpm = *r;
    }
    if (const auto field = nvml->field_value(*device, nvml_api::kFieldMemoryTemperature)) {
        std::optional<double> value;
        // The type number tells which member of the value union was written; an unknown type
        // leaves the temperature unset.
        switch (field->value_type) {
            case 0: value = field->value.d; break;
            case 1: value = field->value.ui; break;
            case 2: value = static_cast<double>(field->value.ul); break;
            case 3: value = static_cast<double>(field->value.ull); break;
            case 4: value = static_cast<double>(field->value.sll); break;
            default: break;
        }
        // Zero and implausibly high readings are dropped.
        if (value && *value > 0.0 && *value < 130.0) gpu.vram_temp_c = *value;
    }
}

}  // namespace od::kelvix
