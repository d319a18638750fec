#include "platform/flow_key.h"

#include <algorithm>
#include <cstring>

namespace od::platform {
namespace {

bool is_mapped_ipv4(const Address16& address) {
    return std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
           address[10] == 0xFF && address[11] == 0xFF;
}

// The tables are plain hash maps; their keys are hashed a word at a time, since the packet path
// hashes every packet's key, often twice.
std::uint64_t word_at(const Address16& address, std::size_t offset) {
    std::uint64_t word = 0;
    std::memcpy(&word, address.data() + offset, sizeof word);
    return word;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h ^= word;
    h *= 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
}

}  // namespace

FlowKey make_flow_key(const Address16& local_address, std::uint16_t local_port, const Address16& remote_address,
                      std::uint16_t remote_port, std::uint8_t protocol) {
    const auto order = local_address <=> remote_address;  // byte by byte: the big-endian order
    const bool local_first = order < 0 || (order == 0 && local_port <= remote_port);
    if (local_first) return FlowKey{local_address, remote_address, local_port, remote_port, protocol};
    return FlowKey{remote_address, local_address, remote_port, local_port, protocol};
}

bool is_lan_address(const Address16& address) {
    if (is_mapped_ipv4(address)) {
        const std::uint8_t a = address[12];
        const std::uint8_t b = address[13];
        return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
    }
    if (address[0] == 0) return false;
    return address[0] == 0xFC || address[0] == 0xFD || (address[0] == 0xFE && address[1] >= 0x80 && address[1] <= 0xBF);
}

Address16 address_from_words(const std::array<std::uint32_t, 4>& words) {
    Address16 address{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t word = words[3 - i];
        address[i * 4] = static_cast<std::uint8_t>(word >> 24);
        address[i * 4 + 1] = static_cast<std::uint8_t>(word >> 16);
        address[i * 4 + 2] = static_cast<std::uint8_t>(word >> 8);
        address[i * 4 + 3] = static_cast<std::uint8_t>(word);
    }
    return address;
}

bool is_loopback_address(const Address16& address) {
    if (is_mapped_ipv4(address)) return address[12] == 127;
    Address16 one{};
    one[15] = 1;
    return address == one;
}

std::size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept {
    std::uint64_t h = 0x243F6A8885A308D3ULL;
    h = mix(h, word_at(key.first_address, 0));
    h = mix(h, word_at(key.first_address, 8));
    h = mix(h, word_at(key.second_address, 0));
    h = mix(h, word_at(key.second_address, 8));
    h = mix(h, static_cast<std::uint64_t>(key.first_port) | static_cast<std::uint64_t>(key.second_port) << 16 |
                   static_cast<std::uint64_t>(key.protocol) << 32);
    return static_cast<std::size_t>(h);
}

std::size_t UdpEndpointKeyHash::operator()(const UdpEndpointKey& key) const noexcept {
    std::uint64_t h = 0x13198A2E03707344ULL;
    h = mix(h, word_at(key.address, 0));
    h = mix(h, word_at(key.address, 8));
    h = mix(h, key.port);
    return static_cast<std::size_t>(h);
}

}  // namespace od::platform
