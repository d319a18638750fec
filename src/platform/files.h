#pragma once
// Files and folders: the known folders and the program's own data folders, Windows path text,
// atomic replacement of a file, temporary file names and the Recycle Bin.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace od::platform {

// ---- Known folders -------------------------------------------------------------------------

enum class KnownFolder {
    documents,
    desktop,
    roaming_app_data,  // %APPDATA%
    local_app_data,    // %LOCALAPPDATA%
    program_data,      // %ProgramData%
    temp,              // the user's temporary folder
    program_files,     // the 64-bit Program Files folder
    startup,           // the user's Startup folder of the Start menu
};

// "Documents", "Desktop", "RoamingAppData", "LocalAppData", "ProgramData", "Temp", "ProgramFiles",
// "Startup".
std::string_view known_folder_name(KnownFolder folder);

class Folders {
public:
    virtual ~Folders() = default;
    virtual std::expected<std::filesystem::path, OsError> known(KnownFolder folder) const = 0;
};

// Windows: SHGetKnownFolderPath, and GetTempPathW for the temporary folder.
// Linux stand-in, from HOME and the XDG variables, never a system folder:
//   documents = $HOME/Documents, desktop = $HOME/Desktop,
//   roaming_app_data = $XDG_CONFIG_HOME or ~/.config,
//   local_app_data = $XDG_DATA_HOME or ~/.local/share,
//   program_data = <local_app_data>/ProgramData, temp = $TMPDIR or /tmp,
//   program_files = <local_app_data>/ProgramFiles,
//   startup = <roaming_app_data>/Microsoft/Windows/Start Menu/Programs/Startup.
std::unique_ptr<Folders> default_folders();

// The program's folder names.
inline constexpr std::string_view kAppIdentifier = "com.orvanesuite.app";
inline constexpr std::string_view kDataFolderName = "OrvaneZuzud";
inline constexpr std::string_view kLocalBackupFolderName = "leftover-backups";

// <roaming app data>\com.orvanesuite.app
std::expected<std::filesystem::path, OsError> app_data_dir(const Folders& folders);
// <local app data>\OrvaneZuzud
std::expected<std::filesystem::path, OsError> local_data_dir(const Folders& folders);
// <ProgramData>\OrvaneZuzud
std::expected<std::filesystem::path, OsError> program_data_dir(const Folders& folders);
// <ProgramData>\OrvaneZuzud\leftover-backups: the time-stamped local backup folders.
std::expected<std::filesystem::path, OsError> local_backup_root(const Folders& folders);

// ---- The hosts file -------------------------------------------------------------------------

// The system's hosts file, which the privacy list extends; its one-time copy is this path with
// ".backup" appended. Windows: C:\Windows\System32\drivers\etc\hosts, at this fixed place.
// Linux stand-in: <local data>/OrvaneZuzud/simulated-hosts, created empty (with its folder) when
// missing, never the host's own hosts file.
std::expected<std::filesystem::path, OsError> hosts_file_path(const Folders& folders);
// The largest hosts file the program reads (read_file_capped).
inline constexpr std::size_t kHostsFileCap = 16u << 20;
// The cap for the program's own settings and page stores in the user's folders: far above what
// the program writes there.
inline constexpr std::size_t kSettingsFileCap = 16u << 20;

// ---- Atomic replacement ----------------------------------------------------------------------

