#pragma once
// Keys of the capture's attribution tables and the local-network test, shared by the packet path,
// the flow events and the kernel trace: pure functions over 16-byte addresses (IPv4 mapped as
// ::ffff:a.b.c.d, network order) and host-order ports.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/packet_parse.h"

namespace od::platform {

// Both directions of a flow give the same key: the lower endpoint comes first.
struct FlowKey {
    Address16 first_address{};
    Address16 second_address{};
    std::uint16_t first_port = 0;
    std::uint16_t second_port = 0;
    std::uint8_t protocol = 0;

    friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// A UDP socket as the system's table reports it: a socket bound to the unspecified address is
// filed under that address.
struct UdpEndpointKey {
    Address16 address{};
    std::uint16_t port = 0;

    friend bool operator==(const UdpEndpointKey&, const UdpEndpointKey&) = default;
};

// The lower endpoint is the one whose address is lower as a 128-bit big-endian number; with equal
// addresses the local endpoint is lower when its port is lower or equal.
FlowKey make_flow_key(const Address16& local_address, std::uint16_t local_port, const Address16& remote_address,
                      std::uint16_t remote_port, std::uint8_t protocol);

// 10/8, 172.16/12, 192.168/16 and 169.254/16 in the mapped form; fc00::/7 and fe80::/10. Nothing
// else: not ::, ::1, other forms that start with a zero byte, multicast or public ranges.
bool is_lan_address(const Address16& address);

// The capture driver gives a flow's addresses as four 32-bit words in host order, the most
// significant word last: reversed and each stored big-endian, they are the network-order address
// (an IPv4 flow's words already make the mapped form).
Address16 address_from_words(const std::array<std::uint32_t, 4>& words);

// The 127/8 range in the mapped form, and ::1.
bool is_loopback_address(const Address16& address);

struct FlowKeyHash {
    std::size_t operator()(const FlowKey& key) const noexcept;
};
struct UdpEndpointKeyHash {
    std::size_t operator()(const UdpEndpointKey& key) const noexcept;
};

}  // namespace od::platform
