/*
 * Builds the graphics records of one sample in layers. collect_gpus lists the adapters and reads
 * the counters, then build_gpus starts a record from the adapter's own data, lets the vendor's
 * library write over it, and takes load and used memory from the counters where they are still
 * unset. The source tag follows along, for example from DXGI to NVML to NVML+PDH. With an empty
 * adapter list, NVML alone supplies the records.
 */
#include "sidecar/src/gpu.h"

#include "base/text.h"
#include "sidecar/src/sampler.h"

namespace od::kelvix {
namespace {

constexpr std::uint32_t kNvidia = 0x10DE;
constexpr std::uint32_t kAmd = 0x1002;
constexpr std::uint32_t kIntel = 0x8086;
constexpr std::uint32_t kMicrosoft = 0x1414;
constexpr std::uint32_t kSoftwareAdapter = 2;

std::vector<TGpu> nvml_only(od::platform::NvmlSession* nvml) {
    std::vector<TGpu> out;
    if (nvml == nullptr) return out;
    const auto count = nvml->device_count();
    if (!count) return out;
    for (unsigned int i = 0; i < *count; ++i) {
        const auto device = nvml->device_by_index(i);
        if (!device) continue;
        const auto name = nvml->device_name(*device);
        TGpu gpu;
        gpu.name = name ? text::utf8_lossy(*name) : std::string("NVIDIA GPU");
        gpu.vendor = "NVIDIA";
        // read_nvml_device takes the entry it uses out of its list, so each device gets a fresh
        // list of one. The entry carries the same name as the record, which ties the reading to
        // index i.
        std::vector<NvmlDeviceEntry> one{{i, gpu.name}};
        read_nvml_device(nvml, gpu, gpu.name, one);
        out.push_back(std::move(gpu));
    }
    return out;
}

}  // namespace

std::string gpu_vendor_name(std::uint32_t vendor_id) {
    switch (vendor_id) {
        case kNvidia: return "NVIDIA";
        case kAmd: return "AMD";
        case kIntel: return "Intel";
        case 0x5143: return "Qualcomm";
        default: return "Unknown";
    }
}

std::vector<DxgiAdapterEntry> enumerate_dxgi_adapters(platform::Graphics& graphics) {
    std::vector<DxgiAdapterEntry> out;
    const auto listed = graphics.adapters();
    if (!listed) return out;
    for (const auto& adapter : *listed) {
        if (!adapter) continue;
        if ((adapter->flags & kSoftwareAdapter) != 0 || adapter->vendor_id == kMicrosoft) continue;
        const std::u16string_view description = adapter->description;
        // The description may fill its buffer without a terminator: find then gives npos and the
        // limit of 128 units applies. The larger of dedicated memory and budget becomes the total,
        // so 128 MiB dedicated with an 8 GiB budget shows as 8 GiB.
        out.push_back(
            {text::utf16_to_utf8_lossy(description.substr(0, std::min<std::size_t>(description.find(u'\0'), 128))),
             std::max(adapter->dedicated_video_memory, adapter->budget), adapter->luid, adapter->vendor_id});
    }
    return out;
}

std::vector<TGpu> build_gpus(MonitorState& state, const std::vector<DxgiAdapterEntry>& adapters,
                             const std::map<std::uint64_t, PdhAdapterTotals>& totals) {
    if (adapters.empty()) return nvml_only(state.nvml.get());
    // Shared by the whole loop and shrinking as NVIDIA adapters claim their devices.
    std::vector<NvmlDeviceEntry> nvml_devices = list_nvml_devices(state.nvml.get());
    std::vector<TGpu> out;
    std::size_t intel_ordinal = 0;
    for (const DxgiAdapterEntry& entry : adapters) {
        TGpu gpu;
        gpu.name = entry.name;
        gpu.vendor = gpu_vendor_name(entry.vendor_id);
        if (entry.memory_total != 0) gpu.mem_total_bytes = entry.memory_total;
        gpu.source = "DXGI";
        switch (entry.vendor_id) {
            case kNvidia: read_nvml_device(state.nvml.get(), gpu, entry.name, nvml_devices); break;
            case kAmd: read_adl_adapter(state.adl ? &*state.adl : nullptr, gpu); break;
            // The ordinal advances for Intel adapters only, so the second Intel adapter reads the
            // second IGCL device wherever it stands in the list.
            case kIntel: read_igcl_device(state.igcl ? &*state.igcl : nullptr, intel_ordinal++, gpu); break;
            default: break;
        }
        if (const auto t = totals.find(entry.luid); t != totals.end()) {
            if (!gpu.usage_percent) {
                gpu.usage_percent = t->second.usage_percent;
                add_pdh_tag(gpu);
            }
            // A counter sum of zero leaves used memory unset instead of reporting 0 bytes.
            if (!gpu.mem_used_bytes && t->second.dedicated_bytes != 0) {
                gpu.mem_used_bytes = static_cast<std::uint64_t>(t->second.dedicated_bytes);
                add_pdh_tag(gpu);
            }
        }
        out.push_back(std::move(gpu));
    }
    return out;
}

std::vector<TGpu> collect_gpus(MonitorState& state) {
    std::vector<DxgiAdapterEntry> adapters;
    if (state.graphics) adapters = enumerate_dxgi_adapters(*state.graphics);
    std::map<std::uint64_t, PdhAdapterTotals> totals;
    if (state.pdh) totals = read_gpu_counters(*state.pdh);
    return build_gpus(state, adapters, totals);
}

}  // namespace od::kelvix
