#pragma once
// What the sampler reads about processors and memory from the operating system.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_facts.h"

namespace od::kelvix::platform {

using ProcessorIdentity = ::od::platform::ProcessorIdentity;
using MemoryStatus = ::od::platform::MemoryStatus;

struct ProcessorReading {
    float load_percent = 0.0f;  // since the previous refresh
    std::uint64_t clock_mhz = 0;
};

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // The first logical processor's identity; nullopt when the system lists none.
    virtual std::optional<ProcessorIdentity> first_processor() = 0;
    // Every logical processor in processor order. Loads are measured from the previous call
    // (the first call only sets the base and reports 0).
    virtual std::vector<ProcessorReading> refresh_processors() = 0;
    virtual std::optional<MemoryStatus> memory_status() = 0;
    // Processor cores (not logical processors); 0 when the system cannot tell.
    virtual std::uint64_t physical_core_count() = 0;
};

std::unique_ptr<SystemInfo> open_system_info();

}  // namespace od::kelvix::platform
