#include "platform/icmp.h"

#include "platform/linux/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace od::platform {
namespace {

std::uint16_t checksum(const unsigned char* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

class LinuxIcmp final : public IcmpEcho {
public:
    std::expected<std::optional<EchoReply>, std::string> echo(std::string_view ipv4, std::string_view data,
                                                              std::chrono::milliseconds timeout) override {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        if (inet_pton(AF_INET, std::string(ipv4).c_str(), &to.sin_addr) != 1)
            return std::unexpected("not an IPv4 address: " + std::string(ipv4));
        // An unprivileged ICMP socket where the host allows one (net.ipv4.ping_group_range), else a
        // raw socket, which needs root.
        bool raw = false;
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
        if (!fd) {
            fd = UniqueFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
            raw = true;
        }
        if (!fd) return std::unexpected(std::string("no ICMP socket: ") + std::strerror(errno));

        const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
        const std::uint16_t seq = next_seq_++;
        std::vector<unsigned char> packet(8 + data.size(), 0);
        packet[0] = ICMP_ECHO;
        packet[4] = static_cast<unsigned char>(id >> 8);
        packet[5] = static_cast<unsigned char>(id);
        packet[6] = static_cast<unsigned char>(seq >> 8);
        packet[7] = static_cast<unsigned char>(seq);
        std::memcpy(packet.data() + 8, data.data(), data.size());
        const std::uint16_t sum = checksum(packet.data(), packet.size());
        packet[2] = static_cast<unsigned char>(sum >> 8);
        packet[3] = static_cast<unsigned char>(sum);

        const auto start = std::chrono::steady_clock::now();
        if (::sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            return std::unexpected(std::string("the echo request could not be sent: ") + std::strerror(errno));

        const auto deadline = start + timeout;
        unsigned char buffer[1500];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::optional<EchoReply>{};
            pollfd p{fd.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::optional<EchoReply>{};
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n <= 0) continue;
            const unsigned char* icmp = buffer;
            std::size_t size = static_cast<std::size_t>(n);
            if (raw) {
                const std::size_t header = static_cast<std::size_t>(buffer[0] & 0x0F) * 4;
                if (size < header + 8) continue;
                icmp += header;
                size -= header;
                // A raw socket sees every ICMP message, our own request on loopback included.
                const std::uint16_t rid = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
                if (icmp[0] == ICMP_ECHO || rid != id) continue;
            }
            if (size < 8) continue;
            const std::uint16_t rseq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
            if (icmp[0] == ICMP_ECHOREPLY && rseq != seq) continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            EchoReply reply;
            reply.address = text;
            // Anything but an echo reply is reported as a failed status, as IP Helper does.
            reply.status = icmp[0] == ICMP_ECHOREPLY ? 0u : 11000u + icmp[0];
            reply.round_trip_ms = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
            return std::optional<EchoReply>{reply};
        }
    }

private:
    std::uint16_t next_seq_ = 1;
};

}  // namespace

std::unique_ptr<IcmpEcho> default_icmp_echo() { return std::make_unique<LinuxIcmp>(); }

}  // namespace od::platform
