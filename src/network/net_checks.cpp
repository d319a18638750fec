#include "network/net_checks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "base/text.h"
#include "base/thread.h"
#include "commands/events.h"
#include "network/ethernet.h"
#include "network/mtu.h"
#include "platform/process_list.h"

namespace od::network {

// ---- Bufferbloat --------------------------------------------------------------------------------

BloatTest bloat_figures(float idle_ms, float loaded_ms, std::uint64_t first_total, std::uint64_t second_total,
                        double elapsed_seconds) {
    const double elapsed = std::max(elapsed_seconds, 1.0);
    const std::uint64_t bytes = second_total > first_total ? second_total - first_total : 0;
    const double rate = static_cast<double>(bytes) / elapsed;
    BloatTest result;
    result.idle_ms = idle_ms;
    result.loaded_ms = loaded_ms;
    result.delta_ms = loaded_ms - idle_ms;
    result.bloat = result.delta_ms > 30.0f;
    if (result.delta_ms > 30.0f && rate > 300000.0) {
        const double cap = std::round(0.92 * rate * (1.0 / 1024.0));
        result.suggested_cap_kbps = static_cast<std::uint32_t>(std::clamp(cap, 0.0, 4294967295.0));
    }
    result.down_rate_bps = rate >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(std::max(rate, 0.0));
    return result;
}

std::string bloat_file_address(const TestServer& server) { return server.origin() + "/20mb.test"; }

std::vector<std::string> bloat_load_arguments(const TestServer& server) {
    // "--" ends curl's options, so nothing of the address can ever be read as one; "-g" keeps
    // curl from reading "{a,b}" and "[1-9]" in it as lists of addresses to fetch one by one.
    return {"-s", "-m", "15", "-o", std::string(platform::kNullDevice), "-g", "--", bloat_file_address(server)};
}

namespace {

std::optional<float> read_latency(const json::Value& value) {
    if (value.is_number()) return static_cast<float>(value.number_as_f64());
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.as_string();
    if (text.starts_with('+')) text.remove_prefix(1);
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<float>(number);
}

}  // namespace

std::optional<float> latency_ping(const BloatDeps& deps, int samples) {
    double sum = 0;
    int count = 0;
    for (int i = 0; i < samples; ++i) {
        if (const auto output = deps.system->run_powershell(kLatencyScript)) {
            if (const auto sample = read_latency(*output)) {
                sum += *sample;
                ++count;
            }
        }
        deps.clock->sleep_for(deps.pause);
    }
    if (count == 0) return std::nullopt;
    return static_cast<float>(sum / count);
}

std::expected<BloatTest, std::string> run_bloat_test(const BloatDeps& deps, const TestServer& server) {
    const auto idle = latency_ping(deps, kIdleSamples);
    if (!idle) return std::unexpected(std::string(kPingUnavailable));

    const std::uint64_t first = deps.monitor->total_monitored_bytes().first;
    const auto start = deps.clock->now();

    platform::ProcessRequest load;
    load.program = platform::SystemTool{"curl"};
    load.args = bloat_load_arguments(server);
    load.out = platform::Output::discard;
    load.err = platform::Output::discard;
    load.time_limit = std::chrono::seconds(60);
    std::vector<JoinHandle<void>> loads;
    for (int i = 0; i < kLoadDownloads; ++i) {
        platform::ProcessRunner* processes = deps.processes;
        // A load that cannot start, or whose curl is missing or fails, only means less traffic.
        auto thread = spawn([processes, load] { (void)processes->run(load); });
        if (thread) loads.push_back(std::move(*thread));
    }

    const auto loaded = latency_ping(deps, kLoadedSamples);
    for (auto& thread : loads) (void)thread.join();
    if (!loaded) return std::unexpected(std::string(kPingUnavailableUnderLoad));

    const std::uint64_t second = deps.monitor->total_monitored_bytes().first;
    const double elapsed = std::chrono::duration<double>(deps.clock->now() - start).count();
    return bloat_figures(*idle, *loaded, first, second, elapsed);
}

// ---- Interfaces -----------------------------------------------------------------------------------

const std::string_view kInterfacesScript =
    "@(Get-NetIPInterface -AddressFamily IPv4 | Where-Object {$_.ConnectionState -eq 'Connected'} | "
    "Select-Object InterfaceAlias,NlMtu) | ConvertTo-Json -Compress";

namespace {

std::uint32_t read_mtu(const json::Value& row) {
    const json::Value* mtu = row.find("NlMtu");
    if (!mtu) return 0;
    std::int64_t value = 0;
    if (mtu->kind() == json::Kind::signed_integer) {
        value = mtu->as_i64();
    } else if (mtu->kind() == json::Kind::unsigned_integer) {
        if (mtu->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
        value = static_cast<std::int64_t>(mtu->as_u64());
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu);
}

}  // namespace

std::optional<std::pair<std::string, std::uint32_t>> parse_interface_row(const json::Value& row) {
    const json::Value* alias = row.find("InterfaceAlias");
    if (!alias || !alias->is_string()) return std::nullopt;
    return std::pair{alias->as_string(), read_mtu(row)};
}

std::expected<InterfaceList, std::string> read_interface_listing(const std::optional<json::Value>& output) {
    if (!output) return std::unexpected(std::string(kInterfacesUnreadable));
    InterfaceList list;
    if (output->is_object()) {
        // A lone interface still counts, with an empty alias when it has none.
        auto row = parse_interface_row(*output);
        list.push_back(row ? std::move(*row) : std::pair{std::string(), read_mtu(*output)});
        return list;
    }
    if (!output->is_array()) return std::unexpected(std::string(kInterfacesUnreadable));
    for (const auto& element : output->as_array()) {
        if (auto row = parse_interface_row(element)) list.push_back(std::move(*row));
    }
    return list;
}

namespace {

std::optional<std::string> first_line(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    return std::string(text::trim(line));
}

}  // namespace

std::optional<json::Value> read_host_interfaces(const std::filesystem::path& root) {
    std::set<std::string> with_ipv4;
    {
        std::ifstream in(root / "proc/net/route");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name;
            if (fields >> name) with_ipv4.insert(name);
        }
    }
    std::vector<std::pair<std::string, std::uint64_t>> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root / "sys/class/net", error)) {
        const std::string name = entry.path().filename().string();
        if (!with_ipv4.contains(name) || first_line(entry.path() / "operstate") != std::optional<std::string>("up")) {
            continue;
        }
        std::uint64_t mtu = 0;
        const auto text = first_line(entry.path() / "mtu");
        if (!text || std::from_chars(text->data(), text->data() + text->size(), mtu).ec != std::errc()) continue;
        found.emplace_back(name, mtu);
    }
    if (error) return std::nullopt;
    std::sort(found.begin(), found.end());
    json::Array rows;
    for (const auto& [name, mtu] : found) {
        json::Object row;
        row.insert_or_assign("InterfaceAlias", json::Value(name));
        row.insert_or_assign("NlMtu", json::Value(mtu));
        rows.push_back(json::Value(std::move(row)));
    }
    return json::Value(std::move(rows));
}

