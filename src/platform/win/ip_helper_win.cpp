#include "platform/ip_helper.h"

// winsock2 before windows.h; iphlpapi after both.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "base/text.h"
#include "platform/error.h"

namespace od::platform {
namespace {

std::optional<IpText> address_text(const SOCKET_ADDRESS& address) {
    if (address.lpSockaddr == nullptr) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.lpSockaddr->sa_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(address.lpSockaddr);
        if (InetNtopA(AF_INET, &v4->sin_addr, buffer, sizeof buffer) == nullptr) return std::nullopt;
        return IpText{IpFamily::v4, buffer};
    }
    if (address.lpSockaddr->sa_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(address.lpSockaddr);
        if (InetNtopA(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer) == nullptr) return std::nullopt;
        return IpText{IpFamily::v6, buffer};
    }
    return std::nullopt;
}

class WinAdapterAddressSource final : public AdapterAddressSource {
public:
    std::expected<std::vector<AdapterAddresses>, std::string> adapter_addresses() override {
        const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
        ULONG size = 16 * 1024;
        std::vector<unsigned char> buffer;
        ULONG status = ERROR_BUFFER_OVERFLOW;
        // The list can grow between the sizing call and the next one; a few rounds settle it.
        for (int round = 0; round < 4 && status == ERROR_BUFFER_OVERFLOW; ++round) {
            buffer.assign(size, 0);
            status = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                          reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        }
        if (status == ERROR_NO_DATA) return std::vector<AdapterAddresses>{};
        if (status != ERROR_SUCCESS) return std::unexpected("GetAdaptersAddresses failed: " + os_error(status).text());
        std::vector<AdapterAddresses> adapters;
        for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
            AdapterAddresses out;
            out.description = a->Description ? text::from_wide(a->Description) : std::string();
            out.up = a->OperStatus == IfOperStatusUp;
            for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
                if (auto t = address_text(u->Address)) out.unicast.push_back({*t, u->OnLinkPrefixLength});
            }
            for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
                if (auto t = address_text(d->Address)) out.dns_servers.push_back(*t);
            }
            for (auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next) {
                if (auto t = address_text(g->Address)) out.gateways.push_back(*t);
            }
            out.dhcpv4_enabled = (a->Flags & IP_ADAPTER_DHCP_ENABLED) != 0;
            adapters.push_back(std::move(out));
        }
        return adapters;
    }
};

}  // namespace

std::unique_ptr<AdapterAddressSource> make_adapter_address_source() {
    return std::make_unique<WinAdapterAddressSource>();
}

}  // namespace od::platform
