#pragma once
// How often the USB host polls an interrupt endpoint, from its bInterval and the device's speed.

#include <cstdint>
#include <optional>

namespace od::polling {

enum class UsbSpeed : int { low = 0, full = 1, high = 2, super = 3 };

// The full-speed rate of an interval of 1 to 255 frames: the scheduler rounds down to a power of
// two of at most 32 ms. Nothing outside 1 to 255.
std::optional<std::uint32_t> full_speed_hz(int interval);

// The rate that the host gives an endpoint of this interval at this speed, three decimals with
// halves to even; nothing where the interval is out of range or the speed has no rule.
std::optional<double> usb_interval_hz(UsbSpeed speed, int interval);

}  // namespace od::polling
