/*
 * Answers whether the process is elevated from its effective user id: root, id 0, counts, asked
 * afresh each call.
 */
#include "sidecar/platform/process_token.h"

#include <unistd.h>

namespace od::kelvix::platform {
namespace {

class EffectiveUser final : public ProcessToken {
public:
    bool is_elevated() override { return ::geteuid() == 0; }
};

}  // namespace

std::unique_ptr<ProcessToken> open_process_token() {
    return std::make_unique<EffectiveUser>();
}

}  // namespace od::kelvix::platform
