// What the pages poll: the status snapshot and the machine's connection list.

#include <algorithm>

#include "netmon/netmon_state.h"
#include "platform/packet_driver.h"

namespace od::netmon {
namespace {

// Gathers what the capture and the save leave in the state into one reply record, and turns the
// system's socket tables into text rows. The snapshot first copies the run totals and today's
// buckets, each under its own short lock, then merges the runs into one row per application path
// and sorts the rows. Only after that does it take the locks for the error, mode, shaper queue,
// policies, device and LAN switch, and it keeps those until it returns. The connection list shares
// only the process lookup with it.
constexpr std::uint64_t kPinnedBoost = 4'611'686'018'427'387'903ULL;  // 2^62 - 1
constexpr std::uint64_t kHighActiveMs = 3000;

// States count from 1, so 1 reads names[0] ("CLOSED") and 5 reads "ESTABLISHED"; the range test
// keeps 0 and 13 from indexing outside the table.
const char* tcp_state_name(std::uint32_t state) {
    static constexpr const char* names[] = {"CLOSED",      "LISTEN",    "SYN_SENT",  "SYN_RECEIVED",
                                            "ESTABLISHED", "FIN_WAIT1", "FIN_WAIT2", "CLOSE_WAIT",
                                            "CLOSING",     "LAST_ACK",  "TIME_WAIT", "DELETE_TCB"};
    return state >= 1 && state <= 12 ? names[state - 1] : "UNKNOWN";
}

// A mapped address is ten zero bytes, then FF FF, with the IPv4 address in bytes 12 to 15.
bool is_mapped_ipv4(const Address& a) {
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0) return false;
    }
    return a[10] == 0xFF && a[11] == 0xFF;
}

}  // namespace

std::string format_ipv6(const Address& address) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // A colon goes before each even byte except the first, so the result has a fixed 39
        // characters: 32 digits and 7 colons.
        if (i > 0 && i % 2 == 0) out += ':';
        out += digits[address[i] >> 4];
        out += digits[address[i] & 0xF];
    }
    return out;
}

std::string endpoint_text(const Address& address, std::uint16_t port, bool v6) {
    if (!v6 && is_mapped_ipv4(address)) {
        return std::to_string(address[12]) + "." + std::to_string(address[13]) + "." + std::to_string(address[14]) +
               "." + std::to_string(address[15]) + ":" + std::to_string(port);
    }
    return "[" + format_ipv6(address) + "]:" + std::to_string(port);
}

void NetmonState::set_netmon_error(std::optional<std::string> text) {
    std::lock_guard lock(capture_error.mutex);
    capture_error.value = std::move(text);
}

