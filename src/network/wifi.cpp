#include "network/wifi.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "base/panic.h"
#include "base/text.h"
#include "network/adapter_runner.h"
#include "network/ip_text.h"
#include "records/record.h"

namespace od::network {

constexpr auto describe(json::tag<BandSummary>) {
    using json::field;
    return json::record<BandSummary>(
        "WifiBand", field("band", &BandSummary::band), field("connected", &BandSummary::connected),
        field("best_signal", &BandSummary::best_signal), field("best_channel", &BandSummary::best_channel),
        field("same_ssid_count", &BandSummary::same_ssid_count),
        field("networks_visible", &BandSummary::networks_visible));
}

namespace {

// The link as the pages get it: the signal is a number, 0 when none was read.
struct WifiLink {
    std::string interface, ssid, bssid, band;
    std::uint32_t channel = 0;
    std::string radio;
    std::uint8_t signal = 0;
    std::optional<std::int32_t> rssi;
    double rx_mbps = 0, tx_mbps = 0;
    bool connected = false;
};

struct WifiBandsOut {
    bool has_wifi = false, service_stopped = false, location_blocked = false;
    std::optional<WifiLink> link;
    std::vector<BandSummary> bands;
};

constexpr auto describe(json::tag<WifiLink>) {
    using json::field;
    return json::record<WifiLink>("WifiLink", field("interface", &WifiLink::interface), field("ssid", &WifiLink::ssid),
                                  field("bssid", &WifiLink::bssid), field("band", &WifiLink::band),
                                  field("channel", &WifiLink::channel), field("radio", &WifiLink::radio),
                                  field("signal", &WifiLink::signal), field("rssi", &WifiLink::rssi),
                                  field("rx_mbps", &WifiLink::rx_mbps), field("tx_mbps", &WifiLink::tx_mbps),
                                  field("connected", &WifiLink::connected));
}

constexpr auto describe(json::tag<WifiBandsOut>) {
    using json::field;
    return json::record<WifiBandsOut>("WifiBands", field("has_wifi", &WifiBandsOut::has_wifi),
                                      field("service_stopped", &WifiBandsOut::service_stopped),
                                      field("location_blocked", &WifiBandsOut::location_blocked),
                                      field("link", &WifiBandsOut::link), field("bands", &WifiBandsOut::bands));
}

}  // namespace

constexpr auto describe(json::tag<WifiStability>) {
    using json::field;
    using W = WifiStability;
    return json::record<W>("WifiStability", field("band", &W::band), field("ssid", &W::ssid),
                           field("channel", &W::channel), field("gateway", &W::gateway), field("sent", &W::sent),
                           field("received", &W::received), field("avg_ms", &W::avg_ms), field("min_ms", &W::min_ms),
                           field("max_ms", &W::max_ms), field("jitter_ms", &W::jitter_ms),
                           field("loss_pct", &W::loss_pct), field("signal_min", &W::signal_min),
                           field("signal_max", &W::signal_max), field("signal_avg", &W::signal_avg),
                           field("roamed", &W::roamed), field("dropped", &W::dropped),
                           field("wired_same_gateway", &W::wired_same_gateway), field("duration_s", &W::duration_s));
}

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

struct LabelLine {
    std::string key;
    std::string value;
};

std::vector<LabelLine> label_lines(std::string_view text) {
    std::vector<LabelLine> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == text.npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == line.npos) continue;
        lines.push_back({label_key(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1)))});
    }
    return lines;
}

template <class T>
std::optional<T> parse_integer(std::string_view s, bool allow_minus) {
    if (s.starts_with('+'))
        s.remove_prefix(1);
    else if (!allow_minus && s.starts_with('-'))
        return std::nullopt;
    if (s.empty() || s.starts_with('+')) return std::nullopt;
    T value{};
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return value;
}

std::string band_from_channel(std::uint32_t channel) {
    if (channel >= 1 && channel <= 14) return "2.4";
    if (channel >= 32 && channel <= 177) return "5";
    return "";
}

