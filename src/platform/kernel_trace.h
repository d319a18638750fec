#pragma once
// The kernel's network event trace, for per-process byte counts. Windows: a real-time ETW session
// "OrvaneNetmonETW" on the Microsoft-Windows-Kernel-Network provider, read by a consumer whose
// ProcessTrace delivers each event until the session ends. Linux stand-in: not available, so the
// capture counts wire traffic without attribution. Fake: scripted events and failures.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/packet_parse.h"

namespace od::platform {

inline constexpr std::string_view kNetworkTraceSessionName = "OrvaneNetmonETW";
inline constexpr std::string_view kTraceUnavailable = "Per-process accounting is not available on this system";

// One event as the consumer hands it over; the user data is valid during the callback only.
struct NetworkTraceEvent {
    std::uint16_t task = 0;
    std::uint16_t id = 0;
    std::uint64_t timestamp = 0;  // the event header's time stamp (FILETIME units: the session uses system time)
    std::span<const std::uint8_t> user_data;
};

using NetworkTraceCallback = std::function<void(const NetworkTraceEvent&)>;

// A started session. process() runs on the consumer's thread; stop() on another one makes it
// return. Both are safe to call once each, in either order.
class NetworkTraceSession {
public:
    virtual ~NetworkTraceSession() = default;
    // Delivers events to the callback until the session ends; answers ProcessTrace's result.
    virtual std::uint32_t process() = 0;
    // Disables the provider, stops the session and closes the consumer's trace. Idempotent.
    virtual void stop() = 0;
};

class NetworkTrace {
public:
    virtual ~NetworkTrace() = default;
    // Ends a session of the same name left by an earlier run, then starts, enables and opens a new
    // one. The reason on failure: "ETW StartTraceW failed (needs administrator)", "ETW
    // EnableTraceEx2 failed", "ETW OpenTraceW failed" (the half-made session is stopped first), or
    // kTraceUnavailable where there is no such trace.
    virtual std::expected<std::shared_ptr<NetworkTraceSession>, std::string> start(NetworkTraceCallback on_event) = 0;
};

std::unique_ptr<NetworkTrace> default_network_trace();

// A byte event of the kernel network provider: tasks 10 (TCP) and 11 (UDP), ids 10/11, 26/27,
// 42/43 and 58/59 (send/receive, IPv4 then IPv6). User data: process id and byte count (u32 at 0
// and 4), then the destination and source addresses (4 bytes each at 8 and 12, or 16 bytes each
// at 8 and 24); at least 16 bytes for IPv4 and 40 for IPv6.
struct NetworkByteEvent {
    std::uint32_t process_id = 0;
    std::uint32_t bytes = 0;
    bool send = false;
    std::uint8_t protocol = 0;  // 6 or 17
    bool ipv6 = false;
    Address16 destination{};
    Address16 source{};
    // The far end: the destination of a send, the source of a receive.
    const Address16& remote() const { return send ? destination : source; }
};

// Nothing for any other event or for user data that is too short.
std::optional<NetworkByteEvent> decode_network_event(const NetworkTraceEvent& event);

}  // namespace od::platform
