#pragma once
// Measuring the report rate a mouse really delivers: every mouse at once, keyed by device, the
// busiest one read. At most one measurement runs; one that the page stops reading ends itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/raw_mouse.h"
#include "records/record.h"

namespace od::polling {

struct MousePollReading {
    double moving_ms = 0;
    std::uint64_t intervals = 0;
    std::uint64_t devices = 0;
};
constexpr auto describe(json::tag<MousePollReading>) {
    using json::field;
    return json::record<MousePollReading>("MousePollReading", field("moving_ms", &MousePollReading::moving_ms),
                                          field("intervals", &MousePollReading::intervals),
                                          field("devices", &MousePollReading::devices));
}

struct MouseTiming {
    std::chrono::milliseconds start_wait{3000};
    std::chrono::nanoseconds longest_interval = std::chrono::milliseconds(40);
    std::chrono::nanoseconds idle_limit = std::chrono::seconds(15);
    // Nothing: no watchdog thread (tests call check_idle themselves).
    std::optional<std::chrono::nanoseconds> idle_period = std::chrono::seconds(1);
};

MouseTiming system_mouse_timing();
platform::RawMouseFactory system_raw_mouse_factory();

class MousePolling {
public:
    MousePolling(MouseTiming timing, platform::RawMouseFactory factory,
                 std::shared_ptr<platform::Clock> clock = platform::default_clock());
    ~MousePolling();

    std::expected<void, std::string> start();
    std::expected<void, std::string> stop();
    std::expected<MousePollReading, std::string> read();

    // One round of the idle watchdog for the measurement of that number: false when it is over
    // (stopped here for idleness, or stopped or replaced by someone else).
    bool check_idle(std::uint64_t number);
    // The running measurement's number.
    std::optional<std::uint64_t> running_number() const;

private:
    struct Stats {
        std::optional<platform::Clock::Monotonic> last;
        std::uint64_t intervals = 0;
        std::chrono::nanoseconds moving{0};
    };
    struct Table {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, Stats> devices;
    };
    struct IdleTimer {
        std::mutex mutex;
        platform::Clock::Monotonic stamp;
    };
    struct Measurement;
    // The limits, the clock and the slot of the running measurement, apart from this object: the
    // idle watcher is a thread of its own that this object may be destroyed under while it
    // sleeps, so it holds the clock it sleeps on and reaches the slot only through a weak
    // reference.
    struct Core;

    static void record(const platform::Clock& clock, std::chrono::nanoseconds longest_interval, Table& table,
                       const platform::RawMouseReport& report);
    static void end(std::unique_ptr<Measurement> measurement);
    static bool check_idle(Core& core, std::uint64_t number);

    platform::RawMouseFactory factory_;
    std::shared_ptr<Core> core_;
};

}  // namespace od::polling
