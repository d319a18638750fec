#pragma once
// Two network namespaces of the test's own, joined by a veth pair: side A holds 10.213.7.1/24 and
// fd00:0d:7::1/64, side B 10.213.7.2/24 and fd00:0d:7::2/64. Made with netlink calls on the calling
// thread, which always returns to its own namespace; the namespaces exist only while this object
// or a socket or process inside them holds them, so nothing of them outlives the test, whichever
// way it ends. They have no names, so two tests at once never meet. The host's own interfaces,
// addresses and routes are never touched.
//
// shape() puts a token-bucket filter (tbf) on both ends of the pair: one path, limited to the
// same rate in each direction, for measurements to be held against each other.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace od::platform::netns {

inline constexpr const char* kSideA = "odcap0";
inline constexpr const char* kSideB = "odcap1";

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// A netlink request with nested attributes.
class Request {
public:
    Request(std::uint16_t type, std::uint16_t flags) {
        bytes_.resize(NLMSG_HDRLEN);
        auto* h = header();
        h->nlmsg_type = type;
        h->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
        h->nlmsg_seq = 1;
    }
    template <typename T>
    void body(const T& value) {
        append(&value, sizeof value);
    }
    void attr(std::uint16_t type, const void* data, std::size_t size) {
        rtattr a{};
        a.rta_type = type;
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        append(&a, sizeof a);
        append(data, size);
    }
    void attr_text(std::uint16_t type, const char* text) { attr(type, text, std::strlen(text) + 1); }
    void attr_u32(std::uint16_t type, std::uint32_t value) { attr(type, &value, sizeof value); }
    std::size_t begin_nest(std::uint16_t type) {
        const std::size_t at = bytes_.size();
        attr(type, nullptr, 0);
        return at;
    }
    void end_nest(std::size_t at) {
        auto* a = reinterpret_cast<rtattr*>(bytes_.data() + at);
        a->rta_len = static_cast<unsigned short>(bytes_.size() - at);
    }
    const std::vector<std::uint8_t>& finish() {
        header()->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
        return bytes_;
    }

private:
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }
    void append(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        if (size) bytes_.insert(bytes_.end(), p, p + size);
        bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
    }
    std::vector<std::uint8_t> bytes_;
};

// Sends the request on a netlink socket of the calling thread's namespace; the kernel's answer.
inline std::expected<void, std::string> talk(Request& request, const char* what) {
    Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!sock) return std::unexpected(std::string(what) + ": no netlink socket: " + std::strerror(errno));
    const auto& bytes = request.finish();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::unexpected(std::string(what) + ": " + std::strerror(errno));
    alignas(nlmsghdr) std::array<std::uint8_t, 8192> answer{};
    const ssize_t n = ::recv(sock.get(), answer.data(), answer.size(), 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr)))
        return std::unexpected(std::string(what) + ": no answer");
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (h->nlmsg_type != NLMSG_ERROR) return std::unexpected(std::string(what) + ": unexpected answer");
    const auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (e->error != 0) return std::unexpected(std::string(what) + ": " + std::strerror(-e->error));
    return {};
}

inline std::expected<void, std::string> add_address(const char* device, int family, const char* text,
                                                    std::uint8_t prefix) {
    const unsigned index = ::if_nametoindex(device);
    if (index == 0) return std::unexpected(std::string("no interface ") + device);
    std::array<std::uint8_t, 16> address{};
    ::inet_pton(family, text, address.data());
    const std::size_t size = family == AF_INET ? 4 : 16;
    Request r(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    ifaddrmsg m{};
    m.ifa_family = static_cast<unsigned char>(family);
    m.ifa_prefixlen = prefix;
    m.ifa_index = index;
    r.body(m);
    r.attr(IFA_LOCAL, address.data(), size);
    r.attr(IFA_ADDRESS, address.data(), size);
    // No duplicate-address wait: the address is usable at once.
    if (family == AF_INET6) r.attr_u32(IFA_FLAGS, IFA_F_NODAD);
    return talk(r, "address");
}

inline std::expected<void, std::string> set_up(const char* device) {
    const unsigned index = ::if_nametoindex(device);
    if (index == 0) return std::unexpected(std::string("no interface ") + device);
    Request r(RTM_NEWLINK, 0);
    ifinfomsg m{};
    m.ifi_index = static_cast<int>(index);
    m.ifi_flags = IFF_UP;
    m.ifi_change = IFF_UP;
    r.body(m);
    return talk(r, "link up");
}

// A tbf root queue on `device` of the calling thread's namespace: `bits_per_second` (counting
// whole frames), a bucket of 4 ms of the rate (at least 32 KiB) and a queue of 20 ms beyond it.
inline std::expected<void, std::string> add_token_bucket(const char* device, std::uint64_t bits_per_second) {
    const unsigned index = ::if_nametoindex(device);
    if (index == 0) return std::unexpected(std::string("no interface ") + device);
    const std::uint64_t bytes_per_second = bits_per_second / 8;
    const auto burst = static_cast<std::uint32_t>(std::max<std::uint64_t>(bytes_per_second / 250, 32 * 1024));
    Request r(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL);
    tcmsg m{};
    m.tcm_family = AF_UNSPEC;
    m.tcm_ifindex = static_cast<int>(index);
    m.tcm_handle = 1u << 16;
    m.tcm_parent = TC_H_ROOT;
    r.body(m);
    r.attr_text(TCA_KIND, "tbf");
    const auto options = r.begin_nest(TCA_OPTIONS);
    tc_tbf_qopt q{};
    // The rate as given; Ethernet link layer, so the kernel needs no rate table.
    q.rate.rate = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes_per_second, 0xFFFFFFFFu));
    q.rate.linklayer = TC_LINKLAYER_ETHERNET;
    q.limit = static_cast<std::uint32_t>(bytes_per_second / 50 + burst);
    r.attr(TCA_TBF_PARMS, &q, sizeof q);
    if (bytes_per_second > 0xFFFFFFFFu) r.attr(TCA_TBF_RATE64, &bytes_per_second, sizeof bytes_per_second);
    r.attr_u32(TCA_TBF_BURST, burst);
    r.end_nest(options);
    return talk(r, "token bucket");
}

