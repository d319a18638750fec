// The per-application rules, the whole-computer limits and the LAN switch, and the services that
// network tuning calls to favour a game and hold background programs back.

#include <algorithm>

#include "base/text.h"
#include "netmon/netmon_state.h"

namespace od::netmon {
namespace {

// Keeps default policies out of the map, because a missing entry already reads as the default.
// Erasing an application's entry also lets a folder rule above it apply again, since lookup tries
// the exact key first.
void store_or_remove(PolicyMap& map, const std::string& key, const Policy& policy) {
    if (policy.is_default()) {
        map.erase(key);
    } else {
        map[key] = policy;
    }
}

// Ignores folder rules, unlike lookup. Callers that edit or remember an application's own entry
// need this, or a folder's limits would be copied into it.
Policy exact_policy(const PolicyMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? Policy{} : it->second;
}

Policy lookup(const PolicyMap& map, std::string_view key) {
    if (auto it = map.find(std::string(key)); it != map.end()) return it->second;
    const Policy* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& [folder, policy] : map) {
        if (!is_folder_key(folder) || folder.size() > key.size() || !key.starts_with(folder)) continue;
        if (best == nullptr || folder.size() > best_length) {
            best = &policy;
            best_length = folder.size();
        }
    }
    return best != nullptr ? *best : Policy{};
}

}  // namespace

Policy NetmonState::policy_for_app(std::string_view key) {
    std::lock_guard lock(policies.mutex);
    return lookup(policies.value, key);
}

// Stored rules reach only this user's processes; one of another account gets the default policy
// whatever its path.
Policy NetmonState::policy_for_process(std::string_view key, bool this_user) {
    return this_user ? policy_for_app(key) : Policy{};
}

void NetmonState::flush_shaper_queue() {
    {
        std::lock_guard lock(shaper_queue.mutex);
        const std::uint64_t now = now_ms();
        for (QueuedPacket& item : shaper_queue.value) item.due_ms = now;
        // Rewriting the due times can break the heap order, which must hold again before the lock
        // is released.
        std::make_heap(shaper_queue.value.begin(), shaper_queue.value.end(), QueuedLater{});
    }
    shaper_wake.notify_one();
}

// The rule is stored before the tables are cleared: process entries carry a copy of their policy,
// and one made between the steps in the other order could keep the old rule. The policies lock
// must be free before save, which takes it itself. Callers hold command_lock.
void NetmonState::update_app_policy(const std::string& key, const Policy& policy) {
    {
        std::lock_guard lock(policies.mutex);
        store_or_remove(policies.value, key, policy);
    }
    {
        std::lock_guard lock(process_table.mutex);
        process_table.value.clear();
    }
    {
        std::lock_guard lock(pacing_table.mutex);
        pacing_table.value.clear();
    }
    flush_shaper_queue();
    save();
}

void NetmonState::set_policy(std::string_view path, const Policy& policy) {
    std::lock_guard command(command_lock);
    update_app_policy(application_key(path), policy);
}

void NetmonState::set_blocked(std::string_view path, bool blocked) {
    std::lock_guard command(command_lock);
    const std::string key = application_key(path);
    Policy policy;
    {
        std::lock_guard lock(policies.mutex);
        // command_lock spans this read and the later write, so another command holding it cannot
        // have its change overwritten. The policies lock is dropped in between because
        // update_app_policy takes it again.
        policy = exact_policy(policies.value, key);
    }
    policy.blocked = blocked;
    update_app_policy(key, policy);
}

void NetmonState::set_exclude_lan(bool exclude) {
    std::lock_guard command(command_lock);
    {
        std::lock_guard lock(exclude_lan.mutex);
        exclude_lan.value = exclude;
    }
    save();
}

void NetmonState::set_device_limits(std::uint64_t recv_limit, std::uint64_t send_limit) {
    std::lock_guard command(command_lock);
    {
        std::lock_guard lock(device.mutex);
        device.value = DevicePolicy{recv_limit, send_limit};
    }
    {
        // Device limits are not part of an application's policy, so the process table is kept and
        // just the pacing table is dropped.
        std::lock_guard lock(pacing_table.mutex);
        pacing_table.value.clear();
    }
    flush_shaper_queue();
    save();
}

std::vector<std::string> NetmonState::running_app_paths() {
    std::vector<std::string> out;
    std::lock_guard lock(process_table.mutex);
    for (const auto& [pid, entry] : process_table.value) {
        // An entry's process may have ended and its id may now belong to another program. Without
        // a time, process_identity accepts running processes only, and the path comparison rejects
        // an id reused by a different program. An application with two processes appears twice.
        auto identity = process_identity(pid);
        if (identity && identity->path == entry.app_key) out.push_back(entry.app_key);
    }
    return out;
}

std::pair<std::uint64_t, std::uint64_t> NetmonState::total_monitored_bytes() {
    std::uint64_t recv = 0, send = 0;
    std::lock_guard lock(instance_totals.mutex);
    for (const auto& [key, totals] : instance_totals.value) {
        recv += totals.recv_total;
        send += totals.send_total;
    }
    return {recv, send};
}

