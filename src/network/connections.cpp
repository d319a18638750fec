#include "network/connections.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/panic.h"
#include "base/text.h"
#include "platform/powershell.h"

namespace od::network {

// ---- Record descriptions ------------------------------------------------------------------------

// Every row key may be absent or null; list keys may be absent. In the array form the rows need
// every element and NetRaw needs its `wifi` element.

constexpr auto describe(json::tag<NetAdapterRaw>) {
    using json::field;
    using R = NetAdapterRaw;
    return json::record<R>("NetAdapterRaw", field("Name", &R::Name), field("Desc", &R::Desc),
                           field("Status", &R::Status), field("Medium", &R::Medium), field("Rx", &R::Rx),
                           field("Tx", &R::Tx));
}
constexpr auto describe(json::tag<NetRaw>) {
    using json::field;
    return json::record<NetRaw>("NetRaw", field("adapters", &NetRaw::adapters).with_default(),
                                field("wifi", &NetRaw::wifi));
}
constexpr auto describe(json::tag<UsbCtlRaw>) {
    using json::field;
    return json::record<UsbCtlRaw>("UsbCtlRaw", field("Name", &UsbCtlRaw::Name), field("Compat", &UsbCtlRaw::Compat));
}
constexpr auto describe(json::tag<UsbDevRaw>) {
    using json::field;
    using R = UsbDevRaw;
    return json::record<R>("UsbDevRaw", field("Name", &R::Name), field("Bus", &R::Bus), field("Loc", &R::Loc),
                           field("Class", &R::Class));
}
constexpr auto describe(json::tag<UsbRaw>) {
    using json::field;
    return json::record<UsbRaw>("UsbRaw", field("controllers", &UsbRaw::controllers).with_default(),
                                field("devices", &UsbRaw::devices).with_default());
}
constexpr auto describe(json::tag<PcieDevRaw>) {
    using json::field;
    using R = PcieDevRaw;
    return json::record<R>("PcieDevRaw", field("Name", &R::Name), field("Class", &R::Class), field("Cs", &R::Cs),
                           field("Cw", &R::Cw), field("Ms", &R::Ms), field("Mw", &R::Mw));
}
constexpr auto describe(json::tag<PcieRaw>) {
    return json::record<PcieRaw>("PcieRaw", json::field("devices", &PcieRaw::devices).with_default());
}
constexpr auto describe(json::tag<DisplayRaw>) {
    using json::field;
    using R = DisplayRaw;
    return json::record<R>("DisplayRaw", field("Name", &R::Name), field("Tech", &R::Tech), field("Active", &R::Active));
}
constexpr auto describe(json::tag<DisplaysRaw>) {
    return json::record<DisplaysRaw>("DisplaysRaw", json::field("monitors", &DisplaysRaw::monitors).with_default());
}

constexpr auto describe(json::tag<NetAdapterInfo>) {
    using json::field;
    using R = NetAdapterInfo;
    return json::record<R>("NetAdapterInfo", field("name", &R::name), field("description", &R::description),
                           field("kind", &R::kind), field("connected", &R::connected), field("rx_bps", &R::rx_bps),
                           field("tx_bps", &R::tx_bps), field("wifi_standard", &R::wifi_standard));
}
constexpr auto describe(json::tag<UsbCtlInfo>) {
    using json::field;
    return json::record<UsbCtlInfo>("UsbCtlInfo", field("name", &UsbCtlInfo::name), field("kind", &UsbCtlInfo::kind),
                                    field("version", &UsbCtlInfo::version));
}
constexpr auto describe(json::tag<UsbDevInfo>) {
    using json::field;
    using R = UsbDevInfo;
    return json::record<R>("UsbDevInfo", field("name", &R::name), field("class", &R::class_name),
                           field("port", &R::port), field("hub", &R::hub));
}
constexpr auto describe(json::tag<PcieDevInfo>) {
    using json::field;
    using R = PcieDevInfo;
    return json::record<R>("PcieDevInfo", field("name", &R::name), field("class", &R::class_name),
                           field("current_gen", &R::current_gen), field("current_width", &R::current_width),
                           field("max_gen", &R::max_gen), field("max_width", &R::max_width));
}
constexpr auto describe(json::tag<DisplayConnInfo>) {
    using json::field;
    using R = DisplayConnInfo;
    return json::record<R>("DisplayConnInfo", field("name", &R::name), field("connection", &R::connection),
                           field("active", &R::active));
}
constexpr auto describe(json::tag<ConnectionsInfo>) {
    using json::field;
    using R = ConnectionsInfo;
    return json::record<R>("ConnectionsInfo", field("network", &R::network),
                           field("usb_controllers", &R::usb_controllers), field("usb_devices", &R::usb_devices),
                           field("pcie", &R::pcie), field("displays", &R::displays));
}

std::expected<NetRaw, std::string> read_net_reply(std::string_view text) { return json::from_text<NetRaw>(text); }
std::expected<UsbRaw, std::string> read_usb_reply(std::string_view text) { return json::from_text<UsbRaw>(text); }
std::expected<PcieRaw, std::string> read_pcie_reply(std::string_view text) { return json::from_text<PcieRaw>(text); }
std::expected<DisplaysRaw, std::string> read_displays_reply(std::string_view text) {
    return json::from_text<DisplaysRaw>(text);
}

std::string connections_json(const ConnectionsInfo& info) { return json::to_json(info); }

// ---- Rows ---------------------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kAbsentLast = std::numeric_limits<std::uint32_t>::max();

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint8_t> link_gen(const std::optional<std::int64_t>& code) {
    if (code && *code >= 1 && *code <= 6) return static_cast<std::uint8_t>(*code);
    return std::nullopt;
}

std::optional<std::uint32_t> link_width(const std::optional<std::int64_t>& lanes) {
    if (lanes && *lanes >= 1 && *lanes <= 32) return static_cast<std::uint32_t>(*lanes);
    return std::nullopt;
}

int class_rank(std::string_view class_name) {
    if (class_name == "Display") return 0;
    if (class_name == "HDC" || class_name == "SCSIAdapter") return 1;
    if (class_name == "Net") return 2;
    return 3;
}

}  // namespace

