// The private folder on Linux: mkdtemp in the temporary folder, everything inside reached through
// the folder's descriptor, so a folder renamed away and replaced by another under the same name
// is never written to, read from or emptied by mistake.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "platform/files.h"
#include "platform/linux/unique_fd.h"
#include "platform/private_dir.h"
#include "platform/process.h"

namespace od::platform {

namespace {

using Fd = UniqueFd;

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes everything below the folder open at dir_fd, never following a link.
void remove_contents(int dir_fd) {
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    for (const auto& name : names) {
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
        Fd inner(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner.valid()) continue;
        remove_contents(inner.get());
        ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    }
}

std::expected<std::string, OsError> read_capped(int fd, std::size_t cap) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        if (n == 0) return bytes;
        // A file that grew after its size was checked still stops at the cap.
        if (static_cast<std::size_t>(n) > cap - bytes.size()) return std::unexpected(os_error(kErrorFileTooLarge));
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

struct PrivateDir::State {
    std::filesystem::path path;
    Fd dir;
    struct stat dir_stat{};
    struct Held {
        Fd fd;
        std::string bytes;
    };
    std::map<std::string, Held, std::less<>> files;
    std::map<std::string, Fd, std::less<>> writing;
    std::map<std::string, Fd, std::less<>> sealed;

    ~State() {
        if (!dir.valid()) return;
        remove_contents(dir.get());
        // Only the folder made here goes; one put in its place under the same name stays.
        struct stat now{};
        if (::lstat(path.c_str(), &now) == 0 && same_inode(now, dir_stat)) ::rmdir(path.c_str());
    }
};

PrivateDir::PrivateDir(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateDir::PrivateDir(PrivateDir&& other) noexcept = default;
PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept = default;
PrivateDir::~PrivateDir() = default;

const std::filesystem::path& PrivateDir::path() const { return state_->path; }

std::filesystem::path PrivateDir::file_path(std::string_view name) const { return state_->path / std::string(name); }

std::expected<PrivateDir, OsError> PrivateDir::create(std::string_view stem) {
    auto temp = default_folders()->known(KnownFolder::temp);
    if (!temp) return std::unexpected(temp.error());
    return create_in(*temp, stem);
}

std::expected<PrivateDir, OsError> PrivateDir::create_in(const std::filesystem::path& parent, std::string_view stem) {
    if (!is_plain_tool_name(stem)) return std::unexpected(os_error(kErrorInvalidName));
    std::string pattern = (parent / (std::string(stem) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(last_os_error());
    auto state = std::make_unique<State>();
    state->path = pattern;
    state->dir = Fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!state->dir.valid()) {
        const OsError error = last_os_error();
        ::rmdir(pattern.c_str());
        return std::unexpected(error);
    }
    if (::fstat(state->dir.get(), &state->dir_stat) != 0) return std::unexpected(last_os_error());
    return PrivateDir(std::move(state));
}

std::expected<void, OsError> PrivateDir::write_file(std::string_view name, std::string_view bytes) {
    if (!is_plain_tool_name(name)) return std::unexpected(os_error(kErrorInvalidName));
    const std::string file(name);
    Fd fd(::openat(state_->dir.get(), file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(last_os_error());
    for (std::string_view rest = bytes; !rest.empty();) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const OsError error = last_os_error();
            ::unlinkat(state_->dir.get(), file.c_str(), 0);
            return std::unexpected(error);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    state_->files[file] = State::Held{std::move(fd), std::string(bytes)};
    return {};
}

std::expected<void, OsError> PrivateDir::check_unchanged(std::string_view name) const {
    const auto held = state_->files.find(name);
    if (held == state_->files.end()) return std::unexpected(os_error(kErrorFileNotFound));
    const std::filesystem::path file = file_path(name);
    const OsError changed = changed_file_error(file);

    // The folder by its path: the same folder, still ours alone.
    struct stat dir_now{};
    if (::lstat(state_->path.c_str(), &dir_now) != 0 || !same_inode(dir_now, state_->dir_stat) ||
        !S_ISDIR(dir_now.st_mode) || (dir_now.st_mode & 07777) != 0700 || dir_now.st_uid != ::geteuid()) {
        return std::unexpected(changed);
    }
    // The file by its path, the way a child will open it.
    Fd by_path(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat file_now{};
    struct stat file_held{};
    if (!by_path.valid() || ::fstat(by_path.get(), &file_now) != 0 || ::fstat(held->second.fd.get(), &file_held) != 0 ||
        !same_inode(file_now, file_held) || !S_ISREG(file_now.st_mode) ||
        static_cast<std::size_t>(file_now.st_size) != held->second.bytes.size()) {
        return std::unexpected(changed);
    }
    std::string now(held->second.bytes.size(), '\0');
    std::size_t got = 0;
    while (got < now.size()) {
        const ssize_t n = ::pread(held->second.fd.get(), now.data() + got, now.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(changed);
        got += static_cast<std::size_t>(n);
    }
    if (now != held->second.bytes) return std::unexpected(changed);
    return {};
}

std::expected<std::string, OsError> PrivateDir::read_file(std::string_view name, std::size_t cap) const {
    if (!is_plain_tool_name(name)) return std::unexpected(os_error(kErrorInvalidName));
    // O_NONBLOCK: a pipe planted at the name must not hang the open.
    Fd fd(::openat(state_->dir.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_os_error());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(kErrorAccessDenied));
    if (static_cast<std::uintmax_t>(st.st_size) > cap) return std::unexpected(os_error(kErrorFileTooLarge));
    return read_capped(fd.get(), cap);
}

std::expected<void, OsError> PrivateDir::create_file(std::string_view name) {
    if (!is_plain_tool_name(name)) return std::unexpected(os_error(kErrorInvalidName));
    const std::string file(name);
    Fd fd(::openat(state_->dir.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(last_os_error());
    state_->writing[file] = std::move(fd);
    return {};
}

std::expected<void, OsError> PrivateDir::append_file(std::string_view name, std::string_view bytes) {
    const auto open = state_->writing.find(name);
    if (open == state_->writing.end()) return std::unexpected(os_error(kErrorFileNotFound));
    for (std::string_view rest = bytes; !rest.empty();) {
        const ssize_t n = ::write(open->second.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, OsError> PrivateDir::seal_file(std::string_view name) {
    const auto open = state_->writing.find(name);
    if (open == state_->writing.end()) return std::unexpected(os_error(kErrorFileNotFound));
    Fd writer = std::move(open->second);
    state_->writing.erase(open);
    // The hold reads only; it is opened again through the folder and must be the file written.
    Fd held(::openat(state_->dir.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!held.valid()) return std::unexpected(last_os_error());
    struct stat written{};
    struct stat now{};
    if (::fstat(writer.get(), &written) != 0 || ::fstat(held.get(), &now) != 0) return std::unexpected(last_os_error());
    if (!same_inode(written, now) || !S_ISREG(now.st_mode)) return std::unexpected(changed_file_error(file_path(name)));
    ::fchmod(held.get(), 0400);
    state_->sealed[std::string(name)] = std::move(held);
    return {};
}

std::expected<std::size_t, OsError> PrivateDir::read_sealed(std::string_view name, std::uint64_t offset,
                                                            std::span<char> buffer) const {
    const auto held = state_->sealed.find(name);
    if (held == state_->sealed.end()) return std::unexpected(os_error(kErrorFileNotFound));
    for (;;) {
        const ssize_t n = ::pread(held->second.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

}  // namespace od::platform
