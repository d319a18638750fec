#pragma once
// Scripted processes for identity lookups: each process id has a history of runs (a reused id
// is a new run), a run can end, and opening can be refused. A handle keeps answering for the run
// it opened, as a Windows handle does, even after the id went to another run.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_identity.h"

namespace od::platform {

class FakeProcessIdentity : public ProcessIdentitySource, public std::enable_shared_from_this<FakeProcessIdentity> {
public:
    // Starts a run of `pid` (ending any earlier run of it at `created`), as this program's user
    // or as another account.
    void start(std::uint32_t pid, std::string image_path, std::uint64_t created, bool this_user = true);
    // Ends the current run of `pid` at `exited`.
    void end(std::uint32_t pid, std::uint64_t exited);
    // Opening `pid` fails with this error (nullopt: succeeds again).
    void refuse_open(std::uint32_t pid, std::optional<OsError> error);
    // Reading the times through any handle of `pid` fails.
    void fail_times(std::uint32_t pid, bool fail);

    std::expected<std::unique_ptr<IdentityHandle>, OsError> open(std::uint32_t pid) override;

    int opens() const;
    // Handles not yet closed.
    int open_handles() const;

private:
    struct Run {
        std::string path;
        ProcessTimes times;
        bool this_user = true;
    };
    struct Process {
        std::vector<std::shared_ptr<Run>> runs;
        std::optional<OsError> refusal;
        bool fail_times = false;
    };
    class Handle;

    mutable std::mutex mutex_;
    std::map<std::uint32_t, Process> processes_;
    int opens_ = 0;
    int open_handles_ = 0;
};

}  // namespace od::platform
