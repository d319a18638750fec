// What updates rely on, in the Windows build: WinHTTP as the client uses it (the https rule before
// connecting, a refused loopback connection with the system's reason) and the signature check
// with libgcrypt as the Windows programs link it.

#include <winsock2.h>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/minisign.h"
#include "platform/minisign_fixtures.h"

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

TEST(WindowsMinisign, VerifiesAndRefusesAlteredFiles) {
    namespace fx = test::minisign_fixtures;
    const auto key = parse_minisign_key(fx::kKeyABase64);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(verify_minisign(*key, fx::kSignatureAPrehashed, fx::kPackage).value_or("refused"),
              "timestamp:1765000000 file:package.bin prehashed");
    EXPECT_EQ(verify_minisign(*key, fx::kSignatureALegacy, fx::kPackage).value_or("refused"),
              "timestamp:1765000000 file:package.bin legacy");
    std::string altered(fx::kPackage);
    altered[0] ^= 0x20;
    EXPECT_FALSE(verify_minisign(*key, fx::kSignatureAPrehashed, altered));
    EXPECT_FALSE(verify_minisign(*key, fx::kSignatureBPrehashed, fx::kPackage));
}

}  // namespace
}  // namespace od::platform
