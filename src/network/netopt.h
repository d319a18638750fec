#pragma once
// Network tuning: the scan of the TCP/IP stack against the gaming recommendations, the four
// tuning profiles (backup first, every value read back), the restore of that backup, the stack
// repair, the automatic gaming profile that follows running games, and the game traffic
// priorities it asks of the network monitor.
//
//   netopt_scan {}                            job   NetoptScan
//   netopt_apply_profile {profile}            sync  NetoptProfileResult
//   netopt_restore_snapshot {}                sync  NetoptProfileResult
//   netopt_repair {doWinsock, doIpReset}      sync  RepairResult
//   netopt_auto_game {enable}                 sync  null
//
// Shared state (one NetworkTuning per process; tests make their own): the tuning lock, held for
// every read-then-change of the stack (functions that need it take its guard as a parameter);
// the active profile; the auto-game and watcher-running flags; the watcher's join handle; the
// current game; the saved game and background policies. Lock order: the tuning lock, then the
// short locks, then the monitor's own. stop_auto_game_watcher waits for the watcher, whose passes
// take the tuning lock, so it is never called while holding that lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.h"
#include "base/thread.h"
#include "commands/args.h"
#include "network/monitor_port.h"
#include "network/netopt_backup.h"
#include "network/netopt_system.h"
#include "platform/clock.h"
#include "platform/environment.h"

namespace od::network {

inline constexpr std::string_view kAdminRequired =
    "Administrator required: close Orvane and run it as administrator before changing network settings.";

// ---- Records ----------------------------------------------------------------------------------

struct NetoptCheck {
    std::string id;
    bool ok = false;
    std::string current;
    std::string optimal;
    std::uint8_t weight = 0;
    friend bool operator==(const NetoptCheck&, const NetoptCheck&) = default;
};
constexpr auto describe(json::tag<NetoptCheck>) {
    using json::field;
    return json::record<NetoptCheck>("NetoptCheck", field("id", &NetoptCheck::id), field("ok", &NetoptCheck::ok),
                                     field("current", &NetoptCheck::current), field("optimal", &NetoptCheck::optimal),
                                     field("weight", &NetoptCheck::weight));
}

struct NetoptScan {
    std::vector<NetoptCheck> items;
    std::uint8_t score = 0;
    std::string active_profile;
    bool auto_game = false;
    bool can_apply = false;
};
constexpr auto describe(json::tag<NetoptScan>) {
    using json::field;
    return json::record<NetoptScan>(
        "NetoptScan", field("items", &NetoptScan::items), field("score", &NetoptScan::score),
        field("active_profile", &NetoptScan::active_profile), field("auto_game", &NetoptScan::auto_game),
        field("can_apply", &NetoptScan::can_apply));
}

struct NetoptProfileResult {
    std::vector<std::string> applied;
    std::string profile;
    bool snapshot_saved = false;
    friend bool operator==(const NetoptProfileResult&, const NetoptProfileResult&) = default;
};
constexpr auto describe(json::tag<NetoptProfileResult>) {
    using json::field;
    return json::record<NetoptProfileResult>("NetoptProfileResult", field("applied", &NetoptProfileResult::applied),
                                             field("profile", &NetoptProfileResult::profile),
                                             field("snapshot_saved", &NetoptProfileResult::snapshot_saved));
}

struct RepairResult {
    std::vector<std::string> actions;
    bool reboot_required = false;
    friend bool operator==(const RepairResult&, const RepairResult&) = default;
};
constexpr auto describe(json::tag<RepairResult>) {
    using json::field;
    return json::record<RepairResult>("RepairResult", field("actions", &RepairResult::actions),
                                      field("reboot_required", &RepairResult::reboot_required));
}

// ---- Where the scan's TCP values come from -------------------------------------------------

// One JSON object with autotuning, ecn, congestion (texts), rsc (a list of {Name, IPv4Enabled})
// and mtu (a number or null), or nothing.
using TcpStateSource = std::function<std::optional<json::Value>()>;

// The Windows form: this script through run_powershell.
extern const std::string_view kStateScript;

// The Linux stand-in: the same object from the host under `root` ("/" for this machine):
// congestion from proc/sys/net/ipv4/tcp_congestion_control, ecn from tcp_ecn (0 Disabled,
// 1 Enabled, 2 Default), autotuning from tcp_moderate_rcvbuf (1 Normal, 0 Disabled), no rsc, and
// mtu the largest from 576 to 9000 of the interfaces under sys/class/net that are up and carry
// IPv4 (they have a route in proc/net/route). Reads only.
std::optional<json::Value> read_host_tcp_state(const std::filesystem::path& root);
// This system's: empty on Windows (the state script), the stand-in over this machine on Linux.
TcpStateSource system_tcp_state_source();

// ---- Pure pieces ----------------------------------------------------------------------------

// The step list of a profile ("gaming", "streaming", "throughput"; anything else the defaults)
// over the interfaces given.
std::vector<NetworkSetting> profile_settings(std::string_view profile, const std::vector<std::string>& interfaces);
// The steps that put a backup's values back.
std::vector<NetworkSetting> backup_to_settings(const Snapshot& snapshot);
// The first path that lies in a game library folder, unchanged; nothing when none does.
std::optional<std::string> find_game_path(const std::vector<std::string>& paths);

// The background updaters held back while gaming (executable names, lower case).
extern const std::vector<std::string> kBackgroundUpdaters;

// ---- The tuning service -----------------------------------------------------------------------

using WatcherHandle = od::JoinHandle<void>;
using ThreadStarter = std::function<std::expected<WatcherHandle, std::string>(std::function<void()>)>;

struct NetoptDeps {
    std::shared_ptr<platform::ProcessRunner> processes;
    std::shared_ptr<platform::Registry> registry;
    std::shared_ptr<const platform::Environment> environment;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<MonitorPort> monitor;
    // Empty: kStateScript through run_powershell.
    TcpStateSource state_source;
    std::chrono::milliseconds console_limit = kConsoleTimeLimit;
    // Empty: od::spawn.
    ThreadStarter start_thread;
    // Between two watcher passes: this many sleeps of this length, the flag read before each.
    int watcher_sleeps = 50;
    std::chrono::milliseconds watcher_sleep{100};
};

inline constexpr std::chrono::seconds kGameGrace{60};

class NetworkTuning : public std::enable_shared_from_this<NetworkTuning> {
public:
    using Guard = PoisonMutex<>::Guard;

