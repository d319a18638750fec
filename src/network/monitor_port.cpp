#include "network/monitor_port.h"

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

}  // namespace

std::shared_ptr<MonitorPort> absent_monitor() { return std::make_shared<AbsentMonitor>(); }

}  // namespace od::network
