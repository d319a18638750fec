/*
 * Provides a TCP listener on the loopback address and the connections it accepts, on top of
 * Winsock. Listening starts Winsock if needed and binds a port chosen by the system, which
 * local_port then reports; accept hands each client over as its own connection object. Every
 * listener and connection holds its socket in an OwnedSocket, which closes it on close() or
 * destruction, whichever comes first.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/socket.h"

namespace od::platform {
namespace {

// Must be called directly after the failed call, since another Winsock call may replace the
// thread's last error.
OsError wsa_error() { return os_error(static_cast<std::uint32_t>(WSAGetLastError())); }

// Sole owner of a socket. Declaring the move operations rules out copying, so a socket is not
// closed twice; a moved-from object holds INVALID_SOCKET.
class OwnedSocket {
public:
    OwnedSocket() = default;
    explicit OwnedSocket(SOCKET s) : s_(s) {}
    OwnedSocket(OwnedSocket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept {
        // Without this test a self-move would close the very socket it is meant to keep.
        if (this != &other) {
            reset();
            s_ = std::exchange(other.s_, INVALID_SOCKET);
        }
        return *this;
    }
    ~OwnedSocket() { reset(); }
    SOCKET get() const { return s_; }
    bool valid() const { return s_ != INVALID_SOCKET; }
    void reset() {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
        // Makes a second reset harmless, for example an explicit close followed by the destructor.
        s_ = INVALID_SOCKET;
    }

private:
    SOCKET s_ = INVALID_SOCKET;
};

std::expected<void, OsError> set_mode(SOCKET s, bool non_blocking) {
    u_long mode = non_blocking ? 1 : 0;
    if (::ioctlsocket(s, FIONBIO, &mode) != 0) return std::unexpected(wsa_error());
    return {};
}

class WinsockConnection final : public SocketConnection {
public:
    explicit WinsockConnection(OwnedSocket s) : s_(std::move(s)) {}

    std::expected<void, OsError> set_blocking() override { return set_mode(s_.get(), false); }

    std::expected<void, OsError> set_read_timeout(std::chrono::milliseconds timeout) override {
        // Winsock takes this option as a DWORD of milliseconds, not as a timeval. Zero means no
        // timeout at all.
        const DWORD ms = static_cast<DWORD>(timeout.count());
        if (::setsockopt(s_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
            return std::unexpected(wsa_error());
        return {};
    }

    std::expected<bool, OsError> wait_readable(std::chrono::milliseconds timeout) override {
        // One socket, so select's set never overflows; a closed peer or a reset shows as readable.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s_.get(), &readable);
        // A negative timeout becomes a plain poll, and a long one is cut to 60 seconds, so false
        // can come back before the caller's own time is up.
        const auto ms = std::clamp<long long>(timeout.count(), 0, 60'000);
        // Splits 1500 ms into 1 second and 500000 microseconds.
        timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
        // Winsock ignores the first argument, which other systems use for the highest descriptor.
        const int n = ::select(0, &readable, nullptr, nullptr, &tv);
        if (n == SOCKET_ERROR) return std::unexpected(wsa_error());
        return n > 0;
    }

    std::expected<std::size_t, OsError> read_some(char* buffer, std::size_t size) override {
        // recv takes an int, so larger sizes are capped. For a non-empty buffer, a result of 0
        // means that the peer has closed its side; it is not an error.
        const int n = ::recv(s_.get(), buffer, static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size), 0);
        if (n == SOCKET_ERROR) return std::unexpected(wsa_error());
        return static_cast<std::size_t>(n);
    }

    std::expected<void, OsError> send_all(std::string_view bytes) override {
        // send may accept fewer bytes than offered, so only the accepted part is dropped and the
        // rest is tried again. If every chunk is taken whole, 150000 bytes go out as 65536, 65536
        // and 18928. After an error, an earlier part may already have been sent.
        while (!bytes.empty()) {
            const int chunk = static_cast<int>(bytes.size() > 0x10000 ? 0x10000 : bytes.size());
            const int n = ::send(s_.get(), bytes.data(), chunk, 0);
            if (n == SOCKET_ERROR) return std::unexpected(wsa_error());
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    void close() override { s_.reset(); }

private:
    OwnedSocket s_;
};

class WinsockListener final : public SocketListener {
public:
    explicit WinsockListener(OwnedSocket s) : s_(std::move(s)) {}

    std::expected<void, OsError> set_non_blocking() override { return set_mode(s_.get(), true); }

    // The socket is bound to port 0, so the port really assigned can only be learned by asking the
    // socket.
    std::expected<std::uint16_t, OsError> local_port() const override {
        sockaddr_in address{};
        int length = sizeof address;
        if (::getsockname(s_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return std::unexpected(wsa_error());
        return ntohs(address.sin_port);
    }

    std::expected<std::unique_ptr<SocketConnection>, AcceptError> accept() override {
        SOCKET s = ::accept(s_.get(), nullptr, nullptr);
        if (s == INVALID_SOCKET) {
            const int code = WSAGetLastError();
            // On a non-blocking listener this just means that no client is waiting. The true flag
            // lets the caller tell it from a real failure, which carries the error code.
            if (code == WSAEWOULDBLOCK) return std::unexpected(AcceptError{true, {}});
            return std::unexpected(AcceptError{false, os_error(static_cast<std::uint32_t>(code))});
        }
        // An accepted Winsock socket inherits the listener's non-blocking mode; the caller sets
        // the mode it reads in.
        return std::make_unique<WinsockConnection>(OwnedSocket(s));
    }

    void close() override { s_.reset(); }

private:
    OwnedSocket s_;
};

class WinsockSockets final : public Sockets {
public:
    std::expected<std::unique_ptr<SocketListener>, OsError> listen_loopback() override {
        if (auto started = start(); !started) return std::unexpected(started.error());
        // The socket is not inherited by child processes, which could otherwise hold the port open
        // after this process has closed it.
        OwnedSocket s(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
        if (!s.valid()) return std::unexpected(wsa_error());
        // Without it another local program could bind the same port with SO_REUSEADDR and take
        // the browser's callback, sign-in code included.
        const BOOL exclusive = TRUE;
        // Has to come before bind, which is where the option takes effect.
        if (::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                         sizeof exclusive) != 0)
            return std::unexpected(wsa_error());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port 0 lets the system pick a free one. The loopback address keeps other machines from
        // connecting.
        address.sin_port = 0;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return std::unexpected(wsa_error());
        if (::listen(s.get(), SOMAXCONN) != 0) return std::unexpected(wsa_error());
        return std::make_unique<WinsockListener>(std::move(s));
    }

private:
    // Winsock is started once for the process and left running: other users of it may come and
    // go, and the process's end cleans up.
    static std::expected<void, OsError> start() {
        // A function-local static is initialised once even when several threads arrive together. A
        // failure is kept as well, so later calls report it without another attempt.
        static const int result = [] {
            WSADATA data{};
            return ::WSAStartup(MAKEWORD(2, 2), &data);
        }();
        // WSAStartup returns its error directly; WSAGetLastError cannot be relied on when startup
        // failed.
        if (result != 0) return std::unexpected(os_error(static_cast<std::uint32_t>(result)));
        return {};
    }
};

}  // namespace

std::shared_ptr<Sockets> default_sockets() { return std::make_shared<WinsockSockets>(); }

}  // namespace od::platform