std::vector<NetAdapterInfo> network_rows(const NetRaw& reply) {
    std::vector<NetAdapterInfo> rows;
    for (const NetAdapterRaw& raw : reply.adapters) {
        NetAdapterInfo row;
        const std::int64_t medium = raw.Medium.value_or(-1);
        if (medium == 10) continue;  // Bluetooth personal-area links are not network connections here
        row.kind = medium == 14 ? "ethernet" : (medium == 1 || medium == 9) ? "wifi" : "other";
        row.name = raw.Name.value_or("");
        row.description = raw.Desc.value_or("");
        row.connected = raw.Status && text::equals_ascii_ignore_case(*raw.Status, "up");
        row.rx_bps = row.connected ? raw.Rx.value_or(0) : 0;
        row.tx_bps = row.connected ? raw.Tx.value_or(0) : 0;
        rows.push_back(std::move(row));
    }
    // The standard belongs to the link netsh describes: the first connected Wi-Fi adapter in the
    // system's own order, chosen before sorting moves rows around.
    if (reply.wifi && !reply.wifi->empty()) {
        for (NetAdapterInfo& row : rows) {
            if (row.kind == "wifi" && row.connected) {
                row.wifi_standard = *reply.wifi;
                break;
            }
        }
    }
    std::ranges::stable_sort(rows, {}, [](const NetAdapterInfo& row) {
        return std::pair<bool, bool>(!row.connected, row.kind != "ethernet");
    });
    return rows;
}

std::string display_connection(std::optional<std::int64_t> tech) {
    if (!tech) return "unknown";
    switch (*tech) {
        case -2:
        case 4294967294LL: return "unknown";
        case -1: return "other";
        case 0: return "vga";
        case 1:
        case 2:
        case 3:
        case 14: return "analog_tv";
        case 4: return "dvi";
        case 5: return "hdmi";
        case 6:
        case 13:
        case 2147483648LL: return "internal";
        case 10: return "displayport";
        case 11: return "displayport_embedded";
        case 15: return "miracast";
        case 16: return "indirect";
        default: return "other";
    }
}

DisplayConnInfo build_display_entry(const DisplayRaw& raw) {
    return {std::string(text::trim(raw.Name.value_or(""))), display_connection(raw.Tech), raw.Active.value_or(false)};
}

std::vector<DisplayConnInfo> display_rows(const DisplaysRaw& reply) {
    std::vector<DisplayConnInfo> rows;
    for (const DisplayRaw& raw : reply.monitors) rows.push_back(build_display_entry(raw));
    return rows;
}

std::optional<PcieDevInfo> filter_pcie_links(const PcieDevRaw& raw) {
    PcieDevInfo row;
    row.current_gen = link_gen(raw.Cs);
    row.max_gen = link_gen(raw.Ms);
    if (!row.current_gen && !row.max_gen) return std::nullopt;  // not a PCI Express link the system reports
    row.current_width = link_width(raw.Cw);
    row.max_width = link_width(raw.Mw);
    row.name = raw.Name.value_or("");
    row.class_name = raw.Class.value_or("");
    return row;
}