NetmonStatus NetmonState::status_snapshot() {
    NetmonStatus status;
    // The reply's running flag comes from `active`, not from the field called running, and it also
    // decides below whether a row can be live.
    status.running = active.load();
    const std::string today = day_key_today();
    std::unordered_map<std::string, InstanceTotals> totals;
    {
        // Working on a copy lets the loop below look up processes and policies without holding up
        // the byte counting.
        std::lock_guard lock(instance_totals.mutex);
        totals = instance_totals.value;
    }
    // Only today's buckets are needed: they are found at the end of each application's days.
    std::unordered_map<std::string, UsagePair> today_usage;
    {
        std::lock_guard lock(usage.mutex);
        for (const auto& [key, days] : usage.value) {
            if (const UsagePair* day = find_day(days, today)) today_usage.emplace(key, *day);
        }
    }
    auto today_of = [&](const std::string& key) {
        auto it = today_usage.find(key);
        return it == today_usage.end() ? UsagePair{0, 0} : it->second;
    };
    // Summed over the stored history, so an application used earlier today counts here even if it
    // has no run, and so no row, since this start.
    for (const auto& [key, pair] : today_usage) {
        status.today.first += pair.first;
        status.today.second += pair.second;
    }

    std::unordered_map<std::string, std::size_t> row_of;
    for (const auto& [key, entry] : totals) {
        bool alive = false;
        if (status.running) {
            // Process id 0 marks the unattributed entry, which has no process to look up and
            // counts as live while the capture is active.
            if (entry.pid == 0) {
                alive = true;
            } else if (auto identity = process_identity(entry.pid)) {
                // Process ids are reused, so the creation time must match too: key "1234:100" is
                // dead once process 1234 is one created at 200.
                alive = instance_identity(entry.pid, identity->created) == key;
            }
        }
        // Maps a path to an index rather than a pointer, because push_back may move the rows. The
        // current size is the index the new row is about to get.
        auto [slot, added] = row_of.try_emplace(entry.path, status.processes.size());
        if (added) {
            ProcessUsage row;
            row.identity = entry.path;
            row.name = entry.name;
            row.path = entry.pid == 0 ? std::string() : entry.path;
            // The policy and today's bytes belong to the application, so they are set once with
            // the row; adding them per run would count today twice for a program with two runs.
            row.policy = policy_for_app(entry.path);
            const UsagePair day = today_of(entry.path);
            row.recv_today = day.first;
            row.send_today = day.second;
            row.pid = entry.pid;
            status.processes.push_back(std::move(row));
        }
        ProcessUsage& row = status.processes[slot->second];
        row.other_account = row.other_account || entry.other_account;
        row.recv_total += entry.recv_total;
        row.send_total += entry.send_total;
        if (alive) {
            row.active = true;
            // A live run's id replaces that of an ended run which happened to create the row.
            row.pid = entry.pid;
        }
        status.totals.first += entry.recv_total;
        status.totals.second += entry.send_total;
    }
    auto sort_key = [](const ProcessUsage& row) {
        // The boost puts a pinned row with 10 bytes above an unpinned one with a million, while
        // pinned rows still order by bytes among themselves.
        return row.recv_total + row.send_total + (row.policy.pinned ? kPinnedBoost : 0);
    };
    std::ranges::stable_sort(status.processes,
                             [&](const ProcessUsage& a, const ProcessUsage& b) { return sort_key(a) > sort_key(b); });

    status.paused = paused.load();
    // This lock and those below last until the return, so they must be taken in the order the
    // header lists; another order could deadlock with a thread holding two of them.
    std::lock_guard error_lock(capture_error.mutex);
    status.error = capture_error.value;
    // Where the capture only observes, its text is a note rather than a failure; a save that fails
    // meanwhile must still be seen, so the page gets both.
    auto saving = persistence_error();
    if (!status.error) {
        status.error = std::move(saving);
    } else if (saving && status.error->find(platform::kObserveOnlyNote) != std::string::npos) {
        *status.error += "; " + *saving;
    }
    std::lock_guard mode_lock(mode.mutex);
    status.mode = mode.value;
    status.etw_active = etw_active.load();
    status.stats =
        CaptureStats{captured.load(), reinjected.load(), blocked_drops.load(), unknown_flow.load(), send_fail.load()};
    std::lock_guard queue_lock(shaper_queue.mutex);
    status.shaper.queued = shaper_queue.value.size();
    status.shaper.queued_bytes = queued_bytes.load();
    status.shaper.shaped_drops = shaped_drops.load();
    const std::uint64_t mark = high_priority_mark.load();
    const std::uint64_t now = now_ms();
    // A mark of 0 means none was set, and a mark ahead of now counts as age 0 instead of wrapping.
    // With mark 10000 the flag holds at 12999 and drops at 13000.
    status.shaper.high_active = mark != 0 && (now > mark ? now - mark : 0) < kHighActiveMs;
    std::lock_guard policies_lock(policies.mutex);
    status.policies = policies.value;
    std::lock_guard device_lock(device.mutex);
    status.device = device.value;
    std::lock_guard lan_lock(exclude_lan.mutex);
    status.exclude_lan = exclude_lan.value;
    return status;
}

std::vector<ConnectionRow> NetmonState::list_connections() {
    std::vector<ConnectionRow> rows;
    using platform::SocketTable;
    for (SocketTable table : {SocketTable::tcp4, SocketTable::tcp6, SocketTable::udp4, SocketTable::udp6}) {
        auto read = deps.sockets->read(table);
        // A table that cannot be read is left out, so the others are still listed.
        if (!read) continue;
        const bool tcp = table == SocketTable::tcp4 || table == SocketTable::tcp6;
        const bool v6 = table == SocketTable::tcp6 || table == SocketTable::udp6;
        for (const platform::SocketRow& r : *read) {
            ConnectionRow row;
            row.proto = tcp ? "TCP" : "UDP";
            row.local = endpoint_text(r.local_address, r.local_port, v6);
            // A UDP row has no peer or connection state, so fixed texts fill both columns.
            row.remote = tcp ? endpoint_text(r.remote_address, r.remote_port, v6) : "*:*";
            row.state = tcp ? tcp_state_name(r.state) : "UDP";
            row.pid = r.pid;
            row.name = process_display_name(r.pid);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace od::netmon
