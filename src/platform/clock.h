#pragma once
// Time for code that waits or measures: the monotonic clock for intervals and ages, the wall
// clock for time stamps, and sleeping. Handed in as an interface so that timed behaviour is
// tested with a fake clock that moves only when told to (or when slept on).

#include <chrono>
#include <memory>

namespace od::platform {

class Clock {
public:
    using Monotonic = std::chrono::steady_clock::time_point;
    using Wall = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual Monotonic now() const = 0;
    virtual Wall wall_now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

    void sleep_until(Monotonic deadline) {
        const Monotonic current = now();
        if (deadline > current) sleep_for(deadline - current);
    }
};

// std::chrono::steady_clock, std::chrono::system_clock and std::this_thread::sleep_for.
std::unique_ptr<Clock> default_clock();

}  // namespace od::platform
