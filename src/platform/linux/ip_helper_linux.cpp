#include <arpa/inet.h>

#include <bit>
#include <fstream>
#include <sstream>

#include "platform/ip_helper.h"
#include "platform/linux/wmi_linux.h"
#include "platform/net_class.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;

std::uint8_t prefix_of_mask(const std::string& mask) {
    in_addr a{};
    if (::inet_pton(AF_INET, mask.c_str(), &a) != 1) return 0;
    return static_cast<std::uint8_t>(std::popcount(a.s_addr));
}

std::vector<IpText> name_servers(const fs::path& root) {
    std::vector<IpText> servers;
    std::ifstream in(root / "etc/resolv.conf");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line.substr(0, line.find_first_of("#;")));
        std::string keyword, address;
        if (!(words >> keyword >> address) || keyword != "nameserver") continue;
        servers.push_back({address.find(':') == std::string::npos ? IpFamily::v4 : IpFamily::v6, address});
    }
    return servers;
}

class HostAdapterAddressSource : public AdapterAddressSource {
public:
    explicit HostAdapterAddressSource(fs::path root) : root_(std::move(root)) {}

    std::expected<std::vector<AdapterAddresses>, std::string> adapter_addresses() override {
        const auto routes = net_class::read_ipv4_default_routes(root_);
        const auto dns = name_servers(root_);
        std::vector<AdapterAddresses> adapters;
        for (const wmi::HostInterface& i : wmi::host_interfaces()) {
            AdapterAddresses a;
            a.description = i.name;
            std::ifstream state(root_ / "sys/class/net" / i.name / "operstate");
            std::string operstate;
            std::getline(state, operstate);
            a.up = operstate == "up";
            for (const auto& v4 : i.ipv4) a.unicast.push_back({{IpFamily::v4, v4.address}, prefix_of_mask(v4.subnet)});
            for (const auto& v6 : i.ipv6) {
                unsigned bits = 0;
                std::istringstream(v6.subnet) >> bits;
                a.unicast.push_back({{IpFamily::v6, v6.address}, static_cast<std::uint8_t>(bits)});
            }
            if (!i.loopback) a.dns_servers = dns;
            for (const auto& r : routes) {
                if (r.interface == i.name && r.gateway != "0.0.0.0") a.gateways.push_back({IpFamily::v4, r.gateway});
            }
            adapters.push_back(std::move(a));
        }
        return adapters;
    }

private:
    fs::path root_;
};

}  // namespace

std::unique_ptr<AdapterAddressSource> make_host_adapter_address_source(std::filesystem::path root) {
    return std::make_unique<HostAdapterAddressSource>(std::move(root));
}

std::unique_ptr<AdapterAddressSource> make_adapter_address_source() { return make_host_adapter_address_source("/"); }

}  // namespace od::platform
