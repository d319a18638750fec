/*
 * Collects machine facts from WMI queries, reg.exe runs and a PowerShell script, and turns their
 * rows and text into plain structs. The WMI readers need COM and an open connection before their
 * first query, and a step that fails leaves its fields at their defaults. Small helpers without
 * side effects work out latencies, dates, temperatures and byte rates. The thermal loop publishes
 * its result through a shared cell, while the other readers return theirs by value. Throughput
 * depends on order: one counter sample, a pause of kThroughputWindow, then a second sample.
 */
#include "hardware/hardware_readers.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/powershell.h"
#include "platform/storage_names.h"

namespace od::hardware {

namespace wmi = platform::wmi;
namespace q = wmi_queries;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds A to Z and nothing else, so the bytes of multi-byte characters must match exactly.
// "Default String" equals "default string", while a trailing blank makes the lengths differ.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The text split into its characters (UTF-8 sequences).
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        // The lead byte tells the length of its sequence: 0xC3 opens two bytes, 0xE2 three, 0xF0
        // four. A stray continuation byte such as 0x80 keeps the length of 1, so the loop moves on
        // even in malformed text.
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if (lead >= 0xF0) {
            length = 4;
        } else if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC0) {
            length = 2;
        }
        // A sequence cut off by the end of the text becomes a shorter last piece, and i lands
        // exactly on text.size().
        length = std::min(length, text.size() - i);
        out.push_back(text.substr(i, length));
        i += length;
    }
    return out;
}

std::optional<std::string> latency_text(int n) {
    // Both bounds are accepted: 12 gives "CL12" and 60 gives "CL60". The 0 that cas_latency passes
    // for unreadable digits is turned away here too.
    if (n < 12 || n > 60) return std::nullopt;
    return "CL" + std::to_string(n);
}

// WMI's date-time text begins with year, month and day: "20230915000000.000000+000" gives
// "09/15/2023".
std::string bios_date_text(std::string_view release_date) {
    const auto c = characters(release_date);
    // The indexes below reach 7, so eight characters are needed. Shorter text gives an empty date;
    // whether the characters are digits is not checked.
    if (c.size() < 8) return {};
    std::string out;
    for (std::size_t i : {4, 5}) out += c[i];
    out += '/';
    for (std::size_t i : {6, 7}) out += c[i];
    out += '/';
    for (std::size_t i : {0, 1, 2, 3}) out += c[i];
    return out;
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

RamSlot ram_slot_from(const q::module_slots::Win32_PhysicalMemory& row) {
    RamSlot slot;
    // The fallback covers a missing value; a locator made of blanks trims to an empty text and
    // stays empty.
    slot.slot = row.DeviceLocator ? trimmed(*row.DeviceLocator) : "Unknown";
    slot.manufacturer = row.Manufacturer ? trimmed(*row.Manufacturer) : "Unknown";
    slot.part_number = row.PartNumber ? trimmed(*row.PartNumber) : "";
    // A width of 128 bits or more means two ranks side by side; an ordinary module is 64 bits.
    slot.rank = row.DataWidth && *row.DataWidth > 127 ? "Dual Rank" : "Single Rank";
    // Capacity comes in bytes and 1073741824 is 2^30, so 17179869184 becomes 16.0.
    slot.capacity_gb = row.Capacity ? static_cast<double>(*row.Capacity) / 1073741824.0 : 0.0;
    slot.speed_mhz = row.Speed.value_or(0);
    return slot;
}

// What a reg.exe run printed; nothing when it could not be started or did not finish in time.
std::optional<std::string> reg_query(platform::ProcessRunner& runner, std::string key, std::string value,
                                     std::chrono::milliseconds limit) {
    platform::ConsoleOptions options;
    options.decoding = platform::Decoding::utf8_lossy;
    // reg.exe reports a missing key or value on its error stream. With that stream dropped,
    // callers can search the output without matching an error message.
    options.err = platform::Output::discard;
    options.time_limit = limit;
    auto out = platform::run_console_tool(runner, platform::SystemTool{"reg.exe"},
                                          {"query", std::move(key), "/v", std::move(value)}, options);
    if (!out) return std::nullopt;
    return std::move(out->out);
}

// Takes the place of output that could not be had. It must contain neither "0x1" nor
// "UEFISecureBootEnabled", since read_board_details searches for both.
constexpr std::string_view kNotFound = "not found";

}  // namespace

