#pragma once
// A network monitor for tests: a process table of application paths, a policies table, byte
// totals, and a log of every call that changes something:
//   apply_game_priority hl2.exe 1
//   apply_background_priority onedrive.exe,dropbox.exe -1
//   restore_app_policies c:\x\onedrive.exe=0 c:\games\hl2.exe=-
// ("=-": the entry removed, otherwise the priority put back).

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "network/monitor_port.h"

namespace od::network::fake {

class FakeMonitor final : public MonitorPort {
public:
    std::vector<std::string> running_app_paths() override;
    std::pair<std::uint64_t, std::uint64_t> total_monitored_bytes() override;
    PolicyList apply_game_priority(std::string_view exe_name, const Policy& tmpl) override;
    PolicyList apply_background_priority(const std::vector<std::string>& names, std::int8_t priority) override;
    void restore_app_policies(const PolicyList& policies) override;

    void set_processes(std::vector<std::string> paths);
    void set_policy(const std::string& path, const Policy& policy);
    std::map<std::string, Policy> policies() const;
    std::vector<std::string> calls() const;
    void clear_calls();
    std::pair<std::uint64_t, std::uint64_t> totals{0, 0};
    // Also given every call line as it happens, for journals that interleave it with other fakes.
    std::function<void(const std::string&)> on_call;

private:
    void store(const std::string& path, const Policy& policy);
    void record(std::string line);

    mutable std::mutex mutex_;
    std::vector<std::string> processes_;
    std::map<std::string, Policy> policies_;
    std::vector<std::string> calls_;
};

}  // namespace od::network::fake
