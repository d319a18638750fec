#include "platform/linux/wmi_linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "base/smbios.h"
#include "base/text.h"

namespace od::platform::wmi {
namespace {

namespace fs = std::filesystem;

// WQL that is not "SELECT <properties> FROM <class> [WHERE ...]".
constexpr std::uint32_t kInvalidQuery = 0x80041017;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return content;
}

// A one-line sysfs attribute without its line end; nothing when the file is missing.
std::optional<std::string> read_attribute(const fs::path& path) {
    auto content = read_file(path);
    if (!content) return std::nullopt;
    while (!content->empty() && (content->back() == '\n' || content->back() == '\r')) content->pop_back();
    return text::utf8_lossy(*content);
}

template <class Number>
std::optional<Number> parse_number(std::string_view s, int base = 10) {
    s = text::trim(s);
    Number value{};
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (error != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// SMBIOS leaves a string out with string number 0, which the kernel shows as an empty file;
// WMI shows such a property as null.
Value text_or_null(std::optional<std::string> s) { return s && !s->empty() ? text(std::move(*s)) : null_value(); }

// "YYYYMMDDHHMMSS.000000+000", the CIM date-time form in UTC.
std::string cim_datetime(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                         unsigned second = 0) {
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d%02u%02u%02u%02u%02u.000000+000", year, month, day, hour, minute, second);
    return buffer;
}

// The firmware's "MM/DD/YYYY" release date. Other forms give nothing rather than a wrong date.
std::optional<std::string> cim_date_from_bios(std::string_view date) {
    date = text::trim(date);
    if (date.size() != 10 || date[2] != '/' || date[5] != '/') return std::nullopt;
    const auto month = parse_number<unsigned>(date.substr(0, 2));
    const auto day = parse_number<unsigned>(date.substr(3, 2));
    const auto year = parse_number<int>(date.substr(6, 4));
    if (!month || !day || !year || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    return cim_datetime(*year, *month, *day);
}

using Properties = std::vector<std::pair<std::string, Value>>;

class PropertyRow final : public Row {
public:
    explicit PropertyRow(Properties properties) : properties_(std::move(properties)) {}

    std::expected<Value, std::string> get(std::string_view property) const override {
        for (const auto& [name, value] : properties_) {
            if (same_name(name, property)) return value;
        }
        return std::unexpected(hresult_text(kNotFound));
    }

private:
    Properties properties_;
};

class ListedRows final : public RowStream {
public:
    explicit ListedRows(std::vector<Properties> rows) : rows_(std::move(rows)) {}

    std::expected<std::optional<std::unique_ptr<Row>>, std::string> next() override {
        if (next_ == rows_.size()) return std::optional<std::unique_ptr<Row>>{};
        return std::optional<std::unique_ptr<Row>>{std::make_unique<PropertyRow>(std::move(rows_[next_++]))};
    }

private:
    std::vector<Properties> rows_;
    std::size_t next_ = 0;
};

// ---- What the host says ---------------------------------------------------------------------

class Host {
public:
    Host(fs::path root, InterfaceLister interfaces) : root_(std::move(root)), interfaces_(std::move(interfaces)) {}

    std::vector<Properties> bios() const {
        const fs::path id = root_ / "sys/class/dmi/id";
        if (!fs::is_directory(id)) return {};
        const auto version = read_attribute(id / "bios_version");
        const auto date = read_attribute(id / "bios_date");
        // The firmware has no name of its own apart from the version string.
        return {{{"Manufacturer", text_or_null(read_attribute(id / "bios_vendor"))},
                 {"Name", text_or_null(version)},
                 {"ReleaseDate", text_or_null(date ? cim_date_from_bios(*date) : std::nullopt)},
                 {"SMBIOSBIOSVersion", text_or_null(version)}}};
    }

    std::vector<Properties> base_board() const {
        const fs::path id = root_ / "sys/class/dmi/id";
        if (!fs::is_directory(id)) return {};
        return {{{"Manufacturer", text_or_null(read_attribute(id / "board_vendor"))},
                 {"Product", text_or_null(read_attribute(id / "board_name"))},
                 {"Version", text_or_null(read_attribute(id / "board_version"))},
                 {"SerialNumber", text_or_null(read_attribute(id / "board_serial"))}}};
    }

    std::vector<Properties> physical_memory() const {
        std::vector<Properties> rows;
        const std::string table = smbios_table();
        for (const smbios::Structure& s : smbios::structures(as_bytes(table))) {
            if (s.type != 17) continue;
            const auto module = smbios::memory_module(s);
            if (!module) continue;
            rows.push_back({{"Attributes", optional_u32(s.byte_at(0x1B), 0x0F)},
                            {"BankLabel", text_or_null(s.string_at(0x11))},
                            {"Capacity", u64_text(std::to_string(module->capacity_bytes))},
                            {"ConfiguredClockSpeed", optional_u32(s.word_at(0x20))},
                            {"DataWidth", width(s.word_at(0x0A))},
                            {"DeviceLocator", text_or_null(module->slot)},
                            {"Manufacturer", text_or_null(module->manufacturer)},
                            {"PartNumber", text_or_null(module->part_number)},
                            {"SerialNumber", text_or_null(s.string_at(0x18))},
                            {"SMBIOSMemoryType", optional_u32(s.byte_at(0x12))},
                            {"Speed", optional_u32(s.word_at(0x15))},
                            {"TotalWidth", width(s.word_at(0x08))}});
        }
        return rows;
    }

    std::vector<Properties> processors() const {
        const std::string table = smbios_table();
        const auto all = smbios::structures(as_bytes(table));
        std::map<std::uint16_t, std::uint32_t> cache_kib;  // by the cache structure's handle
        for (const smbios::Structure& s : all) {
            if (s.type != 7) continue;
            const auto handle = s.word_at(2);
            const auto installed = s.word_at(0x09);
            if (!handle || !installed) continue;
            std::uint64_t kib = (*installed & 0x8000) != 0 ? (*installed & 0x7FFFull) * 64 : *installed & 0x7FFFull;
            // Caches of 2 GiB and more give 0xFFFF here and their size in the 32-bit field.
            if (*installed == 0xFFFF) {
                const auto installed2 = s.dword_at(0x17);
                if (!installed2) continue;
                kib =
                    (*installed2 & 0x80000000u) != 0 ? (*installed2 & 0x7FFFFFFFull) * 64 : *installed2 & 0x7FFFFFFFull;
            }
            cache_kib[*handle] = static_cast<std::uint32_t>(std::min<std::uint64_t>(kib, 0xFFFFFFFFu));
        }
        auto cache = [&](std::optional<std::uint16_t> handle) {
            if (!handle) return null_value();
            const auto it = cache_kib.find(*handle);
            return it == cache_kib.end() ? null_value() : u32(it->second);
        };

        std::vector<Properties> rows;
        for (const smbios::Structure& s : all) {
            if (s.type != 4) continue;
            const auto status = s.byte_at(0x18);
            if (!status || (*status & 0x40) == 0) continue;  // an empty socket is no processor
            rows.push_back({{"L2CacheSize", cache(s.word_at(0x1C))},
                            {"L3CacheSize", cache(s.word_at(0x1E))},
                            {"Manufacturer", text_or_null(s.string_at(0x07))},
                            {"MaxClockSpeed", optional_u32(s.word_at(0x14))},
                            {"SocketDesignation", text_or_null(s.string_at(0x04))}});
        }
        return rows;
    }

    // Millidegrees Celsius become tenths of a kelvin as (m + 273150) / 100 rounded half up. The
    // ACPI driver made m from tenths of a kelvin as (t - 2732) * 100, so this gives its t back.
    std::vector<Properties> thermal_zones() const {
        std::vector<std::pair<unsigned, fs::path>> zones;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root_ / "sys/class/thermal", ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("thermal_zone")) continue;
            if (const auto n = parse_number<unsigned>(std::string_view(name).substr(12))) zones.emplace_back(*n, entry);
        }
        std::sort(zones.begin(), zones.end());
        std::vector<Properties> rows;
        for (const auto& [n, zone] : zones) {
            const auto temp = read_attribute(zone / "temp");
            const auto milli = temp ? parse_number<std::int64_t>(*temp) : std::nullopt;
            if (!milli || *milli < -273200) continue;  // unreadable, or below absolute zero
            const std::int64_t tenths = (*milli + 273200) / 100;
            if (tenths > 0xFFFFFFFF) continue;
            rows.push_back({{"CurrentTemperature", u32(static_cast<std::uint32_t>(tenths))},
                            {"InstanceName", text(zone.filename().string())},
                            {"Active", boolean(true)}});
        }
        return rows;
    }

    std::vector<Properties> tpms() const {
        std::vector<std::pair<unsigned, fs::path>> devices;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root_ / "sys/class/tpm", ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("tpm")) continue;  // tpmrm<N> is the same chip's resource manager
            if (const auto n = parse_number<unsigned>(std::string_view(name).substr(3)))
                devices.emplace_back(*n, entry);
        }
        std::sort(devices.begin(), devices.end());
        std::vector<Properties> rows;
        for (const auto& [n, device] : devices) {
            // The kernel tells only the major version; Windows knows 1.2 and 2.0 chips.
            const auto major = read_attribute(device / "tpm_version_major");
            Value spec_version = null_value();
            if (major && text::trim(*major) == "2") spec_version = text("2.0");
            if (major && text::trim(*major) == "1") spec_version = text("1.2");
            rows.push_back({{"IsActivated_InitialValue", boolean(true)},
                            {"IsEnabled_InitialValue", boolean(true)},
                            {"SpecVersion", spec_version}});
        }
        return rows;
    }

