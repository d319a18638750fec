/*
 * Combines the system's core records with CPUID answers into a letter per logical processor, a
 * count of cores per type and the JSON reply. A summary passes three gates in order: there must be
 * records, the processor must offer the hybrid leaf, and the probe thread must start and finish. A
 * failed gate returns early with a method text and no letters. The probe yields one code per
 * logical processor, and the summary then folds those codes into one decision per core.
 */
#include "hardware/cpu_topology.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/thread.h"

namespace od::hardware {
namespace {

// Leaf 0x1A is the hybrid information leaf; bits 31-24 of its EAX name the core type.
constexpr std::uint32_t kHybridLeaf = 0x1A;
constexpr std::uint32_t kIntelAtom = 0x20;
constexpr std::uint32_t kIntelCore = 0x40;
// Only a 64-bit affinity mask can be set on the probe thread.
constexpr std::uint64_t kHighestPinnable = 63;

// CPUID leaf 0 gives the highest basic leaf in EAX and the vendor text in EBX, EDX, ECX, hence EDX
// is copied before ECX. The twelve bytes have no terminator, so the view needs its explicit
// length.
bool offers_hybrid_leaf(platform::CpuTopology& cpu) {
    const platform::CpuidRegisters leaf0 = cpu.cpuid(0, 0);
    char vendor[12];
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    return std::string_view(vendor, 12) == "GenuineIntel" && leaf0.eax >= kHybridLeaf;
}

// Keeps the count so that the reply still lists each index: with 2 processors and no letters it
// shows "0?" and "1?".
CpuTopologySummary unprobed(std::uint64_t logical_processors) {
    CpuTopologySummary s;
    s.method = kTopologyNotProbed;
    s.logical_processors = logical_processors;
    return s;
}

}  // namespace

std::vector<std::uint8_t> probe_core_types(platform::CpuTopology& cpu, const std::vector<std::uint64_t>& processors,
                                           std::uint64_t n) {
    std::vector<std::uint8_t> codes(n, kCoreTypeUnknown);
    for (const std::uint64_t i : processors) {
        // codes has n slots, so a larger index would write past its end.
        if (i >= n) continue;
        std::uint8_t code = kCoreTypeUnknown;
        if (i <= kHighestPinnable) {
            if (auto previous = cpu.pin_calling_thread(i)) {
                // The pin takes effect at the next scheduling decision; two yields make sure the
                // thread is already running on processor i when CPUID executes.
                cpu.yield();
                cpu.yield();
                // The shift leaves only the top byte: an EAX of 0x40000001 gives 0x40, a
                // performance core. Any other type, 0 included, leaves the code unknown.
                const std::uint32_t type = cpu.cpuid(kHybridLeaf, 0).eax >> 24;
                cpu.restore_calling_thread(*previous);
                if (type == kIntelCore) code = kCoreTypePerformance;
                if (type == kIntelAtom) code = kCoreTypeEfficiency;
            }
        }
        codes[i] = code;
    }
    return codes;
}

CpuTopologySummary summarize_cpu_topology(platform::CpuTopology& cpu) {
    const std::vector<platform::CoreRecord> cores = cpu.core_records();
    std::vector<std::uint64_t> processors;
    for (const auto& core : cores) processors.insert(processors.end(), core.processors.begin(), core.processors.end());
    if (processors.empty()) {
        CpuTopologySummary s;
        s.method = kTopologyNoRecords;
        return s;
    }
    // Highest index plus one, not a count: processors 0, 1 and 4 give n = 5, and 2 and 3 are later
    // shown with '?'. The early return above guarantees an element to dereference.
    const std::uint64_t n = *std::max_element(processors.begin(), processors.end()) + 1;
    if (!offers_hybrid_leaf(cpu)) return unprobed(n);

    // The probe changes its own thread's affinity, never the caller's.
    auto probe = od::spawn([&cpu, &processors, n] { return probe_core_types(cpu, processors, n); },
                           ThreadOptions{"cpu-topology-probe", 0});
    if (!probe) return unprobed(n);
    // The thread uses cpu and processors by reference, so it has to be joined before this function
    // can return.
    auto codes = probe->join();
    if (!codes || codes->empty()) return unprobed(n);

    CpuTopologySummary s;
    s.logical_processors = n;
    const auto code_of = [&](std::uint64_t i) { return i < codes->size() ? (*codes)[i] : kCoreTypeUnknown; };
    for (const auto& core : cores) {
        const auto any = [&](std::uint8_t wanted) {
            return std::any_of(core.processors.begin(), core.processors.end(),
                               [&](std::uint64_t i) { return code_of(i) == wanted; });
        };
        char letter = 0;
        // One classified processor decides for its whole core, and performance is tested first. If
        // 63 is a performance processor and 64 could not be pinned, a core holding both counts
        // once and both get 'P'.
        if (any(kCoreTypePerformance)) {
            letter = 'P';
            ++s.performance_cores;
        } else if (any(kCoreTypeEfficiency)) {
            letter = 'E';
            ++s.efficiency_cores;
        }
        if (letter != 0) {
            for (const std::uint64_t i : core.processors) s.types[i] = letter;
        }
    }
    // Uniform also covers the case where the probe ran but classified no core.
    s.hybrid = s.performance_cores > 0 && s.efficiency_cores > 0;
    s.method = s.hybrid ? kTopologyHybrid : kTopologyUniform;
    return s;
}

json::Value cpu_topology_reply(const CpuTopologySummary& summary) {
    json::Array entries;
    entries.reserve(summary.logical_processors);
    for (std::uint64_t i = 0; i < summary.logical_processors; ++i) {
        // Without core records the count is 0 and the list stays empty.
        const auto it = summary.types.find(i);
        entries.emplace_back(std::to_string(i) + (it == summary.types.end() ? '?' : it->second));
    }
    // An object tree writes its keys in byte order, which is the order the pages rely on.
    json::Object reply;
    reply.insert_or_assign("has_hybrid", summary.hybrid);
    reply.insert_or_assign("p_cores", summary.performance_cores);
    reply.insert_or_assign("e_cores", summary.efficiency_cores);
    reply.insert_or_assign("total_logical_processors", summary.logical_processors);
    reply.insert_or_assign("method", summary.method);
    reply.insert_or_assign("per_logical_processor", std::move(entries));
    return reply;
}

}  // namespace od::hardware
