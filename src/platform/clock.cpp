#include "platform/clock.h"

#include <thread>

namespace od::platform {

namespace {

class SystemClock : public Clock {
public:
    Monotonic now() const override { return std::chrono::steady_clock::now(); }
    Wall wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override {
        if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
    }
};

}  // namespace

std::unique_ptr<Clock> default_clock() { return std::make_unique<SystemClock>(); }

}  // namespace od::platform