void NetmonState::restore_app_policies(const PolicyList& list) {
    if (list.empty()) return;
    {
        std::lock_guard lock(policies.mutex);
        // The list has the form the apply functions return: a key with its earlier exact policy. A
        // default policy there removes the entry that tuning added.
        for (const auto& [key, policy] : list) store_or_remove(policies.value, key, policy);
    }
    {
        std::lock_guard lock(process_table.mutex);
        process_table.value.clear();
    }
    flush_shaper_queue();
    save();
}

PolicyList NetmonState::apply_game_priority(std::string_view file_name, const Policy& tmpl) {
    std::lock_guard command(command_lock);
    PolicyList changed;
    {
        // The lock order is process table, then policies; the refresh below nests them the same
        // way through policy_for_process.
        std::lock_guard table(process_table.mutex);
        std::lock_guard lock(policies.mutex);
        for (const auto& [pid, entry] : process_table.value) {
            if (entry.app_key.empty() || file_name_of(entry.app_key) != file_name) continue;
            const Policy previous = exact_policy(policies.value, entry.app_key);
            // With two processes of one application, the second finds the new rule already stored
            // and is skipped, so the list keeps the true earlier policy once.
            if (previous.priority == tmpl.priority && previous.recv_limit == tmpl.recv_limit &&
                previous.send_limit == tmpl.send_limit && previous.recv_delay == tmpl.recv_delay &&
                previous.send_delay == tmpl.send_delay) {
                continue;
            }
            Policy next = tmpl;
            // These flags come from the earlier rule, so a template cannot unblock a blocked
            // application.
            next.blocked = previous.blocked;
            next.skipped = previous.skipped;
            next.pinned = previous.pinned;
            store_or_remove(policies.value, entry.app_key, next);
            changed.emplace_back(entry.app_key, previous);
        }
    }
    if (changed.empty()) return changed;
    {
        std::lock_guard table(process_table.mutex);
        for (auto& [pid, entry] : process_table.value) {
            const bool listed = std::ranges::any_of(changed, [&](const auto& c) { return c.first == entry.app_key; });
            // This needs a second pass because policy_for_process takes the policies lock, which
            // the first pass holds.
            if (listed) entry.policy = policy_for_process(entry.app_key, !entry.other_account);
        }
    }
    flush_shaper_queue();
    save();
    return changed;
}

PolicyList NetmonState::apply_background_priority(const std::vector<std::string>& names, std::int8_t priority) {
    std::lock_guard command(command_lock);
    PolicyList changed;
    {
        std::lock_guard table(process_table.mutex);
        std::lock_guard lock(policies.mutex);
        for (const auto& [pid, entry] : process_table.value) {
            if (entry.app_key.empty()) continue;
            const std::string name = file_name_of(entry.app_key);
            if (std::ranges::find(names, name) == names.end()) continue;
            auto it = policies.value.find(entry.app_key);
            // An absent entry counts as priority 0. Asking for 0 then changes nothing, while
            // asking for -1 stores a new entry and reports a default policy as the earlier one.
            if (it != policies.value.end() ? it->second.priority == priority : priority == 0) continue;
            const Policy previous = it != policies.value.end() ? it->second : Policy{};
            Policy next = previous;
            next.priority = priority;
            store_or_remove(policies.value, entry.app_key, next);
            changed.emplace_back(entry.app_key, previous);
        }
    }
    if (changed.empty()) return changed;
    {
        std::lock_guard table(process_table.mutex);
        for (auto& [pid, entry] : process_table.value) {
            const bool listed = std::ranges::any_of(changed, [&](const auto& c) { return c.first == entry.app_key; });
            if (listed) entry.policy.priority = priority;
        }
    }
    flush_shaper_queue();
    save();
    return changed;
}

namespace {

// Adapts the state to the interface that network tuning uses. It holds a plain reference, so
// shared ownership of the port does not keep the state alive.
class StatePort final : public network::MonitorPort {
public:
    explicit StatePort(NetmonState& state) : state_(state) {}
    std::vector<std::string> running_app_paths() override { return state_.running_app_paths(); }
    std::pair<std::uint64_t, std::uint64_t> total_monitored_bytes() override { return state_.total_monitored_bytes(); }
    PolicyList apply_game_priority(std::string_view exe_name, const Policy& tmpl) override {
        return state_.apply_game_priority(exe_name, tmpl);
    }
    PolicyList apply_background_priority(const std::vector<std::string>& names, std::int8_t priority) override {
        return state_.apply_background_priority(names, priority);
    }
    void restore_app_policies(const PolicyList& policies) override { state_.restore_app_policies(policies); }

private:
    NetmonState& state_;
};

}  // namespace

std::shared_ptr<network::MonitorPort> make_monitor_port(NetmonState& state) {
    return std::make_shared<StatePort>(state);
}

}  // namespace od::netmon
