#pragma once
// Reading the file system by Windows path text: folder listings with each entry's attributes,
// reparse tag and size, an entry's own attributes (a link or junction is looked at, never
// through), existence, and the first bytes of a file. This reading half changes nothing on disk;
// the writing half (WritableFileSystem, below) is a separate interface.
//
// Paths are Windows path text in UTF-8 ("C:\Program Files\App"); both separators are accepted.
// Failures are OsErrors with Windows codes (2 or 3 for something missing, 5 for access denied).
//
// - Windows: the wide Win32 calls; a reparse point is opened as itself
//   (FILE_FLAG_OPEN_REPARSE_POINT), so its tag is read without following it.
// - Linux stand-in: the real file system, each drive letter mapped to a configured folder, names
//   matched without regard to case the way Windows matches them; a symbolic link is a
//   name-surrogate reparse point (the symbolic-link tag). A drive without a folder, and any path
//   that is not a drive path, is "not found".
// - Fake (platform/fake/file_system_fake.h): an in-memory tree with unreadable entries and
//   injected failures.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace od::platform {

// The Win32 attribute bits that callers test.
namespace file_attribute {
inline constexpr std::uint32_t read_only = 0x1;
inline constexpr std::uint32_t hidden = 0x2;
inline constexpr std::uint32_t system = 0x4;
inline constexpr std::uint32_t directory = 0x10;
inline constexpr std::uint32_t archive = 0x20;
inline constexpr std::uint32_t reparse_point = 0x400;
}  // namespace file_attribute

// Reparse tags (IO_REPARSE_TAG_...).
inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003;  // junctions and mounted folders
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;

struct FileInfo {
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;  // 0 unless the reparse-point bit is set
    std::uint64_t size = 0;         // bytes; 0 for folders

    bool is_directory() const { return (attributes & file_attribute::directory) != 0; }
    bool is_reparse_point() const { return (attributes & file_attribute::reparse_point) != 0; }
    // Links and junctions: the entry stands for another place.
    bool is_name_surrogate() const { return is_reparse_point() && (reparse_tag & 0x20000000u) != 0; }
    friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct DirEntry {
    std::string name;  // as the system lists it
    std::string path;  // the folder's path, a backslash and the name
    // What the listing says about the entry, or why it could not be read.
    std::expected<FileInfo, OsError> info;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The folder's entries in the system's order, without "." and "..". A missing folder: 2 or 3.
    virtual std::expected<std::vector<DirEntry>, OsError> list(std::string_view folder) const = 0;
    // As list, but a file's size may be left 0: only what each entry is (folder, file, reparse
    // point and its tag) is certain. Cheaper where the system's listing tells the kind without a
    // look at each entry (the Linux stand-in); elsewhere the same as list.
    virtual std::expected<std::vector<DirEntry>, OsError> list_kinds(std::string_view folder) const {
        return list(folder);
    }
    // The entry's own attributes: a link or junction is described itself, not what it points to.
    virtual std::expected<FileInfo, OsError> info(std::string_view path) const = 0;
    // Whether something exists there, links followed (a dangling link does not exist).
    virtual bool exists(std::string_view path) const = 0;
    // At most max_bytes from the start of the file.
    virtual std::expected<std::string, OsError> read_head(std::string_view path, std::size_t max_bytes) const = 0;
    // The path a process runner is given to start this file, or nothing when it has none here.
    virtual std::optional<std::filesystem::path> native_path(std::string_view path) const = 0;
    // The path with every link resolved and each name as the system spells it, as a drive path
    // ("C:\Users\Ann\AppData"), without the "\\?\" prefix: a short name, trailing dots and blanks
    // and a stream suffix that names the entry itself are gone. Rules on folders go through it
    // (platform/path_place.h). The Linux stand-in resolves the same spellings inside its drive
    // folders (a trailing dot or blank dropped, "::$DATA", "::$INDEX_ALLOCATION" and
    // ":$I30:$INDEX_ALLOCATION" read as the entry; it has no short names) and answers 5 for a
    // place outside them.
    virtual std::expected<std::string, OsError> final_path(std::string_view path) const = 0;
};

// Windows: the system's file system. Linux stand-in: drive C mapped to the folder named by
// ORVANE_DRIVE_C when that is set to an absolute path, no drive otherwise.
std::unique_ptr<FileSystem> default_file_system();

// ---- The writing half ------------------------------------------------------------------------
//
// Changes by Windows path text, for features that move, write and copy files of other programs
// (launcher caches, game configuration files). Every change is one system call's worth: a rename
// is a rename, never a copy and delete, so a failure leaves each entry either where it was or
// where it was sent.
//
// - Windows: MoveFileExW, CreateFileW (CREATE_NEW), WriteFile and FlushFileBuffers, CopyFileW,
//   DeleteFileW, CreateDirectoryW and GetFinalPathNameByHandleW.
// - Linux stand-in: the read half's drive folders; renameat2 with RENAME_NOREPLACE for the
//   rename that must not replace (a plain rename would replace an empty folder). Nothing at or
//   above a drive's folder is examined or changed, and no link leads a change out of it: a path
//   whose folder lies outside the drive's folder, once links are followed, is refused with 5.
// - Fake (platform/fake/file_system_fake.h): the in-memory tree; FailingFileSystem
//   (platform/fake/failing_file_system.h) wraps any of them to inject failures.

inline constexpr std::uint32_t kErrorSharingViolation = 32;

// ---- Folders held from their root down -------------------------------------------------------
//
// A change under a folder another program can write (a game's configuration folder, a launcher's
// cache, the streaming programs' profiles, GTA V's Documents folder) goes through a HeldChain:
// the folder is opened once, from its root down, each component as itself and never through a
// link, and every read, temporary file, rename, copy kept for undo and removal of that change is
// made relative to what was opened. Swapping a folder of the chain for a link after it was held
// changes nothing the change does: its calls never look the path up again.
//
// Names given to a HeldChain are single components of the held folder ("basic.ini"); a name that
// is not a plain name (winpath::is_plain_name), or holds a separator, is refused with 123.
//
// - Windows: each component opened with FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS
//   and read and write sharing but no delete sharing, so none can be renamed or replaced while
//   held; a reparse point is refused. Files are opened by the held folder's final path with
//   FILE_FLAG_OPEN_REPARSE_POINT, and the folder each one lands in (its final path's parent) is
//   checked to be the held one before a byte is written; the held folder is checked to be no
//   reparse point before each change.
// - Linux stand-in: openat component by component with O_NOFOLLOW | O_DIRECTORY from the root's
//   descriptor, names matched without regard to case as in the read half; every call is an *at
//   call on the held descriptor, so it cannot leave the folder whatever the path now names.
// - Fake: the same calls by path on the fake's tree (holding nothing: the fake has no other
//   program to race).
class HeldChain {
public:
    virtual ~HeldChain() = default;
    // The held folder as it was asked for (Windows path text); messages and entries name it.
    virtual const std::string& path() const = 0;
    std::string path_of(std::string_view name) const { return winpath::join(path(), name); }

