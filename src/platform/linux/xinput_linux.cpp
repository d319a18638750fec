#include "platform/xinput.h"

namespace od::platform {

namespace {

// There is no XInput here: every user index is empty.
class AbsentXInput final : public XInput {
public:
    std::uint32_t get_state(std::uint32_t, XInputPadState&) override { return kXInputNotConnected; }
};

}  // namespace

std::shared_ptr<XInput> default_xinput() {
    static const auto xinput = std::make_shared<AbsentXInput>();
    return xinput;
}

}  // namespace od::platform
