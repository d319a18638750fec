/*
 * Plays back scripted answers for drives, performance counters, graphics adapters and two vendor
 * libraries, and records the calls that reach them. Storage hands out FakeDevice objects that
 * refer back to it, so it has to outlive them. Where a script is a list, a counter moves through
 * it call by call and stays on the last entry. The vendor entry points are plain functions that
 * reach their script through g_adl and g_igcl, which the Adl and Igcl constructors set, so that
 * object must be alive whenever an exported symbol is called.
 */
#include "sidecar/platform/fake/devices_fake.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace od::kelvix::fake {

// A value that would run past the end is dropped whole, so the buffer neither grows nor takes a
// partial write. Copying bytes also allows unaligned offsets.
template <class T>
static void put(Bytes& bytes, std::size_t offset, T value) {
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(bytes.data() + offset, &value, sizeof(T));
}
// Input too short for the value reads as zero instead of failing.
template <class T>
static T get(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Cuts an answer to the caller's size but does not pad it: 40 scripted bytes with 8 asked for give
// 8, and 8 scripted with 40 asked for stay 8. A missing answer stays distinct from an empty one.
static std::optional<Bytes> fit(const std::optional<Bytes>& answer, std::size_t size) {
    if (!answer) return std::nullopt;
    Bytes out = *answer;
    if (out.size() > size) out.resize(size);
    return out;
}

class FakeDevice final : public platform::StorageDevice {
public:
    FakeDevice(Storage& owner, std::uint32_t index, bool smart) : owner_(owner), index_(index), smart_(smart) {}

    std::optional<Bytes> query_property(std::span<const std::uint8_t> input, std::size_t output_size) override {
        const std::uint32_t id = get<std::uint32_t>(input, 0);
        note("property " + std::to_string(id));
        // Recorded before the id is looked at, so queries that end in nullopt also show up in the
        // inputs.
        owner_.inputs.emplace_back(input.begin(), input.end());
        const Drive& d = drive();
        switch (id) {
            case 0: return fit(d.descriptor, output_size);
            case 7: return fit(d.seek_penalty, output_size);
            case 52: return fit(d.temperature, output_size);
            case 50: return fit(d.nvme_log, output_size);
            default: return std::nullopt;
        }
    }
    std::optional<Bytes> length_info() override {
        note("length");
        return drive().length;
    }
    std::optional<Bytes> drive_geometry_ex(std::size_t size) override {
        note("geometry");
        return fit(drive().geometry, size);
    }
    std::optional<Bytes> disk_performance(std::size_t size) override {
        note("performance");
        const auto& answers = drive().performance;
        if (answers.empty()) return std::nullopt;
        // The position is kept in Storage per drive index, not in this object, so closing and
        // reopening a drive carries on in the list. With three answers, successive reads take
        // entries 0, 1, 2, 2.
        std::size_t& n = owner_.performance_reads_[index_];
        const auto& answer = answers[std::min(n, answers.size() - 1)];
        ++n;
        return fit(answer, size);
    }
    std::optional<Bytes> smart_receive(std::span<const std::uint8_t> input, std::size_t size) override {
        char text[32];
        // Byte 4 selects the answer below; a request too short to hold it is logged as "smart 00".
        std::snprintf(text, sizeof text, "smart %02x", input.size() > 4 ? input[4] : 0);
        note(text);
        owner_.inputs.emplace_back(input.begin(), input.end());
        // A handle from open_drive refuses here, after the request has been logged.
        if (!smart_ || input.size() < 5) return std::nullopt;
        return fit(input[4] == 0xD0   ? drive().smart_data
                   : input[4] == 0xD1 ? drive().smart_thresholds
                                      : std::nullopt,
                   size);
    }

private:
    // Looked up on each call, so a test can change a drive's answers while a handle is open.
    // Removing the drive makes at() throw.
    const Drive& drive() const { return owner_.drives.at(index_); }
    void note(const std::string& what) { owner_.log.push_back(what + " on " + std::to_string(index_)); }

    Storage& owner_;
    std::uint32_t index_;
    bool smart_;
};

// An unknown index gives null and leaves no log entry; only successful opens are logged.
std::unique_ptr<platform::StorageDevice> Storage::open_drive(std::uint32_t index) {
    if (!drives.contains(index)) return nullptr;
    log.push_back("open " + std::to_string(index));
    return std::make_unique<FakeDevice>(*this, index, false);
}

std::unique_ptr<platform::StorageDevice> Storage::open_for_smart(std::uint32_t index) {
    const auto it = drives.find(index);
    if (it == drives.end() || !it->second.smart_opens) return nullptr;
    log.push_back("open for smart " + std::to_string(index));
    return std::make_unique<FakeDevice>(*this, index, true);
}

// The path is ignored: results are matched by the order of adding, and a failed add uses up its
// place too. Counters beyond the end of the list succeed.
bool CounterQuery::add_english_counter(std::u16string_view) {
    const std::size_t n = added_++;
    return n >= script_->add_results.size() || script_->add_results[n];
}

bool CounterQuery::collect() {
    const auto& r = script_->collect_results;
    // The count sits in the shared script, so a second query on the same script continues where
    // the first stopped.
    const std::size_t n = static_cast<std::size_t>(script_->collections++);
    return r.empty() || r[std::min(n, r.size() - 1)];
}

std::uint32_t CounterQuery::formatted_array(std::size_t counter, std::uint32_t, std::uint32_t& buffer_size,
                                            std::uint32_t& item_count, std::vector<platform::CounterItem>& items) {
    script_->buffer_sizes.push_back(buffer_size);
    const auto it = script_->arrays.find(counter);
    if (it == script_->arrays.end() || it->second.empty()) return 0xC0000BBCu;
    // Each counter has its own position, held in this query object, so a newly opened query starts
    // again from the first answer.
    std::size_t& n = calls_[counter];
    const ArrayAnswer& a = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    // Set whatever the status is, since a size query learns the needed size from a call that does
    // not succeed. The caller's own size is recorded but not checked; the order of the script
    // decides the outcome.
    buffer_size = a.size;
    if (a.status == 0) {
        items = a.items;
        item_count = static_cast<std::uint32_t>(a.items.size());
    }
    return a.status;
}

// Scripts a size query followed by the real read. An item needs 24 bytes plus its name in two-byte
// units with a terminator, so a three-character name counts 24 + (3 + 1) * 2 = 32.
std::vector<ArrayAnswer> pdh_answers(std::vector<platform::CounterItem> items) {
    std::uint32_t size = 0;
    for (const auto& item : items) size += 24 + static_cast<std::uint32_t>((item.name.size() + 1) * 2);
    return {ArrayAnswer{platform::kPdhMoreData, size, {}}, ArrayAnswer{0, size, std::move(items)}};
}

std::unique_ptr<platform::CounterQuery> Graphics::open_counter_query() {
    if (!query_opens) return nullptr;
    return std::make_unique<CounterQuery>(counters);
}

platform::AdapterDescription adapter(std::string_view name, std::uint32_t vendor, std::uint64_t luid,
                                     std::uint64_t dedicated, std::uint64_t budget) {
    platform::AdapterDescription d;
    d.description = text::utf8_to_utf16(name);
    // Pads to a fixed 128 units with zeros, and cuts longer names; a name of 128 units or more
    // therefore has no terminator.
    d.description.resize(128, u'\0');
    d.vendor_id = vendor;
    d.luid = luid;
    d.dedicated_video_memory = dedicated;
    d.budget = budget;
    return d;
}

platform::Library::Symbol Library::symbol(const char* name) {
    const auto it = exports_.find(std::string_view(name));
    return it == exports_.end() ? nullptr : it->second;
}

// ---- ADL -------------------------------------------------------------------------------------

namespace {
Adl* g_adl = nullptr;
Igcl* g_igcl = nullptr;
// Only the addresses of these two matter: they are the handles given to the caller, and the entry
// points compare against them to spot a wrong one.
int g_adl_context = 0;
int g_igcl_api = 0;
}  // namespace

// Each entry logs its call before checking anything, so rejected calls are visible to a test as
// well.
struct AdlEntry {
    // The allocator has to be given but is not called. On failure the context is left untouched.
    static int create(void* (*alloc)(int), int connected, void** context) {
        g_adl->calls.push_back("create " + std::to_string(connected));
        if (alloc == nullptr) return -1;
        if (g_adl->create_result != 0) return g_adl->create_result;
        *context = &g_adl_context;
        return 0;
    }
    static int count(void* context, int* n) {
        g_adl->calls.push_back("count");
        if (context != &g_adl_context) return -1;
        *n = static_cast<int>(g_adl->adapter_records.size());
        return g_adl->count_result;
    }
    static int info(void* context, void* records, int size) {
        g_adl->calls.push_back("info " + std::to_string(size));
        if (context != &g_adl_context) return -1;
        if (g_adl->info_result != 0) return g_adl->info_result;
        auto* out = static_cast<std::uint8_t*>(records);
        for (std::size_t i = 0; i < g_adl->adapter_records.size(); ++i) {
            const Bytes& r = g_adl->adapter_records[i];
            // Copies whole records only: a size of 3144 takes two, 3143 just one.
            if ((i + 1) * 1572 > static_cast<std::size_t>(size)) break;
            std::memcpy(out + i * 1572, r.data(), std::min<std::size_t>(r.size(), 1572));
        }
        return 0;
    }
    static int log(void* context, int adapter, void* output) {
        g_adl->calls.push_back("log");
        g_adl->logged_adapters.push_back(adapter);
        if (context != &g_adl_context) return -1;
        if (g_adl->log_result != 0) return g_adl->log_result;
        std::memcpy(output, g_adl->pm_log.data(), std::min<std::size_t>(g_adl->pm_log.size(), 2052));
        return 0;
    }
    static int destroy(void* context) {
        // The question mark marks a context that create did not hand out; the call succeeds either
        // way.
        g_adl->calls.push_back(context == &g_adl_context ? "destroy" : "destroy ?");
        return 0;
    }
};

Adl::Adl() { g_adl = this; }
Adl::~Adl() {
    // The check keeps the destruction of an older object from clearing the pointer of a newer one.
    if (g_adl == this) g_adl = nullptr;
}

std::unique_ptr<platform::Library> Adl::library() {
    using S = platform::Library::Symbol;
    std::map<std::string, S, std::less<>> exports{
        {"ADL2_Main_Control_Create", reinterpret_cast<S>(&AdlEntry::create)},
        {"ADL2_Adapter_NumberOfAdapters_Get", reinterpret_cast<S>(&AdlEntry::count)},
        {"ADL2_Adapter_AdapterInfo_Get", reinterpret_cast<S>(&AdlEntry::info)},
        {"ADL2_New_QueryPMLogData_Get", reinterpret_cast<S>(&AdlEntry::log)},
        {"ADL2_Main_Control_Destroy", reinterpret_cast<S>(&AdlEntry::destroy)},
    };
    // Erased names make symbol() return null. Fill in the missing set before calling this, as the
    // library gets its own table. It also keeps a pointer to the unload count, so it must be
    // released before this object goes.
    for (const auto& name : missing) exports.erase(name);
    return std::make_unique<Library>(std::move(exports), &unloads);
}

Bytes adl_adapter_record(std::string_view udid, std::int32_t index, std::int32_t bus, std::int32_t device) {
    Bytes r(1572, 0);
    put<std::int32_t>(r, 0, 1572);
    put<std::int32_t>(r, 4, index);
    // At most 255 bytes from offset 8, so byte 263 stays zero and ends the string before the bus
    // number at 264.
    std::memcpy(r.data() + 8, udid.data(), std::min<std::size_t>(udid.size(), 255));
    put<std::int32_t>(r, 264, bus);
    put<std::int32_t>(r, 268, device);
    return r;
}

// Slots are eight bytes each after a four-byte start, flag first: slot 2 has its flag at 20 and
// its value at 24.
void set_pm_slot(Bytes& log, std::size_t n, bool supported, std::int32_t value) {
    put<std::uint32_t>(log, 4 + n * 8, supported ? 1 : 0);
    put<std::int32_t>(log, 8 + n * 8, value);
}

// ---- Intel control library -------------------------------------------------------------------

struct IgclEntry {
    static std::uint32_t init(void* args, void** api) {
        g_igcl->calls.push_back("init");
        const Bytes a(static_cast<std::uint8_t*>(args), static_cast<std::uint8_t*>(args) + 36);
        // A wrong size field is turned away before the version is recorded or a scripted result is
        // used up.
        if (get<std::uint32_t>(a, 0) != 36) return 0x40000001;
        g_igcl->init_versions.push_back(get<std::uint32_t>(a, 8));
        const auto& r = g_igcl->init_results;
        // Needs at least one scripted result. With {5, 0} the first call fails with 5 and later
        // ones succeed.
        const std::uint32_t result = r[std::min(g_igcl->init_calls_++, r.size() - 1)];
        if (result == 0) *api = &g_igcl_api;
        return result;
    }
    static std::uint32_t close(void* api) {
        g_igcl->calls.push_back(api == &g_igcl_api ? "close" : "close ?");
        return 0;
    }
    static std::uint32_t enumerate(void* api, std::uint32_t* count, void** devices) {
        g_igcl->calls.push_back(devices == nullptr ? "count" : "enumerate");
        if (api != &g_igcl_api) return 0x40000001;
        if (g_igcl->enumerate_result != 0) return g_igcl->enumerate_result;
        if (devices == nullptr) {
            *count = g_igcl->device_count;
            return 0;
        }
        // Fills no more entries than the caller has room for, then reports the full device count.
        // The handles are made-up numbers from 0x100 up, which telemetry turns back into an index
        // for its log: 0x101 becomes 1.
        for (std::uint32_t i = 0; i < std::min(*count, g_igcl->device_count); ++i) {
            devices[i] = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x100 + i));
        }
        *count = g_igcl->device_count;
        return 0;
    }
    static std::uint32_t telemetry(void* device, void* block) {
        g_igcl->calls.push_back("telemetry " + std::to_string(reinterpret_cast<std::uintptr_t>(device) - 0x100));
        if (g_igcl->telemetry_result != 0) return g_igcl->telemetry_result;
        const Bytes header(static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(block) + 8);
        // The caller must fill in size and version before the call; both are checked before the
        // answer overwrites the block, header included.
        if (get<std::uint32_t>(header, 0) != 1024 || header[4] != 1) return 0x40000001;
        const auto& t = g_igcl->telemetry;
        if (t.empty()) return 0;
        // One position serves all devices, so two devices polled in turn take alternate answers.
        const Bytes& answer = t[std::min(g_igcl->telemetry_calls_++, t.size() - 1)];
        std::memcpy(block, answer.data(), std::min<std::size_t>(answer.size(), 1024));
        return 0;
    }
};

