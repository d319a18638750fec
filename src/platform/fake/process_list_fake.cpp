#include "platform/fake/process_list_fake.h"

#include <algorithm>

namespace od::platform {

FakeProcessList& FakeProcessList::add(std::uint32_t pid, std::filesystem::path image) {
    std::lock_guard lock(mutex_);
    processes_.push_back(RunningProcess{pid, std::move(image)});
    return *this;
}

void FakeProcessList::fail_with(std::optional<OsError> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

std::vector<RunningProcess> FakeProcessList::running() const {
    std::lock_guard lock(mutex_);
    return processes_;
}

std::vector<FakeProcessList::EndRequest> FakeProcessList::end_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::expected<std::vector<RunningProcess>, OsError> FakeProcessList::list() {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return processes_;
}

std::expected<std::vector<std::uint32_t>, OsError> FakeProcessList::end_by_image(const std::filesystem::path& image,
                                                                                 std::uint32_t exit_code) {
    std::lock_guard lock(mutex_);
    requests_.push_back(EndRequest{image, exit_code});
    if (failure_) return std::unexpected(*failure_);
    const auto wanted = image.lexically_normal();
    std::vector<std::uint32_t> ended;
    std::erase_if(processes_, [&](const RunningProcess& p) {
        if (p.image.lexically_normal() != wanted) return false;
        ended.push_back(p.pid);
        return true;
    });
    return ended;
}

}  // namespace od::platform
