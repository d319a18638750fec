#pragma once
// A scripted process list for tests: processes are added by hand with their image path, whether
// they are this user's (and session's) and whether their parent still runs; end_leftovers ends
// those of the same path (compared after lexical normalisation) that are this user's and whose
// parent has ended, and records every request. For priorities each process also carries its
// snapshot name, creation time, class, critical flag and the refusals of each call; a process
// opened stays answerable after it is removed, as a Windows handle does. Nothing real is looked
// at, changed or ended.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_list.h"

namespace od::platform {

class FakeProcessList : public ProcessList {
public:
    // The answer to one SetPriorityClass: refused, or accepted with the class that then stays
    // (lands_as; by default the class asked for).
    struct SetStep {
        std::optional<OsError> refuse{};
        std::optional<std::uint32_t> lands_as{};
    };
    struct Process {
        std::uint32_t pid = 0;
        std::filesystem::path image{};
        bool same_user = true;  // this user's, in this session
        bool parent_running = false;

        std::string name{};  // the snapshot's name; empty: the image's file name
        std::uint64_t created_at = 0;
        std::uint32_t priority_class = priority_class::normal;
        bool critical = false;
        std::optional<OsError> open_error{};
        std::optional<OsError> critical_error{};
        std::optional<OsError> image_error{};
        std::optional<OsError> times_error{};
        std::optional<OsError> class_error{};
        // Consumed one per SetPriorityClass; when empty every set succeeds.
        std::vector<SetStep> set_steps{};
    };
    struct EndRequest {
        std::filesystem::path image;
        std::uint32_t exit_code = 0;
    };
    struct SetRequest {
        std::uint32_t pid = 0;
        std::uint32_t value = 0;
        friend bool operator==(const SetRequest&, const SetRequest&) = default;
    };

    // A leftover of this user: its parent has ended.
    FakeProcessList& add(std::uint32_t pid, std::filesystem::path image);
    FakeProcessList& add(Process process);
    // Processes known only by their snapshot names (ids from 50000 up), for name checks.
    FakeProcessList& add_names(std::initializer_list<std::string_view> names);
    // The process leaves the table; handles opened before keep answering.
    void remove(std::uint32_t pid);
    // The next calls fail this way (nullopt: succeed again).
    void fail_with(std::optional<OsError> error);
    void set_own_pid(std::uint32_t pid);
    // Called after every accepted SetPriorityClass, outside the fake's lock.
    void on_set(std::function<void(const SetRequest&)> hook);

    std::vector<RunningProcess> running() const;
    std::vector<EndRequest> end_requests() const;
    std::vector<SetRequest> set_requests() const;
    // The current class of the process of that id in the table.
    std::optional<std::uint32_t> class_of(std::uint32_t pid) const;

    std::expected<std::vector<RunningProcess>, OsError> list() override;
    std::expected<std::vector<std::uint32_t>, OsError> end_leftovers(const std::filesystem::path& image,
                                                                     std::uint32_t exit_code) override;
    // Holds any folder (its final path is the path as given); ending inside it ends those lexically
    // inside (either separator), this process's id left out, and is kept as a folder request.
    std::expected<std::unique_ptr<HeldFolder>, OsError> hold_folder(const std::filesystem::path& folder) override;
    std::vector<EndRequest> folder_requests() const;
    std::expected<std::vector<ProcessEntry>, OsError> snapshot(std::size_t limit) override;
    std::expected<std::unique_ptr<OpenedProcess>, OsError> open(std::uint32_t pid, bool write) override;
    std::uint32_t own_pid() const override;

private:
    class Opened;
    class Held;
    std::expected<std::vector<std::uint32_t>, OsError> end_lexically_in(const std::filesystem::path& folder,
                                                                        std::uint32_t exit_code);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Process>> processes_;
    std::vector<EndRequest> requests_;
    std::vector<EndRequest> folder_requests_;
    std::vector<SetRequest> sets_;
    std::optional<OsError> failure_;
    std::uint32_t own_pid_ = 1000;
    std::function<void(const SetRequest&)> on_set_;
};

}  // namespace od::platform
