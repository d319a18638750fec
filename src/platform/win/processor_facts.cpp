/*
 * Answers questions about the host's processor and memory by asking CPUID or Win32 anew on each
 * call. The functions share no state and may be called in any order. Failure comes back as an
 * empty string, empty list, nullopt or zero, so callers must check for these values.
 */
#include "platform/win/processor_facts.h"

#include <windows.h>
#include <powrprof.h>
#include <cpuid.h>

#include <cstring>

namespace od::platform::win_host {
namespace {

// The layout CallNtPowerInformation(ProcessorInformation) fills, one entry per processor.
struct ProcessorPowerInformation {
    ULONG number;
    ULONG max_mhz;
    ULONG current_mhz;
    ULONG mhz_limit;
    ULONG max_idle_state;
    ULONG current_idle_state;
};

}  // namespace

std::string cpuid_vendor() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return {};
    char vendor[12];
    // CPUID leaf 0 spells the vendor in the order EBX, EDX, ECX, so d is copied before c.
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    return std::string(vendor, 12);
}

std::string cpuid_brand() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 0x80000000 returns the highest extended leaf in EAX, so all three brand leaves are
    // known to exist before the loop reads them.
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return {};
    char brand[48];
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        __get_cpuid(0x80000002u + leaf, &a, &b, &c, &d);
        std::memcpy(brand + leaf * 16, &a, 4);
        std::memcpy(brand + leaf * 16 + 4, &b, 4);
        std::memcpy(brand + leaf * 16 + 8, &c, 4);
        std::memcpy(brand + leaf * 16 + 12, &d, 4);
    }
    // The text may fill all 48 bytes without a terminator, so the search for its end is bounded.
    return std::string(brand, strnlen(brand, sizeof brand));
}

std::vector<std::uint32_t> current_clocks_mhz(std::size_t count) {
    if (count == 0) return {};
    std::vector<ProcessorPowerInformation> power(count);
    // Six 4-byte fields make 24 bytes an entry, so a count of 8 passes 192 bytes.
    const auto bytes = static_cast<ULONG>(power.size() * sizeof(ProcessorPowerInformation));
    if (CallNtPowerInformation(ProcessorInformation, nullptr, 0, power.data(), bytes) != 0) return {};
    std::vector<std::uint32_t> clocks;
    clocks.reserve(count);
    for (const auto& entry : power) clocks.push_back(entry.current_mhz);
    return clocks;
}

std::optional<PhysicalMemory> physical_memory() {
    MEMORYSTATUSEX status{};
    // Windows rejects the call unless the structure's size is set first.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return PhysicalMemory{status.ullTotalPhys, status.ullAvailPhys};
}

std::uint64_t physical_core_count() {
    DWORD length = 0;
    std::vector<std::uint8_t> buffer;
    while (!GetLogicalProcessorInformationEx(
        RelationProcessorCore, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data()), &length)) {
        // The first pass offers no buffer and learns the needed length. A failure that asks for no
        // more room than the buffer has returns 0, which keeps the loop from spinning.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || length <= buffer.size()) return 0;
        buffer.assign(length, 0);
    }
    std::uint64_t cores = 0;
    std::size_t offset = 0;
    while (offset + sizeof(LOGICAL_PROCESSOR_RELATIONSHIP) + sizeof(DWORD) <= length) {
        const auto* info = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
        if (info->Size == 0) break;
        if (info->Relationship == RelationProcessorCore) ++cores;
        // Records vary in length, so the walk steps by each record's own Size; a zero Size would
        // never advance.
        offset += info->Size;
    }
    return cores;
}

}  // namespace od::platform::win_host
