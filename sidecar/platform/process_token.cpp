#include "sidecar/platform/process_token.h"

#include "platform/environment.h"

namespace od::kelvix::platform {
namespace {

// The main program's environment already answers this the same way on both systems (the token's
// elevation flag on Windows, root on Linux), so the sidecar asks it rather than the token itself.
class EnvironmentToken final : public ProcessToken {
public:
    bool is_elevated() override { return environment_->is_elevated(); }

private:
    std::unique_ptr<od::platform::Environment> environment_ = od::platform::default_environment();
};

}  // namespace

std::unique_ptr<ProcessToken> open_process_token() { return std::make_unique<EnvironmentToken>(); }

}  // namespace od::kelvix::platform
