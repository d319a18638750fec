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

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/error.h"

namespace od::platform {

struct RunningProcess {
    std::uint32_t pid = 0;
    std::filesystem::path image;  // the executable file as the system names it
    friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

class ProcessList {
public:
    virtual ~ProcessList() = default;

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
};

// Toolhelp, QueryFullProcessImageNameW and the process token on Windows; /proc elsewhere.
std::unique_ptr<ProcessList> default_process_list();

}  // namespace od::platform
