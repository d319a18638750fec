#include "platform/fake/clock_fake.h"

namespace od::platform {

namespace {
// 2024-01-01 00:00:00 UTC.
constexpr std::chrono::seconds kDefaultWall{1'704'067'200};
// Far from zero so that code subtracting ages from "now" never underflows the epoch.
constexpr std::chrono::hours kMonotonicStart{1000};
}  // namespace

FakeClock::FakeClock() : FakeClock(Wall(kDefaultWall)) {}

FakeClock::FakeClock(Wall start) : monotonic_(Monotonic(kMonotonicStart)), wall_(start) {}

Clock::Monotonic FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

Clock::Wall FakeClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void FakeClock::sleep_for(std::chrono::nanoseconds duration) {
    std::function<void(std::chrono::nanoseconds)> hook;
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
        if (duration > std::chrono::nanoseconds::zero()) {
            monotonic_ += duration;
            wall_ += std::chrono::duration_cast<Wall::duration>(duration);
        }
        hook = hook_;
    }
    if (hook) hook(duration);
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    monotonic_ += duration;
    wall_ += std::chrono::duration_cast<Wall::duration>(duration);
}

void FakeClock::set_wall(Wall wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::chrono::nanoseconds FakeClock::total_slept() const {
    std::lock_guard lock(mutex_);
    std::chrono::nanoseconds total{0};
    for (auto s : sleeps_) {
        if (s > std::chrono::nanoseconds::zero()) total += s;
    }
    return total;
}

void FakeClock::on_sleep(std::function<void(std::chrono::nanoseconds)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

}  // namespace od::platform
