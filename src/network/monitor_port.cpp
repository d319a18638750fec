#include "network/monitor_port.h"

#include <mutex>

namespace od::network {
namespace {

class AbsentMonitor final : public MonitorPort {
public:
    std::vector<std::string> running_app_paths() override { return {}; }
    std::pair<std::uint64_t, std::uint64_t> total_monitored_bytes() override { return {0, 0}; }
    PolicyList apply_game_priority(std::string_view, const Policy&) override { return {}; }
    PolicyList apply_background_priority(const std::vector<std::string>&, std::int8_t) override { return {}; }
    void restore_app_policies(const PolicyList&) override {}
};

struct InstalledMonitor {
    std::mutex mutex;
    std::shared_ptr<MonitorPort> monitor;
};

InstalledMonitor& installed() {
    static InstalledMonitor slot;
    return slot;
}

std::shared_ptr<MonitorPort> current_monitor() {
    std::lock_guard lock(installed().mutex);
    return installed().monitor ? installed().monitor : absent_monitor();
}

class SystemMonitor final : public MonitorPort {
public:
    std::vector<std::string> running_app_paths() override { return current_monitor()->running_app_paths(); }
    std::pair<std::uint64_t, std::uint64_t> total_monitored_bytes() override {
        return current_monitor()->total_monitored_bytes();
    }
    PolicyList apply_game_priority(std::string_view name, const Policy& tmpl) override {
        return current_monitor()->apply_game_priority(name, tmpl);
    }
    PolicyList apply_background_priority(const std::vector<std::string>& names, std::int8_t priority) override {
        return current_monitor()->apply_background_priority(names, priority);
    }
    void restore_app_policies(const PolicyList& policies) override {
        current_monitor()->restore_app_policies(policies);
    }
};

}  // namespace

std::shared_ptr<MonitorPort> absent_monitor() { return std::make_shared<AbsentMonitor>(); }

std::shared_ptr<MonitorPort> system_monitor_port() { return std::make_shared<SystemMonitor>(); }

void install_system_monitor(std::shared_ptr<MonitorPort> monitor) {
    std::lock_guard lock(installed().mutex);
    installed().monitor = std::move(monitor);
}

}  // namespace od::network
