#pragma once
// Processor and memory facts as the host system gives them, the records of the readers that
// both programs share (platform/linux/proc_parsers.h, platform/win/processor_facts.h).

#include <cstdint>
#include <string>

namespace od::platform {

// Bytes as the system gives them: untrimmed and not checked as UTF-8.
struct ProcessorIdentity {
    std::string brand;   // as the system words it
    std::string vendor;  // vendor identification, e.g. "GenuineIntel"
};

struct MemoryStatus {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

}  // namespace od::platform
