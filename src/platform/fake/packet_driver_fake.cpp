#include "platform/fake/packet_driver_fake.h"

#include <algorithm>

namespace od::platform {

struct FakePacketDriver::State {
    const Clock* clock = nullptr;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<PacketLayer, std::deque<FakePacket>> queues;
    std::map<PacketLayer, std::deque<std::uint32_t>> receive_failures;
    std::map<PacketLayer, std::uint32_t> open_failures;
    std::optional<std::uint32_t> send_failure;
    bool observe_only = false;
    std::vector<OpenCall> opens;
    std::vector<ParamCall> params;
    std::vector<SentPacket> sent;
    bool keep_sent = true;
    std::uint64_t sent_total = 0;
    std::uint64_t sent_bytes = 0;
    struct Repeat {
        std::vector<FakePacket> packets;
        std::size_t next = 0;
        std::uint64_t left = 0;
    };
    std::map<PacketLayer, Repeat> repeats;

    std::uint64_t waiting(PacketLayer layer) const {
        std::uint64_t n = 0;
        if (const auto q = queues.find(layer); q != queues.end()) n += q->second.size();
        if (const auto r = repeats.find(layer); r != repeats.end()) n += r->second.left;
        return n;
    }
    std::size_t shutdowns = 0;
    std::size_t closes = 0;
    std::size_t open_handles = 0;
};

namespace {

class FakeHandle final : public PacketHandle {
public:
    FakeHandle(std::shared_ptr<FakePacketDriver::State> state, PacketLayer layer, std::size_t index)
        : state_(std::move(state)), layer_(layer), index_(index) {}
    ~FakeHandle() override { close(); }

    std::expected<Received, std::uint32_t> receive(std::span<std::uint8_t> buffer) override {
        std::unique_lock lock(state_->mutex);
        auto& queue = state_->queues[layer_];
        auto& failures = state_->receive_failures[layer_];
        auto& repeat = state_->repeats[layer_];
        state_->changed.wait(
            lock, [&] { return shut_ || closed_ || !queue.empty() || !failures.empty() || repeat.left > 0; });
        if (shut_ || closed_) return std::unexpected(packet_errors::no_data);
        if (!failures.empty()) {
            const std::uint32_t code = failures.front();
            failures.pop_front();
            state_->changed.notify_all();
            return std::unexpected(code);
        }
        if (queue.empty()) {
            const FakePacket& packet = repeat.packets[repeat.next];
            repeat.next = (repeat.next + 1) % repeat.packets.size();
            if (--repeat.left == 0) state_->changed.notify_all();
            return deliver(packet, buffer);
        }
        FakePacket packet = std::move(queue.front());
        queue.pop_front();
        state_->changed.notify_all();
        return deliver(packet, buffer);
    }

    std::expected<std::size_t, std::uint32_t> send(std::span<const std::uint8_t> packet,
                                                   const PacketAddress& address) override {
        const Clock::Monotonic at = state_->clock ? state_->clock->now() : Clock::Monotonic{};
        std::lock_guard lock(state_->mutex);
        if (closed_) return std::unexpected(kErrorInvalidHandle);
        if (state_->send_failure) return std::unexpected(*state_->send_failure);
        ++state_->sent_total;
        state_->sent_bytes += packet.size();
        if (state_->keep_sent) {
            state_->sent.push_back(SentPacket{{packet.begin(), packet.end()}, address, at, index_});
            state_->changed.notify_all();
        }
        return packet.size();
    }

    std::expected<void, std::uint32_t> shutdown_receive() override {
        std::lock_guard lock(state_->mutex);
        if (closed_) return std::unexpected(kErrorInvalidHandle);
        shut_ = true;
        ++state_->shutdowns;
        state_->changed.notify_all();
        return {};
    }

    std::expected<void, std::uint32_t> set_param(PacketParam param, std::uint64_t value) override {
        std::lock_guard lock(state_->mutex);
        state_->params.push_back(ParamCall{index_, param, value});
        return {};
    }

