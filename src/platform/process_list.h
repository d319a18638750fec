#pragma once
// Running processes, found by the file they were started from.
//
// Used to end copies of our own programs that an earlier run left behind (the sensor sidecar).
// A process is matched by the identity of its executable file, the same file however its path
// is spelled, never by its name: a name such as "kelvix.exe" belongs to every process of that
// name on the machine, in every user's session, and ending those by name would end programs that
// are not ours. Even the same file is not enough: another user's copy of the program, or one a
// user started by hand, runs the same file. Only a leftover is ended: a process of this user (and
// on Windows of this session) whose parent has ended.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace od::platform {

struct RunningProcess {
    std::uint32_t pid = 0;
    std::filesystem::path image;  // the executable file as the system names it
    friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

// One row of a process snapshot: the id and the executable's file name as the snapshot gives it.
struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;
    friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// The Windows priority classes (GetPriorityClass / SetPriorityClass values).
namespace priority_class {
inline constexpr std::uint32_t idle = 0x40;
inline constexpr std::uint32_t below_normal = 0x4000;
inline constexpr std::uint32_t normal = 0x20;
inline constexpr std::uint32_t above_normal = 0x8000;
inline constexpr std::uint32_t high = 0x80;
inline constexpr std::uint32_t realtime = 0x100;
}  // namespace priority_class

// One process held open, so that every answer describes the same instance even when its id is
// given to another process meanwhile. Closed when the object goes.
class OpenedProcess {
public:
    virtual ~OpenedProcess() = default;

    // Whether ending the process would stop the system (IsProcessCritical).
    virtual std::expected<bool, OsError> is_critical() = 0;
    // The full image path in the Win32 form, as UTF-8 (unpaired surrogates become U+FFFD).
    virtual std::expected<std::string, OsError> image_path() = 0;
    // The creation time: 100-nanosecond intervals since 1 January 1601 (UTC).
    virtual std::expected<std::uint64_t, OsError> creation_time() = 0;
    virtual std::expected<std::uint32_t, OsError> priority_class() = 0;
    // Only for a process opened with write access.
    virtual std::expected<void, OsError> set_priority_class(std::uint32_t value) = 0;
};

// A folder opened once as itself, so that deciding about it and acting in it concern the same
// folder. On Windows the handle shares no deletion, so the folder cannot be renamed away or
// replaced by a junction while it is held. Closed when the object goes.
class HeldFolder {
public:
    virtual ~HeldFolder() = default;
    // What the held folder is, read from the handle itself: GetFinalPathNameByHandleW without
    // its "\\?\" prefix (Linux stand-in: the descriptor's /proc/self/fd link).
    virtual std::filesystem::path final_path() const = 0;
    // Whether the path leads to the held folder itself (file identity, links followed).
    virtual bool is(const std::filesystem::path& path) const = 0;
    // Ends every process other than this one whose executable, resolved to its final path, lies
    // inside the held folder's final path (in it or below it; a whole component at the boundary,
    // so "App2" beside "App" is outside). A link inside the folder to elsewhere does not bring
    // what runs there inside. The Linux stand-in ends only this user's processes. Waits a moment
    // for each to be gone; gives the ids ended.
    virtual std::expected<std::vector<std::uint32_t>, OsError> end_inside(std::uint32_t exit_code) = 0;
    // Who besides administrators can change the folder, read through the hold (other_writer in
    // admin_folder.h on its owner and access list; Linux stand-in: owner root, no group or other
    // write); nothing when nobody else can.
    virtual std::expected<std::optional<std::string>, OsError> other_writer() const = 0;
};

class ProcessList {
public:
    virtual ~ProcessList() = default;

    // The first `limit` rows of a snapshot of every process, this one included, in the
    // snapshot's order.
    virtual std::expected<std::vector<ProcessEntry>, OsError> snapshot(std::size_t limit) = 0;
    // Opens a process for limited query, with the right to set its information when `write`.
    virtual std::expected<std::unique_ptr<OpenedProcess>, OsError> open(std::uint32_t pid, bool write) = 0;
    // This process's id.
    virtual std::uint32_t own_pid() const = 0;

    // The processes whose executable this process may look at; this process is left out.
    virtual std::expected<std::vector<RunningProcess>, OsError> list() = 0;

    // Ends every leftover of the file `image`: each process other than this one whose executable
    // is that file, that runs as this process's user (on Windows also in this process's
    // session), and whose parent process no longer runs. A parent no longer runs when its id
    // names no running process, or names one created after the process itself (the id was
    // reused). On Linux an orphan is adopted by init (pid 1), which counts as its parent having
    // ended; one adopted by another process (a subreaper) is left alone, as is a process whose
    // parent lies outside this process's view (parent id 0). Waits a moment for each ended
    // process to be gone. `exit_code` is the code Windows gives the ended process (the Linux
    // stand-in kills with SIGKILL). Gives the ids of the processes it ended; a process that ends
    // by itself meanwhile is not an error. Fails only when `image` cannot be looked at.
    virtual std::expected<std::vector<std::uint32_t>, OsError> end_leftovers(const std::filesystem::path& image,
                                                                             std::uint32_t exit_code) = 0;

    // Opens the folder itself, never through a link (Windows: FILE_FLAG_OPEN_REPARSE_POINT |
    // FILE_FLAG_BACKUP_SEMANTICS; Linux: O_PATH | O_NOFOLLOW). A link, junction or other reparse
    // point in its place is refused (linked_path_error), a file not_plain_file_error; a missing
    // folder is the system's 2 or 3.
    virtual std::expected<std::unique_ptr<HeldFolder>, OsError> hold_folder(const std::filesystem::path& folder) = 0;

    // hold_folder, then end_inside.
    std::expected<std::vector<std::uint32_t>, OsError> end_in_folder(const std::filesystem::path& folder,
                                                                     std::uint32_t exit_code);
};

// ---- Process names ---------------------------------------------------------------------------
// For features that only ask whether some program runs (a launcher, a browser) and act on nothing
// by name: the executable names of every running process at one moment (Windows: the Toolhelp
// snapshot, which names processes that cannot be opened too; Linux: each process's executable
// link, else the name of its stat line).

// Names match when they have the same length and agree byte for byte once ASCII letters are
// folded to lower case; no other folding.
bool process_name_equal(std::string_view a, std::string_view b);

class ProcessNames {
public:
    ProcessNames() = default;
    explicit ProcessNames(std::vector<std::string> names) : names_(std::move(names)) {}
    // Whether a running process has one of the names.
    bool any_of(std::span<const std::string_view> wanted) const;
    bool any_of(std::initializer_list<std::string_view> wanted) const {
        return any_of(std::span<const std::string_view>(wanted.begin(), wanted.size()));
    }
    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;
};

// One snapshot of every running process's name.
std::expected<ProcessNames, OsError> running_process_names(ProcessList& processes);

// Toolhelp, QueryFullProcessImageNameW and the process token on Windows; /proc elsewhere. The
// Linux stand-in only reads priorities: it maps the nice value and the scheduling policy to a
// class and refuses every change, since changing a host process's priority is not its place.
std::unique_ptr<ProcessList> default_process_list();

}  // namespace od::platform
