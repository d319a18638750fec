/*
 * Answers processor-topology queries from fields the test fills in, and logs what the caller did.
 * A granted pin is stored under the calling thread's id, cpuid looks that id up to decide what
 * leaf 0x1A answers, and the restore puts back the mask that the pin returned. One mutex guards
 * the pins, logs and counters; core_types and the vendor are read outside it, so the test sets
 * them before threads start probing.
 */
#include "platform/fake/cpu_topology_fake.h"

#include <bit>
#include <cstring>

namespace od::platform {
namespace {

std::uint32_t vendor_word(const std::string& vendor, std::size_t at) {
    std::uint32_t word = 0;
    // A vendor too short to fill this word gives 0 instead of a read past its end.
    if (vendor.size() >= at + 4) std::memcpy(&word, vendor.data() + at, 4);
    return word;
}

// The thread's affinity before any pin: every processor (a mask the restore can be checked by).
constexpr std::uint64_t kUnpinned = ~std::uint64_t{0};

}  // namespace

std::vector<CoreRecord> FakeCpuTopology::cores(std::uint64_t first, std::uint64_t count, std::uint64_t threads) {
    std::vector<CoreRecord> out;
    for (std::uint64_t core = 0; core < count; ++core) {
        CoreRecord record;
        // Numbers run on from core to core: first 4, count 2, threads 2 gives {4, 5} and {6, 7}.
        for (std::uint64_t t = 0; t < threads; ++t) record.processors.push_back(first + core * threads + t);
        out.push_back(std::move(record));
    }
    return out;
}

std::vector<CoreRecord> FakeCpuTopology::core_records() { return records; }

CpuidRegisters FakeCpuTopology::cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    // CPUID spells the vendor across EBX, EDX, ECX, so offset 8 comes before offset 4 in register
    // order.
    if (leaf == 0) return {highest_leaf, vendor_word(vendor, 0), vendor_word(vendor, 8), vendor_word(vendor, 4)};
    if (leaf != 0x1A || subleaf != 0) return {};
    std::optional<std::uint64_t> processor;
    {
        std::lock_guard lock(mutex_);
        if (auto it = pinned_.find(std::this_thread::get_id()); it != pinned_.end()) processor = it->second;
        // Logged before the pin is checked, so a query from an unpinned thread shows up as
        // nullopt.
        queries_.push_back(processor);
    }
    if (!processor) return {};
    // The lock is already released, so the callback may call pins() and the like without deadlock.
    if (on_core_type_query) on_core_type_query(*processor);
    auto type = core_types.find(*processor);
    // The low bits carry the native model id, which a reader must ignore.
    return {type == core_types.end() ? 0u : (type->second << 24) | 0x01, 0, 0, 0};
}

std::optional<ThreadAffinity> FakeCpuTopology::pin_calling_thread(std::uint64_t processor) {
    std::lock_guard lock(mutex_);
    const bool granted = !refused_pins.contains(processor);
    // A refused pin is logged as well, and leaves an earlier pin of the thread in force.
    pins_.push_back({processor, std::this_thread::get_id(), granted});
    if (!granted) return std::nullopt;
    // try_emplace keeps an existing entry, so the old processor is still there to build the mask
    // from: moving from 3 to 5 returns 1 << 3 = 8.
    auto [it, fresh] = pinned_.try_emplace(std::this_thread::get_id(), processor);
    const std::uint64_t previous = fresh ? kUnpinned : std::uint64_t{1} << (it->second % 64);
    it->second = processor;
    return ThreadAffinity{{previous}};
}

void FakeCpuTopology::restore_calling_thread(const ThreadAffinity& previous) {
    std::lock_guard lock(mutex_);
    ++restores_;
    // The call has been counted by now, but a mask that names no processor leaves the pin as it
    // is.
    if (previous.words.size() != 1 || previous.words.front() == 0) return;
    if (previous.words.front() == kUnpinned) {
        pinned_.erase(std::this_thread::get_id());
    } else {
        // Undoes a nested pin: mask 8 has three trailing zeros, so the thread is back on processor
        // 3.
        pinned_[std::this_thread::get_id()] = static_cast<std::uint64_t>(std::countr_zero(previous.words.front()));
    }
}

void FakeCpuTopology::yield() {
    std::lock_guard lock(mutex_);
    ++yields_;
}

std::vector<FakeCpuTopology::Pin> FakeCpuTopology::pins() const {
    std::lock_guard lock(mutex_);
    return pins_;
}

std::vector<std::optional<std::uint64_t>> FakeCpuTopology::core_type_queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

int FakeCpuTopology::yields() const {
    std::lock_guard lock(mutex_);
    return yields_;
}

int FakeCpuTopology::restores() const {
    std::lock_guard lock(mutex_);
    return restores_;
}

bool FakeCpuTopology::still_pinned() const {
    std::lock_guard lock(mutex_);
    return !pinned_.empty();
}

}  // namespace od::platform
