#include "platform/fake/volume_storage_fake.h"

#include <algorithm>
#include <optional>

namespace od::platform {

class FakeDirectoryListing final : public DirectoryListing {
public:
    explicit FakeDirectoryListing(FakeVolumeStorage& owner) : owner_(owner) {}

    std::expected<void, std::uint32_t> read(std::span<std::uint8_t> buffer, bool restart) override {
        std::lock_guard guard(owner_.mutex_);
        owner_.reads_.push_back(restart);
        if (next_ >= owner_.answers_.size()) {
            if (!owner_.endless_ || owner_.answers_.empty()) return std::unexpected(kErrorNoMoreFiles);
            next_ = owner_.answers_.size() - 1;
        }
        const auto& answer = owner_.answers_[next_++];
        if (const auto* code = std::get_if<std::uint32_t>(&answer)) return std::unexpected(*code);
        const auto& bytes = std::get<std::vector<std::uint8_t>>(answer);
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
        std::copy_n(bytes.begin(), std::min(bytes.size(), buffer.size()), buffer.begin());
        return {};
    }

private:
    FakeVolumeStorage& owner_;
    std::size_t next_ = 0;
};

FakeVolumeStorage& FakeVolumeStorage::fail_open(std::string text) {
    std::lock_guard guard(mutex_);
    open_failure_ = std::move(text);
    return *this;
}

FakeVolumeStorage& FakeVolumeStorage::answers(std::vector<Answer> answers, bool endless) {
    std::lock_guard guard(mutex_);
    answers_ = std::move(answers);
    endless_ = endless;
    return *this;
}

std::expected<std::unique_ptr<DirectoryListing>, std::string> FakeVolumeStorage::open_system_volume_information(
    std::string_view drive) {
    std::lock_guard guard(mutex_);
    opened_.emplace_back(drive);
    if (open_failure_) return std::unexpected(*open_failure_);
    return std::make_unique<FakeDirectoryListing>(*this);
}

std::vector<std::string> FakeVolumeStorage::opened_drives() const {
    std::lock_guard guard(mutex_);
    return opened_;
}

std::vector<bool> FakeVolumeStorage::reads() const {
    std::lock_guard guard(mutex_);
    return reads_;
}

}  // namespace od::platform
