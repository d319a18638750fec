#pragma once
// The system's GPU performance counters: engine load and dedicated memory per adapter, keyed by
// the adapter's LUID as the counter instance names carry it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/platform/graphics.h"
#include "sidecar/src/record.h"

namespace od::kelvix {

// The open query with its three counters, in this order: engine utilisation, dedicated usage,
// shared usage (added because a query without it is no query, never read).
struct GpuCounters {
    std::unique_ptr<platform::CounterQuery> query;
};
inline constexpr std::size_t kEngineCounter = 0;
inline constexpr std::size_t kDedicatedCounter = 1;

struct PdhAdapterTotals {
    double usage_percent = 0.0;
    std::int64_t dedicated_bytes = 0;
};

struct CounterValue {
    std::string name;
    double double_value = 0.0;
    std::int64_t large_value = 0;
};

std::optional<GpuCounters> open_gpu_counters(platform::Graphics& graphics);
void close_gpu_counters(std::optional<GpuCounters>& counters);

std::optional<std::uint64_t> parse_pdh_gpu_instance(std::string_view name);
std::optional<std::string> pdh_instance_field(std::string_view name, std::string_view key);
void add_pdh_tag(TGpu& gpu);

// The items with valid data, sizing the buffer from what the system reports each time; at most
// five calls with a buffer.
std::vector<CounterValue> read_counter_array(platform::CounterQuery& query, std::size_t counter, std::uint32_t format);

std::map<std::uint64_t, PdhAdapterTotals> read_gpu_counters(GpuCounters& counters);

}  // namespace od::kelvix