std::vector<PcieDevInfo> pcie_rows(const PcieRaw& reply) {
    std::vector<PcieDevInfo> rows;
    for (const PcieDevRaw& raw : reply.devices) {
        if (auto row = filter_pcie_links(raw)) rows.push_back(std::move(*row));
    }
    std::ranges::stable_sort(rows, {}, [](const PcieDevInfo& row) { return class_rank(row.class_name); });
    return rows;
}

std::string usb_controller_kind(std::string_view compat, std::string_view name) {
    const std::string ids = ascii_upper(compat);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCodes{{
        {"CC_0C0340", "usb4"},
        {"CC_0C0330", "usb3"},
        {"CC_0C0320", "usb2"},
        {"CC_0C0310", "usb1"},
        {"CC_0C0300", "usb1"},
    }};
    for (const auto& [code, kind] : kCodes) {
        if (ids.find(code) != std::string::npos) return std::string(kind);
    }
    const std::string lower = text::ascii_lower(name);
    auto has = [&](std::string_view hint) { return lower.find(hint) != std::string::npos; };
    if (has("usb4") || has("usb 4")) return "usb4";
    if (has("xhci") || has("extensible") || has("usb 3")) return "usb3";
    return "unknown";
}

std::optional<std::string> usb_version_from_name(std::string_view name) {
    // "USB", any white space, the major 3 or 4, ".", the minor digit (a second minor digit, as in
    // 3.10, is not part of the version); the first place where this matches counts.
    for (std::size_t start = 0; start + 3 <= name.size(); ++start) {
        if (!text::equals_ascii_ignore_case(name.substr(start, 3), "usb")) continue;
        std::size_t at = start + 3;
        at = name.size() - text::trim_start(name.substr(at)).size();
        if (at + 3 > name.size()) continue;
        const char major = name[at];
        if ((major != '3' && major != '4') || name[at + 1] != '.' || !is_ascii_digit(name[at + 2])) continue;
        return std::string{major, '.', name[at + 2]};
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_usb_location_number(std::string_view location, std::string_view marker) {
    const std::size_t found = location.find(marker);
    if (found == std::string_view::npos) return std::nullopt;
    std::string_view digits = location.substr(found + marker.size());
    std::size_t count = 0;
    while (count < digits.size() && is_ascii_digit(digits[count])) ++count;
    if (count == 0) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(digits[i] - '0');
        if (value > kAbsentLast) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::pair<std::vector<UsbCtlInfo>, std::vector<UsbDevInfo>> usb_rows(const UsbRaw& reply) {
    std::vector<UsbCtlInfo> controllers;
    for (const UsbCtlRaw& raw : reply.controllers) {
        UsbCtlInfo row;
        row.name = raw.Name.value_or("");
        row.kind = usb_controller_kind(raw.Compat.value_or(""), row.name);
        if (row.kind == "usb3") row.version = usb_version_from_name(row.name);
        controllers.push_back(std::move(row));
    }
    std::vector<UsbDevInfo> devices;
    for (const UsbDevRaw& raw : reply.devices) {
        UsbDevInfo row;
        const bool bus_named = raw.Bus && !text::trim(*raw.Bus).empty();
        row.name = std::string(text::trim(bus_named ? *raw.Bus : raw.Name.value_or("")));
        row.class_name = raw.Class.value_or("");
        if (raw.Loc) {
            row.port = parse_usb_location_number(*raw.Loc, "Port_#");
            row.hub = parse_usb_location_number(*raw.Loc, "Hub_#");
        }
        devices.push_back(std::move(row));
    }
    std::ranges::stable_sort(devices, {}, [](const UsbDevInfo& row) {
        return std::pair<std::uint32_t, std::uint32_t>(row.hub.value_or(kAbsentLast), row.port.value_or(kAbsentLast));
    });
    return {std::move(controllers), std::move(devices)};
}

// ---- The probe runner ---------------------------------------------------------------------------

std::optional<std::string> run_probe_output(platform::ProcessRunner& runner, std::string_view script,
                                            std::chrono::milliseconds limit) {
    std::string full(kProbePrelude);
    full += script;
    platform::PowerShellOptions options;
    options.flags = platform::ps_flags::bypass_no_logo();
    options.decoding = platform::Decoding::utf8_lossy;
    options.err = platform::Output::discard;
    options.output_cap = kProbeOutputCap;
    // The runner kills the whole tree at the limit, so a child PowerShell left behind cannot keep
    // the pipe open past it.
    options.time_limit = limit;
    const auto ran = platform::run_powershell_encoded(runner, full, options);
    if (!ran || ran->exit_code != 0) return std::nullopt;
    return std::string(platform::strip_byte_order_marks(text::trim(ran->out)));
}

// ---- Sources and the job -------------------------------------------------------------------------

ProbeSources script_probe_sources(std::shared_ptr<platform::ProcessRunner> runner, std::chrono::milliseconds limit) {
    ProbeSources sources;
    sources.network = [runner, limit] { return run_probe_script(*runner, kNetworkProbeScript, read_net_reply, limit); };
    sources.usb = [runner, limit] { return run_probe_script(*runner, kUsbProbeScript, read_usb_reply, limit); };
    sources.pcie = [runner, limit] { return run_probe_script(*runner, kPcieProbeScript, read_pcie_reply, limit); };
    sources.displays = [runner, limit] {
        return run_probe_script(*runner, kDisplayProbeScript, read_displays_reply, limit);
    };
    return sources;
}

ProbeSources host_probe_sources(std::filesystem::path root) {
    ProbeSources sources;
    sources.network = [root]() -> std::optional<NetRaw> { return read_host_network(root); };
    sources.usb = [root]() -> std::optional<UsbRaw> { return read_host_usb(root); };
    sources.pcie = [root]() -> std::optional<PcieRaw> { return read_host_pcie(root); };
    sources.displays = [root]() -> std::optional<DisplaysRaw> { return read_host_displays(root); };
    return sources;
}

std::optional<std::vector<NetAdapterInfo>> probe_wifi_standard(const ProbeSources& sources) {
    auto reply = sources.network();
    if (!reply) return std::nullopt;
    return network_rows(*reply);
}

std::optional<std::pair<std::vector<UsbCtlInfo>, std::vector<UsbDevInfo>>> probe_usb_controllers(
    const ProbeSources& sources) {
    auto reply = sources.usb();
    if (!reply) return std::nullopt;
    return usb_rows(*reply);
}

std::optional<std::vector<PcieDevInfo>> probe_pci_devices(const ProbeSources& sources) {
    auto reply = sources.pcie();
    if (!reply) return std::nullopt;
    return pcie_rows(*reply);
}

std::optional<std::vector<DisplayConnInfo>> probe_monitor_names(const ProbeSources& sources) {
    auto reply = sources.displays();
    if (!reply) return std::nullopt;
    return display_rows(*reply);
}

ConnectionsInfo get_connections_info(const ConnectionsDeps& deps) {
    const ProbeThreadStarter start =
        deps.start_thread ? deps.start_thread
                          : ProbeThreadStarter([](std::string_view probe, std::function<ConnectionsInfo()> body) {
                                return od::spawn(std::move(body), {std::string(probe) + " probe", 0});
                            });
    const ProbeSources s = deps.sources;
    auto launch = [&](std::string_view probe, std::function<ConnectionsInfo()> body) {
        auto handle = start(probe, std::move(body));
        if (!handle) od::panic_message("could not start the " + std::string(probe) + " probe: " + handle.error());
        return std::move(*handle);
    };
    auto network = launch("network", [s] {
        ConnectionsInfo part;
        part.network = probe_wifi_standard(s);
        return part;
    });
    auto usb = launch("USB", [s] {
        ConnectionsInfo part;
        if (auto lists = probe_usb_controllers(s)) {
            part.usb_controllers = std::move(lists->first);
            part.usb_devices = std::move(lists->second);
        }
        return part;
    });
    auto pcie = launch("PCI Express", [s] {
        ConnectionsInfo part;
        part.pcie = probe_pci_devices(s);
        return part;
    });
    auto displays = launch("display", [s] {
        ConnectionsInfo part;
        part.displays = probe_monitor_names(s);
        return part;
    });

    ConnectionsInfo info;
    // A probe whose thread failed gives nothing: its sections stay null.
    if (auto part = usb.join()) {
        info.usb_controllers = std::move(part->usb_controllers);
        info.usb_devices = std::move(part->usb_devices);
    }
    if (auto part = network.join()) info.network = std::move(part->network);
    if (auto part = pcie.join()) info.pcie = std::move(part->pcie);
    if (auto part = displays.join()) info.displays = std::move(part->displays);
    return info;
}

ConnectionsDeps system_connections_deps() {
    ConnectionsDeps deps;
    deps.sources = system_probe_sources();
    return deps;
}

}  // namespace od::network
