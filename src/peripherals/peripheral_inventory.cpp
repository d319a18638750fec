/*
 * Turns the raw device listing of a DeviceSource into four groups: mice, keyboards, controllers
 * and audio. Each row is parsed from JSON, its ids are cut out of the device id, and its class,
 * name and vendor decide the group and the display name. Only when all rows are sorted into groups
 * are doubtful controllers dropped, since that test needs the complete mouse and keyboard lists.
 * Battery levels are then matched by name, duplicates are removed, and a keyboard remembered from
 * the skipped rows fills an empty keyboard group. Ids are kept in lower case from parsing on,
 * because the tables are searched by exact comparison.
 */
#include "peripherals/peripheral_inventory.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "records/record.h"

namespace od::peripherals {

// The keys are the property names of the Windows Win32_PnPEntity class, so their spelling must
// stay as it is. Every field is marked with_default(), unlike those of the other records here, and
// the grouping code copes with empty strings and an absent error code.
constexpr auto describe(json::tag<PnpRow>) {
    using json::field;
    return json::record<PnpRow>("PnpRow", field("Name", &PnpRow::Name).with_default(),
                                field("Manufacturer", &PnpRow::Manufacturer).with_default(),
                                field("PNPDeviceID", &PnpRow::PNPDeviceID).with_default(),
                                field("PNPClass", &PnpRow::PNPClass).with_default(),
                                field("ConfigManagerErrorCode", &PnpRow::ConfigManagerErrorCode).with_default());
}

constexpr auto describe(json::tag<PeripheralDevice>) {
    using json::field;
    using D = PeripheralDevice;
    return json::record<D>("PeripheralDevice", field("kind", &D::kind), field("name", &D::name),
                           field("manufacturer", &D::manufacturer), field("vid", &D::vid), field("pid", &D::pid),
                           field("connection", &D::connection), field("connected", &D::connected),
                           field("battery_percent", &D::battery_percent), field("is_wireless", &D::is_wireless));
}

constexpr auto describe(json::tag<BatteryEntry>) {
    return json::record<BatteryEntry>("BatteryEntry", json::field("name", &BatteryEntry::name),
                                      json::field("level", &BatteryEntry::level));
}

constexpr auto describe(json::tag<PeripheralGroups>) {
    using json::field;
    using G = PeripheralGroups;
    return json::record<G>("PeripheralGroups", field("mouse", &G::mouse), field("keyboard", &G::keyboard),
                           field("controller", &G::controller), field("audio", &G::audio));
}

namespace {

struct VendorRow {
    std::string_view id, name;
};
// Ids must be four lower-case hex digits, as the lookup compares them exactly with a lower-cased
// id. The size is part of the type: more rows than 74 do not compile, while fewer leave blank rows
// at the end that match nothing.
constexpr std::array<VendorRow, 74> kVendors{{
    {"0079", "DragonRise"},
    {"03eb", "Atmel"},
    {"0416", "Winbond"},
    {"0451", "Texas Instruments"},
    {"045e", "Microsoft"},
    {"046d", "Logitech"},
    {"0472", "Cherry"},
    {"047f", "Plantronics"},
    {"0483", "STMicro"},
    {"04bb", "I-O Data"},
    {"04d9", "Holtek"},
    {"050d", "Belkin"},
    {"054c", "Sony"},
    {"056a", "Wacom"},
    {"057e", "Nintendo"},
    {"05dc", "Logitech"},
    {"05e3", "Genesys Logic"},
    {"0738", "Mad Catz"},
    {"0763", "M-Audio"},
    {"0791", "Wacom"},
    {"07d1", "A4Tech"},
    {"0951", "Kingston"},
    {"09bb", "Grabba"},
    {"09da", "A4Tech"},
    {"0a12", "CSR"},
    {"0a5c", "Broadcom"},
    {"0a89", "Anir"},
    {"0b05", "ASUS"},
    {"0bda", "Realtek"},
    {"0c12", "NGEN"},
    {"0c16", "Thermaltake"},
    {"0c45", "Microdia"},
    {"0d8c", "C-Media"},
    {"0e6f", "PDP"},
    {"0e8f", "Gamdias"},
    {"0f0d", "ROCCAT"},
    {"0fce", "Sony Ericsson"},
    {"1033", "NEC"},
    {"1038", "SteelSeries"},
    {"11c0", "Saitek"},
    {"1235", "Focusrite"},
    {"1398", "BEHRINGER"},
    {"1462", "MSI"},
    {"1532", "Razer"},
    {"17cc", "Native Instruments"},
    {"17ef", "Lenovo"},
    {"187c", "FinalMouse"},
    {"1915", "Nordic"},
    {"1b1c", "Corsair"},
    {"1bcd", "PDP"},
    {"1cf2", "EVGA"},
    {"1e71", "NZXT"},
    {"1ea7", "Flydigi"},
    {"1eaf", "Lighouse"},
    {"20a0", "QMK"},
    {"21b4", "DJTT"},
    {"22d4", "3DConnexion"},
    {"2341", "Arduino"},
    {"2433", "PlayStation"},
    {"2516", "Cooler Master"},
    {"258a", "Sinowealth"},
    {"28de", "Valve"},
    {"2e8a", "Raspberry Pi"},
    {"303a", "Espressif"},
    {"320f", "Sharkoon"},
    {"3297", "ZSA"},
    {"33dd", "8BitDo"},
    {"34ea", "VIA"},
    {"3554", "GameSir"},
    {"358a", "Glorious"},
    {"413c", "Dell"},
    {"7394", "Keychron"},
    {"cb10", "Massdrop"},
    {"feed", "Clueboard"},
}};

struct ModelRow {
    std::string_view vid, pid, name;
};
// One name may stand under several product ids. The search runs from the top, so if a vendor and
// product pair were entered twice, the upper row would win. The assertion below the table has to
// be changed along with the number of rows.
constexpr ModelRow kModels[] = {
    {"1532", "00a0", "Razer Viper Ultimate"},
    {"1532", "00a1", "Razer Viper Ultimate"},
    {"1532", "008a", "Razer Viper Ultimate"},
    {"1532", "00a2", "Razer Viper V3 Pro"},
    {"1532", "009f", "Razer Viper V3 Pro"},
    {"1532", "007d", "Razer DeathAdder V2 Pro"},
    {"1532", "006e", "Razer DeathAdder V2 Pro"},
    {"1532", "0098", "Razer Basilisk V3 Pro"},
    {"1532", "0099", "Razer Basilisk V3 Pro"},
    {"1532", "0086", "Razer Naga V2 Pro"},
    {"1532", "008b", "Razer Naga V2 Pro"},
    {"1532", "0110", "Razer Viper V2 Pro"},
    {"1532", "0111", "Razer Viper V2 Pro"},
    {"1532", "0129", "Razer DeathAdder V3 Pro"},
    {"1532", "012e", "Razer Basilisk V3 X HyperSpeed"},
    {"1532", "0226", "Razer DeathAdder V3"},
    {"1532", "00d9", "Razer Ornata V3"},
    {"1532", "011b", "Razer Huntsman V2"},
    {"1532", "0c00", "Razer BlackWidow V4 Pro"},
    {"1532", "0c01", "Razer BlackWidow V4 Pro"},
    {"046d", "c539", "Logitech G Pro X Superlight"},
    {"046d", "c547", "Logitech G Pro X Superlight"},
    {"046d", "c092", "Logitech G Pro X Superlight 2"},
    {"046d", "c537", "Logitech G502 X Plus"},
    {"046d", "c53f", "Logitech G502 X Plus"},
    {"046d", "407f", "Logitech G502 Hero"},
    {"046d", "c08d", "Logitech G502 Hero"},
    {"046d", "c084", "Logitech G Pro Wireless"},
    {"046d", "c088", "Logitech G Pro Wireless"},
    {"046d", "c332", "Logitech G733"},
    {"046d", "c541", "Logitech G733"},
    {"046d", "ab11", "Logitech G915 TKL"},
    {"046d", "c52b", "Logitech G915 TKL"},
    {"046d", "0ab5", "Logitech G915"},
    {"046d", "c342", "Logitech G915"},
    {"1038", "1902", "SteelSeries Aerox 3"},
    {"1038", "1908", "SteelSeries Aerox 3"},
    {"1038", "1820", "SteelSeries Prime Wireless"},
    {"1038", "1834", "SteelSeries Prime Wireless"},
    {"1038", "1904", "SteelSeries Aerox 9"},
    {"1038", "1624", "SteelSeries Apex Pro"},
    {"1038", "161c", "SteelSeries Apex Pro"},
    {"1b1c", "1b5c", "Corsair Sabre RGB Pro"},
    {"1b1c", "1b6a", "Corsair Sabre RGB Pro"},
    {"1b1c", "1b2d", "Corsair M65 RGB Ultra"},
    {"1b1c", "1b6f", "Corsair K70 RGB Pro"},
    {"1b1c", "1baf", "Corsair K100 RGB"},
    {"0b05", "190f", "ASUS ROG Gladius III"},
    {"0b05", "19f3", "ASUS ROG Gladius III"},
    {"0b05", "1a16", "ASUS ROG Harpe Ace"},
    {"0b05", "19a9", "ASUS ROG Azoth"},
    {"054c", "0ce6", "Sony DualSense (PS5)"},
    {"054c", "05c4", "Sony DualShock 4"},
    {"054c", "09cc", "Sony DualShock 4 v2"},
    {"045e", "02fd", "Xbox Wireless Controller"},
    {"045e", "0b00", "Xbox Wireless Controller"},
    {"045e", "0b05", "Xbox Wireless Controller"},
    {"045e", "028e", "Xbox 360 Controller"},
    {"045e", "02ea", "Xbox Elite Series 2"},
    {"045e", "07ff", "Xbox Elite Series 2"},
    {"28de", "1142", "Steam Deck"},
    {"28de", "1102", "Valve Steam Controller"},
    {"28de", "1101", "Valve Steam Controller"},
    {"057e", "2009", "Nintendo Pro Controller"},
    {"057e", "2007", "Nintendo Joy-Con"},
    {"057e", "2006", "Nintendo Joy-Con"},
    {"33dd", "0001", "8BitDo Pro 2"},
    {"33dd", "0002", "8BitDo Pro 2"},
    {"33dd", "0003", "8BitDo Ultimate"},
};
static_assert(std::size(kModels) == 69);

// Consulted only for HIDClass rows whose name gives no kind. A match here is weak evidence, so
// such rows are also noted in vendor_only and may be dropped again later.
constexpr std::array<std::string_view, 13> kControllerVendors{"045e", "054c", "28de", "057e", "33dd", "3554", "0e6f",
                                                              "1bcd", "1ea7", "0c12", "0079", "0738", "11c0"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

// The text after its first `count` characters.
std::string_view drop_chars(std::string_view text, std::size_t count) {
    // The count is in characters but substr needs a byte offset, so the size of the collected
    // prefix is used. The std::min keeps that offset within the text, because substr throws when
    // it starts past the end.
    return text.substr(std::min(text.size(), od::text::collect_chars(text, count).size()));
}

// Up to four characters after the first `marker` of the upper-cased id, lower-cased.
std::string id_after(const std::string& upper_id, std::string_view marker) {
    const auto at = upper_id.find(marker);
    // An id without the marker gives an empty string, which the rest of the code takes as "no id".
    // An id cut short, such as "VID_04", gives "04", and the lookups reject it by its length.
    if (at == std::string::npos) return {};
    return od::text::to_lower(od::text::collect_chars(std::string_view(upper_id).substr(at + marker.size()), 4));
}

const std::string_view kMouse = "mouse", kKeyboard = "keyboard", kController = "controller", kAudio = "audio";

std::string_view label_of(std::string_view kind) {
    if (kind == kMouse) return "Mouse";
    if (kind == kKeyboard) return "Keyboard";
    if (kind == kController) return "Controller";
    return "Audio";
}

// The vendor table outranks the reported text. With vid "045e" the result is "Microsoft" from the
// table, but a reported "Microsoft" with an unlisted vid gives an empty string, as it then tells
// nothing about the maker. An empty result makes display_name pass over the form that puts the
// maker before the kind.
std::string clean_manufacturer(std::string_view vid, std::string_view manufacturer) {
    std::string vendor = peripheral_vendor_name(vid);
    if (!vendor.empty()) return vendor;
    std::string trimmed(od::text::trim(manufacturer));
    for (std::string_view generic :
         {"microsoft", "(standard mice)", "(Standard keyboards)", "(standard system devices)"}) {
        if (od::text::equals_ascii_ignore_case(trimmed, generic)) return {};
    }
    return trimmed;
}

std::string clean_name(std::string_view raw) {
    std::string name(od::text::trim(raw));
    // Removes bracketed endings one at a time from the right: "Viper (Wired) (2)" becomes "Viper
    // (Wired)" and then "Viper". Each pass shortens the name, so the loop ends. A name that is
    // nothing but "(Wired)" stays, because no blank stands before its bracket.
    while (contains(name, " (") && name.ends_with(')')) {
        name.resize(name.rfind(" ("));
        name = std::string(od::text::trim_end(name));
    }
    const std::string lower = od::text::to_lower(name);
    // The lengths must equal the character counts of the prefixes, blank included. One prefix at
    // most is removed, so "HID-compliant mouse" becomes "mouse", which is_generic then recognises.
    constexpr std::array<std::pair<std::string_view, std::size_t>, 3> prefixes{
        {{"hid-compliant ", 14}, {"hid ", 4}, {"usb ", 4}}};
    for (const auto& [prefix, length] : prefixes) {
        if (lower.starts_with(prefix)) return std::string(drop_chars(name, length));
    }
    return name;
}

// Expects a name already passed through clean_name. True means the name says nothing about the
// product, so display_name looks for a better one.
bool is_generic(std::string_view name) {
    if (name.empty()) return true;
    for (std::string_view generic :
         {"mouse", "device", "keyboard", "hid device", "input device", "USB Input Device", "consumer control device"}) {
        if (od::text::equals_ascii_ignore_case(name, generic)) return true;
    }
    return false;
}

// Tries the names from most to least telling. A cleaned "mouse" with ids 1532 and 00a2 becomes
// "Razer Viper V3 Pro"; with vendor 046d and an unlisted product it becomes "Logitech Mouse"; with
// no known maker it stays "mouse". An empty name with neither model nor maker ends as the bare
// label, so the result is never empty.
std::string display_name(const std::string& cleaned, std::string_view vid, std::string_view pid,
                         const std::string& manufacturer, std::string_view kind) {
    if (!is_generic(cleaned)) return cleaned;
    if (auto model = peripheral_model_name(vid, pid)) return *model;
    if (!manufacturer.empty()) return manufacturer + " " + std::string(label_of(kind));
    if (!cleaned.empty()) return cleaned;
    return std::string(label_of(kind));
}

// Needs the id in upper case. The USB prefix is tested first and therefore wins over a Bluetooth
// mark later in the id. An id that fits no test, such as one starting with "HID\", is reported as
// "HID".
std::string connection_of(const std::string& upper_id) {
    if (upper_id.starts_with("USB")) return "USB";
    if (contains(upper_id, "BTHENUM") || contains(upper_id, "BLUETOOTH")) return "Bluetooth";
    if (upper_id.starts_with("ACPI")) return "PS/2";
    return "HID";
}

}  // namespace

std::optional<std::vector<PnpRow>> read_pnp_rows(std::string_view text) {
    // PowerShell's ConvertTo-Json can write a single result as a bare object instead of an array,
    // so both shapes are accepted. The bracket must be the very first character, which is why the
    // caller trims the text beforehand.
    if (text.starts_with('[')) {
        auto rows = json::from_text<std::vector<PnpRow>>(text);
        if (!rows) return std::nullopt;
        return std::move(*rows);
    }
    auto row = json::from_text<PnpRow>(text);
    if (!row) return std::nullopt;
    return std::vector<PnpRow>{std::move(*row)};
}

std::string pnp_rows_json(const std::vector<PnpRow>& rows) { return json::to_json(rows); }

std::string peripheral_groups_json(const PeripheralGroups& groups) { return json::to_json(groups); }

// "HID\VID_046D&PID_C539&MI_01" gives "046d" and "c539". The id is raised to upper case first so
// that the markers are found in any case, and each half is empty when its marker is absent.
std::pair<std::string, std::string> parse_vid_pid(std::string_view device_id) {
    const std::string upper = od::text::to_upper(device_id);
    return {id_after(upper, "VID_"), id_after(upper, "PID_")};
}

std::string peripheral_vendor_name(std::string_view vid) {
    if (vid.size() != 4) return {};
    for (const auto& row : kVendors) {
        if (row.id == vid) return std::string(row.name);
    }
    return {};
}

std::optional<std::string> peripheral_model_name(std::string_view vid, std::string_view pid) {
    if (vid.size() != 4 || pid.size() != 4) return std::nullopt;
    for (const auto& row : kModels) {
        if (row.vid == vid && row.pid == pid) return std::string(row.name);
    }
    return std::nullopt;
}

// True when the name points to a game controller. The first list decides at once, while a hit in
// the second counts only if no excluded phrase is present: "USB Controller" contains "controller"
// but is refused. The caller tests for mouse, keyboard and audio words beforehand, or a "G Pro"
// mouse would be taken for a controller.
bool peripheral_kind_from_name(std::string_view name) {
    const std::string lower = od::text::to_lower(name);
    constexpr std::array<std::string_view, 4> always{"wireless controller", "g29", "g920", "g pro"};
    if (contains_any(lower, always)) return true;
    constexpr std::array<std::string_view, 8> words{"gamepad",   "game pad",  "joystick", "controller",
                                                    "dualsense", "dualshock", "xinput",   "xbox"};
    constexpr std::array<std::string_view, 5> not_pads{"system controller", "host controller", "usb controller",
                                                       "sm bus", "pci controller"};
    return contains_any(lower, words) && !contains_any(lower, not_pads);
}

// Drops a controller known only by its vendor when a mouse or keyboard has the same vendor and
// product ids, since it is then taken for another interface of that device. If a HIDClass row with
// vid 045e and no telling name shares its pair with a listed mouse, it goes; without such a mouse
// or keyboard it stays. The mouse and keyboard lists must be complete before this is called.
bool keep_controller_entry(const PeripheralDevice& controller,
                           const std::vector<std::pair<std::string, std::string>>& vendor_only_pairs,
                           const std::vector<PeripheralDevice>& mice, const std::vector<PeripheralDevice>& keyboards) {
    using od::text::equals_ascii_ignore_case;
    const bool vendor_only = std::any_of(vendor_only_pairs.begin(), vendor_only_pairs.end(), [&](const auto& pair) {
        return equals_ascii_ignore_case(pair.first, controller.vid) &&
               equals_ascii_ignore_case(pair.second, controller.pid);
    });
    if (!vendor_only) return true;
    auto same_pair = [&](const PeripheralDevice& d) {
        return equals_ascii_ignore_case(d.vid, controller.vid) && equals_ascii_ignore_case(d.pid, controller.pid);
    };
    return std::none_of(mice.begin(), mice.end(), same_pair) &&
           std::none_of(keyboards.begin(), keyboards.end(), same_pair);
}

std::vector<BatteryEntry> parse_battery_lines(std::string_view text) {
    std::vector<BatteryEntry> entries;
    for (std::string_view line : od::text::lines(text)) {
        if (od::text::trim(line).empty()) continue;
        auto entry = json::from_text<BatteryEntry>(line);
        // An unreadable line or a level outside 0 to 100 costs only that entry, and the lines
        // after it are still read. Both limits are valid levels.
        if (!entry || entry->level < 0 || entry->level > 100) continue;
        // The name only finds its device by a part of that device's name, so blanks at its ends
        // would only hinder the match.
        entry->name = std::string(od::text::trim(entry->name));
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string battery_line(const BatteryEntry& entry) { return json::to_json(entry) + "\n"; }

// Wired devices are passed over and keep the level they came with. The first battery that fits
// wins, so the order of the entries matters. A battery named "Razer" gives its level to every
// wireless device in the group whose manufacturer is "Razer", unless an earlier entry fits that
// device.
void assign_battery_levels(const std::vector<BatteryEntry>& batteries, std::vector<PeripheralDevice>& group) {
    for (auto& device : group) {
        if (!device.is_wireless) continue;
        const std::string name = od::text::to_lower(device.name);
        const std::string maker = od::text::to_lower(device.manufacturer);
        for (const auto& battery : batteries) {
            // Only a whole name names a device: an empty name, or a part such as "a", would give one
            // battery's level to every wireless device that holds it.
            const std::string battery_name = od::text::to_lower(od::text::trim(battery.name));
            if (battery_name.empty()) continue;
            // The manufacturer has to be non-empty for the second comparison to count, and both
            // sides are in lower case by now.
            if (battery_name == name || (!device.manufacturer.empty() && battery_name == maker)) {
                device.battery_percent = battery.level;
                break;
            }
        }
    }
}

// Devices with a vendor id are told apart by vendor and product pair, the rest by exact name.
// Sorting comes first, so of several rows with one pair the alphabetically first name survives.
// Two units of the same model share a pair and come out as one entry.
void sort_and_dedup_devices(std::vector<PeripheralDevice>& group) {
    std::stable_sort(group.begin(), group.end(), [](const PeripheralDevice& a, const PeripheralDevice& b) {
        // Puts devices with a vendor id ahead of those without. Names are compared only within
        // each part, and the stable sort leaves equal names in their source order.
        if (a.vid.empty() != b.vid.empty()) return !a.vid.empty();
        return a.name < b.name;
    });
    std::vector<PeripheralDevice> kept;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> names;
    for (auto& device : group) {
        if (!device.vid.empty()) {
            std::pair<std::string, std::string> key{device.vid, device.pid};
            if (std::find(pairs.begin(), pairs.end(), key) != pairs.end()) continue;
            pairs.push_back(std::move(key));
        } else {
            if (std::find(names.begin(), names.end(), device.name) != names.end()) continue;
            names.push_back(device.name);
        }
        // The move comes last because the keys above are copied from the device's strings.
        kept.push_back(std::move(device));
    }
    group = std::move(kept);
}

// Always returns groups, which are empty when the source has no reply, an empty list or text that
// does not parse. In the first two cases the battery query is not made at all.
PeripheralGroups get_peripherals_devices(DeviceSource& source) {
    PeripheralGroups groups;
    auto reply = source.device_reply();
    if (!reply) return groups;
    const std::string text(od::text::trim(od::text::utf8_lossy(*reply)));
    if (text.empty() || text == "[]") return groups;
    std::vector<PnpRow> rows = read_pnp_rows(text).value_or(std::vector<PnpRow>{});

    // Pairs that became controllers by vendor id alone, kept until all rows have been read because
    // the mouse or keyboard sharing the pair may come later in the listing.
    std::vector<std::pair<std::string, std::string>> vendor_only;
    struct Fallback {
        std::string name, vid, pid;
    };
    // The first keyboard row among the skipped collections, used at the end if no keyboard was
    // listed otherwise.
    std::optional<Fallback> fallback;

    for (const auto& row : rows) {
        const std::string upper_id = od::text::to_upper(row.PNPDeviceID);
        auto [vid, pid] = parse_vid_pid(row.PNPDeviceID);
        // Windows lists each top-level collection of a HID device as its own entry, with a part
        // such as "&Col01" in the id. Skipping these keeps one device from filling the list with
        // its parts.
        if (contains(upper_id, "&COL")) {
            if (od::text::equals_ascii_ignore_case(row.PNPClass, "keyboard") && !fallback) {
                fallback = Fallback{row.Name, vid, pid};
            }
            continue;
        }
        const std::string manufacturer = clean_manufacturer(vid, row.Manufacturer);
        std::string_view kind;
        if (row.PNPClass == "Mouse") {
            kind = kMouse;
        } else if (row.PNPClass == "Keyboard") {
            kind = kKeyboard;
        } else if (row.PNPClass == "HIDClass") {
            // The order of these tests matters: a name is searched for mouse, keyboard and audio
            // words before the controller words, and the vendor id is asked only when the name
            // gives nothing. A row that fits none of them is left out.
            const std::string lower = od::text::to_lower(row.Name);
            if (contains(lower, "mouse")) {
                kind = kMouse;
            } else if (contains(lower, "keyboard") || contains(lower, "kbd")) {
                kind = kKeyboard;
            } else if (contains(lower, "headset") || contains(lower, "audio") || contains(lower, "microphone")) {
                kind = kAudio;
            } else if (peripheral_kind_from_name(row.Name)) {
                kind = kController;
            } else if (vid.size() == 4 && std::find(kControllerVendors.begin(), kControllerVendors.end(), vid) !=
                                              kControllerVendors.end()) {
                kind = kController;
                vendor_only.emplace_back(vid, pid);
            } else {
                continue;
            }
        } else {
            continue;
        }

        PeripheralDevice device;
        device.kind = std::string(kind);
        device.name = display_name(clean_name(row.Name), vid, pid, manufacturer, kind);
        device.manufacturer = manufacturer;
        device.vid = vid;
        device.pid = pid;
        device.connection = connection_of(upper_id);
        // Uses the name as reported, because clean_name cuts bracketed endings: "Gaming Mouse
        // (Wireless)" would lose the very word looked for here.
        const std::string lower_name = od::text::to_lower(row.Name);
        device.is_wireless =
            device.connection == "Bluetooth" || contains(lower_name, "wireless") || contains(lower_name, "bluetooth");
        // No error code counts as connected, as does 0; any other code marks the device as not
        // connected.
        device.connected = !row.ConfigManagerErrorCode || *row.ConfigManagerErrorCode == 0;
        // -1 stands for an unknown level. Audio devices keep it, since no battery levels are
        // assigned to their group.
        device.battery_percent = -1;
        auto& group = kind == kMouse      ? groups.mouse
                      : kind == kKeyboard ? groups.keyboard
                      : kind == kAudio    ? groups.audio
                                          : groups.controller;
        group.push_back(std::move(device));
    }

    // Runs after the loop, when the mouse and keyboard groups hold every row they will get from
    // the listing.
    std::erase_if(groups.controller, [&](const PeripheralDevice& c) {
        return !keep_controller_entry(c, vendor_only, groups.mouse, groups.keyboard);
    });

    std::vector<BatteryEntry> batteries;
    // Without a battery reply the list stays empty and the devices keep -1.
    if (auto lines = source.battery_reply()) batteries = parse_battery_lines(od::text::utf8_lossy(*lines));
    assign_battery_levels(batteries, groups.mouse);
    assign_battery_levels(batteries, groups.keyboard);
    assign_battery_levels(batteries, groups.controller);

    sort_and_dedup_devices(groups.mouse);
    sort_and_dedup_devices(groups.keyboard);
    sort_and_dedup_devices(groups.controller);
    sort_and_dedup_devices(groups.audio);

    // With ids 046d and an unlisted product this adds "Logitech Keyboard"; a listed pair gives the
    // model name, and an unknown vendor leaves the name as reported. It comes after the battery
    // step and so sets its own -1.
    if (groups.keyboard.empty() && fallback) {
        PeripheralDevice keyboard;
        keyboard.kind = std::string(kKeyboard);
        const std::string vendor = peripheral_vendor_name(fallback->vid);
        if (auto model = peripheral_model_name(fallback->vid, fallback->pid)) {
            keyboard.name = *model;
        } else if (!vendor.empty()) {
            keyboard.name = vendor + " Keyboard";
        } else {
            keyboard.name = fallback->name;
        }
        keyboard.manufacturer = vendor;
        keyboard.vid = fallback->vid;
        keyboard.pid = fallback->pid;
        keyboard.connection = "HID";
        keyboard.connected = true;
        keyboard.battery_percent = -1;
        keyboard.is_wireless = false;
        groups.keyboard.push_back(std::move(keyboard));
    }
    return groups;
}

}  // namespace od::peripherals
