/*
 * Gives the system's real-time clock as 100-nanosecond steps since 1601, or 0 when the clock
 * cannot be read or stands before that year.
 */
#include <time.h>

#include "sidecar/platform/clock.h"

namespace od::kelvix::platform {

std::uint64_t host_system_file_time() {
    constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    if (now.tv_sec < -kSecondsFrom1601To1970) return 0;  // before 1601 there is no file time
    const auto seconds = static_cast<std::uint64_t>(now.tv_sec + kSecondsFrom1601To1970);
    // One second is 10000000 steps; 250 ns adds 2, the rest being cut off.
    return seconds * 10000000u + static_cast<std::uint64_t>(now.tv_nsec / 100);
}

}  // namespace od::kelvix::platform