    std::expected<void, std::uint32_t> close() override {
        std::lock_guard lock(state_->mutex);
        if (closed_) return {};
        closed_ = true;
        ++state_->closes;
        --state_->open_handles;
        state_->changed.notify_all();
        return {};
    }

private:
    static constexpr std::uint32_t kErrorInvalidHandle = 6;

    std::expected<Received, std::uint32_t> deliver(const FakePacket& packet, std::span<std::uint8_t> buffer) const {
        if (packet.bytes.size() > buffer.size()) return std::unexpected(packet_errors::insufficient_buffer);
        std::copy(packet.bytes.begin(), packet.bytes.end(), buffer.begin());
        Received received{packet.bytes.size(), packet.address};
        received.address.native = encode_divert_address(packet.address, layer_);
        return received;
    }

    std::shared_ptr<FakePacketDriver::State> state_;
    PacketLayer layer_;
    std::size_t index_;
    bool shut_ = false;
    bool closed_ = false;
};

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

std::array<std::uint32_t, 4> words_of(const Address16& address) {
    std::array<std::uint32_t, 4> words{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t at = (3 - i) * 4;
        words[i] = static_cast<std::uint32_t>(address[at]) << 24 | static_cast<std::uint32_t>(address[at + 1]) << 16 |
                   static_cast<std::uint32_t>(address[at + 2]) << 8 | address[at + 3];
    }
    return words;
}

}  // namespace

std::vector<std::uint8_t> build_packet(const PacketFields& fields) {
    const std::size_t transport = fields.protocol == 6 ? 20 : fields.protocol == 17 ? 8 : 0;
    const std::size_t ip = fields.ipv6 ? 40 : 20;
    std::vector<std::uint8_t> b(ip + transport + fields.payload, 0);
    if (fields.ipv6) {
        b[0] = 0x60;
        put16(b, 4, static_cast<std::uint16_t>(transport + fields.payload));
        b[6] = fields.protocol;
        b[7] = 64;
        std::copy(fields.source.begin(), fields.source.end(), b.begin() + 8);
        std::copy(fields.destination.begin(), fields.destination.end(), b.begin() + 24);
    } else {
        b[0] = 0x45;
        put16(b, 2, static_cast<std::uint16_t>(b.size()));
        b[8] = 64;
        b[9] = fields.protocol;
        std::copy(fields.source.begin() + 12, fields.source.end(), b.begin() + 12);
        std::copy(fields.destination.begin() + 12, fields.destination.end(), b.begin() + 16);
    }
    if (transport) {
        put16(b, ip, fields.source_port);
        put16(b, ip + 2, fields.destination_port);
        if (fields.protocol == 6)
            b[ip + 12] = 5 << 4;
        else
            put16(b, ip + 4, static_cast<std::uint16_t>(8 + fields.payload));
    }
    return b;
}

std::expected<std::vector<PcapPacket>, std::string> read_pcap(std::span<const std::uint8_t> file) {
    if (file.size() < 24) return std::unexpected(std::string("not a pcap file: too short"));
    const std::uint32_t magic_le = static_cast<std::uint32_t>(file[0]) | static_cast<std::uint32_t>(file[1]) << 8 |
                                   static_cast<std::uint32_t>(file[2]) << 16 |
                                   static_cast<std::uint32_t>(file[3]) << 24;
    bool swapped = false;
    bool nanos = false;
    switch (magic_le) {
        case 0xA1B2C3D4: break;
        case 0xD4C3B2A1: swapped = true; break;
        case 0xA1B23C4D: nanos = true; break;
        case 0x4D3CB2A1: swapped = nanos = true; break;
        default: return std::unexpected(std::string("not a pcap file: unknown magic number"));
    }
    const auto u32 = [&](std::size_t at) {
        const std::uint32_t le = static_cast<std::uint32_t>(file[at]) | static_cast<std::uint32_t>(file[at + 1]) << 8 |
                                 static_cast<std::uint32_t>(file[at + 2]) << 16 |
                                 static_cast<std::uint32_t>(file[at + 3]) << 24;
        return swapped ? __builtin_bswap32(le) : le;
    };
    const std::uint32_t link = u32(20);
    std::vector<PcapPacket> packets;
    std::size_t at = 24;
    while (at < file.size()) {
        if (file.size() - at < 16) return std::unexpected(std::string("pcap record header cut short"));
        const std::uint64_t seconds = u32(at);
        const std::uint64_t fraction = u32(at + 4);
        const std::size_t captured = u32(at + 8);
        at += 16;
        if (file.size() - at < captured) return std::unexpected(std::string("pcap record cut short"));
        auto frame = file.subspan(at, captured);
        at += captured;
        std::size_t skip = 0;
        if (link == 1) {
            if (frame.size() < 14) continue;
            skip = 12;
            while (frame.size() >= skip + 2 && (be16(frame, skip) == 0x8100 || be16(frame, skip) == 0x88A8)) skip += 4;
            if (frame.size() < skip + 2) continue;
            const std::uint16_t type = be16(frame, skip);
            if (type != 0x0800 && type != 0x86DD) continue;
            skip += 2;
        } else if (link == 113) {
            if (frame.size() < 16) continue;
            const std::uint16_t type = be16(frame, 14);
            if (type != 0x0800 && type != 0x86DD) continue;
            skip = 16;
        } else if (link != 101 && link != 228 && link != 229) {
            return std::unexpected("pcap link type " + std::to_string(link) + " is not read");
        }
        PcapPacket packet;
        packet.timestamp_us = seconds * 1'000'000 + (nanos ? fraction / 1000 : fraction);
        packet.bytes.assign(frame.begin() + static_cast<std::ptrdiff_t>(skip), frame.end());
        packets.push_back(std::move(packet));
    }
    return packets;
}

std::vector<std::uint8_t> write_pcap(std::span<const PcapPacket> packets) {
    std::vector<std::uint8_t> out;
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(0xA1B2C3D4);
    out.push_back(2);
    out.push_back(0);
    out.push_back(4);
    out.push_back(0);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);
    for (const auto& packet : packets) {
        put32(static_cast<std::uint32_t>(packet.timestamp_us / 1'000'000));
        put32(static_cast<std::uint32_t>(packet.timestamp_us % 1'000'000));
        put32(static_cast<std::uint32_t>(packet.bytes.size()));
        put32(static_cast<std::uint32_t>(packet.bytes.size()));
        out.insert(out.end(), packet.bytes.begin(), packet.bytes.end());
    }
    return out;
}

