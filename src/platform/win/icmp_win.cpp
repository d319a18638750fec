#include "platform/icmp.h"

// winsock2 before windows.h; iphlpapi and icmpapi after both.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <vector>

namespace od::platform {
namespace {

class WinIcmp final : public IcmpEcho {
public:
    std::expected<std::optional<EchoReply>, std::string> echo(std::string_view ipv4, std::string_view data,
                                                              std::chrono::milliseconds timeout) override {
        IN_ADDR address{};
        if (InetPtonA(AF_INET, std::string(ipv4).c_str(), &address) != 1)
            return std::unexpected("not an IPv4 address: " + std::string(ipv4));
        HANDLE icmp = IcmpCreateFile();
        if (icmp == INVALID_HANDLE_VALUE) return std::unexpected("IcmpCreateFile failed");
        std::vector<unsigned char> reply(256, 0);
        std::string payload(data);
        const DWORD count =
            IcmpSendEcho(icmp, address.S_un.S_addr, payload.data(), static_cast<WORD>(payload.size()), nullptr,
                         reply.data(), static_cast<DWORD>(reply.size()), static_cast<DWORD>(timeout.count()));
        IcmpCloseHandle(icmp);
        if (count == 0) return std::optional<EchoReply>{};
        const auto* first = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
        IN_ADDR from{};
        from.S_un.S_addr = first->Address;
        char text[INET_ADDRSTRLEN] = {};
        InetNtopA(AF_INET, &from, text, sizeof text);
        EchoReply out;
        out.address = text;
        out.status = first->Status;
        out.round_trip_ms = first->RoundTripTime;
        return std::optional<EchoReply>{out};
    }
};

}  // namespace

std::unique_ptr<IcmpEcho> default_icmp_echo() { return std::make_unique<WinIcmp>(); }

}  // namespace od::platform
