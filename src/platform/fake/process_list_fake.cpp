#include "platform/fake/process_list_fake.h"

#include <algorithm>

namespace od::platform {

FakeProcessList& FakeProcessList::add(std::uint32_t pid, std::filesystem::path image) {
    return add(Process{pid, std::move(image)});
}

FakeProcessList& FakeProcessList::add(Process process) {
    std::lock_guard lock(mutex_);
    processes_.push_back(std::move(process));
    return *this;
}

void FakeProcessList::fail_with(std::optional<OsError> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

namespace {

std::vector<RunningProcess> as_running(const std::vector<FakeProcessList::Process>& processes) {
    std::vector<RunningProcess> out;
    for (const auto& p : processes) out.push_back(RunningProcess{p.pid, p.image});
    return out;
}

}  // namespace

std::vector<RunningProcess> FakeProcessList::running() const {
    std::lock_guard lock(mutex_);
    return as_running(processes_);
}

std::vector<FakeProcessList::EndRequest> FakeProcessList::end_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::expected<std::vector<RunningProcess>, OsError> FakeProcessList::list() {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return as_running(processes_);
}

std::expected<std::vector<std::uint32_t>, OsError> FakeProcessList::end_leftovers(const std::filesystem::path& image,
                                                                                  std::uint32_t exit_code) {
    std::lock_guard lock(mutex_);
    requests_.push_back(EndRequest{image, exit_code});
    if (failure_) return std::unexpected(*failure_);
    const auto wanted = image.lexically_normal();
    std::vector<std::uint32_t> ended;
    std::erase_if(processes_, [&](const Process& p) {
        if (p.image.lexically_normal() != wanted || !p.same_user || p.parent_running) return false;
        ended.push_back(p.pid);
        return true;
    });
    return ended;
}

}  // namespace od::platform