class NamespacePair {
public:
    // Runs f with the calling thread inside side A or B; sockets made there stay there.
    template <typename F>
    auto in_a(F&& f) {
        return inside(a_, f);
    }
    template <typename F>
    auto in_b(F&& f) {
        return inside(b_, f);
    }

    // Both directions limited to `bits_per_second`.
    std::expected<void, std::string> shape(std::uint64_t bits_per_second);

private:
    NamespacePair() = default;

    void go_home() {
        if (::setns(home_.get(), CLONE_NEWNET) != 0) std::abort();  // never leave the thread elsewhere
    }

    template <typename F>
    auto inside(const Fd& side, F& f) {
        if (::setns(side.get(), CLONE_NEWNET) != 0) std::abort();
        struct Home {
            NamespacePair* pair;
            ~Home() { pair->go_home(); }
        } home{this};
        return f();
    }

public:
    static std::expected<std::unique_ptr<NamespacePair>, std::string> create() {
        auto pair = std::unique_ptr<NamespacePair>(new NamespacePair);
        pair->home_ = Fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (!pair->home_) return std::unexpected(std::string("no namespace handle: ") + std::strerror(errno));
        for (Fd* side : {&pair->a_, &pair->b_}) {
            if (::unshare(CLONE_NEWNET) != 0)
                return std::unexpected(std::string("network namespaces cannot be made here: ") + std::strerror(errno));
            *side = Fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
            pair->go_home();
            if (!*side) return std::unexpected(std::string("no namespace handle: ") + std::strerror(errno));
        }
        auto made = pair->in_a([&]() -> std::expected<void, std::string> {
            Request r(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
            r.body(ifinfomsg{});
            r.attr_text(IFLA_IFNAME, kSideA);
            const auto info = r.begin_nest(IFLA_LINKINFO);
            r.attr_text(IFLA_INFO_KIND, "veth");
            const auto data = r.begin_nest(IFLA_INFO_DATA);
            const auto peer = r.begin_nest(VETH_INFO_PEER);
            r.body(ifinfomsg{});
            r.attr_text(IFLA_IFNAME, kSideB);
            r.attr_u32(IFLA_NET_NS_FD, static_cast<std::uint32_t>(pair->b_.get()));
            r.end_nest(peer);
            r.end_nest(data);
            r.end_nest(info);
            if (auto ok = talk(r, "veth pair"); !ok) return ok;
            if (auto ok = add_address(kSideA, AF_INET, "10.213.7.1", 24); !ok) return ok;
            if (auto ok = add_address(kSideA, AF_INET6, "fd00:d:7::1", 64); !ok) return ok;
            return set_up(kSideA);
        });
        if (!made) return std::unexpected(made.error());
        made = pair->in_b([&]() -> std::expected<void, std::string> {
            if (auto ok = add_address(kSideB, AF_INET, "10.213.7.2", 24); !ok) return ok;
            if (auto ok = add_address(kSideB, AF_INET6, "fd00:d:7::2", 64); !ok) return ok;
            return set_up(kSideB);
        });
        if (!made) return std::unexpected(made.error());
        return pair;
    }

private:
    Fd home_;
    Fd a_;
    Fd b_;
};

inline std::expected<void, std::string> NamespacePair::shape(std::uint64_t bits_per_second) {
    if (auto ok = in_a([&] { return add_token_bucket(kSideA, bits_per_second); }); !ok) return ok;
    return in_b([&] { return add_token_bucket(kSideB, bits_per_second); });
}

}  // namespace od::platform::netns
