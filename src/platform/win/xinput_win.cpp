#include <windows.h>
// windows.h first: xinput.h builds on it.
#include <xinput.h>

#include "platform/xinput.h"

namespace od::platform {

namespace {

class WinXInput final : public XInput {
public:
    WinXInput() {
        // From the system folder only, never the program's folder or the search path.
        module_ = LoadLibraryExW(L"xinput9_1_0.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module_ == nullptr) {
            load_error_ = GetLastError();
            return;
        }
        get_state_ = reinterpret_cast<GetState>(reinterpret_cast<void*>(GetProcAddress(module_, "XInputGetState")));
        if (get_state_ == nullptr) load_error_ = GetLastError();
    }
    ~WinXInput() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    WinXInput(const WinXInput&) = delete;
    WinXInput& operator=(const WinXInput&) = delete;

    std::uint32_t get_state(std::uint32_t user_index, XInputPadState& state) override {
        if (get_state_ == nullptr) return load_error_ == 0 ? ERROR_MOD_NOT_FOUND : load_error_;
        XINPUT_STATE raw{};
        DWORD result = get_state_(user_index, &raw);
        if (result != ERROR_SUCCESS) return result;
        state.packet = raw.dwPacketNumber;
        state.buttons = raw.Gamepad.wButtons;
        state.left_trigger = raw.Gamepad.bLeftTrigger;
        state.right_trigger = raw.Gamepad.bRightTrigger;
        state.thumb_lx = raw.Gamepad.sThumbLX;
        state.thumb_ly = raw.Gamepad.sThumbLY;
        state.thumb_rx = raw.Gamepad.sThumbRX;
        state.thumb_ry = raw.Gamepad.sThumbRY;
        return ERROR_SUCCESS;
    }

private:
    using GetState = DWORD(WINAPI*)(DWORD, XINPUT_STATE*);
    HMODULE module_ = nullptr;
    GetState get_state_ = nullptr;
    DWORD load_error_ = 0;
};

}  // namespace

std::shared_ptr<XInput> default_xinput() {
    static const auto xinput = std::make_shared<WinXInput>();
    return xinput;
}

}  // namespace od::platform
