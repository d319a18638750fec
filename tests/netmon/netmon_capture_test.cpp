// The monitor's capture on the fake driver, trace, identities, socket tables and clock: the packet
// path's rules and shaping, attribution, the start/stop lifecycle and its three commands.

#include <gtest/gtest.h>

#include <thread>

#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "netmon/netmon_capture.h"
#include "netmon/netmon_commands.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/kernel_trace_fake.h"
#include "platform/fake/packet_driver_fake.h"
#include "platform/fake/process_identity_fake.h"
#include "platform/fake/socket_tables_fake.h"
#include "platform/file_fixture.h"

namespace od::netmon {
namespace {

using namespace std::chrono_literals;
using platform::Address16;
using platform::FakePacket;
using platform::mapped_ipv4;
using platform::PacketAddress;
using platform::PacketFields;
using platform::PacketLayer;
using platform::SocketRow;
using platform::SocketTable;

constexpr std::uint32_t kGame = 100;   // c:\games\game.exe
constexpr std::uint32_t kOther = 200;  // c:\apps\other.exe
constexpr std::uint32_t kBoost = 300;  // c:\games\boost.exe, priority 1
const Address16 kLocal = mapped_ipv4(192, 168, 1, 5);
const Address16 kPublic = mapped_ipv4(8, 8, 8, 8);
const Address16 kLan = mapped_ipv4(192, 168, 1, 10);
constexpr std::size_t kPacketBytes = 1000;  // IPv4 + TCP headers and 960 payload bytes

// Polls the condition about once a millisecond on the real steady clock, not the rig's fake one,
// so it bounds how long a worker thread may take. The condition is tested before the deadline, so
// one that already holds returns true at once. On timeout it returns false and leaves it to the
// caller to assert on that.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Ties one Capture to fakes that the test can steer and read back. A test either calls handle()
// and the loops itself, with running set by hand, or lets start_capture run the real workers.
// Members are built in declaration order, and that order matters: the state takes the identities,
// tables and clock, the driver takes the clock, and the capture takes the state.
struct CaptureRig {
    explicit CaptureRig(CaptureTiming timing = {1ms, 60}) {
        app.set_app_data_dir(dir.path());
        app.set_resource_dir(dir.path());
        // The third argument is the process's creation time; the trace event in the attribution
        // test carries time 5 so that it falls after it.
        ids->start(kGame, R"(C:\Games\Game.exe)", 1);
        ids->start(kOther, R"(C:\Apps\Other.exe)", 1);
        ids->start(kBoost, R"(C:\Games\Boost.exe)", 1);
        // Each process owns one TCP connection to the public address; the game also a UDP socket.
        sockets->set(SocketTable::tcp4, {row(5000, kPublic, 443, kGame), row(5001, kPublic, 443, kOther),
                                         row(5002, kPublic, 443, kBoost), row(5003, kLan, 443, kGame)});
        // A UDP row has no peer, so its remote address is left empty and its remote port is 0.
        sockets->set(SocketTable::udp4, {row(6000, {}, 0, kGame)});
        // The bind function reads bind_error when it is called, not here, so a test can still set
        // the error after building the rig. It captures this, so a rig has to stay where it was
        // built.
        capture = std::make_unique<Capture>(
            state, CaptureDeps{[this](const std::filesystem::path&)
                                   -> std::expected<std::shared_ptr<platform::PacketDriver>, std::string> {
                                   if (bind_error) return std::unexpected(*bind_error);
                                   return driver;
                               },
                               trace, timing});
        EXPECT_TRUE(state.load(app));
        // Ten seconds in, so that "never" (0) differs from "now" on the monitor's clock.
        clock->advance(10s);
    }
    // Members are destroyed in reverse order, which would take handle_, dispatcher and shell
    // before the capture. Resetting it first ends the capture while everything it was wired to
    // still exists.
    ~CaptureRig() { capture.reset(); }

