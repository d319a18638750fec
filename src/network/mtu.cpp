#include "network/mtu.h"

#include "base/text.h"

namespace od::network {

const std::string_view kMtuRouteScript =
    "$ErrorActionPreference='Stop'; "
    "$r=@(Find-NetRoute -RemoteIPAddress '1.1.1.1' -ErrorAction Stop); "
    "$a=$r | Where-Object { $_.IPAddress -and $_.IPAddress -ne '127.0.0.1' } | Select-Object -First 1; "
    "$p=$r | Where-Object { $_.DestinationPrefix } | Select-Object -First 1; "
    "if (-not $a -or -not $p) { throw 'no route' }; "
    "$i=Get-NetIPInterface -AddressFamily IPv4 -InterfaceIndex $a.InterfaceIndex -ErrorAction Stop; "
    "$n=Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceIndex -eq $i.InterfaceIndex } | "
    "Select-Object -First 1; "
    "if (-not $n -or $i.NlMtu -lt 576 -or $i.NlMtu -gt 9000) { throw 'unsafe route' }; "
    "[pscustomobject]@{index=[uint32]$i.InterfaceIndex; alias=[string]$i.InterfaceAlias; "
    "guid=[string]$n.InterfaceGuid; source=[string]$a.IPAddress; next_hop=[string]$p.NextHop; "
    "prefix=[string]$p.DestinationPrefix; mtu=[uint32]$i.NlMtu} | ConvertTo-Json -Compress";

namespace {

std::string adapter_line(std::uint32_t index) {
    return "$n=Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceIndex -eq " + std::to_string(index) +
           " } | Select-Object -First 1; ";
}

}  // namespace

std::string mtu_guid_script(std::uint32_t index) {
    return "$ErrorActionPreference='Stop'; " + adapter_line(index) +
           "[string]$n.InterfaceGuid | ConvertTo-Json -Compress";
}

std::string mtu_check_script(std::uint32_t index) {
    return "$ErrorActionPreference='Stop'; " + adapter_line(index) +
           "$i=Get-NetIPInterface -AddressFamily IPv4 -InterfaceIndex " + std::to_string(index) +
           " -ErrorAction Stop; [pscustomobject]@{guid=[string]$n.InterfaceGuid; mtu=[uint32]$i.NlMtu} | "
           "ConvertTo-Json -Compress";
}

bool is_dotted_quad(std::string_view text) {
    int octets = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = text.find('.', at);
        const std::string_view part =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++octets;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return octets == 4;
}

std::expected<MtuRoute, std::string> MtuService::find_mtu_route() {
    const auto output = tuning_->system().run_powershell(kMtuRouteScript);
    if (!output) return std::unexpected(std::string(kRouteUnknown));
    auto route = json::from_value<MtuRoute>(*output);
    if (!route) return std::unexpected(std::move(route.error()));
    if (!is_dotted_quad(route->source)) return std::unexpected(std::string(kInvalidSource));
    if (route->index == 0 || route->guid.empty() || route->source.starts_with("127.") || route->mtu < 576 ||
        route->mtu > 9000) {
        return std::unexpected(std::string(kRouteUnsafe));
    }
    return *route;
}

bool MtuService::mtu_ping(std::string_view source, std::uint32_t payload) {
    return tuning_->system()
        .run_console({"ping", "-4", "-S", std::string(source), "-n", "2", "-w", "1500", "-f", "-l",
                      std::to_string(payload), std::string(kMtuTestAddress)})
        .ok;
}

std::expected<void, std::string> MtuService::run_netsh_mtu(std::uint32_t index, std::uint32_t mtu) {
    const auto out =
        tuning_->system().run_console({"netsh", "interface", "ipv4", "set", "subinterface", std::to_string(index),
                                       "mtu=" + std::to_string(mtu), "store=persistent"});
    if (out.ok) return {};
    return std::unexpected(std::string(kNetshRejected) + std::string(text::trim(out.text)));
}

std::optional<StoredMtuProbe> MtuService::take_stored() {
    auto slot = slot_.lock_ignoring_poison();
    return std::exchange(*slot, std::nullopt);
}

bool MtuService::has_stored_probe() { return slot_.lock_ignoring_poison()->has_value(); }

std::expected<MtuProbe, std::string> MtuService::netopt_mtu_probe() {
    auto held = tuning_->lock_tuning();
    if (!held) return std::unexpected(held.error());
    take_stored();

    auto route = find_mtu_route();
    if (!route) return std::unexpected(route.error());
    const std::string source = route->source;

    if (!mtu_ping(source, kMtuLowestPayload)) return std::unexpected(std::string(kIcmpBlocked));
    std::uint32_t best = kMtuHighestPayload;
    if (!mtu_ping(source, kMtuHighestPayload)) {
        std::uint32_t passing = kMtuLowestPayload;
        std::uint32_t failing = kMtuHighestPayload;
        while (passing + 1 < failing) {
            const std::uint32_t middle = (passing + failing) / 2;
            if (mtu_ping(source, middle)) {
                passing = middle;
            } else {
                failing = middle;
            }
        }
        best = passing;
    }
    if (!mtu_ping(source, best)) return std::unexpected(std::string(kMtuInconsistent));
    if (best < kMtuHighestPayload && mtu_ping(source, best + 1)) return std::unexpected(std::string(kMtuInconsistent));

    auto again = find_mtu_route();
    if (!again) return std::unexpected(again.error());
    if (!same_mtu_route(*again, *route)) return std::unexpected(std::string(kRouteChangedDuringProbe));

    const std::uint64_t number = counter_.fetch_add(1);
    MtuProbe probe;
    probe.max_payload = best;
    probe.max_mtu = best + kMtuHeaderOverhead;
    probe.current_mtu = route->mtu;
    probe.suggestion = route->mtu > probe.max_mtu ? "lower" : "fine";
    probe.iface = route->alias;
    probe.probe_token = std::to_string(pid_) + "-" + std::to_string(number);

    *slot_.lock_ignoring_poison() = StoredMtuProbe{*route, probe.probe_token, clock_->now(), probe.max_mtu};
    return probe;
}

std::expected<void, std::string> MtuService::netopt_set_mtu(const std::string& iface, std::uint32_t mtu,
                                                            const std::string& probe_token) {
    if (!tuning_->is_admin()) return std::unexpected(std::string(kAdminRequired));
    auto held = tuning_->lock_tuning();
    if (!held) return std::unexpected(held.error());
    const auto stored = take_stored();
    if (!stored) return std::unexpected(std::string(kNoFreshProbe));

    auto before = find_mtu_route();
    if (!before) return std::unexpected(before.error());
    if (clock_->now() - stored->taken_at > kMtuProbeLifetime || probe_token != stored->probe_token ||
        iface != stored->route.alias || mtu != stored->max_mtu) {
        return std::unexpected(std::string(kProbeExpired));
    }
    if (!same_mtu_route(*before, stored->route)) return std::unexpected(std::string(kRouteChangedBeforeApply));
    if (mtu < 576 || mtu > 1500 || mtu >= before->mtu) return std::unexpected(std::string(kNoReduction));

    if (auto applied = run_netsh_mtu(before->index, mtu); !applied) return applied;

    const auto after = find_mtu_route();
    if (after && after->index == before->index && after->alias == before->alias && after->guid == before->guid &&
        after->source == before->source && after->next_hop == before->next_hop && after->prefix == before->prefix &&
        after->mtu == mtu) {
        return {};
    }
    return restore_after_unconfirmed(*before);
}

std::expected<void, std::string> MtuService::restore_after_unconfirmed(const MtuRoute& before) {
    const auto unrestored = std::unexpected(std::string(kMtuUnrestored));
    // Only the same adapter may get its old value back: the index may name another one by now.
    const auto guid = tuning_->system().run_powershell(mtu_guid_script(before.index));
    if (!guid || !guid->is_string() || guid->as_string() != before.guid) return unrestored;
    if (!run_netsh_mtu(before.index, before.mtu)) return unrestored;
    const auto check = tuning_->system().run_powershell(mtu_check_script(before.index));
    if (!check || !check->is_object()) return unrestored;
    const json::Value* check_guid = check->find("guid");
    const json::Value* check_mtu = check->find("mtu");
    const bool guid_ok = check_guid && check_guid->is_string() && check_guid->as_string() == before.guid;
    bool mtu_ok = false;
    if (check_mtu && check_mtu->kind() == json::Kind::unsigned_integer) mtu_ok = check_mtu->as_u64() == before.mtu;
    if (check_mtu && check_mtu->kind() == json::Kind::signed_integer) {
        mtu_ok = check_mtu->as_i64() >= 0 && static_cast<std::uint64_t>(check_mtu->as_i64()) == before.mtu;
    }
    if (!guid_ok || !mtu_ok) return unrestored;
    return std::unexpected(std::string(kMtuRestored));
}

}  // namespace od::network
