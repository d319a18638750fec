#pragma once
// A scripted process list for tests: processes are added by hand with their image path, and
// end_by_image ends those whose image is the same path (compared after lexical normalisation)
// and records every request. Nothing real is looked at or ended.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process_list.h"

namespace od::platform {

class FakeProcessList : public ProcessList {
public:
    struct EndRequest {
        std::filesystem::path image;
        std::uint32_t exit_code = 0;
    };

    FakeProcessList& add(std::uint32_t pid, std::filesystem::path image);
    // The next calls fail this way (nullopt: succeed again).
    void fail_with(std::optional<OsError> error);

    std::vector<RunningProcess> running() const;
    std::vector<EndRequest> end_requests() const;

    std::expected<std::vector<RunningProcess>, OsError> list() override;
    std::expected<std::vector<std::uint32_t>, OsError> end_by_image(const std::filesystem::path& image,
                                                                    std::uint32_t exit_code) override;

private:
    mutable std::mutex mutex_;
    std::vector<RunningProcess> processes_;
    std::vector<EndRequest> requests_;
    std::optional<OsError> failure_;
};

}  // namespace od::platform
