#include "network/adapter_config.h"

#include <charconv>

#include "base/text.h"
#include "base/thread.h"
#include "network/adapter_runner.h"
#include "network/ip_text.h"
#include "records/record.h"

namespace od::network {

constexpr auto describe(json::tag<NetworkAdapterInfo>) {
    using json::field;
    using N = NetworkAdapterInfo;
    return json::record<N>("NetworkAdapterInfo", field("name", &N::name), field("adapter_type", &N::adapter_type),
                           field("status", &N::status), field("ip", &N::ip), field("subnet_mask", &N::subnet_mask),
                           field("dns_servers", &N::dns_servers), field("gateway", &N::gateway),
                           field("dhcp_enabled", &N::dhcp_enabled), field("speed", &N::speed),
                           field("signal", &N::signal));
}

namespace {

using wmi_queries::WmiNetConfig;

const std::string* first_containing_dot(const std::optional<std::vector<std::string>>& list) {
    if (!list) return nullptr;
    for (const std::string& s : *list)
        if (s.find('.') != std::string::npos) return &s;
    return nullptr;
}

std::uint8_t signal_for(const std::string& type, const std::function<std::uint8_t()>& wifi_signal) {
    return type == "wifi" && wifi_signal ? wifi_signal() : 100;
}

}  // namespace

std::string network_adapters_json(const std::vector<NetworkAdapterInfo>& adapters) { return json::to_json(adapters); }

std::string adapter_type_for(std::string_view description) {
    const std::string lower = text::to_lower(description);
    return lower.find("wireless") != std::string::npos || lower.find("wi-fi") != std::string::npos ? "wifi"
                                                                                                   : "ethernet";
}

std::uint8_t parse_wifi_signal(std::string_view output) {
    for (std::string_view line : text::lines(output)) {
        line = text::trim(line);
        if (!line.starts_with("Signal")) continue;
        const std::size_t colon = line.find(':');
        if (colon == line.npos) continue;
        std::string_view value = line.substr(colon + 1);
        value = value.substr(0, value.find(':'));
        value = text::trim(value);
        while (value.ends_with('%')) value.remove_suffix(1);
        if (value.starts_with('+')) value.remove_prefix(1);
        unsigned number = 0;
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (ec == std::errc{} && p == value.data() + value.size() && !value.empty() && number <= 255)
            return static_cast<std::uint8_t>(number);
    }
    return 100;
}

std::uint8_t read_wifi_signal(platform::ProcessRunner& runner, std::chrono::milliseconds limit) {
    // A hung netsh would otherwise hold the command thread for good, since every Wi-Fi row asks.
    auto bytes = run_powershell_with_timeout(runner, "netsh", {"wlan", "show", "interfaces"}, limit);
    if (!bytes) return 100;
    return parse_wifi_signal(text::utf8_lossy(*bytes));
}

std::vector<NetworkAdapterInfo> records_from_wmi(const std::vector<WmiNetConfig>& rows,
                                                 const std::function<std::uint8_t()>& wifi_signal) {
    std::vector<NetworkAdapterInfo> out;
    for (const WmiNetConfig& row : rows) {
        if (!row.IPAddress) continue;
        const std::string* ip = nullptr;
        for (const std::string& a : *row.IPAddress) {
            if (a.find('.') != std::string::npos && !a.starts_with("127.")) {
                ip = &a;
                break;
            }
        }
        if (ip == nullptr) continue;
        NetworkAdapterInfo info;
        info.ip = *ip;
        if (const std::string* mask = first_containing_dot(row.IPSubnet)) info.subnet_mask = *mask;
        if (row.DNSServerSearchOrder) info.dns_servers = *row.DNSServerSearchOrder;
        if (const std::string* gateway = first_containing_dot(row.DefaultIPGateway)) info.gateway = *gateway;
        info.dhcp_enabled = row.DHCPEnabled.value_or(false);
        info.name = row.Description.value_or("");
        info.adapter_type = adapter_type_for(info.name);
        info.signal = signal_for(info.adapter_type, wifi_signal);
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<NetworkAdapterInfo> records_from_addresses(const std::vector<platform::AdapterAddresses>& adapters,
                                                       const std::function<std::uint8_t()>& wifi_signal) {
    std::vector<NetworkAdapterInfo> out;
    for (const platform::AdapterAddresses& a : adapters) {
        if (!a.up || a.unicast.empty()) continue;
        const platform::UnicastAddress* v4 = nullptr;
        for (const auto& u : a.unicast) {
            if (u.address.family == platform::IpFamily::v4) {
                v4 = &u;
                break;
            }
        }
        if (v4 == nullptr) continue;
        NetworkAdapterInfo info;
        info.ip = v4->address.text;
        info.name = a.description;
        info.adapter_type = adapter_type_for(a.description);
        info.subnet_mask = ipv4_mask(v4->prefix_length);
        info.dhcp_enabled = a.dhcpv4_enabled.value_or(false);
        for (const auto& d : a.dns_servers) info.dns_servers.push_back(d.text);
        for (const auto& g : a.gateways) {
            if (g.family == platform::IpFamily::v4) {
                info.gateway = g.text;
                break;
            }
        }
        info.signal = signal_for(info.adapter_type, wifi_signal);
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<NetworkAdapterInfo> get_network_adapters(const AdapterConfigSources& sources) {
    if (sources.wmi_rows) {
        if (auto rows = sources.wmi_rows()) {
            auto records = records_from_wmi(*rows, sources.wifi_signal);
            if (!records.empty()) return records;
        }
    }
    if (!sources.addresses) return {};
    auto adapters = sources.addresses();
    if (!adapters) return {};
    return records_from_addresses(*adapters, sources.wifi_signal);
}

std::optional<std::vector<WmiNetConfig>> query_net_configs(
    std::function<std::unique_ptr<platform::wmi::Client>()> make_client) {
    auto worker = od::spawn([make_client = std::move(make_client)]() -> std::optional<std::vector<WmiNetConfig>> {
        auto client = make_client();
        auto rows = wmi_queries::network_adapter_configs(*client);
        if (!rows) return std::nullopt;
        return std::move(*rows);
    });
    if (!worker) return std::nullopt;
    auto joined = worker->join();
    if (!joined) return std::nullopt;
    return std::move(*joined);
}

}  // namespace od::network
