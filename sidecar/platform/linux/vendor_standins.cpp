// In place of AMD's and Intel's Windows libraries: libraries whose entry points answer from the
// card's DRM sysfs folder and hwmon, filling the same records at the same offsets, so that the
// readings take the same decoding and keep their "ADL" and "IGCL" tags. Read-only throughout.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "sidecar/platform/library.h"
#include "sidecar/platform/linux/drm_devices.h"
#include "sidecar/platform/linux/proc_files.h"

namespace od::kelvix::platform {
namespace fs = std::filesystem;
using namespace linux_host;

namespace {

// The entry points are plain functions: they find their tree here.
std::mutex g_mutex;
// Guarded by g_mutex, like the two card lists below.
fs::path g_root = "/";
// Only the address is used, as a non-null handle; the value is never read.
int g_adl_context = 0;
int g_igcl_api = 0;

template <class T>
void put(void* base, std::size_t offset, T value) {
    // Copied bytewise because the record is raw memory with no type or alignment to rely on.
    // Callers name T explicitly, since it fixes how many bytes are written.
    std::memcpy(static_cast<std::uint8_t*>(base) + offset, &value, sizeof value);
}

std::optional<double> read_value(const fs::path& path) {
    const auto text = read_text_file(path.c_str());
    if (!text) return std::nullopt;
    const std::string_view t = text::trim(*text);
    long long value = 0;
    // Parsing stops at the first character that is not part of the number; text with no leading
    // number, or one too large, counts as no reading.
    if (std::from_chars(t.data(), t.data() + t.size(), value).ec != std::errc{}) return std::nullopt;
    return static_cast<double>(value);
}

std::optional<fs::path> find_hwmon(const DrmCard& card) {
    std::error_code ec;
    std::vector<fs::path> found;
    // With ec, a missing hwmon folder gives an empty range instead of an exception.
    for (const auto& e : fs::directory_iterator(card.device / "hwmon", ec)) found.push_back(e.path());
    if (found.empty()) return std::nullopt;
    // Directory order is unspecified, so sorting keeps the choice repeatable. It is text order:
    // hwmon10 comes before hwmon2.
    std::ranges::sort(found);
    return found.front();
}

// The cards of a vendor as the library's open listed them, with their hwmon folders.
struct Card {
    DrmCard drm;
    std::optional<fs::path> hwmon;
};
// A card's position here is the adapter number that adl_info writes and adl_log takes, so numbers
// hold only until adl_count lists again.
std::vector<Card> g_amd;
std::vector<Card> g_intel;

// Reads g_root, so the caller must hold g_mutex.
std::vector<Card> list_cards(std::uint32_t vendor) {
    std::vector<Card> out;
    for (DrmCard& card : drm_cards(g_root)) {
        if (card.vendor_id != vendor) continue;
        // Must come before the move below, which empties the card whose path this reads.
        auto hwmon = find_hwmon(card);
        out.push_back({std::move(card), std::move(hwmon)});
    }
    return out;
}

// ---- ADL -------------------------------------------------------------------------------------

int adl_create(void* (*)(int), int, void** context) {
    *context = &g_adl_context;
    return 0;
}

// Has to run before adl_info and adl_log, which work from the list it builds and never scan
// themselves.
int adl_count(void*, int* count) {
    std::lock_guard lock(g_mutex);
    g_amd = list_cards(0x1002);
    *count = static_cast<int>(g_amd.size());
    return 0;
}

int adl_info(void*, void* records, int size) {
    std::lock_guard lock(g_mutex);
    const auto& cards = g_amd;
    // Writes only records that fit whole: a size of 4000 takes two (3144 bytes), as a third would
    // need 4716.
    for (std::size_t i = 0; i < cards.size() && static_cast<int>((i + 1) * 1572) <= size; ++i) {
        void* r = static_cast<std::uint8_t*>(records) + i * 1572;
        put<std::int32_t>(r, 0, 1572);
        put<std::int32_t>(r, 4, static_cast<std::int32_t>(i));
        char udid[64];
        const int n = std::snprintf(udid, sizeof udid, "PCI_VEN_1002&DEV_%04X", cards[i].drm.device_id);
        // Copies the text without its terminating zero, so the records must come in zeroed.
        std::memcpy(static_cast<std::uint8_t*>(r) + 8, udid, static_cast<std::size_t>(n));
        // The masks below are the widths of a PCI bus, device and function number: 0x00030001
        // gives 3, 0 and 1.
        const std::uint64_t low = cards[i].drm.luid & 0xFFFFFFFF;
        put<std::int32_t>(r, 264, static_cast<std::int32_t>(low >> 16 & 0xFF));
        put<std::int32_t>(r, 268, static_cast<std::int32_t>(low >> 8 & 0x1F));
        put<std::int32_t>(r, 272, static_cast<std::int32_t>(low & 7));
    }
    return 0;
}

int adl_log(void*, int adapter, void* output) {
    std::lock_guard lock(g_mutex);
    if (adapter < 0 || static_cast<std::size_t>(adapter) >= g_amd.size()) return -1;
    const DrmCard& card = g_amd[static_cast<std::size_t>(adapter)].drm;
    const std::optional<fs::path>& hwmon = g_amd[static_cast<std::size_t>(adapter)].hwmon;
    put<std::int32_t>(output, 0, 2052);
    // Entry n is a flag and a value, eight bytes together after the leading size: entry 19 has its
    // flag at 156 and its value at 160. A missing reading leaves both as the caller had them.
    const auto slot = [&](std::size_t n, std::optional<double> value) {
        if (!value || !std::isfinite(*value)) return;
        put<std::uint32_t>(output, 4 + n * 8, 1);
        // Clamped first because converting a double outside the int32 range is undefined. The cast
        // drops the fraction, so 45.9 becomes 45.
        put<std::int32_t>(output, 8 + n * 8, static_cast<std::int32_t>(std::clamp(*value, -2e9, 2e9)));
    };
    const auto scaled = [](std::optional<double> v, double divisor) -> std::optional<double> {
        if (!v) return std::nullopt;
        return *v / divisor;
    };
    // Sits in the device folder, so load is reported even for a card without hwmon.
    slot(19, read_value(card.device / "gpu_busy_percent"));
    if (hwmon) {
        slot(8, scaled(read_value(*hwmon / "temp1_input"), 1000));   // edge
        slot(27, scaled(read_value(*hwmon / "temp2_input"), 1000));  // junction
        slot(9, scaled(read_value(*hwmon / "temp3_input"), 1000));   // memory
        slot(1, scaled(read_value(*hwmon / "freq1_input"), 1e6));    // shader clock, Hz
        slot(2, scaled(read_value(*hwmon / "freq2_input"), 1e6));    // memory clock
        slot(14, read_value(*hwmon / "fan1_input"));
        // Maps 0..255 to percent. Rounded here because slot truncates: 127 is 49.8, which should
        // read 50, not 49.
        if (const auto pwm = read_value(*hwmon / "pwm1")) slot(15, std::round(*pwm * 100.0 / 255.0));
        auto power = read_value(*hwmon / "power1_average");
        if (!power) power = read_value(*hwmon / "power1_input");
        slot(73, scaled(power, 1e6));  // microwatts
    }
    return 0;
}

// Nothing to free: the context is a static, and the card list stays until the next count.
int adl_destroy(void*) { return 0; }

// ---- Intel control library ---------------------------------------------------------------------

std::uint32_t igcl_init(void*, void** api) {
    *api = &g_igcl_api;
    return 0;
}

std::uint32_t igcl_close(void*) { return 0; }

std::uint32_t igcl_enumerate(void*, std::uint32_t* count, void** devices) {
    std::lock_guard lock(g_mutex);
    // Only the counting call, with null devices, scans again; the call that fetches handles uses
    // the same list, so count and handles agree.
    if (devices == nullptr) g_intel = list_cards(0x8086);
    const auto& cards = g_intel;
    if (devices != nullptr) {
        // On entry *count is the room in devices; afterwards it is overwritten with the full
        // number of cards.
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(cards.size())); ++i) {
            // Position plus one, so the first handle is not null; igcl_telemetry takes the one off
            // again.
            devices[i] = reinterpret_cast<void*>(static_cast<std::uintptr_t>(i + 1));
        }
    }
    *count = static_cast<std::uint32_t>(cards.size());
    return 0;
}

