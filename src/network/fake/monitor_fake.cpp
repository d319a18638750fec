#include "network/fake/monitor_fake.h"

namespace od::network::fake {
namespace {

std::string_view file_name_of(std::string_view path) {
    const auto slash = path.rfind('\\');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> FakeMonitor::running_app_paths() {
    std::lock_guard lock(mutex_);
    return processes_;
}

std::pair<std::uint64_t, std::uint64_t> FakeMonitor::total_monitored_bytes() {
    std::lock_guard lock(mutex_);
    return totals;
}

void FakeMonitor::store(const std::string& path, const Policy& policy) {
    if (policy.is_default()) {
        policies_.erase(path);
    } else {
        policies_[path] = policy;
    }
}

PolicyList FakeMonitor::apply_game_priority(std::string_view exe_name, const Policy& tmpl) {
    std::lock_guard lock(mutex_);
    record("apply_game_priority " + std::string(exe_name) + " " + std::to_string(tmpl.priority));
    PolicyList changed;
    for (const std::string& path : processes_) {
        if (path.empty() || file_name_of(path) != exe_name) continue;
        auto found = policies_.find(path);
        const Policy previous = found == policies_.end() ? Policy{} : found->second;
        if (previous.priority == tmpl.priority && previous.recv_limit == tmpl.recv_limit &&
            previous.send_limit == tmpl.send_limit && previous.recv_delay == tmpl.recv_delay &&
            previous.send_delay == tmpl.send_delay) {
            continue;
        }
        Policy next = tmpl;
        next.blocked = previous.blocked;
        next.skipped = previous.skipped;
        next.pinned = previous.pinned;
        store(path, next);
        changed.emplace_back(path, previous);
    }
    return changed;
}

PolicyList FakeMonitor::apply_background_priority(const std::vector<std::string>& names, std::int8_t priority) {
    std::lock_guard lock(mutex_);
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
    record("apply_background_priority " + joined + " " + std::to_string(priority));
    PolicyList changed;
    for (const std::string& path : processes_) {
        if (path.empty()) continue;
        const std::string_view name = file_name_of(path);
        bool listed = false;
        for (const auto& n : names) listed = listed || n == name;
        if (!listed) continue;
        auto found = policies_.find(path);
        if (found != policies_.end() ? found->second.priority == priority : priority == 0) continue;
        const Policy previous = found == policies_.end() ? Policy{} : found->second;
        Policy next = previous;
        next.priority = priority;
        store(path, next);
        changed.emplace_back(path, previous);
    }
    return changed;
}

void FakeMonitor::restore_app_policies(const PolicyList& policies) {
    if (policies.empty()) return;
    std::lock_guard lock(mutex_);
    std::string line = "restore_app_policies";
    for (const auto& [path, policy] : policies) {
        line += " " + path + "=" + (policy.is_default() ? std::string("-") : std::to_string(policy.priority));
        store(path, policy);
    }
    record(std::move(line));
}

void FakeMonitor::record(std::string line) {
    if (on_call) on_call(line);
    calls_.push_back(std::move(line));
}

void FakeMonitor::set_processes(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    processes_ = std::move(paths);
}

void FakeMonitor::set_policy(const std::string& path, const Policy& policy) {
    std::lock_guard lock(mutex_);
    store(path, policy);
}

std::map<std::string, Policy> FakeMonitor::policies() const {
    std::lock_guard lock(mutex_);
    return policies_;
}

std::vector<std::string> FakeMonitor::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeMonitor::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace od::network::fake
