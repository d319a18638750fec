#pragma once
// A scripted kernel network trace: a start that fails with a given reason, or a session whose
// process() hands the scripted events (and those added while it runs) to the callback, then waits
// for stop() or, when told, returns on its own with the given result, as when the session dies.
// Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel_trace.h"

namespace od::platform {

struct FakeTraceEvent {
    std::uint16_t task = 0;
    std::uint16_t id = 0;
    std::uint64_t timestamp = 0;
    std::vector<std::uint8_t> user_data;
};

// User data of a byte event: process id, byte count, destination and source (4 or 16 bytes each).
std::vector<std::uint8_t> network_event_data(std::uint32_t process_id, std::uint32_t bytes,
                                             std::span<const std::uint8_t> destination,
                                             std::span<const std::uint8_t> source);

class FakeNetworkTrace : public NetworkTrace {
public:
    FakeNetworkTrace();
    ~FakeNetworkTrace() override;

    void fail_start(std::optional<std::string> reason);
    void add_event(FakeTraceEvent event);
    // process() returns after the events with this result, without waiting for stop().
    void end_after_events(std::optional<std::uint32_t> result);

    std::size_t starts() const;
    std::size_t stops() const;
    std::size_t delivered() const;
    // A session was started and not yet stopped.
    bool active() const;
    // Waits (real time) until every added event was delivered; false after the timeout.
    bool wait_until_delivered(std::chrono::milliseconds timeout) const;

    std::expected<std::shared_ptr<NetworkTraceSession>, std::string> start(NetworkTraceCallback on_event) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace od::platform
