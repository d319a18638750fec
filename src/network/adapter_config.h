#pragma once
// The adapter configuration list: every adapter with IPv4 enabled, with one address, its mask,
// DNS servers, gateway and DHCP state, wired or Wi-Fi, and the Wi-Fi signal. Read through WMI
// (Win32_NetworkAdapterConfiguration), else from the system's adapter address list.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wmi/wmi_queries.h"
#include "network/adapter_runner.h"
#include "platform/ip_helper.h"
#include "platform/process.h"
#include "platform/wmi.h"

namespace od::network {

struct NetworkAdapterInfo {
    std::string name;
    std::string adapter_type;  // "wifi" or "ethernet"
    std::string status = "connected";
    std::string ip;
    std::string subnet_mask;
    std::vector<std::string> dns_servers;
    std::string gateway;
    bool dhcp_enabled = false;
    std::uint64_t speed = 1000;  // not read: the physical adapter list has the real link speed
    std::uint8_t signal = 100;
    friend bool operator==(const NetworkAdapterInfo&, const NetworkAdapterInfo&) = default;
};

std::string network_adapters_json(const std::vector<NetworkAdapterInfo>& adapters);

// "wifi" when the description contains "wireless" or "wi-fi" in any case, else "ethernet".
std::string adapter_type_for(std::string_view description);

// The first "Signal" line's number (after its colon, "%" removed), else 100.
std::uint8_t parse_wifi_signal(std::string_view netsh_output);

// netsh wlan show interfaces, at most `limit` (8 s); 100 when it cannot run or finish.
std::uint8_t read_wifi_signal(platform::ProcessRunner& runner, std::chrono::milliseconds limit = kWlanInterfacesLimit);

struct AdapterConfigSources {
    // The WMI rows, or nothing when COM, the connection, the query or a row failed.
    std::function<std::optional<std::vector<wmi_queries::WmiNetConfig>>()> wmi_rows;
    std::function<std::expected<std::vector<platform::AdapterAddresses>, std::string>()> addresses;
    std::function<std::uint8_t()> wifi_signal;
};

std::vector<NetworkAdapterInfo> records_from_wmi(const std::vector<wmi_queries::WmiNetConfig>& rows,
                                                 const std::function<std::uint8_t()>& wifi_signal);
// The fallback: adapters that are up with an IPv4 unicast address; the mask from that address's
// prefix length and DHCP from the adapter's own flag.
std::vector<NetworkAdapterInfo> records_from_addresses(const std::vector<platform::AdapterAddresses>& adapters,
                                                       const std::function<std::uint8_t()>& wifi_signal);

// Never fails: WMI, else the fallback, else an empty list.
std::vector<NetworkAdapterInfo> get_network_adapters(const AdapterConfigSources& sources);

// The WMI query on a thread of its own (COM belongs to the thread that starts it).
std::optional<std::vector<wmi_queries::WmiNetConfig>> query_net_configs(
    std::function<std::unique_ptr<platform::wmi::Client>()> make_client);

}  // namespace od::network
