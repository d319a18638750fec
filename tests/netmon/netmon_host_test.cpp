// The monitor's Linux stand-ins on this host: socket tables against sockets the test opens on
// loopback, a procfs fixture, pidfd identities, the stored file under SIGKILL, and the capture
// observing traffic between two network namespaces that the test makes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "commands/fake/fake_shell.h"
#include "netmon/netmon_capture.h"
#include "netmon/netmon_state.h"
#include "platform/netns_pair.h"
#include "platform/linux/socket_tables_linux.h"
#include "platform/file_fixture.h"

extern char** environ;

namespace od::netmon {
namespace {

using platform::file_fixture::TempDir;

struct Socket {
    explicit Socket(int fd) : fd(fd) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// Binds to the loopback address of the family on a port the system picks; gives the port.
std::uint16_t bind_loopback(int fd, bool v6) {
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin6_port);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

NetmonState host_state() {
    return NetmonState(MonitorDeps{platform::default_process_identity_source(), platform::default_socket_tables(),
                                   platform::default_clock()});
}

TEST(NetmonHost, OwnSocketsAreListedWithThisProgram) {
    Socket tcp4(::socket(AF_INET, SOCK_STREAM, 0)), tcp6(::socket(AF_INET6, SOCK_STREAM, 0));
    Socket udp4(::socket(AF_INET, SOCK_DGRAM, 0)), udp6(::socket(AF_INET6, SOCK_DGRAM, 0));
    const auto p_tcp4 = bind_loopback(tcp4.fd, false), p_tcp6 = bind_loopback(tcp6.fd, true);
    const auto p_udp4 = bind_loopback(udp4.fd, false), p_udp6 = bind_loopback(udp6.fd, true);
    ASSERT_EQ(::listen(tcp4.fd, 1), 0);
    ASSERT_EQ(::listen(tcp6.fd, 1), 0);

    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
    ASSERT_GT(n, 0);
    const std::string name = file_name_of(application_key(std::string(exe, static_cast<std::size_t>(n))));
    const std::uint32_t me = static_cast<std::uint32_t>(::getpid());

    NetmonState state = host_state();
    const auto rows = state.list_connections();
    auto find = [&](const std::string& proto, const std::string& local) {
        for (const ConnectionRow& row : rows) {
            if (row.proto == proto && row.local == local) return std::optional<ConnectionRow>(row);
        }
        return std::optional<ConnectionRow>();
    };
    const std::string v6 = "[0000:0000:0000:0000:0000:0000:0000:0001]:";
    auto t4 = find("TCP", "127.0.0.1:" + std::to_string(p_tcp4));
    ASSERT_TRUE(t4);
    EXPECT_EQ(*t4, (ConnectionRow{"TCP", "127.0.0.1:" + std::to_string(p_tcp4), "0.0.0.0:0", "LISTEN", me, name}));
    auto t6 = find("TCP", v6 + std::to_string(p_tcp6));
    ASSERT_TRUE(t6);
    EXPECT_EQ(t6->state, "LISTEN");
    EXPECT_EQ(t6->pid, me);
    auto u4 = find("UDP", "127.0.0.1:" + std::to_string(p_udp4));
    ASSERT_TRUE(u4);
    EXPECT_EQ(*u4, (ConnectionRow{"UDP", "127.0.0.1:" + std::to_string(p_udp4), "*:*", "UDP", me, name}));
    auto u6 = find("UDP", v6 + std::to_string(p_udp6));
    ASSERT_TRUE(u6);
    EXPECT_EQ(u6->name, name);
}

TEST(NetmonHost, ProcfsFixtureRows) {
    TempDir root;
    std::filesystem::create_directories(root.path() / "net");
    std::ofstream(root.path() / "net" / "tcp6")
        << "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
           "tm->when retrnsmt   uid  timeout inode\n"
           "   0: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
           "00:00000000 00000000     0        0 4242 1 0000000000000000 100 0 0 10 0\n"
           "   1: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000200007F:C350 01 00000000:00000000 "
           "00:00000000 00000000     0        0 0 1 0000000000000000 100 0 0 10 0\n"
           "   2: garbage\n";
    auto tables = platform::make_procfs_socket_tables(root.path());
    auto rows = tables->read(platform::SocketTable::tcp6);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    Address loopback6{};
    loopback6[15] = 1;
    EXPECT_EQ((*rows)[0], (platform::SocketRow{loopback6, 80, {}, 0, 2, 0}));
    EXPECT_EQ((*rows)[1], (platform::SocketRow{platform::mapped_ipv4(127, 0, 0, 1), 8080,
                                               platform::mapped_ipv4(127, 0, 0, 2), 50000, 5, 0}));
    EXPECT_FALSE(tables->read(platform::SocketTable::udp4));  // no file: the table is left out
}

TEST(NetmonHost, PidfdIdentityOfAChildThatEnds) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    auto source = platform::default_process_identity_source();
    auto handle = source->open(static_cast<std::uint32_t>(child));
    ASSERT_TRUE(handle) << handle.error().text();
    auto times = (*handle)->times();
    ASSERT_TRUE(times);
    EXPECT_EQ(times->exited, 0u);
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const std::uint64_t created_s = times->created / 10'000'000ULL - platform::kFiletimeUnixOffsetSeconds;
    EXPECT_LE(created_s, now + 1);
    EXPECT_GE(created_s + 60, now);
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
    EXPECT_EQ((*handle)->image_path(), std::string(exe, static_cast<std::size_t>(n)));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    times = (*handle)->times();
    ASSERT_TRUE(times);
    EXPECT_NE(times->exited, 0u);
    EXPECT_FALSE(source->open(static_cast<std::uint32_t>(child)));
}

// A child as this user, and one that has become another account (only root can make one).
TEST(NetmonHost, PidfdIdentityTellsWhetherTheProcessRunsAsThisUser) {
    for (const bool other : {false, true}) {
        if (other && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] another account: needs root\n";
            continue;
        }
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            if (other && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
            (void)::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        auto handle = platform::default_process_identity_source()->open(static_cast<std::uint32_t>(child));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(handle) << handle.error().text();
        const auto owner = (*handle)->runs_as_this_user();
        ASSERT_TRUE(owner) << owner.error().text();
        EXPECT_EQ(*owner, !other);
    }
}

// Kills the save loop at random moments; each time the file must load and hold at least the
// total the loop last reported as saved. Each kill comes a random while after the round's first
// finished save, however long a busy machine took to get there, so every round kills saves in
// progress and none depends on how far the loop got in a given time.
TEST(NetmonHost, KilledSavesLeaveAWholeFile) {
    TempDir dir;
    std::mt19937 random(12345);
    std::uint64_t reported = 0;
    for (int round = 0; round < 40; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::string write_fd = std::to_string(fds[1]);
        std::string program = NETMON_SAVE_LOOP;
        std::string folder = dir.path().string();
        char* argv[] = {program.data(), folder.data(), const_cast<char*>(write_fd.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        ::close(fds[1]);
        // The first report, or the end of the pipe when the loop failed (a bounded wait either
        // way: the child is killed below).
        std::uint64_t total = 0;
        pollfd first{fds[0], POLLIN, 0};
        const bool saved = ::poll(&first, 1, 120'000) == 1 &&
                           ::read(fds[0], &total, sizeof total) == static_cast<ssize_t>(sizeof total);
        if (saved) reported = total;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(saved) << "round " << round << ": no save reported";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the loop ended by itself: " << status;
        while (::read(fds[0], &total, sizeof total) == static_cast<ssize_t>(sizeof total)) reported = total;
        ::close(fds[0]);

        commands::fake::FakeApp app;
        app.set_app_data_dir(dir.path());
        NetmonState state = host_state();
        auto loaded = state.load(app);
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
        std::uint64_t stored = 0;
        for (const auto& [day, pair] : state.usage.value["unattributed"]) stored += pair.first;
        ASSERT_GE(stored, reported) << "round " << round;
    }
}

// ---- The capture between two namespaces -----------------------------------------------------

sockaddr_in endpoint_v4(const char* address, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

int bound_v4(int type, const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const auto at = endpoint_v4(address, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return -1;
    return fd;
}

// What the child reports through its exit status.
enum ChildResult : int {
    kPassed = 0,
    kNoLoad,
    kNoOwnIdentity,
    kStartFailed,
    kWrongNote,
    kTrafficFailed,
    kNothingSeen,
    kNotAttributed,
    kStillHeld,
};

// Runs in a child process whose only thread lives in side A: the capture, its workers and the
// procfs socket tables all see side A's network only. B's sockets were made by the parent.
int capture_in_side_a(int listener_b, int udp_b, const std::filesystem::path& dir) {
    NetmonState state(MonitorDeps{platform::default_process_identity_source(), platform::default_socket_tables(),
                                  platform::default_clock()});
    commands::fake::FakeApp app;
    app.set_app_data_dir(dir);
    app.set_resource_dir(dir);
    if (!state.load(app)) return kNoLoad;
    // This program's own rule blocks it: its packets, once attributed, are counted as blocked
    // (and, since the host's traffic is only observed, still arrive).
    auto own = state.process_identity(static_cast<std::uint32_t>(::getpid()));
    if (!own) return kNoOwnIdentity;
    Policy blocked;
    blocked.blocked = true;
    state.update_app_policy(own->path, blocked);
    // The namespaces' addresses are private ones, which the monitor otherwise leaves alone.
    state.set_exclude_lan(false);
    Capture capture(
        state, CaptureDeps{[](const std::filesystem::path& resources) {
                               return platform::bind_packet_driver(resources, platform::program_packet_driver_check());
                           },
                           platform::default_network_trace(), CaptureTiming{std::chrono::milliseconds(20), 1000}});
    std::unique_lock command(state.command_lock);
    if (!capture.start_capture(app)) return kStartFailed;
    command.unlock();
    const std::string expected = std::string(platform::kTraceUnavailable) +
                                 "; Only unattributed wire traffic is available; " +
                                 std::string(platform::kObserveOnlyNote);
    if (state.status_snapshot().error != expected) return kWrongNote;

    const int client = bound_v4(SOCK_STREAM, "10.213.7.1", 7500);
    const auto server = endpoint_v4("10.213.7.2", 7311);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return kTrafficFailed;
    const int accepted = ::accept(listener_b, nullptr, nullptr);
    const int udp_a = bound_v4(SOCK_DGRAM, "10.213.7.1", 7501);
    // The endpoint tables pick the sockets up within a few ticks, however long a busy machine
    // takes to run them; packets sent after that are attributed. Rounds go on until ten were
    // seen as this program's, or a minute has passed.
    const auto udp_to = endpoint_v4("10.213.7.2", 7312);
    char reply[16];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state.blocked_drops.load() < 10 && std::chrono::steady_clock::now() < deadline) {
        if (::send(client, "ping", 4, 0) != 4 || ::recv(accepted, reply, sizeof reply, 0) != 4) return kTrafficFailed;
        if (::sendto(udp_a, "datagram", 8, 0, reinterpret_cast<const sockaddr*>(&udp_to), sizeof udp_to) != 8 ||
            ::recv(udp_b, reply, sizeof reply, 0) != 8) {
            return kTrafficFailed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    command.lock();
    capture.stop_capture();
    for (int fd : {client, accepted, udp_a}) ::close(fd);
    if (state.captured.load() == 0) return kNothingSeen;
    if (state.blocked_drops.load() < 10) return kNotAttributed;
    if (state.queued_bytes.load() != 0) return kStillHeld;
    return kPassed;
}

TEST(NetmonHost, ObservesTrafficBetweenTwoNamespacesAndAttributesItToThisProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and a packet socket";
    auto pair = platform::netns::NamespacePair::create();
    if (!pair) GTEST_SKIP() << pair.error();
    auto& ns = **pair;
    TempDir dir;
    const int listener = ns.in_b([] { return bound_v4(SOCK_STREAM, "10.213.7.2", 7311); });
    const int udp_b = ns.in_b([] { return bound_v4(SOCK_DGRAM, "10.213.7.2", 7312); });
    ASSERT_GE(listener, 0);
    ASSERT_GE(udp_b, 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const pid_t child = ns.in_a([&] {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(capture_in_side_a(listener, udp_b, dir.path()));
        return pid;
    });
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(listener);
    ::close(udp_b);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kPassed);
}

}  // namespace
}  // namespace od::netmon
