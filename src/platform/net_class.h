#pragma once
// The Linux kernel's view of the network interfaces, read from files under a root folder (the
// host's "/", or a fixture tree in tests): the sysfs net class entries and the procfs route
// tables. Only reads; the code is portable file reading, so it builds everywhere, but only the
// Linux stand-ins call it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace od::platform::net_class {

// One entry of <root>/sys/class/net.
struct Interface {
    std::string name;
    std::string driver;                       // file name of device/driver; empty without one
    std::uint32_t ifindex = 0;                // "ifindex"; 0 when unreadable
    bool admin_up = false;                    // IFF_UP in "flags"
    std::optional<bool> carrier;              // "carrier"; the kernel refuses to read it while the link is down
    std::string operstate;                    // "operstate" as written: up, down, dormant, unknown, ...
    std::uint32_t type = 0;                   // "type": the ARPHRD code, 1 for Ethernet-like links
    bool wireless = false;                    // has a "wireless" or "phy80211" entry
    bool is_virtual = false;                  // lives in the virtual device tree, or has no device behind it
    std::optional<std::uint64_t> speed_mbps;  // "speed" when it is a non-negative number
    friend bool operator==(const Interface&, const Interface&) = default;
};

// Every entry in name order; an absent folder gives none.
std::vector<Interface> read_interfaces(const std::filesystem::path& root);

// An IPv4 default route of <root>/proc/net/route that is up (destination and mask 0).
struct Ipv4DefaultRoute {
    std::string interface;
    std::string gateway;  // dotted decimal; "0.0.0.0" for an on-link route
    std::uint32_t metric = 0;
    friend bool operator==(const Ipv4DefaultRoute&, const Ipv4DefaultRoute&) = default;
};
std::vector<Ipv4DefaultRoute> read_ipv4_default_routes(const std::filesystem::path& root);

// Interfaces that have an IPv6 default route (::/0) in <root>/proc/net/ipv6_route, without
// repeats, in table order.
std::vector<std::string> read_ipv6_default_route_interfaces(const std::filesystem::path& root);

// The interface's IPv4 gateway: the default route with the lowest metric whose gateway is not
// 0.0.0.0 (the first of equal metrics); empty when there is none.
std::string ipv4_gateway_of(const std::vector<Ipv4DefaultRoute>& routes, const std::string& interface);

}  // namespace od::platform::net_class
