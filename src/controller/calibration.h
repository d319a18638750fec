#pragma once
// Stick calibration: the rest position of both sticks of one slot, sampled for about 3 seconds
// while the virtual output cannot start, with a suggested centre and dead zone per stick.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "controller/controller_output.h"
#include "platform/clock.h"
#include "records/record.h"

namespace od::controller {

inline constexpr int kCalibrationReads = 300;
inline constexpr auto kCalibrationPause = std::chrono::milliseconds(10);

struct CenterCalibration {
    std::array<double, 2> center{0.0, 0.0};
    double deadzone = 0;
    double peakJitter = 0;
    std::uint64_t samples = 0;
};

constexpr auto describe(json::tag<CenterCalibration>) {
    using json::field;
    return json::record<CenterCalibration>("CenterCalibration", field("center", &CenterCalibration::center),
                                           field("deadzone", &CenterCalibration::deadzone),
                                           field("peakJitter", &CenterCalibration::peakJitter),
                                           field("samples", &CenterCalibration::samples));
}

struct StickCalibration {
    CenterCalibration left;
    CenterCalibration right;
};

constexpr auto describe(json::tag<StickCalibration>) {
    using json::field;
    return json::record<StickCalibration>("StickCalibration", field("left", &StickCalibration::left),
                                          field("right", &StickCalibration::right));
}

// "Not enough valid controller samples", or "Release both sticks and retry. Movement or severe
// drift prevents a reliable center calibration."
std::expected<CenterCalibration, std::string> calibrate_stick_center(std::span<const std::array<double, 2>> samples);

// Holds the controller operation lock throughout; refuses while the virtual output runs.
std::expected<StickCalibration, std::string> calibrate_controller(VirtualController& output, platform::Clock& sleeper,
                                                                  std::uint32_t slot);

}  // namespace od::controller
