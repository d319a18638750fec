#pragma once
// A scripted processor for tests: core records, the vendor and highest leaf that CPUID leaf 0
// answers, and the core type that leaf 0x1A answers on each logical processor. Leaf 0x1A
// answers for the processor the calling thread is pinned to (0 when it is not pinned), so a
// probe that forgets to pin, or pins the wrong processor, reads the wrong type.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu_topology.h"

namespace od::platform {

class FakeCpuTopology final : public CpuTopology {
public:
    // Intel's core types, as bits 31-24 of leaf 0x1A's EAX.
    static constexpr std::uint32_t kPerformance = 0x40;
    static constexpr std::uint32_t kEfficiency = 0x20;

    // ---- The machine, set up by the test ----
    std::vector<CoreRecord> records;
    std::string vendor = "GenuineIntel";  // 12 characters, as EBX, EDX, ECX carry it
    std::uint32_t highest_leaf = 0x20;
    std::map<std::uint64_t, std::uint32_t> core_types;  // processor -> type; absent: 0
    std::set<std::uint64_t> refused_pins;
    // Called with the processor at each leaf 0x1A query (may throw, to end the probe abnormally).
    std::function<void(std::uint64_t)> on_core_type_query;

    // Cores of `threads` logical processors each, numbered from `first`.
    static std::vector<CoreRecord> cores(std::uint64_t first, std::uint64_t count, std::uint64_t threads);

    // ---- What happened ----
    struct Pin {
        std::uint64_t processor = 0;
        std::thread::id thread;
        bool granted = false;
    };
    std::vector<Pin> pins() const;
    // Leaf 0x1A queries: the processor the thread was pinned to then, if any.
    std::vector<std::optional<std::uint64_t>> core_type_queries() const;
    int yields() const;
    int restores() const;
    // Whether some thread is still pinned (a pin without its restore).
    bool still_pinned() const;

    std::vector<CoreRecord> core_records() override;
    CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) override;
    std::optional<ThreadAffinity> pin_calling_thread(std::uint64_t processor) override;
    void restore_calling_thread(const ThreadAffinity& previous) override;
    void yield() override;

private:
    mutable std::mutex mutex_;
    std::map<std::thread::id, std::uint64_t> pinned_;
    std::vector<Pin> pins_;
    std::vector<std::optional<std::uint64_t>> queries_;
    int yields_ = 0;
    int restores_ = 0;
};

}  // namespace od::platform
