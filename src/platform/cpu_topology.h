#pragma once
// The processor as the system and the processor itself describe it: which logical processors
// share a physical core, the CPUID instruction, and pinning the calling thread to one logical
// processor so that CPUID answers for that processor.
//
// Only the calling thread's own affinity is ever changed, and the caller puts it back.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace od::platform {

// One physical core: the indices of its logical processors, lowest first.
struct CoreRecord {
    std::vector<std::uint64_t> processors;
    friend bool operator==(const CoreRecord&, const CoreRecord&) = default;
};

struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
    friend bool operator==(const CpuidRegisters&, const CpuidRegisters&) = default;
};

// A thread's affinity before a pin, to be put back: a bit per logical processor, 64 a word.
struct ThreadAffinity {
    std::vector<std::uint64_t> words;
    friend bool operator==(const ThreadAffinity&, const ThreadAffinity&) = default;
};

class CpuTopology {
public:
    virtual ~CpuTopology() = default;

    // The cores of the caller's processor group in the system's order, each with at least one
    // logical processor; empty when the system gives no core records.
    virtual std::vector<CoreRecord> core_records() = 0;

    // CPUID with the given leaf and sub-leaf, executed on the processor the caller runs on.
    virtual CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) = 0;

    // Restricts the calling thread to the one logical processor and gives its affinity from
    // before; nothing when the system refuses (no such processor, not allowed).
    virtual std::optional<ThreadAffinity> pin_calling_thread(std::uint64_t processor) = 0;
    // Gives the calling thread back the affinity that a pin returned.
    virtual void restore_calling_thread(const ThreadAffinity& previous) = 0;
    // Gives up the rest of the calling thread's time slice, so that a pinned thread moves onto its
    // processor before it goes on.
    virtual void yield() = 0;
};

// Windows: GetLogicalProcessorInformation, SetThreadAffinityMask and SwitchToThread. Linux: the
// sysfs topology folders, sched_setaffinity on the calling thread and sched_yield. CPUID is the
// instruction itself on both.
std::unique_ptr<CpuTopology> default_cpu_topology();

// CPUID on the processor the caller runs on (all zero off x86).
CpuidRegisters execute_cpuid(std::uint32_t leaf, std::uint32_t subleaf);

}  // namespace od::platform