// ---- Board, firmware, memory ------------------------------------------------------------------

std::string memory_type_name(std::optional<std::uint32_t> smbios_memory_type) {
    switch (smbios_memory_type.value_or(0)) {
        case 20: return "DDR";
        case 21: return "DDR2";
        case 24: return "DDR3";
        case 26: return "DDR4";
        case 34: return "DDR5";
        case 35: return "LPDDR5";
        default: break;
    }
    return "Unknown";
}

std::optional<std::string> cas_latency(std::string_view part_number) {
    // Upper-cased in full, so "ß" counts as the two characters "SS" after a J.
    const std::string upper = text::to_upper(part_number);
    // In "CMK16GX4M2B3200C16" the first C has no digit behind it and is passed over; the last one
    // gives "CL16".
    for (std::size_t at = upper.find('C'); at != std::string::npos; at = upper.find('C', at + 1)) {
        std::size_t end = at + 1;
        while (end < upper.size() && is_digit(upper[end])) ++end;
        // end stops at the first non-digit, so this is the length of the digit run. "C160" has
        // three digits and is skipped, not read as 16.
        if (end - at - 1 != 2) continue;
        // A pair out of range, such as C99, does not end the search; a later C may still fit.
        if (auto latency = latency_text((upper[at + 1] - '0') * 10 + (upper[at + 2] - '0'))) return latency;
    }
    // Reached when no C gave a latency. "J1600" leaves "1600" behind the J and gives "CL16", while
    // "J160" leaves too few characters and gives nothing.
    const std::size_t j = upper.find('J');
    if (j == std::string::npos) return std::nullopt;
    const auto after = characters(std::string_view(upper).substr(j + 1));
    if (after.size() < 4) return std::nullopt;
    int n = 0;  // what does not read as a number counts as 0
    if (after[0].size() == 1 && after[1].size() == 1 && is_digit(after[0][0]) && is_digit(after[1][0])) {
        n = (after[0][0] - '0') * 10 + (after[1][0] - '0');
    }
    return latency_text(n);
}

StaticHardwareInfo read_static_hardware(wmi::Client& client) {
    StaticHardwareInfo info;
    auto connection = q::open(client, q::kCimV2);
    if (!connection) return info;

    // The three queries stand alone: a failed or empty one leaves its own fields untouched and the
    // next still runs.
    if (auto memory = q::query_rows(**connection, q::memory_summary_query); memory && !memory->empty()) {
        const auto& first = memory->front();
        info.memory_speed = first.Speed.value_or(0);
        // A first row without a type code turns the default "DDR4" into "Unknown"; code 26 with
        // part number F4-3200C16D-16GIS ends as "DDR4 CL16".
        info.memory_type = memory_type_name(first.SMBIOSMemoryType);
        if (first.PartNumber) {
            if (auto latency = cas_latency(*first.PartNumber)) info.memory_type += " " + *latency;
        }
    }
    if (auto board = q::query_rows(**connection, q::board_identity_query); board && !board->empty()) {
        const auto& first = board->front();
        if (first.Manufacturer) info.board_manufacturer = *first.Manufacturer;
        if (first.Product) info.board_product = *first.Product;
        if (first.Version) info.board_version = *first.Version;
    }
    if (auto bios = q::query_rows(**connection, q::bios_query); bios && !bios->empty()) {
        const auto& first = bios->front();
        if (first.Manufacturer) info.bios_manufacturer = *first.Manufacturer;
        if (first.SMBIOSBIOSVersion) {
            info.bios_version = *first.SMBIOSBIOSVersion;
        } else if (first.Name) {
            info.bios_version = *first.Name;
        }
        if (first.ReleaseDate) info.bios_date = bios_date_text(*first.ReleaseDate);
    }
    return info;
}

