// The adapter list through DXGI and the GPU counters through PDH. Every COM interface is
// released as soon as it has served; the counter query lives as long as its object.

#include "sidecar/platform/graphics.h"

#include <windows.h>
#include <dxgi1_4.h>
#include <pdh.h>
#include <pdhmsg.h>

#include <vector>

#include "platform/win/com_ptr.h"

namespace od::kelvix::platform {
namespace {

using od::platform::ComPtr;

// Owns the PDH query. Closing a query also closes the counters added to it, so the handles in
// counters_ need no release of their own.
class PdhCounterQuery final : public CounterQuery {
public:
    explicit PdhCounterQuery(PDH_HQUERY query) : query_(query) {}
    ~PdhCounterQuery() override { PdhCloseQuery(query_); }
    // A copy would close the same query handle twice.
    PdhCounterQuery(const PdhCounterQuery&) = delete;
    PdhCounterQuery& operator=(const PdhCounterQuery&) = delete;

    // The position of an add call is the index that formatted_array takes. The path is copied unit
    // by unit because wchar_t is 16 bits wide on Windows, just like char16_t.
    bool add_english_counter(std::u16string_view path) override {
        const std::wstring wide(path.begin(), path.end());
        PDH_HCOUNTER counter = nullptr;
        const bool added = PdhAddEnglishCounterW(query_, wide.c_str(), 0, &counter) == ERROR_SUCCESS;
        // A path that cannot be added still takes a slot: if the second of three fails, the third
        // keeps index 2, and index 1 answers PDH_INVALID_HANDLE.
        counters_.push_back(added ? counter : nullptr);
        return added;
    }

    // Takes one sample of the counters in the query. A rate such as a percentage of time is
    // computed from two samples, so it has no value after the first.
    bool collect() override { return PdhCollectQueryData(query_) == ERROR_SUCCESS; }

    // Works in two steps: a call with buffer_size 0 passes a null buffer and brings back the
    // needed size with PDH_MORE_DATA, and a call with that size fills `items`. On a failure
    // `items` keeps its earlier content.
    std::uint32_t formatted_array(std::size_t counter, std::uint32_t format, std::uint32_t& buffer_size,
                                  std::uint32_t& item_count, std::vector<CounterItem>& items) override {
        if (counter >= counters_.size() || counters_[counter] == nullptr)
            return static_cast<std::uint32_t>(PDH_INVALID_HANDLE);
        DWORD size = buffer_size;
        DWORD count = item_count;
        // Rounded up to whole 8-byte words: a size of 20 gives 27 / 8 = 3 words, or 24 bytes.
        std::vector<std::uint64_t> buffer((size + 7) / 8, 0);  // 8-byte aligned for the item records
        auto* records = size == 0 ? nullptr : reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data());
        const PDH_STATUS status = PdhGetFormattedCounterArrayW(counters_[counter], format, &size, &count, records);
        // Written back on failure too, since the needed size arrives together with an error
        // status.
        buffer_size = size;
        item_count = count;
        if (status == ERROR_SUCCESS && records != nullptr) {
            items.clear();
            for (DWORD i = 0; i < count; ++i) {
                CounterItem item;
                // The name points into the local buffer, which also holds the strings, so it is
                // copied before the buffer goes away.
                if (records[i].szName != nullptr) {
                    item.name = reinterpret_cast<const char16_t*>(records[i].szName);
                }
                item.status = records[i].FmtValue.CStatus;
                // The value is a union: just the member that the requested format filled may be
                // read.
                if (format & PDH_FMT_DOUBLE) item.double_value = records[i].FmtValue.doubleValue;
                if (format & PDH_FMT_LARGE) item.large_value = records[i].FmtValue.largeValue;
                items.push_back(std::move(item));
            }
        }
        return static_cast<std::uint32_t>(status);
    }

private:
    PDH_HQUERY query_;
    std::vector<PDH_HCOUNTER> counters_;
};

class DxgiGraphics final : public Graphics {
public:
    // Without a factory the whole answer is nullopt. An adapter whose description fails leaves an
    // empty entry instead, so the later ones keep their enumeration index.
    std::optional<std::vector<std::optional<AdapterDescription>>> adapters() override {
        ComPtr<IDXGIFactory1> factory;
        if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.out())))) {
            return std::nullopt;
        }
        std::vector<std::optional<AdapterDescription>> out;
        for (UINT index = 0;; ++index) {
            ComPtr<IDXGIAdapter1> adapter;
            // Running past the last adapter is reported as a failure, and that is what ends the
            // loop.
            if (FAILED(factory->EnumAdapters1(index, adapter.out())) || adapter.p == nullptr) break;
            DXGI_ADAPTER_DESC1 desc{};
            if (FAILED(adapter->GetDesc1(&desc))) {
                out.emplace_back(std::nullopt);
                continue;
            }
            AdapterDescription d;
            // Takes the full 128 units of the fixed array, including the zeros after the text.
            d.description.assign(reinterpret_cast<const char16_t*>(desc.Description), 128);
            d.vendor_id = desc.VendorId;
            d.flags = desc.Flags;
            d.dedicated_video_memory = desc.DedicatedVideoMemory;
            // HighPart is signed, so it passes through 32 unsigned bits first; otherwise a
            // negative one would spread ones over the upper half. High 1 and low 0x2345 give
            // 0x100002345.
            d.luid = static_cast<std::uint64_t>(static_cast<std::uint32_t>(desc.AdapterLuid.HighPart)) << 32 |
                     desc.AdapterLuid.LowPart;
            ComPtr<IDXGIAdapter3> adapter3;
            // The memory budget needs the newer IDXGIAdapter3 interface; where it is absent, the
            // adapter is still listed with the budget left at its default.
            if (SUCCEEDED(adapter->QueryInterface(__uuidof(IDXGIAdapter3), reinterpret_cast<void**>(adapter3.out())))) {
                DXGI_QUERY_VIDEO_MEMORY_INFO info{};
                if (SUCCEEDED(adapter3->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &info))) {
                    d.budget = info.Budget;
                }
            }
            out.emplace_back(std::move(d));
        }
        return out;
    }

    std::unique_ptr<CounterQuery> open_counter_query() override {
        PDH_HQUERY query = nullptr;
        if (PdhOpenQueryW(nullptr, 0, &query) != ERROR_SUCCESS) return nullptr;
        return std::make_unique<PdhCounterQuery>(query);
    }
};

}  // namespace

std::unique_ptr<Graphics> open_graphics() { return std::make_unique<DxgiGraphics>(); }

}  // namespace od::kelvix::platform
