// The graphics stand-in: DRM cards with a PCI device as the adapter list, and amdgpu's busy
// percentage and VRAM in use as the counters, named like the system's counter instances so that
// they go through the same parsing.

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/text.h"
#include "sidecar/platform/linux/drm_devices.h"
#include "sidecar/platform/linux/proc_files.h"

namespace od::kelvix::platform {
namespace fs = std::filesystem;
using namespace linux_host;

namespace {

// from_chars does not accept a "0x" prefix, so it is removed for base 16: "0x1002" gives 4098. An
// unreadable file and a text without a leading number both give nullopt.
std::optional<std::uint64_t> read_number(const fs::path& path, int base = 10) {
    const auto text = read_text_file(path.c_str());
    if (!text) return std::nullopt;
    std::string_view t = text::trim(*text);
    if (base == 16 && (t.starts_with("0x") || t.starts_with("0X"))) t.remove_prefix(2);
    std::uint64_t value = 0;
    if (std::from_chars(t.data(), t.data() + t.size(), value, base).ec != std::errc{}) return std::nullopt;
    return value;
}

// The card at 0000:03:00.0 has the LUID 0x30000 and is named "luid_0x00000000_0x00030000_phys_0",
// with "_eng_0_engtype_3D" behind it for the engine counter.
std::u16string instance_name(std::uint64_t luid, bool engine) {
    char name[96];
    std::snprintf(name, sizeof name, "luid_0x%08X_0x%08X_phys_0%s", static_cast<unsigned>(luid >> 32),
                  static_cast<unsigned>(luid & 0xFFFFFFFFu), engine ? "_eng_0_engtype_3D" : "");
    return text::utf8_to_utf16(name);
}

// Counters are told apart only by the order in which they were added: the first is the busy
// percentage, the second the video memory in use, and later ones stay empty. collect() refills
// both lists and formatted_array() hands out what the last collect() found.
class DrmCounterQuery final : public CounterQuery {
public:
    explicit DrmCounterQuery(fs::path root) : root_(std::move(root)) {}

    // The counter path is ignored, so the caller has to add the busy counter before the memory
    // counter.
    bool add_english_counter(std::u16string_view) override {
        ++counters_;
        return true;
    }

    bool collect() override {
        // Emptied first, so that a card that has gone, or an attribute that can no longer be read,
        // leaves no old value behind.
        engine_.clear();
        dedicated_.clear();
        for (const DrmCard& card : drm_cards(root_, known_)) {
            if (const auto busy = read_number(card.device / "gpu_busy_percent")) {
                engine_.push_back({instance_name(card.luid, true), 0, static_cast<double>(*busy), 0});
            }
            if (const auto used = read_number(card.device / "mem_info_vram_used")) {
                dedicated_.push_back({instance_name(card.luid, false), 0, 0.0, static_cast<std::int64_t>(*used)});
            }
        }
        return true;
    }

    // Meant to be called twice: a size of 0, or one too small, is answered with kPdhMoreData and
    // the size needed, and a call with that size then gets the items. `item_count` is set only
    // when items are handed out.
    std::uint32_t formatted_array(std::size_t counter, std::uint32_t, std::uint32_t& buffer_size,
                                  std::uint32_t& item_count, std::vector<CounterItem>& items) override {
        if (counter >= counters_) return 0xC0000BBCu;  // no such counter
        const std::vector<CounterItem>& source = counter == 0 ? engine_ : counter == 1 ? dedicated_ : empty_;
        std::uint32_t needed = 0;
        for (const CounterItem& item : source) {
            // The name is counted in UTF-16 with its terminator: a memory instance name of 33
            // characters needs 24 + 34 * 2 = 92 bytes.
            needed += 24 + static_cast<std::uint32_t>((item.name.size() + 1) * 2);
        }
        if (buffer_size < needed || buffer_size == 0) {
            buffer_size = needed;
            return kPdhMoreData;
        }
        items = source;
        item_count = static_cast<std::uint32_t>(items.size());
        return 0;
    }

private:
    fs::path root_;
    DrmCardCache known_;
    std::size_t counters_ = 0;
    std::vector<CounterItem> engine_;
    std::vector<CounterItem> dedicated_;
    // A member, so that the reference taken in formatted_array() has a lasting object to bind to
    // for counters past the second.
    const std::vector<CounterItem> empty_;
};

class DrmGraphics final : public Graphics {
public:
    explicit DrmGraphics(fs::path root) : root_(std::move(root)) {}

    std::optional<std::vector<std::optional<AdapterDescription>>> adapters() override {
        std::vector<std::optional<AdapterDescription>> out;
        for (const DrmCard& card : drm_cards(root_, known_)) {
            AdapterDescription d;
            std::u16string name = text::utf8_to_utf16(name_of(card));
            // The description is exactly 128 UTF-16 units long: a shorter name is padded with
            // zeros and a longer one is cut, so a reader has to stop at the first zero.
            name.resize(128, u'\0');
            d.description = std::move(name);
            d.vendor_id = card.vendor_id;
            d.luid = card.luid;
            // A card without this attribute stays in the list, with 0 as its memory.
            d.dedicated_video_memory = read_number(card.device / "mem_info_vram_total").value_or(0);
            out.emplace_back(std::move(d));
        }
        return out;
    }

