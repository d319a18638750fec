#pragma once
// Controller input: eight slots, 0 to 3 the XInput user indexes and 4 to 7 the PlayStation pads
// of the pad table, each read as one normalised state.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "controller/controller_hid.h"
#include "platform/clock.h"
#include "platform/hid.h"
#include "platform/xinput.h"
#include "records/record.h"

namespace od::controller {

inline constexpr std::uint32_t kSlots = 8;
inline constexpr std::uint32_t kXInputSlots = 4;

struct ControllerState {
    std::uint32_t slot = 0;
    std::uint32_t packet = 0;
    std::array<double, 2> left{0.0, 0.0};
    std::array<double, 2> right{0.0, 0.0};
    std::array<double, 2> triggers{0.0, 0.0};
    std::uint16_t buttons = 0;
    std::string kind;
    std::string name;
    bool bluetooth = false;
    friend bool operator==(const ControllerState&, const ControllerState&) = default;
};

constexpr auto describe(json::tag<ControllerState>) {
    using json::field;
    return json::record<ControllerState>(
        "ControllerState", field("slot", &ControllerState::slot), field("packet", &ControllerState::packet),
        field("left", &ControllerState::left), field("right", &ControllerState::right),
        field("triggers", &ControllerState::triggers), field("buttons", &ControllerState::buttons),
        field("kind", &ControllerState::kind), field("name", &ControllerState::name),
        field("bluetooth", &ControllerState::bluetooth));
}

// A thumb-stick value: v / 32768 below zero, v / 32767 otherwise.
double xinput_thumb(std::int16_t value);

// The XInput slot's state from what XInputGetState gave.
ControllerState xinput_state(std::uint32_t slot, const platform::XInputPadState& raw);

class ControllerInput {
public:
    ControllerInput(std::shared_ptr<platform::XInput> xinput, std::shared_ptr<platform::HidDevices> hid,
                    std::shared_ptr<platform::Clock> clock);

    // The slot's state or why it has none. Any thread; never waits for a device.
    std::expected<ControllerState, std::string> read(std::uint32_t slot) const;
    // Looks for PlayStation pads (rate-limited), then reads slots 0 to 7; the slots that answer.
    std::vector<ControllerState> list();

    PlayStationPads& pads() { return pads_; }

private:
    std::shared_ptr<platform::XInput> xinput_;
    PlayStationPads pads_;
};

}  // namespace od::controller
