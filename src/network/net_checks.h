#pragma once
// The network tests that run on the command thread or a blocking job: the bufferbloat test, the
// interface list and the residue audit, and what every network test command (these, the MTU
// probe and change, and the speed test) runs; network_commands.h registers them.
//
//   netopt_bloat_test {}     sync  BloatTest       (server: "bloatServer" in network.json)
//   netopt_interfaces {}     sync  [[alias, mtu], ...]
//   netopt_residue_audit {}  job   ResidueAudit
//
// The bufferbloat test loads the line with three curl downloads of <server>/20mb.test while it
// samples the latency to 1.1.1.1 through PowerShell, and reads the received bytes from the
// network monitor. None of these take the tuning lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/app_handle.h"
#include "network/monitor_port.h"
#include "network/netopt.h"
#include "network/test_servers.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "records/record.h"

namespace od::network {

class MtuService;
class SpeedTest;
struct SpeedTestResult;

// ---- Bufferbloat --------------------------------------------------------------------------------

struct BloatTest {
    float idle_ms = 0;
    float loaded_ms = 0;
    float delta_ms = 0;
    bool bloat = false;
    std::uint64_t down_rate_bps = 0;
    std::optional<std::uint32_t> suggested_cap_kbps;
    friend bool operator==(const BloatTest&, const BloatTest&) = default;
};
constexpr auto describe(json::tag<BloatTest>) {
    using json::field;
    return json::record<BloatTest>("BloatTest", field("idle_ms", &BloatTest::idle_ms),
                                   field("loaded_ms", &BloatTest::loaded_ms), field("delta_ms", &BloatTest::delta_ms),
                                   field("bloat", &BloatTest::bloat), field("down_rate_bps", &BloatTest::down_rate_bps),
                                   field("suggested_cap_kbps", &BloatTest::suggested_cap_kbps));
}

inline constexpr std::string_view kPingUnavailable = "ping unavailable (ICMP blocked?)";
inline constexpr std::string_view kPingUnavailableUnderLoad = "ping unavailable during load";
inline constexpr std::string_view kLatencyScript =
    "(Test-Connection -ComputerName 1.1.1.1 -Count 1 | Select-Object -First 1).ResponseTime | ConvertTo-Json -Compress";
inline constexpr int kIdleSamples = 5;
inline constexpr int kLoadedSamples = 20;
inline constexpr int kLoadDownloads = 3;

// The figures from the two latencies, the two received totals and the seconds between them.
BloatTest bloat_figures(float idle_ms, float loaded_ms, std::uint64_t first_total, std::uint64_t second_total,
                        double elapsed_seconds);

// "<origin>/20mb.test".
std::string bloat_file_address(const TestServer& server);
// curl's arguments for one load: silent, at most 15 s, body to the null device, address last.
std::vector<std::string> bloat_load_arguments(const TestServer& server);

struct BloatDeps {
    NetoptSystem* system = nullptr;                // PowerShell for the latency samples
    platform::ProcessRunner* processes = nullptr;  // curl for the loads
    MonitorPort* monitor = nullptr;
    platform::Clock* clock = nullptr;
    std::chrono::milliseconds pause{250};
};

// One sample series: the mean of the samples that came back, or nothing.
std::optional<float> latency_ping(const BloatDeps& deps, int samples);
std::expected<BloatTest, std::string> run_bloat_test(const BloatDeps& deps, const TestServer& server);

// ---- Interfaces and residue ---------------------------------------------------------------------

using InterfaceList = std::vector<std::pair<std::string, std::uint32_t>>;
inline constexpr std::string_view kInterfacesUnreadable = "Could not read network interfaces";
extern const std::string_view kInterfacesScript;

// One listing object as (alias, MTU); nothing without a text alias.
std::optional<std::pair<std::string, std::uint32_t>> parse_interface_row(const json::Value& row);
// The listing's output: one object (always one pair) or an array (pairs of the rows with an alias).
std::expected<InterfaceList, std::string> read_interface_listing(const std::optional<json::Value>& output);
// The Linux stand-in for the listing script, from the host under `root`: the up interfaces with
// an IPv4 route, by name, as [{InterfaceAlias, NlMtu}, ...].
std::optional<json::Value> read_host_interfaces(const std::filesystem::path& root);
// This system's: empty on Windows (the listing script), the stand-in over this machine on Linux.
std::function<std::optional<json::Value>()> system_interface_listing();

struct ResidueAudit {
    std::vector<std::string> lsp_outside_system;
    bool proxy_enabled = false;
    std::string proxy_server;
    friend bool operator==(const ResidueAudit&, const ResidueAudit&) = default;
};
constexpr auto describe(json::tag<ResidueAudit>) {
    using json::field;
    return json::record<ResidueAudit>("ResidueAudit", field("lsp_outside_system", &ResidueAudit::lsp_outside_system),
                                      field("proxy_enabled", &ResidueAudit::proxy_enabled),
                                      field("proxy_server", &ResidueAudit::proxy_server));
}

inline constexpr std::string_view kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The provider paths a Winsock catalog listing names, lower-cased, first appearance only: per line
// the text from the first path start (drive letter and ":\", "%" or "\\") to the end of the last
// ".dll", so paths with blanks stay whole.
std::vector<std::string> catalog_provider_paths(std::string_view listing);
// The paths outside the Windows folder, in order.
std::vector<std::string> filter_foreign_providers(std::vector<std::string> paths);
ResidueAudit audit_network_residue(NetoptSystem& system);

// ---- What the test commands run -----------------------------------------------------------------

struct NetTestServices {
    std::shared_ptr<NetworkTuning> tuning;
    std::shared_ptr<MtuService> mtu;
    std::shared_ptr<SpeedTest> speed;
    std::shared_ptr<platform::ProcessRunner> processes;  // curl for the bufferbloat loads
    std::shared_ptr<platform::Clock> clock;
    std::function<std::optional<json::Value>()> interfaces;  // empty: kInterfacesScript through run_powershell
};

// The bufferbloat test against the server the app's settings name (kServerNotSet without one).
std::expected<BloatTest, std::string> netopt_bloat_test(const NetTestServices& services, commands::AppHandle& app);
// The interface listing from the stand-in when there is one, else from kInterfacesScript.
std::expected<InterfaceList, std::string> netopt_interfaces(const NetTestServices& services);
// The speed test against the origin the app's settings name, its progress sent to the app as
// "speed-progress" events.
std::expected<SpeedTestResult, std::string> run_speed_test(SpeedTest& speed, commands::AppHandle& app);

}  // namespace od::network
