#pragma once
// TCP sockets on the loopback address: a listener on 127.0.0.1 with a port the system picks,
// polled without blocking, and the connections it accepts, read with a time-out and written in
// full. Nothing here reaches beyond 127.0.0.1.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace od::platform {

class SocketConnection {
public:
    virtual ~SocketConnection() = default;
    // Blocking reads from here on, each waiting at most `timeout` (a time-out is a read error).
    virtual std::expected<void, OsError> set_blocking() = 0;
    virtual std::expected<void, OsError> set_read_timeout(std::chrono::milliseconds timeout) = 0;
    // Waits at most `timeout` for a read that would not block (bytes, the peer's close or an
    // error): true when one is ready, false when the time passed first. A caller that must give
    // up a connection on another thread's word waits in short steps with this, since a read in
    // progress cannot be ended from outside the same way on every system.
    virtual std::expected<bool, OsError> wait_readable(std::chrono::milliseconds timeout) = 0;
    // Up to `size` bytes; 0 once the peer has closed its side.
    virtual std::expected<std::size_t, OsError> read_some(char* buffer, std::size_t size) = 0;
    // Every byte, or the error that stopped it.
    virtual std::expected<void, OsError> send_all(std::string_view bytes) = 0;
    // Closing also happens when the object goes.
    virtual void close() = 0;
};

// What a non-blocking accept gives when it has no connection.
struct AcceptError {
    bool nothing_waiting = false;  // no connection is waiting; `error` is then empty
    OsError error;
};

class SocketListener {
public:
    virtual ~SocketListener() = default;
    virtual std::expected<void, OsError> set_non_blocking() = 0;
    // The port of the bound address.
    virtual std::expected<std::uint16_t, OsError> local_port() const = 0;
    virtual std::expected<std::unique_ptr<SocketConnection>, AcceptError> accept() = 0;
    virtual void close() = 0;
};

class Sockets {
public:
    virtual ~Sockets() = default;
    // A TCP socket bound to 127.0.0.1 at the port the system picks, listening.
    virtual std::expected<std::unique_ptr<SocketListener>, OsError> listen_loopback() = 0;
};

// Windows: Winsock; the listening socket is exclusive (SO_EXCLUSIVEADDRUSE) before it is bound,
// so no other program can bind the same port and take connections meant for this one.
// Linux stand-in: POSIX sockets.
std::shared_ptr<Sockets> default_sockets();

}  // namespace od::platform
