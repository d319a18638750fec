/*
 * Turns procfs and sysfs text under a given root into mounts, disk names, bus codes, sector counts
 * and temperatures, and fills in the command blocks for drive health reads without sending them. A
 * device number goes through disk_of_device to whole_disk_of, which climbs from a partition to its
 * disk and goes down from a dm or md name to a member disk. The parsers keep no state; what is
 * remembered between calls is the map a caller hands to whole_disks.
 */
#include "sidecar/platform/linux/block_devices.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sidecar/platform/linux/proc_files.h"

namespace od::kelvix::platform::linux_host {
namespace fs = std::filesystem;
namespace {

// The pieces are views into `line`, so that text must outlive them. A run of blanks counts as one
// gap and gives no empty field.
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits behind
// it is copied as it stands.
std::string unescape_octal(std::string_view text) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 4 <= text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> read_trimmed(const fs::path& path) {
    auto text = read_text_file(path.c_str());
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ' || text->back() == '\t')) text->pop_back();
    std::size_t start = 0;
    while (start < text->size() && ((*text)[start] == ' ' || (*text)[start] == '\t')) ++start;
    return text->substr(start);
}

bool left_out(std::string_view name) {
    for (std::string_view prefix : {"loop", "ram", "zram", "dm-", "md"}) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// A folder lists its entries in no fixed order, so the names are sorted to give the same member on
// each call: of "sdb1" and "sda2" it is "sda2".
std::optional<std::string> first_slave(const fs::path& root, const std::string& name) {
    std::error_code ec;
    std::vector<std::string> slaves;
    for (const auto& entry : fs::directory_iterator(root / "sys/class/block" / name / "slaves", ec)) {
        slaves.push_back(entry.path().filename().string());
    }
    if (slaves.empty()) return std::nullopt;
    std::ranges::sort(slaves);
    return slaves.front();
}

// The whole disk a block device name belongs to, following dm/md to their first member.
std::optional<std::string> whole_disk_of(const fs::path& root, std::string name, int depth = 0) {
    // Each dm or md step adds one to the depth, so a stack of more than eight such steps ends here
    // instead of recursing on.
    if (depth > 8) return std::nullopt;
    std::error_code ec;
    const fs::path block = root / "sys/class/block" / name;
    if (fs::exists(block / "partition", ec)) {
        // The class entry is a link. Only its resolved folder lies inside that of the disk:
        // ".../block/sda/sda1" has the parent "sda".
        const fs::path resolved = fs::weakly_canonical(block, ec);
        if (ec) return std::nullopt;
        name = resolved.parent_path().filename().string();
    }
    // Tested after the partition step, so a partition of an md device is first replaced by that
    // device and then followed to its member.
    if (name.starts_with("dm-") || name.starts_with("md")) {
        const auto slave = first_slave(root, name);
        if (!slave) return std::nullopt;
        return whole_disk_of(root, *slave, depth + 1);
    }
    return name;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        const auto fields = split_blanks(line);
        // id parent major:minor root mount-point options [optional...] - fstype source super
        const auto separator = std::ranges::find(fields, std::string_view("-"));
        // The first test covers the indexes up to 4 read below; the distance counts the dash
        // itself, so 3 means that separator[1] and separator[2] exist.
        if (fields.size() < 6 || separator == fields.end() || fields.end() - separator < 3) continue;
        MountEntry e;
        const std::string_view numbers = fields[2];
        const std::size_t colon = numbers.find(':');
        if (colon == std::string_view::npos) continue;
        // The range ends before the colon: "8:1" gives major 8 here and minor 1 from the text
        // behind the colon.
        if (std::from_chars(numbers.data(), numbers.data() + colon, e.major).ec != std::errc{}) continue;
        if (std::from_chars(numbers.data() + colon + 1, numbers.data() + numbers.size(), e.minor).ec != std::errc{})
            continue;
        e.root = unescape_octal(fields[3]);
        e.mount_point = unescape_octal(fields[4]);
        e.fs_type = std::string(separator[1]);
        e.source = unescape_octal(separator[2]);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> whole_disks(const fs::path& root) {
    std::map<std::string, bool> known;
    return whole_disks(root, known);
}

std::vector<std::string> whole_disks(const fs::path& root, std::map<std::string, bool>& known) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "sys/block", ec)) {
        std::string name = entry.path().filename().string();
        // A decision holds for as long as the caller keeps the map, even if another device later
        // takes the same name. The folder itself is listed each time, so a name that is gone drops
        // out of the result.
        auto decided = known.find(name);
        if (decided == known.end()) {
            const bool disk = !left_out(name) && fs::exists(entry.path() / "device", ec);
            decided = known.emplace(name, disk).first;
        }
        if (decided->second) names.push_back(std::move(name));
    }
    // Sorted before the cut, so the 32 kept are the first by name. The order is by bytes, which
    // puts "sdaa" before "sdb", and a new name early in it moves the index of the disks behind it.
    std::ranges::sort(names);
    if (names.size() > 32) names.resize(32);
    return names;
}

std::optional<std::string> disk_of_device(const fs::path& root, unsigned major, unsigned minor) {
    std::error_code ec;
    const fs::path link = root / "sys/dev/block" / (std::to_string(major) + ":" + std::to_string(minor));
    // weakly_canonical accepts a path that does not exist, so without this test an unknown number
    // would come back as a disk named "8:1".
    if (!fs::exists(link, ec)) return std::nullopt;
    const fs::path resolved = fs::weakly_canonical(link, ec);
    if (ec) return std::nullopt;
    return whole_disk_of(root, resolved.filename().string());
}

// The tests run from the particular to the general. USB and ATA disks also have host and target
// folders in their path, so the plain SCSI test must come last. 0 means that no test matched or
// the path could not be resolved.
std::uint32_t bus_type_of(const fs::path& root, const std::string& disk) {
    std::error_code ec;
    const fs::path device = fs::weakly_canonical(root / "sys/block" / disk / "device", ec);
    if (ec) return 0;
    const std::string path = device.string();
    const auto has = [&](std::string_view part) { return path.find(part) != std::string::npos; };
    if (disk.starts_with("nvme") || has("/nvme")) return 17;
    if (has("/usb")) return 7;
    if (has("/ata")) return 11;
    if (disk.starts_with("mmcblk") || has("/mmc_host/")) {
        const auto type = read_trimmed(root / "sys/block" / disk / "device/type");
        // The condition groups as (type && *type == "SD") ? 12 : 13, so an unreadable type file
        // also gives 13.
        return type && *type == "SD" ? 12 : 13;
    }
    if (has("/target") || has("/host")) return 1;
    return 0;
}

std::optional<SectorCounts> parse_block_stat(std::string_view text) {
    const auto fields = split_blanks(text);
    // Fields 2 and 6, counted from 0, are the ones used: "100 0 2048 5 50 0 4096" gives 2048 read
    // and 4096 written. Seven fields are therefore the least that will do.
    if (fields.size() < 7) return std::nullopt;
    SectorCounts c;
    if (std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), c.read).ec != std::errc{})
        return std::nullopt;
    if (std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), c.written).ec != std::errc{})
        return std::nullopt;
    return c;
}