BoardDetails read_board_details(wmi::Client& client, platform::ProcessRunner& runner,
                                std::chrono::milliseconds child_limit) {
    BoardDetails details;
    // A COM failure skips the WMI part alone; the registry runs below do not need COM and still
    // happen.
    if (client.init_com()) {
        if (auto connection = client.connect_namespace(q::kCimV2)) {
            if (auto board = q::query_rows(**connection, q::board_serial_query); board && !board->empty()) {
                if (const auto& serial = board->front().SerialNumber) {
                    const std::string_view clean = text::trim(*serial);
                    // Some boards carry these filler texts instead of a serial. They leave the
                    // "N/A" default in place, as does a blank serial.
                    if (!clean.empty() && !equals_ignoring_ascii_case(clean, "to be filled by o.e.m.") &&
                        !equals_ignoring_ascii_case(clean, "default string")) {
                        details.board_serial = std::string(clean);
                    }
                }
            }
            if (auto cpu = q::query_rows(**connection, q::processor_query); cpu && !cpu->empty()) {
                if (const auto& socket = cpu->front().SocketDesignation) {
                    if (auto clean = trimmed(*socket); !clean.empty()) details.cpu_socket = std::move(clean);
                }
            }
            if (auto modules = q::query_rows(**connection, q::module_slots_query)) {
                for (const auto& row : *modules) details.memory_slots.push_back(ram_slot_from(row));
            }
        }
        // The TPM class lives in another namespace, so it needs its own connection and is tried
        // even when CIMV2 could not be reached.
        if (auto tpm_connection = client.connect_namespace(q::tpm_query.name_space)) {
            if (auto tpm = q::query_rows(**tpm_connection, q::tpm_query); tpm && !tpm->empty()) {
                const auto& first = tpm->front();
                if (first.SpecVersion) {
                    const std::string_view spec_version = *first.SpecVersion;
                    // Keeps what stands before the first comma: "2.0, 0, 1.38" gives "2.0".
                    // Without a comma, find returns npos and substr takes the whole text.
                    if (auto version = trimmed(spec_version.substr(0, spec_version.find(','))); !version.empty()) {
                        details.tpm_version = std::move(version);
                    }
                }
                details.tpm_enabled = first.IsEnabled_InitialValue.value_or(false);
            }
        }
    }

    // The registry runs follow one another, each with child_limit for itself, so together they can
    // take about three limits.
    const std::string secure_boot = reg_query(runner, "HKLM\\SYSTEM\\CurrentControlSet\\Control\\SecureBoot\\State",
                                              "UEFISecureBootEnabled", child_limit)
                                        .value_or(std::string(kNotFound));
    // reg.exe prints a DWORD in hex, so an enabled flag shows as 0x1 and a cleared one as 0x0.
    details.secure_boot = secure_boot.find("0x1") != std::string::npos;

    const std::string secure_boot_key =
        reg_query(runner, "HKLM\\SYSTEM\\CurrentControlSet\\Control\\SecureBoot", "UEFISecureBootEnabled", child_limit)
            .value_or(std::string(kNotFound));
    // The presence of the name counts here, whatever its value. A failed run lacks the name too
    // and goes on to the BIOS version.
    if (secure_boot_key.find("UEFISecureBootEnabled") != std::string::npos) {
        details.uefi_firmware = true;
    } else {
        const auto bios = reg_query(runner, "HKLM\\SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
                                    "SystemBiosVersion", child_limit);
        details.uefi_firmware = bios && text::to_lower(*bios).find("legacy") == std::string::npos;
    }
    return details;
}

