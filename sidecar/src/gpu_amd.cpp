/*
 * Reads AMD sensors through ADL. open_adl loads the library, resolves its entry points, creates a
 * context and keeps the AMD adapters; read_adl_adapter then fetches one performance log per call
 * and apply_pm_log decodes it into the record. The entry points and the context live only as long
 * as the loaded library, so close_adl must run before the library is released. When a step of
 * opening fails, the back end is absent as a whole, and read_adl_adapter accepts that as a null
 * context.
 */
#include "sidecar/src/gpu_amd.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "sidecar/src/le_bytes.h"

namespace od::kelvix {
namespace {

constexpr std::size_t kUdidOffset = 8;
constexpr std::size_t kUdidSize = 256;

struct Slot {
    bool supported = false;
    std::int32_t value = 0;
};

// A log record is a 4-byte head followed by 8-byte slots, each a support flag and a signed value.
// Slot 8 therefore has its flag at byte 68 and its value at byte 72, and the 2052 bytes of a full
// record hold 256 slots.
Slot slot(std::span<const std::uint8_t> record, std::size_t n) {
    const std::size_t at = 4 + n * 8;
    return {le::u32(record, at) != 0, le::i32(record, at + 4)};
}

// Reads the hex digits after PCI_VEN_ up to the first other character, so PCI_VEN_1002&DEV_73BF
// gives 0x1002. Comparing the number accepts leading zeros and either letter case, and rejects
// longer ids that merely begin with 1002.
bool is_amd_udid(std::string_view udid) {
    const std::size_t at = udid.find("PCI_VEN_");
    if (at == std::string_view::npos) return false;
    std::uint32_t vendor = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + 8; i < udid.size(); ++i) {
        const char c = udid[i];
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v < 0) break;
        // Beyond eight digits the value would wrap and could land on 0x1002 by chance; it is
        // pinned to a value that cannot match.
        vendor = digits < 8 ? vendor * 16 + static_cast<std::uint32_t>(v) : 0xFFFFFFFF;
        ++digits;
    }
    return digits > 0 && vendor == 0x1002;
}

template <class Fn>
Fn resolve(platform::Library& library, const char* name) {
    return reinterpret_cast<Fn>(library.symbol(name));
}

}  // namespace

void* adl_alloc(int size) { return size < 1 ? nullptr : std::malloc(static_cast<std::size_t>(size)); }

std::vector<AmdAdapter> amd_adapters(std::span<const std::uint8_t> records, std::size_t count) {
    std::vector<AmdAdapter> out;
    // Both the count and the buffer limit the loop, so a count larger than the buffer holds never
    // reads a partial record.
    for (std::size_t i = 0; i < count && (i + 1) * kAdlAdapterInfoSize <= records.size(); ++i) {
        const auto record = records.subspan(i * kAdlAdapterInfoSize, kAdlAdapterInfoSize);
        const auto udid_bytes = record.subspan(kUdidOffset, kUdidSize);
        const auto end = std::find(udid_bytes.begin(), udid_bytes.end(), 0);
        if (!is_amd_udid(text::utf8_lossy(std::string(udid_bytes.begin(), end)))) continue;
        const AmdAdapter a{le::i32(record, 4), le::i32(record, 264), le::i32(record, 268), le::i32(record, 272)};
        // The function number is left out of the comparison: records that differ only there are
        // one card, and the first is kept.
        const bool seen = std::ranges::any_of(out, [&](const AmdAdapter& b) {
            return b.bus_number == a.bus_number && b.device_number == a.device_number;
        });
        if (!seen) out.push_back(a);
    }
    return out;
}

