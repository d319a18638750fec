/*
 * Captures network packets through a diverting driver, works out which process owns each one, and
 * sends, delays or drops it by that process's rule. Worker threads share the tables in
 * NetmonState, each under its own lock. Flow events and socket snapshots feed attribution, the
 * kernel trace feeds usage accounting, and the packet worker hands delayed packets to the shaper
 * through a heap and a packet store. The running flag keeps the workers going, while the active
 * flag marks a completed start. Starting and stopping need the state's command lock, and stopping
 * joins the workers before it drains the held packets and closes the handles.
 */
#include "netmon/netmon_capture.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace od::netmon {
namespace {

using platform::PacketAddress;
using platform::PacketHandle;
using platform::PacketLayer;

constexpr std::string_view kReceiveFailed = "WinDivert receive failed (error ";
constexpr std::string_view kReceiveFailedEnd = "); monitoring stopped";
constexpr std::string_view kNoWireAttribution = "; Only unattributed wire traffic is available";

// Due times built from this value are compared with state.now_ms() in the shaper, so both clocks
// must count from the same origin.
std::uint64_t now_us(const NetmonState& state) {
    const auto elapsed = state.deps.clock->now() - state.clock_origin;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

std::string receive_failure(std::uint32_t code) {
    return std::string(kReceiveFailed) + std::to_string(code) + std::string(kReceiveFailedEnd);
}

}  // namespace

std::uint64_t add_time_us(std::uint64_t a, std::uint64_t b) {
    // Comparing b with the room left, instead of adding first, avoids unsigned wrap-around; the
    // first test guarantees that kFarFutureUs - a cannot go below zero.
    if (a >= kFarFutureUs || b >= kFarFutureUs - a) return kFarFutureUs;
    return a + b;
}

// The bound is tested before multiplying so the product cannot overflow: 250 gives 250,000, while
// 10^15 or more gives the far-future instant.
std::uint64_t ms_to_us(std::uint64_t ms) { return ms >= kFarFutureUs / 1000 ? kFarFutureUs : ms * 1000; }

Capture::Capture(NetmonState& s, CaptureDeps deps) : state(s), deps_(std::move(deps)) {}

Capture::~Capture() {
    {
        // The lock is released before the wait below, because a pending failure thread needs this
        // same lock to finish. That thread also uses this object, so it has to end before the
        // members go away.
        std::lock_guard command(state.command_lock);
        stop_capture();
    }
    wait_failures(std::chrono::hours(1));
}

// ---- Lifecycle ------------------------------------------------------------------------------

std::expected<void, std::string> Capture::start_capture(commands::AppHandle& app) {
    // A second start while active succeeds without touching anything.
    if (state.active.load()) return {};
    // After a worker failure active is clear, but old workers and handles may remain; they are
    // torn down before new ones are made.
    stop_capture();
    // Gives this run a number of its own, so a failure thread left from an earlier run finds a
    // mismatch and leaves this one alone.
    ++state.session_generation;

    auto resources = app.resource_dir();
    if (!resources) return std::unexpected("no resource dir: " + resources.error());

    std::shared_ptr<platform::PacketDriver> driver;
    {
        std::lock_guard lock(library_lock_);
        // The driver is bound once and kept across restarts. A failed bind leaves driver_ empty,
        // so the next start tries again.
        if (!driver_) {
            auto bound = deps_.bind_driver(*resources);
            if (!bound) return std::unexpected(bound.error());
            driver_ = std::move(*bound);
        }
        driver = driver_;
    }

    const std::uint64_t no_flags = 0;
    // Opened without the sniff flag, so WinDivert takes matching packets out of the network stack:
    // a packet that is not sent again is lost. This handle is required, unlike the flow handle
    // below.
    auto packet = driver->open(platform::kCaptureFilter, PacketLayer::network, 0, no_flags);
    if (!packet) {
        std::string text = platform::packet_open_failure_text(packet.error());
        state.set_netmon_error(text);
        return std::unexpected(std::move(text));
    }
    std::shared_ptr<PacketHandle> packet_handle = std::move(*packet);
    std::shared_ptr<PacketHandle> flow_handle;
    // The flow layer is optional. If it cannot be opened, the mode becomes "table" and attribution
    // rests on the socket snapshots alone.
    if (auto flow = driver->open(platform::kCaptureFilter, PacketLayer::flow, 0,
                                 platform::packet_flags::sniff | platform::packet_flags::recv_only)) {
        flow_handle = std::move(*flow);
    }
    {
        std::lock_guard lock(state.mode.mutex);
        state.mode.value = flow_handle ? "flow" : "table";
    }
    {
        std::lock_guard lock(handles_.mutex);
        handles_.value.clear();
        if (flow_handle) handles_.value.push_back(flow_handle);
        // The packet handle must stay last: stop_capture takes back() as the handle for sending
        // held packets.
        handles_.value.push_back(packet_handle);
    }
    (void)packet_handle->set_param(platform::PacketParam::queue_length, 8192);
    (void)packet_handle->set_param(platform::PacketParam::queue_size, kShaperLimitBytes);

    // Clears the previous run's error before the steps below can set a new one.
    state.set_netmon_error(std::nullopt);
    // Must be set before the workers start, since their loops return as soon as they see it clear.
    state.running.store(true);
    // Filled before the packet worker exists, so the first packets of connections that are already
    // open can find their owner.
    refresh_endpoint_table();

    std::optional<std::string> note;
    if (!state.etw_active.load()) start_etw(note);
    if (driver->observe_only()) {
        note = note ? *note + "; " + std::string(platform::kObserveOnlyNote) : std::string(platform::kObserveOnlyNote);
    }
    // A missing trace or an observe-only driver does not fail the start; the note is shown as the
    // error text while the capture runs.
    if (note) state.set_netmon_error(note);

    std::optional<std::string> spawn_error;
    {
        std::lock_guard lock(workers_.mutex);
        // Once one thread fails to start, the later calls do nothing, so spawn_error keeps the
        // first failure. The bodies hold shared pointers, which keep the handles alive as long as
        // the threads use them.
        auto add = [&](std::string name, std::function<void()> body) {
            if (spawn_error) return;
            auto thread = od::spawn(std::move(body), ThreadOptions{name});
            if (!thread) {
                spawn_error = thread.error();
                return;
            }
            workers_.value.push_back(Worker{std::move(name), std::move(*thread)});
        };
        if (flow_handle) add("netmon-flow", [this, flow_handle] { flow_loop(*flow_handle); });
        add("netmon-table", [this] { table_thread(); });
        add("netmon-pkt", [this, driver, packet_handle] { packet_loop(*driver, *packet_handle); });
        add("netmon-shaper", [this, packet_handle] { shaper_loop(*packet_handle); });
        add("netmon-flush", [this] { watchdog_thread(); });
    }
    if (spawn_error) {
        // Joins the workers that did start. It runs after the workers lock is released because
        // stop_capture takes that lock itself.
        stop_capture();
        state.set_netmon_error(*spawn_error);
        return std::unexpected(*spawn_error);
    }
    // A worker may already have failed and cleared running. Active then stays clear, and the
    // failure thread tears the run down once the caller releases the command lock.
    if (state.running.load()) state.active.store(true);
    return {};
}

// Failure here is reported only through note; the capture goes on, with traffic recorded as
// unattributed.
void Capture::start_etw(std::optional<std::string>& note) {
    std::string reason;
    if (!deps_.trace) {
        reason = std::string(platform::kTraceUnavailable);
    } else if (auto session = deps_.trace->start([this](const platform::NetworkTraceEvent& e) { on_etw_event(e); });
               !session) {
        reason = session.error();
    } else {
        {
            // Stored before the consumer thread starts, so stop_etw_session can reach the session
            // from then on.
            std::lock_guard lock(session_.mutex);
            session_.value = *session;
        }
        state.etw_active.store(true);
        std::shared_ptr<platform::NetworkTraceSession> running = *session;
        auto consumer = od::spawn(
            [this, running] {
                const std::uint32_t result = running->process();
                // An ordinary stop clears running before it stops the session, so only a trace
                // that ends by itself is reported. Clearing etw_active makes handle_packet take
                // over the accounting.
                if (state.running.load()) {
                    state.set_netmon_error("ETW consumer stopped (error " + std::to_string(result) +
                                           "); application accounting unavailable");
                    state.etw_active.store(false);
                }
            },
            ThreadOptions{"netmon-etw"});
        if (consumer) {
            std::lock_guard lock(workers_.mutex);
            workers_.value.push_back(Worker{"netmon-etw", std::move(*consumer)});
            // Success leaves here; the failure paths fall through to the cleanup below.
            return;
        }
        reason = consumer.error();
    }
    stop_etw_session();
    note = reason + std::string(kNoWireAttribution);
}

// Can be called repeatedly: the exchange empties the slot, so a session is stopped once, and
// stop() runs outside the session lock.
void Capture::stop_etw_session() {
    state.etw_active.store(false);
    std::shared_ptr<platform::NetworkTraceSession> session;
    {
        std::lock_guard lock(session_.mutex);
        session = std::exchange(session_.value, nullptr);
    }
    if (session) session->stop();
}

// The order matters: clear the flags, unblock the workers, join them, send what is held, close the
// handles, then clear the tables. It also works when nothing is running, which start_capture
// relies on.
void Capture::stop_capture() {
    // Makes a failure thread still waiting for the command lock skip its own teardown.
    ++state.session_generation;
    state.active.store(false);
    state.running.store(false);
    state.shaper_wake.notify_all();
    tick_wake_.notify_all();

    // Held to the end of the function, joins included, so a worker that took this lock would
    // deadlock here.
    std::lock_guard library(library_lock_);
    if (driver_) {
        std::lock_guard lock(handles_.mutex);
        // Ends the blocking receive calls in the flow and packet loops. Only receiving is shut
        // down, because the drain below still sends through the packet handle.
        for (const auto& handle : handles_.value) (void)handle->shutdown_receive();
    }
    // Must come before the joins: the netmon-etw worker sits in process() until its session ends.
    stop_etw_session();
    std::vector<Worker> workers;
    {
        std::lock_guard lock(workers_.mutex);
        // The list is moved out so that the joins run without the workers lock.
        workers = std::exchange(workers_.value, {});
    }
    // A worker that ended by panicking was already reported; it counts as ended.
    for (Worker& worker : workers) (void)worker.thread.join();

    if (driver_) {
        std::shared_ptr<PacketHandle> packet_handle;
        {
            std::lock_guard lock(handles_.mutex);
            // With the packet worker joined, nothing can be queued behind the drain that follows.
            // The last handle is the packet handle, as start_capture stored it.
            if (!handles_.value.empty()) packet_handle = handles_.value.back();
        }
        // With the running flag clear this sends everything still held, in queue order.
        if (packet_handle) shaper_loop(*packet_handle);
        std::vector<std::shared_ptr<PacketHandle>> handles;
        {
            std::lock_guard lock(handles_.mutex);
            handles = std::exchange(handles_.value, {});
        }
        for (const auto& handle : handles) (void)handle->close();
    }

    {
        // Owners are not carried into the next capture: by then a port or process id may belong to
        // another process.
        std::lock_guard lock(state.flow_table.mutex);
        state.flow_table.value.clear();
    }
    {
        std::lock_guard lock(state.tcp_table.mutex);
        state.tcp_table.value.clear();
    }
    {
        std::lock_guard lock(state.udp_table.mutex);
        state.udp_table.value.clear();
    }
    {
        std::lock_guard lock(state.process_table.mutex);
        state.process_table.value.clear();
    }
    {
        std::lock_guard lock(state.pacing_table.mutex);
        state.pacing_table.value.clear();
    }
    state.clear_identity_cache();
    // Saves on each stop, including the one at the head of start_capture.
    state.save();
}

// Runs on the failing worker's own thread, so it cannot call stop_capture directly: that would
// make the worker join itself. It clears the flags at once and leaves the teardown to a detached
// thread.
void Capture::fail_capture(std::string message) {
    // Read before the flags are cleared, so a stop or restart from here on changes the number and
    // cancels the teardown.
    const std::uint64_t generation = state.session_generation.load();
    state.set_netmon_error(std::move(message));
    state.active.store(false);
    state.running.store(false);
    state.shaper_wake.notify_all();
    tick_wake_.notify_all();
    {
        std::lock_guard lock(failures_mutex_);
        // Counted before the thread is started, so wait_failures cannot see zero while a teardown
        // is on its way.
        ++failures_pending_;
    }
    auto done = [this] {
        std::lock_guard lock(failures_mutex_);
        --failures_pending_;
        // Notified under the lock: a waiting destructor cannot go on and destroy the condition
        // variable before this call has finished with it.
        failures_done_.notify_all();
    };
    auto started = od::spawn_detached(
        [this, generation, done] {
            {
                std::lock_guard command(state.command_lock);
                if (state.session_generation.load() == generation) stop_capture();
            }
            done();
        },
        ThreadOptions{"netmon-failure"});
    // With no thread the count is still balanced, and the joins and closes are left to the next
    // start or stop.
    if (!started) done();
}

bool Capture::wait_failures(std::chrono::milliseconds timeout) {
    std::unique_lock lock(failures_mutex_);
    return failures_done_.wait_for(lock, timeout, [this] { return failures_pending_ == 0; });
}

void Capture::stop_on_exit() {
    // The stored pause is not touched, so leaving the program does not count as the user stopping
    // the monitor.
    std::lock_guard command(state.command_lock);
    stop_capture();
}

std::vector<std::string> Capture::worker_names() {
    std::vector<std::string> names;
    std::lock_guard lock(workers_.mutex);
    for (const Worker& worker : workers_.value) names.push_back(worker.name);
    return names;
}

bool Capture::tick() {
    std::unique_lock lock(tick_mutex_);
    if (!state.running.load()) return false;
    // The predicate sends a spurious wake-up back to waiting, so the wait ends early only when
    // running clears. The mutex is released while waiting, so the table and watchdog threads can
    // sleep at the same time.
    tick_wake_.wait_for(lock, deps_.timing.tick, [this] { return !state.running.load(); });
    return state.running.load();
}

void Capture::table_thread() {
    for (;;) {
        refresh_endpoint_table();
        if (!state.running.load()) return;
        // Two ticks between refreshes: about 2 s with the default tick of 1,000 ms.
        if (!tick() || !tick()) return;
    }
}

void Capture::watchdog_thread() {
    for (;;) {
        // With the defaults, 60 ticks of 1 s give a save each minute. A stop partway returns
        // without saving, since stop_capture saves by itself.
        for (unsigned i = 0; i < deps_.timing.ticks_per_save; ++i) {
            if (!tick()) return;
        }
        state.save();
        ++watchdog_saves_;
    }
}

// ---- Kernel trace ---------------------------------------------------------------------------

void Capture::on_etw_event(const platform::NetworkTraceEvent& event) {
    auto decoded = platform::decode_network_event(event);
    if (!decoded) return;
    const platform::Address16& remote = decoded->remote();
    if (platform::is_loopback_address(remote)) return;
    // An all-zero remote address names no peer to test, so its bytes are counted even when LAN
    // traffic is excluded.
    const bool unspecified = std::ranges::all_of(remote, [](std::uint8_t b) { return b == 0; });
    if (!unspecified) {
        bool exclude = false;
        {
            std::lock_guard lock(state.exclude_lan.mutex);
            exclude = state.exclude_lan.value;
        }
        if (exclude && platform::is_lan_address(remote)) return;
    }
    const std::uint32_t pid = decoded->process_id;
    // Direction 1 is sent and 0 is received, the same numbering as in record_unattributed and the
    // pacing keys.
    state.record_daily_usage(pid, decoded->send ? 1 : 0, decoded->bytes, event.timestamp);

    const std::uint64_t now = state.now_ms();
    {
        std::lock_guard lock(state.process_table.mutex);
        auto it = state.process_table.value.find(pid);
        // An entry built at 10,000 ms is still used at 15,000 and rebuilt from 15,001. The bytes
        // are already recorded above, so returning here loses no usage.
        if (it != state.process_table.value.end() && now - it->second.built_ms <= kProcessEntryAgeMs) return;
    }
    // Opening the process happens outside the table lock, which the packet path also takes for its
    // rule lookups.
    auto opened = state.deps.identities->open(pid);
    if (!opened) return;
    auto path = (*opened)->image_path();
    if (!path || path->empty()) return;
    ProcessEntry entry;
    entry.path = *path;
    entry.name = file_name_of(*path);
    entry.app_key = application_key(*path);
    entry.built_ms = now;
    // If the account cannot be determined, the process is treated as another account's and stays
    // outside this user's rules and device limits.
    entry.other_account = !(*opened)->runs_as_this_user().value_or(false);
    entry.policy = state.policy_for_process(entry.app_key, !entry.other_account);
    std::lock_guard lock(state.process_table.mutex);
    state.process_table.value.insert_or_assign(pid, std::move(entry));
}

// ---- Attribution ----------------------------------------------------------------------------

void Capture::refresh_endpoint_table() {
    using platform::SocketTable;
    // The new tables are built aside and swapped in under the locks, so attribute never sees a
    // half-filled one and waits only for the swap.
    std::unordered_map<FlowKey, std::uint32_t, FlowKeyHash> tcp;
    std::unordered_map<UdpEndpointKey, std::uint32_t, UdpEndpointKeyHash> udp;
    for (SocketTable table : {SocketTable::tcp4, SocketTable::tcp6}) {
        auto rows = state.deps.sockets->read(table);
        // A table that cannot be read contributes no rows this round, and its earlier entries
        // disappear with the swap.
        if (!rows) continue;
        for (const platform::SocketRow& row : *rows) {
            tcp.insert_or_assign(
                platform::make_flow_key(row.local_address, row.local_port, row.remote_address, row.remote_port, 6),
                row.pid);
        }
    }
    for (SocketTable table : {SocketTable::udp4, SocketTable::udp6}) {
        auto rows = state.deps.sockets->read(table);
        if (!rows) continue;
        for (const platform::SocketRow& row : *rows) {
            auto [it, added] = udp.try_emplace(UdpEndpointKey{row.local_address, row.local_port}, row.pid);
            // Two owners of one endpoint: its traffic cannot be told apart.
            if (!added && it->second != row.pid) it->second = 0;
        }
    }
    {
        std::lock_guard lock(state.tcp_table.mutex);
        state.tcp_table.value.swap(tcp);
    }
    std::lock_guard lock(state.udp_table.mutex);
    state.udp_table.value.swap(udp);
}

void Capture::flow_loop(PacketHandle& handle) {
    std::vector<std::uint8_t> buffer(kFlowBuffer);
    while (state.running.load()) {
        auto received = handle.receive(buffer);
        if (!received) {
            // During a stop a failed receive is expected, because shutdown_receive causes it; only
            // a failure while running is an error.
            if (state.running.load()) fail_capture(receive_failure(received.error()));
            return;
        }
        const PacketAddress& a = received->address;
        const FlowKey key =
            platform::make_flow_key(platform::address_from_words(a.local_words), a.local_port,
                                    platform::address_from_words(a.remote_words), a.remote_port, a.protocol);
        if (a.event == platform::FlowEvent::established) {
            // Fills the identity cache while the process surely lives.
            (void)state.process_identity(a.process_id);
            std::lock_guard lock(state.flow_table.mutex);
            state.flow_table.value.insert_or_assign(key, a.process_id);
            // The 8,193rd entry empties the whole table, itself included. Connections already open
            // are then found through the socket snapshots until new flow events arrive.
            if (state.flow_table.value.size() > kFlowTableLimit) state.flow_table.value.clear();
        } else if (a.event == platform::FlowEvent::deleted) {
            std::lock_guard lock(state.flow_table.mutex);
            state.flow_table.value.erase(key);
        }
    }
}

// Tries the flow events first, since they are current, then the TCP snapshot, which can be some
// seconds old, then the UDP owner by local endpoint. An inbound packet has the remote end as its
// source, so the lookup relies on make_flow_key giving one key for both directions.
std::uint32_t Capture::attribute(const platform::ParsedPacket& p, bool outbound) {
    const FlowKey key = platform::make_flow_key(p.source, p.source_port, p.destination, p.destination_port, p.protocol);
    {
        std::lock_guard lock(state.flow_table.mutex);
        if (auto it = state.flow_table.value.find(key); it != state.flow_table.value.end()) return it->second;
    }
    {
        std::lock_guard lock(state.tcp_table.mutex);
        if (auto it = state.tcp_table.value.find(key); it != state.tcp_table.value.end()) return it->second;
    }
    if (p.protocol == 17) {
        // UDP rows have no remote end, so the key is the local side: the source when sending, the
        // destination when receiving.
        const UdpEndpointKey local =
            outbound ? UdpEndpointKey{p.source, p.source_port} : UdpEndpointKey{p.destination, p.destination_port};
        std::lock_guard lock(state.udp_table.mutex);
        if (auto it = state.udp_table.value.find(local); it != state.udp_table.value.end()) return it->second;
    }
    ++state.unknown_flow;
    return 0;
}

// ---- Packet path ----------------------------------------------------------------------------

Capture::PacketRule Capture::rule_of(std::uint32_t pid, std::uint64_t now_ms) {
    // The default rule has no policy of its own but keeps device_limits set, so unattributed
    // packets still fall under the device limits.
    if (pid == 0) return {};
    // The process table is the packet path's memory of each process's rule: a rule change empties
    // it, and an entry is looked up again after the same five seconds as the kernel trace's.
    {
        std::lock_guard lock(state.process_table.mutex);
        auto it = state.process_table.value.find(pid);
        if (it != state.process_table.value.end() && now_ms - it->second.built_ms <= kProcessEntryAgeMs) {
            return {it->second.policy, !it->second.other_account};
        }
    }
    auto identity = state.process_identity(pid);
    // Nothing is remembered for a process without an identity, so its next packet asks again.
    if (!identity) return {};
    ProcessEntry entry;
    entry.other_account = !identity->this_user;
    entry.policy = state.policy_for_process(identity->path, identity->this_user);
    entry.name = file_name_of(identity->path);
    entry.path = identity->path;
    entry.app_key = identity->path;
    entry.built_ms = now_ms;
    // Copied out before the entry is moved into the table.
    const PacketRule rule{entry.policy, !entry.other_account};
    std::lock_guard lock(state.process_table.mutex);
    state.process_table.value.insert_or_assign(pid, std::move(entry));
    return rule;
}

// A failed send is counted and not retried, so that packet is gone.
void Capture::send_now(PacketHandle& handle, std::span<const std::uint8_t> bytes, const PacketAddress& address) {
    if (handle.send(bytes, address)) {
        ++state.reinjected;
    } else {
        ++state.send_fail;
    }
}

// The cached text has no lock and belongs to the packet thread; the returned reference is good
// until the next call.
const std::string& Capture::today() {
    // The date only changes between seconds; working it out is far dearer than a packet.
    const std::int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(state.deps.clock->wall_now().time_since_epoch()).count();
    if (second != day_second_ || day_text_.empty()) {
        day_text_ = state.day_key_today();
        day_second_ = second;
    }
    return day_text_;
}

void Capture::packet_loop(platform::PacketDriver& driver, PacketHandle& handle) {
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    for (;;) {
        if (!state.running.load()) return;
        auto received = handle.receive(buffer);
        if (!received) {
            if (state.running.load()) fail_capture(receive_failure(received.error()));
            return;
        }
        // The span points into the one buffer that the next receive overwrites, so handle_packet
        // has to copy whatever it holds back.
        handle_packet(driver, handle, std::span(buffer).first(received->length), received->address);
    }
}

// The checks run in a fixed order: skipped and excluded LAN traffic leaves first, then accounting,
// blocking, limits and delay. Each path sends the packet, queues a copy or counts a drop.
void Capture::handle_packet(platform::PacketDriver& driver, PacketHandle& handle, std::span<const std::uint8_t> bytes,
                            const PacketAddress& address) {
    ++state.captured;
    auto parsed = driver.parse(bytes);
    if (!parsed) {
        // A packet that cannot be parsed has no owner or rule, but it must still go back or its
        // traffic would break.
        send_now(handle, bytes, address);
        return;
    }
    // Protocols without ports get port 0, so leftover values cannot end up in the flow key.
    if (!parsed->has_tcp && !parsed->has_udp) parsed->source_port = parsed->destination_port = 0;
    const bool outbound = address.outbound;
    const std::uint32_t pid = attribute(*parsed, outbound);
    const platform::Address16& remote = outbound ? parsed->destination : parsed->source;
    const bool lan = platform::is_lan_address(remote);

    const std::uint64_t now = now_us(state);
    const std::uint64_t now_milli = now / 1000;
    const PacketRule rule = rule_of(pid, now_milli);
    const Policy& policy = rule.policy;
    if (policy.skipped) {
        send_now(handle, bytes, address);
        return;
    }
    if (lan) {
        bool exclude = false;
        {
            std::lock_guard lock(state.exclude_lan.mutex);
            exclude = state.exclude_lan.value;
        }
        if (exclude) {
            send_now(handle, bytes, address);
            return;
        }
    }
    // Only while the trace is off: on_etw_event records the same traffic, and counting here too
    // would double it. Blocked packets are included, as the drop comes later.
    if (state.running.load() && !state.etw_active.load()) {
        state.record_unattributed(outbound ? 1 : 0, bytes.size(), today());
    }
    if (policy.priority > 0) state.high_priority_mark.store(now_milli);
    if (policy.blocked) {
        ++state.blocked_drops;
        return;
    }

    DevicePolicy device;
    if (rule.device_limits) {
        std::lock_guard lock(state.device.mutex);
        device = state.device.value;
    }
    // A limit of 0 means none, and of two limits the lower wins: own 0 with device 100,000 gives
    // 100,000, and own 50,000 with the same device limit gives 50,000.
    const std::uint64_t own_limit = outbound ? policy.send_limit : policy.recv_limit;
    const std::uint64_t device_limit = outbound ? device.send_limit : device.recv_limit;
    std::uint64_t limit = own_limit == 0      ? device_limit
                          : device_limit == 0 ? own_limit
                                              : std::min(own_limit, device_limit);
    // Low-priority traffic without a limit of its own is capped while high-priority packets are
    // recent. With the mark at 10,000 ms the cap holds at 12,999 and ends at 13,000; a device
    // limit of 1,000,000 becomes 524,288 meanwhile.
    if (own_limit == 0 && policy.priority < 0) {
        const std::uint64_t mark = state.high_priority_mark.load();
        const std::uint64_t age = now_milli > mark ? now_milli - mark : 0;
        if (mark != 0 && age < kPriorityWindowMs)
            limit = limit == 0 ? kLowPriorityCap : std::min(limit, kLowPriorityCap);
    }
    const std::uint64_t delay = outbound ? policy.send_delay : policy.recv_delay;
    if (limit == 0 && delay == 0) {
        send_now(handle, bytes, address);
        return;
    }

    std::uint64_t due = now;
    if (limit != 0) {
        std::lock_guard lock(state.pacing_table.mutex);
        // The stored value is the instant when this process and direction may send next. At
        // 100,000 bytes per second a 1,500-byte packet books 15,000 µs: the first leaves at once,
        // and a second arriving at the same instant is due 15 ms later.
        auto [it, added] = state.pacing_table.value.try_emplace({pid, outbound ? 1 : 0}, now);
        // Taking the later of the two means idle time earns no credit for a burst.
        const std::uint64_t start = std::max(it->second, now);
        // A tiny limit makes a step far beyond any clock; it stops at the far-future instant.
        const std::uint64_t step = static_cast<std::uint64_t>(bytes.size()) * 1'000'000ULL / limit;
        it->second = add_time_us(start, step);
        due = std::max(due, start);
        // Past the key limit all pacing starts afresh; the due time of the current packet is
        // already worked out.
        if (state.pacing_table.value.size() > kPacingKeys) state.pacing_table.value.clear();
    }
    // The delay is added after pacing and not stored in the table, so it shifts packets without
    // lowering their rate.
    if (delay > 0) due = add_time_us(due, ms_to_us(delay));
    if (due <= now) {
        send_now(handle, bytes, address);
        return;
    }

    // Bounds the memory for held packets to 32 MiB; a packet that fills it exactly is still
    // accepted.
    if (state.queued_bytes.load() + bytes.size() > kShaperLimitBytes) {
        ++state.shaped_drops;
        return;
    }
    const std::uint64_t sequence = state.next_sequence++;
    // Raised before the packet becomes visible to the shaper, whose subtraction therefore cannot
    // take the counter below zero.
    state.queued_bytes += bytes.size();
    {
        // The bytes go in before the queue entry. The other way round, the shaper could pop the
        // entry, find no packet and skip it, leaving the bytes stored and counted.
        std::lock_guard lock(state.packet_store.mutex);
        state.packet_store.value.insert_or_assign(
            sequence, StoredPacket{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), address});
    }
    {
        std::lock_guard lock(state.shaper_queue.mutex);
        // Rounded up: a packet never leaves before its pacing allows.
        const std::uint64_t due_ms = due / 1000 + (due % 1000 != 0 ? 1 : 0);
        // A due time of 15,001 µs is queued as 16 ms.
        state.shaper_queue.value.push_back(QueuedPacket{due_ms, sequence, static_cast<std::uint32_t>(bytes.size())});
        // QueuedLater keeps the earliest due packet at the front, the only entry the shaper looks
        // at.
        std::push_heap(state.shaper_queue.value.begin(), state.shaper_queue.value.end(), QueuedLater{});
    }
    // The new packet may be due before the one the shaper is waiting for, so it has to look again.
    state.shaper_wake.notify_one();
}

