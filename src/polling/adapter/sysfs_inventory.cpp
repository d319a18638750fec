#include "polling/adapter/sysfs_inventory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "polling/polling_rates.h"
#include "records/json_value.h"
#include "records/json_writer.h"

namespace od::polling {

namespace fs = std::filesystem;

namespace {

std::string read_trimmed(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

std::optional<int> read_hex(const fs::path& file) {
    std::string text = read_trimmed(file);
    if (text.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        int value = std::stoi(text, &used, 16);
        if (used != text.size()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<UsbSpeed> read_speed(const fs::path& file) {
    const std::string text = read_trimmed(file);
    if (text == "1.5") return UsbSpeed::low;
    if (text == "12") return UsbSpeed::full;
    if (text == "480") return UsbSpeed::high;
    if (!text.empty()) return UsbSpeed::super;
    return std::nullopt;
}

std::string upper4(const std::string& hex) {
    std::string out = hex;
    for (char& c : out)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The usage page and usage of every top-level collection of a report descriptor, in order.
std::vector<std::pair<unsigned, unsigned>> top_level_usages(const std::string& d) {
    std::vector<std::pair<unsigned, unsigned>> out;
    unsigned page = 0, usage_page = 0, usage = 0;
    bool have_usage = false;
    int depth = 0;
    for (std::size_t i = 0; i < d.size();) {
        const unsigned char prefix = static_cast<unsigned char>(d[i]);
        if (prefix == 0xFE) {  // long item: its data size is the next byte
            if (i + 1 >= d.size()) break;
            i += 3 + static_cast<unsigned char>(d[i + 1]);
            continue;
        }
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > d.size()) break;
        unsigned data = 0;
        for (std::size_t k = 0; k < size; ++k)
            data |= static_cast<unsigned>(static_cast<unsigned char>(d[i + 1 + k])) << (8 * k);
        const unsigned char tag = prefix & 0xFC;
        if (tag == 0x04) page = data;      // usage page (global)
        if (tag == 0x08 && !have_usage) {  // the first usage of this main item
            usage_page = size == 4 ? data >> 16 : page;
            usage = size == 4 ? (data & 0xFFFF) : data;
            have_usage = true;
        }
        const bool main_item = tag == 0x80 || tag == 0x90 || tag == 0xB0 || tag == 0xA0 || tag == 0xC0;
        if (tag == 0xA0) {
            if (depth == 0 && have_usage) out.emplace_back(usage_page, usage);
            ++depth;
        }
        if (tag == 0xC0 && depth > 0) --depth;
        if (main_item) have_usage = false;
        i += 1 + size;
    }
    return out;
}

std::string read_report_descriptor(const fs::path& interface_dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(interface_dir, ec)) {
        const fs::path file = entry.path() / "report_descriptor";
        if (fs::exists(file, ec)) {
            std::ifstream in(file, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            return ss.str();
        }
    }
    return {};
}

struct Interface {
    int number = 0;
    fs::path dir;
    bool hid = false;
    std::vector<std::string> kinds;
};

// The kinds an interface carries: its boot protocol first, then its top-level collections.
std::vector<std::string> interface_kinds(const fs::path& dir) {
    std::vector<std::string> kinds;
    auto add = [&kinds](const char* kind) {
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.emplace_back(kind);
    };
    const auto sub = read_hex(dir / "bInterfaceSubClass");
    const auto protocol = read_hex(dir / "bInterfaceProtocol");
    if (sub == 1 && protocol == 1) add("keyboard");
    if (sub == 1 && protocol == 2) add("mouse");
    for (const auto& [page, usage] : top_level_usages(read_report_descriptor(dir))) {
        if (page != 1) continue;
        if (usage == 2) add("mouse");
        if (usage == 6) add("keyboard");
        if (usage == 4 || usage == 5) add("controller");
    }
    return kinds;
}

// Interrupt IN endpoints of an interface, in name order, with their bInterval (nothing when
// unreadable).
std::vector<std::optional<int>> interrupt_in_intervals(const fs::path& interface_dir) {
    std::vector<fs::path> endpoints;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(interface_dir, ec)) {
        if (entry.path().filename().string().starts_with("ep_")) endpoints.push_back(entry.path());
    }
    std::sort(endpoints.begin(), endpoints.end());
    std::vector<std::optional<int>> out;
    for (const auto& ep : endpoints) {
        const auto address = read_hex(ep / "bEndpointAddress");
        const auto attributes = read_hex(ep / "bmAttributes");
        if (!address || !attributes || (*address & 0x80) == 0 || (*attributes & 3) != 3) continue;
        out.push_back(read_hex(ep / "bInterval"));
    }
    return out;
}

void add_rates(SysfsPollingDevice& row, std::optional<UsbSpeed> speed,
               const std::vector<std::optional<int>>& intervals) {
    if (!speed) return;
    for (const auto& interval : intervals) {
        if (!interval) continue;
        const auto hz = usb_interval_hz(*speed, *interval);
        if (hz && std::find(row.effective_hz.begin(), row.effective_hz.end(), *hz) == row.effective_hz.end())
            row.effective_hz.push_back(*hz);
    }
}

std::string judge(const SysfsPollingDevice& row, bool composite, std::optional<UsbSpeed> speed,
                  const std::vector<std::optional<int>>& intervals) {
    if (composite) return "not_direct_usb_hid";
    if (row.kinds.size() > 1) return "shared_input_device";
    if (speed != UsbSpeed::full) return "not_full_speed";
    if (intervals.empty()) return "no_interrupt_input";
    for (const auto& interval : intervals)
        if (!interval || *interval < 1 || *interval > 255) return "no_interrupt_input";
    // Linux has no driver software key through which a filter driver could be told the rate.
    return "software_key_unavailable";
}

}  // namespace

std::vector<SysfsPollingDevice> read_sysfs_polling_devices(const fs::path& root) {
    std::vector<SysfsPollingDevice> rows;
    const fs::path bus = root / "sys/bus/usb/devices";
    std::error_code ec;
    std::vector<fs::path> devices;
    for (const auto& entry : fs::directory_iterator(bus, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find(':') == std::string::npos && !name.starts_with("usb")) devices.push_back(entry.path());
    }
    std::sort(devices.begin(), devices.end());
    for (const auto& device : devices) {
        const std::string port = device.filename().string();
        const std::string vid = read_trimmed(device / "idVendor");
        const std::string pid = read_trimmed(device / "idProduct");
        if (vid.size() != 4 || pid.size() != 4) continue;
        std::vector<Interface> interfaces;
        for (const auto& entry : fs::directory_iterator(device, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(port + ":")) continue;
            Interface i;
            i.dir = entry.path();
            i.number = read_hex(i.dir / "bInterfaceNumber").value_or(0);
            i.hid = read_hex(i.dir / "bInterfaceClass") == 3;
            if (i.hid) i.kinds = interface_kinds(i.dir);
            interfaces.push_back(std::move(i));
        }
        std::sort(interfaces.begin(), interfaces.end(),
                  [](const auto& a, const auto& b) { return a.number < b.number; });
        const bool composite = interfaces.size() > 1;
        const auto speed = read_speed(device / "speed");
        const std::string name = read_trimmed(device / "product");
        const std::string base = "USB\\VID_" + upper4(vid) + "&PID_" + upper4(pid);
        if (composite) {
            // Each interface is its own device node, as the system's composite driver shows it.
            for (const auto& i : interfaces) {
                if (i.kinds.empty()) continue;
                char mi[8];
                std::snprintf(mi, sizeof mi, "%02X", i.number & 0xFF);
                SysfsPollingDevice row{base + "&MI_" + mi + "\\" + port, name, i.kinds, {}, {}};
                const auto intervals = interrupt_in_intervals(i.dir);
                add_rates(row, speed, intervals);
                row.reason = judge(row, true, speed, intervals);
                rows.push_back(std::move(row));
            }
            continue;
        }
        if (interfaces.empty() || interfaces.front().kinds.empty()) continue;
        SysfsPollingDevice row{base + "\\" + port, name, interfaces.front().kinds, {}, {}};
        const auto intervals = interrupt_in_intervals(interfaces.front().dir);
        add_rates(row, speed, intervals);
        row.reason = judge(row, false, speed, intervals);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string sysfs_inventory_json(const std::vector<SysfsPollingDevice>& devices) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("driverReady");
    w.value(false);
    w.key("driverReason");
    w.value("driver_missing");
    w.key("devices");
    w.begin_array();
    for (const auto& d : devices) {
        w.begin_object();
        w.key("deviceId");
        w.value(d.device_id);
        w.key("name");
        w.value(d.name);
        w.key("kinds");
        w.begin_array();
        for (const auto& k : d.kinds) w.value(k);
        w.end_array();
        w.key("driverKey");
        w.null();
        w.key("reason");
        w.value(d.reason);
        w.key("connected");
        w.value(true);
        w.key("supported");
        w.value(false);
        w.key("rates");
        w.begin_array();
        w.end_array();
        w.key("effectiveHz");
        w.begin_array();
        for (double hz : d.effective_hz) {
            if (hz == std::floor(hz)) {
                w.value(static_cast<std::uint64_t>(hz));
            } else {
                w.value(hz);
            }
        }
        w.end_array();
        w.key("requestedHz");
        w.null();
        w.key("restoreAvailable");
        w.value(false);
        w.end_object();
    }
    w.end_array();
    w.key("operation");
    w.null();
    w.end_object();
    return out;
}

AdapterAnswer answer_polling_request(const char* request_text, const fs::path& root) {
    auto fail = [](std::string message) {
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("error");
        w.value(message);
        w.end_object();
        return AdapterAnswer{out, 1};
    };
    if (!request_text) return fail("USB recovery storage is unavailable.");
    auto request = json::parse(request_text);
    if (!request) return fail(request.error());
    const json::Value* backup = request->find("backupDir");
    if (!backup || !backup->is_string() || backup->as_string().empty() || backup->as_string().size() > 1000)
        return fail("USB recovery storage is unavailable.");
    const json::Value* action = request->find("action");
    const std::string verb = action && action->is_string() ? action->as_string() : std::string();
    if (verb == "apply" || verb == "restore")
        return fail("Changing the USB polling rate is not available on this system.");
    if (verb != "inspect") return fail("Invalid USB polling action.");
    return AdapterAnswer{sysfs_inventory_json(read_sysfs_polling_devices(root)), 0};
}

}  // namespace od::polling
