// The capture stand-in observes and never withholds: an AF_PACKET socket receives copies of the
// IP packets of every interface but loopback, filtered to TCP and UDP here. Sending a packet back
// does nothing, since the host sent or received it already; no packet of the host is dropped,
// delayed or injected, and no firewall rule or packet queue is made.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/error.h"
#include "platform/linux/unique_fd.h"
#include "platform/packet_driver.h"

namespace od::platform {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

std::uint32_t code_of(int error) {
    if (error == EPERM || error == EACCES) return kErrorAccessDenied;
    return os_error_from_errno(error).code;
}

class ObservingHandle final : public PacketHandle {
public:
    ObservingHandle(UniqueFd socket, UniqueFd wake) : socket_(std::move(socket)), wake_(std::move(wake)) {}

    std::expected<Received, std::uint32_t> receive(std::span<std::uint8_t> buffer) override {
        for (;;) {
            if (shut_.load()) return std::unexpected(packet_errors::no_data);
            pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(code_of(errno));
            }
            if (shut_.load() || (fds[1].revents & POLLIN)) return std::unexpected(packet_errors::no_data);
            if (!(fds[0].revents & POLLIN)) {
                if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return std::unexpected(packet_errors::no_data);
                continue;
            }
            sockaddr_ll from{};
            socklen_t from_size = sizeof from;
            const ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &from_size);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return std::unexpected(code_of(errno));
            }
            // A frame larger than the buffer (segmentation offload can hand over more than an IP
            // packet may hold) is passed over rather than read as a cut-short packet.
            if (static_cast<std::size_t>(n) > buffer.size()) continue;
            if (from.sll_hatype == ARPHRD_LOOPBACK || from.sll_pkttype == PACKET_LOOPBACK) continue;
            // Only IP frames: an ARP or LLDP frame could start with what reads as a version nibble.
            if (from.sll_protocol != htons(ETH_P_IP) && from.sll_protocol != htons(ETH_P_IPV6)) continue;
            const auto packet = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
            const auto parsed = parse_ip_packet(packet);
            if (!parsed || (parsed->protocol != kTcp && parsed->protocol != kUdp)) continue;
            Received received;
            received.length = packet.size();
            received.address.outbound = from.sll_pkttype == PACKET_OUTGOING;
            received.address.ipv6 = parsed->ipv6;
            received.address.native = encode_divert_address(received.address, PacketLayer::network);
            return received;
        }
    }

    std::expected<std::size_t, std::uint32_t> send(std::span<const std::uint8_t> packet,
                                                   const PacketAddress&) override {
        // The original already went its way; a copy must not be sent a second time.
        return packet.size();
    }

    std::expected<void, std::uint32_t> shutdown_receive() override {
        shut_.store(true);
        const std::uint64_t one = 1;
        std::lock_guard lock(close_mutex_);
        if (wake_ && ::write(wake_.get(), &one, sizeof one) < 0) return std::unexpected(code_of(errno));
        return {};
    }

    // The queue size becomes the socket's receive buffer, within the host's own limit for it; the
    // other parameters have no counterpart here.
    std::expected<void, std::uint32_t> set_param(PacketParam param, std::uint64_t value) override {
        if (param != PacketParam::queue_size) return {};
        const int size = static_cast<int>(std::min<std::uint64_t>(value, 1u << 30));
        std::lock_guard lock(close_mutex_);
        if (socket_ && ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
            return std::unexpected(code_of(errno));
        return {};
    }

    std::expected<void, std::uint32_t> close() override {
        std::lock_guard lock(close_mutex_);
        socket_.reset();
        wake_.reset();
        return {};
    }

private:
    UniqueFd socket_;
    UniqueFd wake_;
    std::atomic<bool> shut_{false};
    std::mutex close_mutex_;
};

class ObservingDriver final : public PacketDriver {
public:
    std::expected<std::unique_ptr<PacketHandle>, std::uint32_t> open(std::string_view filter, PacketLayer layer,
                                                                     std::int16_t, std::uint64_t) override {
        // Only the monitor's own filter is understood; it is applied in user space.
        if (filter != kCaptureFilter) return std::unexpected(kErrorInvalidParameter);
        if (layer != PacketLayer::network) return std::unexpected(packet_errors::not_supported);
        UniqueFd socket(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
        if (!socket) return std::unexpected(code_of(errno));
        UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) return std::unexpected(code_of(errno));
        return std::make_unique<ObservingHandle>(std::move(socket), std::move(wake));
    }

    std::optional<ParsedPacket> parse(std::span<const std::uint8_t> packet) override { return parse_ip_packet(packet); }

    bool observe_only() const override { return true; }
};

}  // namespace

std::expected<std::shared_ptr<PacketDriver>, std::string> bind_packet_driver(const std::filesystem::path&,
                                                                             const PacketDriverCheck&) {
    static const std::shared_ptr<PacketDriver> driver = std::make_shared<ObservingDriver>();
    return driver;
}

}  // namespace od::platform
