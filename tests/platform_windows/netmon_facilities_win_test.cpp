// The network monitor's two Win32 facilities on this process: its own identity (its owner this
// program's user), and a listener it opens found in the TCP table.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/process_identity.h"
#include "platform/socket_tables.h"

namespace od::platform {
namespace {

TEST(WinProcessIdentity, OwnProcessIsRunningWithItsImage) {
    auto source = default_process_identity_source();
    auto handle = source->open(GetCurrentProcessId());
    ASSERT_TRUE(handle) << handle.error().text();
    auto times = (*handle)->times();
    ASSERT_TRUE(times) << times.error().text();
    EXPECT_NE(times->created, 0u);
    EXPECT_EQ(times->exited, 0u);
    auto path = (*handle)->image_path();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_TRUE(text::to_lower(*path).ends_with("\\platform_windows_tests.exe")) << *path;
    const auto owner = (*handle)->runs_as_this_user();
    ASSERT_TRUE(owner) << owner.error().text();
    EXPECT_TRUE(*owner);
    EXPECT_FALSE(source->open(0xFFFFFFF0u));
}

TEST(WinSocketTables, OwnListenerIsInTheTcpTable) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    int length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);

    auto rows = default_socket_tables()->read(SocketTable::tcp4);
    ASSERT_TRUE(rows) << rows.error().text();
    bool found = false;
    for (const SocketRow& row : *rows) {
        if (row.local_port != port || row.local_address != mapped_ipv4(127, 0, 0, 1)) continue;
        found = true;
        EXPECT_EQ(row.state, 2u);  // LISTEN
        // Windows names this process; Wine leaves every owner unknown (0).
        EXPECT_TRUE(row.pid == GetCurrentProcessId() || row.pid == 0) << row.pid;
    }
    EXPECT_TRUE(found);
    ::closesocket(listener);
    WSACleanup();
}

}  // namespace
}  // namespace od::platform
