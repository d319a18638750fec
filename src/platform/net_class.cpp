#include "platform/net_class.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace od::platform::net_class {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> first_line(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool in_virtual_tree(const fs::path& entry) {
    std::error_code ec;
    if (fs::is_symlink(entry, ec)) {
        const std::string target = fs::read_symlink(entry, ec).generic_string();
        if (!ec && target.find("devices/virtual/") != std::string::npos) return true;
    }
    return !fs::exists(entry / "device", ec);
}

}  // namespace

std::vector<Interface> read_interfaces(const fs::path& root) {
    std::vector<Interface> found;
    std::error_code ec;
    const fs::path folder = root / "sys/class/net";
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        Interface i;
        i.name = entry.filename().string();
        std::error_code link_ec;
        const fs::path driver = fs::read_symlink(entry / "device/driver", link_ec);
        if (!link_ec) i.driver = driver.filename().string();
        if (auto v = first_line(entry / "ifindex")) i.ifindex = number<std::uint32_t>(*v).value_or(0);
        if (auto v = first_line(entry / "flags")) i.admin_up = (number<std::uint32_t>(*v, 16).value_or(0) & 0x1) != 0;
        if (auto v = first_line(entry / "carrier")) {
            if (*v == "1") i.carrier = true;
            if (*v == "0") i.carrier = false;
        }
        i.operstate = first_line(entry / "operstate").value_or("");
        if (auto v = first_line(entry / "type")) i.type = number<std::uint32_t>(*v).value_or(0);
        std::error_code w_ec;
        i.wireless = fs::exists(entry / "wireless", w_ec) || fs::exists(entry / "phy80211", w_ec);
        i.is_virtual = in_virtual_tree(entry);
        if (auto v = first_line(entry / "speed")) i.speed_mbps = number<std::uint64_t>(*v);
        found.push_back(std::move(i));
    }
    std::sort(found.begin(), found.end(), [](const Interface& a, const Interface& b) { return a.name < b.name; });
    return found;
}

std::vector<Ipv4DefaultRoute> read_ipv4_default_routes(const fs::path& root) {
    std::vector<Ipv4DefaultRoute> routes;
    std::ifstream in(root / "proc/net/route");
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, destination, gateway, flags, refcnt, use, metric, mask;
        if (!(words >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        const auto dest = number<std::uint32_t>(destination, 16);
        const auto gw = number<std::uint32_t>(gateway, 16);
        const auto fl = number<std::uint32_t>(flags, 16);
        const auto mk = number<std::uint32_t>(mask, 16);
        const auto mt = number<std::uint32_t>(metric);
        if (!dest || !gw || !fl || !mk || !mt || *dest != 0 || *mk != 0 || (*fl & 0x1) == 0) continue;
        // The table prints the address as the 32-bit number in the host's (little-endian) order.
        const std::uint32_t a = *gw;
        const std::string text = std::to_string(a & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) + "." +
                                 std::to_string((a >> 16) & 0xFF) + "." + std::to_string(a >> 24);
        routes.push_back({name, text, *mt});
    }
    return routes;
}

std::vector<std::string> read_ipv6_default_route_interfaces(const fs::path& root) {
    std::vector<std::string> names;
    std::ifstream in(root / "proc/net/ipv6_route");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string dest, dest_len, src, src_len, next_hop, metric, refcnt, use, flags, name;
        if (!(words >> dest >> dest_len >> src >> src_len >> next_hop >> metric >> refcnt >> use >> flags >> name))
            continue;
        if (dest != std::string(32, '0') || dest_len != "00" || name == "lo") continue;
        const auto fl = number<std::uint32_t>(flags, 16);
        // Skip the kernel's "unreachable" placeholder routes (RTF_REJECT).
        if (!fl || (*fl & 0x0200) != 0) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

std::string ipv4_gateway_of(const std::vector<Ipv4DefaultRoute>& routes, const std::string& interface) {
    const Ipv4DefaultRoute* best = nullptr;
    for (const auto& r : routes) {
        if (r.interface != interface || r.gateway == "0.0.0.0") continue;
        if (best == nullptr || r.metric < best->metric) best = &r;
    }
    return best ? best->gateway : std::string();
}

}  // namespace od::platform::net_class
