#pragma once
// Wi-Fi: the link and the access points per band from netsh's listings (English and Spanish,
// read label by label), the location settings page, and the half-minute stability test that pings
// the Wi-Fi gateway while it follows the signal, roaming and drops.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/physical_adapters.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace od::network {

struct WlanInterface {
    std::string interface;
    std::string ssid;
    std::string bssid;
    std::string band;  // "2.4", "5", "6" or empty
    std::uint32_t channel = 0;
    std::string radio;
    std::optional<std::uint8_t> signal;  // percent
    std::optional<std::int32_t> rssi;    // dBm
    double rx_mbps = 0;
    double tx_mbps = 0;
    bool connected = false;  // an SSID and a signal were read
    friend bool operator==(const WlanInterface&, const WlanInterface&) = default;
};

struct BssEntry {
    std::string ssid;
    std::string band;
    std::uint32_t channel = 0;
    std::uint8_t signal = 0;
    friend bool operator==(const BssEntry&, const BssEntry&) = default;
};

struct BandSummary {
    std::string band;
    bool connected = false;
    std::optional<std::uint8_t> best_signal;
    std::optional<std::uint32_t> best_channel;
    std::uint32_t same_ssid_count = 0;
    std::uint32_t networks_visible = 0;
    friend bool operator==(const BandSummary&, const BandSummary&) = default;
};

struct WifiBands {
    bool has_wifi = false;
    bool service_stopped = false;
    bool location_blocked = false;
    std::optional<WlanInterface> link;
    std::vector<BandSummary> bands;
    friend bool operator==(const WifiBands&, const WifiBands&) = default;
};

struct WifiStability {
    std::string band;
    std::string ssid;
    std::uint32_t channel = 0;
    std::string gateway;
    std::uint32_t sent = 0;
    std::uint32_t received = 0;
    double avg_ms = 0;
    std::uint32_t min_ms = 0;
    std::uint32_t max_ms = 0;
    double jitter_ms = 0;
    double loss_pct = 0;
    std::uint8_t signal_min = 0;
    std::uint8_t signal_max = 0;
    std::uint8_t signal_avg = 0;
    bool roamed = false;
    bool dropped = false;
    bool wired_same_gateway = false;
    double duration_s = 0;
    friend bool operator==(const WifiStability&, const WifiStability&) = default;
};

std::string wifi_bands_json(const WifiBands& bands);
std::string wifi_stability_json(const WifiStability& result);

// The characters of the text that are ASCII letters or digits, in order, case kept.
std::string map_chars(std::string_view text);
// map_chars of the label, in ASCII lower case.
std::string label_key(std::string_view label);

std::optional<std::string> parse_band_label(std::string_view value);
std::optional<std::uint8_t> parse_signal_percent(std::string_view value);
std::optional<double> parse_rate_mbps(std::string_view value);
bool mentions_location_permission(std::string_view text);

// The readers of the decoded listings.
std::vector<WlanInterface> parse_wlan_interfaces_text(std::string_view text);
std::vector<BssEntry> parse_bss_entries(std::string_view text);
std::vector<BandSummary> summarize_bands(const std::vector<BssEntry>& entries,
                                         const std::optional<WlanInterface>& link);

struct WlanListing {
    std::vector<WlanInterface> interfaces;
    std::string text;
};
// netsh wlan show interfaces (8 s), decoded and read.
std::expected<WlanListing, std::string> parse_wlan_interface(platform::ProcessRunner& runner);

std::expected<WifiBands, std::string> get_wifi_bands(platform::ProcessRunner& runner);

// explorer.exe ms-settings:privacy-location, not waited for; "Cannot open settings: <reason>".
std::expected<void, std::string> open_location_settings(platform::ProcessRunner& runner);

// ---- The stability test ----------------------------------------------------------------------

// The ping script for a parsed IPv4 gateway: only digits and dots enter the text.
std::string stability_ping_script(const std::array<std::uint8_t, 4>& gateway, int attempts = 25);

// Counts and statistics of the script's "R:<ms>" and "L" lines.
struct PingTally {
    std::uint32_t sent = 0;
    std::vector<std::uint32_t> round_trips;
};
PingTally tally_ping_lines(std::string_view output);
// Fills sent, received, the round-trip and loss figures and the signal figures of `out`.
void compute_stability_stats(const PingTally& tally, const std::vector<std::uint8_t>& signals, WifiStability& out);

struct StabilityDeps {
    std::shared_ptr<platform::ProcessRunner> runner;
    std::function<AdapterList()> list_adapters;
    std::shared_ptr<platform::Clock> clock;
    std::chrono::milliseconds sample_interval{1500};
};

// One test at a time per object (the program keeps one).
class WifiStabilityTest {
public:
    explicit WifiStabilityTest(StabilityDeps deps) : deps_(std::move(deps)) {}
    std::expected<WifiStability, std::string> run();
    bool running() const { return running_.load(); }

private:
    std::expected<WifiStability, std::string> run_unguarded();
    StabilityDeps deps_;
    std::atomic<bool> running_{false};
};

}  // namespace od::network