std::string unescape_label(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned value = 0;
        // from_chars must stop exactly behind the second digit, so "\x20" becomes a space while
        // "\x2G" is copied unchanged. The length test keeps both digits inside the name.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
            std::from_chars(name.data() + i + 2, name.data() + i + 4, value, 16).ptr == name.data() + i + 4) {
            out += static_cast<char>(value);
            i += 3;
        } else {
            out += name[i];
        }
    }
    return out;
}

nvme_admin_cmd nvme_health_log_command(std::array<std::uint8_t, 512>& log) {
    nvme_admin_cmd cmd{};
    cmd.opcode = 0x02;      // Get Log Page
    cmd.nsid = 0xFFFFFFFF;  // the controller as a whole
    // The command holds only the address of `log`, so the array must stay alive and in place until
    // the command has been carried out.
    cmd.addr = reinterpret_cast<std::uintptr_t>(log.data());
    cmd.data_len = static_cast<std::uint32_t>(log.size());
    // 512 / 4 - 1 = 127 goes into the upper 16 bits, which makes the whole word 0x007F0002.
    cmd.cdw10 = (static_cast<std::uint32_t>(log.size() / 4 - 1) << 16) | 0x02;  // dwords - 1, log 0x02
    cmd.timeout_ms = 3000;
    return cmd;
}

std::optional<std::array<std::uint8_t, 16>> ata_smart_read_cdb(std::uint8_t feature) {
    if (feature != 0xD0 && feature != 0xD1) return std::nullopt;
    std::array<std::uint8_t, 16> cdb{};
    cdb[0] = 0x85;    // ATA PASS-THROUGH (16)
    // The protocol field starts at bit 1, so 4 is stored as 8.
    cdb[1] = 4 << 1;  // protocol: PIO data-in
    cdb[2] = 0x0E;    // data from the device, length in sectors, taken from the sector count
    cdb[4] = feature;
    cdb[6] = 1;  // one sector
    cdb[8] = 1;
    cdb[10] = 0x4F;
    cdb[12] = 0xC2;
    cdb[13] = 0xA0;
    cdb[14] = 0xB0;  // SMART
    return cdb;
}

bool pass_through_delivered(std::uint8_t status, std::uint16_t host_status, std::uint16_t driver_status) {
    return status == 0 && host_status == 0 && driver_status == 0;
}

std::optional<fs::path> hwmon_temperature_file(const fs::path& root, const std::string& disk) {
    std::error_code ec;
    const fs::path device = root / "sys/block" / disk / "device";
    std::vector<fs::path> candidates;
    // The hwmon entries may lie in a "hwmon" folder or directly under the device, so both are
    // searched; one that cannot be opened adds nothing.
    for (const fs::path& folder : {device / "hwmon", device}) {
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            // Listing the device folder also yields the "hwmon" folder itself, which passes this
            // prefix test and is dropped below unless it holds a temp1_input.
            if (entry.path().filename().string().starts_with("hwmon")) candidates.push_back(entry.path());
        }
    }
    std::ranges::sort(candidates);
    for (const fs::path& hwmon : candidates) {
        if (fs::exists(hwmon / "temp1_input", ec)) return hwmon / "temp1_input";
    }
    return std::nullopt;
}

// A file holding "41500" gives 41.5. Trimming comes first because from_chars accepts no leading
// blanks.
std::optional<double> read_millidegrees(const fs::path& file) {
    const auto text = read_trimmed(file);
    if (!text) return std::nullopt;
    long long milli = 0;
    if (std::from_chars(text->data(), text->data() + text->size(), milli).ec != std::errc{}) return std::nullopt;
    return static_cast<double>(milli) / 1000.0;
}

}  // namespace od::kelvix::platform::linux_host