// An item is a flag byte, a type 8 bytes on and the value 16 bytes on: for offset 104 that is 104,
// 112 and 120. Without a value the item is left untouched.
void item(void* block, std::size_t offset, std::optional<double> value) {
    if (!value) return;
    put<std::uint8_t>(block, offset, 1);
    put<std::uint32_t>(block, offset + 8, 9);  // a double
    put<double>(block, offset + 16, *value);
}

std::uint32_t igcl_telemetry(void* device, void* block) {
    std::lock_guard lock(g_mutex);
    const auto index = reinterpret_cast<std::uintptr_t>(device);
    if (index == 0 || index > g_intel.size()) return 0x40000001;
    const DrmCard& card = g_intel[index - 1].drm;
    const std::optional<fs::path>& hwmon = g_intel[index - 1].hwmon;
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // In seconds, from a clock that never steps back. The energy below is a running total, so
    // power takes two readings: 30 J more over 2 s is 15 W.
    item(block, 8, now);
    const fs::path drm = card.device.parent_path();  // the card's own folder
    item(block, 80, read_value(drm / "gt_cur_freq_mhz"));
    if (hwmon) {
        if (const auto t = read_value(*hwmon / "temp1_input")) item(block, 104, *t / 1000);
        if (const auto e = read_value(*hwmon / "energy1_input")) item(block, 384, *e / 1e6);  // microjoules
        item(block, 688, read_value(*hwmon / "fan1_input"));
    }
    return 0;
}

