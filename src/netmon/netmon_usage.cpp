// Byte counting per run of a process (memory only) and per application and local day (stored).

#include <algorithm>

#include "netmon/netmon_state.h"

namespace od::netmon {

// Adds byte counts to two tallies, one per run of a process and one per application and day, and
// reads the second back as a range of days. Both recording methods update the tallies under two
// locks taken one after the other, never nested, so a reader may briefly see bytes in the first
// and not yet in the second. Bytes without a known process go under the unattributed key in both.
// Recording changes memory only; the reset also saves.
std::string NetmonState::day_key_today() { return day_key(local_date(deps.clock->wall_now())); }

void NetmonState::record_daily_usage(std::uint32_t pid, int direction, std::uint64_t bytes,
                                     std::optional<std::uint64_t> at) {
    std::string instance, path, name;
    std::uint32_t owner = 0;
    bool other_account = false;
    if (auto identity = process_identity(pid, at)) {
        // A skipped application returns before either tally is touched. The rule is asked as it
        // acts on this account, so the user's rule does not hide another account's traffic.
        if (policy_for_process(identity->path, identity->this_user).skipped) return;
        other_account = !identity->this_user;
        instance = instance_identity(pid, identity->created);
        path = identity->path;
        name = file_name_of(path);
        owner = pid;
    } else {
        instance = kUnattributed;
        path = kUnattributed;
        name = kUnattributedName;
    }
    // The event's own time picks the day, so bytes moved at 23:59:59 but handled after midnight
    // still count for the day before.
    const std::string day = at ? day_key(local_date_of_filetime(*at)) : day_key_today();
    {
        std::lock_guard lock(instance_totals.mutex);
        // The path, name and owner are stored only when the run is first seen; later calls just
        // add to its counters.
        auto [it, added] =
            instance_totals.value.try_emplace(instance, InstanceTotals{path, name, 0, 0, owner, other_account});
        std::uint64_t& counter = direction == 0 ? it->second.recv_total : it->second.send_total;
        counter = saturating_add(counter, bytes);
    }
    {
        std::lock_guard lock(usage.mutex);
        UsagePair& pair = day_bucket(usage.value[path], day);
        std::uint64_t& counter = direction == 0 ? pair.first : pair.second;
        counter = saturating_add(counter, bytes);
    }
}

void NetmonState::record_unattributed(int direction, std::uint64_t bytes, std::string_view day) {
    const std::string key(kUnattributed);
    {
        std::lock_guard lock(instance_totals.mutex);
        // Looking up first avoids building the entry's strings again once it exists.
        auto it = instance_totals.value.find(key);
        if (it == instance_totals.value.end()) {
            it = instance_totals.value.try_emplace(key, InstanceTotals{key, std::string(kUnattributedName), 0, 0, 0})
                     .first;
        }
        std::uint64_t& counter = direction == 0 ? it->second.recv_total : it->second.send_total;
        counter = saturating_add(counter, bytes);
    }
    std::lock_guard lock(usage.mutex);
    UsagePair& pair = day_bucket(usage.value[key], day);
    std::uint64_t& counter = direction == 0 ? pair.first : pair.second;
    counter = saturating_add(counter, bytes);
}

UsageHistory NetmonState::usage_range(std::uint32_t days) {
    // Clamped to 1 to 90 days: 0 gives today alone, 500 gives 90.
    const std::uint32_t n = days == 0 ? 1 : std::min<std::uint32_t>(days, 90);
    // Today is read once: reading it per date would repeat or skip a day across midnight.
    const CivilDate today = local_date(deps.clock->wall_now());
    UsageHistory out;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Oldest first: with n = 3 the offsets are -2, -1 and 0, so today comes last.
        out.dates.push_back(day_key(add_days(today, -static_cast<long long>(n - 1 - i))));
    }
    History copy;
    {
        std::lock_guard lock(usage.mutex);
        copy = usage.value;
    }
    // The keys are views into out.dates, which must not change while this map is in use.
    std::unordered_map<std::string_view, std::size_t> index_of;
    for (std::size_t i = 0; i < out.dates.size(); ++i) index_of.emplace(out.dates[i], i);
    for (const auto& [key, buckets] : copy) {
        UsageRange range{key, file_name_of(key), {}, 0};
        // A zero entry for each date keeps days[i] in line with dates[i], even where the
        // application has no bucket.
        for (const std::string& date : out.dates) range.days.push_back(DailyUsage{date, 0, 0});
        for (const auto& [day, pair] : buckets) {
            auto at = index_of.find(day);
            if (at == index_of.end()) continue;
            range.days[at->second].recv = pair.first;
            range.days[at->second].send = pair.second;
            range.total += pair.first + pair.second;
        }
        if (range.total != 0) out.apps.push_back(std::move(range));
    }
    std::ranges::stable_sort(out.apps, [](const UsageRange& a, const UsageRange& b) { return a.total > b.total; });
    return out;
}

void NetmonState::reset_usage() {
    // The command lock comes first in the lock order. The usage lock is released before save(),
    // which takes it again to copy the history; holding it would deadlock. The per-run totals
    // stay.
    std::lock_guard command(command_lock);
    {
        std::lock_guard lock(usage.mutex);
        usage.value.clear();
    }
    save();
}

}  // namespace od::netmon
