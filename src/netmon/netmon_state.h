#pragma once
// The network monitor's one process-wide state: the stored rules, device limits, LAN switch and
// daily usage history, the per-run byte totals, the identity cache, and the tables, pacing,
// shaper queue and packet store that the capture fills. Every field has its own lock; where
// several are held together the order is
//     command lock, persistence lock,
//     process table, identity cache (may be taken under the process table),
//     policies, device, exclude_lan, usage (the save holds these four together),
//     capture error, mode, shaper queue, policies, device, exclude_lan (the status snapshot).
// The stored part goes to smart_connection.json in the application data folder.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/app_handle.h"
#include "network/monitor_port.h"
#include "platform/clock.h"
#include "platform/flow_key.h"
#include "platform/packet_driver.h"
#include "platform/process_identity.h"
#include "platform/socket_tables.h"
#include "records/record.h"

namespace od::netmon {

using network::Policy;
using network::PolicyList;

struct DevicePolicy {
    std::uint64_t recv_limit = 0;
    std::uint64_t send_limit = 0;
    friend bool operator==(const DevicePolicy&, const DevicePolicy&) = default;
};

constexpr auto describe(json::tag<DevicePolicy>) {
    using json::field;
    return json::record<DevicePolicy>("DevicePolicy", field("recv_limit", &DevicePolicy::recv_limit),
                                      field("send_limit", &DevicePolicy::send_limit));
}

// (received, sent) bytes of one application on one day.
using UsagePair = std::pair<std::uint64_t, std::uint64_t>;
using DayUsage = std::unordered_map<std::string, UsagePair>;  // day key to bytes, as stored
using UsageMap = std::unordered_map<std::string, DayUsage>;   // application key to days, as stored
// In memory one application's days sit in a list, oldest day text first: counting finds today at
// the end at once, and a save copies contiguous memory rather than walking a node per day.
using DayList = std::vector<std::pair<std::string, UsagePair>>;
using History = std::unordered_map<std::string, DayList>;

// The bucket of a day, made as (0, 0) in its place when missing.
UsagePair& day_bucket(DayList& days, std::string_view day);
// The bucket of a day, or nothing.
const UsagePair* find_day(const DayList& days, std::string_view day);
// The stored form's days as a list in day-text order.
History history_from(UsageMap&& usage);
using PolicyMap = std::unordered_map<std::string, Policy>;

inline constexpr std::string_view kUnattributed = "unattributed";
inline constexpr std::string_view kUnattributedName = "Unattributed traffic";
inline constexpr std::string_view kStateFileName = "smart_connection.json";

// The stored part of the state, as written.
struct Persisted {
    PolicyMap policies;
    DevicePolicy device;
    bool exclude_lan = true;
    UsageMap usage;
    bool paused = false;
};

constexpr auto describe(json::tag<Persisted>) {
    using json::field;
    return json::record<Persisted>("Persisted", field("policies", &Persisted::policies).with_default(),
                                   field("device", &Persisted::device).with_default(),
                                   field("exclude_lan", &Persisted::exclude_lan).with_default(),
                                   field("usage", &Persisted::usage).with_default(),
                                   field("paused", &Persisted::paused).with_default());
}

// Counter addition that stops at the largest value instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The stored part laid out flat for writing: the day texts of all buckets in one block, so a
// copy taken under the locks costs little more than walking the maps.
struct StoredCopy {
    struct App {
        std::string key;
        std::size_t first = 0;  // index of its first bucket
        std::size_t count = 0;
    };
    struct Bucket {
        std::size_t offset = 0;  // of the day text in day_text
        std::size_t length = 0;
        UsagePair pair;
    };
    std::vector<std::pair<std::string, Policy>> policies;
    DevicePolicy device;
    bool exclude_lan = true;
    std::vector<App> apps;
    std::vector<Bucket> buckets;
    std::string day_text;
};
// Fills a copy whose buffers are reused, so a save touches no fresh memory.
void fill_stored_copy(StoredCopy& into, const PolicyMap& policies, const DevicePolicy& device, bool exclude_lan,
                      const History& usage);
// The compact JSON of a copy, in its own order (into `out`, replacing what it held).
void write_stored_copy(const StoredCopy& copy, bool paused, std::string& out);

// Reads the stored file's bytes: an object (with the older `blocked` list merged into the
// policies) or the five-element array form. The error is the reader's message.
std::expected<Persisted, std::string> parse_persisted(std::string_view bytes);

// ---- Attribution keys ------------------------------------------------------------------------

// The lower-cased image path: the key of policies, usage and the process table.
std::string application_key(std::string_view image_path);
// The executable's file name: the text after the last "\" (on Linux also "/"), or all of it.
std::string file_name_of(std::string_view key);
// Whether a policy key names a folder (ends in "\"; on Linux also "/").
bool is_folder_key(std::string_view key);
// "<pid>:<creation FILETIME>": one run of a program.
std::string instance_identity(std::uint32_t pid, std::uint64_t created);

struct ProcessIdentity {
    std::uint64_t created = 0;
    std::string path;  // the application key
    // Runs as the signed-in user, this program's account. The stored rules are that user's own
    // (any program of the user can write the file), so they act on that user's processes only.
    bool this_user = true;
    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// ---- Capture-side tables (filled by the capture; kept here so every lock lives in one place) --

using Address = platform::Address16;
using platform::FlowKey;
using platform::FlowKeyHash;
using platform::UdpEndpointKey;
using platform::UdpEndpointKeyHash;

// One process of the process table: what the packet path needs without asking again.
struct ProcessEntry {
    std::string name;
    std::string path;
    std::string app_key;
    std::uint64_t built_ms = 0;  // on the monitor's millisecond clock
    Policy policy;               // the rule as applied: none for another account's process
    bool other_account = false;
};

// One delayed packet of the shaper: due time on the monitor's clock, then arrival order.
struct QueuedPacket {
    std::uint64_t due_ms = 0;
    std::uint64_t sequence = 0;
    std::uint32_t bytes = 0;
};
struct QueuedLater {
    bool operator()(const QueuedPacket& a, const QueuedPacket& b) const {
        return a.due_ms != b.due_ms ? a.due_ms > b.due_ms : a.sequence > b.sequence;
    }
};

// A delayed packet's bytes and the address record it came with, handed back unchanged when sent.
struct StoredPacket {
    std::vector<std::uint8_t> packet;
    platform::PacketAddress address;
};

// Byte totals of one run of a process since the program started (never stored).
struct InstanceTotals {
    std::string path;
    std::string name;
    std::uint64_t recv_total = 0;
    std::uint64_t send_total = 0;
    std::uint32_t pid = 0;
    bool other_account = false;
};

// ---- Reply records ------------------------------------------------------------------------

struct CaptureStats {
    std::uint64_t captured = 0, reinjected = 0, blocked_drops = 0, unknown_flow = 0, send_fail = 0;
};
constexpr auto describe(json::tag<CaptureStats>) {
    using json::field;
    return json::record<CaptureStats>(
        "CaptureStats", field("captured", &CaptureStats::captured), field("reinjected", &CaptureStats::reinjected),
        field("blocked_drops", &CaptureStats::blocked_drops), field("unknown_flow", &CaptureStats::unknown_flow),
        field("send_fail", &CaptureStats::send_fail));
}

struct ShaperStats {
    std::uint64_t queued = 0, queued_bytes = 0, shaped_drops = 0;
    bool high_active = false;
};
constexpr auto describe(json::tag<ShaperStats>) {
    using json::field;
    return json::record<ShaperStats>(
        "ShaperStats", field("queued", &ShaperStats::queued), field("queued_bytes", &ShaperStats::queued_bytes),
        field("shaped_drops", &ShaperStats::shaped_drops), field("high_active", &ShaperStats::high_active));
}

struct ProcessUsage {
    std::string identity;
    bool active = false;
    std::uint32_t pid = 0;
    std::string name;
    std::string path;
    std::uint64_t recv_total = 0, send_total = 0, recv_today = 0, send_today = 0;
    Policy policy;
    // A run counted in this row ran as another account: the rule shown is kept but not applied
    // to that account's processes.
    bool other_account = false;
};
constexpr auto describe(json::tag<ProcessUsage>) {
    using json::field;
    return json::record<ProcessUsage>(
        "ProcessUsage", field("identity", &ProcessUsage::identity), field("active", &ProcessUsage::active),
        field("pid", &ProcessUsage::pid), field("name", &ProcessUsage::name), field("path", &ProcessUsage::path),
        field("recv_total", &ProcessUsage::recv_total), field("send_total", &ProcessUsage::send_total),
        field("recv_today", &ProcessUsage::recv_today), field("send_today", &ProcessUsage::send_today),
        field("policy", &ProcessUsage::policy), field("other_account", &ProcessUsage::other_account));
}

struct NetmonStatus {
    bool running = false;
    bool paused = false;
    std::optional<std::string> error;
    std::string mode;
    bool etw_active = false;
    UsagePair totals{0, 0};
    UsagePair today{0, 0};
    CaptureStats stats;
    ShaperStats shaper;
    std::vector<ProcessUsage> processes;
    PolicyMap policies;
    DevicePolicy device;
    bool exclude_lan = true;
};
constexpr auto describe(json::tag<NetmonStatus>) {
    using json::field;
    return json::record<NetmonStatus>(
        "NetmonStatus", field("running", &NetmonStatus::running), field("paused", &NetmonStatus::paused),
        field("error", &NetmonStatus::error), field("mode", &NetmonStatus::mode),
        field("etw_active", &NetmonStatus::etw_active), field("totals", &NetmonStatus::totals),
        field("today", &NetmonStatus::today), field("stats", &NetmonStatus::stats),
        field("shaper", &NetmonStatus::shaper), field("processes", &NetmonStatus::processes),
        field("policies", &NetmonStatus::policies), field("device", &NetmonStatus::device),
        field("exclude_lan", &NetmonStatus::exclude_lan));
}

struct DailyUsage {
    std::string date;
    std::uint64_t recv = 0, send = 0;
};
constexpr auto describe(json::tag<DailyUsage>) {
    using json::field;
    return json::record<DailyUsage>("DailyUsage", field("date", &DailyUsage::date), field("recv", &DailyUsage::recv),
                                    field("send", &DailyUsage::send));
}

struct UsageRange {
    std::string path;
    std::string name;
    std::vector<DailyUsage> days;
    std::uint64_t total = 0;
};
constexpr auto describe(json::tag<UsageRange>) {
    using json::field;
    return json::record<UsageRange>("UsageRange", field("path", &UsageRange::path), field("name", &UsageRange::name),
                                    field("days", &UsageRange::days), field("total", &UsageRange::total));
}

struct UsageHistory {
    std::vector<std::string> dates;
    std::vector<UsageRange> apps;
};
constexpr auto describe(json::tag<UsageHistory>) {
    using json::field;
    return json::record<UsageHistory>("UsageHistory", field("dates", &UsageHistory::dates),
                                      field("apps", &UsageHistory::apps));
}

struct ConnectionRow {
    std::string proto, local, remote, state;
    std::uint32_t pid = 0;
    std::string name;
    friend bool operator==(const ConnectionRow&, const ConnectionRow&) = default;
};
constexpr auto describe(json::tag<ConnectionRow>) {
    using json::field;
    return json::record<ConnectionRow>("ConnectionRow", field("proto", &ConnectionRow::proto),
                                       field("local", &ConnectionRow::local), field("remote", &ConnectionRow::remote),
                                       field("state", &ConnectionRow::state), field("pid", &ConnectionRow::pid),
                                       field("name", &ConnectionRow::name));
}

// Eight groups of four lower-case hex digits, never shortened.
std::string format_ipv6(const Address& address);
// "a.b.c.d:port" for a mapped IPv4 address outside the IPv6 tables, else "[v6]:port".
std::string endpoint_text(const Address& address, std::uint16_t port, bool v6);

// ---- Dates ------------------------------------------------------------------------------

struct CivilDate {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};
// The local calendar date of a wall time, in the machine's time zone now.
CivilDate local_date(std::chrono::system_clock::time_point when);
// The local calendar date of a FILETIME.
CivilDate local_date_of_filetime(std::uint64_t filetime);
CivilDate add_days(CivilDate date, long long days);
// "%Y-%m-%d"
std::string day_key(CivilDate date);

// ---- The state ------------------------------------------------------------------------------

template <class T>
struct Locked {
    std::mutex mutex;
    T value{};
};

struct MonitorDeps {
    std::shared_ptr<platform::ProcessIdentitySource> identities;
    std::shared_ptr<platform::SocketTables> sockets;
    std::shared_ptr<platform::Clock> clock;
};

class NetmonState {
public:
    explicit NetmonState(MonitorDeps deps);
    NetmonState(const NetmonState&) = delete;
    NetmonState& operator=(const NetmonState&) = delete;