    static SocketRow row(std::uint16_t local_port, const Address16& remote, std::uint16_t remote_port,
                         std::uint32_t pid) {
        SocketRow r;
        r.local_address = kLocal;
        r.local_port = local_port;
        r.remote_address = remote;
        r.remote_port = remote_port;
        r.state = 5;
        r.pid = pid;
        return r;
    }
    // A packet of the connection on `local_port`, in the given direction.
    static FakePacket packet(std::uint16_t local_port, bool outbound, const Address16& remote = kPublic,
                             std::uint8_t protocol = 6, std::uint16_t remote_port = 443) {
        // The local end is the source of an outbound packet and the destination of an inbound one,
        // so the same local_port names the same connection in both directions.
        PacketFields fields;
        fields.protocol = protocol;
        fields.source = outbound ? kLocal : remote;
        fields.destination = outbound ? remote : kLocal;
        fields.source_port = outbound ? local_port : remote_port;
        fields.destination_port = outbound ? remote_port : local_port;
        // Subtracts the IPv4 header and the TCP or UDP header so that each packet is 1,000 bytes
        // in total: 1000 - 20 - 20 = 960 for TCP and 1000 - 20 - 8 = 972 for UDP. The pacing times
        // expected below rest on that size.
        fields.payload = kPacketBytes - 20 - (protocol == 6 ? 20 : 8);
        FakePacket p;
        p.bytes = platform::build_packet(fields);
        p.address.outbound = outbound;
        return p;
    }
    // Runs one packet through the capture on the calling thread, so its outcome can be checked as
    // soon as this returns. The handle is opened on first use; tests that count the driver's opens
    // and never call this see only the capture's own.
    void handle(const FakePacket& p) {
        if (!handle_) handle_ = std::move(*driver->open(platform::kCaptureFilter, PacketLayer::network, 0, 0));
        capture->handle_packet(*driver, *handle_, p.bytes, p.address);
    }
    void set_policy(const std::string& path, const Policy& policy) {
        state.update_app_policy(application_key(path), policy);
    }
    // The held packets' due times relative to now, in queue order.
    std::vector<std::uint64_t> held() {
        // Copies the queue under its lock and sorts the copy afterwards, since a running shaper
        // may be using the queue and its stored order need not be the order of sending.
        std::vector<QueuedPacket> queue;
        {
            std::lock_guard lock(state.shaper_queue.mutex);
            queue = state.shaper_queue.value;
        }
        // QueuedLater says whether its first argument is due after its second. Swapping the
        // arguments turns it into an earliest-first order.
        std::ranges::sort(queue, [](const auto& a, const auto& b) { return QueuedLater{}(b, a); });
        std::vector<std::uint64_t> out;
        // The subtraction is unsigned: a packet due at 10,050 when now is 10,000 gives 50, but one
        // already overdue would wrap to a huge value. Call this only while the held packets are
        // not yet due.
        for (const QueuedPacket& q : queue) out.push_back(q.due_ms - state.now_ms());
        return out;
    }
    UsagePair unattributed() {
        std::lock_guard lock(state.usage.mutex);
        auto it = state.usage.value.find(std::string(kUnattributed));
        // With nothing booked yet the answer is zero in both directions; calling back() on an
        // empty list would be undefined.
        if (it == state.usage.value.end() || it->second.empty()) return {0, 0};
        return it->second.back().second;
    }
    commands::Reply call(std::string_view name) {
        // The command table, dispatcher and shell are built on the first call and work on the
        // rig's own state and capture, so a test can issue a command and then look at the state
        // directly. The shell's app uses the same temporary directory, which is where the saved
        // file is looked for.
        if (!shell) {
            commands::CommandTable table;
            EXPECT_TRUE(register_netmon_commands(table, state));
            EXPECT_TRUE(register_capture_commands(table, *capture));
            // The table is moved into the dispatcher, so both sets of commands have to be
            // registered before this point.
            dispatcher = std::make_unique<commands::Dispatcher>(std::move(table));
            shell = std::make_unique<commands::fake::FakeShell>(dispatcher->handler());
            shell->app().set_app_data_dir(dir.path());
            shell->app().set_resource_dir(dir.path());
        }
        return shell->call_and_wait(name, "{}");
    }
    std::uint64_t queued_count() {
        // The count is read under the queue's lock because tests poll it while workers add and
        // remove packets.
        std::lock_guard lock(state.shaper_queue.mutex);
        return state.shaper_queue.value.size();
    }

