// The processor topology on Windows: the core records of GetLogicalProcessorInformation (the
// caller's processor group only) and the current thread's affinity mask.

#include <windows.h>

#include <vector>

#include "platform/cpu_topology.h"

namespace od::platform {
namespace {

class WindowsCpuTopology final : public CpuTopology {
public:
    std::vector<CoreRecord> core_records() override {
        std::vector<CoreRecord> cores;
        DWORD length = 0;
        // The first call only learns the size; it succeeding means there is nothing to read.
        if (GetLogicalProcessorInformation(nullptr, &length) || length == 0) return cores;
        std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(length /
                                                                  sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
        length = static_cast<DWORD>(records.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
        if (records.empty() || !GetLogicalProcessorInformation(records.data(), &length)) return cores;
        records.resize(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
        for (const auto& record : records) {
            if (record.Relationship != RelationProcessorCore) continue;
            const auto mask = static_cast<std::uint64_t>(record.ProcessorMask);
            if (mask == 0) continue;
            CoreRecord core;
            for (std::uint64_t bit = 0; bit < 64; ++bit) {
                if (mask >> bit & 1) core.processors.push_back(bit);
            }
            cores.push_back(std::move(core));
        }
        return cores;
    }

    CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) override { return execute_cpuid(leaf, subleaf); }

    std::optional<ThreadAffinity> pin_calling_thread(std::uint64_t processor) override {
        if (processor >= 64) return std::nullopt;
        const DWORD_PTR previous = SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << processor);
        if (previous == 0) return std::nullopt;
        return ThreadAffinity{{static_cast<std::uint64_t>(previous)}};
    }

    void restore_calling_thread(const ThreadAffinity& previous) override {
        if (previous.words.empty() || previous.words.front() == 0) return;
        SetThreadAffinityMask(GetCurrentThread(), static_cast<DWORD_PTR>(previous.words.front()));
    }

    void yield() override { SwitchToThread(); }
};

}  // namespace

std::unique_ptr<CpuTopology> default_cpu_topology() { return std::make_unique<WindowsCpuTopology>(); }

}  // namespace od::platform
