#pragma once
// The MTU probe and change: the largest IPv4 packet that reaches the test address unfragmented on
// the route Windows uses, measured with ping's don't-fragment echoes, and the one change it
// authorises, lowering that interface's MTU to it (netsh), read back and put back when Windows
// does not confirm it.
//
//   netopt_mtu_probe {}                     sync  MtuProbe
//   netopt_set_mtu {iface, mtu, probeToken} sync  null
//
// A successful probe leaves one record in the stored-probe slot (emptied when a probe starts,
// taken out by the first change request whatever its outcome) and hands the page its token; a
// change is accepted for 120 s on the injected clock, exactly 120 included. Both hold the tuning
// lock for their whole run. On Linux neither ping, netsh nor the route script is available, so
// the probe ends with the route text and changes nothing.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poison_mutex.h"
#include "network/netopt.h"
#include "platform/clock.h"
#include "records/record.h"

namespace od::network {

inline constexpr std::string_view kMtuTestAddress = "1.1.1.1";
inline constexpr std::uint32_t kMtuLowestPayload = 1200;
inline constexpr std::uint32_t kMtuHighestPayload = 1472;
inline constexpr std::uint32_t kMtuHeaderOverhead = 28;
inline constexpr std::chrono::seconds kMtuProbeLifetime{120};

inline constexpr std::string_view kRouteUnknown = "Could not identify the network route for the MTU test";
inline constexpr std::string_view kInvalidSource = "Invalid MTU source address";
inline constexpr std::string_view kRouteUnsafe = "The selected route cannot be safely tuned";
inline constexpr std::string_view kIcmpBlocked = "ICMP appears blocked \u2014 MTU probe unavailable";
inline constexpr std::string_view kMtuInconsistent = "MTU results were inconsistent. Retry on a stable connection.";
inline constexpr std::string_view kRouteChangedDuringProbe =
    "The network route changed during the test. Run the MTU test again.";
inline constexpr std::string_view kNoFreshProbe = "Run a fresh MTU test before applying a change";
inline constexpr std::string_view kProbeExpired =
    "This MTU result expired or does not match the request. Run the test again.";
inline constexpr std::string_view kRouteChangedBeforeApply =
    "The network route or MTU changed. Run the MTU test again before applying.";
inline constexpr std::string_view kNoReduction = "No measured MTU reduction is available";
inline constexpr std::string_view kNetshRejected = "Windows rejected the MTU change: ";
inline constexpr std::string_view kMtuRestored =
    "The route changed or Windows did not confirm the MTU. The original interface MTU was restored; run the test "
    "again.";
inline constexpr std::string_view kMtuUnrestored =
    "The MTU could not be verified or restored. Review this interface in Windows before retrying.";

struct MtuRoute {
    std::uint32_t index = 0;
    std::string alias;
    std::string guid;
    std::string source;
    std::string next_hop;
    std::string prefix;
    std::uint32_t mtu = 0;
    friend bool operator==(const MtuRoute&, const MtuRoute&) = default;
};
constexpr auto describe(json::tag<MtuRoute>) {
    using json::field;
    return json::record<MtuRoute>("MtuRoute", field("index", &MtuRoute::index), field("alias", &MtuRoute::alias),
                                  field("guid", &MtuRoute::guid), field("source", &MtuRoute::source),
                                  field("next_hop", &MtuRoute::next_hop), field("prefix", &MtuRoute::prefix),
                                  field("mtu", &MtuRoute::mtu));
}
inline bool same_mtu_route(const MtuRoute& a, const MtuRoute& b) { return a == b; }

struct MtuProbe {
    std::uint32_t max_payload = 0;
    std::uint32_t max_mtu = 0;
    std::uint32_t current_mtu = 0;
    std::string suggestion;
    std::string iface;
    std::string probe_token;
    friend bool operator==(const MtuProbe&, const MtuProbe&) = default;
};
constexpr auto describe(json::tag<MtuProbe>) {
    using json::field;
    return json::record<MtuProbe>("MtuProbe", field("max_payload", &MtuProbe::max_payload),
                                  field("max_mtu", &MtuProbe::max_mtu), field("current_mtu", &MtuProbe::current_mtu),
                                  field("suggestion", &MtuProbe::suggestion), field("iface", &MtuProbe::iface),
                                  field("probe_token", &MtuProbe::probe_token));
}

struct StoredMtuProbe {
    MtuRoute route;
    std::string probe_token;
    platform::Clock::Monotonic taken_at;
    std::uint32_t max_mtu = 0;
};

// The route script, the adapter GUID script and the restore check script (index in decimal).
extern const std::string_view kMtuRouteScript;
std::string mtu_guid_script(std::uint32_t index);
std::string mtu_check_script(std::uint32_t index);

// Four decimal octets, each 0 to 255 without leading zeros.
bool is_dotted_quad(std::string_view text);

class MtuService {
public:
    MtuService(std::shared_ptr<NetworkTuning> tuning, std::shared_ptr<platform::Clock> clock, std::uint32_t pid)
        : tuning_(std::move(tuning)), clock_(std::move(clock)), pid_(pid) {}

    std::expected<MtuRoute, std::string> find_mtu_route();
    bool mtu_ping(std::string_view source, std::uint32_t payload);
    std::expected<void, std::string> run_netsh_mtu(std::uint32_t index, std::uint32_t mtu);

    std::expected<MtuProbe, std::string> netopt_mtu_probe();
    std::expected<void, std::string> netopt_set_mtu(const std::string& iface, std::uint32_t mtu,
                                                    const std::string& probe_token);

    bool has_stored_probe();

private:
    std::optional<StoredMtuProbe> take_stored();
    std::expected<void, std::string> restore_after_unconfirmed(const MtuRoute& before);

    std::shared_ptr<NetworkTuning> tuning_;
    std::shared_ptr<platform::Clock> clock_;
    std::uint32_t pid_;
    PoisonMutex<std::optional<StoredMtuProbe>> slot_;
    std::atomic<std::uint64_t> counter_{0};
};

}  // namespace od::network