    platform::file_fixture::TempDir dir;
    std::shared_ptr<platform::FakeProcessIdentity> ids = std::make_shared<platform::FakeProcessIdentity>();
    std::shared_ptr<platform::FakeSocketTables> sockets = std::make_shared<platform::FakeSocketTables>();
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    NetmonState state{MonitorDeps{ids, sockets, clock}};
    commands::fake::FakeApp app;
    // The driver stamps sent packets with the rig's fake clock, which lets a test compare send
    // times exactly. It holds a plain pointer, so the clock is declared before it and outlives it.
    std::shared_ptr<platform::FakePacketDriver> driver = std::make_shared<platform::FakePacketDriver>(clock.get());
    std::shared_ptr<platform::FakeNetworkTrace> trace = std::make_shared<platform::FakeNetworkTrace>();
    // While empty, binding hands out the fake driver; once set, binding fails with this text.
    std::optional<std::string> bind_error;
    std::unique_ptr<Capture> capture;
    std::unique_ptr<platform::PacketHandle> handle_;
    // Declared before the shell, which uses this dispatcher's handler, so that the shell is
    // destroyed first.
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<commands::fake::FakeShell> shell;
};

// ---- Packet path ------------------------------------------------------------------------------

Policy limits(std::uint64_t recv, std::uint64_t send, std::int8_t priority = 0) {
    // Limits are bytes per second and 0 means no limit. Priority 1 marks a program others give way
    // to, and -1 one that gives way while such a program is busy.
    Policy p;
    p.recv_limit = recv;
    p.send_limit = send;
    p.priority = priority;
    return p;
}

// The cases fill this in by position, so a new field belongs at the end with a default; anywhere
// else it would shift the values of the existing rows.
struct PathCase {
    const char* name;
    Policy game;  // the policy of the game, whose packets are played
    // Receive limit first, then send limit, in bytes per second, with 0 for none.
    DevicePolicy device{};
    bool exclude_lan = true;
    std::uint16_t local_port = 5000;  // 5003: the game's LAN connection; 7000: nobody's
    bool outbound = true;
    int boost_age_ms = -1;  // a priority application's last packet this long ago; -1 none
    // Expected of two packets played at the same instant.
    int sent_at_once = 0;
    std::vector<std::uint64_t> held_ms;  // due times after now, in queue order
    std::uint64_t blocked = 0;
    std::uint64_t unknown = 0;
    bool counted = true;  // booked as unattributed wire traffic (no kernel trace runs)
    bool game_of_another_account = false;
};

// Two equal packets are played at one instant because a limit shows only on the second: the first
// finds the line free and leaves, and the second has to wait for the first one's transmission
// time. A delay, by contrast, holds both.
TEST(NetmonPacketPath, RulesDecideWhetherEachPacketLeavesWaitsOrDrops) {
    Policy blocked;
    blocked.blocked = true;
    Policy skipped = limits(1, 1);
    // The program is both blocked and limited to one byte per second, so the two packets can leave
    // at once only if skipping is decided before either rule.
    skipped.blocked = skipped.skipped = true;
    Policy delayed;
    delayed.send_delay = 50;
    // No limit of its own. While the priority program is busy, the second packet is expected 2 ms
    // later, which is 1,000 bytes at 500,000 bytes per second.
    Policy held_back = limits(0, 0, -1);
    // At 100,000 bytes per second a 1,000-byte packet takes 10 ms. That is slower than the
    // held-back pace, so the result is the same whether or not the priority program is busy.
    Policy held_back_own = limits(100'000, 100'000, -1);
    Policy longest_delay;
    longest_delay.recv_delay = longest_delay.send_delay = 18446744073709551615ULL;
    // Expected hold times are packet size over the effective rate: 1,000 bytes take 1000 ms at
    // 1,000 bytes per second and 1 ms at 1,000,000. With an own limit of 500,000 and a device
    // limit of 200,000 the smaller one counts, giving 5 ms.
    const PathCase cases[] = {
        {"no rule", {}, {}, true, 5000, true, -1, 2, {}, 0, 0, true},
        {"blocked: counted, never sent", blocked, {}, true, 5000, true, -1, 0, {}, 2, 0, true},
        {"skipped wins over block and limit", skipped, {}, true, 5000, true, -1, 2, {}, 0, 0, false},
        {"LAN left alone while excluded", limits(1000, 1000), {}, true, 5003, true, -1, 2, {}, 0, 0, false},
        {"LAN shaped when not excluded", limits(1000, 1000), {}, false, 5003, true, -1, 1, {1000}, 0, 0, true},
        {"public address shaped", limits(1000, 1000), {}, true, 5000, true, -1, 1, {1000}, 0, 0, true},
        {"device limit alone paces inbound", {}, {1'000'000, 0}, true, 5000, false, -1, 1, {1}, 0, 0, true},
        {"the smaller of own and device limit",
         limits(0, 500'000),
         {0, 200'000},
         true,
         5000,
         true,
         -1,
         1,
         {5},
         0,
         0,
         true},
        {"held back while a priority program is busy", held_back, {}, true, 5000, true, 10, 1, {2}, 0, 0, true},
        {"free again 3000 ms after it", held_back, {}, true, 5000, true, 3000, 2, {}, 0, 0, true},
        {"own limit kept while busy", held_back_own, {}, true, 5000, true, 10, 1, {10}, 0, 0, true},
        {"own limit kept when idle", held_back_own, {}, true, 5000, true, -1, 1, {10}, 0, 0, true},
        {"delay holds every packet in arrival order", delayed, {}, true, 5000, true, -1, 0, {50, 50}, 0, 0, true},
        {"delay only in its direction", delayed, {}, true, 5000, false, -1, 2, {}, 0, 0, true},
        {"unknown flow paced by the device limit", {}, {0, 1000}, true, 7000, true, -1, 1, {1000}, 0, 2, true},
        // The stored rules and device limits are the signed-in user's: another account's
        // process of the same program passes as if there were none.
        {"another account: not blocked", blocked, {}, true, 5000, true, -1, 2, {}, 0, 0, true, true},
        {"another account: not delayed", longest_delay, {}, true, 5000, true, -1, 2, {}, 0, 0, true, true},
        {"another account: neither limit",
         limits(1000, 1000),
         {1000, 1000},
         true,
         5000,
         true,
         -1,
         2,
         {},
         0,
         0,
         true,
         true},
        {"another account: not held back", held_back, {}, true, 5000, true, 10, 2, {}, 0, 0, true, true},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case keeps pacing times, counters and queued packets from carrying
        // over into the next.
        CaptureRig r;
        // Registers the same pid and path again, now with a later creation time and as a process
        // that does not belong to the signed-in user.
        if (c.game_of_another_account) r.ids->start(kGame, R"(C:\Games\Game.exe)", 2, false);
        r.set_policy(R"(C:\Games\Game.exe)", c.game);
        // The priority program has its policy in every case, but it affects the game only when a
        // packet of its own has been played, which a boost_age_ms of 0 or more asks for.
        r.set_policy(R"(C:\Games\Boost.exe)", limits(0, 0, 1));
        r.state.device.value = c.device;
        r.state.exclude_lan.value = c.exclude_lan;
        // Attribution looks up this table, so it has to be filled from the fake socket rows before
        // the first packet is handled.
        r.capture->refresh_endpoint_table();
        r.state.running = true;  // no workers: the packets are handed in on this thread
        if (c.boost_age_ms >= 0) {
            r.handle(CaptureRig::packet(5002, true));
            r.clock->advance(std::chrono::milliseconds(c.boost_age_ms));
        }
        // Taken after the priority program's packet, which is itself sent and may be booked, so
        // that only the two packets under test are measured.
        const std::size_t before = r.driver->sent_count();
        const UsagePair counted_before = r.unattributed();
        const Address16& remote = c.local_port == 5003 ? kLan : kPublic;
        r.handle(CaptureRig::packet(c.local_port, c.outbound, remote));
        r.handle(CaptureRig::packet(c.local_port, c.outbound, remote));
        EXPECT_EQ(r.driver->sent_count() - before, static_cast<std::size_t>(c.sent_at_once));
        EXPECT_EQ(r.held(), c.held_ms);
        EXPECT_EQ(r.state.blocked_drops.load(), c.blocked);
        EXPECT_EQ(r.state.unknown_flow.load(), c.unknown);
        const UsagePair counted = r.unattributed();
        // Adds both directions, so the same check serves inbound and outbound cases.
        const std::uint64_t booked = (counted.first + counted.second) - (counted_before.first + counted_before.second);
        EXPECT_EQ(booked, c.counted ? 2 * kPacketBytes : 0);
        EXPECT_EQ(r.state.queued_bytes.load(), c.held_ms.size() * kPacketBytes);
        // Stopping sends whatever is held, in queue order, and empties the store.
        r.state.running = false;
        // With running already false the loop drains the queue and returns, so it can be called on
        // this thread. The handle exists because handle() opened it above.
        r.capture->shaper_loop(*r.handle_);
        EXPECT_EQ(r.driver->sent_count() - before, static_cast<std::size_t>(c.sent_at_once) + c.held_ms.size());
        EXPECT_EQ(r.state.queued_bytes.load(), 0u);
    }
}

TEST(NetmonPacketPath, PacingKeysQueueLimitAndHugeValuesStayBounded) {
    CaptureRig r;
    r.capture->refresh_endpoint_table();
    // A 4,097th pacing key empties the table, so every flow starts afresh.
    r.set_policy(R"(C:\Games\Game.exe)", limits(1000, 1000));
    // Fills the table to its limit with pids from 10,001 up, which cannot coincide with the game's
    // key. The game's packet then needs one key more, and the table is left without even that one.
    for (std::uint32_t pid = 1; pid <= kPacingKeys; ++pid) r.state.pacing_table.value[{pid + 10'000, 1}] = 0;
    r.handle(CaptureRig::packet(5000, true));
    EXPECT_TRUE(r.state.pacing_table.value.empty());

    // With the queue holding 32 MiB less a few bytes, the next packet to hold is dropped.
    r.state.queued_bytes = kShaperLimitBytes - 10;
    Policy delayed;
    delayed.send_delay = 10;
    r.set_policy(R"(C:\Games\Game.exe)", delayed);
    // The counter stands 10 bytes short of the limit, so 1,000 more do not fit: the packet is
    // counted as a shaped drop and is not queued.
    r.handle(CaptureRig::packet(5000, true));
    EXPECT_EQ(r.state.shaped_drops.load(), 1u);
    // The bytes were only pretended, with no packets behind them. Left in place, they would make
    // the next packets to be held drop as well.
    r.state.queued_bytes = 0;

    // The largest delay and a limit of one byte per second give the far-future instant, not a
    // time that wrapped round to the past; the shaper waits at most 250 ms for it.
    Policy huge = limits(1, 1);
    huge.send_delay = UINT64_MAX;
    r.set_policy(R"(C:\Games\Game.exe)", huge);
    r.state.pacing_table.value.clear();
    r.handle(CaptureRig::packet(5000, true));
    r.handle(CaptureRig::packet(5000, true));
    EXPECT_EQ(r.queued_count(), 2u);
    // held() gives times relative to now; adding now back gives the absolute due time, which must
    // be the ceiling itself.
    for (std::uint64_t due : r.held()) EXPECT_EQ(due + r.state.now_ms(), kFarFutureUs / 1000);
    // Sums and conversions stop at the ceiling and do not overflow, while ordinary values add up
    // exactly.
    EXPECT_EQ(add_time_us(kFarFutureUs - 1, UINT64_MAX), kFarFutureUs);
    EXPECT_EQ(ms_to_us(UINT64_MAX), kFarFutureUs);
    EXPECT_EQ(add_time_us(5, 7), 12u);
    // A flush makes them due now; the shaper, still running, sends them.
    r.state.running = true;
    std::thread shaper([&] { r.capture->shaper_loop(*r.handle_); });
    // Reading the count after the shaper has started is no race: both packets are due in the far
    // future, so none can leave before the flush.
    const std::size_t before = r.driver->sent_count();
    r.state.flush_shaper_queue();
    EXPECT_TRUE(wait_for([&] { return r.driver->sent_count() == before + 2; }));
    // Running is cleared before the wake-up so that the shaper finds it false when it looks. The
    // join has to come before the rig goes out of scope, since the thread uses its state and
    // handle.
    r.state.running = false;
    r.state.shaper_wake.notify_all();
    shaper.join();
}

TEST(NetmonPacketPath, TheRunningShaperSendsEachHeldPacketWhenDueInArrivalOrder) {
    CaptureRig r;
    r.capture->refresh_endpoint_table();
    r.state.running = true;
    // Opened here and not by the first handle() call, because the shaper thread needs the handle
    // from its start.
    r.handle_ = std::move(*r.driver->open(platform::kCaptureFilter, PacketLayer::network, 0, 0));
    std::thread shaper([&] { r.capture->shaper_loop(*r.handle_); });
    const auto ports_sent = [&] {
        std::vector<std::uint16_t> ports;
        for (const platform::SentPacket& s : r.driver->sent()) ports.push_back(r.driver->parse(s.bytes)->source_port);
        return ports;
    };
    const auto origin = r.clock->now();
    // Times are on the fake clock and relative to the start of the test, so they can be compared
    // for equality however slowly the threads run.
    const auto sent_after = [&](std::size_t i) { return r.driver->sent().at(i).at - origin; };
    // The shaper is woken after the clock has moved, so it checks the due times against the new
    // time without sitting out its wait.
    const auto advance = [&](std::chrono::milliseconds by) {
        r.clock->advance(by);
        r.state.shaper_wake.notify_all();
    };

    // A delay holds every packet of the program for just that long and keeps their order, also
    // across its TCP connection and its UDP socket.
    Policy delayed;
    delayed.send_delay = 50;
    r.set_policy(R"(C:\Games\Game.exe)", delayed);
    r.handle(CaptureRig::packet(5000, true));
    r.handle(CaptureRig::packet(6000, true, kPublic, 17, 53));
    r.handle(CaptureRig::packet(5000, true));
    advance(49ms);
    // A short real pause gives the shaper a chance to send too early: at 49 ms of a 50 ms delay
    // nothing may leave.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.driver->sent_count(), 0u);
    advance(1ms);
    ASSERT_TRUE(wait_for([&] { return r.driver->sent_count() == 3; }));
    EXPECT_EQ(ports_sent(), (std::vector<std::uint16_t>{5000, 6000, 5000}));
    EXPECT_EQ(sent_after(2), 50ms);

    // A burst at a limit leaves at exactly that rate: the first packet at once, then one packet's
    // transmission time apart (1,000 bytes at 1,000 bytes per second).
    r.set_policy(R"(C:\Games\Game.exe)", limits(0, 1000));
    // The clock stands at 50 ms. The first packet of the burst leaves now, and the others are due
    // at 1050 and 2050 ms, each 1,000 ms after the one before.
    for (int i = 0; i < 3; ++i) r.handle(CaptureRig::packet(5000, true));
    // Three delayed packets plus the first of the burst. That one is sent within handle() on this
    // thread, so the count needs no waiting.
    EXPECT_EQ(r.driver->sent_count(), 4u);
    advance(999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.driver->sent_count(), 4u);
    advance(1ms);
    ASSERT_TRUE(wait_for([&] { return r.driver->sent_count() == 5; }));
    advance(1000ms);
    ASSERT_TRUE(wait_for([&] { return r.driver->sent_count() == 6; }));
    EXPECT_EQ(sent_after(4), 1050ms);
    EXPECT_EQ(sent_after(5), 2050ms);
    EXPECT_EQ(r.state.queued_bytes.load(), 0u);

    r.state.running = false;
    r.state.shaper_wake.notify_all();
    shaper.join();
}

// ---- Attribution --------------------------------------------------------------------------------

TEST(NetmonAttribution, FlowsTablesAndSharedUdpEndpoints) {
    CaptureRig r;
    // Port 6001 is listed for two different processes and has no clear owner. Port 6002 is listed
    // twice for the same one, which is not a conflict.
    r.sockets->set(SocketTable::udp4, {CaptureRig::row(6000, {}, 0, kGame), CaptureRig::row(6001, {}, 0, kGame),
                                       CaptureRig::row(6001, {}, 0, kOther), CaptureRig::row(6002, {}, 0, kOther),
                                       CaptureRig::row(6002, {}, 0, kOther)});
    r.capture->refresh_endpoint_table();
    auto parse = [&](const FakePacket& p) { return *r.driver->parse(p.bytes); };
    // TCP in both directions by the table; UDP by the local endpoint, 0 where two owners share it.
    EXPECT_EQ(r.capture->attribute(parse(CaptureRig::packet(5001, true)), true), kOther);
    EXPECT_EQ(r.capture->attribute(parse(CaptureRig::packet(5001, false)), false), kOther);
    EXPECT_EQ(r.capture->attribute(parse(CaptureRig::packet(6000, false, kPublic, 17, 53)), false), kGame);
    EXPECT_EQ(r.capture->attribute(parse(CaptureRig::packet(6001, true, kPublic, 17, 53)), true), 0u);
    EXPECT_EQ(r.capture->attribute(parse(CaptureRig::packet(6002, true, kPublic, 17, 53)), true), kOther);
    // A shared endpoint yields pid 0 without counting as an unknown flow; the next lookup, for a
    // port that is in no table, does count.
    EXPECT_EQ(r.state.unknown_flow.load(), 0u);
    EXPECT_EQ(r.capture->attribute(parse(CaptureRig::packet(7000, true)), true), 0u);
    EXPECT_EQ(r.state.unknown_flow.load(), 1u);

    // Flow events win over the tables; the 8,193rd flow empties the flow table, itself included.
    r.state.running = true;
    auto flow = std::move(*r.driver->open(platform::kCaptureFilter, PacketLayer::flow, 0, 5));
    r.driver->play_flow(platform::FlowEvent::established, kBoost, kLocal, 5001, kPublic, 443, 6);
    // One flow is already queued, so these kFlowTableLimit - 1 further ports bring the table
    // exactly to its limit without passing it.
    for (std::uint16_t port = 1; port < kFlowTableLimit; ++port) {
        r.driver->play_flow(platform::FlowEvent::established, kGame, kLocal, 20'000 + port, kPublic, 443, 6);
    }
    r.driver->play_flow(platform::FlowEvent::established, kGame, kLocal, 5001, kPublic, 443, 6);
    std::thread loop([&] { r.capture->flow_loop(*flow); });
    // This says only that the events were taken from the driver, not that the loop has finished
    // applying them, which is why the checks after it poll.
    ASSERT_TRUE(r.driver->wait_until_taken(PacketLayer::flow, 5s));
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard lock(r.state.flow_table.mutex);
        return r.state.flow_table.value.size() == kFlowTableLimit;
    }));
    // The table is full before the loop has taken the last event, which changes an existing flow.
    EXPECT_TRUE(wait_for([&] { return r.capture->attribute(parse(CaptureRig::packet(5001, true)), true) == kGame; }));
    // Port 40,000 lies above the range used in the loop, so this is a new flow and the one that
    // goes over the limit.
    r.driver->play_flow(platform::FlowEvent::established, kGame, kLocal, 40'000, kPublic, 443, 6);
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard lock(r.state.flow_table.mutex);
        return r.state.flow_table.value.empty();
    }));
    r.driver->play_flow(platform::FlowEvent::established, kBoost, kLocal, 5001, kPublic, 443, 6);
    r.driver->play_flow(platform::FlowEvent::deleted, kBoost, kLocal, 5001, kPublic, 443, 6);
    ASSERT_TRUE(r.driver->wait_until_taken(PacketLayer::flow, 5s));
    // Running is cleared before the receive is shut down, so the ended receive is part of a stop;
    // the last check confirms that no capture error was recorded.
    r.state.running = false;
    (void)flow->shutdown_receive();
    loop.join();
    // The deleted flow no longer hides the socket table, which names the other program as the
    // owner of port 5001.
    EXPECT_EQ(r.capture->attribute(parse(CaptureRig::packet(5001, true)), true), kOther);
    EXPECT_EQ(r.state.capture_error.value, std::nullopt);
}

TEST(NetmonAttribution, KernelEventsBookBytesToTheProcessAndKeepItsEntry) {
    CaptureRig r;
    auto event = [](std::uint32_t pid, std::uint32_t bytes, const Address16& remote) {
        platform::NetworkTraceEvent e;
        e.task = 10;
        e.id = 10;        // TCP over IPv4, sent
        e.timestamp = 5;  // after the process was created (1)
        // Static, so the bytes outlive the lambda's return. Each call replaces them, so an event
        // has to be consumed before the next one is built.
        static std::vector<std::uint8_t> data;
        // The last four bytes of an IPv4-mapped address are the IPv4 address itself, the form an
        // IPv4 event carries.
        data = platform::network_event_data(pid, bytes, std::span(remote).subspan(12), std::span(kLocal).subspan(12));
        e.user_data = data;
        return e;
    };
    r.capture->on_etw_event(event(kGame, 700, kPublic));
    r.capture->on_etw_event(event(kGame, 50, mapped_ipv4(127, 0, 0, 1)));
    r.capture->on_etw_event(event(kGame, 60, kLan));
    const auto status = r.state.status_snapshot();
    ASSERT_EQ(status.processes.size(), 1u);
    EXPECT_EQ(status.processes[0].path, R"(c:\games\game.exe)");
    // Only the 700 bytes to the public address are booked; the 50 to loopback and the 60 to the
    // LAN are left out.
    EXPECT_EQ(status.processes[0].send_total, 700u);
    {
        // The lock is confined to this block so that it is released before the next event, which
        // works on the same table.
        std::lock_guard lock(r.state.process_table.mutex);
        ASSERT_EQ(r.state.process_table.value.count(kGame), 1u);
        // The entry keeps the file name as the system spells it, while the path in the status is
        // in lower case.
        EXPECT_EQ(r.state.process_table.value[kGame].name, "Game.exe");
    }
    // Within 5 s the entry is kept as it is, even when the process can no longer be opened.
    r.ids->refuse_open(kGame, platform::OsError{5, "denied"});
    r.clock->advance(4s);
    r.capture->on_etw_event(event(kGame, 1, kPublic));
    std::lock_guard lock(r.state.process_table.mutex);
    EXPECT_EQ(r.state.process_table.value.count(kGame), 1u);
}

// ---- Lifecycle --------------------------------------------------------------------------------

TEST(NetmonLifecycle, OpenFailuresBecomeTheStatusText) {
    // Each row pairs an open error code with a piece of the text it must produce. The last code
    // has no wording of its own and falls back to the general message with its number.
    const std::pair<std::uint32_t, std::string_view> codes[] = {
        {2, "WinDivert driver not found"},
        {5, "Driver access denied \u2014 "},
        {216, "(ARM64?) \u2014 "},
        {577, "valid digital signature"},
        {654, "incompatible WinDivert driver"},
        {1275, "driver signature policy"},
        {31, "WinDivertOpen failed (error 31)"},
    };
    for (const auto& [code, text] : codes) {
        SCOPED_TRACE(code);
        CaptureRig r;
        r.driver->fail_open(PacketLayer::network, code);
        auto started = r.capture->start_capture(r.app);
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().find(text), std::string::npos) << started.error();
        EXPECT_EQ(r.state.status_snapshot().error, started.error());
        EXPECT_FALSE(r.state.active.load());
    }
    CaptureRig r;
    r.bind_error = "WinDivert.dll not found in resources/netmon/";
    // A library that cannot be bound is reported to the caller only, so the error already stored
    // in the status must survive the failed start.
    r.state.set_netmon_error("earlier");
    EXPECT_EQ(r.capture->start_capture(r.app), std::unexpected(*r.bind_error));
    EXPECT_EQ(r.state.status_snapshot().error, "earlier");
}

TEST(NetmonLifecycle, StartRunsTheWorkersAndStopDrainsClosesAndSaves) {
    CaptureRig r;
    // Neither the flow layer nor the kernel trace can start here, yet the capture still comes up:
    // it attributes by the socket tables and runs without the two workers those sources would
    // need.
    r.driver->fail_open(PacketLayer::flow, 50);
    r.trace->fail_start("ETW StartTraceW failed (needs administrator)");
    ASSERT_TRUE(r.capture->start_capture(r.app));
    EXPECT_EQ(r.capture->worker_names(),
              (std::vector<std::string>{"netmon-table", "netmon-pkt", "netmon-shaper", "netmon-flush"}));
    auto status = r.state.status_snapshot();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.mode, "table");
    EXPECT_FALSE(status.etw_active);
    EXPECT_EQ(status.error,
              "ETW StartTraceW failed (needs administrator); Only unattributed wire traffic is available");
    const auto params = r.driver->params();
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[1].value, kShaperLimitBytes);
    // Starting again while up touches nothing.
    ASSERT_TRUE(r.capture->start_capture(r.app));
    // The two opens are the network layer and the failed attempt on the flow layer, so a second
    // start that opened anything would show up here.
    EXPECT_EQ(r.driver->opens().size(), 2u);

    // Packets held for ever at exit still leave before the handles close.
    Policy forever;
    // The longest possible delay means that neither packet comes due by itself; only the drain on
    // stopping can send them.
    forever.send_delay = UINT64_MAX;
    r.state.set_policy(R"(C:\Games\Game.exe)", forever);
    r.driver->play(PacketLayer::network, CaptureRig::packet(5000, true));
    r.driver->play(PacketLayer::network, CaptureRig::packet(5000, true));
    ASSERT_TRUE(wait_for([&] { return r.queued_count() == 2; }));
    EXPECT_EQ(r.driver->sent_count(), 0u);
    r.capture->stop_on_exit();
    EXPECT_EQ(r.driver->sent_count(), 2u);
    EXPECT_EQ(r.driver->open_handles(), 0u);
    EXPECT_EQ(r.state.queued_bytes.load(), 0u);
    EXPECT_TRUE(r.capture->worker_names().empty());
    EXPECT_FALSE(r.state.status_snapshot().running);
    EXPECT_TRUE(std::filesystem::exists(r.dir.path() / "smart_connection.json"));
    // A second stop is harmless.
    r.capture->stop_on_exit();
    // Only the network handle was ever opened, as the flow open failed, so one close in total also
    // shows that the second stop closed nothing again.
    EXPECT_EQ(r.driver->closes(), 1u);
}

