// get_sensor_backends through the command interface, as a page calls it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "hardware/kelvix.h"
#include "hardware/hardware_commands.h"
#include "platform/fake/clock_fake.h"

namespace od::hardware {
namespace {

using namespace std::chrono_literals;

// The store starts without a record, so the first reply holds the default values and a null age.
// The second part then stores one record, counts one restart and moves only the fake clock, so
// each age in the replies is exact.
TEST(SensorCommands, GetSensorBackendsBeforeAndAfterRecords) {
    auto clock = std::make_shared<platform::FakeClock>();
    auto store = std::make_shared<SensorStore>(clock);
    commands::CommandTable table;
    ASSERT_TRUE(register_sensor_commands(table, store));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());

    EXPECT_EQ(shell.call_and_wait("get_sensor_backends"),
              commands::Reply(R"({"ring0":"","ring0_active":false,"nvml_active":false,"elevated":false,)"
                              R"("streaming":false,"last_update_ms":null,"respawns":0,"not_started":""})"));

    auto record = parse_sensor_snapshot(
        R"({"backends":{"ring0":"WinRing0 loaded","ring0_active":true,"nvml_active":true,"elevated":true}})");
    // The record is dereferenced further down, so a failed parse has to end the test here.
    ASSERT_TRUE(record);
    store->store(*record);
    store->count_respawn();
    // Eight seconds is the last age that still counts as streaming: the reply has 8000 ms and
    // true.
    clock->advance(8s);
    EXPECT_EQ(shell.call_and_wait("get_sensor_backends"),
              commands::Reply(R"({"ring0":"WinRing0 loaded","ring0_active":true,"nvml_active":true,"elevated":true,)"
                              R"("streaming":true,"last_update_ms":8000,"respawns":1,"not_started":""})"));
    // One millisecond more gives 8001 ms and turns streaming off. The record's other values stay
    // in the reply, so an old record is marked as stale, not dropped.
    clock->advance(1ms);
    EXPECT_EQ(shell.call_and_wait("get_sensor_backends"),
              commands::Reply(R"({"ring0":"WinRing0 loaded","ring0_active":true,"nvml_active":true,"elevated":true,)"
                              R"("streaming":false,"last_update_ms":8001,"respawns":1,"not_started":""})"));
    dispatcher.shutdown();
}

// A clock that fails while armed: the store asks it the time while holding its lock, so a failure
// there is a holder failing inside the lock.
class FailingClock final : public platform::FakeClock {
public:
    std::atomic<bool> failing{false};
    Monotonic now() const override {
        if (failing.load()) throw std::runtime_error("the clock failed");
        return FakeClock::now();
    }
};

// The clock throws once while the store holds its lock. From then on the command must answer as if
// nothing had been stored, although a record and two restarts went in before.
TEST(SensorCommands, GetSensorBackendsWithTheStoreLockUnusable) {
    auto clock = std::make_shared<FailingClock>();
    auto store = std::make_shared<SensorStore>(clock);
    auto record = parse_sensor_snapshot(
        R"({"backends":{"ring0":"PawnIO","ring0_active":true,"nvml_active":true,"elevated":true}})");
    ASSERT_TRUE(record);
    store->store(*record);
    store->count_respawn();
    store->count_respawn();
    // The clock is armed for this single call and disarmed right after. The empty replies below
    // therefore come from the state the store was left in, not from a clock that still throws.
    clock->failing = true;
    EXPECT_THROW((void)store->age(), std::runtime_error);
    clock->failing = false;

    commands::CommandTable table;
    ASSERT_TRUE(register_sensor_commands(table, store));
    commands::Dispatcher dispatcher(std::move(table));
    commands::fake::FakeShell shell(dispatcher.handler());
    // Everything empty, false, null and 0, the restarts too: nothing of the store is trusted.
    EXPECT_EQ(shell.call_and_wait("get_sensor_backends"),
              commands::Reply(R"({"ring0":"","ring0_active":false,"nvml_active":false,"elevated":false,)"
                              R"("streaming":false,"last_update_ms":null,"respawns":0,"not_started":""})"));
    EXPECT_FALSE(store->latest());
    // A later record does not make it usable again.
    store->store(*record);
    // The status equals a default-built one even after the second store call, so the unusable
    // state lasts.
    EXPECT_EQ(store->status(), SensorServiceStatus{});
    dispatcher.shutdown();
}

}  // namespace
}  // namespace od::hardware
