#include "controller/calibration.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace od::controller {

namespace {

constexpr std::size_t kFewestSamples = 100;
constexpr double kLargestSpread = 0.12;
constexpr double kLargestOffset = 0.35;
constexpr double kDeadzoneMargin = 0.015;
constexpr double kSmallestDeadzone = 0.02;
constexpr double kLargestDeadzone = 0.3;

}  // namespace

std::expected<CenterCalibration, std::string> calibrate_stick_center(std::span<const std::array<double, 2>> samples) {
    const std::size_t n = samples.size();
    if (n < kFewestSamples) return std::unexpected("Not enough valid controller samples");
    for (const auto& [x, y] : samples) {
        if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > 1.0 || std::abs(y) > 1.0) {
            return std::unexpected("Not enough valid controller samples");
        }
    }
    double sum_x = 0, sum_y = 0;
    for (const auto& [x, y] : samples) {
        sum_x += x;
        sum_y += y;
    }
    const double cx = sum_x / static_cast<double>(n);
    const double cy = sum_y / static_cast<double>(n);
    double spread = 0;
    for (const auto& [x, y] : samples) spread = std::max(spread, std::hypot(x - cx, y - cy));
    if (spread > kLargestSpread || std::hypot(cx, cy) > kLargestOffset) {
        return std::unexpected(
            "Release both sticks and retry. Movement or severe drift prevents a reliable center calibration.");
    }
    double deadzone = spread / (1 - std::max(std::abs(cx), std::abs(cy))) + kDeadzoneMargin;
    deadzone = std::clamp(deadzone, kSmallestDeadzone, kLargestDeadzone);
    return CenterCalibration{{cx, cy}, deadzone, spread, n};
}

std::expected<StickCalibration, std::string> calibrate_controller(VirtualController& output, platform::Clock& sleeper,
                                                                  std::uint32_t slot) {
    auto operations = output.lock_operations();
    if (output.status().running) return std::unexpected("Stop virtual output before calibrating");
    std::vector<std::array<double, 2>> left, right;
    left.reserve(kCalibrationReads);
    right.reserve(kCalibrationReads);
    for (int i = 0; i < kCalibrationReads; ++i) {
        auto state = output.input().read(slot);
        if (!state) return std::unexpected(state.error());
        left.push_back(state->left);
        right.push_back(state->right);
        sleeper.sleep_for(kCalibrationPause);
    }
    auto left_result = calibrate_stick_center(left);
    if (!left_result) return std::unexpected(left_result.error());
    auto right_result = calibrate_stick_center(right);
    if (!right_result) return std::unexpected(right_result.error());
    return StickCalibration{*left_result, *right_result};
}

}  // namespace od::controller