TEST(NetmonLifecycle, FlowModeTraceAndTheWatchdogSave) {
    // A smaller second timing value than the rig's default of 60 lets the watchdog's saves come
    // round within the test. Waiting for two of them shows that it keeps saving.
    CaptureRig r({1ms, 3});
    r.driver->set_observe_only(true);
    ASSERT_TRUE(r.capture->start_capture(r.app));
    EXPECT_EQ(r.capture->worker_names(), (std::vector<std::string>{"netmon-etw", "netmon-flow", "netmon-table",
                                                                   "netmon-pkt", "netmon-shaper", "netmon-flush"}));
    auto status = r.state.status_snapshot();
    EXPECT_EQ(status.mode, "flow");
    EXPECT_TRUE(status.etw_active);
    // The status text can hold a note although the start succeeded, so a non-empty error does not
    // by itself mean that the capture is down.
    EXPECT_EQ(status.error, std::string(platform::kObserveOnlyNote));
    // The page shows each part of the text as a sentence of its own.
    EXPECT_TRUE(status.error->starts_with("Traffic is only observed here")) << *status.error;
    EXPECT_TRUE(wait_for([&] { return r.capture->watchdog_saves() >= 2; }));
    // stop_capture is called with the command lock held, as in the receive-failure test, whereas
    // stop_on_exit is called without it.
    std::lock_guard command(r.state.command_lock);
    r.capture->stop_capture();
    EXPECT_EQ(r.trace->stops(), 1u);
    EXPECT_FALSE(r.trace->active());
}