    std::vector<Properties> operating_system() const {
        const auto stat = read_file(root_ / "proc/stat");
        if (!stat) return {};
        std::istringstream lines(*stat);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.starts_with("btime ")) continue;
            const auto seconds = parse_number<std::int64_t>(std::string_view(line).substr(6));
            if (!seconds) return {};
            const std::time_t t = static_cast<std::time_t>(*seconds);
            std::tm tm{};
            if (::gmtime_r(&t, &tm) == nullptr) return {};
            return {{{"LastBootUpTime",
                      text(cim_datetime(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                        static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                                        static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec)))}}};
        }
        return {};
    }

    // Adapters that are up and have an address; the WHERE IPEnabled = True of the usual query is
    // what this list is anyway.
    std::vector<Properties> network_adapters() const {
        const Value dns = addresses_or_null(name_servers());
        const auto gateways = default_gateways();
        std::vector<Properties> rows;
        for (const HostInterface& i : interfaces_ ? interfaces_() : std::vector<HostInterface>{}) {
            if (!i.up || i.loopback || (i.ipv4.empty() && i.ipv6.empty())) continue;
            Array addresses;
            Array subnets;
            for (const auto* family : {&i.ipv4, &i.ipv6}) {
                for (const HostAddress& a : *family) {
                    addresses.push_back(text(a.address));
                    subnets.push_back(text(a.subnet));
                }
            }
            std::vector<std::string> own_gateways;
            for (const auto& [name, gateway] : gateways) {
                if (name == i.name) own_gateways.push_back(gateway);
            }
            auto mac = read_attribute(root_ / "sys/class/net" / i.name / "address");
            if (mac)
                std::transform(mac->begin(), mac->end(), mac->begin(),
                               [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
            rows.push_back({{"DefaultIPGateway", addresses_or_null(own_gateways)},
                            {"Description", text(i.name)},
                            {"DHCPEnabled", null_value()},  // the host does not tell
                            {"DNSServerSearchOrder", dns},
                            {"IPAddress", array(std::move(addresses))},
                            {"IPEnabled", boolean(true)},
                            {"IPSubnet", array(std::move(subnets))},
                            {"MACAddress", text_or_null(mac)}});
        }
        return rows;
    }

private:
    std::string smbios_table() const { return read_file(root_ / "sys/firmware/dmi/tables/DMI").value_or(""); }

    static std::span<const std::uint8_t> as_bytes(const std::string& s) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }

    static Value optional_u32(std::optional<std::uint32_t> v, std::uint32_t mask = 0xFFFFFFFF) {
        return v ? u32(*v & mask) : null_value();
    }

    // Bus widths of 0xFFFF mean "unknown".
    static Value width(std::optional<std::uint16_t> v) { return v && *v != 0xFFFF ? u16(*v) : null_value(); }

    static Value addresses_or_null(const std::vector<std::string>& list) {
        if (list.empty()) return null_value();
        Array out;
        for (const auto& a : list) out.push_back(text(a));
        return array(std::move(out));
    }

    std::vector<std::string> name_servers() const {
        std::vector<std::string> servers;
        const auto conf = read_file(root_ / "etc/resolv.conf");
        if (!conf) return servers;
        std::istringstream lines(*conf);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line.substr(0, line.find_first_of("#;")));
            std::string keyword;
            std::string address;
            if (words >> keyword >> address && keyword == "nameserver") servers.push_back(address);
        }
        return servers;
    }

    // (interface, gateway) of every default route that is up, in the kernel's order. The table
    // prints addresses as the 32-bit number in host byte order.
    std::vector<std::pair<std::string, std::string>> default_gateways() const {
        std::vector<std::pair<std::string, std::string>> found;
        const auto routes = read_file(root_ / "proc/net/route");
        if (!routes) return found;
        std::istringstream lines(*routes);
        std::string line;
        std::getline(lines, line);  // the column heads
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string name, destination, gateway, flags, refcnt, use, metric, mask;
            if (!(words >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
            const auto dest = parse_number<std::uint32_t>(destination, 16);
            const auto gw = parse_number<std::uint32_t>(gateway, 16);
            const auto fl = parse_number<std::uint32_t>(flags, 16);
            const auto mk = parse_number<std::uint32_t>(mask, 16);
            constexpr std::uint32_t kRouteUp = 0x1, kRouteGateway = 0x2;
            if (!dest || !gw || !fl || !mk || *dest != 0 || *mk != 0) continue;
            if ((*fl & kRouteUp) == 0 || (*fl & kRouteGateway) == 0) continue;
            in_addr address{};
            std::memcpy(&address, &*gw, sizeof address);
            char buffer[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &address, buffer, sizeof buffer) == nullptr) continue;
            const std::pair<std::string, std::string> entry{name, buffer};
            if (std::find(found.begin(), found.end(), entry) == found.end()) found.push_back(entry);
        }
        return found;
    }

    fs::path root_;
    InterfaceLister interfaces_;
};

