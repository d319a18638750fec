/*
 * Drives a hand-moved clock through its whole interface and checks that the real clock's monotonic
 * time does not fall back. Each fake test takes its readings first, moves time with advance, a
 * sleep or set_wall, then compares against the readings, so no test has to wait for real time.
 * Advancing and sleeping carry the monotonic and the wall reading along together, while set_wall
 * touches the wall reading alone.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include "platform/fake/clock_fake.h"

namespace od::platform {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, TimeStandsStillUntilMoved) {
    FakeClock clock;
    const auto start = clock.now();
    const auto wall = clock.wall_now();
    EXPECT_EQ(clock.now(), start);
    clock.advance(3s);
    EXPECT_EQ(clock.now() - start, 3s);
    EXPECT_EQ(clock.wall_now() - wall, 3s);
}

TEST(FakeClockTest, SleepingMovesBothClocksAtOnceAndIsRecorded) {
    FakeClock clock(Clock::Wall(std::chrono::seconds(1'700'000'000)));
    const auto start = clock.now();
    clock.sleep_for(250ms);
    clock.sleep_for(-5ms);  // a deadline already past: recorded, time does not go back
    clock.sleep_for(1500ms);
    EXPECT_EQ(clock.now() - start, 1750ms);
    EXPECT_EQ(clock.wall_now(), Clock::Wall(std::chrono::seconds(1'700'000'000) + 1750ms));
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{250ms, -5ms, 1500ms}));
    // The total adds only the time that really passed: 250 ms + 1500 ms = 1750 ms, with the -5 ms
    // entry counting as nothing.
    EXPECT_EQ(clock.total_slept(), 1750ms);
}

TEST(FakeClockTest, SleepUntilReachesTheDeadlineExactly) {
    FakeClock clock;
    const auto deadline = clock.now() + 8s;
    clock.sleep_until(deadline);
    EXPECT_EQ(clock.now(), deadline);
    clock.sleep_until(deadline - 1s);  // already past
    EXPECT_EQ(clock.now(), deadline);
    // The second call found its deadline past and left no entry, unlike a negative sleep_for,
    // which is recorded.
    EXPECT_EQ(clock.sleeps().size(), 1u);
}

TEST(FakeClockTest, SleepHookCanEndAPollingLoop) {
    FakeClock clock;
    bool stop = false;
    int rounds = 0;
    clock.on_sleep([&](std::chrono::nanoseconds) {
        if (++rounds == 4) stop = true;
    });
    // A loop as a worker would write it: poll, then wait a second.
    const auto start = clock.now();
    while (!stop) clock.sleep_for(1s);
    // The hook runs inside sleep_for, so the loop condition sees stop right after the fourth
    // sleep, and that sleep still adds its full second.
    EXPECT_EQ(rounds, 4);
    EXPECT_EQ(clock.now() - start, 4s);
}

TEST(FakeClockTest, SettingTheWallClockLeavesTheMonotonicClockAlone) {
    FakeClock clock;
    const auto start = clock.now();
    clock.set_wall(Clock::Wall(std::chrono::seconds(0)));
    EXPECT_EQ(clock.wall_now(), Clock::Wall(std::chrono::seconds(0)));
    EXPECT_EQ(clock.now(), start);
}

TEST(SystemClockTest, MonotonicTimeNeverGoesBack) {
    auto clock = default_clock();
    const auto first = clock->now();
    clock->sleep_for(std::chrono::nanoseconds::zero());
    EXPECT_GE(clock->now(), first);
}

}  // namespace
}  // namespace od::platform
