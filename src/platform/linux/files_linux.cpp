#include "platform/linux/files_linux.h"
#include "platform/linux/regular_file.h"
#include "platform/linux/unique_fd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace od::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    struct passwd entry{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

class LinuxFolders : public Folders {
public:
    std::expected<std::filesystem::path, OsError> known(KnownFolder folder) const override {
        if (folder == KnownFolder::temp) {
            return absolute_env("TMPDIR").value_or(std::filesystem::path("/tmp"));
        }
        auto home = home_dir();
        switch (folder) {
            case KnownFolder::roaming_app_data:
                if (auto config = absolute_env("XDG_CONFIG_HOME")) return *config;
                if (home) return *home / ".config";
                break;
            case KnownFolder::local_app_data:
                if (auto data = absolute_env("XDG_DATA_HOME")) return *data;
                if (home) return *home / ".local" / "share";
                break;
            case KnownFolder::program_data:
            case KnownFolder::program_files: {
                // Machine-wide folders of Windows stay inside the user's own data here: the
                // stand-in never writes to /var, /etc or /usr.
                auto local = known(KnownFolder::local_app_data);
                if (local) return *local / std::string(known_folder_name(folder));
                return local;
            }
            case KnownFolder::startup: {
                auto roaming = known(KnownFolder::roaming_app_data);
                if (roaming) return *roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
                return roaming;
            }
            case KnownFolder::documents:
                if (home) return *home / "Documents";
                break;
            case KnownFolder::desktop:
                if (home) return *home / "Desktop";
                break;
            case KnownFolder::temp: break;
        }
        return std::unexpected(os_error(kErrorPathNotFound));
    }
};

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// RFC 2396 escaping for the Path key of a .trashinfo file.
std::string escape_path(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '_' || c == '.' || c == '~' || c == '!' || c == '*' || c == '\'' ||
                           c == '(' || c == ')';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string local_time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
    return buffer;
}

bool contains(const std::filesystem::path& folder, const std::filesystem::path& inner) {
    auto f = folder.begin();
    auto i = inner.begin();
    for (; f != folder.end(); ++f, ++i) {
        if (f->empty()) continue;  // a trailing separator
        if (i == inner.end() || *f != *i) return false;
    }
    return true;
}

std::expected<void, OsError> make_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
    return {};
}

class XdgTrash : public RecycleBin {
public:
    explicit XdgTrash(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::expected<void, OsError> recycle(const std::filesystem::path& path) override {
        if (dir_.empty()) return std::unexpected(os_error(kErrorPathNotFound));
        // After a link, ".." is the parent of the link's target to the kernel but the link's own
        // parent to anyone reading the text (and to Windows): such a path names two items.
        for (const auto& part : path) {
            if (part == "..") return std::unexpected(os_error(kErrorBadPathname));
        }
        std::filesystem::path named = std::filesystem::absolute(path).lexically_normal();
        if (named.filename().empty()) named = named.parent_path();
        if (named == named.root_path()) return std::unexpected(os_error(kErrorAccessDenied));
        const std::string name = named.filename().string();

        // The item is its last component inside the folder that holds it, found once: what is
        // checked here is what is moved below, whatever links lead to that folder.
        const int parent = ::open(named.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) return std::unexpected(last_os_error());
        auto outcome = recycle_in(parent, named.parent_path(), name);
        ::close(parent);
        return outcome;
    }

private:
    std::expected<void, OsError> recycle_in(int parent, const std::filesystem::path& named_parent,
                                            const std::string& name) {
        struct stat st{};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error());
        // Where the open folder really is, for the info file and the check below; without /proc,
        // the folder's path with its links resolved.
        std::error_code ec;
        auto parent_path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(parent), ec);
        if (ec || !parent_path.is_absolute()) parent_path = std::filesystem::canonical(named_parent, ec);
        if (ec) return std::unexpected(os_error_from(ec));
        const std::filesystem::path item = parent_path / name;
        const std::filesystem::path trash = std::filesystem::weakly_canonical(std::filesystem::absolute(dir_), ec);
        if (ec) return std::unexpected(os_error_from(ec));
        // The trash cannot go into itself, and neither can a folder that holds it.
        if (contains(item, trash)) return std::unexpected(os_error(kErrorAccessDenied));

