#include "controller/controller.h"

namespace od::controller {

double xinput_thumb(std::int16_t value) { return value < 0 ? value / 32768.0 : value / 32767.0; }

ControllerState xinput_state(std::uint32_t slot, const platform::XInputPadState& raw) {
    ControllerState state;
    state.slot = slot;
    state.packet = raw.packet;
    // XInput's y already grows upwards.
    state.left = {xinput_thumb(raw.thumb_lx), xinput_thumb(raw.thumb_ly)};
    state.right = {xinput_thumb(raw.thumb_rx), xinput_thumb(raw.thumb_ry)};
    state.triggers = {raw.left_trigger / 255.0, raw.right_trigger / 255.0};
    state.buttons = raw.buttons;
    state.kind = "xinput";
    state.name = "Xbox / XInput";
    state.bluetooth = false;
    return state;
}

ControllerInput::ControllerInput(std::shared_ptr<platform::XInput> xinput, std::shared_ptr<platform::HidDevices> hid,
                                 std::shared_ptr<platform::Clock> clock)
    : xinput_(std::move(xinput)), pads_(std::move(hid), std::move(clock)) {}

std::expected<ControllerState, std::string> ControllerInput::read(std::uint32_t slot) const {
    if (slot >= kSlots) return std::unexpected("Choose a controller slot from 1 to 8");
    if (slot < kXInputSlots) {
        platform::XInputPadState raw;
        const std::uint32_t result = xinput_->get_state(slot, raw);
        if (result == 0) return xinput_state(slot, raw);
        if (result == platform::kXInputNotConnected) return std::unexpected("Controller disconnected");
        return std::unexpected("XInput read failed (" + std::to_string(result) + ")");
    }
    auto reading = pads_.read(slot - kXInputSlots);
    if (!reading) return std::unexpected(reading.error());
    ControllerState state;
    state.slot = slot;
    state.packet = reading->reports;
    state.left = {reading->state.left_x, reading->state.left_y};
    state.right = {reading->state.right_x, reading->state.right_y};
    state.triggers = {reading->state.left_trigger, reading->state.right_trigger};
    state.buttons = reading->state.buttons;
    state.kind = reading->pad->dualsense ? "ps5" : "ps4";
    state.name = reading->pad->name;
    state.bluetooth = reading->pad->bluetooth;
    return state;
}

std::vector<ControllerState> ControllerInput::list() {
    pads_.enumerate();
    std::vector<ControllerState> states;
    for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
        if (auto state = read(slot)) states.push_back(std::move(*state));
    }
    return states;
}

}  // namespace od::controller
