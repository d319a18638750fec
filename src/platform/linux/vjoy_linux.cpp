#include "platform/vjoy.h"

namespace od::platform {

namespace {

// vJoy is a Windows driver: here it is never installed, and nothing stands in for a virtual
// device (no uinput device is made on the host).
class AbsentVjoy final : public Vjoy {
public:
    std::expected<std::filesystem::path, VjoyLocateError> locate() const override {
        return std::unexpected(VjoyLocateError::not_installed);
    }
    std::unique_ptr<VjoyLibrary> load(const std::filesystem::path&) override { return nullptr; }
};

}  // namespace

std::shared_ptr<Vjoy> default_vjoy() {
    static const auto vjoy = std::make_shared<AbsentVjoy>();
    return vjoy;
}

}  // namespace od::platform