    // The query keeps a card cache of its own. Its instances still match the adapters, because
    // both take the LUID from the card's PCI address.
    std::unique_ptr<CounterQuery> open_counter_query() override { return std::make_unique<DrmCounterQuery>(root_); }

private:
    // pci.ids is large: each card is named once.
    std::string name_of(const DrmCard& card) {
        // Vendor 0x1002 and device 0x73BF make the key 0x1002000073BF, so two cards of the same
        // model share one entry.
        const std::uint64_t key = static_cast<std::uint64_t>(card.vendor_id) << 32 | card.device_id;
        if (const auto known = names_.find(key); known != names_.end()) return known->second;
        std::optional<std::string> name;
        // The second file is read only when the first is unreadable or does not list the vendor; a
        // vendor name without the device already ends the search.
        for (const char* file : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
            if (const auto ids = read_text_file((root_ / file).c_str())) {
                name = pci_ids_name(*ids, card.vendor_id, card.device_id);
                if (name) break;
            }
        }
        char fallback[48];
        std::snprintf(fallback, sizeof fallback, "PCI device %04x:%04x", card.vendor_id, card.device_id);
        // The fallback is stored as well, so a card that no file lists does not cause the files to
        // be read again.
        return names_[key] = text::utf8_lossy(name.value_or(fallback));
    }

    fs::path root_;
    DrmCardCache known_;
    std::map<std::uint64_t, std::string> names_;
};

}  // namespace

namespace linux_host {
// A card folder with a PCI device; nullopt for anything else.
static std::optional<DrmCard> describe_card(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    const fs::path device = folder / "device";
    // The PCI address is the name of the folder the link leads to, so the link has to be resolved
    // first. If it is missing, the last part stays "device", which is refused below as an address.
    const fs::path resolved = fs::weakly_canonical(device, ec);
    if (ec) return std::nullopt;
    const auto luid = pci_address_luid(resolved.filename().string());
    if (!luid) return std::nullopt;  // not a PCI device
    DrmCard card;
    card.name = name;
    card.device = device;
    card.vendor_id = static_cast<std::uint32_t>(read_number(device / "vendor", 16).value_or(0));
    card.device_id = static_cast<std::uint32_t>(read_number(device / "device", 16).value_or(0));
    card.luid = *luid;
    return card;
}
}  // namespace linux_host

std::optional<std::uint64_t> linux_host::pci_address_luid(std::string_view address) {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    const std::string text(address);
    char tail = 0;
    // `tail` catches anything behind the function number: such text makes the count 5, and the
    // address is refused.
    if (std::sscanf(text.c_str(), "%x:%x:%x.%x%c", &domain, &bus, &device, &function, &tail) != 4) return std::nullopt;
    // These limits keep the parts from running into each other when they are shifted together:
    // "0001:0a:1f.7" becomes 0x1000A1F07.
    if (bus > 0xFF || device > 0x1F || function > 7) return std::nullopt;
    return static_cast<std::uint64_t>(domain) << 32 | bus << 16 | device << 8 | function;
}

std::vector<DrmCard> linux_host::drm_cards(const fs::path& root) {
    DrmCardCache fresh;
    return drm_cards(root, fresh);
}

// A folder found to be no PCI card is remembered as nullopt and not examined again. Entries are
// never removed, so a name that comes back gets its earlier answer.
std::vector<DrmCard> linux_host::drm_cards(const fs::path& root, DrmCardCache& known) {
    std::vector<std::pair<unsigned, DrmCard>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "sys/class/drm", ec)) {
        const std::string name = entry.path().filename().string();
        unsigned number = 0;
        if (!name.starts_with("card")) continue;
        const char* digits = name.data() + 4;
        const auto [end, err] = std::from_chars(digits, name.data() + name.size(), number);
        if (err != std::errc{} || end != name.data() + name.size()) continue;  // connectors: card0-DP-1
        auto cached = known.find(name);
        if (cached == known.end()) cached = known.emplace(name, describe_card(entry.path(), name)).first;
        if (cached->second) found.emplace_back(number, *cached->second);
    }
    // Sorted by number, since by name "card10" would come before "card2".
    std::ranges::sort(found, {}, &std::pair<unsigned, DrmCard>::first);
    std::vector<DrmCard> out;
    for (auto& [number, card] : found) out.push_back(std::move(card));
    return out;
}

// Lines are skipped until one starts with the vendor's four hex digits; the indented lines behind
// it are then searched for the device. With "1002  Maker" followed by a tab and "73bf  Card", the
// pair 1002:73bf gives "Maker Card".
std::optional<std::string> linux_host::pci_ids_name(std::string_view ids, std::uint32_t vendor, std::uint32_t device) {
    char vendor_key[8], device_key[8];
    std::snprintf(vendor_key, sizeof vendor_key, "%04x", vendor);
    std::snprintf(device_key, sizeof device_key, "%04x", device);
    std::optional<std::string> vendor_name;
    std::size_t pos = 0;
    while (pos < ids.size()) {
        std::size_t end = ids.find('\n', pos);
        if (end == std::string_view::npos) end = ids.size();
        const std::string_view line = ids.substr(pos, end - pos);
        pos = end + 1;
        if (!vendor_name) {
            if (line.starts_with(vendor_key) && line.size() > 6) vendor_name = std::string(text::trim(line.substr(4)));
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '\t') break;  // the next vendor: the device is not listed
        // A device line has exactly one tab in front. A second tab marks a subsystem entry, whose
        // digits must not be taken for a device.
        if (line.size() > 6 && line[1] != '\t' && line.substr(1, 4) == device_key) {
            return *vendor_name + " " + std::string(text::trim(line.substr(5)));
        }
    }
    return vendor_name;
}

std::unique_ptr<Graphics> linux_host::open_graphics_at(fs::path root) {
    return std::make_unique<DrmGraphics>(std::move(root));
}

std::unique_ptr<Graphics> open_graphics() { return linux_host::open_graphics_at("/"); }

}  // namespace od::kelvix::platform
