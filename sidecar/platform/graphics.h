#pragma once
// The system's graphics adapter list (DXGI) and its GPU performance counters (PDH), answered as
// raw as the system gives them; the sampler (sidecar/src/gpu.h, gpu_pdh.h) decides what counts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace od::kelvix::platform {

struct AdapterDescription {
    std::u16string description;  // the 128 units of the description, as filled
    std::uint32_t vendor_id = 0;
    std::uint32_t flags = 0;  // 2: the software adapter
    std::uint64_t dedicated_video_memory = 0;
    std::uint64_t luid = 0;    // low part in bits 0-31, high part in bits 32-63
    std::uint64_t budget = 0;  // local memory budget of node 0; 0 when the adapter cannot tell
};

// One item of a formatted counter array.
struct CounterItem {
    std::u16string name;  // the instance name
    std::uint32_t status = 0;
    double double_value = 0.0;     // PDH_FMT_DOUBLE
    std::int64_t large_value = 0;  // PDH_FMT_LARGE
};

inline constexpr std::uint32_t kPdhMoreData = 0x800007D2;
inline constexpr std::uint32_t kPdhFormatDouble = 0x200;
inline constexpr std::uint32_t kPdhFormatLarge = 0x400;

// An open counter query; closed with the object.
class CounterQuery {
public:
    virtual ~CounterQuery() = default;
    // PdhAddEnglishCounterW; counters are numbered from 0 in the order added.
    virtual bool add_english_counter(std::u16string_view path) = 0;
    virtual bool collect() = 0;
    // PdhGetFormattedCounterArrayW on counter `counter`: with `buffer_size` 0 (no buffer) it
    // answers the size needed; with a buffer of `buffer_size` bytes it fills `items`. Returns
    // the PDH status; `buffer_size` and `item_count` are updated as the system updates them.
    virtual std::uint32_t formatted_array(std::size_t counter, std::uint32_t format, std::uint32_t& buffer_size,
                                          std::uint32_t& item_count, std::vector<CounterItem>& items) = 0;
};

class Graphics {
public:
    virtual ~Graphics() = default;
    // The adapters in the system's order, up to the first index it refuses; an entry is
    // nullopt when its description could not be read. nullopt when no factory could be made.
    virtual std::optional<std::vector<std::optional<AdapterDescription>>> adapters() = 0;
    // PdhOpenQueryW; nullptr when it fails.
    virtual std::unique_ptr<CounterQuery> open_counter_query() = 0;
};

std::unique_ptr<Graphics> open_graphics();

}  // namespace od::kelvix::platform
