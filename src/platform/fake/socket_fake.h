#pragma once
// Scripted loopback sockets for tests: failures of the bind, the non-blocking switch, the address
// read and of accepts, and connections whose request bytes are given and whose answers are kept.
// Thread-safe: the listener may run on a thread of its own while the test looks on.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/socket.h"

namespace od::platform {

// What the fake knows about one accepted connection.
struct FakeConnectionLog {
    std::string sent;
    bool closed = false;
    bool blocking = false;
    std::optional<std::chrono::milliseconds> read_timeout;
    bool read_to_end = false;  // a read found the request bytes used up
};

struct FakeIncoming {
    std::string request;                // handed out by reads, at most the caller's buffer at a time
    std::optional<OsError> read_error;  // given once the request bytes are used up, instead of 0
    std::optional<OsError> send_error;  // every send fails this way
    // Once the request bytes are used up, the peer neither sends more nor closes; the
    // connection's read_to_end is set when a wait finds it so.
    bool stays_open = false;
};

class FakeSockets : public Sockets {
public:
    std::optional<OsError> bind_failure;
    std::optional<OsError> non_blocking_failure;
    std::optional<OsError> address_failure;
    std::uint16_t port = 49152;

    // Accepts answer from this queue in order; an empty queue means nothing is waiting.
    void queue_connection(FakeIncoming incoming);
    // Queued like the above, but accepts find nothing waiting until the connection `earlier` (by
    // accept order) has read to its end: a test of one connection's reads does not depend on
    // whether its thread got to them before the listener took the next one.
    void queue_connection_after_read_of(std::size_t earlier, FakeIncoming incoming);
    void queue_accept_failure(OsError error);

    // The connections accepted so far, in order.
    std::vector<FakeConnectionLog> connections() const;
    std::size_t accept_calls() const;
    std::size_t listeners_opened() const;
    std::size_t listeners_closed() const;

    std::expected<std::unique_ptr<SocketListener>, OsError> listen_loopback() override;

    FakeSockets();
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace od::platform
