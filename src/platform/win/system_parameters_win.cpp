#include <windows.h>

#include "platform/system_parameters.h"

namespace od::platform {
namespace {

class Win32SystemParameters final : public SystemParameters {
public:
    bool set(const SystemParameterCall& call) override {
        std::array<int, 3> integers{};
        void* data = nullptr;
        if (call.integers) {
            integers = *call.integers;
            data = integers.data();
        }
        return SystemParametersInfoW(call.action, call.number, data, call.flags) != FALSE;
    }
};

}  // namespace

std::unique_ptr<SystemParameters> default_system_parameters() { return std::make_unique<Win32SystemParameters>(); }

}  // namespace od::platform
