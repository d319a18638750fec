#pragma once
// A scripted capture driver for tests and benchmarks: packets (made by build_packet or read from a
// classic pcap file) and flow events are played to the handles of their layer; a receive blocks
// until one is there or the handle is shut down, then fails with 232. Sends go to a sink that keeps
// the order and the time on the given clock. Opens, receives and sends can be made to fail.
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/packet_driver.h"

namespace od::platform {

struct PacketFields {
    bool ipv6 = false;
    std::uint8_t protocol = 6;  // 6 TCP or 17 UDP; any other gets no transport header
    Address16 source{};
    Address16 destination{};
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    std::size_t payload = 0;  // zero bytes after the headers
};

// A well-formed IPv4 or IPv6 packet with a TCP (20-byte) or UDP header; checksums are left 0.
std::vector<std::uint8_t> build_packet(const PacketFields& fields);

struct PcapPacket {
    std::uint64_t timestamp_us = 0;
    std::vector<std::uint8_t> bytes;  // the IP packet, link header removed
};

// Classic pcap in either byte order, micro- or nanosecond stamps; link types Ethernet (1, with
// 802.1Q tags stepped over), raw IP (101, 228, 229) and Linux cooked (113). Frames that carry no
// IP packet are left out.
std::expected<std::vector<PcapPacket>, std::string> read_pcap(std::span<const std::uint8_t> file);
// A little-endian, microsecond, raw-IP (101) pcap file of the packets.
std::vector<std::uint8_t> write_pcap(std::span<const PcapPacket> packets);

struct FakePacket {
    std::vector<std::uint8_t> bytes;  // empty for a flow event
    PacketAddress address;
};

struct SentPacket {
    std::vector<std::uint8_t> bytes;
    PacketAddress address;
    Clock::Monotonic at{};
    std::size_t handle = 0;  // the sending handle: the index of its call in opens()
};

struct OpenCall {
    std::string filter;
    PacketLayer layer = PacketLayer::network;
    std::int16_t priority = 0;
    std::uint64_t flags = 0;
};

struct ParamCall {
    std::size_t handle = 0;
    PacketParam param = PacketParam::queue_length;
    std::uint64_t value = 0;
};

class FakePacketDriver : public PacketDriver {
public:
    // Sends are stamped with the clock's time (a default moment without one).
    explicit FakePacketDriver(const Clock* clock = nullptr);
    ~FakePacketDriver() override;

    // Scripting.
    void fail_open(PacketLayer layer, std::optional<std::uint32_t> code);
    void play(PacketLayer layer, FakePacket packet);
    // A flow event on the flow layer, from the driver's point of view of the socket.
    void play_flow(FlowEvent event, std::uint32_t process_id, const Address16& local, std::uint16_t local_port,
                   const Address16& remote, std::uint16_t remote_port, std::uint8_t protocol);
    // For long runs (benchmarks): after the queued packets, the layer's receives cycle through
    // these until `total` were handed out.
    void play_repeating(PacketLayer layer, std::vector<FakePacket> packets, std::uint64_t total);
    // Whether sends are kept for sent(); when not, they are only counted (sent_count, sent_bytes).
    void keep_sent(bool keep);
    // pcap packets on the network layer: outbound when the source is `local`.
    void play_pcap(std::span<const PcapPacket> packets, const Address16& local);
    // The next receive on that layer fails with the code instead of answering.
    void fail_next_receive(PacketLayer layer, std::uint32_t code);
    void fail_sends(std::optional<std::uint32_t> code);
    void set_observe_only(bool observe_only);

    // Journal.
    std::vector<OpenCall> opens() const;
    std::vector<ParamCall> params() const;
    std::vector<SentPacket> sent() const;
    std::size_t sent_count() const;
    std::uint64_t sent_bytes() const;
    // Packets of the layer not yet received.
    std::size_t pending(PacketLayer layer) const;
    // Waits (real time) until every packet of the layer was received; false after the timeout.
    bool wait_until_taken(PacketLayer layer, std::chrono::milliseconds timeout) const;
    std::size_t shutdowns() const;
    std::size_t closes() const;
    // Handles opened and not yet closed.
    std::size_t open_handles() const;

    // PacketDriver.
    std::expected<std::unique_ptr<PacketHandle>, std::uint32_t> open(std::string_view filter, PacketLayer layer,
                                                                     std::int16_t priority,
                                                                     std::uint64_t flags) override;
    std::optional<ParsedPacket> parse(std::span<const std::uint8_t> packet) override;
    bool observe_only() const override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace od::platform
