// The connections inventory's Linux stand-in: the probes' reply documents built from sysfs under
// a root (tests point it at a fixture tree). It only reads.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "base/text.h"
#include "network/connections.h"

namespace od::network {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_small(const fs::path& path, std::size_t cap = 1u << 16) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(cap, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(cap));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// A sysfs attribute without its line end; nothing when it cannot be read (a down link's speed
// answers EINVAL, for example).
std::optional<std::string> attribute(const fs::path& path) {
    auto bytes = read_small(path);
    if (!bytes) return std::nullopt;
    return std::string(text::trim(*bytes));
}

std::optional<std::int64_t> decimal(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> hex_value(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string hex4(std::uint32_t value, bool upper) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, upper ? "%04X" : "%04x", static_cast<unsigned>(value & 0xFFFF));
    return buffer;
}

// Entry names of a folder in byte order; none when it cannot be listed.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// "<vendor> <device>" from the PCI ID list (vendor lines unindented, their devices after one tab).
class PciNames {
public:
    explicit PciNames(const fs::path& root) {
        for (const char* file : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
            if (auto bytes = read_small(root / file, 16u << 20)) {
                ids_ = std::move(*bytes);
                break;
            }
        }
    }

    std::string name(std::uint32_t vendor, std::uint32_t device) const {
        const std::string vendor_key = hex4(vendor, false);
        const std::string device_key = hex4(device, false);
        std::optional<std::string> vendor_name;
        std::string_view ids = ids_;
        std::size_t pos = 0;
        while (pos < ids.size()) {
            std::size_t end = ids.find('\n', pos);
            if (end == std::string_view::npos) end = ids.size();
            const std::string_view line = ids.substr(pos, end - pos);
            pos = end + 1;
            if (!vendor_name) {
                if (line.size() > 6 && line.starts_with(vendor_key) && line[4] == ' ') {
                    vendor_name = std::string(text::trim(line.substr(4)));
                }
                continue;
            }
            if (line.empty() || line[0] == '#') continue;
            if (line[0] != '\t') break;
            if (line.size() > 6 && line[1] != '\t' && line.substr(1, 4) == device_key) {
                return *vendor_name + " " + std::string(text::trim(line.substr(5)));
            }
        }
        const std::string ids_text = vendor_key + ":" + device_key;
        return vendor_name ? *vendor_name + " device " + ids_text : "PCI device " + ids_text;
    }

private:
    std::string ids_;
};

struct PciFunction {
    fs::path path;
    std::uint32_t class_code = 0;
    std::uint32_t vendor = 0;
    std::uint32_t device = 0;
};

std::vector<PciFunction> pci_functions(const fs::path& root) {
    std::vector<PciFunction> out;
    const fs::path folder = root / "sys/bus/pci/devices";
    for (const std::string& name : entries(folder)) {
        PciFunction f;
        f.path = folder / name;
        const auto code = attribute(f.path / "class");
        const auto vendor = attribute(f.path / "vendor");
        const auto device = attribute(f.path / "device");
        const auto class_code = code ? hex_value(*code) : std::nullopt;
        if (!class_code) continue;
        f.class_code = *class_code;
        f.vendor = vendor ? hex_value(*vendor).value_or(0) : 0;
        f.device = device ? hex_value(*device).value_or(0) : 0;
        out.push_back(std::move(f));
    }
    return out;
}

// The setup class a PCI function's class code stands for, as Windows names it.
std::optional<std::string> pci_setup_class(std::uint32_t class_code) {
    const std::uint32_t base = class_code >> 16;
    const std::uint32_t sub = (class_code >> 8) & 0xFF;
    if (base == 0x03) return "Display";
    if (base == 0x01 && sub == 0x06) return "HDC";
    if (base == 0x01 && sub == 0x08) return "SCSIAdapter";
    if (base == 0x02) return "Net";
    if (base == 0x06) return "System";
    if (base == 0x0B) return "Processor";
    if (base == 0x0C && sub == 0x03) return "USB";
    return std::nullopt;
}

// "8.0 GT/s PCIe" gives 3: 2.5, 5, 8, 16, 32 and 64 GT/s are generations 1 to 6.
std::optional<std::int64_t> link_speed_code(const std::optional<std::string>& speed) {
    if (!speed) return std::nullopt;
    static constexpr std::array<std::pair<std::string_view, std::int64_t>, 6> kRates{
        {{"2.5", 1}, {"5", 2}, {"8", 3}, {"16", 4}, {"32", 5}, {"64", 6}}};
    std::string_view number = *speed;
    number = number.substr(0, number.find(' '));
    if (number.ends_with(".0") && number != "2.5") number.remove_suffix(2);
    for (const auto& [rate, code] : kRates) {
        if (number == rate) return code;
    }
    return std::nullopt;
}

std::optional<std::int64_t> link_width_value(const std::optional<std::string>& width) {
    if (!width) return std::nullopt;
    return decimal(*width);
}

// What an interface class of a USB device is filed under by Windows.
std::string usb_setup_class(std::optional<std::uint32_t> interface_class) {
    switch (interface_class.value_or(0xFF)) {
        case 0x01: return "MEDIA";
        case 0x03: return "HIDClass";
        case 0x06: return "Image";
        case 0x07: return "Printer";
        case 0x0E: return "Camera";
        case 0xE0: return "Bluetooth";
        default: return "USB";
    }
}

// "1-1.4" sits on port 4 of the hub "1-1"; "1-2" on port 2 of the root hub "usb1".
std::optional<std::pair<std::string, std::uint32_t>> usb_parent_and_port(std::string_view device) {
    const std::size_t dash = device.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::size_t cut = device.find_last_of("-.");
    const auto port = decimal(device.substr(cut + 1));
    if (!port || *port < 0 || *port > 0xFFFFFFFFLL) return std::nullopt;
    std::string parent = cut == dash ? "usb" + std::string(device.substr(0, dash)) : std::string(device.substr(0, cut));
    return std::pair<std::string, std::uint32_t>(std::move(parent), static_cast<std::uint32_t>(*port));
}

// Orders hubs by bus number, then depth, then path, so that numbering follows the tree.
std::tuple<std::int64_t, std::size_t, std::string> hub_order(const std::string& hub) {
    std::string_view bus = hub;
    if (bus.starts_with("usb")) {
        bus.remove_prefix(3);
        return {decimal(bus).value_or(0), 0, hub};
    }
    bus = bus.substr(0, bus.find('-'));
    return {decimal(bus).value_or(0), static_cast<std::size_t>(std::ranges::count(hub, '.')) + 1, hub};
}

}  // namespace

