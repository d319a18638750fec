#pragma once
// A clock for tests: time stands still until advance() or sleep_for() moves it. Both clocks move
// together. Thread-safe.

#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace od::platform {

class FakeClock : public Clock {
public:
    // Starts at a fixed, arbitrary monotonic instant and at the given wall time
    // (2024-01-01 00:00:00 UTC unless told otherwise).
    FakeClock();
    explicit FakeClock(Wall start);

    Monotonic now() const override;
    Wall wall_now() const override;
    // Records the request and moves time forward by it at once, then runs the sleep hook.
    void sleep_for(std::chrono::nanoseconds duration) override;

    void advance(std::chrono::nanoseconds duration);
    void set_wall(Wall wall);  // only the wall clock moves (as when the user changes the time)

    // Every sleep_for request in order (zero and negative ones included).
    std::vector<std::chrono::nanoseconds> sleeps() const;
    std::chrono::nanoseconds total_slept() const;

    // Called after each sleep_for, outside the lock, e.g. to stop a loop after so many rounds.
    void on_sleep(std::function<void(std::chrono::nanoseconds)> hook);

private:
    mutable std::mutex mutex_;
    Monotonic monotonic_;
    Wall wall_;
    std::vector<std::chrono::nanoseconds> sleeps_;
    std::function<void(std::chrono::nanoseconds)> hook_;
};

}  // namespace od::platform