    // ---- Stored file
    // Reads smart_connection.json once; later calls succeed at once. A failure leaves the state
    // unloaded, so no save can replace a file that could not be read.
    std::expected<void, std::string> load(commands::AppHandle& app);
    // Writes the stored part; the outcome is the persistence error. Nothing before a load.
    void save();
    std::optional<std::string> persistence_error();
    std::optional<std::filesystem::path> state_file();

    // What a save copies while it holds the policies, device, LAN and usage locks together.
    StoredCopy copy_stored();
    void copy_stored(StoredCopy& into);

    // ---- Identity
    std::optional<ProcessIdentity> process_identity(std::uint32_t pid, std::optional<std::uint64_t> at = {});
    // The process's file name, "System" for 0 and 4, "pid:<id>" when it has no identity.
    std::string process_display_name(std::uint32_t pid);
    // Closes every cached handle (the capture does so when it stops).
    void clear_identity_cache();

    // ---- Policies
    Policy policy_for_app(std::string_view key);
    // The rule as it acts on a process of the application: policy_for_app for the user's own,
    // none for a process of another account.
    Policy policy_for_process(std::string_view key, bool this_user);
    void update_app_policy(const std::string& key, const Policy& policy);
    void set_policy(std::string_view path, const Policy& policy);
    void set_blocked(std::string_view path, bool blocked);
    void set_exclude_lan(bool exclude);
    void set_device_limits(std::uint64_t recv_limit, std::uint64_t send_limit);
    void flush_shaper_queue();
    std::vector<std::string> running_app_paths();
    std::pair<std::uint64_t, std::uint64_t> total_monitored_bytes();
    void restore_app_policies(const PolicyList& list);
    PolicyList apply_game_priority(std::string_view file_name, const Policy& tmpl);
    PolicyList apply_background_priority(const std::vector<std::string>& names, std::int8_t priority);