NetRaw read_host_network(const fs::path& root) {
    NetRaw reply;
    const fs::path folder = root / "sys/class/net";
    for (const std::string& name : entries(folder)) {
        const fs::path entry = folder / name;
        std::error_code ec;
        const fs::path real = fs::canonical(entry, ec);
        if (ec || real.generic_string().find("/devices/virtual/") != std::string::npos) continue;
        NetAdapterRaw row;
        row.Name = name;
        std::error_code link_ec;
        const fs::path driver = fs::read_symlink(entry / "device/driver", link_ec);
        if (!link_ec) row.Desc = driver.filename().string();
        const bool wireless = present(entry / "wireless") || present(entry / "phy80211");
        row.Medium = wireless ? 9 : attribute(entry / "type") == "1" ? 14 : 0;
        row.Status = attribute(entry / "operstate");
        if (const auto speed = attribute(entry / "speed")) {
            if (const auto mbits = decimal(*speed); mbits && *mbits > 0) {
                row.Rx = static_cast<std::uint64_t>(*mbits) * 1'000'000u;
                row.Tx = row.Rx;
            }
        }
        reply.adapters.push_back(std::move(row));
    }
    return reply;
}

UsbRaw read_host_usb(const fs::path& root) {
    UsbRaw reply;
    const PciNames names(root);
    for (const PciFunction& f : pci_functions(root)) {
        if ((f.class_code >> 8) != 0x0C03) continue;
        char compat[32];
        std::snprintf(compat, sizeof compat, "PCI\\CC_0C03%02X", static_cast<unsigned>(f.class_code & 0xFF));
        reply.controllers.push_back({names.name(f.vendor, f.device), std::string(compat)});
    }

    struct Found {
        UsbDevRaw row;
        std::optional<std::pair<std::string, std::uint32_t>> place;
    };
    std::vector<Found> found;
    std::set<std::string> hubs;
    const fs::path folder = root / "sys/bus/usb/devices";
    for (const std::string& name : entries(folder)) {
        if (name.find(':') != std::string::npos || name.starts_with("usb")) continue;  // interfaces, root hubs
        const fs::path entry = folder / name;
        if (attribute(entry / "bDeviceClass") == "09") continue;
        Found device;
        const auto vendor = attribute(entry / "idVendor").value_or("0000");
        const auto product = attribute(entry / "idProduct").value_or("0000");
        device.row.Name = "USB device " + vendor + ":" + product;
        device.row.Bus = attribute(entry / "product");
        const auto interface_class = attribute(folder / (name + ":1.0") / "bInterfaceClass");
        device.row.Class = usb_setup_class(interface_class ? hex_value(*interface_class) : std::nullopt);
        device.place = usb_parent_and_port(name);
        if (device.place) hubs.insert(device.place->first);
        found.push_back(std::move(device));
    }
    std::vector<std::string> ordered(hubs.begin(), hubs.end());
    std::ranges::sort(ordered, {}, hub_order);
    std::map<std::string, std::uint32_t> hub_number;
    for (std::size_t i = 0; i < ordered.size(); ++i) hub_number[ordered[i]] = static_cast<std::uint32_t>(i + 1);
    for (Found& device : found) {
        if (device.place) {
            char location[64];
            std::snprintf(location, sizeof location, "Port_#%04u.Hub_#%04u", device.place->second,
                          hub_number[device.place->first]);
            device.row.Loc = location;
        }
        reply.devices.push_back(std::move(device.row));
    }
    return reply;
}

