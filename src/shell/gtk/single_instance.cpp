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

#include <atomic>

namespace od::shell {
namespace {

constexpr int io_timeout_ms = 3000;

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

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, io_timeout_ms) <= 0) return false;
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes its side, within the size and time limits.
std::optional<std::string> read_all(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, io_timeout_ms) <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_launch_message) return std::nullopt;
    }
}

sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

class SocketListener final : public InstanceListener {
public:
    SocketListener(int fd, std::filesystem::path path, std::function<void(SecondLaunch)> on_launch)
        : fd_(fd), path_(std::move(path)), on_launch_(std::move(on_launch)) {
        struct stat st{};
        if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
        auto started = od::spawn_detached([fd = fd_, stop = stop_, cb = on_launch_] { accept_loop(fd, stop, cb); });
        if (!started)
            od::log::error("orvanesuite::shell", "Single-instance listener could not start: " + started.error());
    }
    ~SocketListener() override {
        stop_->store(true);
        ::shutdown(fd_, SHUT_RDWR);
        // Remove the socket only while it is still ours (a later instance may have replaced it).
        struct stat st{};
        if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    }

private:
    // Owns copies of what it uses: it may outlive the listener object by one poll interval.
    static void accept_loop(int fd, std::shared_ptr<std::atomic<bool>> stop,
                            std::function<void(SecondLaunch)> on_launch) {
        while (!stop->load()) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 500);
            if (stop->load()) break;
            if (r <= 0) continue;
            const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            ucred cred{};
            socklen_t len = sizeof cred;
            const bool same_user =
                ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
            std::optional<SecondLaunch> launch;
            if (same_user) {
                if (auto bytes = read_all(peer)) launch = decode_launch(*bytes);
                if (launch) (void)write_all(peer, "ok");
            }
            ::close(peer);
            if (launch && !stop->load()) on_launch(std::move(*launch));
        }
        ::close(fd);
    }

    int fd_;
    std::filesystem::path path_;
    ino_t inode_ = 0;
    std::function<void(SecondLaunch)> on_launch_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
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
            const bool sent = write_all(client, encode_launch(launch));
            ::shutdown(client, SHUT_WR);
            const auto ack = sent ? read_all(client) : std::nullopt;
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