// "name...digits" with at least one digit and nothing else.
bool numbered_key(std::string_view key, std::string_view stem) {
    if (!key.starts_with(stem) || key.size() == stem.size()) return false;
    return std::all_of(key.begin() + static_cast<std::ptrdiff_t>(stem.size()), key.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

std::string wifi_bands_json(const WifiBands& bands) {
    WifiBandsOut out{bands.has_wifi, bands.service_stopped, bands.location_blocked, std::nullopt, bands.bands};
    if (bands.link) {
        const WlanInterface& l = *bands.link;
        out.link = WifiLink{l.interface,          l.ssid, l.bssid,   l.band,    l.channel,  l.radio,
                            l.signal.value_or(0), l.rssi, l.rx_mbps, l.tx_mbps, l.connected};
    }
    return json::to_json(out);
}

std::string wifi_stability_json(const WifiStability& result) { return json::to_json(result); }

std::string map_chars(std::string_view text) {
    std::string out;
    for (char c : text)
        if (is_ascii_alnum(c)) out.push_back(c);
    return out;
}

std::string label_key(std::string_view label) { return text::ascii_lower(map_chars(label)); }

std::optional<std::string> parse_band_label(std::string_view value) {
    std::string v = text::ascii_lower(text::trim(value));
    std::replace(v.begin(), v.end(), ',', '.');
    if (v.find("ghz") == std::string::npos) return std::nullopt;
    if (v.starts_with("2.4")) return std::string("2.4");
    if (v.starts_with('5')) return std::string("5");
    if (v.starts_with('6')) return std::string("6");
    return std::nullopt;
}

std::optional<std::uint8_t> parse_signal_percent(std::string_view value) {
    value = text::trim(value);
    if (!value.ends_with('%')) return std::nullopt;
    value.remove_suffix(1);
    value = text::trim(value);
    auto n = parse_integer<std::uint8_t>(value, false);
    if (!n || *n > 100) return std::nullopt;
    return n;
}

std::optional<double> parse_rate_mbps(std::string_view value) {
    std::string v(text::trim(value));
    std::replace(v.begin(), v.end(), ',', '.');
    std::string_view s = v;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double out = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return out;
}

bool mentions_location_permission(std::string_view listing) {
    const std::string lower = text::to_lower(listing);
    return lower.find("privacy-location") != std::string::npos ||
           lower.find("location permission") != std::string::npos ||
           lower.find("permiso de ubicaci") != std::string::npos;
}

std::vector<WlanInterface> parse_wlan_interfaces_text(std::string_view text) {
    std::vector<WlanInterface> records;
    for (const LabelLine& line : label_lines(text)) {
        const std::string& key = line.key;
        const std::string& value = line.value;
        if (key == "name" || key == "nome" || key == "nombre" || key == "nom") {
            records.push_back(WlanInterface{});
            records.back().interface = value;
            continue;
        }
        if (key == "guid" && records.empty()) {
            records.push_back(WlanInterface{});
            continue;
        }
        if (records.empty()) continue;
        WlanInterface& r = records.back();
        if (key == "ssid") {
            r.ssid = value;
        } else if (key == "bssid" || key == "apbssid") {
            r.bssid = value;
        } else if (key == "band" || key == "banda") {
            r.band = parse_band_label(value).value_or("");
        } else if (key == "channel" || key == "canal") {
            r.channel = parse_integer<std::uint32_t>(value, false).value_or(0);
        } else if (key == "radiotype" || key == "tipoderadio") {
            r.radio = value;
        } else if (key == "rssi") {
            r.rssi = parse_integer<std::int32_t>(value, true);
        } else if (key.find("receive") != std::string::npos || key.find("recep") != std::string::npos) {
            r.rx_mbps = parse_rate_mbps(value).value_or(0);
        } else if (key.find("transmi") != std::string::npos) {
            r.tx_mbps = parse_rate_mbps(value).value_or(0);
        } else if (auto signal = parse_signal_percent(value)) {
            r.signal = signal;
        } else if (r.band.empty()) {
            if (auto band = parse_band_label(value)) r.band = *band;
        }
    }
    for (WlanInterface& r : records) {
        if (r.band.empty()) r.band = band_from_channel(r.channel);
        r.connected = !r.ssid.empty() && r.signal.has_value();
    }
    return records;
}

std::vector<BssEntry> parse_bss_entries(std::string_view text) {
    std::vector<BssEntry> entries;
    std::optional<BssEntry> open;
    std::string current_ssid;
    for (const LabelLine& line : label_lines(text)) {
        if (numbered_key(line.key, "ssid")) {
            if (open) entries.push_back(std::move(*open));
            open.reset();
            current_ssid = line.value;
            continue;
        }
        if (numbered_key(line.key, "bssid")) {
            if (open) entries.push_back(std::move(*open));
            open = BssEntry{current_ssid, "", 0, 0};
            continue;
        }
        if (!open) continue;
        if (line.key == "band" || line.key == "banda") {
            open->band = parse_band_label(line.value).value_or("");
        } else if (line.key == "channel" || line.key == "canal") {
            open->channel = parse_integer<std::uint32_t>(line.value, false).value_or(0);
        } else if (auto signal = parse_signal_percent(line.value)) {
            if (open->signal == 0) open->signal = *signal;
        } else if (open->band.empty()) {
            if (auto band = parse_band_label(line.value)) open->band = *band;
        }
    }
    if (open) entries.push_back(std::move(*open));
    for (BssEntry& e : entries)
        if (e.band.empty()) e.band = band_from_channel(e.channel);
    return entries;
}

std::vector<BandSummary> summarize_bands(const std::vector<BssEntry>& entries,
                                         const std::optional<WlanInterface>& link) {
    std::vector<BandSummary> out;
    for (std::string_view band : {"2.4", "5", "6"}) {
        BandSummary s;
        s.band = std::string(band);
        const BssEntry* best = nullptr;
        for (const BssEntry& e : entries) {
            if (e.band != band) continue;
            ++s.networks_visible;
            if (!link || link->ssid.empty() || e.ssid != link->ssid) continue;
            ++s.same_ssid_count;
            if (best == nullptr || e.signal >= best->signal) best = &e;
        }
        if (best != nullptr) {
            s.best_signal = best->signal;
            if (best->channel != 0) s.best_channel = best->channel;
        }
        s.connected = link && link->band == band;
        out.push_back(std::move(s));
    }
    return out;
}

std::expected<WlanListing, std::string> parse_wlan_interface(platform::ProcessRunner& runner) {
    auto bytes = run_powershell_with_timeout(runner, "netsh", {"wlan", "show", "interfaces"}, kWlanInterfacesLimit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    WlanListing listing;
    listing.text = decode_netsh_output(*bytes);
    listing.interfaces = parse_wlan_interfaces_text(listing.text);
    return listing;
}

std::expected<WifiBands, std::string> get_wifi_bands(platform::ProcessRunner& runner) {
    auto listing = parse_wlan_interface(runner);
    if (!listing) return std::unexpected(std::move(listing.error()));
    WifiBands out;
    out.has_wifi = !listing->interfaces.empty();
    const bool any_ssid = std::any_of(listing->interfaces.begin(), listing->interfaces.end(),
                                      [](const WlanInterface& i) { return !i.ssid.empty(); });
    out.location_blocked = mentions_location_permission(listing->text) && !any_ssid;
    out.service_stopped =
        listing->interfaces.empty() && text::to_lower(listing->text).find("wlansvc") != std::string::npos;
    for (const WlanInterface& i : listing->interfaces) {
        if (i.connected) {
            out.link = i;
            break;
        }
    }
    std::vector<BssEntry> entries;
    if (out.has_wifi && !out.location_blocked) {
        auto bytes = run_powershell_with_timeout(runner, "netsh", {"wlan", "show", "networks", "mode=bssid"},
                                                 kWlanNetworksLimit);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        const std::string networks = decode_netsh_output(*bytes);
        entries = parse_bss_entries(networks);
        if (entries.empty()) out.location_blocked = mentions_location_permission(networks);
    }
    out.bands = summarize_bands(entries, out.link);
    return out;
}

std::expected<void, std::string> open_location_settings(platform::ProcessRunner& runner) {
    platform::ProcessRequest request;
    request.program = platform::SystemTool{"explorer.exe"};
    request.args = {"ms-settings:privacy-location"};
    auto started = runner.start_detached(request);
    if (!started) return std::unexpected("Cannot open settings: " + started.error().message);
    return {};
}

// ---- The stability test ------------------------------------------------------------------------

std::string stability_ping_script(const std::array<std::uint8_t, 4>& gateway, int attempts) {
    const std::string address = ipv4_text(gateway);
    return "$p = New-Object System.Net.NetworkInformation.Ping\n"
           "$buf = New-Object byte[] 32\n"
           "$ok = 0; $lost = 0\n"
           "for ($n = 0; $n -lt " +
           std::to_string(attempts) +
           "; $n++) {\n"
           "  try {\n"
           "    $r = $p.Send('" +
           address +
           "', 1000, $buf)\n"
           "    if ($r.Status -eq [System.Net.NetworkInformation.IPStatus]::Success) { $ok++; 'R:' + "
           "$r.RoundtripTime } else { $lost++; 'L' }\n"
           "  } catch { $lost++; 'L' }\n"
           "  if ($ok -eq 0 -and $lost -ge 6) { break }\n"
           "  Start-Sleep -Milliseconds 350\n"
           "}\n";
}

PingTally tally_ping_lines(std::string_view output) {
    PingTally tally;
    for (std::string_view line : text::lines(output)) {
        line = text::trim(line);
        if (line.empty()) continue;
        if (line.size() == 1) {
            if (line == "L") ++tally.sent;
            continue;
        }
        if (!line.starts_with("R:")) continue;
        if (auto ms = parse_integer<std::uint32_t>(text::trim(line.substr(2)), false)) {
            ++tally.sent;
            tally.round_trips.push_back(*ms);
        }
    }
    return tally;
}

void compute_stability_stats(const PingTally& tally, const std::vector<std::uint8_t>& signals, WifiStability& out) {
    const auto& rt = tally.round_trips;
    const std::size_t n = rt.size();
    out.sent = tally.sent;
    out.received = static_cast<std::uint32_t>(n);
    if (n > 0) {
        const double sum = std::accumulate(rt.begin(), rt.end(), 0.0);
        out.avg_ms = round1(sum / static_cast<double>(n));
        out.min_ms = *std::min_element(rt.begin(), rt.end());
        out.max_ms = *std::max_element(rt.begin(), rt.end());
    }
    if (n >= 2) {
        double diffs = 0;
        for (std::size_t i = 1; i < n; ++i)
            diffs += std::fabs(static_cast<double>(rt[i]) - static_cast<double>(rt[i - 1]));
        out.jitter_ms = round1(diffs / static_cast<double>(n - 1));
    }
    if (tally.sent > 0)
        out.loss_pct =
            std::round(static_cast<double>(tally.sent - n) * 1000.0 / static_cast<double>(tally.sent)) / 10.0;
    if (!signals.empty()) {
        out.signal_min = *std::min_element(signals.begin(), signals.end());
        out.signal_max = *std::max_element(signals.begin(), signals.end());
        const unsigned long sum = std::accumulate(signals.begin(), signals.end(), 0UL);
        out.signal_avg = static_cast<std::uint8_t>(sum / signals.size());
    }
}

std::expected<WifiStability, std::string> WifiStabilityTest::run() {
    if (running_.exchange(true)) return std::unexpected(std::string("A stability test is already running"));
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
    } clear{running_};
    return run_unguarded();
}

std::expected<WifiStability, std::string> WifiStabilityTest::run_unguarded() {
    platform::ProcessRunner& runner = *deps_.runner;
    auto listing = parse_wlan_interface(runner);
    if (!listing) return std::unexpected(std::move(listing.error()));
    const auto start_it = std::find_if(listing->interfaces.begin(), listing->interfaces.end(),
                                       [](const WlanInterface& i) { return i.connected; });
    if (start_it == listing->interfaces.end()) return std::unexpected(std::string("Wi-Fi is not connected"));
    const WlanInterface start = *start_it;

    auto adapters = deps_.list_adapters();
    if (!adapters) return std::unexpected(std::move(adapters.error()));
    const PhysicalAdapter* wifi = nullptr;
    for (const auto& a : *adapters) {
        if (a.kind == "wifi" && a.connected && text::equals_ascii_ignore_case(a.name, start.interface)) {
            wifi = &a;
            break;
        }
    }
    if (wifi == nullptr) {
        for (const auto& a : *adapters) {
            if (a.kind == "wifi" && a.connected) {
                wifi = &a;
                break;
            }
        }
    }
    if (wifi == nullptr) return std::unexpected(std::string("Wi-Fi adapter not found"));
    const auto gateway = parse_ipv4(text::trim(wifi->gateway));
    if (!gateway) return std::unexpected(std::string("The Wi-Fi connection has no IPv4 gateway"));

    WifiStability out;
    out.band = start.band;
    out.ssid = start.ssid;
    out.channel = start.channel;
    out.gateway = ipv4_text(*gateway);
    out.wired_same_gateway = std::any_of(adapters->begin(), adapters->end(), [&](const PhysicalAdapter& a) {
        return a.kind == "ethernet" && a.connected && a.gateway == wifi->gateway;
    });

    const auto began = deps_.clock->now();
    auto worker = start_encoded_powershell(deps_.runner, stability_ping_script(*gateway), kStabilityScriptLimit);
    if (!worker) od::panic_message("cannot start the ping worker: " + worker.error());

    std::vector<std::uint8_t> signals{start.signal.value_or(0)};
    while (!worker->finished->load()) {
        deps_.clock->sleep_for(deps_.sample_interval);
        if (worker->finished->load()) break;
        auto again = parse_wlan_interface(runner);
        if (!again) continue;
        const auto same = std::find_if(again->interfaces.begin(), again->interfaces.end(), [&](const WlanInterface& i) {
            return i.interface == start.interface && i.connected;
        });
        if (same == again->interfaces.end()) {
            out.dropped = true;
            continue;
        }
        signals.push_back(same->signal.value_or(0));
        if (!same->bssid.empty() && !start.bssid.empty() && !text::equals_ascii_ignore_case(same->bssid, start.bssid))
            out.roamed = true;
    }
    auto joined = worker->thread.join();
    if (!joined) return std::unexpected(std::string("Ping worker failed"));
    if (!*joined) return std::unexpected(std::move(joined->error()));

    const PingTally tally = tally_ping_lines(**joined);
    if (tally.sent == 0) return std::unexpected(std::string("The stability test produced no samples"));
    compute_stability_stats(tally, signals, out);
    const std::chrono::duration<double> elapsed = deps_.clock->now() - began;
    out.duration_s = round1(elapsed.count());
    return out;
}

}  // namespace od::network
