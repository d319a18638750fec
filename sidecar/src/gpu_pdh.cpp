/*
 * Supplies per-adapter load and dedicated memory from the Windows performance counters.
 * open_gpu_counters prepares one query and collects once; each read_gpu_counters call collects
 * again, reads two counter arrays and adds their instances up by the adapter LUID found in the
 * instance name. Load is a rate between two collections, so the query has to stay open from one
 * sample to the next. Failures give empty results, never an error.
 */
#include "sidecar/src/gpu_pdh.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace od::kelvix {
namespace {

constexpr std::u16string_view kCounterPaths[] = {
    u"\\GPU Engine(*)\\Utilization Percentage",
    u"\\GPU Adapter Memory(*)\\Dedicated Usage",
    u"\\GPU Adapter Memory(*)\\Shared Usage",
};
constexpr int kMaxSizedCalls = 5;

// Accepts 0x, an optional plus sign and hex digits up to the end of the piece. from_chars knows
// neither prefix nor plus, so both are removed first; it also rejects values above 32 bits.
std::optional<std::uint32_t> parse_hex_piece(std::string_view piece) {
    if (!piece.starts_with("0x") || piece.size() < 3) return std::nullopt;
    std::string_view digits = piece.substr(2);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<GpuCounters> open_gpu_counters(platform::Graphics& graphics) {
    std::unique_ptr<platform::CounterQuery> query = graphics.open_counter_query();
    if (!query) return std::nullopt;
    bool all = true;
    // The call stands left of && so that each path is tried even after a failure, though a single
    // failure still rejects the query.
    for (std::u16string_view path : kCounterPaths) all = query->add_english_counter(path) && all;
    // The first sample's load is measured from this collection.
    if (!all || !query->collect()) return std::nullopt;
    return GpuCounters{std::move(query)};
}

void close_gpu_counters(std::optional<GpuCounters>& counters) { counters.reset(); }

// The name pid_1234_luid_0x00000001_0x0000C3A1_phys_0 gives 0x10000C3A1: the first number is the
// high half, the second the low half. The result must equal the LUID form of the adapter list for
// build_gpus to match them.
std::optional<std::uint64_t> parse_pdh_gpu_instance(std::string_view name) {
    const std::size_t at = name.find("luid_");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = name.substr(at + 5);
    const std::size_t split = rest.find('_');
    if (split == std::string_view::npos) return std::nullopt;
    const std::string_view first = rest.substr(0, split);
    std::string_view second = rest.substr(split + 1);
    second = second.substr(0, second.find('_'));
    const auto high = parse_hex_piece(first);
    const auto low = parse_hex_piece(second);
    if (!high || !low) return std::nullopt;
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    return static_cast<std::uint64_t>(*high) << 32 | *low;
}

std::optional<std::string> pdh_instance_field(std::string_view name, std::string_view key) {
    const std::size_t at = name.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = name.substr(at + key.size());
    return std::string(rest.substr(0, rest.find('_')));
}

void add_pdh_tag(TGpu& gpu) {
    if (gpu.source.empty()) {
        gpu.source = "PDH";
        return;
    }
    std::string_view rest = gpu.source;
    // Compares whole pieces between plus signs, so a second call changes nothing: DXGI becomes
    // DXGI+PDH and stays so.
    while (true) {
        const std::size_t plus = rest.find('+');
        if (rest.substr(0, plus) == "PDH") return;
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    gpu.source += "+PDH";
}

std::vector<CounterValue> read_counter_array(platform::CounterQuery& query, std::size_t counter, std::uint32_t format) {
    std::vector<platform::CounterItem> items;
    for (int sized_calls = 0; sized_calls < kMaxSizedCalls;) {
        std::uint32_t size = 0;
        std::uint32_t count = 0;
        items.clear();
        // Offering a size of 0 asks for the required one, so the more-data status is the expected
        // answer here and others end the read.
        if (query.formatted_array(counter, format, size, count, items) != platform::kPdhMoreData) return {};
        // The engine array changes from one call to the next: some room for instances that appear.
        const std::uint64_t wanted = (static_cast<std::uint64_t>(size) + 8) / 8 * 8 + 128;
        std::uint32_t buffer = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, 0xFFFFFFFFu));
        count = 0;
        items.clear();
        ++sized_calls;
        const std::uint32_t status = query.formatted_array(counter, format, buffer, count, items);
        // The array outgrew even the spare room; the size is asked for again, up to five filling
        // calls in all.
        if (status == platform::kPdhMoreData) continue;
        if (status != 0) return {};
        std::vector<CounterValue> out;
        const std::size_t n = std::min<std::size_t>(count, items.size());
        for (std::size_t i = 0; i < n; ++i) {
            // A bad item is left out by itself and the rest still count.
            if (items[i].status != 0 && items[i].status != 1) continue;
            const std::u16string_view name = items[i].name;
            out.push_back({text::utf16_to_utf8_lossy(name.substr(0, name.find(u'\0'))), items[i].double_value,
                           items[i].large_value});
        }
        return out;
    }
    return {};
}

std::map<std::uint64_t, PdhAdapterTotals> read_gpu_counters(GpuCounters& counters) {
    std::map<std::uint64_t, PdhAdapterTotals> totals;
    // One collection serves both arrays below, so memory and load belong to the same moment.
    if (!counters.query->collect()) return totals;
    for (const CounterValue& item : read_counter_array(*counters.query, kDedicatedCounter, platform::kPdhFormatLarge)) {
        const auto luid = parse_pdh_gpu_instance(item.name);
        if (!luid) continue;
        // Negative readings count as zero, so one of them cannot lower the adapter's sum.
        totals[*luid].dedicated_bytes += item.large_value < 1 ? 0 : item.large_value;
    }
    std::map<std::pair<std::uint64_t, std::string>, double> engines;
    for (const CounterValue& item : read_counter_array(*counters.query, kEngineCounter, platform::kPdhFormatDouble)) {
        const auto luid = parse_pdh_gpu_instance(item.name);
        if (!luid) continue;
        // One engine's load summed over every process that used it.
        const std::string engine = pdh_instance_field(item.name, "phys_").value_or("0") + "/" +
                                   pdh_instance_field(item.name, "_eng_").value_or("?");
        engines[{*luid, engine}] += item.double_value;
    }
    for (const auto& [key, sum] : engines) {
        PdhAdapterTotals& t = totals[key.first];
        // The busiest engine stands for the adapter. Two processes at 30 and 45 on one engine make
        // 75, and another engine at 20 leaves it at 75; adding engines together could pass 100 on
        // a card with idle parts.
        t.usage_percent = std::max(t.usage_percent, std::min(100.0, sum));
    }
    return totals;
}

}  // namespace od::kelvix