    // The folder's entries, each described itself (a link is a reparse point, never followed).
    virtual std::expected<std::vector<DirEntry>, OsError> list() const = 0;
    // The entry itself; a missing one is 2.
    virtual std::expected<FileInfo, OsError> info(std::string_view name) const = 0;
    virtual std::expected<FileMetadata, OsError> metadata(std::string_view name) const = 0;
    // At most max_bytes of a plain file: a link, folder, pipe or device is not_plain_file_error.
    virtual std::expected<std::string, OsError> read_file(std::string_view name, std::size_t max_bytes) const = 0;
    // As WritableFileSystem's calls of the same names, inside the held folder. write_file_atomic's
    // temporary file is the temp_sibling form, in the held folder.
    virtual std::expected<void, OsError> create_new_file(std::string_view name, std::string_view bytes) = 0;
    virtual std::expected<void, OsError> write_file_atomic(std::string_view name, std::string_view bytes) = 0;
    virtual std::expected<void, OsError> rename_no_replace(std::string_view from, std::string_view to) = 0;
    virtual std::expected<void, OsError> rename_replace_file(std::string_view from, std::string_view to) = 0;
    virtual std::expected<void, OsError> delete_file(std::string_view name) = 0;
    // A folder inside the held one, held the same way (created first when `create`).
    virtual std::expected<std::unique_ptr<HeldChain>, OsError> hold(std::string_view name, bool create) = 0;
    // The path a child process is given for the entry (it opens it by path itself).
    virtual std::optional<std::filesystem::path> native_path(std::string_view name) const = 0;
};

class WritableFileSystem : public FileSystem {
public:
    // Holds `folder`, which must lie within `root` (text and resolved place, check_plain_folder),
    // from `root` down: `root` is opened as the place the caller was given (it may be a link, as
    // a known folder may be), every component below it as itself. A link, junction or other
    // reparse point below `root` is linked_path_error naming it, a file not_plain_file_error; a
    // missing component is created when `create` (else 3), a missing root by its path.
    std::expected<std::unique_ptr<HeldChain>, OsError> hold_folder(std::string_view folder, std::string_view root,
                                                                   bool create);
    // The system's part of hold_folder: `root` opened, then each of `below` (plain names) as
    // itself.
    virtual std::expected<std::unique_ptr<HeldChain>, OsError> hold_below(std::string_view root,
                                                                          const std::vector<std::string>& below,
                                                                          bool create) = 0;

