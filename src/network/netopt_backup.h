#pragma once
// The network tuning backup, netopt_backup_v2.json: the values in force before the first profile
// was applied, so that a restore, the end of a game or a later apply can put them back.
//
// It lies in the user's application data folder, which the user can write, and is read by an
// elevated process: the reader is strict, and only its checked interface GUIDs and keywords ever
// reach a registry path or a netsh argument.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "commands/app_handle.h"
#include "network/monitor_port.h"
#include "platform/clock.h"
#include "records/record.h"

namespace od::network {

inline constexpr std::string_view kBackupFileName = "netopt_backup_v2.json";

// One interface's delayed-acknowledgement and Nagle values by name (TcpAckFrequency, TCPNoDelay,
// TcpDelAckTicks); nullopt: the value did not exist and is deleted on restore.
using InterfaceValues = std::map<std::string, std::optional<std::uint32_t>>;

struct Snapshot {
    std::uint32_t version = 0;
    std::string status;     // "applying", "active" or "restored"
    std::string timestamp;  // local time, RFC 3339 with the offset
    std::string autotuning;
    std::optional<std::uint32_t> throttle;
    std::optional<std::uint32_t> responsiveness;
    std::map<std::string, InterfaceValues> nagle;  // bare interface GUID -> values
    std::string congestion;
    std::string ecn;
    bool rsc = false;
    std::optional<std::string> timestamps;
    PolicyList dynamic_policies;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

constexpr auto describe(json::tag<Snapshot>) {
    using json::field;
    return json::record<Snapshot>(
        "Snapshot", field("version", &Snapshot::version).with_default(),
        field("status", &Snapshot::status).with_default(), field("timestamp", &Snapshot::timestamp),
        field("autotuning", &Snapshot::autotuning), field("throttle", &Snapshot::throttle).with_default(),
        field("responsiveness", &Snapshot::responsiveness).with_default(), field("nagle", &Snapshot::nagle),
        field("congestion", &Snapshot::congestion), field("ecn", &Snapshot::ecn), field("rsc", &Snapshot::rsc),
        field("timestamps", &Snapshot::timestamps).with_default(),
        field("dynamic_policies", &Snapshot::dynamic_policies).with_default());
}

// The application data folder (the temporary folder when the shell has none) joined with the
// file name; the folder is created when missing.
std::filesystem::path netopt_backup_path(commands::AppHandle& app);

std::expected<void, std::string> write_netopt_backup(const std::filesystem::path& path, const Snapshot& snapshot);
std::expected<Snapshot, std::string> load_netopt_backup(const std::filesystem::path& path);
// The pending file a write goes through: the target with the extension "json.pending".
std::filesystem::path pending_backup_path(const std::filesystem::path& path);

// "2026-12-17T19:04:05+01:00": the wall time in the machine's time zone.
std::string rfc3339_local(platform::Clock::Wall when);

}  // namespace od::network
