// WinHTTP as the client uses it: the https rule before connecting, and a refused connection on
// loopback as a failure with the system's reason.

#include <winsock2.h>

#include <gtest/gtest.h>

#include "platform/http.h"

namespace od::platform {
namespace {

// A loopback port nobody listens on: bound, read and closed again.
unsigned short closed_port() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    closesocket(s);
    return ntohs(address.sin_port);
}

TEST(WinHttpClient, RefusesPlainHttpAndReportsAClosedPort) {
    auto client = make_http_client();
    HttpRequest plain;
    plain.url = "http://127.0.0.1:1/update";
    auto refused = client->fetch(plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::insecure);

    HttpRequest closed;
    closed.url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/update";
    closed.connect_timeout = std::chrono::milliseconds(5000);
    auto failed = client->fetch(closed);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HttpErrorKind::unreachable) << failed.error().detail;
    EXPECT_FALSE(failed.error().detail.empty());
}

}  // namespace
}  // namespace od::platform