class StandInLibrary final : public Library {
public:
    explicit StandInLibrary(std::map<std::string, Symbol, std::less<>> exports) : exports_(std::move(exports)) {}
    Symbol symbol(const char* name) override {
        // The map's transparent std::less<> lets this search by view without building a string. An
        // unknown name gives nullptr.
        const auto it = exports_.find(std::string_view(name));
        return it == exports_.end() ? nullptr : it->second;
    }

private:
    std::map<std::string, Symbol, std::less<>> exports_;
};

template <class F>
Library::Symbol symbol_of(F f) {
    // The signature is lost here, so a caller must cast back to the function's exact type before
    // calling.
    return reinterpret_cast<Library::Symbol>(f);
}

}  // namespace

// The root is shared by the whole process: a later call also redirects loaders handed out earlier,
// from their next listing on.
LibraryLoader linux_host::vendor_library_standins(fs::path root) {
    {
        std::lock_guard lock(g_mutex);
        g_root = std::move(root);
    }
    LibraryLoader loader;
    // Captures nothing, so it may outlive this call; libraries it returns share the global lists.
    loader.system_only = [](std::u16string_view name) -> std::unique_ptr<Library> {
        if (name == u"atiadlxx.dll") {
            return std::make_unique<StandInLibrary>(std::map<std::string, Library::Symbol, std::less<>>{
                {"ADL2_Main_Control_Create", symbol_of(&adl_create)},
                {"ADL2_Adapter_NumberOfAdapters_Get", symbol_of(&adl_count)},
                {"ADL2_Adapter_AdapterInfo_Get", symbol_of(&adl_info)},
                {"ADL2_New_QueryPMLogData_Get", symbol_of(&adl_log)},
                {"ADL2_Main_Control_Destroy", symbol_of(&adl_destroy)},
            });
        }
        if (name != u"ControlLib.dll") return nullptr;
        return std::make_unique<StandInLibrary>(std::map<std::string, Library::Symbol, std::less<>>{
            {"ctlInit", symbol_of(&igcl_init)},
            {"ctlClose", symbol_of(&igcl_close)},
            {"ctlEnumerateDevices", symbol_of(&igcl_enumerate)},
            {"ctlPowerTelemetryGet", symbol_of(&igcl_telemetry)},
        });
    };
    return loader;
}

}  // namespace od::kelvix::platform
