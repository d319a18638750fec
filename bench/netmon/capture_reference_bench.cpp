// The reference loop that the monitor's packet loop is measured against: each packet received from
// the fake driver, its headers read, and sent on to the sink, on one thread pinned to one core.
// IPv4 and IPv6, TCP and UDP packets of 1,000 flows. Also the header reader alone, so the driver's
// own share is visible. Packets per second are the items per second.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <vector>

#include "platform/fake/packet_driver_fake.h"
#include "platform/packet_parse.h"

namespace {

using namespace od::platform;

std::vector<FakePacket> flows() {
    std::vector<FakePacket> packets;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        PacketFields fields;
        fields.ipv6 = i % 2 == 1;
        fields.protocol = i % 4 < 2 ? 6 : 17;
        const auto a = static_cast<std::uint8_t>(i >> 8);
        const auto b = static_cast<std::uint8_t>(i);
        if (fields.ipv6) {
            fields.source = Address16{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            fields.destination = Address16{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, a, b};
        } else {
            fields.source = mapped_ipv4(192, 168, 1, 10);
            fields.destination = mapped_ipv4(10, 20, a, b);
        }
        fields.source_port = static_cast<std::uint16_t>(40000 + i);
        fields.destination_port = 443;
        fields.payload = 100 + (i % 13) * 100;
        FakePacket packet{build_packet(fields), {}};
        packet.address.outbound = i % 3 != 0;
        packet.address.ipv6 = fields.ipv6;
        packets.push_back(std::move(packet));
    }
    return packets;
}

void pin_to_one_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    sched_setaffinity(0, sizeof set, &set);
}

void BM_ReferenceLoop(benchmark::State& state) {
    pin_to_one_core();
    FakePacketDriver driver;
    driver.keep_sent(false);
    auto handle = driver.open(kCaptureFilter, PacketLayer::network, 0, 0);
    driver.play_repeating(PacketLayer::network, flows(), ~0ULL);
    std::vector<std::uint8_t> buffer(65600);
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
BENCHMARK(BM_ReferenceLoop);

void BM_ParseOnly(benchmark::State& state) {
    const auto packets = flows();
    std::size_t i = 0;
    std::uint64_t ports = 0;
    for (auto _ : state) {
        if (const auto parsed = parse_ip_packet(packets[i].bytes)) ports += parsed->destination_port;
        i = (i + 1) % packets.size();
    }
    benchmark::DoNotOptimize(ports);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseOnly);

}  // namespace

BENCHMARK_MAIN();
