#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/socket.h"

namespace od::platform {
namespace {

using namespace std::chrono_literals;

TEST(WinsockLoopback, RoundTripThroughTheListener) {
    auto sockets = default_sockets();
    auto listener = sockets->listen_loopback();
    ASSERT_TRUE(listener) << listener.error().text();
    ASSERT_TRUE((*listener)->set_non_blocking());
    auto port = (*listener)->local_port();
    ASSERT_TRUE(port);
    ASSERT_NE(*port, 0);

    auto none = (*listener)->accept();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().nothing_waiting);

    // Winsock is started by the facility; the client socket shares it.
    SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(client, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::expected<std::unique_ptr<SocketConnection>, AcceptError> accepted = std::unexpected(AcceptError{});
    for (int i = 0; i < 2000 && !accepted; ++i) {
        accepted = (*listener)->accept();
        if (!accepted) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(accepted);
    SocketConnection& conn = **accepted;
    ASSERT_TRUE(conn.set_blocking());
    ASSERT_TRUE(conn.set_read_timeout(3s));

    EXPECT_FALSE(conn.wait_readable(20ms).value_or(true));
    ASSERT_EQ(::send(client, "GET / HTTP/1.1\r\n", 16, 0), 16);
    EXPECT_TRUE(conn.wait_readable(3s).value_or(false));
    char buffer[64];
    auto n = conn.read_some(buffer, sizeof buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buffer, *n), "GET / HTTP/1.1\r\n");

    ASSERT_TRUE(conn.send_all("HTTP/1.1 404 Not Found\r\n\r\n"));
    conn.close();
    std::string answer;
    for (;;) {
        const int got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(answer, "HTTP/1.1 404 Not Found\r\n\r\n");
    ::closesocket(client);
    (*listener)->close();
}

}  // namespace
}  // namespace od::platform
