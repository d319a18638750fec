/*
 * Reads the precise UTC time and joins its halves, widening first so the shift keeps the high one.
 */
#include <windows.h>

#include "sidecar/platform/clock.h"

namespace od::kelvix::platform {

std::uint64_t host_system_file_time() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace od::kelvix::platform