// Runs as a worker during a capture, and once more from stop_capture with running clear, where it
// ignores due times and returns when the queue is empty.
void Capture::shaper_loop(PacketHandle& handle) {
    for (;;) {
        const std::uint64_t now = state.now_ms();
        const bool running = state.running.load();
        QueuedPacket next;
        {
            std::unique_lock lock(state.shaper_queue.mutex);
            auto& queue = state.shaper_queue.value;
            if (queue.empty()) {
                if (!running) return;
                // The flags are changed without this lock, so a wake-up can be missed; the 250 ms
                // limit bounds how long that goes unnoticed.
                state.shaper_wake.wait_for(lock, std::chrono::milliseconds(kShaperMaxWaitMs));
                continue;
            }
            if (running && queue.front().due_ms > now) {
                // The due time may lie at the far-future instant: the wait is cut, never added.
                const std::uint64_t current = state.now_ms();
                const std::uint64_t due = queue.front().due_ms;
                std::uint64_t wait = due > current ? due - current : 0;
                // A packet due in 59,000 ms is waited for in steps of 250 ms, and the lower bound
                // of 1 ms avoids a busy loop.
                wait = std::clamp<std::uint64_t>(wait, 1, kShaperMaxWaitMs);
                state.shaper_wake.wait_for(lock, std::chrono::milliseconds(wait));
                continue;
            }
            // pop_heap moves the earliest entry to the back, where it can be removed.
            std::pop_heap(queue.begin(), queue.end(), QueuedLater{});
            next = queue.back();
            queue.pop_back();
        }
        std::optional<StoredPacket> held;
        {
            std::lock_guard lock(state.packet_store.mutex);
            // Extracting the node hands over the bytes without copying, and the send below then
            // runs with neither lock held.
            auto node = state.packet_store.value.extract(next.sequence);
            if (node.empty()) continue;
            held = std::move(node.mapped());
        }
        state.queued_bytes -= held->packet.size();
        send_now(handle, held->packet, held->address);
    }
}

