/*
 * Runs the loopback listener and its accepted connections over real kernel sockets, with a plain
 * POSIX client in the same process as the peer. The path is the same in both tests: a listener
 * opens, local_port tells its port, connect_to dials it and accept hands back the connection under
 * test. In the wait checks, value_or picks the fallback that makes a failed call fail the check
 * too.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace od::platform {
namespace {

using namespace std::chrono_literals;

// The blocking connect finishes once the kernel has queued the connection, so one thread can call
// this and then accept. The check is an EXPECT because ASSERT macros need a void function; the
// caller closes the descriptor.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

TEST(LoopbackSockets, NonBlockingAcceptTellsNothingWaitingFromAConnection) {
    auto sockets = default_sockets();
    auto listener = sockets->listen_loopback();
    ASSERT_TRUE(listener);
    ASSERT_TRUE((*listener)->set_non_blocking());
    auto port = (*listener)->local_port();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);

    auto none = (*listener)->accept();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().nothing_waiting);

    const int client = connect_to(*port);
    // Starts in the error state so that the loop below runs; 1000 tries with 1 ms sleeps allow
    // about a second.
    std::expected<std::unique_ptr<SocketConnection>, AcceptError> accepted = std::unexpected(AcceptError{});
    // The connection is complete once connect returned; accept may still need a moment.
    for (int i = 0; i < 1000 && !accepted; ++i) {
        accepted = (*listener)->accept();
        if (!accepted) ::usleep(1000);
    }
    ASSERT_TRUE(accepted);
    SocketConnection& conn = **accepted;
    ASSERT_TRUE(conn.set_blocking());
    // Without a timeout the read below would block for ever, as the client has sent nothing.
    ASSERT_TRUE(conn.set_read_timeout(50ms));

    // Nothing sent yet: the wait says so, and the read times out, which is an error.
    EXPECT_FALSE(conn.wait_readable(20ms).value_or(true));
    char buffer[64];
    EXPECT_FALSE(conn.read_some(buffer, sizeof buffer));

    const std::string big(1 << 20, 'x');
    ASSERT_EQ(::send(client, "ping", 4, 0), 4);
    EXPECT_TRUE(conn.wait_readable(10s).value_or(false));
    auto n = conn.read_some(buffer, sizeof buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buffer, *n), "ping");

    // send_all writes everything even when the peer's buffer fills up on the way.
    std::string received;
    // The peer must drain while send_all runs: with nobody reading, 1048576 bytes could fill the
    // socket buffers and stall a blocking send.
    std::thread reader([&] {
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            received.append(chunk, static_cast<std::size_t>(got));
        }
    });
    EXPECT_TRUE(conn.send_all(big));
    // Closing ends the stream, so recv returns 0 and the reader leaves its loop; joining first
    // would hang.
    conn.close();
    reader.join();
    EXPECT_EQ(received.size(), big.size());
    ::close(client);
}

TEST(LoopbackSockets, ClosedPeerReadsAsZeroAndClosedListenerRefuses) {
    auto sockets = default_sockets();
    auto listener = sockets->listen_loopback();
    ASSERT_TRUE(listener);
    const auto port = (*listener)->local_port().value_or(0);
    const int client = connect_to(port);
    auto accepted = (*listener)->accept();  // still blocking: waits for the connection
    ASSERT_TRUE(accepted);
    ::close(client);
    // The peer's close is something to read, not a reason to wait.
    EXPECT_TRUE((*accepted)->wait_readable(10s).value_or(false));
    char buffer[16];
    auto n = (*accepted)->read_some(buffer, sizeof buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);

    (*listener)->close();
    // connect_to expects success, so this refused attempt is built by hand.
    const int late = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(late);
}

}  // namespace
}  // namespace od::platform