    // What the path leads to, links and junctions followed: kind, size and last write time.
    virtual std::expected<FileMetadata, OsError> followed_metadata(std::string_view path) const = 0;
    // Renames a file or folder to a name that must be free: an existing target, an empty folder
    // included, fails with 183 and nothing moves.
    virtual std::expected<void, OsError> rename_no_replace(std::string_view from, std::string_view to) = 0;
    // Renames a file over another file (or to a free name), written through to the disk before it
    // answers. A folder as target fails.
    virtual std::expected<void, OsError> rename_replace_file(std::string_view from, std::string_view to) = 0;
    // Creates a new file (an existing one: 80), open to other readers, writers and deleters
    // meanwhile as programs expect of a configuration file, writes the bytes and forces them to
    // the disk. A file this call created is removed again when writing fails.
    virtual std::expected<void, OsError> create_new_file(std::string_view path, std::string_view bytes) = 0;
    // Replaces the file's content as one step: a reader sees the old bytes or the new, never a mix
    // (write_file_atomic).
    virtual std::expected<void, OsError> write_file_atomic(std::string_view path, std::string_view bytes) = 0;
    // Copies a file's bytes; an existing target fails with 80 unless `replace`.
    virtual std::expected<void, OsError> copy_file(std::string_view from, std::string_view to, bool replace) = 0;
    // Deletes a file; never a folder (5, as DeleteFileW answers).
    virtual std::expected<void, OsError> delete_file(std::string_view path) = 0;
    // Creates the folder and every missing folder above it; an existing folder is success.
    virtual std::expected<void, OsError> create_folders(std::string_view path) = 0;
};

// Windows: the system's file system. Linux stand-in: as default_file_system().
std::unique_ptr<WritableFileSystem> default_writable_file_system();

// ---- Trusted files and copies kept for undo ---------------------------------------------------
//
// Built on the interfaces above, so every implementation and fake follows the same rules.

enum class TrustedFile { missing, plain };

// What a file the program trusts is (a backup, a copy it restores from, a file it rewrites),
// looked at itself, links never followed: missing, or a plain file. Anything else is refused
// before the caller touches anything, naming the path: any reparse point (a link, a dangling
// link, a junction) is linked_path_error, a folder not_plain_file_error; a failed look is its
// error.
std::expected<TrustedFile, OsError> trusted_file_state(const FileSystem& files, std::string_view path);

// The same rules for the entries of a held folder, every step relative to it: trusted_file_state
// of an entry, keep_undo_copy with its temporary file in the held folder, and the sweep of what a
// killed copy left there.
std::expected<TrustedFile, OsError> trusted_file_state(const HeldChain& folder, std::string_view name);
std::expected<bool, OsError> keep_undo_copy(HeldChain& folder, std::string_view copy, std::string_view bytes);
std::size_t sweep_undo_leftovers(HeldChain& folder, std::string_view copy);
// A fresh temporary name for `name` in the form keep_undo_copy and temp_sibling use.
std::string temp_sibling_name(std::string_view name);

// Whether a folder found from outside may be acted on (a game's folder in a Steam library, Steam's
// per-account folders, a fixed folder under a known root), checked like a file the program
// writes: its text lies within `root`, neither it nor any folder between it and `root` is a
// reparse point (a link, junction or mount point; `root` itself may be one, as the place the
// caller was given), and the place it resolves to (resolved_place, platform/path_place.h) still
// lies within the place `root` resolves to. Folders that do not exist yet pass: nothing there
// leads elsewhere. Both must be drive paths. The errors name the path: linked_path_error for a
// reparse point, not_plain_file_error for a file where a folder is named, outside_root_error when
// the folder is not within the root or either cannot be resolved, or the failed look's own.
std::expected<void, OsError> check_plain_folder(const FileSystem& files, std::string_view folder,
                                                std::string_view root);
// kErrorAccessDenied "<folder> does not lie in <root> ...".
OsError outside_root_error(std::string_view folder, std::string_view root);

// Keeps `bytes` as the copy for undo at `copy` unless one is there: written whole to a temporary
// sibling (".<name>_<process>_<time>_<counter>.tmp"), forced to disk, then renamed to `copy`
// without replacing, so a copy under its own name is always complete. True when this call made
// the copy; false when a plain copy was already there (it stays: it holds the older state). A
// link or folder at `copy` is refused (trusted_file_state). A failed step removes the temporary
// file; one left by a killed process is removed by sweep_undo_leftovers.
std::expected<bool, OsError> keep_undo_copy(WritableFileSystem& files, std::string_view copy, std::string_view bytes);

// A fresh name beside `path` for a file written whole before it is renamed onto `path`, in the
// form keep_undo_copy uses (".<name>_<process>_<time>_<counter>.tmp"), so sweep_undo_leftovers(path)
// removes one that a killed process left. Nothing when the path has no folder.
std::optional<std::string> temp_sibling(std::string_view path);

// Removes the temporary siblings keep_undo_copy(copy) leaves when its process is killed before
// the rename (plain files of that name form only). Callers run it after a successful step, under
// the lock that keeps their own copies apart. Gives the number removed.
std::size_t sweep_undo_leftovers(WritableFileSystem& files, std::string_view copy);

}  // namespace od::platform
