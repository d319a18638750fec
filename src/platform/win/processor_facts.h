#pragma once
// Processor and memory facts read straight from Win32, shared by kelvix's system-information
// reader and the main program's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace od::platform::win_host {

// The 12-character vendor of CPUID leaf 0; empty where CPUID does not answer.
std::string cpuid_vendor();

// The brand string of CPUID leaves 0x80000002-4 as the processor gives it (leading blanks kept);
// empty where those leaves are missing.
std::string cpuid_brand();

// Current clock in MHz of each of the first `count` processors; empty when the power
// information is refused.
std::vector<std::uint32_t> current_clocks_mhz(std::size_t count);

struct PhysicalMemory {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};
std::optional<PhysicalMemory> physical_memory();

// Processor cores (not logical processors); 0 when Windows refuses the topology.
std::uint64_t physical_core_count();

}  // namespace od::platform::win_host