    // ---- Usage
    // direction 0: received, 1: sent.
    void record_daily_usage(std::uint32_t pid, int direction, std::uint64_t bytes, std::optional<std::uint64_t> at);
    // The same for traffic of no process on a day the caller knows (the packet path's wire count).
    void record_unattributed(int direction, std::uint64_t bytes, std::string_view day);
    UsageHistory usage_range(std::uint32_t days);
    void reset_usage();
    std::string day_key_today();

    // ---- Status
    NetmonStatus status_snapshot();
    void set_netmon_error(std::optional<std::string> text);
    std::vector<ConnectionRow> list_connections();
    std::uint64_t now_ms() const;

    // ---- Fields. Each locked one has its own lock; see the order at the top of this file.
    struct IdentityEntry {
        std::string path;
        std::unique_ptr<platform::IdentityHandle> handle;
        std::uint64_t created = 0;
        bool this_user = true;
    };

    MonitorDeps deps;
    const platform::Clock::Monotonic clock_origin;
    Locked<std::unordered_map<std::uint32_t, IdentityEntry>> identity_cache;
    std::atomic<std::uint64_t> session_generation{0};
    Locked<std::optional<std::string>> persistence_error_slot;
    // The capture's driver library, handles, workers and trace handles belong to the capture,
    // which adds them beside these.
    Locked<std::unordered_map<FlowKey, std::uint32_t, FlowKeyHash>> flow_table;
    Locked<std::unordered_map<FlowKey, std::uint32_t, FlowKeyHash>> tcp_table;
    Locked<std::unordered_map<UdpEndpointKey, std::uint32_t, UdpEndpointKeyHash>> udp_table;
    Locked<std::string> mode;
    Locked<std::unordered_map<std::uint32_t, ProcessEntry>> process_table;
    Locked<std::unordered_map<std::string, InstanceTotals>> instance_totals;
    Locked<PolicyMap> policies;
    Locked<DevicePolicy> device;
    Locked<std::vector<QueuedPacket>> shaper_queue;  // a min-heap by QueuedLater
    std::condition_variable shaper_wake;
    Locked<std::unordered_map<std::uint64_t, StoredPacket>> packet_store;
    std::atomic<std::uint64_t> next_sequence{0};
    std::atomic<std::uint64_t> queued_bytes{0};
    std::atomic<std::uint64_t> high_priority_mark{0};
    // (process id, direction) to the earliest time the next packet of that flow may leave, in
    // microseconds on the monitor's clock.
    Locked<std::map<std::pair<std::uint32_t, int>, std::uint64_t>> pacing_table;
    Locked<History> usage;
    Locked<std::optional<std::filesystem::path>> state_file_path;
    Locked<std::optional<std::string>> capture_error;
    std::atomic<std::uint64_t> captured{0}, reinjected{0}, blocked_drops{0}, unknown_flow{0}, send_fail{0},
        shaped_drops{0};
    std::mutex persistence_lock;
    // The save's buffers, kept between saves under the persistence lock.
    StoredCopy save_copy;
    std::string save_text;
    std::mutex command_lock;
    std::atomic<bool> running{false};
    std::atomic<bool> active{false};
    std::atomic<bool> paused{false};
    Locked<bool> exclude_lan;  // true from the start
    std::atomic<bool> etw_active{false};
};

// The process's one monitor on the system's facilities, created on first use.
NetmonState& system_netmon();
// The monitor as network tuning reaches it.
std::shared_ptr<network::MonitorPort> make_monitor_port(NetmonState& state);

}  // namespace od::netmon
