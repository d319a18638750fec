#include "shell/gtk/single_instance.h"

#include "shell/launch_codec.h"

#include "base/log.h"
#include "base/thread.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace od::shell {
namespace {

using Clock = std::chrono::steady_clock;

// Every read and write on the socket, either side, and the whole message of one hand-over.
constexpr auto io_timeout = std::chrono::milliseconds(3000);
// How long a second launch waits for the running instance to take its connection in, when every
// place of the listener is held by others.
constexpr auto connect_wait = std::chrono::milliseconds(5000);
// Connections served at once, each on a thread of its own: a peer that connects and dribbles
// keeps one place for at most io_timeout, and a launch finds another.
constexpr std::size_t instance_connections = 4;
// How often a wait looks at the listener's stop.
constexpr auto stop_check = std::chrono::milliseconds(100);

int poll_until(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* stop) {
    for (;;) {
        if (stop && stop->load()) return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, events, 0};
        const auto step = stop ? std::min(left, stop_check) : left;
        const int r = ::poll(&p, 1, static_cast<int>(step.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r != 0) return r;
    }
}

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// An owner-only folder that is really ours: made when missing; one that exists must be a folder
// (not a link to one), owned by this user, with mode 0700. Anything else may hold what another
// user put there, so it is not used at all.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno_text("cannot create " + dir.string()));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("cannot inspect " + dir.string()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
    if (st.st_uid != ::getuid()) return std::unexpected(dir.string() + " belongs to another user");
    if ((st.st_mode & 07777) != 0700) return std::unexpected(dir.string() + " is open to other users");
    return {};
}

// <XDG_RUNTIME_DIR>/<identifier>, or /tmp/<identifier>-<uid>/<identifier> without a runtime folder.
std::expected<std::filesystem::path, std::string> runtime_candidate(const std::string& identifier) {
    std::filesystem::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        base = runtime;
    } else {
        base = "/tmp/" + identifier + "-" + std::to_string(::getuid());
        if (auto ok = ensure_private_folder(base); !ok) return std::unexpected(ok.error());
    }
    auto dir = base / identifier;
    if (auto ok = ensure_private_folder(dir); !ok) return std::unexpected(ok.error());
    return dir;
}

// <XDG_CACHE_HOME or ~/.cache>/<identifier>: under the user's home, where no other user can
// take the name first.
std::expected<std::filesystem::path, std::string> cache_candidate(const std::string& identifier) {
    std::filesystem::path cache;
    if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') {
        cache = c;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        cache = std::filesystem::path(home) / ".cache";
    } else {
        return std::unexpected("no cache folder (neither XDG_CACHE_HOME nor HOME is set)");
    }
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    auto dir = cache / identifier;
    if (auto ok = ensure_private_folder(dir); !ok) return std::unexpected(ok.error());
    return dir;
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline, const std::atomic<bool>* stop) {
    while (!data.empty()) {
        if (poll_until(fd, POLLOUT, deadline, stop) <= 0) return false;
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes its side, within the size limit and before the deadline: one bound
// for the whole message, however the peer spaces its bytes.
std::optional<std::string> read_all(int fd, std::size_t cap, Clock::time_point deadline,
                                    const std::atomic<bool>* stop) {
    std::string out;
    char buf[8192];
    for (;;) {
        if (poll_until(fd, POLLIN, deadline, stop) <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > cap) return std::nullopt;
    }
}

sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// What the listener's threads share.
struct ListenState {
    std::atomic<bool> stop{false};
    std::function<void(SecondLaunch)> on_launch;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t serving = 0;  // connections being served
    std::mutex launch_mutex;  // one hand-over at a time reaches on_launch
};

// Serves one connected peer: a whole, well-formed hand-over from this user is answered "ok"
// and given on.
void serve(ListenState& state, int peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool same_user = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    std::optional<SecondLaunch> launch;
    if (same_user) {
        if (auto bytes = read_all(peer, max_launch_message, Clock::now() + io_timeout, &state.stop)) {
            launch = decode_launch(*bytes);
        }
        if (launch && !write_all(peer, "ok", Clock::now() + io_timeout, &state.stop)) launch.reset();
    }
    ::close(peer);
    if (!launch) {
        od::log::warn("orvanesuite::shell",
                      "Single-instance: a hand-over was refused (another user, incomplete, malformed or too slow)");
        return;
    }
    std::lock_guard lock(state.launch_mutex);
    if (!state.stop.load()) state.on_launch(std::move(*launch));
}

class SocketListener final : public InstanceListener {
public:
    SocketListener(int fd, std::filesystem::path path, std::function<void(SecondLaunch)> on_launch)
        : fd_(fd), path_(std::move(path)) {
        state_->on_launch = std::move(on_launch);
        struct stat st{};
        if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
        auto started =
            od::spawn([fd = fd_, state = state_] { accept_loop(fd, state); }, ThreadOptions{"single-instance"});
        if (started) {
            thread_ = std::move(*started);
        } else {
            od::log::error("orvanesuite::shell", "Single-instance listener could not start: " + started.error());
            ::close(fd_);
        }
    }
    // Stops the listener and every hand-over in progress (within a stop check) before it goes,
    // so that on_launch is never called once it is gone.
    ~SocketListener() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->stop.store(true);
        }
        state_->changed.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_) (void)thread_->join();
        // Remove the socket only while it is still ours (a later instance may have replaced it).
        struct stat st{};
        if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    }