// ---- Namespaces, classes and WQL ------------------------------------------------------------

enum class Namespace { cimv2, wmi, tpm, other_builtin };

struct ClassAnswer {
    Namespace where;
    std::string_view name;
    std::vector<Properties> (Host::*rows)() const;
};

constexpr ClassAnswer kClasses[] = {
    {Namespace::cimv2, "Win32_BIOS", &Host::bios},
    {Namespace::cimv2, "Win32_BaseBoard", &Host::base_board},
    {Namespace::cimv2, "Win32_PhysicalMemory", &Host::physical_memory},
    {Namespace::cimv2, "Win32_Processor", &Host::processors},
    {Namespace::cimv2, "Win32_OperatingSystem", &Host::operating_system},
    {Namespace::cimv2, "Win32_NetworkAdapterConfiguration", &Host::network_adapters},
    {Namespace::wmi, "MSAcpi_ThermalZoneTemperature", &Host::thermal_zones},
    {Namespace::tpm, "Win32_Tpm", &Host::tpms},
};

// Namespace names as WMI takes them: any case, either slash, with or without the local server.
std::optional<Namespace> find_namespace(std::string_view name) {
    std::string n = ascii_lower(name);
    std::replace(n.begin(), n.end(), '/', '\\');
    if (n.starts_with("\\\\.\\")) n.erase(0, 4);
    if (n == "root\\cimv2") return Namespace::cimv2;
    if (n == "root\\wmi") return Namespace::wmi;
    if (n == "root\\cimv2\\security\\microsofttpm") return Namespace::tpm;
    if (n == "root\\default") return Namespace::other_builtin;
    return std::nullopt;
}

