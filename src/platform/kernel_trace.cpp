#include "platform/kernel_trace.h"

namespace od::platform {
namespace {

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

std::optional<NetworkByteEvent> decode_network_event(const NetworkTraceEvent& event) {
    NetworkByteEvent decoded;
    bool ipv6 = false;
    if (event.task == 10 && (event.id == 10 || event.id == 11)) {
        decoded.protocol = 6;
    } else if (event.task == 10 && (event.id == 26 || event.id == 27)) {
        decoded.protocol = 6;
        ipv6 = true;
    } else if (event.task == 11 && (event.id == 42 || event.id == 43)) {
        decoded.protocol = 17;
    } else if (event.task == 11 && (event.id == 58 || event.id == 59)) {
        decoded.protocol = 17;
        ipv6 = true;
    } else {
        return std::nullopt;
    }
    const auto& data = event.user_data;
    if (data.size() < (ipv6 ? 40u : 16u)) return std::nullopt;
    decoded.send = event.id % 2 == 0;
    decoded.ipv6 = ipv6;
    decoded.process_id = le32(data, 0);
    decoded.bytes = le32(data, 4);
    const std::size_t width = ipv6 ? 16 : 4;
    decoded.destination = address_from_bytes(data.subspan(8, width));
    decoded.source = address_from_bytes(data.subspan(8 + width, width));
    return decoded;
}

}  // namespace od::platform
