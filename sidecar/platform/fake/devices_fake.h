#pragma once
// Scripted drives, volumes, graphics adapters, counters and vendor libraries, for tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sidecar/platform/graphics.h"
#include "sidecar/platform/library.h"
#include "sidecar/platform/storage.h"

namespace od::kelvix::fake {

using platform::Bytes;

// One physical drive's answers; nullopt makes that call fail.
struct Drive {
    std::optional<Bytes> descriptor;
    std::optional<Bytes> seek_penalty;
    std::optional<Bytes> temperature;
    std::optional<Bytes> nvme_log;  // the whole answer to the protocol-specific query
    std::optional<Bytes> length;
    std::optional<Bytes> geometry;
    // One answer per sample; the last repeats.
    std::vector<std::optional<Bytes>> performance;
    bool smart_opens = true;
    std::optional<Bytes> smart_data;        // the whole 528-byte answer
    std::optional<Bytes> smart_thresholds;  // likewise
};

class Storage final : public platform::Storage {
public:
    std::vector<platform::VolumeAnswer> volume_answers;
    std::map<std::uint32_t, Drive> drives;
    // Every call in order: "open 3", "property 0 on 3", "smart d0 on 3", ...
    std::vector<std::string> log;
    // Input blocks of every property query and SMART request, in order.
    std::vector<Bytes> inputs;

    std::vector<platform::VolumeAnswer> volumes() override { return volume_answers; }
    std::unique_ptr<platform::StorageDevice> open_drive(std::uint32_t index) override;
    std::unique_ptr<platform::StorageDevice> open_for_smart(std::uint32_t index) override;

private:
    std::map<std::uint32_t, std::size_t> performance_reads_;
    friend class FakeDevice;
};

// A counter query whose array answers are scripted per counter: each call takes the next
// answer, the last one repeating.
struct ArrayAnswer {
    std::uint32_t status = 0;
    std::uint32_t size = 0;  // what the call reports in buffer_size
    std::vector<platform::CounterItem> items;
};

class CounterQuery final : public platform::CounterQuery {
public:
    struct Script {
        std::vector<bool> add_results;      // per counter, true when absent
        std::vector<bool> collect_results;  // per collection, last repeats; true when empty
        std::map<std::size_t, std::vector<ArrayAnswer>> arrays;
        int collections = 0;
        std::vector<std::uint32_t> buffer_sizes;  // the buffer size of every call, 0 for size queries
        bool closed = false;
    };
    explicit CounterQuery(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    ~CounterQuery() override { script_->closed = true; }

    bool add_english_counter(std::u16string_view path) override;
    bool collect() override;
    std::uint32_t formatted_array(std::size_t counter, std::uint32_t format, std::uint32_t& buffer_size,
                                  std::uint32_t& item_count, std::vector<platform::CounterItem>& items) override;

private:
    std::shared_ptr<Script> script_;
    std::size_t added_ = 0;
    std::map<std::size_t, std::size_t> calls_;
};

// Items answered the way PDH answers them: the size query reports what they need.
std::vector<ArrayAnswer> pdh_answers(std::vector<platform::CounterItem> items);

class Graphics final : public platform::Graphics {
public:
    std::optional<std::vector<std::optional<platform::AdapterDescription>>> listing =
        std::vector<std::optional<platform::AdapterDescription>>{};
    bool query_opens = true;
    std::shared_ptr<CounterQuery::Script> counters = std::make_shared<CounterQuery::Script>();
    std::vector<std::u16string> added_paths;

    std::optional<std::vector<std::optional<platform::AdapterDescription>>> adapters() override { return listing; }
    std::unique_ptr<platform::CounterQuery> open_counter_query() override;
};

platform::AdapterDescription adapter(std::string_view name, std::uint32_t vendor, std::uint64_t luid,
                                     std::uint64_t dedicated = 0, std::uint64_t budget = 0);

// A loaded library that exports the given entry points; `unloads` counts its releases.
class Library final : public platform::Library {
public:
    Library(std::map<std::string, Symbol, std::less<>> exports, int* unloads)
        : exports_(std::move(exports)), unloads_(unloads) {}
    ~Library() override {
        if (unloads_ != nullptr) ++*unloads_;
    }
    Symbol symbol(const char* name) override;

private:
    std::map<std::string, Symbol, std::less<>> exports_;
    int* unloads_;
};

// A scripted ADL. Only one may exist at a time: its entry points are plain functions.
class Adl {
public:
    Adl();
    ~Adl();
    Adl(const Adl&) = delete;
    Adl& operator=(const Adl&) = delete;

    int create_result = 0;
    int count_result = 0;
    int info_result = 0;
    int log_result = 0;
    std::vector<Bytes> adapter_records;  // AdapterInfo records of 1572 bytes
    Bytes pm_log = Bytes(2052, 0);
    std::set<std::string, std::less<>> missing;
    std::vector<std::string> calls;
    std::vector<int> logged_adapters;  // the adapter index of every performance-log query
    int unloads = 0;

    // What load_library answers for "atiadlxx.dll".
    std::unique_ptr<platform::Library> library();
};

// One AdapterInfo record.
Bytes adl_adapter_record(std::string_view udid, std::int32_t index, std::int32_t bus, std::int32_t device);
// Sets performance-log slot `n`.
void set_pm_slot(Bytes& log, std::size_t n, bool supported, std::int32_t value);

// A scripted Intel control library; one at a time.
class Igcl {
public:
    Igcl();
    ~Igcl();
    Igcl(const Igcl&) = delete;
    Igcl& operator=(const Igcl&) = delete;

    std::vector<std::uint32_t> init_results{0};  // per call, last repeats
    std::uint32_t device_count = 1;
    std::uint32_t enumerate_result = 0;
    std::uint32_t telemetry_result = 0;
    std::vector<Bytes> telemetry;  // per call, last repeats
    std::set<std::string, std::less<>> missing;
    std::vector<std::uint32_t> init_versions;  // AppVersion of every ctlInit
    std::vector<std::string> calls;
    int unloads = 0;

    std::unique_ptr<platform::Library> library();

private:
    std::size_t init_calls_ = 0;
    std::size_t telemetry_calls_ = 0;
    friend struct IgclEntry;
};

// Sets one telemetry item: flag, type and value.
void set_telemetry_item(Bytes& block, std::size_t offset, std::uint32_t type, double value);

}  // namespace od::kelvix::fake