void apply_pm_log(std::span<const std::uint8_t> record, TGpu& gpu) {
    const auto temperature = [&](std::size_t n) -> std::optional<double> {
        const Slot s = slot(record, n);
        if (s.supported && s.value > -55 && s.value < 256) return s.value;
        return std::nullopt;
    };
    const auto clock = [&](std::size_t n) -> std::optional<std::uint32_t> {
        const Slot s = slot(record, n);
        if (!s.supported) return std::nullopt;
        // A negative clock becomes 0 here, while an unsupported slot leaves the field empty.
        return static_cast<std::uint32_t>(std::max(s.value, 0));
    };
    gpu.temp_c = temperature(8);
    gpu.hotspot_c = temperature(27);
    gpu.vram_temp_c = temperature(9);
    if (const Slot s = slot(record, 19); s.supported && s.value >= 0 && s.value <= 100) gpu.usage_percent = s.value;
    gpu.core_clock_mhz = clock(1);
    gpu.mem_clock_mhz = clock(2);
    if (const Slot s = slot(record, 14); s.supported && s.value >= 0) gpu.fan_rpm = static_cast<std::uint32_t>(s.value);
    if (const Slot s = slot(record, 15); s.supported && s.value >= 0 && s.value <= 100) {
        gpu.fan_percent = static_cast<std::uint32_t>(s.value);
    }
    // Slots are tried in this order, not by number. If slot 73 is supported but reads 2500, power
    // stays unset even when slot 23 holds 180.
    for (const std::size_t n : {73, 23, 30}) {
        const Slot s = slot(record, n);
        if (!s.supported) continue;
        if (s.value >= 0 && s.value < 2000) gpu.power_w = s.value;
        break;  // the first supported slot decides, in range or not
    }
}

std::optional<AdlContext> open_adl(const platform::LibraryLoader& loader) {
    if (!loader.system_only) return std::nullopt;
    AdlContext adl;
    // The driver installs ADL into the system folder; kelvix's own folder may be the user's.
    adl.library = loader.system_only(u"atiadlxx.dll");
    if (!adl.library) return std::nullopt;
    AdlTable& t = adl.table;
    t.create = resolve<decltype(t.create)>(*adl.library, "ADL2_Main_Control_Create");
    t.adapter_count = resolve<decltype(t.adapter_count)>(*adl.library, "ADL2_Adapter_NumberOfAdapters_Get");
    t.adapter_info = resolve<decltype(t.adapter_info)>(*adl.library, "ADL2_Adapter_AdapterInfo_Get");
    t.pm_log = resolve<decltype(t.pm_log)>(*adl.library, "ADL2_New_QueryPMLogData_Get");
    t.destroy = resolve<decltype(t.destroy)>(*adl.library, "ADL2_Main_Control_Destroy");
    if (!t.create || !t.adapter_count || !t.adapter_info || !t.pm_log || !t.destroy) return std::nullopt;

    if (t.create(adl_alloc, 1, &adl.context) != 0 || adl.context == nullptr) return std::nullopt;
    // Once the context exists, a failing step has to destroy it before returning, while the
    // library is still loaded.
    const auto give_up = [&]() -> std::optional<AdlContext> {
        t.destroy(adl.context);
        return std::nullopt;
    };
    int n = 0;
    if (t.adapter_count(adl.context, &n) != 0 || n < 1) return give_up();
    std::vector<std::uint8_t> records(static_cast<std::size_t>(n) * kAdlAdapterInfoSize, 0);
    if (t.adapter_info(adl.context, records.data(), static_cast<int>(records.size())) != 0) return give_up();
    adl.adapters = amd_adapters(records, static_cast<std::size_t>(n));
    if (adl.adapters.empty()) return give_up();
    return adl;
}

void close_adl(std::optional<AdlContext>& adl) {
    if (!adl) return;
    // The destroy function lies inside the library that reset unloads, so it has to be called
    // first.
    adl->table.destroy(adl->context);
    adl.reset();
}

void read_adl_adapter(AdlContext* adl, TGpu& gpu) {
    if (adl == nullptr) return;
    std::vector<std::uint8_t> record(kAdlPmLogSize, 0);
    // Every AMD adapter is read through the first one ADL lists.
    if (adl->table.pm_log(adl->context, adl->adapters.front().adapter_index, record.data()) != 0) return;
    // The source changes only after a successful read; on failure the record keeps its earlier tag
    // and values, and the counters can still fill the gaps.
    gpu.source = "ADL";
    apply_pm_log(record, gpu);
}

}  // namespace od::kelvix
