#pragma once
// Scripted System Volume Information listings: the open's failure text, or a sequence of
// answers, each a buffer or an error code; past the last answer every read fails with
// kErrorNoMoreFiles unless `endless` repeats the last buffer for good.

#include <mutex>
#include <optional>
#include <variant>

#include "platform/volume_storage.h"

namespace od::platform {

class FakeVolumeStorage final : public VolumeStorage {
public:
    using Answer = std::variant<std::vector<std::uint8_t>, std::uint32_t>;

    FakeVolumeStorage& fail_open(std::string text);
    FakeVolumeStorage& answers(std::vector<Answer> answers, bool endless = false);

    std::expected<std::unique_ptr<DirectoryListing>, std::string> open_system_volume_information(
        std::string_view drive) override;

    std::vector<std::string> opened_drives() const;
    // How many reads the listings made, and whether each asked to restart, in order.
    std::vector<bool> reads() const;

private:
    friend class FakeDirectoryListing;
    mutable std::mutex mutex_;
    std::optional<std::string> open_failure_;
    std::vector<Answer> answers_;
    bool endless_ = false;
    std::vector<std::string> opened_;
    std::vector<bool> reads_;
};

}  // namespace od::platform