PcieRaw read_host_pcie(const fs::path& root) {
    PcieRaw reply;
    const PciNames names(root);
    for (const PciFunction& f : pci_functions(root)) {
        const auto setup_class = pci_setup_class(f.class_code);
        if (setup_class == "System" || setup_class == "Processor") continue;
        PcieDevRaw row;
        row.Name = names.name(f.vendor, f.device);
        row.Class = setup_class;
        row.Cs = link_speed_code(attribute(f.path / "current_link_speed"));
        row.Cw = link_width_value(attribute(f.path / "current_link_width"));
        row.Ms = link_speed_code(attribute(f.path / "max_link_speed"));
        row.Mw = link_width_value(attribute(f.path / "max_link_width"));
        reply.devices.push_back(std::move(row));
    }
    return reply;
}

std::optional<std::string> edid_monitor_name(std::string_view edid) {
    if (edid.size() < 128) return std::nullopt;
    for (std::size_t at = 54; at + 18 <= 126; at += 18) {
        const std::string_view d = edid.substr(at, 18);
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || static_cast<unsigned char>(d[3]) != 0xFC) continue;
        std::string name;
        for (const char c : d.substr(5)) {
            if (c == '\n' || c == '\0') break;
            text::append_utf8(name, static_cast<unsigned char>(c));
        }
        return std::string(text::trim(name));
    }
    return std::nullopt;
}

DisplaysRaw read_host_displays(const fs::path& root) {
    DisplaysRaw reply;
    const fs::path folder = root / "sys/class/drm";
    static const std::map<std::string, std::int64_t, std::less<>> kTech{{"VGA", 0}, {"DVI", 4},  {"HDMI", 5},
                                                                        {"DP", 10}, {"eDP", 11}, {"LVDS", 6}};
    for (const std::string& name : entries(folder)) {
        const std::size_t dash = name.find('-');
        if (!name.starts_with("card") || dash == std::string::npos) continue;  // cards, not connectors
        const fs::path entry = folder / name;
        if (attribute(entry / "status") != "connected") continue;
        const std::string type = name.substr(dash + 1, name.find('-', dash + 1) - dash - 1);
        DisplayRaw row;
        const auto known = kTech.find(type);
        row.Tech = known == kTech.end() ? -1 : known->second;
        row.Active = attribute(entry / "enabled") == "enabled";
        if (auto edid = read_small(entry / "edid")) row.Name = edid_monitor_name(*edid);
        reply.monitors.push_back(std::move(row));
    }
    return reply;
}

}  // namespace od::network
