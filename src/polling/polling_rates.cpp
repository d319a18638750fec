/*
 * Turns an endpoint's interval into a polling rate, with a separate rule for each supported USB
 * speed. usb_interval_hz picks the rule and borrows the full-speed one from full_speed_hz; input
 * without a rule gives nothing instead of an estimate.
 */
#include "polling/polling_rates.h"

#include <cfenv>
#include <cmath>

namespace od::polling {

namespace {

double three_decimals(double value) {
    // nearbyint follows the current rounding mode, which is to nearest with ties to even.
    return std::nearbyint(value * 1000.0) / 1000.0;
}

}  // namespace

std::optional<std::uint32_t> full_speed_hz(int interval) {
    if (interval < 1 || interval > 255) return std::nullopt;
    // Interval 10 stops at period 8 and gives 125 Hz. Interval 255 stops at the cap of 32 and
    // gives 31 Hz, because the integer division drops the fraction.
    std::uint32_t period = 1;
    while (period * 2 <= static_cast<std::uint32_t>(interval) && period < 32) period *= 2;
    return 1000u / period;
}

std::optional<double> usb_interval_hz(UsbSpeed speed, int interval) {
    if (interval < 1 || interval > 255) return std::nullopt;
    switch (speed) {
        // The range test above equals the one in full_speed_hz, so the optional holds a value
        // here.
        case UsbSpeed::full: return static_cast<double>(*full_speed_hz(interval));
        case UsbSpeed::low: {
            const double period = interval < 16 ? 8.0 : interval <= 35 ? 16.0 : 32.0;
            // Period 32 gives 31.25 here, where the full-speed rule gives a whole 31.
            return three_decimals(1000.0 / period);
        }
        case UsbSpeed::high:
            if (interval > 16) return std::nullopt;
            // Each step of the interval halves the rate: 1 gives 8000, 4 gives 8000 / 8 = 1000,
            // and 16 gives 8000 / 32768, rounded to 0.244.
            return three_decimals(8000.0 / std::ldexp(1.0, interval - 1));
        default: return std::nullopt;
    }
}

}  // namespace od::polling
