#pragma once
// Changing the user's input settings so they take effect at once (SystemParametersInfoW): the
// mouse thresholds and acceleration, the keyboard repeat speed and delay, the double-click time.
//
// Windows: SystemParametersInfoW with the call's action, number, integers and flags. Linux
// stand-in: changes nothing on the host and answers false. FakeSystemParameters records calls.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace od::platform {

namespace spi {
inline constexpr std::uint32_t set_mouse = 4;               // SPI_SETMOUSE
inline constexpr std::uint32_t set_keyboard_speed = 11;     // SPI_SETKEYBOARDSPEED
inline constexpr std::uint32_t set_keyboard_delay = 23;     // SPI_SETKEYBOARDDELAY
inline constexpr std::uint32_t set_double_click_time = 32;  // SPI_SETDOUBLECLICKTIME
// SPIF_UPDATEINIFILE | SPIF_SENDCHANGE: stored in the profile and announced to every window.
inline constexpr std::uint32_t update_and_broadcast = 3;
}  // namespace spi

struct SystemParameterCall {
    std::uint32_t action = 0;
    std::uint32_t number = 0;  // uiParam
    // pvParam: three integers (SPI_SETMOUSE), or none.
    std::optional<std::array<int, 3>> integers;
    std::uint32_t flags = spi::update_and_broadcast;

    friend bool operator==(const SystemParameterCall&, const SystemParameterCall&) = default;
};

class SystemParameters {
public:
    virtual ~SystemParameters() = default;
    // Whether the system took the change.
    virtual bool set(const SystemParameterCall& call) = 0;
};

// The Win32 call on Windows, the inert stand-in elsewhere.
std::unique_ptr<SystemParameters> default_system_parameters();

}  // namespace od::platform
