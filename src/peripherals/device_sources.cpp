// The two machine texts of the peripheral inventory: Windows PowerShell queries, and the Linux
// stand-in that renders the same replies from the input devices and power supplies the kernel
// lists.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.h"
#include "peripherals/peripheral_inventory.h"
#include "platform/powershell.h"

namespace od::peripherals {

namespace {

// Win32_PnPEntity leaves Manufacturer (and at times Name) null for many devices; the strict row
// reader refuses a null text and with it the whole list, so each text goes out as "" instead.
// PowerShell 5.1 has no null-coalescing operator, hence the if/else.
constexpr std::string_view kDeviceQuery = R"(
$OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
$query = "SELECT Name, Manufacturer, PNPDeviceID, PNPClass, ConfigManagerErrorCode FROM Win32_PnPEntity WHERE (PNPClass='Mouse' OR PNPClass='Keyboard' OR PNPClass='HIDClass') AND ConfigManagerErrorCode=0"
try {
    $devices = Get-CimInstance -Query $query -ErrorAction Stop | Select-Object `
        @{Name='Name'; Expression={ if ($null -eq $_.Name) { '' } else { [string]$_.Name } }},
        @{Name='Manufacturer'; Expression={ if ($null -eq $_.Manufacturer) { '' } else { [string]$_.Manufacturer } }},
        @{Name='PNPDeviceID'; Expression={ if ($null -eq $_.PNPDeviceID) { '' } else { [string]$_.PNPDeviceID } }},
        @{Name='PNPClass'; Expression={ if ($null -eq $_.PNPClass) { '' } else { [string]$_.PNPClass } }},
        ConfigManagerErrorCode
    if ($null -eq $devices) { $devices = @() }
    $devices | ConvertTo-Json -Compress -Depth 2
} catch {
    Write-Output '[]'
}
)";

constexpr std::string_view kBatteryQuery = R"(
$OutputEncoding = [System.Text.UTF8Encoding]::new($false)
[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
$out = @()
try {
    Get-CimInstance -ClassName Win32_Battery -ErrorAction SilentlyContinue | ForEach-Object {
        if ($_.EstimatedChargeRemaining) { $out += ,@($_.Name, [int]$_.EstimatedChargeRemaining) }
    }
} catch {}
try {
    Get-PnpDevice -Class Battery -ErrorAction SilentlyContinue | Where-Object { $_.Status -eq 'OK' } | ForEach-Object {
        $name = $_.FriendlyName
        $level = $null
        try { $level = (Get-CimInstance -Namespace root\WMI -ClassName BatteryFullChargedCapacity -ErrorAction SilentlyContinue).FullChargedCapacity } catch {}
        if ($level -and $level -gt 0) { $out += ,@($name, [int][Math]::Min(100, $level)) }
    }
} catch {}
foreach ($pair in $out) {
    [Console]::Out.WriteLine((ConvertTo-Json -InputObject ([pscustomobject]@{ name = [string]$pair[0]; level = [int]$pair[1] }) -Compress))
}
)";

class PowerShellDeviceSource final : public DeviceSource {
public:
    PowerShellDeviceSource(std::shared_ptr<platform::ProcessRunner> runner, std::chrono::milliseconds limit)
        : runner_(std::move(runner)), limit_(limit) {}

    std::optional<std::string> device_reply() override { return run(kDeviceQuery); }
    std::optional<std::string> battery_reply() override { return run(kBatteryQuery); }

private:
    // The exit code and the error output say nothing the reply does not: only a run that never
    // started or did not finish in time counts as no reply.
    std::optional<std::string> run(std::string_view script) {
        platform::PowerShellOptions options;
        options.flags = platform::ps_flags::hidden_noninteractive();
        options.time_limit = limit_;
        auto outcome = platform::run_powershell_inline(*runner_, script, options);
        if (!outcome) return std::nullopt;
        return std::move(outcome->out);
    }

    std::shared_ptr<platform::ProcessRunner> runner_;
    std::chrono::milliseconds limit_;
};

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string first_line(std::string text) {
    const auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return std::string(od::text::trim(text));
}

struct InputBlock {
    std::string bus, vendor, product, name, phys, uniq, handlers;
};

std::string field_after(std::string_view line, std::string_view key) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) return {};
    std::string_view rest = line.substr(at + key.size());
    return std::string(rest.substr(0, rest.find(' ')));
}

std::vector<InputBlock> parse_input_devices(std::string_view text) {
    std::vector<InputBlock> blocks;
    InputBlock current;
    bool open = false;
    std::istringstream lines{std::string(text)};
    std::string line;
    auto flush = [&] {
        if (open) blocks.push_back(current);
        current = {};
        open = false;
    };
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            flush();
            continue;
        }
        open = true;
        if (line.starts_with("I: ")) {
            current.bus = field_after(line, "Bus=");
            current.vendor = field_after(line, "Vendor=");
            current.product = field_after(line, "Product=");
        } else if (line.starts_with("N: Name=")) {
            std::string_view name = std::string_view(line).substr(8);
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
            current.name = std::string(name);
        } else if (line.starts_with("P: Phys=")) {
            current.phys = line.substr(8);
        } else if (line.starts_with("U: Uniq=")) {
            current.uniq = line.substr(8);
        } else if (line.starts_with("H: Handlers=")) {
            current.handlers = line.substr(12);
        }
    }
    flush();
    return blocks;
}

std::string upper_hex4(std::string_view hex) {
    std::string text = od::text::to_upper(hex);
    while (text.size() < 4) text.insert(text.begin(), '0');
    return text;
}

bool has_handler(std::string_view handlers, std::string_view prefix, bool numbered) {
    std::istringstream words{std::string(handlers)};
    std::string word;
    while (words >> word) {
        if (!word.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(word).substr(prefix.size());
        if (!numbered && rest.empty()) return true;
        if (numbered && !rest.empty() &&
            std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return true;
        }
    }
    return false;
}

// The instance id Windows would give the device: USB ids with their vendor and product, the
// Bluetooth HID enumerator's form, the legacy keyboard and mouse controller under ACPI.
std::optional<PnpRow> row_of(const InputBlock& block, std::size_t index) {
    const std::string instance = block.uniq.empty() ? std::to_string(index) : block.uniq;
    PnpRow row;
    row.Name = block.name;
    row.ConfigManagerErrorCode = 0;
    const bool mouse = has_handler(block.handlers, "mouse", true);
    // Consumer-control and system-control interfaces carry "kbd" too; a keyboard also has its LEDs.
    const bool keyboard = has_handler(block.handlers, "kbd", false) && has_handler(block.handlers, "leds", false) &&
                          !has_handler(block.handlers, "js", true);
    row.PNPClass = mouse ? "Mouse" : keyboard ? "Keyboard" : "HIDClass";
    if (block.bus == "0003") {
        row.PNPDeviceID =
            "USB\\VID_" + upper_hex4(block.vendor) + "&PID_" + upper_hex4(block.product) + "\\" + instance;
    } else if (block.bus == "0005") {
        row.PNPDeviceID = "BTHENUM\\{00001124-0000-1000-8000-00805F9B34FB}_VID&0002" + upper_hex4(block.vendor) +
                          "_PID&" + upper_hex4(block.product) + "\\" + instance;
    } else if (block.bus == "0011") {
        row.PNPDeviceID = std::string("ACPI\\") + (mouse ? "PNP0F13" : "PNP0303") + "\\" + instance;
    } else {
        return std::nullopt;
    }
    return row;
}

class LinuxDeviceSource final : public DeviceSource {
public:
    LinuxDeviceSource(std::filesystem::path proc_root, std::filesystem::path sys_root)
        : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)) {}

    std::optional<std::string> device_reply() override {
        auto text = read_text(proc_root_ / "bus" / "input" / "devices");
        if (!text) return std::string("[]");
        std::vector<PnpRow> rows;
        std::size_t index = 0;
        for (const auto& block : parse_input_devices(*text)) {
            if (auto row = row_of(block, index++)) rows.push_back(std::move(*row));
        }
        // PowerShell writes nothing for no device and a bare object for one.
        if (rows.empty()) return std::string();
        std::string json = pnp_rows_json(rows);
        if (rows.size() == 1) json = json.substr(1, json.size() - 2);
        return json;
    }

    std::optional<std::string> battery_reply() override {
        std::string out;
        std::error_code ec;
        std::vector<std::filesystem::path> supplies;
        for (std::filesystem::directory_iterator it(sys_root_ / "class" / "power_supply", ec), end; !ec && it != end;
             it.increment(ec)) {
            supplies.push_back(it->path());
        }
        std::sort(supplies.begin(), supplies.end());
        for (const auto& supply : supplies) {
            // Only a peripheral's own battery; the machine's battery is not a device of this list.
            auto scope = read_text(supply / "scope");
            if (!scope || first_line(*scope) != "Device") continue;
            auto capacity = read_text(supply / "capacity");
            if (!capacity) continue;
            auto model = read_text(supply / "model_name");
            std::string name = model ? first_line(*model) : std::string();
            if (name.empty()) name = supply.filename().string();
            const auto level = od::text::parse_i32(first_line(*capacity));
            if (!level) continue;
            out += battery_line({name, *level});
        }
        return out;
    }

private:
    std::filesystem::path proc_root_, sys_root_;
};

}  // namespace

std::string_view device_query_script() { return kDeviceQuery; }

std::unique_ptr<DeviceSource> powershell_device_source(std::shared_ptr<platform::ProcessRunner> runner,
                                                       std::chrono::milliseconds limit) {
    return std::make_unique<PowerShellDeviceSource>(std::move(runner), limit);
}

std::unique_ptr<DeviceSource> linux_device_source(std::filesystem::path proc_root, std::filesystem::path sys_root) {
    return std::make_unique<LinuxDeviceSource>(std::move(proc_root), std::move(sys_root));
}

}  // namespace od::peripherals
