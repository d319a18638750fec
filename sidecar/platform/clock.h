#pragma once
// Wall clock in Windows file-time ticks, a monotonic clock and sleeping.

#include <chrono>
#include <cstdint>
#include <memory>

namespace od::kelvix::platform {

// 100-nanosecond ticks from 1601-01-01 UTC to 1970-01-01 UTC.
inline constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ULL;

class Clock {
public:
    virtual ~Clock() = default;
    // System time as a Windows file time: 100 ns ticks since 1601-01-01 UTC.
    virtual std::uint64_t system_file_time() = 0;
    virtual std::chrono::nanoseconds monotonic_now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

std::unique_ptr<Clock> open_clock();

}  // namespace od::kelvix::platform
