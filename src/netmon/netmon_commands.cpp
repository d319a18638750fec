/*
 * Binds the monitor's command names to calls on a NetmonState or a Capture. Each handler is a
 * small lambda that keeps a raw pointer to its object, so that object must outlive the command
 * table. Registration runs in sequence and returns at the first failed addition, leaving the later
 * names unregistered. The overloads without an object pass the process-wide one to the overloads
 * that do the work.
 */
#include "netmon/netmon_commands.h"

#include "commands/table.h"
#include "netmon/netmon_capture.h"
#include "netmon/netmon_state.h"

namespace od::netmon {

commands::Added register_netmon_commands(commands::CommandTable& table, NetmonState& state) {
    NetmonState* s = &state;
    auto added =
        table.job("netmon_status", {"app"}, [s](commands::AppRef app) -> std::expected<NetmonStatus, std::string> {
            // After one success load returns at once, so repeating it here costs little, and after
            // a failure the next call tries again. Its error goes back to the caller in place of a
            // status that lacks the stored data.
            if (auto loaded = s->load(*app); !loaded) return std::unexpected(loaded.error());
            return s->status_snapshot();
        });
    if (!added) return added;
    added = table.job("netmon_get_usage_range", {"app", "days"},
                      [s](commands::AppRef app, std::uint32_t days) -> std::expected<UsageHistory, std::string> {
                          // The stored days must be in memory before a range is built, or the
                          // answer would miss what earlier runs saved.
                          if (auto loaded = s->load(*app); !loaded) return std::unexpected(loaded.error());
                          return s->usage_range(days);
                      });
    if (!added) return added;
    added = table.job("netmon_connections", [s] { return s->list_connections(); });
    if (!added) return added;
    added = table.sync("netmon_set_policy", {"path", "policy"},
                       [s](std::string path, Policy policy) { s->set_policy(path, policy); });
    if (!added) return added;
    added = table.sync("netmon_set_blocked", {"path", "blocked"},
                       [s](std::string path, bool blocked) { s->set_blocked(path, blocked); });
    if (!added) return added;
    added = table.sync("netmon_reset_usage", [s] { s->reset_usage(); });
    if (!added) return added;
    added = table.sync("netmon_set_exclude_lan", {"exclude"}, [s](bool exclude) { s->set_exclude_lan(exclude); });
    if (!added) return added;
    return table.sync("netmon_set_device_limits", {"recvLimit", "sendLimit"},
                      [s](std::uint64_t recv, std::uint64_t send) { s->set_device_limits(recv, send); });
}

commands::Added register_netmon_commands(commands::CommandTable& table) {
    return register_netmon_commands(table, system_netmon());
}

commands::Added register_capture_commands(commands::CommandTable& table, Capture& capture) {
    Capture* c = &capture;
    auto added = table.job("netmon_start", {"app"}, [c](commands::AppRef app) { return netmon_start(*c, *app); });
    if (!added) return added;
    added = table.job("netmon_stop", {"app"}, [c](commands::AppRef app) { return netmon_stop(*c, *app); });
    if (!added) return added;
    return table.job("netmon_reconcile", {"app"}, [c](commands::AppRef app) { return netmon_reconcile(*c, *app); });
}

commands::Added register_capture_commands(commands::CommandTable& table) {
    return register_capture_commands(table, system_capture());
}

}  // namespace od::netmon