TEST(NetmonLifecycle, AReceiveFailureEndsTheCaptureButNotTheNextOne) {
    CaptureRig r;
    r.driver->fail_open(PacketLayer::flow, 50);
    // The failure thread waits for the command lock that the user's stop and start hold.
    std::unique_lock command(r.state.command_lock);
    ASSERT_TRUE(r.capture->start_capture(r.app));
    r.driver->fail_next_receive(PacketLayer::network, 995);
    // Running turns false even though the test still holds the command lock, so the failure is
    // visible before the failure thread can do its teardown.
    ASSERT_TRUE(wait_for([&] { return !r.state.running.load(); }));
    EXPECT_EQ(r.state.status_snapshot().error, "WinDivert receive failed (error 995); monitoring stopped");
    // Stopping and starting under the same lock puts a new capture in place before the waiting
    // failure thread gets its turn. Once unlocked, that thread must leave the new capture alone,
    // although it was started for the old one.
    r.capture->stop_capture();
    ASSERT_TRUE(r.capture->start_capture(r.app));
    command.unlock();
    ASSERT_TRUE(r.capture->wait_failures(5s));
    EXPECT_TRUE(r.state.active.load());
    EXPECT_FALSE(r.capture->worker_names().empty());

    // Left alone, the failure thread tears the capture down itself.
    r.driver->fail_next_receive(PacketLayer::network, 6);
    ASSERT_TRUE(r.capture->wait_failures(5s));
    EXPECT_TRUE(wait_for([&] { return r.capture->worker_names().empty(); }));
    EXPECT_FALSE(r.state.status_snapshot().running);
    EXPECT_EQ(r.state.status_snapshot().error, "WinDivert receive failed (error 6); monitoring stopped");
}

