#include "platform/cpu_topology.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace od::platform {

CpuidRegisters execute_cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
    // The raw instruction, not __get_cpuid_count: callers ask for leaves above the highest one on
    // purpose and judge the answer themselves.
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    r = {a, b, c, d};
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
}

}  // namespace od::platform