// ---- Residue audit --------------------------------------------------------------------------------

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::size_t path_start(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '%') return i;
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') return i;
        if (is_ascii_alpha(line[i]) && i + 2 < line.size() && line[i + 1] == ':' && line[i + 2] == '\\') return i;
    }
    return std::string_view::npos;
}

std::size_t last_dll_end(std::string_view line) {
    for (std::size_t i = line.size(); i >= 4; --i) {
        const std::string_view tail = line.substr(i - 4, 4);
        if (tail[0] == '.' && (tail[1] | 0x20) == 'd' && (tail[2] | 0x20) == 'l' && (tail[3] | 0x20) == 'l') return i;
    }
    return std::string_view::npos;
}

}  // namespace

std::vector<std::string> catalog_provider_paths(std::string_view listing) {
    std::vector<std::string> paths;
    std::size_t at = 0;
    while (at <= listing.size()) {
        const std::size_t end = listing.find('\n', at);
        const std::string_view line =
            listing.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? listing.size() + 1 : end + 1;

        const std::size_t start = path_start(line);
        const std::size_t stop = last_dll_end(line);
        if (start == std::string_view::npos || stop == std::string_view::npos || stop <= start) continue;
        std::string path = text::to_lower(line.substr(start, stop - start));
        while (!path.empty() && path.back() == ',') path.pop_back();
        while (!path.empty() && path.back() == '.') path.pop_back();
        if (path.size() < 4 || !path.ends_with(".dll") || path.find_first_of("\\/") == std::string::npos) continue;
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    }
    return paths;
}

std::vector<std::string> filter_foreign_providers(std::vector<std::string> paths) {
    std::erase_if(paths, [](const std::string& path) {
        const std::string lower = text::to_lower(path);
        return lower.find("%systemroot%") != std::string::npos || lower.find("windows\\") != std::string::npos ||
               lower.find("/windows/") != std::string::npos;
    });
    return paths;
}

ResidueAudit audit_network_residue(NetoptSystem& system) {
    ResidueAudit audit;
    const auto catalog = system.run_console({"netsh", "winsock", "show", "catalog"});
    audit.lsp_outside_system = filter_foreign_providers(catalog_provider_paths(catalog.text));
    audit.proxy_enabled =
        system.get_registry_dword(kInternetSettingsKey, "ProxyEnable") == std::optional<std::uint32_t>(1);
    audit.proxy_server = system.read_registry_joined_text(kInternetSettingsKey, "ProxyServer").value_or("");
    return audit;
}

// ---- What the test commands run -----------------------------------------------------------------

namespace {

std::expected<TestServer, std::string> server_setting(commands::AppHandle& app, std::string_view key) {
    const auto folder = app.app_data_dir();
    if (!folder) return std::unexpected(std::string(kServerNotSet));
    return read_test_server(*folder, key);
}

}  // namespace

std::expected<BloatTest, std::string> netopt_bloat_test(const NetTestServices& services, commands::AppHandle& app) {
    auto server = server_setting(app, kBloatServerKey);
    if (!server) return std::unexpected(server.error());
    BloatDeps deps;
    deps.system = &services.tuning->system();
    deps.processes = services.processes.get();
    deps.monitor = &services.tuning->monitor();
    deps.clock = services.clock.get();
    return run_bloat_test(deps, *server);
}

std::expected<InterfaceList, std::string> netopt_interfaces(const NetTestServices& services) {
    return read_interface_listing(services.interfaces ? services.interfaces()
                                                      : services.tuning->system().run_powershell(kInterfacesScript));
}

std::expected<SpeedTestResult, std::string> run_speed_test(SpeedTest& speed, commands::AppHandle& app) {
    auto origin = server_setting(app, kSpeedTestOriginKey);
    if (!origin) return std::unexpected(origin.error());
    return speed.run(*origin, [&app](const SpeedProgress& progress) {
        (void)commands::emit(app, commands::events::speed_progress, progress);
    });
}

}  // namespace od::network