    static std::shared_ptr<NetworkTuning> create(NetoptDeps deps);

    NetoptSystem& system() { return system_; }
    MonitorPort& monitor() { return *deps_.monitor; }

    // The tuning lock; an error text when a failure left it unusable.
    std::expected<Guard, std::string> lock_tuning();
    std::string active_profile();
    bool auto_game() const { return auto_game_.load(); }
    bool watcher_running() const { return watcher_running_.load(); }
    std::optional<std::string> current_game();
    bool is_admin() const { return deps_.environment->is_elevated(); }
    void stop_auto_game_watcher();

    NetoptScan read_tcp_state();

    std::expected<NetoptProfileResult, std::string> netopt_apply_profile(commands::AppHandle& app,
                                                                         std::string_view profile);
    std::expected<NetoptProfileResult, std::string> apply_tcp_profile(const Guard& held,
                                                                      const std::filesystem::path& backup,
                                                                      std::string_view profile);

    std::expected<NetoptProfileResult, std::string> netopt_restore_snapshot(commands::AppHandle& app);
    std::expected<NetoptProfileResult, std::string> restore_network_backup(const Guard& held,
                                                                           const std::filesystem::path& backup);

    std::expected<RepairResult, std::string> netopt_repair(bool do_winsock, bool do_ip_reset);

    std::expected<void, std::string> netopt_auto_game(const commands::AppRef& app, bool enable);
    // One watcher pass; false ends the watcher.
    bool run_auto_game_cycle(const std::filesystem::path& backup, std::chrono::nanoseconds grace);

    void prioritize_game_traffic(const std::optional<std::string>& game);
    void revert_game_traffic();
    void merge_dynamic_policies(Snapshot& snapshot);
    std::expected<void, std::string> save_dynamic_policies(const std::filesystem::path& backup, Snapshot& snapshot);

private:
    explicit NetworkTuning(NetoptDeps deps);
    void set_active_profile(std::string profile);
    void set_current_game(std::optional<std::pair<std::string, platform::Clock::Monotonic>> game);
    void auto_game_worker(const commands::AppRef& app);

    NetoptDeps deps_;
    NetoptSystem system_;

    PoisonMutex<> tuning_;
    PoisonMutex<std::string> active_profile_{std::string("custom(unverified)")};
    std::atomic<bool> auto_game_{false};
    std::atomic<bool> watcher_running_{false};
    // Serialises an enable with the watcher's decision to leave and its exit steps, so that an
    // enable that succeeds always leaves a watcher running.
    std::mutex enable_mutex_;
    std::condition_variable watcher_gone_;
    bool watcher_exiting_ = false;  // under enable_mutex_
    PoisonMutex<std::optional<WatcherHandle>> watcher_slot_;
    PoisonMutex<std::optional<std::pair<std::string, platform::Clock::Monotonic>>> current_game_;
    PoisonMutex<PolicyList> game_previous_;
    PoisonMutex<PolicyList> background_previous_;
};

// The process's one tuning service on the system's facilities (the monitor absent until the
// network monitor wires its own).
std::shared_ptr<NetworkTuning> system_network_tuning();

}  // namespace od::network
