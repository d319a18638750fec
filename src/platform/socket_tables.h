#pragma once
// The system's four socket tables (TCP and UDP over IPv4 and IPv6) with each socket's owning
// process, as the network monitor lists and attributes connections.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/packet_parse.h"

namespace od::platform {

enum class SocketTable { tcp4, tcp6, udp4, udp6 };

// Addresses in network byte order, IPv4 as the mapped form ::ffff:a.b.c.d; ports in host order.
struct SocketRow {
    Address16 local_address{};
    std::uint16_t local_port = 0;
    Address16 remote_address{};  // zero for UDP
    std::uint16_t remote_port = 0;
    // TCP: the Windows table's state numbers (1 CLOSED ... 5 ESTABLISHED ... 12 DELETE_TCB),
    // 0 for a state without a counterpart; UDP: 0.
    std::uint32_t state = 0;
    std::uint32_t pid = 0;  // 0 when no owner is known
    friend bool operator==(const SocketRow&, const SocketRow&) = default;
};

class SocketTables {
public:
    virtual ~SocketTables() = default;
    // The rows of one table in the system's order; an error when it cannot be read.
    virtual std::expected<std::vector<SocketRow>, OsError> read(SocketTable table) = 0;
};

// Windows: GetExtendedTcpTable (TCP_TABLE_OWNER_PID_ALL) and GetExtendedUdpTable
// (UDP_TABLE_OWNER_PID). Linux: procfs net/tcp, tcp6, udp, udp6 with owners from the socket
// links under <pid>/fd.
std::shared_ptr<SocketTables> default_socket_tables();

}  // namespace od::platform
