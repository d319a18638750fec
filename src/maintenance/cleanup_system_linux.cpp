#include <utility>

#include "maintenance/cleanup_backend.h"
#include "platform/files.h"

namespace od::maintenance {
namespace {

// A cleanup that cannot run, with the reason.
class UnavailableCleanup final : public CleanupBackend {
public:
    explicit UnavailableCleanup(std::string reason) : reason_(std::move(reason)) {}
    std::expected<std::string, std::string> size_report() override { return std::unexpected(reason_); }
    std::expected<Outcome, std::string> clean(std::span<const CleanupStep* const>) override {
        return std::unexpected(reason_);
    }

private:
    std::string reason_;
};

}  // namespace

// The stand-in never runs the tools: the runner is the Windows cleanup's alone.
std::unique_ptr<CleanupBackend> make_system_cleanup(std::shared_ptr<platform::ProcessRunner>) {
    auto folders = platform::default_folders();
    auto local = platform::local_data_dir(*folders);
    if (!local) {
        return std::make_unique<UnavailableCleanup>("The local data folder is not available: " + local.error().text());
    }
    return make_stand_in_cleanup(*local / "windows-stand-in");
}

}  // namespace od::maintenance
