#pragma once
// What network tuning needs of the per-application network monitor: the applications it sees
// running, its byte totals, and changes of the per-application policies that favour a game and
// hold background updaters back. Handed in as an interface, so tuning works the same whether the
// monitor runs, is absent, or is a scripted fake in tests.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/record.h"

namespace od::network {

// The monitor's per-application rule, keyed by the lower-case executable path. All fields at
// their defaults stand for "no policy": the monitor removes such an entry instead of storing it.
struct Policy {
    std::int8_t priority = 0;  // 1 or more: favoured (a game); below 0: held back
    std::uint64_t recv_limit = 0;
    std::uint64_t send_limit = 0;
    std::uint64_t recv_delay = 0;
    std::uint64_t send_delay = 0;
    bool blocked = false;
    bool skipped = false;
    bool pinned = false;

    bool is_default() const { return *this == Policy{}; }
    friend bool operator==(const Policy&, const Policy&) = default;
};

constexpr auto describe(json::tag<Policy>) {
    using json::field;
    return json::record<Policy>("Policy", field("priority", &Policy::priority),
                                field("recv_limit", &Policy::recv_limit), field("send_limit", &Policy::send_limit),
                                field("recv_delay", &Policy::recv_delay), field("send_delay", &Policy::send_delay),
                                field("blocked", &Policy::blocked), field("skipped", &Policy::skipped),
                                field("pinned", &Policy::pinned));
}

// (application path, policy it had before a change): what a later restore gives back.
using PolicyEntry = std::pair<std::string, Policy>;
using PolicyList = std::vector<PolicyEntry>;

class MonitorPort {
public:
    virtual ~MonitorPort() = default;

    // Lower-case full image paths of the tracked applications that still run, in table order.
    virtual std::vector<std::string> running_app_paths() = 0;
    // (received, sent) bytes over every application the monitor counted.
    virtual std::pair<std::uint64_t, std::uint64_t> total_monitored_bytes() = 0;
    // Every tracked application whose file name equals `exe_name` gets the template's priority,
    // limits and delays (keeping its own blocked, skipped and pinned); those already matching are
    // left alone. Gives the previous policies of the applications changed.
    virtual PolicyList apply_game_priority(std::string_view exe_name, const Policy& tmpl) = 0;
    // Only the priority of every tracked application named in `names` changes; those already at
    // that priority are left alone. Gives the previous policies of the applications changed.
    virtual PolicyList apply_background_priority(const std::vector<std::string>& names, std::int8_t priority) = 0;
    // Puts the given policies back (a default one removes the entry); an empty list does nothing.
    virtual void restore_app_policies(const PolicyList& policies) = 0;
};

// The monitor when none runs: no applications, totals 0, every change a no-op.
std::shared_ptr<MonitorPort> absent_monitor();

// The process's monitor as tuning reaches it: answers as absent_monitor() until the network
// monitor installs itself, whichever of the two is set up first.
std::shared_ptr<MonitorPort> system_monitor_port();
void install_system_monitor(std::shared_ptr<MonitorPort> monitor);

}  // namespace od::network