struct Wql {
    std::vector<std::string> properties;  // empty for "*"
    std::string class_name;
};

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The keyword at the front of `s` as a whole word, in any case.
bool take_keyword(std::string_view& s, std::string_view keyword) {
    s = text::trim_start(s);
    if (s.size() < keyword.size() || !same_name(s.substr(0, keyword.size()), keyword)) return false;
    if (s.size() > keyword.size() && is_name_char(s[keyword.size()])) return false;
    s.remove_prefix(keyword.size());
    return true;
}

std::string take_name(std::string_view& s) {
    s = text::trim_start(s);
    std::size_t n = 0;
    while (n < s.size() && is_name_char(s[n])) ++n;
    std::string name(s.substr(0, n));
    s.remove_prefix(n);
    return name;
}

// Only the shape the catalogue uses: the WHERE clause, when there is one, is not looked at.
std::optional<Wql> parse_wql(std::string_view s) {
    Wql wql;
    if (!take_keyword(s, "SELECT")) return std::nullopt;
    s = text::trim_start(s);
    if (s.starts_with("*")) {
        s.remove_prefix(1);
    } else {
        for (;;) {
            std::string name = take_name(s);
            if (name.empty()) return std::nullopt;
            wql.properties.push_back(std::move(name));
            s = text::trim_start(s);
            if (!s.starts_with(",")) break;
            s.remove_prefix(1);
        }
    }
    if (!take_keyword(s, "FROM")) return std::nullopt;
    wql.class_name = take_name(s);
    if (wql.class_name.empty()) return std::nullopt;
    if (!text::trim(s).empty() && !take_keyword(s, "WHERE")) return std::nullopt;
    return wql;
}