Igcl::Igcl() { g_igcl = this; }
Igcl::~Igcl() {
    if (g_igcl == this) g_igcl = nullptr;
}

std::unique_ptr<platform::Library> Igcl::library() {
    using S = platform::Library::Symbol;
    std::map<std::string, S, std::less<>> exports{
        {"ctlInit", reinterpret_cast<S>(&IgclEntry::init)},
        {"ctlClose", reinterpret_cast<S>(&IgclEntry::close)},
        {"ctlEnumerateDevices", reinterpret_cast<S>(&IgclEntry::enumerate)},
        {"ctlPowerTelemetryGet", reinterpret_cast<S>(&IgclEntry::telemetry)},
    };
    for (const auto& name : missing) exports.erase(name);
    return std::make_unique<Library>(std::move(exports), &unloads);
}

// The flag goes at the offset, the type 8 bytes on and the value 16 bytes on, stored in the width
// the type selects. Integer types drop the fraction: 41.7 as type 5 is stored as 41. The offset
// itself must lie inside the block, as the flag is written without a bounds check.
void set_telemetry_item(Bytes& block, std::size_t offset, std::uint32_t type, double value) {
    block[offset] = 1;
    put<std::uint32_t>(block, offset + 8, type);
    switch (type) {
        case 5: put<std::uint32_t>(block, offset + 16, static_cast<std::uint32_t>(value)); break;
        case 4: put<std::int32_t>(block, offset + 16, static_cast<std::int32_t>(value)); break;
        case 7: put<std::uint64_t>(block, offset + 16, static_cast<std::uint64_t>(value)); break;
        case 8: put<float>(block, offset + 16, static_cast<float>(value)); break;
        default: put<double>(block, offset + 16, value); break;
    }
}

}  // namespace od::kelvix::fake