std::optional<std::uint32_t> hottest_thermal_zone(const std::vector<q::MSAcpi_ThermalZoneTemperature>& rows) {
    // Single precision throughout, so 3232 tenths of a kelvin give 500 and not 501.
    float best = 0.0f;
    for (const auto& row : rows) {
        // Rows hold tenths of a kelvin: 3000 is 300.0 K, about 26.85 °C, which leaves this
        // function as 268.
        const float celsius = static_cast<float>(row.CurrentTemperature) / 10.0f - 273.15f;
        // A zone at 150 °C or more is passed over rather than capped, so it cannot hide a
        // plausible one.
        if (celsius > best && celsius < 150.0f) best = celsius;
    }
    if (!(best > 0.0f)) return std::nullopt;
    // best lies below 150 °C, so the tenths always fit.
    return static_cast<std::uint32_t>(best * 10.0f);
}

// Taking the shared pointer by value keeps the cell alive while the loop runs, even if the caller
// lets go of its own copy.
void read_thermal_zone(wmi::Client& client, std::shared_ptr<ThermalZoneCell> cell, platform::Clock& clock,
                       std::stop_token stop) {
    auto connection = q::open(client, q::thermal_zone_query.name_space);
    if (!connection) return;
    while (!stop.stop_requested()) {
        if (auto rows = q::query_rows(**connection, q::thermal_zone_query)) {
            if (auto tenths = hottest_thermal_zone(*rows)) cell->store(*tenths);
        }
        // The pause also follows a failed query, which keeps the loop from spinning. A stop
        // request made meanwhile is noticed once the pause is over.
        clock.sleep_for(std::chrono::milliseconds(500));
    }
}

// ---- Disks ------------------------------------------------------------------------------------

std::string_view disk_inventory_script() {
    // The Storage module gives the bus and media as text; a raw CIM object gives their numbers,
    // which the record's texts could not hold.
    static const std::string script =
        std::string("\n                ") + std::string(platform::storage_name_function()) +
        "\n"
        "                $ErrorActionPreference = 'SilentlyContinue';\n"
        "                $result = @();\n"
        "                foreach ($disk in Get-Disk) {\n"
        "                    $phys = $disk | Get-PhysicalDisk;\n"
        "                    if ($phys) {\n"
        "                        $parts = $disk | Get-Partition | Where-Object DriveLetter;\n"
        "                        foreach ($p in $parts) {\n"
        "                            $result += [PSCustomObject]@{\n"
        "                                DriveLetter = $p.DriveLetter.ToString().Trim();\n"
        "                                BusType = Get-StorageName 'BusType' $phys.BusType;\n"
        "                                MediaType = Get-StorageName 'MediaType' $phys.MediaType;\n"
        "                            }\n"
        "                        }\n"
        "                    }\n"
        "                }\n"
        "                $result | ConvertTo-Json -Compress\n"
        "            ";
    // The string is built on the first call and lives until the program ends, so the view stays
    // valid. Its property names must match the keys described for DriveInfo.
    return script;
}

DriveBusMap read_disk_inventory(platform::ProcessRunner& runner, std::chrono::milliseconds child_limit) {
    platform::PowerShellOptions options;
    options.flags = std::vector<std::string>{"-NoProfile", "-NonInteractive"};
    // Undecoded output lets the UTF-8 check below judge what PowerShell really printed; a lossy
    // decoding would hide bad bytes.
    options.decoding = platform::Decoding::none;
    options.err = platform::Output::discard;
    options.time_limit = child_limit;
    const auto out = platform::run_powershell_inline(runner, disk_inventory_script(), options);
    if (!out || !text::is_valid_utf8(out->out)) return {};
    const auto rows = read_drive_inventory(out->out);
    if (!rows) return {};
    DriveBusMap drives;
    for (const auto& row : *rows) {
        if (!row.DriveLetter) continue;
        // Letter "C" becomes key "C:". Should a letter come twice, the later row replaces the
        // earlier.
        drives[*row.DriveLetter + ":"] = DriveBus{row.BusType.value_or(""), row.MediaType.value_or("")};
    }
    return drives;
}

