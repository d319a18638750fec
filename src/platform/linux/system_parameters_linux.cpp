#include "platform/system_parameters.h"

namespace od::platform {
namespace {

// The host's desktop settings are not ours to change: nothing happens and the caller learns that
// the system did not take the change.
class InertSystemParameters final : public SystemParameters {
public:
    bool set(const SystemParameterCall&) override { return false; }
};

}  // namespace

std::unique_ptr<SystemParameters> default_system_parameters() { return std::make_unique<InertSystemParameters>(); }

}  // namespace od::platform
