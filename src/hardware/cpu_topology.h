#pragma once
// Which logical processors belong to performance cores and which to efficiency cores on hybrid
// Intel processors. The system's core records group the logical processors into cores; the
// core type comes from CPUID leaf 0x1A, run on each logical processor in turn by a probe thread
// that pins itself there (only processors 0 to 63 can be pinned that way).
//
//   get_cpu_topology {}   synchronous; {e_cores, has_hybrid, method, p_cores,
//                         per_logical_processor, total_logical_processors}, keys in byte order,
//                         entries such as "0P", "16E", "3?"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cpu_topology.h"
#include "records/json_value.h"

namespace od::hardware {

// What was possible, in the order of the checks.
inline constexpr std::string_view kTopologyNoRecords = "glpi-failed";
inline constexpr std::string_view kTopologyNotProbed = "non-intel-or-masked";
inline constexpr std::string_view kTopologyUniform = "cpuid-0x1a (uniform)";
inline constexpr std::string_view kTopologyHybrid = "cpuid-0x1a+glpi";

// Probe codes, one per logical processor.
inline constexpr std::uint8_t kCoreTypeUnknown = 0;
inline constexpr std::uint8_t kCoreTypePerformance = 1;
inline constexpr std::uint8_t kCoreTypeEfficiency = 2;

struct CpuTopologySummary {
    std::map<std::uint64_t, char> types;  // 'P' or 'E'; processors of unclassified cores absent
    std::string method;
    std::uint64_t performance_cores = 0;
    std::uint64_t efficiency_cores = 0;
    std::uint64_t logical_processors = 0;  // the highest index in the core records plus one
    bool hybrid = false;
    friend bool operator==(const CpuTopologySummary&, const CpuTopologySummary&) = default;
};

// Reads the core records and, on an Intel processor that offers leaf 0x1A, probes every logical
// processor on a thread of its own, joined before it returns.
CpuTopologySummary summarize_cpu_topology(platform::CpuTopology& cpu);

// The probe thread's body: a code for each index below n, 0 where nothing was learned (not in
// the list, above 63, or the pin refused). Restores the thread's affinity after each query.
std::vector<std::uint8_t> probe_core_types(platform::CpuTopology& cpu, const std::vector<std::uint64_t>& processors,
                                           std::uint64_t n);

// The reply of get_cpu_topology for a summary.
json::Value cpu_topology_reply(const CpuTopologySummary& summary);

}  // namespace od::hardware