DiskCounterSample read_disk_throughput(wmi::Connection& connection) {
    auto rows = q::query_rows(connection, q::perf_disk_query);
    if (!rows) return {};
    DiskCounterSample sample;
    for (const auto& row : *rows) {
        if (!row.Name || row.Name->find("_Total") != std::string::npos) continue;
        // "0 C:", "2 D: E:": the disk number, then its volumes; a disk counts under its first.
        std::string_view rest = *row.Name;
        std::optional<std::string_view> drive;
        while (!drive) {
            const std::size_t blank = rest.find(' ');
            const std::string_view piece = rest.substr(0, blank);
            // The piece is tested before the check for a further blank, because in "0 C:" the
            // drive comes last. A bare "1" runs out of blanks without a drive, and its row is
            // dropped.
            if (!piece.empty() && piece.back() == ':') drive = piece;
            if (blank == std::string_view::npos) break;
            rest.remove_prefix(blank + 1);
        }
        if (!drive) continue;
        sample.push_back(DiskCounter{std::string(*drive), row.DiskReadBytesPerSec.value_or(0),
                                     row.DiskWriteBytesPerSec.value_or(0)});
    }
    return sample;
}

namespace {

// Bytes per second over the window; a counter that went down gives 0, a rate beyond 64 bits the
// largest 64-bit value.
std::uint64_t rate(std::uint64_t before, std::uint64_t after) {
    const std::uint64_t grown = after > before ? after - before : 0;
    // 0.4 is kThroughputWindow in seconds and must change with it. A growth of 4000000 bytes gives
    // 10000000 per second.
    const double per_second = static_cast<double>(grown) / 0.4;
    // The bound is 2^64, the first value that does not fit. Casting such a double to the integer
    // type is undefined, so the test must come first.
    if (per_second >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(per_second);
}

}  // namespace

DiskWmiData read_atapi_smart(wmi::Client& client, platform::Clock& clock) {
    DiskWmiData data;
    if (auto com = client.init_com(); !com) {
        log::warn("orvanesuite::system",
                  "WMI COMLibrary init failed \xE2\x80\x94 disk speed/temp monitoring unavailable: " + com.error());
        return data;
    }
    auto cim = client.connect_namespace(q::kCimV2);
    if (!cim) return data;
    const DiskCounterSample before = read_disk_throughput(**cim);
    clock.sleep_for(kThroughputWindow);
    const DiskCounterSample after = read_disk_throughput(**cim);
    // A drive needs a counter in both samples; one that appeared or vanished during the pause gets
    // no rate.
    for (const auto& now : after) {
        for (const auto& then : before) {
            if (then.drive != now.drive) continue;
            data.throughput[now.drive] =
                DiskRate{rate(then.read_bytes, now.read_bytes), rate(then.written_bytes, now.written_bytes)};
            break;
        }
    }

    auto smart_connection = client.connect_namespace(q::atapi_smart_query.name_space);
    if (!smart_connection) return data;
    if (auto rows = q::query_rows(**smart_connection, q::atapi_smart_query)) {
        for (const auto& row : *rows) {
            // Index 115 needs at least 116 bytes. It is made up of 2 leading bytes, nine slots of
            // 12 bytes and 5 bytes into the tenth slot: 2 + 108 + 5.
            if (!row.InstanceName || !row.VendorSpecific || row.VendorSpecific->size() <= 115) continue;
            data.smart_bytes[*row.InstanceName] = (*row.VendorSpecific)[115];
        }
    }
    return data;
}

}  // namespace od::hardware
