#pragma once
// Parsers of the /proc texts behind both programs' Linux system-information readers.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/host_facts.h"

namespace od::platform::linux_host {

struct CpuTimes {
    unsigned cpu = 0;         // the N of the "cpuN" line
    std::uint64_t total = 0;  // user+nice+system+idle+iowait+irq+softirq+steal
    std::uint64_t idle = 0;   // idle+iowait
};

// The per-processor lines of /proc/stat in file order (the summed "cpu" line is skipped).
std::vector<CpuTimes> parse_proc_stat(std::string_view text);

// Load in percent between two readings of the same processor; 0 when no time passed or the
// counters went backwards (a processor that went offline and came back).
float load_between(const CpuTimes& before, const CpuTimes& after);

// "processor" number to the whole MHz of its "cpu MHz" line.
std::map<unsigned, std::uint64_t> parse_cpuinfo_mhz(std::string_view text);

// "model name" and "vendor_id" of the first processor block; nullopt without any processor.
std::optional<ProcessorIdentity> parse_cpuinfo_identity(std::string_view text);

// MemTotal and MemAvailable (MemFree on kernels without it), in bytes.
std::optional<MemoryStatus> parse_meminfo(std::string_view text);

}  // namespace od::platform::linux_host