        std::filesystem::create_directories(trash.parent_path(), ec);
        if (ec) return std::unexpected(os_error_from(ec));
        for (const auto& dir : {trash, trash / "files", trash / "info"}) {
            if (auto made = make_private_dir(dir); !made) return made;
        }

        const std::string info_text =
            "[Trash Info]\nPath=" + escape_path(item.string()) + "\nDeletionDate=" + local_time_stamp() + "\n";
        for (int n = 1; n < 100000; ++n) {
            const std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
            const std::filesystem::path info = trash / "info" / (candidate + ".trashinfo");
            const std::filesystem::path stored = trash / "files" / candidate;
            // Creating the info file exclusively reserves the name against other trashers.
            const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return std::unexpected(last_os_error());
            }
            struct stat taken{};
            if (::lstat(stored.c_str(), &taken) == 0) {
                ::close(fd);
                ::unlink(info.c_str());
                continue;
            }
            auto written = write_all(fd, info_text);
            if (written && ::fsync(fd) != 0) written = std::unexpected(last_os_error());
            ::close(fd);
            if (!written) {
                ::unlink(info.c_str());
                return written;
            }
            if (::renameat(parent, name.c_str(), AT_FDCWD, stored.c_str()) != 0) {
                const int error = errno;
                ::unlink(info.c_str());
                return std::unexpected(os_error_from_errno(error));
            }
            return {};
        }
        return std::unexpected(os_error(kErrorFileExists));
    }

    std::filesystem::path dir_;
};

}  // namespace

std::unique_ptr<Folders> default_folders() { return std::make_unique<LinuxFolders>(); }

namespace {

// write_file_atomic's temporary siblings are "." + the file's name + unique_temp_name("", "tmp"),
// that is ".<name>_<process>_<time>_<counter>.tmp": hidden, and never a name the program uses.
std::string atomic_temp_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + "_"; }

}  // namespace

std::expected<void, OsError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    if (target.filename().empty()) return std::unexpected(os_error(kErrorInvalidParameter));
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const std::filesystem::path temp = dir / (atomic_temp_prefix(target) + unique_temp_name("", "tmp").substr(1));

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_os_error());
    auto fail = [&](OsError error) -> std::expected<void, OsError> {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };

    // A replaced file keeps its permissions.
    struct stat old{};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);

    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return fail(written.error());
    }
    if (::fsync(fd) != 0) {
        OsError error = last_os_error();
        ::close(fd);
        return fail(error);
    }
    if (::close(fd) != 0) return fail(last_os_error());
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_os_error());

    // Make the rename itself durable; the new content is in place whatever this answers.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

std::expected<bool, OsError> keep_undo_copy(const std::filesystem::path& copy, std::string_view bytes) {
    if (copy.filename().empty()) return std::unexpected(os_error(kErrorInvalidParameter));
    // True while the copy's name is free; false for a plain copy already there.
    auto free_name = [&]() -> std::expected<bool, OsError> {
        struct stat st{};
        if (::lstat(copy.c_str(), &st) != 0) {
            if (errno == ENOENT) return true;
            return std::unexpected(last_os_error());
        }
        if (S_ISLNK(st.st_mode)) return std::unexpected(linked_path_error(copy.string()));
        if (!S_ISREG(st.st_mode)) return std::unexpected(not_plain_file_error(copy.string()));
        return false;
    };
    auto state = free_name();
    if (!state || !*state) return state;
    std::filesystem::path dir = copy.parent_path();
    if (dir.empty()) dir = ".";
    const std::filesystem::path temp = dir / (atomic_temp_prefix(copy) + unique_temp_name("", "tmp").substr(1));
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return std::unexpected(last_os_error());
    auto written = write_all(fd.get(), bytes);
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(last_os_error());
    fd.reset();
    if (written && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) != 0) {
        written = std::unexpected(last_os_error());
    }
    if (!written) {
        ::unlink(temp.c_str());
        // Another step made the copy meanwhile: it stays when it is a plain file.
        if (written.error().code == kErrorAlreadyExists || written.error().code == kErrorFileExists) {
            auto again = free_name();
            if (!again || !*again) return again;
        }
        return std::unexpected(written.error());
    }
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.valid()) ::fsync(dir_fd.get());
    return true;
}

