// The monitor's packet loop against the reference loop (receive, read the headers, send to the
// sink), in one run: IPv4 and IPv6, TCP and UDP packets of 1,000 flows owned by 200 programs, some
// of them limited, delayed, blocked or skipped, with the shaper on its own thread and the loop on
// one pinned core. Arg 1 runs with the kernel trace counted as active (no wire counting), arg 0
// without it (every counted packet is also booked as unattributed traffic). Packets per second
// are the items per second.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "netmon/netmon_capture.h"
#include "platform/clock.h"
#include "platform/fake/packet_driver_fake.h"
#include "platform/fake/process_identity_fake.h"
#include "platform/fake/socket_tables_fake.h"

namespace {

using namespace od::platform;
using od::netmon::Capture;
using od::netmon::CaptureDeps;
using od::netmon::MonitorDeps;
using od::netmon::NetmonState;
using od::netmon::Policy;

constexpr std::uint32_t kFlows = 1000;
constexpr std::uint32_t kPrograms = 200;
constexpr std::uint32_t kFirstPid = 1000;

struct Flow {
    FakePacket packet;
    SocketRow row;
    bool ipv6 = false;
    bool tcp = false;
};

std::vector<Flow> flows() {
    std::vector<Flow> out;
    for (std::uint32_t i = 0; i < kFlows; ++i) {
        PacketFields fields;
        fields.ipv6 = i % 2 == 1;
        fields.protocol = i % 4 < 2 ? 6 : 17;
        const auto a = static_cast<std::uint8_t>(i >> 8);
        const auto b = static_cast<std::uint8_t>(i);
        Address16 local, remote;
        if (fields.ipv6) {
            local = Address16{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            remote = Address16{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, a, b};
        } else {
            local = mapped_ipv4(192, 168, 1, 10);
            remote = mapped_ipv4(20, 20, a, b);
        }
        const bool outbound = i % 3 != 0;
        const auto local_port = static_cast<std::uint16_t>(40000 + i);
        fields.source = outbound ? local : remote;
        fields.destination = outbound ? remote : local;
        fields.source_port = outbound ? local_port : 443;
        fields.destination_port = outbound ? 443 : local_port;
        fields.payload = 100 + (i % 13) * 100;
        Flow flow;
        flow.packet = FakePacket{build_packet(fields), {}};
        flow.packet.address.outbound = outbound;
        flow.packet.address.ipv6 = fields.ipv6;
        flow.row.local_address = local;
        flow.row.local_port = local_port;
        flow.row.remote_address = fields.protocol == 6 ? remote : Address16{};
        flow.row.remote_port = fields.protocol == 6 ? 443 : 0;
        flow.row.pid = kFirstPid + i % kPrograms;
        flow.ipv6 = fields.ipv6;
        flow.tcp = fields.protocol == 6;
        out.push_back(std::move(flow));
    }
    return out;
}

void pin_to_one_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    sched_setaffinity(0, sizeof set, &set);
}

std::string program_path(std::uint32_t n) { return "C:\\Programs\\App" + std::to_string(n) + ".exe"; }

void BM_PacketLoop(benchmark::State& state) {
    const bool trace_active = state.range(0) != 0;
    const auto all = flows();
    auto ids = std::make_shared<FakeProcessIdentity>();
    auto sockets = std::make_shared<FakeSocketTables>();
    std::shared_ptr<Clock> clock = default_clock();
    std::vector<SocketRow> tcp4, tcp6, udp4, udp6;
    std::vector<FakePacket> packets;
    for (const Flow& f : all) {
        (f.tcp ? (f.ipv6 ? tcp6 : tcp4) : (f.ipv6 ? udp6 : udp4)).push_back(f.row);
        packets.push_back(f.packet);
    }
    sockets->set(SocketTable::tcp4, tcp4);
    sockets->set(SocketTable::tcp6, tcp6);
    sockets->set(SocketTable::udp4, udp4);
    sockets->set(SocketTable::udp6, udp6);
    NetmonState monitor(MonitorDeps{ids, sockets, clock});
    for (std::uint32_t n = 0; n < kPrograms; ++n) {
        ids->start(kFirstPid + n, program_path(n), 1);
        Policy policy;
        switch (n % 20) {
            case 0: policy.blocked = true; break;
            case 1: policy.skipped = true; break;
            case 2:
            case 3: policy.send_limit = policy.recv_limit = 2'000'000'000; break;  // paced, rarely held
            case 4: policy.send_delay = 1; break;
            case 5: policy.priority = -1; break;
            case 6: policy.priority = 1; break;
            default: break;
        }
        if (!policy.is_default()) monitor.policies.value[od::netmon::application_key(program_path(n))] = policy;
    }
    FakePacketDriver driver;
    driver.keep_sent(false);
    Capture capture(monitor, CaptureDeps{});
    capture.refresh_endpoint_table();
    auto handle = std::move(*driver.open(kCaptureFilter, PacketLayer::network, 0, 0));
    driver.play_repeating(PacketLayer::network, packets, ~0ULL);
    monitor.etw_active = trace_active;
    monitor.running = true;
    std::thread shaper([&] { capture.shaper_loop(*handle); });

    pin_to_one_core();
    std::vector<std::uint8_t> buffer(od::netmon::kReceiveBuffer);
    for (auto _ : state) {
        auto got = handle->receive(buffer);
        capture.handle_packet(driver, *handle, std::span(buffer).first(got->length), got->address);
    }
    state.SetItemsProcessed(state.iterations());
    monitor.running = false;
    monitor.shaper_wake.notify_all();
    shaper.join();
    state.counters["held"] = static_cast<double>(monitor.next_sequence.load());
    state.counters["unknown"] = static_cast<double>(monitor.unknown_flow.load());
}
BENCHMARK(BM_PacketLoop)->Arg(1)->Arg(0)->UseRealTime();

void BM_ReferenceLoop(benchmark::State& state) {
    std::vector<FakePacket> packets;
    for (const Flow& f : flows()) packets.push_back(f.packet);
    FakePacketDriver driver;
    driver.keep_sent(false);
    auto handle = driver.open(kCaptureFilter, PacketLayer::network, 0, 0);
    driver.play_repeating(PacketLayer::network, packets, ~0ULL);
    pin_to_one_core();
    std::vector<std::uint8_t> buffer(od::netmon::kReceiveBuffer);
    std::uint64_t ports = 0;
    for (auto _ : state) {
        auto got = (*handle)->receive(buffer);
        const auto packet = std::span<const std::uint8_t>(buffer.data(), got->length);
        if (const auto parsed = driver.parse(packet)) ports += parsed->source_port;
        (void)(*handle)->send(packet, got->address);
    }
    benchmark::DoNotOptimize(ports);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceLoop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
