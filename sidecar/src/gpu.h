#pragma once
// The graphics pass of every sample: the system's adapter list decides which adapters exist and
// their order; the vendor libraries and then the counters fill what they can.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sidecar/platform/graphics.h"
#include "sidecar/src/gpu_pdh.h"
#include "sidecar/src/record.h"

namespace od::kelvix {

struct MonitorState;

struct DxgiAdapterEntry {
    std::string name;
    std::uint64_t memory_total = 0;
    std::uint64_t luid = 0;
    std::uint32_t vendor_id = 0;
};

std::string gpu_vendor_name(std::uint32_t vendor_id);

// The hardware adapters (software renderers left out); nullopt entries of the listing skipped.
std::vector<DxgiAdapterEntry> enumerate_dxgi_adapters(platform::Graphics& graphics);

// One TGpu per listed adapter, or the NVML devices when no adapter is listed.
std::vector<TGpu> build_gpus(MonitorState& state, const std::vector<DxgiAdapterEntry>& adapters,
                             const std::map<std::uint64_t, PdhAdapterTotals>& totals);

std::vector<TGpu> collect_gpus(MonitorState& state);

}  // namespace od::kelvix
