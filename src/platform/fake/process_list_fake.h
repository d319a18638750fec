#pragma once
// A scripted process list for tests: processes are added by hand with their image path, whether
// they are this user's (and session's) and whether their parent still runs; end_leftovers ends
// those of the same path (compared after lexical normalisation) that are this user's and whose
// parent has ended, and records every request. Nothing real is looked at or ended.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process_list.h"

namespace od::platform {

class FakeProcessList : public ProcessList {
public:
    struct Process {
        std::uint32_t pid = 0;
        std::filesystem::path image;
        bool same_user = true;  // this user's, in this session
        bool parent_running = false;
    };
    struct EndRequest {
        std::filesystem::path image;
        std::uint32_t exit_code = 0;
    };

    // A leftover of this user: its parent has ended.
    FakeProcessList& add(std::uint32_t pid, std::filesystem::path image);
    FakeProcessList& add(Process process);
    // The next calls fail this way (nullopt: succeed again).
    void fail_with(std::optional<OsError> error);

    std::vector<RunningProcess> running() const;
    std::vector<EndRequest> end_requests() const;

    std::expected<std::vector<RunningProcess>, OsError> list() override;
    std::expected<std::vector<std::uint32_t>, OsError> end_leftovers(const std::filesystem::path& image,
                                                                     std::uint32_t exit_code) override;

private:
    mutable std::mutex mutex_;
    std::vector<Process> processes_;
    std::vector<EndRequest> requests_;
    std::optional<OsError> failure_;
};

}  // namespace od::platform
