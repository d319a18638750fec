#pragma once
// XInput pads: the four user indexes of the system's XInput 9.1.0 library.
//
// Windows: XInputGetState of xinput9_1_0.dll, loaded from the system folder only. Linux stand-in:
// there is no XInput, so every index answers "not connected". Tests script states and result
// codes with FakeXInput (platform/fake/controller_fakes.h).

#include <cstdint>
#include <memory>

namespace od::platform {

// XInputGetState's answer when no pad sits at the index (ERROR_DEVICE_NOT_CONNECTED).
inline constexpr std::uint32_t kXInputNotConnected = 1167;

// XINPUT_STATE with its XINPUT_GAMEPAD, field for field.
struct XInputPadState {
    std::uint32_t packet = 0;
    std::uint16_t buttons = 0;
    std::uint8_t left_trigger = 0;
    std::uint8_t right_trigger = 0;
    std::int16_t thumb_lx = 0;
    std::int16_t thumb_ly = 0;
    std::int16_t thumb_rx = 0;
    std::int16_t thumb_ry = 0;
};

class XInput {
public:
    virtual ~XInput() = default;
    // XInputGetState(user_index): 0 with the state filled, or the system's result code. Safe to
    // call from several threads at once.
    virtual std::uint32_t get_state(std::uint32_t user_index, XInputPadState& state) = 0;
};

std::shared_ptr<XInput> default_xinput();

}  // namespace od::platform
