#pragma once
// One ICMP echo to an IPv4 address. Windows: IcmpCreateFile/IcmpSendEcho of IP Helper. Linux
// stand-in: an ICMP datagram socket, else a raw socket (root), else a failure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace od::platform {

struct EchoReply {
    std::string address;       // dotted IPv4 of the replying host
    std::uint32_t status = 0;  // 0: success (IP_SUCCESS)
    std::uint32_t round_trip_ms = 0;
};

class IcmpEcho {
public:
    virtual ~IcmpEcho() = default;
    // The first reply, nothing when none came in time, or why no request could be sent.
    virtual std::expected<std::optional<EchoReply>, std::string> echo(std::string_view ipv4, std::string_view data,
                                                                      std::chrono::milliseconds timeout) = 0;
};

std::unique_ptr<IcmpEcho> default_icmp_echo();

}  // namespace od::platform