private:
    static void accept_loop(int fd, std::shared_ptr<ListenState> state) {
        struct Served {
            JoinHandle<void> thread;
            std::shared_ptr<std::atomic<bool>> done;
        };
        std::vector<Served> served;
        while (!state->stop.load()) {
            {
                // A free place first: while every place is held, a launch waits in the backlog.
                std::unique_lock lock(state->mutex);
                (void)state->changed.wait_for(
                    lock, stop_check, [&] { return state->stop.load() || state->serving < instance_connections; });
                if (state->serving >= instance_connections) continue;
            }
            if (state->stop.load()) break;
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(stop_check.count()));
            if (state->stop.load()) break;
            if (r <= 0) continue;
            const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            {
                std::lock_guard lock(state->mutex);
                ++state->serving;
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            auto thread = od::spawn(
                [state, peer, done] {
                    serve(*state, peer);
                    done->store(true);
                    {
                        std::lock_guard lock(state->mutex);
                        --state->serving;
                    }
                    state->changed.notify_all();
                },
                ThreadOptions{"single-instance"});
            if (!thread) {
                ::close(peer);
                std::lock_guard lock(state->mutex);
                --state->serving;
                continue;
            }
            // Threads that are done are joined as the loop goes, so that they do not pile up.
            std::erase_if(served, [](Served& t) { return t.done->load() && (t.thread.join(), true); });
            served.push_back({std::move(*thread), std::move(done)});
        }
        for (auto& t : served) (void)t.thread.join();
        ::close(fd);
    }

    int fd_;
    std::filesystem::path path_;
    ino_t inode_ = 0;
    std::shared_ptr<ListenState> state_ = std::make_shared<ListenState>();
    std::optional<JoinHandle<void>> thread_;
};

}  // namespace

std::expected<std::filesystem::path, std::string> private_runtime_folder(const std::string& identifier) {
    auto dir = runtime_candidate(identifier);
    if (dir) return dir;
    od::log::warn("orvanesuite::shell", "not using the runtime folder: " + dir.error() + "; using the cache folder");
    auto fallback = cache_candidate(identifier);
    if (!fallback) return std::unexpected(dir.error() + "; " + fallback.error());
    return fallback;
}

std::expected<std::filesystem::path, std::string> instance_socket_path(const std::string& identifier) {
    auto dir = private_runtime_folder(identifier);
    if (!dir) return std::unexpected(dir.error());
    auto path = *dir / "instance.sock";
    if (path.string().size() >= sizeof(sockaddr_un{}.sun_path))
        return std::unexpected("socket path too long: " + path.string());
    return path;
}

std::expected<InstanceClaim, std::string> claim_instance(const std::filesystem::path& socket_path,
                                                         const SecondLaunch& launch,
                                                         std::function<void(SecondLaunch)> on_launch) {
    const sockaddr_un addr = address_of(socket_path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(errno_text("cannot create the single-instance socket"));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            if (::listen(fd, 16) != 0) {
                const std::string e = errno_text("cannot listen on " + socket_path.string());
                ::close(fd);
                return std::unexpected(e);
            }
            InstanceClaim claim;
            claim.listener = std::make_unique<SocketListener>(fd, socket_path, std::move(on_launch));
            return claim;
        }
        const int bind_errno = errno;
        ::close(fd);
        if (bind_errno != EADDRINUSE) {
            errno = bind_errno;
            return std::unexpected(errno_text("cannot bind " + socket_path.string()));
        }
        // Someone holds the name: a running instance, or a socket left by one that crashed.
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0) return std::unexpected(errno_text("cannot create the single-instance socket"));
        if (::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            // The running instance may have every place taken for a while: the answer may take
            // that long and then the time of one hand-over.
            const auto started = Clock::now();
            const bool sent = write_all(client, encode_launch(launch), started + connect_wait + io_timeout, nullptr);
            ::shutdown(client, SHUT_WR);
            const auto ack = sent ? read_all(client, 16, started + connect_wait + io_timeout, nullptr) : std::nullopt;
            ::close(client);
            if (ack && *ack == "ok") return InstanceClaim{Desktop::Instance::handed_over, nullptr};
            return std::unexpected("the running instance did not take the launch");
        }
        ::close(client);
        ::unlink(socket_path.c_str());  // stale: nobody listens
    }
    return std::unexpected("cannot claim " + socket_path.string());
}

}  // namespace od::shell
