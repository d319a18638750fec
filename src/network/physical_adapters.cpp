#include "network/physical_adapters.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "network/adapter_runner.h"
#include "platform/net_class.h"
#include "records/record.h"

namespace od::network {

constexpr auto describe(json::tag<RawAdapter>) {
    using json::field;
    return json::record<RawAdapter>(
        "RawAdapter", field("name", &RawAdapter::name).with_default(),
        field("description", &RawAdapter::description).with_default(),
        field("if_index", &RawAdapter::if_index).with_default(), field("admin", &RawAdapter::admin).with_default(),
        field("media_state", &RawAdapter::media_state).with_default(),
        field("status", &RawAdapter::status).with_default(), field("medium", &RawAdapter::medium).with_default(),
        field("media_type", &RawAdapter::media_type).with_default(),
        field("link_bps", &RawAdapter::link_bps).with_default(),
        field("is_virtual", &RawAdapter::is_virtual).with_default(),
        field("gateway", &RawAdapter::gateway).with_default(),
        field("default_route", &RawAdapter::default_route).with_default());
}

constexpr auto describe(json::tag<RawAdapterList>) {
    using json::field;
    return json::record<RawAdapterList>("RawAdapterList", field("adapters", &RawAdapterList::adapters).with_default());
}

constexpr auto describe(json::tag<PhysicalAdapter>) {
    using json::field;
    return json::record<PhysicalAdapter>(
        "PhysicalAdapter", field("name", &PhysicalAdapter::name), field("description", &PhysicalAdapter::description),
        field("if_index", &PhysicalAdapter::if_index), field("kind", &PhysicalAdapter::kind),
        field("enabled", &PhysicalAdapter::enabled), field("connected", &PhysicalAdapter::connected),
        field("link_mbps", &PhysicalAdapter::link_mbps), field("gateway", &PhysicalAdapter::gateway),
        field("carries_internet", &PhysicalAdapter::carries_internet));
}

namespace {

constexpr std::array<std::string_view, 24> kExcluded = {
    "virtual",  "hyper-v",    "vpn",      "tap-windows", "tap adapter", "wintun",   "wireguard",    "loopback",
    "vmware",   "virtualbox", "zerotier", "tailscale",   "npcap",       "miniport", "bluetooth",    "openvpn",
    "nordlynx", "hamachi",    "radmin",   "fortinet",    "anyconnect",  "pangp",    "wi-fi direct", "kernel debug"};
constexpr std::array<std::string_view, 5> kWifiWords = {"wi-fi", "wifi", "wireless", "wlan", "802.11"};
constexpr std::array<std::string_view, 4> kWiredWords = {"ethernet", "gbe", "gigabit", "family controller"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

std::string lower_trimmed(std::string_view s) { return text::to_lower(text::trim(s)); }

// Lines split at LF with one CR before it dropped, each trimmed.
std::vector<std::string> trimmed_lines(std::string_view output) {
    std::vector<std::string> lines;
    for (std::string_view line : text::lines(output)) lines.emplace_back(text::trim(line));
    return lines;
}

class ScriptAdapterSource final : public AdapterSource {
public:
    explicit ScriptAdapterSource(std::shared_ptr<platform::ProcessRunner> runner) : runner_(std::move(runner)) {}
    std::expected<std::string, std::string> listing() override {
        return run_encoded_powershell(*runner_, kAdapterListingScript, kAdapterListLimit);
    }
    std::expected<std::string, std::string> change(std::string_view script) override {
        return run_encoded_powershell(*runner_, script, kAdapterChangeLimit);
    }

private:
    std::shared_ptr<platform::ProcessRunner> runner_;
};

class HostAdapterSource final : public AdapterSource {
public:
    explicit HostAdapterSource(std::filesystem::path root) : root_(std::move(root)) {}
    std::expected<std::string, std::string> listing() override {
        return raw_adapter_list_json(host_raw_adapters(root_));
    }
    std::expected<std::string, std::string> change(std::string_view) override {
        return std::unexpected(std::string(kSwitchingNotAvailable));
    }

private:
    std::filesystem::path root_;
};

}  // namespace

std::expected<RawAdapterList, std::string> read_raw_adapter_list(std::string_view text) {
    return json::from_text<RawAdapterList>(text);
}

std::string raw_adapter_list_json(const RawAdapterList& list) { return json::to_json(list); }

std::string physical_adapters_json(const std::vector<PhysicalAdapter>& adapters) { return json::to_json(adapters); }

std::optional<PhysicalAdapter> classify_adapter_kind(const RawAdapter& raw) {
    const std::string adapter_text = text::to_lower(raw.description + " " + raw.name);
    if (raw.is_virtual || contains_any(adapter_text, kExcluded)) return std::nullopt;
    const std::string medium = lower_trimmed(raw.medium);
    const std::string media_type = text::to_lower(raw.media_type);
    std::string kind;
    if (medium == "1" || medium == "9" || media_type.find("802.11") != std::string::npos ||
        medium.find("802_11") != std::string::npos || media_type.find("wireless") != std::string::npos) {
        kind = "wifi";
    } else if (medium == "14" || media_type.find("802.3") != std::string::npos ||
               medium.find("802_3") != std::string::npos) {
        kind = "ethernet";
    } else if (contains_any(adapter_text, kWifiWords)) {
        kind = "wifi";
    } else if (contains_any(adapter_text, kWiredWords)) {
        kind = "ethernet";
    } else {
        return std::nullopt;
    }
    const std::string admin = lower_trimmed(raw.admin);
    const std::string media_state = lower_trimmed(raw.media_state);
    const std::string status = lower_trimmed(raw.status);
    bool enabled;
    if (admin == "1" || admin == "up")
        enabled = true;
    else if (admin == "2" || admin == "down")
        enabled = false;
    else
        enabled = status != "disabled";
    const bool connected = enabled && (media_state == "1" || media_state == "connected" ? true : status == "up");
    PhysicalAdapter out;
    out.name = raw.name;
    out.description = raw.description;
    out.if_index = raw.if_index;
    out.kind = std::move(kind);
    out.enabled = enabled;
    out.connected = connected;
    out.link_mbps = connected ? raw.link_bps / 1'000'000 : 0;
    out.gateway = raw.gateway;
    out.carries_internet = connected && raw.default_route;
    return out;
}

AdapterList adapters_from_listing(std::string_view output) {
    const std::size_t open = output.find('{');
    const std::size_t close = output.rfind('}');
    if (open == output.npos || close == output.npos || close < open)
        return std::unexpected(std::string("Could not read network adapters"));
    auto list = read_raw_adapter_list(output.substr(open, close - open + 1));
    if (!list) return std::unexpected("Could not read network adapters: " + list.error());
    std::vector<PhysicalAdapter> kept;
    for (const RawAdapter& raw : list->adapters) {
        if (auto adapter = classify_adapter_kind(raw)) kept.push_back(std::move(*adapter));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const PhysicalAdapter& a, const PhysicalAdapter& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return a.name < b.name;
    });
    return kept;
}

const std::string_view kAdapterListingScript =
    "$ErrorActionPreference = 'SilentlyContinue'\n"
    "$gw = @{}\n"
    "Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' -PolicyStore ActiveStore -ErrorAction "
    "SilentlyContinue | Sort-Object RouteMetric | ForEach-Object { $i = [int]$_.ifIndex; if (-not "
    "$gw.ContainsKey($i) -and [string]$_.NextHop -ne '0.0.0.0') { $gw[$i] = [string]$_.NextHop } }\n"
    "$v6 = @{}\n"
    "Get-NetRoute -AddressFamily IPv6 -DestinationPrefix '::/0' -PolicyStore ActiveStore -ErrorAction "
    "SilentlyContinue | ForEach-Object { $v6[[int]$_.ifIndex] = $true }\n"
    "$rows = @(Get-NetAdapter -Physical -ErrorAction SilentlyContinue | ForEach-Object {\n"
    "  $i = [int]$_.ifIndex\n"
    "  $g = ''; if ($gw.ContainsKey($i)) { $g = [string]$gw[$i] }\n"
    "  [ordered]@{ name = [string]$_.Name; description = [string]$_.InterfaceDescription; if_index = $i; "
    "admin = [string]$_.AdminStatus; media_state = [string]$_.MediaConnectState; status = [string]$_.Status; "
    "medium = [string]$_.NdisPhysicalMedium; media_type = [string]$_.PhysicalMediaType; "
    "link_bps = [uint64]$_.ReceiveLinkSpeed; is_virtual = [bool]$_.Virtual; gateway = $g; "
    "default_route = ($gw.ContainsKey($i) -or $v6.ContainsKey($i)) }\n"
    "})\n"
    "ConvertTo-Json -InputObject @{ adapters = $rows } -Depth 3 -Compress\n";

std::string adapter_change_script(std::uint32_t if_index, bool enable) {
    return "try { $a = @(Get-NetAdapter -Physical -ErrorAction Stop | Where-Object { [int]$_.ifIndex -eq " +
           std::to_string(if_index) + " }); if ($a.Count -ne 1) { 'ERR|Adapter not found'; exit }; $a[0] | " +
           (enable ? "Enable-NetAdapter" : "Disable-NetAdapter") +
           " -Confirm:$false -ErrorAction Stop; 'OK' } catch { 'ERR|' + $_.Exception.Message }";
}

std::unique_ptr<AdapterSource> make_script_adapter_source(std::shared_ptr<platform::ProcessRunner> runner) {
    return std::make_unique<ScriptAdapterSource>(std::move(runner));
}

std::unique_ptr<AdapterSource> make_host_adapter_source(std::filesystem::path root) {
    return std::make_unique<HostAdapterSource>(std::move(root));
}

RawAdapterList host_raw_adapters(const std::filesystem::path& root) {
    namespace nc = platform::net_class;
    const auto routes = nc::read_ipv4_default_routes(root);
    const auto v6 = nc::read_ipv6_default_route_interfaces(root);
    RawAdapterList list;
    for (const nc::Interface& i : nc::read_interfaces(root)) {
        if (i.is_virtual) continue;
        RawAdapter raw;
        raw.name = i.name;
        raw.description = i.driver;
        raw.if_index = i.ifindex;
        raw.admin = i.admin_up ? "Up" : "Down";
        raw.media_state = i.carrier.value_or(false) ? "Connected" : "Disconnected";
        raw.status = i.operstate;
        raw.medium = i.wireless ? "9" : (i.type == 1 ? "14" : "0");
        raw.link_bps = i.speed_mbps.value_or(0) * 1'000'000;
        raw.gateway = nc::ipv4_gateway_of(routes, i.name);
        raw.default_route = !raw.gateway.empty() || std::find(v6.begin(), v6.end(), i.name) != v6.end();
        list.adapters.push_back(std::move(raw));
    }
    return list;
}

PhysicalAdapters::PhysicalAdapters(std::shared_ptr<AdapterSource> source, Sleep sleep)
    : source_(std::move(source)), sleep_(std::move(sleep)) {}

AdapterList PhysicalAdapters::list() {
    auto output = source_->listing();
    if (!output) return std::unexpected(std::move(output.error()));
    return adapters_from_listing(*output);
}

AdapterList PhysicalAdapters::set_enabled(std::uint32_t if_index, bool enabled, bool confirm_disconnect) {
    std::unique_lock<std::mutex> held(change_lock_, std::try_to_lock);
    if (!held.owns_lock()) return std::unexpected(std::string("Another adapter change is in progress"));
    auto current = list();
    if (!current) return current;
    const auto it = std::find_if(current->begin(), current->end(),
                                 [&](const PhysicalAdapter& a) { return a.if_index == if_index; });
    if (it == current->end())
        return std::unexpected(std::string("Only physical wired or Wi-Fi adapters can be changed"));
    if (it->enabled == enabled) return current;
    if (!enabled && !confirm_disconnect && it->carries_internet)
        return std::unexpected(std::string("CONFIRM_DISCONNECT"));
    auto output = source_->change(adapter_change_script(if_index, enabled));
    if (!output) return std::unexpected(std::move(output.error()));
    for (const std::string& line : trimmed_lines(*output)) {
        if (line.size() >= 4 && line.starts_with("ERR|"))
            return std::unexpected(std::string(text::trim(line.substr(4))));
    }
    for (int round = 0; round < kConfirmRounds; ++round) {
        auto again = list();
        if (!again) return again;
        const bool done = std::any_of(again->begin(), again->end(), [&](const PhysicalAdapter& a) {
            return a.if_index == if_index && a.enabled == enabled;
        });
        if (done) return again;
        sleep_(kConfirmInterval);
    }
    return list();
}

}  // namespace od::network
