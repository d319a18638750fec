/*
 * Implements the socket interfaces over Linux TCP sockets that listen on the loopback address. The
 * sockets object makes a listener, the listener makes connections, and each holds its own
 * descriptor, so a connection outlives the listener it came from. Failures come back as values
 * built from errno, and each wrapper picks its own answer to an interrupted call.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/linux/unique_fd.h"
#include "platform/socket.h"

namespace od::platform {
namespace {

OsError errno_error() { return os_error_from_errno(errno); }

// Reads the flags first and changes just the one bit, because F_SETFL replaces the whole set.
std::expected<void, OsError> set_flag(int fd, bool non_blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(errno_error());
    const int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, wanted) < 0) return std::unexpected(errno_error());
    return {};
}

class PosixConnection final : public SocketConnection {
public:
    explicit PosixConnection(UniqueFd fd) : fd_(std::move(fd)) {}

    std::expected<void, OsError> set_blocking() override { return set_flag(fd_.get(), false); }

    std::expected<void, OsError> set_read_timeout(std::chrono::milliseconds timeout) override {
        timeval tv{};
        // Splits the time into seconds and microseconds: 1500 ms gives 1 and 500000. Zero turns
        // the timeout off, so reads then wait without limit.
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            return std::unexpected(errno_error());
        return {};
    }

    std::expected<bool, OsError> wait_readable(std::chrono::milliseconds timeout) override {
        pollfd entry{fd_.get(), POLLIN, 0};
        // The clamp keeps a negative time from becoming poll()'s endless wait and fits the value
        // into an int: -5 waits 0 ms and 90000 waits 60000. A caller with a longer wait has to
        // call again.
        const int n = ::poll(&entry, 1, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 60'000)));
        if (n < 0) {
            // A signal only cuts the wait short; the caller looks at its clock and waits again.
            if (errno == EINTR) return false;
            return std::unexpected(errno_error());
        }
        // Also true when poll() reports a hang-up or an error; the next read_some() then brings
        // out which.
        return n > 0;
    }

    std::expected<std::size_t, OsError> read_some(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
            // For a non-empty buffer, 0 means the peer has closed its sending side. Fewer bytes
            // than asked for is normal.
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return std::unexpected(errno_error());
        }
    }

    std::expected<void, OsError> send_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            // send() may take just part of the bytes, so the loop goes on with the rest; after an
            // error the caller cannot tell how much went out. MSG_NOSIGNAL turns a closed peer
            // into an EPIPE error, where SIGPIPE would by default end the process.
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno_error());
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    void close() override { fd_.reset(); }

private:
    UniqueFd fd_;
};

class PosixListener final : public SocketListener {
public:
    explicit PosixListener(UniqueFd fd) : fd_(std::move(fd)) {}

    std::expected<void, OsError> set_non_blocking() override { return set_flag(fd_.get(), true); }

    std::expected<std::uint16_t, OsError> local_port() const override {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return std::unexpected(errno_error());
        // The kernel stores the port in network byte order. As the listener is bound to port 0,
        // this is how the port it was given is found.
        return ntohs(address.sin_port);
    }

    std::expected<std::unique_ptr<SocketConnection>, AcceptError> accept() override {
        // On Linux the new socket does not inherit O_NONBLOCK from the listener, and SOCK_CLOEXEC
        // keeps it out of programs started later.
        const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // On a non-blocking listener this means no connection is waiting; the true flag lets
            // the caller tell that from a real failure.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(AcceptError{true, {}});
            return std::unexpected(AcceptError{false, errno_error()});
        }
        UniqueFd owned(fd);
        return std::make_unique<PosixConnection>(std::move(owned));
    }

    void close() override { fd_.reset(); }

private:
    UniqueFd fd_;
};

class PosixSockets final : public Sockets {
public:
    std::expected<std::unique_ptr<SocketListener>, OsError> listen_loopback() override {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return std::unexpected(errno_error());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port 0 lets the kernel choose a free port, and the loopback address keeps the listener
        // out of reach of other machines.
        address.sin_port = 0;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return std::unexpected(errno_error());
        if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(errno_error());
        return std::make_unique<PosixListener>(std::move(fd));
    }
};

}  // namespace

std::shared_ptr<Sockets> default_sockets() { return std::make_shared<PosixSockets>(); }

}  // namespace od::platform