class HostConnection final : public Connection {
public:
    HostConnection(Namespace where, std::shared_ptr<const Host> host) : where_(where), host_(std::move(host)) {}

    std::expected<std::unique_ptr<RowStream>, std::string> query(std::string_view wql_text) override {
        const auto wql = parse_wql(wql_text);
        if (!wql) return std::unexpected(hresult_text(kInvalidQuery));
        const auto answer = std::find_if(std::begin(kClasses), std::end(kClasses), [&](const ClassAnswer& c) {
            return c.where == where_ && same_name(c.name, wql->class_name);
        });
        if (answer == std::end(kClasses)) return std::unexpected(hresult_text(kInvalidClass));

        std::vector<Properties> rows = ((*host_).*(answer->rows))();
        // A row holds what the query selected, as WMI's rows do.
        if (!wql->properties.empty()) {
            for (Properties& row : rows) {
                std::erase_if(row, [&](const auto& property) {
                    return std::none_of(
                        wql->properties.begin(), wql->properties.end(),
                        [&](const std::string& selected) { return same_name(selected, property.first); });
                });
            }
        }
        return std::make_unique<ListedRows>(std::move(rows));
    }

private:
    Namespace where_;
    std::shared_ptr<const Host> host_;
};

class HostClient final : public Client {
public:
    explicit HostClient(std::shared_ptr<const Host> host) : host_(std::move(host)) {}

    std::expected<void, std::string> init_com() override { return {}; }

    std::expected<std::unique_ptr<Connection>, std::string> connect_namespace(std::string_view name) override {
        const auto where = find_namespace(name);
        if (!where) return std::unexpected(hresult_text(kInvalidNamespace));
        return std::make_unique<HostConnection>(*where, host_);
    }

private:
    std::shared_ptr<const Host> host_;
};

std::string ip_text(int family, const void* address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    return ::inet_ntop(family, address, buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

int prefix_length(const in6_addr& mask) {
    int bits = 0;
    for (const std::uint8_t byte : mask.s6_addr) bits += std::popcount(byte);
    return bits;
}

}  // namespace

std::vector<HostInterface> host_interfaces() {
    std::vector<HostInterface> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) continue;
        auto it =
            std::find_if(found.begin(), found.end(), [&](const HostInterface& i) { return i.name == a->ifa_name; });
        if (it == found.end()) {
            found.push_back(HostInterface{a->ifa_name, false, false, {}, {}});
            it = std::prev(found.end());
        }
        it->up = it->up || (a->ifa_flags & IFF_UP) != 0;
        it->loopback = it->loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
            it->ipv4.push_back({ip_text(AF_INET, &address->sin_addr), ip_text(AF_INET, &mask->sin_addr)});
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            // inet_ntop leaves the scope out of link-local addresses, as Windows lists them here.
            const auto* address = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            const auto* mask = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
            it->ipv6.push_back(
                {ip_text(AF_INET6, &address->sin6_addr), std::to_string(prefix_length(mask->sin6_addr))});
        }
    }
    ::freeifaddrs(list);
    return found;
}

std::unique_ptr<Client> make_host_wmi_client(std::filesystem::path root, InterfaceLister interfaces) {
    return std::make_unique<HostClient>(std::make_shared<const Host>(std::move(root), std::move(interfaces)));
}

std::unique_ptr<Client> default_client() { return make_host_wmi_client("/"); }

}  // namespace od::platform::wmi
