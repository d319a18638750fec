// Host stand-in of the file-system facility: Windows drive paths read from folders of the host.
//
// Windows matches names without regard to case, so each component is looked up as written and,
// when no entry has exactly that name, among the folder's entries by their case-folded form.
// A symbolic link is shown as Windows shows a symbolic link: a reparse point with the
// symbolic-link tag, a folder when it leads to one.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "base/text.h"
#include "platform/files.h"
#include "platform/linux/file_system_linux.h"
#include "platform/linux/regular_file.h"
#include "platform/linux/unique_fd.h"

namespace od::platform {
namespace {

// The answer for a path outside the mapped drives, given in the Windows code for a missing path.
OsError not_found() { return os_error(kErrorPathNotFound); }

// The name Windows opens for one component as written: the path layer drops one trailing dot of
// a folder on the way and every trailing dot and blank of the last name ("Windows." and
// "Windows.." are "Windows"), and the file system reads the suffixes that name an entry's own
// data or index as the entry. Any other stream has no counterpart here, and a name cannot hold a
// zero byte. An empty answer: the component names the folder it is in.
std::expected<std::string, OsError> windows_name(std::string_view written, bool last) {
    std::string name(written);
    if (name.find('\0') != std::string::npos) return std::unexpected(os_error(kErrorInvalidName));
    // "." and ".." on the way are left whole; dropping a dot would turn ".." into "." and so name
    // another folder. A name such as "logs." loses its one dot, and "logs.." becomes "logs.".
    const bool dots_only = name.find_first_not_of('.') == std::string::npos;
    if (last) {
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    } else if (!dots_only && name.back() == '.') {
        name.pop_back();
    }
    const auto colon = name.find(':');
    if (colon == std::string::npos) return name;
    // The suffix runs from the first colon and is compared in lower case. "notes.txt::$DATA" has
    // its colon at 9, the suffix becomes "::$data", and cutting at 9 leaves "notes.txt".
    // "notes.txt:extra:$DATA" gives ":extra:$data", which is not in the list and is refused.
    const std::string suffix = od::text::ascii_lower(std::string_view(name).substr(colon));
    if (!last || (suffix != "::$data" && suffix != "::$index_allocation" && suffix != ":$i30:$index_allocation")) {
        return std::unexpected(os_error(kErrorInvalidName));
    }
    name.resize(colon);
    return name;
}

// `st` must come from a call that does not follow links, or the link branch is never reached. The
// caller works out `leads_to_folder`, since that needs a second look at the target. A broken link
// is a reparse point without the folder attribute. Links and folders keep the default size, and
// whatever is neither, sockets and pipes included, counts as a file.
FileInfo info_from(const struct stat& st, bool leads_to_folder) {
    FileInfo info;
    if (S_ISLNK(st.st_mode)) {
        info.attributes = file_attribute::reparse_point | (leads_to_folder ? file_attribute::directory : 0u);
        info.reparse_tag = kReparseTagSymlink;
    } else if (S_ISDIR(st.st_mode)) {
        info.attributes = file_attribute::directory;
    } else {
        info.attributes = file_attribute::archive;
        info.size = static_cast<std::uint64_t>(st.st_size);
    }
    return info;
}

// Flag 0 makes fstatat follow the link, so this sees the target. A broken link or a loop fails the
// call and counts as "no folder".
bool folder_behind(int dirfd, const char* name) {
    struct stat target{};
    return ::fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
}

// write may take fewer bytes than it was given, so the rest is offered again: of 10 bytes with 4
// taken, the next round writes the last 6. A signal before any byte was written gives EINTR and
// the same bytes are tried again. Empty input succeeds without a call.
std::expected<void, OsError> write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Describes the entry itself, so for a link the size and time are the link's own. A folder's
// st_size is the host's bookkeeping, not content, and is given as 0.
FileMetadata metadata_from(const struct stat& st) {
    FileMetadata meta;
    meta.is_directory = S_ISDIR(st.st_mode);
    meta.is_name_surrogate = S_ISLNK(st.st_mode);
    meta.size = meta.is_directory ? 0 : static_cast<std::uint64_t>(st.st_size);
    meta.last_write_seconds = st.st_mtim.tv_sec;
    meta.last_write_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return meta;
}

// The entry of `folder` that Windows would open for `written`: the name exactly when there is
// one, else the first whose case-folded form matches, else the name as written (for a create).
std::expected<std::string, OsError> entry_in(int folder, std::string_view written) {
    // The name goes straight into calls relative to `folder`, where a slash would walk on to some
    // other place, so it must be one plain component.
    if (!winpath::is_plain_name(written)) return std::unexpected(os_error(kErrorInvalidName));
    auto named = windows_name(written, true);
    if (!named) return std::unexpected(named.error());
    // A name of just dots and blanks, such as "...", shrinks to nothing and would mean the folder
    // itself. resolve() skips such a component; here an entry is required, so it is an error.
    if (named->empty()) return std::unexpected(os_error(kErrorInvalidName));
    struct stat st{};
    // The exact spelling wins, so with both "Readme" and "README" in the folder each can still be
    // reached by its own name. It also spares reading the folder in the usual case.
    if (::fstatat(folder, named->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return *named;
    // Opening "." gives a listing with its own read position; a duplicate of `folder` would share
    // one with it, and a second listing would start where the first stopped. If the listing cannot
    // be had, the name as written is the answer and the caller's own call reports the trouble.
    UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return *named;
    // On success the stream owns the descriptor and closedir closes it, so the UniqueFd lets go
    // just after this check. On failure the UniqueFd still closes it.
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) return *named;
    (void)listing.release();
    std::string found = *named;
    // Where several entries differ only in case and none is exact, the first in the host's folder
    // order is taken, and that order is not sorted.
    while (const dirent* e = ::readdir(dir)) {
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != ".." &&
            winpath::equal_ignore_case(e->d_name, *named)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// One folder inside `parent`, opened as itself: a link is refused, never followed, and a missing
// folder is made first when asked. `shown` names the component in refusals.
std::expected<UniqueFd, OsError> open_below(int parent, std::string_view written, bool create,
                                            const std::string& shown) {
    auto name = entry_in(parent, written);
    if (!name) return std::unexpected(name.error());
    // The first round finds the folder or makes it, the second opens what was made. The new folder
    // is opened with the same flags as an old one, so a link put in its place meanwhile is refused
    // too.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::openat(parent, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid()) return fd;
        // Saved because the fstatat below sets errno anew. That call is there to choose the error:
        // O_NOFOLLOW and O_DIRECTORY refuse links and files, but their errno does not tell the two
        // apart reliably.
        const int error = errno;
        struct stat st{};
        if (::fstatat(parent, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return std::unexpected(linked_path_error(shown));
            if (!S_ISDIR(st.st_mode)) return std::unexpected(not_plain_file_error(shown));
            return std::unexpected(os_error_from_errno(error));
        }
        // This errno is fstatat's. A missing entry is the one case that may lead to creation; any
        // other failure, such as a folder that may not be searched, is passed on.
        if (errno != ENOENT) return std::unexpected(os_error_from_errno(errno));
        if (!create) return std::unexpected(os_error(kErrorPathNotFound));
        // EEXIST means someone else made the entry since the look above; the next round opens it
        // and checks what it is.
        if (::mkdirat(parent, name->c_str(), 0755) != 0 && errno != EEXIST) {
            return std::unexpected(os_error_from_errno(errno));
        }
    }
    return std::unexpected(os_error(kErrorPathNotFound));
}

// Every entry of the open folder `dir` but "." and "..", each named by `path_of`, and closes it.
// With `kinds_only`, a folder or regular file is told by its kind alone, without a stat call.
std::expected<std::vector<DirEntry>, OsError> read_entries(
    DIR* dir, const std::function<std::string(const std::string&)>& path_of, bool kinds_only) {
    std::vector<DirEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // It is cleared each round because the calls in the loop body may have set it.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) break;
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry{name, path_of(name), FileInfo{}};
        // Links and DT_UNKNOWN, which some file systems give for every entry, go on to the stat
        // below. Entries answered here carry no size.
        if (kinds_only && (e->d_type == DT_DIR || e->d_type == DT_REG)) {
            FileInfo kind;
            kind.attributes = e->d_type == DT_DIR ? file_attribute::directory : file_attribute::archive;
            entry.info = kind;
            entries.push_back(std::move(entry));
            continue;
        }
        struct stat st{};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that cannot be looked at, perhaps deleted since it was read, stays in the
            // list with the error as its info; the rest of the folder is still listed.
            entry.info = std::unexpected(os_error_from_errno(errno));
        } else {
            entry.info = info_from(st, S_ISLNK(st.st_mode) && folder_behind(::dirfd(dir), e->d_name));
        }
        entries.push_back(std::move(entry));
    }
    // Taken before closedir can change it. A failure midway drops the entries gathered so far, so
    // a caller does not mistake part of a folder for the whole.
    const int read_error = errno;
    ::closedir(dir);
    if (read_error != 0) return std::unexpected(os_error_from_errno(read_error));
    return entries;
}

// A folder held by an open descriptor. Its methods turn a name into a host entry with entry_in and
// then act relative to fd_, so renaming the folder or putting a link in place of one of its
// parents does not lead them elsewhere. path_ is the Windows path for display and plays no part in
// finding entries.
class LinuxHeldChain final : public HeldChain {
public:
    LinuxHeldChain(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    const std::string& path() const override { return path_; }

    std::expected<std::vector<DirEntry>, OsError> list() const override {
        // A fresh descriptor for each listing, so that it starts at the first entry and leaves fd_
        // open when closedir ends it.
        UniqueFd listing(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!listing.valid()) return std::unexpected(os_error_from_errno(errno));
        DIR* dir = ::fdopendir(listing.get());
        if (dir == nullptr) return std::unexpected(os_error_from_errno(errno));
        (void)listing.release();
        return read_entries(dir, [this](const std::string& name) { return path_of(name); }, false);
    }

    std::expected<FileInfo, OsError> info(std::string_view name) const override {
        auto st = look(name);
        if (!st) return std::unexpected(st.error());
        // look() gives back stat data without the host's spelling, which folder_behind needs to
        // follow a link.
        auto entry = entry_in(fd_.get(), name);
        return info_from(*st, S_ISLNK(st->st_mode) && entry && folder_behind(fd_.get(), entry->c_str()));
    }

    std::expected<FileMetadata, OsError> metadata(std::string_view name) const override {
        auto st = look(name);
        if (!st) return std::unexpected(st.error());
        return metadata_from(*st);
    }

    std::expected<std::string, OsError> read_file(std::string_view name, std::size_t max_bytes) const override {
        auto entry = entry_in(fd_.get(), name);
        if (!entry) return std::unexpected(entry.error());
        auto fd = open_regular_file(fd_.get(), entry->c_str(), path_of(name));
        if (!fd) return std::unexpected(fd.error());
        return read_up_to(fd->get(), max_bytes);
    }

    std::expected<void, OsError> create_new_file(std::string_view name, std::string_view bytes) override {
        auto entry = entry_in(fd_.get(), name);
        if (!entry) return std::unexpected(entry.error());
        // The -1 leaves the permissions at 0644 less the umask. An entry already there, found in
        // any case, makes the exclusive create fail.
        return create_at(*entry, bytes, -1);
    }

    // The bytes go to a new file in the same folder, reach the disk in create_at, and then take
    // over the name in one rename. A reader sees the old content or the new, not a mix, and a
    // failure before the rename leaves the old file as it was. The same folder matters, as a
    // rename cannot cross file systems.
    std::expected<void, OsError> write_file_atomic(std::string_view name, std::string_view bytes) override {
        auto entry = entry_in(fd_.get(), name);
        if (!entry) return std::unexpected(entry.error());
        // For "settings.json" the name starts with ".settings.json_", so it is hidden on the host
        // and shows which file it belongs to. The first character of the generated part is cut
        // off.
        const std::string temporary = "." + *entry + "_" + unique_temp_name("", "tmp").substr(1);
        // A replaced file keeps its permissions.
        struct stat old{};
        // The mask 07777 keeps the set-id and sticky bits beside the usual nine. With no regular
        // file there the mode is -1: a link is replaced by the rename, not written through, and
        // its own mode bits say nothing useful.
        const int mode = ::fstatat(fd_.get(), entry->c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)
                             ? static_cast<int>(old.st_mode & 07777)
                             : -1;
        if (auto made = create_at(temporary, bytes, mode); !made) return made;
        if (::renameat(fd_.get(), temporary.c_str(), fd_.get(), entry->c_str()) != 0) {
            // Kept aside because removing the temporary file may set errno again.
            const int error = errno;
            ::unlinkat(fd_.get(), temporary.c_str(), 0);
            return std::unexpected(os_error_from_errno(error));
        }
        ::fsync(fd_.get());
        return {};
    }

    std::expected<void, OsError> rename_no_replace(std::string_view from, std::string_view to) override {
        auto source = entry_in(fd_.get(), from);
        if (!source) return std::unexpected(source.error());
        auto target = entry_in(fd_.get(), to);
        if (!target) return std::unexpected(target.error());
        // The kernel checks the target and renames in one step. A separate check beforehand would
        // leave time for another process to create the target, which a plain rename would then
        // overwrite.
        if (::renameat2(fd_.get(), source->c_str(), fd_.get(), target->c_str(), RENAME_NOREPLACE) != 0) {
            const int error = errno;
            if (error == EEXIST || error == ENOTEMPTY) return std::unexpected(os_error(kErrorAlreadyExists));
            return std::unexpected(os_error_from_errno(error));
        }
        ::fsync(fd_.get());
        return {};
    }

    // For files and links; a folder on either side is refused as access denied. The check is
    // needed because a plain rename would let one folder replace another that is empty. A link is
    // moved or replaced as itself, even when it leads to a folder.
    std::expected<void, OsError> rename_replace_file(std::string_view from, std::string_view to) override {
        auto source = entry_in(fd_.get(), from);
        if (!source) return std::unexpected(source.error());
        auto target = entry_in(fd_.get(), to);
        if (!target) return std::unexpected(target.error());
        struct stat st{};
        if (::fstatat(fd_.get(), source->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(os_error_from_errno(errno));
        }
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(kErrorAccessDenied));
        // A failed look is no error here: a target that does not exist simply makes this an
        // ordinary rename.
        if (::fstatat(fd_.get(), target->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            return std::unexpected(os_error(kErrorAccessDenied));
        }
        if (::renameat(fd_.get(), source->c_str(), fd_.get(), target->c_str()) != 0) {
            return std::unexpected(os_error_from_errno(errno));
        }
        ::fsync(fd_.get());
        return {};
    }

    std::expected<void, OsError> delete_file(std::string_view name) override {
        auto entry = entry_in(fd_.get(), name);
        if (!entry) return std::unexpected(entry.error());
        struct stat st{};
        if (::fstatat(fd_.get(), entry->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(os_error_from_errno(errno));
        }
        // unlinkat would refuse a folder too, but with an errno of its own; the check gives the
        // Windows answer. A link to a folder passes, and the link alone is removed.
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(kErrorAccessDenied));
        if (::unlinkat(fd_.get(), entry->c_str(), 0) != 0) return std::unexpected(os_error_from_errno(errno));
        return {};
    }

    std::expected<std::unique_ptr<HeldChain>, OsError> hold(std::string_view name, bool create) override {
        const std::string shown = path_of(name);
        auto fd = open_below(fd_.get(), name, create, shown);
        if (!fd) return std::unexpected(fd.error());
        // The new chain has its own descriptor and its own copy of the path, so it may outlive the
        // one it came from.
        return std::make_unique<LinuxHeldChain>(std::move(*fd), shown);
    }

    std::optional<std::filesystem::path> native_path(std::string_view name) const override {
        auto entry = entry_in(fd_.get(), name);
        if (!entry) return std::nullopt;
        std::error_code ec;
        // The kernel's link for an open descriptor names where the folder is now, so a folder
        // moved since it was held gives its new path. The result is a snapshot and lacks the
        // hold's protection against later moves.
        auto folder = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_.get()), ec);
        if (ec) return std::nullopt;
        return folder / *entry;
    }

private:
    // Looks at the entry itself without following a link, which info_from and metadata_from rely
    // on to recognise one.
    std::expected<struct stat, OsError> look(std::string_view name) const {
        auto entry = entry_in(fd_.get(), name);
        if (!entry) return std::unexpected(entry.error());
        struct stat st{};
        if (::fstatat(fd_.get(), entry->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(os_error_from_errno(errno));
        }
        return st;
    }

    // A new file in the held folder, never through a link, written and forced to disk; removed
    // again when writing fails.
    std::expected<void, OsError> create_at(const std::string& name, std::string_view bytes, int mode) {
        UniqueFd fd(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid()) return std::unexpected(os_error_from_errno(errno));
        // The mode given to openat is cut down by the umask; fchmod sets the wanted bits exactly.
        if (mode >= 0) ::fchmod(fd.get(), static_cast<mode_t>(mode));
        auto written = write_fd(fd.get(), bytes);
        if (written && ::fsync(fd.get()) != 0) written = std::unexpected(os_error_from_errno(errno));
        if (!written) {
            fd.reset();
            ::unlinkat(fd_.get(), name.c_str(), 0);
        }
        return written;
    }

    UniqueFd fd_;
    std::string path_;
};

// Maps drive letters to host folders and answers by path, finding the host path anew on each call.
// resolve() translates names; followed_place() also resolves links and is for reading what a path
// leads to; entry_place() resolves the parent's links but not the last name and is for changing
// the entry itself. The latter two refuse places outside the drive's folder, so a new method
// should pick between them by what it touches. For work that must stay on one folder, hold_below
// gives a descriptor instead.
class MappedFileSystem final : public WritableFileSystem {
public:
    explicit MappedFileSystem(std::map<char, std::filesystem::path> drives) : drives_(std::move(drives)) {}

    std::expected<std::vector<DirEntry>, OsError> list(std::string_view folder) const override {
        return read_folder(folder, false);
    }

    std::expected<std::vector<DirEntry>, OsError> list_kinds(std::string_view folder) const override {
        return read_folder(folder, true);
    }

    // The entry type from the listing saves a stat per entry for plain files and folders; links
    // and entries of unknown type are still looked at.
    std::expected<std::vector<DirEntry>, OsError> read_folder(std::string_view folder, bool kinds_only) const {
        auto host = resolve(folder);
        if (!host) return std::unexpected(host.error());
        DIR* dir = ::opendir(host->c_str());
        if (dir == nullptr) return std::unexpected(os_error_from_errno(errno));
        // Trailing separators go so that one can be put back for each entry: "C:\" becomes "C:"
        // and then "C:\name", and "C:\Data\" gives "C:\Data\name".
        std::string base(folder);
        while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
        return read_entries(dir, [&base](const std::string& name) { return base + "\\" + name; }, kinds_only);
    }

    std::expected<FileInfo, OsError> info(std::string_view path) const override {
        auto host = resolve(path);
        if (!host) return std::unexpected(host.error());
        struct stat st{};
        if (::lstat(host->c_str(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
        struct stat target{};
        // The second stat follows the link and runs just for links. A broken one leaves `folder`
        // false.
        const bool folder = S_ISLNK(st.st_mode) && ::stat(host->c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return info_from(st, folder);
    }

    // Reads follow links only as far as the drive's folder, as changes do: a link that leads out
    // of it reads as refused (5), not as the host's file.
    bool exists(std::string_view path) const override {
        // `true` lets the drive's own folder count, so "C:\" exists. The reads below use the
        // default and answer access denied for it.
        auto place = followed_place(path, true);
        struct stat st{};
        return place && ::stat(place->c_str(), &st) == 0;
    }

    std::expected<std::string, OsError> read_head(std::string_view path, std::size_t max_bytes) const override {
        auto place = followed_place(path);
        if (!place) return std::unexpected(place.error());
        auto fd = open_regular_file(AT_FDCWD, place->c_str(), path);
        if (!fd) return std::unexpected(fd.error());
        return read_up_to(fd->get(), max_bytes);
    }

    std::optional<std::filesystem::path> native_path(std::string_view path) const override {
        auto host = resolve(path);
        if (!host) return std::nullopt;
        return *host;
    }

    std::expected<FileMetadata, OsError> followed_metadata(std::string_view path) const override {
        auto place = followed_place(path);
        if (!place) return std::unexpected(place.error());
        struct stat st{};
        // The place already has its links resolved, so the result describes the target and the
        // name-surrogate mark keeps its default, unlike HeldChain's metadata.
        if (::stat(place->c_str(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
        FileMetadata meta;
        meta.is_directory = S_ISDIR(st.st_mode);
        meta.size = meta.is_directory ? 0 : static_cast<std::uint64_t>(st.st_size);
        meta.last_write_seconds = st.st_mtim.tv_sec;
        meta.last_write_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        return meta;
    }

    std::expected<void, OsError> rename_no_replace(std::string_view from, std::string_view to) override {
        auto source = entry_place(from);
        if (!source) return std::unexpected(source.error());
        auto target = entry_place(to);
        if (!target) return std::unexpected(target.error());
        // When the two drives lie on different file systems the kernel refuses with EXDEV, and
        // that error is passed on; nothing is copied in its stead.
        if (::renameat2(AT_FDCWD, source->c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) != 0) {
            const int error = errno;
            // MoveFileExW without replacing answers "already exists" for a file and a folder alike.
            if (error == EEXIST || error == ENOTEMPTY) return std::unexpected(os_error(kErrorAlreadyExists));
            return std::unexpected(os_error_from_errno(error));
        }
        // Both folders changed, one losing a name and the other gaining it, so each is forced to
        // disk. Within one folder the second call merely repeats the first.
        sync_folder(*source);
        sync_folder(*target);
        return {};
    }

    std::expected<void, OsError> rename_replace_file(std::string_view from, std::string_view to) override {
        auto source = entry_place(from);
        if (!source) return std::unexpected(source.error());
        auto target = entry_place(to);
        if (!target) return std::unexpected(target.error());
        struct stat st{};
        if (::lstat(source->c_str(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(kErrorAccessDenied));
        // `st` is reused, as the source's kind has been settled. A target that cannot be found
        // leaves the rename to go ahead.
        if (::lstat(target->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return std::unexpected(os_error(kErrorAccessDenied));
        }
        if (::rename(source->c_str(), target->c_str()) != 0) return std::unexpected(os_error_from_errno(errno));
        sync_folder(*source);
        sync_folder(*target);
        return {};
    }

    std::expected<void, OsError> create_new_file(std::string_view path, std::string_view bytes) override {
        auto place = entry_place(path);
        if (!place) return std::unexpected(place.error());
        // O_EXCL fails on whatever has the name, a broken link included, so an existing file is
        // not touched and the unlink further down removes nothing but the file made here.
        UniqueFd fd(::open(place->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid()) return std::unexpected(os_error_from_errno(errno));
        auto written = write_all(fd.get(), bytes);
        if (written && ::fsync(fd.get()) != 0) written = std::unexpected(os_error_from_errno(errno));
        if (!written) {
            fd.reset();
            ::unlink(place->c_str());
            return written;
        }
        return {};
    }

    std::expected<void, OsError> write_file_atomic(std::string_view path, std::string_view bytes) override {
        auto place = entry_place(path);
        if (!place) return std::unexpected(place.error());
        // The qualifier is needed: inside the class the bare name finds this method, not the free
        // function that takes a host path.
        return platform::write_file_atomic(*place, bytes);
    }

    // The source may be a link and is read through it; the target is an entry, and O_NOFOLLOW
    // makes a link there an error. The source is read whole into memory before the target is
    // opened, so a failed read leaves the target as it was, and copying a file onto itself does
    // not lose its content to O_TRUNC. The memory used grows with the file.
    std::expected<void, OsError> copy_file(std::string_view from, std::string_view to, bool replace) override {
        auto source = followed_place(from);
        if (!source) return std::unexpected(source.error());
        auto target = entry_place(to);
        if (!target) return std::unexpected(target.error());
        UniqueFd in(::open(source->c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.valid()) return std::unexpected(os_error_from_errno(errno));
        struct stat st{};
        if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
        // Checked on the open descriptor, so the answer is about the very file that is read. A
        // folder opens for reading without complaint and is caught here.
        if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(kErrorAccessDenied));
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error_from_errno(errno));
            }
            if (n == 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        // With `replace` an existing file is emptied in place and keeps its permissions, since
        // 0644 applies to new files. Without it O_EXCL makes an existing target fail.
        const int mode = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
        UniqueFd out(::open(target->c_str(), mode, 0644));
        if (!out.valid()) return std::unexpected(os_error_from_errno(errno));
        auto written = write_all(out.get(), bytes);
        if (written && ::fsync(out.get()) != 0) return std::unexpected(os_error_from_errno(errno));
        return written;
    }

    std::expected<void, OsError> delete_file(std::string_view path) override {
        auto place = entry_place(path);
        if (!place) return std::unexpected(place.error());
        struct stat st{};
        if (::lstat(place->c_str(), &st) != 0) return std::unexpected(os_error_from_errno(errno));
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(kErrorAccessDenied));
        if (::unlink(place->c_str()) != 0) return std::unexpected(os_error_from_errno(errno));
        return {};
    }

    std::expected<void, OsError> create_folders(std::string_view path) override {
        const std::string root = winpath::root(path);
        if (winpath::drive_root(path).empty()) return std::unexpected(not_found());
        std::string prefix = root;
        // Works from the top down: "C:\a\b" tries "C:\a" and then "C:\a\b". Each prefix is
        // resolved again, so an existing "Data" serves for "data" and no second folder is made
        // beside it. Folders made before a later failure remain.
        for (const auto& component : winpath::components(winpath::normalize(path))) {
            prefix = winpath::join(prefix, component);
            auto host = resolve(prefix);
            if (!host) return std::unexpected(host.error());
            struct stat st{};
            if (::lstat(host->c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode)) continue;
                // A link to a folder inside the drive is gone through, as Windows goes through it.
                if (S_ISLNK(st.st_mode)) {
                    // A link that leads out of the drive is refused here, and a broken one fails
                    // because its target cannot be resolved.
                    auto followed = followed_place(prefix);
                    if (!followed) return std::unexpected(followed.error());
                    if (::stat(followed->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
                }
                return std::unexpected(os_error(kErrorAlreadyExists));
            }
            auto place = entry_place(prefix);
            if (!place) return std::unexpected(place.error());
            // Another process may have made the folder since the lstat above, so EEXIST is not a
            // failure.
            if (::mkdir(place->c_str(), 0755) != 0 && errno != EEXIST) {
                return std::unexpected(os_error_from_errno(errno));
            }
        }
        return {};
    }

    std::expected<std::unique_ptr<HeldChain>, OsError> hold_below(std::string_view root,
                                                                  const std::vector<std::string>& below,
                                                                  bool create) override {
        // The root as the caller was given it, links followed as far as the drive's folder.
        auto place = followed_place(root, true);
        if (!place) return std::unexpected(place.error());
        // From here on the path text is just for display. Each component is opened relative to the
        // folder before it, and open_below refuses links, so links are accepted in `root` but not
        // in `below`.
        UniqueFd fd(::open(place->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid()) return std::unexpected(os_error_from_errno(errno));
        std::string shown(root);
        for (const std::string& component : below) {
            shown = winpath::join(shown, component);
            auto next = open_below(fd.get(), component, create, shown);
            if (!next) return std::unexpected(next.error());
            fd = std::move(*next);
        }
        return std::make_unique<LinuxHeldChain>(std::move(fd), shown);
    }

    std::expected<std::string, OsError> final_path(std::string_view path) const override {
        auto place = followed_place(path, true);
        if (!place) return std::unexpected(place.error());
        const auto drive = drive_of(path);
        // Needs no check: followed_place has already failed for a path without a mapped drive.
        auto root = real_path(drive->second);
        if (!root) return std::unexpected(root.error());
        const std::string relative = place->string().substr(root->string().size());
        std::string text = std::string(1, drive->first) + ":";
        // The drive's own folder leaves nothing after the root and must read "C:\", not "C:". A
        // drive mapped to "/" has its slash cut off with the root, so the separator is put back
        // for it as well.
        if (relative.empty() || relative.front() != '/') text.push_back('\\');
        for (char c : relative) text.push_back(c == '/' ? '\\' : c);
        return text;
    }

private:
    // Goes on after short writes and EINTR, counting the bytes done. The file is not yet on the
    // disk when this returns; callers follow with fsync.
    static std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error_from_errno(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    // A rename is on the disk once its folder's entry is: the counterpart of MOVEFILE_WRITE_THROUGH.
    static void sync_folder(const std::filesystem::path& entry) {
        // Does its best and reports nothing: the rename has already taken place, and an error here
        // would tell the caller it had not.
        UniqueFd dir(::open(entry.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.valid()) ::fsync(dir.get());
    }

    static std::expected<std::filesystem::path, OsError> real_path(const std::filesystem::path& path) {
        char buffer[PATH_MAX];
        // realpath resolves links, "." and "..", and needs every component to exist. A path to
        // something not yet made fails here, which is why entry_place resolves the parent alone.
        if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(os_error_from_errno(errno));
        return std::filesystem::path(buffer);
    }

    // Both paths must come from real_path, since text is compared and a link or ".." would mislead
    // it. With the root /srv/c, /srv/c/x is inside, but /srv/c2/x is not: it starts with the same
    // text and has '2' where a '/' must stand. A root of "/" already ends in the separator, so the
    // next character is free.
    static bool inside(const std::filesystem::path& real, const std::filesystem::path& root, bool root_itself) {
        const std::string text = real.string();
        const std::string base = root.string();
        if (text == base) return root_itself;
        return text.size() > base.size() && text.compare(0, base.size(), base) == 0 &&
               (base.back() == '/' || text[base.size()] == '/');
    }

    // The drive letter and its folder for a drive path.
    std::optional<std::pair<char, std::filesystem::path>> drive_of(std::string_view path) const {
        const std::string drive = winpath::drive_root(path);
        if (drive.empty()) return std::nullopt;
        char letter = drive[0];
        // The map's keys are capital letters, so "c:" and "C:" find the same folder.
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        const auto mapped = drives_.find(letter);
        if (mapped == drives_.end()) return std::nullopt;
        return *mapped;
    }

    // Where a change to the entry itself happens: its folder with every link resolved, which must
    // be the drive's folder or inside it, and its own name. The drive's folder itself is refused.
    std::expected<std::filesystem::path, OsError> entry_place(std::string_view path) const {
        auto host = resolve(path);
        if (!host) return std::unexpected(host.error());
        const auto drive = drive_of(path);
        // A path with no components, such as "C:\", is the drive's folder itself, which has no
        // entry inside the drive to change.
        if (!drive || winpath::components(winpath::normalize(path)).empty()) {
            return std::unexpected(os_error(kErrorAccessDenied));
        }
        auto root = real_path(drive->second);
        if (!root) return std::unexpected(root.error());
        // The parent must exist, and any failure to resolve it reads as path not found. The last
        // name stays unresolved, so a delete or rename meets a link itself and not its target, and
        // a create can name something that is not there yet.
        auto folder = real_path(host->parent_path());
        if (!folder) return std::unexpected(os_error(kErrorPathNotFound));
        if (!inside(*folder, *root, true)) return std::unexpected(os_error(kErrorAccessDenied));
        const std::string name = host->filename().string();
        if (name.empty() || name == "." || name == "..") return std::unexpected(os_error(kErrorAccessDenied));
        return *folder / name;
    }

    // What the path leads to, links resolved; it must lie inside the drive's folder (or be it,
    // with `root_itself`).
    std::expected<std::filesystem::path, OsError> followed_place(std::string_view path,
                                                                 bool root_itself = false) const {
        auto host = resolve(path);
        if (!host) return std::unexpected(host.error());
        const auto drive = drive_of(path);
        if (!drive) return std::unexpected(not_found());
        auto root = real_path(drive->second);
        if (!root) return std::unexpected(root.error());
        // Fails when the target is missing, so callers get "not found" from here and not from
        // their own open or stat.
        auto real = real_path(*host);
        if (!real) return std::unexpected(real.error());
        if (!inside(*real, *root, root_itself)) return std::unexpected(os_error(kErrorAccessDenied));
        return *real;
    }

    // The host path for a drive path, each component found without regard to case. A component
    // that matches nothing is kept as written, so the caller's call fails with "not found".
    std::expected<std::filesystem::path, OsError> resolve(std::string_view path) const {
        std::string root = winpath::root(path);
        for (char& c : root) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        const std::string drive = winpath::drive_root(path);
        if (drive.empty() || (root != drive && root != "\\\\?\\" + drive)) return std::unexpected(not_found());
        char letter = drive[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        const auto mapped = drives_.find(letter);
        if (mapped == drives_.end()) return std::unexpected(not_found());
        std::filesystem::path current = mapped->second;
        const auto components = winpath::components(winpath::normalize(path));
        for (std::size_t i = 0; i < components.size(); ++i) {
            // The flag marks the last component, which loses all its trailing dots and blanks and
            // may carry a data or index suffix.
            auto named = windows_name(components[i], i + 1 == components.size());
            if (!named) return std::unexpected(named.error());
            // Nothing is left of a component of bare dots or blanks at the end, so the path stays
            // at the folder reached so far.
            if (named->empty()) continue;
            const std::string& component = *named;
            std::filesystem::path exact = current / component;
            struct stat st{};
            // lstat, so a broken link still counts as an entry with that name. Links are not
            // checked against the drive's folder here; followed_place and entry_place do that.
            if (::lstat(exact.c_str(), &st) == 0) {
                current = std::move(exact);
                continue;
            }
            std::optional<std::filesystem::path> folded;
            // A folder that cannot be opened, or a file in the middle of the path, gives no match,
            // and the component is then kept as written.
            if (DIR* dir = ::opendir(current.c_str())) {
                while (const dirent* e = ::readdir(dir)) {
                    if (winpath::equal_ignore_case(e->d_name, component)) {
                        folded = current / e->d_name;
                        break;
                    }
                }
                ::closedir(dir);
            }
            current = folded ? std::move(*folded) : std::move(exact);
        }
        return current;
    }

    // Keyed by capital letter; whoever fills it must keep to that, as lookups raise the letter
    // first.
    std::map<char, std::filesystem::path> drives_;
};

}  // namespace

std::unique_ptr<FileSystem> make_mapped_file_system(std::map<char, std::filesystem::path> drives) {
    return std::make_unique<MappedFileSystem>(std::move(drives));
}

// The same class as the read-only maker above; only the interface handed out differs.
std::unique_ptr<WritableFileSystem> make_mapped_writable_file_system(std::map<char, std::filesystem::path> drives) {
    return std::make_unique<MappedFileSystem>(std::move(drives));
}

std::unique_ptr<WritableFileSystem> default_writable_file_system() {
    std::map<char, std::filesystem::path> drives;
    if (const char* c = ::getenv("ORVANE_DRIVE_C"); c != nullptr && *c != '\0') {
        std::filesystem::path folder(c);
        // A relative folder would change its meaning with the working directory, so it is ignored.
        // With the variable unset, empty or relative no drive is mapped, and paths read as not
        // found instead of falling back on some host folder.
        if (folder.is_absolute()) drives.emplace('C', std::move(folder));
    }
    return make_mapped_writable_file_system(std::move(drives));
}

std::unique_ptr<FileSystem> default_file_system() {
    std::map<char, std::filesystem::path> drives;
    // Read when the object is made: a later change of the variable affects new objects, not this
    // one. The rules must match default_writable_file_system, or reads and changes would go to
    // different folders.
    if (const char* c = ::getenv("ORVANE_DRIVE_C"); c != nullptr && *c != '\0') {
        std::filesystem::path folder(c);
        if (folder.is_absolute()) drives.emplace('C', std::move(folder));
    }
    return make_mapped_file_system(std::move(drives));
}

}  // namespace od::platform
