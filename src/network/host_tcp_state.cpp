#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "base/text.h"
#include "network/netopt.h"

namespace od::network {
namespace {

std::optional<std::string> read_trimmed(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string first;
    std::getline(in, first);
    const std::string_view trimmed = text::trim(first);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Interfaces with an IPv4 route: the first column of proc/net/route after its header line.
std::set<std::string> ipv4_interfaces(const std::filesystem::path& root) {
    std::set<std::string> names;
    std::ifstream in(root / "proc/net/route");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        if (fields >> name) names.insert(name);
    }
    return names;
}

}  // namespace

std::optional<json::Value> read_host_tcp_state(const std::filesystem::path& root) {
    json::Object state;
    const std::filesystem::path ipv4 = root / "proc/sys/net/ipv4";
    if (auto moderate = read_trimmed(ipv4 / "tcp_moderate_rcvbuf")) {
        if (*moderate == "1") state.insert_or_assign("autotuning", json::Value("Normal"));
        if (*moderate == "0") state.insert_or_assign("autotuning", json::Value("Disabled"));
    }
    if (auto ecn = read_trimmed(ipv4 / "tcp_ecn")) {
        if (*ecn == "0") state.insert_or_assign("ecn", json::Value("Disabled"));
        if (*ecn == "1") state.insert_or_assign("ecn", json::Value("Enabled"));
        if (*ecn == "2") state.insert_or_assign("ecn", json::Value("Default"));
    }
    if (auto congestion = read_trimmed(ipv4 / "tcp_congestion_control")) {
        state.insert_or_assign("congestion", json::Value(*congestion));
    }

    std::optional<std::uint64_t> largest;
    const std::set<std::string> with_ipv4 = ipv4_interfaces(root);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root / "sys/class/net", error)) {
        const std::string name = entry.path().filename().string();
        if (!with_ipv4.contains(name) || read_trimmed(entry.path() / "operstate") != std::optional<std::string>("up")) {
            continue;
        }
        auto mtu_text = read_trimmed(entry.path() / "mtu");
        if (!mtu_text) continue;
        std::uint64_t mtu = 0;
        try {
            mtu = std::stoull(*mtu_text);
        } catch (...) {
            continue;
        }
        if (mtu < 576 || mtu > 9000) continue;
        if (!largest || mtu > *largest) largest = mtu;
    }
    state.insert_or_assign("mtu", largest ? json::Value(*largest) : json::Value(nullptr));
    return json::Value(std::move(state));
}

}  // namespace od::network