TEST(NetmonCaptureCommands, StartStopAndReconcileFollowThePauseFlag) {
    CaptureRig r;
    auto started = r.call("netmon_start");
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->starts_with(R"({"running":true,"paused":false,)")) << *started;
    EXPECT_TRUE(r.call("netmon_start"));
    // Still the two opens of the first start: the command succeeds on a running capture without
    // opening anything again.
    EXPECT_EQ(r.driver->opens().size(), 2u);
    auto stopped = r.call("netmon_stop");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->starts_with(R"({"running":false,"paused":true,)")) << *stopped;
    EXPECT_NE(platform::file_fixture::read_file(r.dir.path() / "smart_connection.json").find(R"("paused":true)"),
              std::string::npos);
    // Stopping set the pause flag, so reconciling leaves the capture down; it does not undo what
    // the user asked for.
    auto reconciled = r.call("netmon_reconcile");
    ASSERT_TRUE(reconciled);
    EXPECT_TRUE(reconciled->starts_with(R"({"running":false,"paused":true,)"));
    // A start that fails is no command failure; a later reconcile tries again.
    r.driver->fail_open(PacketLayer::network, 2);
    // The start command clears the pause flag even though the driver cannot be opened. That is
    // what allows the reconcile below to bring the capture up once the failure is lifted.
    started = r.call("netmon_start");
    ASSERT_TRUE(started);
    EXPECT_NE(started->find(R"("running":false,"paused":false,"error":"WinDivert driver not found)"), std::string::npos)
        << *started;
    r.driver->fail_open(PacketLayer::network, std::nullopt);
    reconciled = r.call("netmon_reconcile");
    ASSERT_TRUE(reconciled);
    EXPECT_TRUE(reconciled->starts_with(R"({"running":true,"paused":false,)")) << *reconciled;
}

}  // namespace
}  // namespace od::netmon