// Writes the bytes to a temporary sibling, forces them to disk, and renames it over the target,
// so that a reader (or a crash at any moment) sees either the old file or the new one, never a
// mix. The folder must exist. The temporary file is removed when a step fails. Its name is "."
// followed by the target's name and a unique_temp_name suffix, so callers whose own names never
// start with a dot never meet it.
// Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.
std::expected<void, OsError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The same replacement through a pending file the caller names (a reader may look for it after a
// crash): anything already at `pending` is removed first (a link itself, never what it points
// to), the bytes are written into a new file there and forced to disk, and the file is moved over
// the target. On any failure the pending file is removed and the target is left as it was.
// Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.
std::expected<void, OsError> write_file_through(const std::filesystem::path& target,
                                                const std::filesystem::path& pending, std::string_view bytes);

// The steps of a replacement for callers whose temporary name is fixed and whose failures keep
// their own wording. write_file_flushed creates or truncates the file and forces the bytes to
// disk before it answers; replace_file renames over an existing file (Windows: MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); remove_file removes a file and never a
// folder (a folder in its place is an error, as DeleteFileW has it).
std::expected<void, OsError> write_file_flushed(const std::filesystem::path& path, std::string_view bytes);
std::expected<void, OsError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
std::expected<void, OsError> remove_file(const std::filesystem::path& path);

// Whether `name` is a temporary sibling of a file named `target_name` in the exact form that
// write_file_atomic, keep_undo_copy and temp_sibling give it: "." + the target's name + "_" +
// unique_temp_name("", "tmp") past its stem, that is ".<name>_<digits>_<digits>_<digits>.tmp" (the
// target's name and ".tmp" compared without regard to case, as Windows compares names). A user's
// own ".<name>_old.tmp" or "<name>.tmp" is not one.
bool is_temp_sibling_name(std::string_view name, std::string_view target_name);

// Removes the temporary siblings that write_file_atomic(target) leaves behind when its process is
// killed between writing and renaming (plain files whose names pass is_temp_sibling_name; links
// and folders of such a name are left alone). Only safe while no write of target can be under way: callers run
// it after a successful load, under the lock their writers take. Gives the number removed;
// failures are skipped.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& target);

// A copy kept for undo (the hosts file's one-time copy): written whole to a temporary sibling
// (the form write_file_atomic uses, so remove_atomic_write_leftovers(copy) sweeps what a killed
// process left), forced to disk, then renamed to `copy` without replacing. True when this call
// made it; false when a plain file is already there (it stays: it holds the older state). A
// link, junction or folder at `copy` is refused (linked_path_error, not_plain_file_error), never
// written through. The WritableFileSystem form is keep_undo_copy in platform/file_system.h.
// Windows: CreateFileW (CREATE_NEW), FlushFileBuffers, MoveFileExW without replacing. Linux:
// O_EXCL | O_NOFOLLOW, fsync, renameat2 with RENAME_NOREPLACE.
std::expected<bool, OsError> keep_undo_copy(const std::filesystem::path& copy, std::string_view bytes);

// ---- A trusted file written and read back through its own handle -----------------------------

// A file the program writes whole and then trusts (a verified package it keeps): `name` in the
// folder `folder`, which lies directly in `parent` and is made when missing. The folder is opened
// as itself (a link or junction in its place is refused, linked_path_error), whatever is at the
// name is removed (a link itself, never what it names), and the file is created exclusively, never
// through a link, for reading and writing. Every later write and read goes through that handle,
// so what is read back is what was written, whatever the path names meanwhile.
// Linux: openat with O_NOFOLLOW | O_DIRECTORY, unlinkat, O_CREAT | O_EXCL | O_NOFOLLOW.
// Windows: the folder held without delete sharing, DeleteFileW, CREATE_NEW with
// FILE_FLAG_OPEN_REPARSE_POINT and the new file's final path checked to lie in the held folder.
class WrittenFile {
public:
    static std::expected<WrittenFile, OsError> create(const std::filesystem::path& parent, std::string_view folder,
                                                      std::string_view name);
    WrittenFile(WrittenFile&& other) noexcept;
    WrittenFile& operator=(WrittenFile&& other) noexcept;
    ~WrittenFile();

    const std::filesystem::path& path() const;
    std::expected<void, OsError> append(std::string_view bytes);
    // Forces what was written to the disk.
    std::expected<void, OsError> flush();
    // At most buffer.size() bytes from `offset`; 0 at the end.
    std::expected<std::size_t, OsError> read_at(std::uint64_t offset, std::span<char> buffer) const;
    // Removes the file from the folder it was made in.
    void remove();

private:
    struct State;
    explicit WrittenFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// ---- Files from places others can write ------------------------------------------------------
//
// A file read from a folder another program can write is read by read_file_capped: opened as
// the file itself (a link in its last component is refused, never followed), without waiting
// (a pipe or device is refused, never opened for reading), checked to be a regular file, and
// read up to `cap` bytes. A file larger than the cap is an error, never cut short.
// Errors: a missing file 2 or 3 as the system says; a link, folder, pipe, device or other
// reparse point kErrorBadFileType with "<path> is not a plain file"; a larger file
// kErrorFileTooLarge with "<path> is larger than <cap> bytes".
// Windows: CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT, the reparse attribute, the directory
// attribute and GetFileType checked on the handle. Linux: O_NOFOLLOW | O_NONBLOCK, fstat.
std::expected<std::string, OsError> read_file_capped(const std::filesystem::path& path, std::size_t cap);

// The refusals of these rules, naming the path: kErrorBadFileType "<path> is not a plain file
// (a link, folder, pipe or device)", kErrorFileTooLarge "<path> is larger than <cap>", and
// kErrorAccessDenied "<path> is a link or junction; the program does not follow links there".
OsError not_plain_file_error(std::string_view path);
OsError file_too_large_error(std::string_view path, std::size_t cap);
OsError linked_path_error(std::string_view path);
// kErrorAccessDenied "<path> has other names (hard links); ...".
OsError hard_linked_error(std::string_view path);
// The folders check_plain_write_target looks at for `file`, nearest first.
std::vector<std::filesystem::path> folders_to_check(const std::filesystem::path& file,
                                                    const std::filesystem::path& below);

// Whether a file the program trusts or rewrites in a folder the user can write (the local data
// folder) is a plain file to write: refused when the file or any folder between it and `below`
// (the folder whose place the program does not choose, such as the local app data folder; only
// the file's own folder when `below` is not above it) is a link or junction (any reparse point),
// when the file is not a regular file, or when it has more than one name (a hard link elsewhere
// would take the write). Missing folders and a missing file pass: nothing there can lead the
// write elsewhere. Run it before anything is written or made there. The errors name the path:
// linked_path_error, not_plain_file_error, hard_linked_error, or the system's failure.
// Windows: GetFileAttributesW per folder, the file's handle opened as itself with its link
// count. Linux: lstat.
std::expected<void, OsError> check_plain_write_target(const std::filesystem::path& file,
                                                      const std::filesystem::path& below = {});

// ---- Temporary file names --------------------------------------------------------------------

// "<stem>_<process id>_<nanoseconds since 1970 UTC, 0 before>_<counter>.<extension>", the counter
// being process-wide, starting at 0 and taken atomically, so that two calls of one process never
// give the same name. Creates nothing and never fails.
std::string unique_temp_name(std::string_view stem, std::string_view extension);
// unique_temp_name inside the given folder.
std::filesystem::path unique_temp_path(const std::filesystem::path& folder, std::string_view stem,
                                       std::string_view extension);
// unique_temp_name inside the user's temporary folder (the current folder if there is none).
std::filesystem::path unique_temp_path(std::string_view stem, std::string_view extension);

// ---- File metadata ---------------------------------------------------------------------------

// What the system says about one entry itself: a link or junction is described, not followed.
struct FileMetadata {
    std::uint64_t size = 0;  // bytes; 0 for folders
    bool is_directory = false;
    bool is_name_surrogate = false;  // a symbolic link or junction: it stands for another place
    // Last write time since 1970-01-01 00:00:00 UTC: whole seconds (negative before 1970) and
    // the nanoseconds within that second (0 to 999,999,999).
    std::int64_t last_write_seconds = 0;
    std::uint32_t last_write_nanoseconds = 0;
    friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

class FileMetadataSource {
public:
    virtual ~FileMetadataSource() = default;
    // A missing entry: code 2 or 3.
    virtual std::expected<FileMetadata, OsError> metadata(const std::filesystem::path& path) const = 0;
    // The same facts about what the path leads to, links and junctions followed (Windows: a
    // handle opened without FILE_FLAG_OPEN_REPARSE_POINT; Linux: stat).
    virtual std::expected<FileMetadata, OsError> followed_metadata(const std::filesystem::path& path) const = 0;
};

// Windows: GetFileAttributesExW, and the reparse tag from FindFirstFileW for a reparse point.
// Linux stand-in: lstat, a symbolic link as the name surrogate.
std::unique_ptr<FileMetadataSource> default_file_metadata();

// ---- Recycle Bin -----------------------------------------------------------------------------

// Moves files and folders where the user can get them back; nothing is ever deleted for good.
// Windows: the shell's file operation with undo allowed, without any user interface; an item
// that the shell would delete outright (too large for the bin, no bin on that drive) is left
// in place and reported as an error.
// Linux stand-in: the user's freedesktop.org trash ($XDG_DATA_HOME/Trash or
// ~/.local/share/Trash), with files/ and info/<name>.trashinfo.
class RecycleBin {
public:
    virtual ~RecycleBin() = default;
    // A missing path: code 2.
    virtual std::expected<void, OsError> recycle(const std::filesystem::path& path) = 0;
};

std::unique_ptr<RecycleBin> default_recycle_bin();

// ---- Path rules of this system ----------------------------------------------------------------

// The rules path text follows where the program runs: Windows path text in the Windows build,
// POSIX paths on the Linux stand-in (whose process images, for one, are named with '/').
enum class PathStyle { windows, posix };

#ifdef _WIN32
inline constexpr PathStyle kSystemPathStyle = PathStyle::windows;
#else
inline constexpr PathStyle kSystemPathStyle = PathStyle::posix;
#endif

// ---- Windows path text -----------------------------------------------------------------------
// Pure functions on Windows path text (UTF-8), the same on every target. Both '\' and '/'
// separate components; results use '\'.
namespace winpath {

// The root of a path: "C:\" (a drive root), "C:" (drive-relative), "\\server\share\" (UNC),
// "\\?\C:\" (a long-path prefix with its drive), "\" (rooted on the current drive), or "" for a
// relative path. Separators in the root come out as '\'.
std::string root(std::string_view path);
// "C:\" for any path on drive C (C:\x, c:/x, \\?\C:\x); "" when the path names no drive letter.
std::string drive_root(std::string_view path);
bool is_absolute(std::string_view path);  // has a drive root or a UNC root

// The components after the root, empty ones dropped ("C:\a\\b\" gives a, b).
std::vector<std::string> components(std::string_view path);
// The last component, or "" when there is none.
std::string file_name(std::string_view path);
// The path without its last component, keeping the root; nothing for a root or a single
// relative component.
std::optional<std::string> parent(std::string_view path);
// base + "\" + rest, one separator between them; a rest with a root of its own ("D:\x", "\x",
// "D:x") replaces base.
std::string join(std::string_view base, std::string_view rest);
// Root + components joined by '\', with "." dropped and ".." taking away the component before
// it (never the root). The text is not otherwise changed.
std::string normalize(std::string_view path);

// Rule for a path that arrives from outside (registry data, a manifest, a page, a stored file)
// and is joined under a folder the program acts on: true only for a non-empty relative path whose
// every component is a plain name. A plain name is not empty, "." or "..", has no drive, colon
// (and so no stream suffix), no character Windows refuses in names (<>"|?* and control
// characters), does not end in a dot or blank (Windows drops them: "Windows." is "Windows"), and
// is not a device name. A leading separator, a doubled separator and a root are refused.
bool plain_components(std::string_view path);
// One component by the same rule.
bool is_plain_name(std::string_view name);
// The rule for a full path from outside that names a folder the program then acts in (Steam's
// folder from the registry, a library from Steam's list): a drive path ("C:\", "\\?\C:\") or a
// share ("\\server\share\", both names plain) followed only by plain names. Relative and
// drive-relative paths, other device-namespace roots ("\\.\pipe\", "\\?\GLOBALROOT\", the volume
// "\\?\C:" without its separator) and any component that is not a plain name are refused.
bool plain_full_path(std::string_view path);
// Whether Windows opens a device for this name, whatever extension follows it and whatever the
// case: CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 (also with the superscript digits ¹²³). Blanks
// before the extension do not help ("NUL .txt" is NUL).
bool is_device_name(std::string_view name);

// The form under which Windows compares names: case folded (every letter, not only ASCII).
std::string fold_case(std::string_view text);
bool equal_ignore_case(std::string_view a, std::string_view b);
// The same file-system path after normalize, without regard to case.
bool same_path(std::string_view a, std::string_view b);
// Whether path lies inside folder (or is it), compared component by component after normalize,
// without regard to case. "C:\Data2" is not inside "C:\Data".
bool is_within(std::string_view path, std::string_view folder);

}  // namespace winpath

}  // namespace od::platform
