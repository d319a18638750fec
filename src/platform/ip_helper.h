#pragma once
// The system's list of network adapters with their addresses (IP Helper's GetAdaptersAddresses on
// Windows): what the adapter configuration list falls back to when WMI lists nothing.
//
// Windows: GetAdaptersAddresses with gateways. Linux stand-in: getifaddrs for the addresses,
// sysfs operstate for the state, procfs default routes for the gateways and resolv.conf for the
// DNS servers (the kernel keeps no per-interface resolvers). FakeAdapterAddressSource scripts it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace od::platform {

enum class IpFamily { v4, v6 };

// An address in its standard text form (IPv4 dotted decimal, IPv6 as RFC 5952 writes it).
struct IpText {
    IpFamily family = IpFamily::v4;
    std::string text;
    friend bool operator==(const IpText&, const IpText&) = default;
};

struct UnicastAddress {
    IpText address;
    std::uint8_t prefix_length = 0;  // on-link prefix in bits
    friend bool operator==(const UnicastAddress&, const UnicastAddress&) = default;
};

struct AdapterAddresses {
    std::string description;
    bool up = false;  // operational status up
    std::vector<UnicastAddress> unicast;
    std::vector<IpText> dns_servers;
    std::vector<IpText> gateways;
    // The adapter's DHCPv4 flag; nothing where the system does not say.
    std::optional<bool> dhcpv4_enabled;
    friend bool operator==(const AdapterAddresses&, const AdapterAddresses&) = default;
};

class AdapterAddressSource {
public:
    virtual ~AdapterAddressSource() = default;
    // Every adapter in the system's order, or why the list could not be read.
    virtual std::expected<std::vector<AdapterAddresses>, std::string> adapter_addresses() = 0;
};

// Windows: IP Helper. Linux: the host stand-in on "/".
std::unique_ptr<AdapterAddressSource> make_adapter_address_source();

#ifndef _WIN32
// The Linux stand-in with sysfs, procfs and /etc read under `root` (addresses always come from
// the host's getifaddrs).
std::unique_ptr<AdapterAddressSource> make_host_adapter_address_source(std::filesystem::path root);
#endif

}  // namespace od::platform