FakePacketDriver::FakePacketDriver(const Clock* clock) : state_(std::make_shared<State>()) { state_->clock = clock; }

FakePacketDriver::~FakePacketDriver() = default;

void FakePacketDriver::fail_open(PacketLayer layer, std::optional<std::uint32_t> code) {
    std::lock_guard lock(state_->mutex);
    if (code)
        state_->open_failures[layer] = *code;
    else
        state_->open_failures.erase(layer);
}

void FakePacketDriver::play(PacketLayer layer, FakePacket packet) {
    std::lock_guard lock(state_->mutex);
    state_->queues[layer].push_back(std::move(packet));
    state_->changed.notify_all();
}

void FakePacketDriver::play_flow(FlowEvent event, std::uint32_t process_id, const Address16& local,
                                 std::uint16_t local_port, const Address16& remote, std::uint16_t remote_port,
                                 std::uint8_t protocol) {
    FakePacket packet;
    packet.address.event = event;
    packet.address.process_id = process_id;
    packet.address.local_words = words_of(local);
    packet.address.remote_words = words_of(remote);
    packet.address.local_port = local_port;
    packet.address.remote_port = remote_port;
    packet.address.protocol = protocol;
    const bool mapped = std::all_of(local.begin(), local.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                        local[10] == 0xFF && local[11] == 0xFF;
    packet.address.ipv6 = !mapped;
    play(PacketLayer::flow, std::move(packet));
}

void FakePacketDriver::play_pcap(std::span<const PcapPacket> packets, const Address16& local) {
    for (const auto& packet : packets) {
        FakePacket fake;
        fake.bytes = packet.bytes;
        const auto parsed = parse_ip_packet(fake.bytes);
        fake.address.ipv6 = parsed && parsed->ipv6;
        fake.address.outbound = parsed && parsed->source == local;
        play(PacketLayer::network, std::move(fake));
    }
}

void FakePacketDriver::play_repeating(PacketLayer layer, std::vector<FakePacket> packets, std::uint64_t total) {
    std::lock_guard lock(state_->mutex);
    auto& repeat = state_->repeats[layer];
    repeat.packets = std::move(packets);
    repeat.next = 0;
    repeat.left = repeat.packets.empty() ? 0 : total;
    state_->changed.notify_all();
}

void FakePacketDriver::keep_sent(bool keep) {
    std::lock_guard lock(state_->mutex);
    state_->keep_sent = keep;
}

void FakePacketDriver::fail_next_receive(PacketLayer layer, std::uint32_t code) {
    std::lock_guard lock(state_->mutex);
    state_->receive_failures[layer].push_back(code);
    state_->changed.notify_all();
}

void FakePacketDriver::fail_sends(std::optional<std::uint32_t> code) {
    std::lock_guard lock(state_->mutex);
    state_->send_failure = code;
}

void FakePacketDriver::set_observe_only(bool observe_only) {
    std::lock_guard lock(state_->mutex);
    state_->observe_only = observe_only;
}

std::vector<OpenCall> FakePacketDriver::opens() const {
    std::lock_guard lock(state_->mutex);
    return state_->opens;
}

std::vector<ParamCall> FakePacketDriver::params() const {
    std::lock_guard lock(state_->mutex);
    return state_->params;
}

std::vector<SentPacket> FakePacketDriver::sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
}