// ---- The process's capture and what its commands run --------------------------------------

Capture& system_capture() {
    // Built on the first call; the driver is not bound until a capture starts.
    static Capture capture(
        system_netmon(),
        CaptureDeps{[](const std::filesystem::path& resources) {
                        return platform::bind_packet_driver(resources, platform::program_packet_driver_check());
                    },
                    std::shared_ptr<platform::NetworkTrace>(platform::default_network_trace()), CaptureTiming{}});
    return capture;
}

namespace {

// Under the state's command lock and after the stored state is loaded: the step, then the status.
template <class Step>
std::expected<NetmonStatus, std::string> loaded_then(Capture& capture, commands::AppHandle& app, Step step) {
    NetmonState& s = capture.state;
    std::lock_guard command(s.command_lock);
    // A failed load returns before the step, so a running capture is left as it is.
    if (auto loaded = s.load(app); !loaded) return std::unexpected(loaded.error());
    step(s);
    return s.status_snapshot();
}

}  // namespace

std::expected<NetmonStatus, std::string> netmon_start(Capture& capture, commands::AppHandle& app) {
    return loaded_then(capture, app, [&](NetmonState& s) {
        s.paused.store(false);
        // Saved before the start is tried, so the cleared pause is kept even if the capture cannot
        // start.
        s.save();
        if (auto started = capture.start_capture(app); !started) s.set_netmon_error(started.error());
    });
}

std::expected<NetmonStatus, std::string> netmon_stop(Capture& capture, commands::AppHandle& app) {
    return loaded_then(capture, app, [&](NetmonState& s) {
        // Set before stop_capture, because the save in there is what stores the pause.
        s.paused.store(true);
        capture.stop_capture();
    });
}

std::expected<NetmonStatus, std::string> netmon_reconcile(Capture& capture, commands::AppHandle& app) {
    return loaded_then(capture, app, [&](NetmonState& s) {
        if (s.paused.load()) {
            capture.stop_capture();
        } else if (auto started = capture.start_capture(app); !started) {
            s.set_netmon_error(started.error());
        }
    });
}

void stop_netmon_on_exit() { system_capture().stop_on_exit(); }

}  // namespace od::netmon