std::expected<void, OsError> write_file_through(const std::filesystem::path& target,
                                                const std::filesystem::path& pending, std::string_view bytes) {
    if (target.filename().empty() || pending.filename().empty())
        return std::unexpected(os_error(kErrorInvalidParameter));
    // unlink removes a planted link itself; O_EXCL | O_NOFOLLOW then refuses anything that
    // appears in its place before the open.
    if (::unlink(pending.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
    const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_os_error());
    auto fail = [&](OsError error) -> std::expected<void, OsError> {
        ::unlink(pending.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return fail(written.error());
    }
    if (::fsync(fd) != 0) {
        OsError error = last_os_error();
        ::close(fd);
        return fail(error);
    }
    if (::close(fd) != 0) return fail(last_os_error());
    if (::rename(pending.c_str(), target.c_str()) != 0) return fail(last_os_error());
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

std::expected<void, OsError> write_file_flushed(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_os_error());
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return std::unexpected(written.error());
    }
    if (::fsync(fd) != 0) {
        OsError error = last_os_error();
        ::close(fd);
        return std::unexpected(error);
    }
    if (::close(fd) != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<void, OsError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<void, OsError> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
    return {};
}

std::size_t remove_atomic_write_leftovers(const std::filesystem::path& target) {
    if (target.filename().empty()) return 0;
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const std::string prefix = atomic_temp_prefix(target);
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !is_temp_sibling_name(name, target.filename().string())) continue;
        // A link or folder of that name is nothing write_file_atomic made.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

std::expected<std::string, OsError> read_file_capped(const std::filesystem::path& path, std::size_t cap) {
    const std::string label = path.string();
    auto fd = open_regular_file(AT_FDCWD, path.c_str(), label);
    if (!fd) return std::unexpected(fd.error());
    // A file already over the cap is refused before anything is read; one that grows meanwhile
    // still stops at the cap below.
    struct stat st{};
    if (::fstat(fd->get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > cap) {
        return std::unexpected(file_too_large_error(label, cap));
    }
    auto bytes = read_up_to(fd->get(), cap == SIZE_MAX ? cap : cap + 1);
    if (!bytes) return bytes;
    if (bytes->size() > cap) return std::unexpected(file_too_large_error(label, cap));
    return bytes;
}

std::expected<void, OsError> check_plain_write_target(const std::filesystem::path& file,
                                                      const std::filesystem::path& below) {
    struct stat st{};
    for (const auto& folder : folders_to_check(file, below)) {
        if (::lstat(folder.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(last_os_error());
        }
        if (S_ISLNK(st.st_mode)) return std::unexpected(linked_path_error(folder.string()));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(kErrorPathNotFound));
    }
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(last_os_error());
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(linked_path_error(file.string()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_plain_file_error(file.string()));
    if (st.st_nlink > 1) {
        return std::unexpected(hard_linked_error(file.string()));
    }
    return {};
}

std::optional<std::filesystem::path> xdg_trash_dir() {
    auto data = LinuxFolders().known(KnownFolder::local_app_data);
    if (!data) return std::nullopt;
    return *data / "Trash";
}

std::unique_ptr<RecycleBin> make_xdg_trash(std::filesystem::path trash_dir) {
    return std::make_unique<XdgTrash>(std::move(trash_dir));
}

std::unique_ptr<RecycleBin> default_recycle_bin() {
    return make_xdg_trash(xdg_trash_dir().value_or(std::filesystem::path()));
}

}  // namespace od::platform

namespace od::platform {

std::expected<std::filesystem::path, OsError> hosts_file_path(const Folders& folders) {
    auto dir = local_data_dir(folders);
    if (!dir) return dir;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(os_error_from(ec));
    std::filesystem::path hosts = *dir / "simulated-hosts";
    // O_EXCL: an existing file, whatever it holds, stays as it is.
    UniqueFd fd(::open(hosts.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd && errno != EEXIST) return std::unexpected(os_error_from_errno(errno));
    return hosts;
}

}  // namespace od::platform

namespace od::platform {

namespace {

class LinuxFileMetadata : public FileMetadataSource {
public:
    std::expected<FileMetadata, OsError> metadata(const std::filesystem::path& path) const override {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
        return from_stat(st);
    }
    std::expected<FileMetadata, OsError> followed_metadata(const std::filesystem::path& path) const override {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
        return from_stat(st);
    }

private:
    static FileMetadata from_stat(const struct stat& st) {
        FileMetadata m;
        m.is_directory = S_ISDIR(st.st_mode);
        m.is_name_surrogate = S_ISLNK(st.st_mode);
        if (!m.is_directory) m.size = static_cast<std::uint64_t>(st.st_size);
        m.last_write_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        m.last_write_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        return m;
    }
};

}  // namespace

std::unique_ptr<FileMetadataSource> default_file_metadata() { return std::make_unique<LinuxFileMetadata>(); }

}  // namespace od::platform

namespace od::platform {

struct WrittenFile::State {
    UniqueFd folder;
    UniqueFd file;
    std::string name;
    std::filesystem::path path;
};

WrittenFile::WrittenFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
WrittenFile::WrittenFile(WrittenFile&& other) noexcept = default;
WrittenFile& WrittenFile::operator=(WrittenFile&& other) noexcept = default;
WrittenFile::~WrittenFile() = default;

std::expected<WrittenFile, OsError> WrittenFile::create(const std::filesystem::path& parent, std::string_view folder,
                                                        std::string_view name) {
    const std::string folder_name(folder);
    const std::string file_name(name);
    const std::filesystem::path folder_path = parent / folder_name;
    UniqueFd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!above.valid()) return std::unexpected(last_os_error());
    if (::mkdirat(above.get(), folder_name.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(last_os_error());
    }
    auto state = std::make_unique<State>();
    state->folder =
        UniqueFd(::openat(above.get(), folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!state->folder.valid()) {
        struct stat st{};
        if (::fstatat(above.get(), folder_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return std::unexpected(linked_path_error(folder_path.string()));
        }
        return std::unexpected(last_os_error());
    }
    // A link planted at the name goes itself; O_EXCL | O_NOFOLLOW then refuses anything that
    // appears in its place before the create.
    if (::unlinkat(state->folder.get(), file_name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(last_os_error());
    }
    state->file = UniqueFd(
        ::openat(state->folder.get(), file_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!state->file.valid()) return std::unexpected(last_os_error());
    state->name = file_name;
    state->path = folder_path / file_name;
    return WrittenFile(std::move(state));
}

const std::filesystem::path& WrittenFile::path() const { return state_->path; }

std::expected<void, OsError> WrittenFile::append(std::string_view bytes) {
    return write_all(state_->file.get(), bytes);
}

std::expected<void, OsError> WrittenFile::flush() {
    if (::fsync(state_->file.get()) != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<std::size_t, OsError> WrittenFile::read_at(std::uint64_t offset, std::span<char> buffer) const {
    for (;;) {
        const ssize_t n = ::pread(state_->file.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

void WrittenFile::remove() {
    // Only while the name is still the file that was written.
    struct stat named{};
    struct stat own{};
    if (::fstatat(state_->folder.get(), state_->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstat(state_->file.get(), &own) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
        ::unlinkat(state_->folder.get(), state_->name.c_str(), 0);
    }
}

}  // namespace od::platform
