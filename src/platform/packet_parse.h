#pragma once
// The one header reader for captured packets: an IPv4 or IPv6 header, then a TCP or UDP header.
// The capture stand-ins and the fakes read packets with it; the Windows binding answers the same
// form from the driver library's own parser.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace od::platform {

// A 16-byte address in network order; IPv4 a.b.c.d is held as ::ffff:a.b.c.d.
using Address16 = std::array<std::uint8_t, 16>;

Address16 mapped_ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
// The 16-byte form of a 4-byte (mapped) or 16-byte address; any other size gives all zeros.
Address16 address_from_bytes(std::span<const std::uint8_t> bytes);

struct ParsedPacket {
    bool ipv6 = false;
    std::uint8_t protocol = 0;  // the transport protocol: 6 TCP, 17 UDP, others as numbered
    Address16 source{};
    Address16 destination{};
    bool has_tcp = false;  // a whole TCP header lies in the packet
    bool has_udp = false;  // a whole UDP header lies in the packet
    // Host order; 0 without a TCP or UDP header.
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
};

// Nothing for bytes that do not start with a whole IPv4 or IPv6 header, or whose header claims
// more bytes than there are. A later fragment, or a transport header cut short, keeps the IP part
// and has no ports. IPv6 extension headers (hop-by-hop, routing, fragment, destination options,
// authentication) are stepped over to the transport header.
std::optional<ParsedPacket> parse_ip_packet(std::span<const std::uint8_t> packet);

}  // namespace od::platform
