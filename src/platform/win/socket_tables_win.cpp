/*
 * Lists the TCP and UDP sockets of the machine with the process that owns each. A read picks one
 * of four system tables, fetches it as a raw buffer through read_table and converts its entries to
 * SocketRow, so that IPv4 and IPv6 share one 16-byte address form and ports are in host order.
 * Nothing is kept between reads; each result is a fresh snapshot.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/socket_tables.h"

namespace od::platform {
namespace {

std::array<std::uint8_t, 16> from_ipv4(DWORD network_order) {
    std::uint8_t b[4];
    std::memcpy(b, &network_order, 4);
    return mapped_ipv4(b[0], b[1], b[2], b[3]);
}

std::array<std::uint8_t, 16> from_ipv6(const UCHAR (&bytes)[16]) {
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), bytes, 16);
    return out;
}

// The port sits in the low 16 bits in network order, and the upper bits may hold garbage, hence
// the mask. Port 80 arrives as 0x5000 and becomes 0x0050.
std::uint16_t host_port(DWORD field) { return ntohs(static_cast<u_short>(field & 0xFFFF)); }

// The size query with a null buffer, then a zero-filled buffer of that size and the real call.
// Sockets opened between the two calls make the table outgrow the buffer; the call then gives the
// new size, so it is asked again, a bounded number of times, with room to spare.
template <class Call>
std::expected<std::vector<unsigned char>, OsError> read_table(Call call) {
    DWORD size = 0;
    call(nullptr, &size);
    // The size query is expected to fail but still set the size. If it left zero, there is nothing
    // to allocate.
    if (size == 0) return std::unexpected(os_error(kErrorNoMoreItems));
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A quarter more than asked: 1000 bytes become 1250. After a failed attempt, size holds
        // the newly required figure, so the next buffer follows the table's growth.
        std::vector<unsigned char> buffer(size + size / 4, 0);
        size = static_cast<DWORD>(buffer.size());
        status = call(buffer.data(), &size);
        // The buffer is usually longer than the table, so readers must go by the table's entry
        // count and not by the buffer's size.
        if (status == NO_ERROR) return buffer;
        // Other errors would not be cured by more room. After eight short buffers the loop ends as
        // well, and ERROR_INSUFFICIENT_BUFFER is returned.
        if (status != ERROR_INSUFFICIENT_BUFFER) break;
    }
    return std::unexpected(os_error(status));
}

class WinSocketTables final : public SocketTables {
public:
    std::expected<std::vector<SocketRow>, OsError> read(SocketTable table) override {
        std::vector<SocketRow> rows;
        switch (table) {
            case SocketTable::tcp4: {
                auto buffer = read_table([](void* b, DWORD* s) {
                    // FALSE leaves the rows unsorted. The ALL class includes listening sockets as
                    // well as connections.
                    return GetExtendedTcpTable(b, s, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
                });
                if (!buffer) return std::unexpected(buffer.error());
                // Points into the buffer, which must outlive the loop; the rows are copies and do
                // not depend on it.
                const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
                for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                    const auto& r = t->table[i];
                    rows.push_back({from_ipv4(r.dwLocalAddr), host_port(r.dwLocalPort), from_ipv4(r.dwRemoteAddr),
                                    host_port(r.dwRemotePort), r.dwState, r.dwOwningPid});
                }
                break;
            }
            case SocketTable::tcp6: {
                auto buffer = read_table([](void* b, DWORD* s) {
                    return GetExtendedTcpTable(b, s, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_ALL, 0);
                });
                if (!buffer) return std::unexpected(buffer.error());
                const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
                for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                    const auto& r = t->table[i];
                    rows.push_back({from_ipv6(r.ucLocalAddr), host_port(r.dwLocalPort), from_ipv6(r.ucRemoteAddr),
                                    host_port(r.dwRemotePort), r.dwState, r.dwOwningPid});
                }
                break;
            }
            case SocketTable::udp4: {
                auto buffer = read_table([](void* b, DWORD* s) {
                    return GetExtendedUdpTable(b, s, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
                });
                if (!buffer) return std::unexpected(buffer.error());
                const auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer->data());
                for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                    const auto& r = t->table[i];
                    // A UDP socket has no fixed peer or connection state, so the remote address,
                    // remote port and state are zero.
                    rows.push_back({from_ipv4(r.dwLocalAddr), host_port(r.dwLocalPort), {}, 0, 0, r.dwOwningPid});
                }
                break;
            }
            case SocketTable::udp6: {
                auto buffer = read_table([](void* b, DWORD* s) {
                    return GetExtendedUdpTable(b, s, FALSE, AF_INET6, UDP_TABLE_OWNER_PID, 0);
                });
                if (!buffer) return std::unexpected(buffer.error());
                const auto* t = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(buffer->data());
                for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                    const auto& r = t->table[i];
                    rows.push_back({from_ipv6(r.ucLocalAddr), host_port(r.dwLocalPort), {}, 0, 0, r.dwOwningPid});
                }
                break;
            }
        }
        return rows;
    }
};

}  // namespace

std::shared_ptr<SocketTables> default_socket_tables() { return std::make_shared<WinSocketTables>(); }

}  // namespace od::platform