std::size_t FakePacketDriver::sent_count() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(state_->sent_total);
}

std::uint64_t FakePacketDriver::sent_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent_bytes;
}

std::size_t FakePacketDriver::pending(PacketLayer layer) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(state_->waiting(layer));
}

bool FakePacketDriver::wait_until_taken(PacketLayer layer, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->waiting(layer) == 0; });
}

std::size_t FakePacketDriver::shutdowns() const {
    std::lock_guard lock(state_->mutex);
    return state_->shutdowns;
}

std::size_t FakePacketDriver::closes() const {
    std::lock_guard lock(state_->mutex);
    return state_->closes;
}

std::size_t FakePacketDriver::open_handles() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_handles;
}

std::expected<std::unique_ptr<PacketHandle>, std::uint32_t> FakePacketDriver::open(std::string_view filter,
                                                                                   PacketLayer layer,
                                                                                   std::int16_t priority,
                                                                                   std::uint64_t flags) {
    std::lock_guard lock(state_->mutex);
    state_->opens.push_back(OpenCall{std::string(filter), layer, priority, flags});
    if (const auto it = state_->open_failures.find(layer); it != state_->open_failures.end())
        return std::unexpected(it->second);
    const std::size_t index = state_->opens.size() - 1;
    ++state_->open_handles;
    return std::make_unique<FakeHandle>(state_, layer, index);
}

std::optional<ParsedPacket> FakePacketDriver::parse(std::span<const std::uint8_t> packet) {
    return parse_ip_packet(packet);
}

bool FakePacketDriver::observe_only() const {
    std::lock_guard lock(state_->mutex);
    return state_->observe_only;
}

}  // namespace od::platform
