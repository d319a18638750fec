#include "platform/packet_parse.h"

#include <algorithm>

namespace od::platform {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Ports of the transport header that starts at `at`, when the whole header is there.
void read_transport(std::span<const std::uint8_t> packet, std::size_t at, ParsedPacket& parsed) {
    const std::size_t left = packet.size() - std::min(at, packet.size());
    if (parsed.protocol == kTcp) {
        if (left < 20) return;
        const std::size_t header = static_cast<std::size_t>(packet[at + 12] >> 4) * 4;
        if (header < 20 || header > left) return;
        parsed.has_tcp = true;
    } else if (parsed.protocol == kUdp) {
        if (left < 8) return;
        parsed.has_udp = true;
    } else {
        return;
    }
    parsed.source_port = be16(packet, at);
    parsed.destination_port = be16(packet, at + 2);
}

std::optional<ParsedPacket> parse_ipv4(std::span<const std::uint8_t> packet) {
    if (packet.size() < 20) return std::nullopt;
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    const std::size_t total = be16(packet, 2);
    if (header < 20 || header > packet.size() || total < header || total > packet.size()) return std::nullopt;
    ParsedPacket parsed;
    parsed.protocol = packet[9];
    parsed.source = mapped_ipv4(packet[12], packet[13], packet[14], packet[15]);
    parsed.destination = mapped_ipv4(packet[16], packet[17], packet[18], packet[19]);
    // Only the first fragment carries the transport header.
    const bool later_fragment = (be16(packet, 6) & 0x1FFF) != 0;
    if (!later_fragment) read_transport(packet.first(total), header, parsed);
    return parsed;
}

std::optional<ParsedPacket> parse_ipv6(std::span<const std::uint8_t> packet) {
    if (packet.size() < 40) return std::nullopt;
    const std::size_t total = 40 + static_cast<std::size_t>(be16(packet, 4));
    if (total > packet.size()) return std::nullopt;
    const auto whole = packet.first(total);
    ParsedPacket parsed;
    parsed.ipv6 = true;
    parsed.source = address_from_bytes(whole.subspan(8, 16));
    parsed.destination = address_from_bytes(whole.subspan(24, 16));
    std::uint8_t next = whole[6];
    std::size_t at = 40;
    bool later_fragment = false;
    for (;;) {
        if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
            if (at + 8 > total) break;
            const std::uint8_t following = whole[at];
            at += (static_cast<std::size_t>(whole[at + 1]) + 1) * 8;
            next = following;
        } else if (next == 44) {  // fragment
            if (at + 8 > total) break;
            const std::uint8_t following = whole[at];
            later_fragment = (be16(whole, at + 2) & 0xFFF8) != 0;
            at += 8;
            next = following;
        } else if (next == 51) {  // authentication: length in 4-byte units, minus 2
            if (at + 8 > total) break;
            const std::uint8_t following = whole[at];
            at += (static_cast<std::size_t>(whole[at + 1]) + 2) * 4;
            next = following;
        } else {
            break;
        }
        if (at > total) break;
    }
    parsed.protocol = next;
    if (at <= total && !later_fragment) read_transport(whole, at, parsed);
    return parsed;
}

}  // namespace

Address16 mapped_ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    Address16 address{};
    address[10] = 0xFF;
    address[11] = 0xFF;
    address[12] = a;
    address[13] = b;
    address[14] = c;
    address[15] = d;
    return address;
}

Address16 address_from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() == 4) return mapped_ipv4(bytes[0], bytes[1], bytes[2], bytes[3]);
    Address16 address{};
    if (bytes.size() == 16) std::copy(bytes.begin(), bytes.end(), address.begin());
    return address;
}

std::optional<ParsedPacket> parse_ip_packet(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    switch (packet[0] >> 4) {
        case 4: return parse_ipv4(packet);
        case 6: return parse_ipv6(packet);
        default: return std::nullopt;
    }
}

}  // namespace od::platform
