#pragma once
// The virtual controller: one worker thread "orvane-controller" that feeds a physical pad's slot,
// shaped by a profile, into a vJoy device every 4 ms; the stick curve and button map it applies;
// the status, snapshot and environment readings; and the controller operation lock that starts,
// stops and stick calibration share.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread.h"
#include "controller/controller.h"
#include "controller/controller_profiles.h"
#include "platform/clock.h"
#include "platform/vjoy.h"
#include "records/record.h"

namespace od::controller {

struct ControllerStatus {
    bool running = false;
    std::optional<std::uint32_t> slot;
    std::optional<std::uint32_t> device;
    std::optional<std::string> error;
    std::optional<Profile> profile;
    friend bool operator==(const ControllerStatus&, const ControllerStatus&) = default;
};

constexpr auto describe(json::tag<ControllerStatus>) {
    using json::field;
    return json::record<ControllerStatus>(
        "ControllerStatus", field("running", &ControllerStatus::running), field("slot", &ControllerStatus::slot),
        field("device", &ControllerStatus::device), field("error", &ControllerStatus::error),
        field("profile", &ControllerStatus::profile));
}

struct ControllerSnapshot {
    ControllerState raw;
    std::array<double, 2> left{0.0, 0.0};
    std::array<double, 2> right{0.0, 0.0};
    std::array<bool, kMappedButtons> mappedButtons{};
    ControllerStatus output;
};

constexpr auto describe(json::tag<ControllerSnapshot>) {
    using json::field;
    return json::record<ControllerSnapshot>(
        "ControllerSnapshot", field("raw", &ControllerSnapshot::raw), field("left", &ControllerSnapshot::left),
        field("right", &ControllerSnapshot::right), field("mappedButtons", &ControllerSnapshot::mappedButtons),
        field("output", &ControllerSnapshot::output));
}

struct ControllerEnvironment {
    bool vjoyInstalled = false;
    ControllerStatus output;
};

constexpr auto describe(json::tag<ControllerEnvironment>) {
    using json::field;
    return json::record<ControllerEnvironment>("ControllerEnvironment",
                                               field("vjoyInstalled", &ControllerEnvironment::vjoyInstalled),
                                               field("output", &ControllerEnvironment::output));
}

// The profile's response applied to one stick reading; within the unit circle.
std::array<double, 2> apply_stick_curve(std::array<double, 2> stick, const StickProfile& profile);
// Output button i + 1 pressed, from the XInput mask and the profile's map.
std::array<bool, kMappedButtons> map_controller_buttons(std::uint16_t buttons,
                                                        const std::array<std::uint8_t, kMappedButtons>& map);
// minimum + (maximum - minimum) * f, f held to [0, 1], rounded half away from zero.
std::int32_t scale_axis(double f, std::int32_t minimum, std::int32_t maximum);

// The axes in the order they are queried and written: X, Y, Rx, Ry, Z, Rz.
inline constexpr std::array<std::uint32_t, 6> kAxisUsages = {0x30, 0x31, 0x33, 0x34, 0x32, 0x35};

// A vJoy device the worker owns: the library, the device and its axis ranges.
struct VjoyInterface {
    std::unique_ptr<platform::VjoyLibrary> library;
    std::uint32_t device = 0;
    std::array<std::pair<std::int32_t, std::int32_t>, 6> ranges{};  // in kAxisUsages order
};

// The texts of locating vJoy.
std::string vjoy_locate_text(platform::VjoyLocateError error);
// Loads vJoy and takes the device; on an error nothing stays loaded or acquired.
std::expected<VjoyInterface, std::string> load_vjoy_interface(platform::Vjoy& vjoy, std::uint32_t device);
std::expected<void, std::string> write_vjoy_state(VjoyInterface& vjoy, double left_x, double left_y, double right_x,
                                                  double right_y, double left_trigger, double right_trigger,
                                                  const std::array<bool, kMappedButtons>& buttons);

struct OutputTiming {
    std::chrono::milliseconds start_wait{10000};  // for the worker's first report
    std::chrono::milliseconds feed_period{4};     // sleep after every pass
};

class VirtualController {
public:
    VirtualController(std::shared_ptr<platform::Vjoy> vjoy, std::shared_ptr<ControllerInput> input,
                      std::shared_ptr<platform::Clock> clock, OutputTiming timing = {});
    ~VirtualController();  // stops a worker that still runs
    VirtualController(const VirtualController&) = delete;
    VirtualController& operator=(const VirtualController&) = delete;

    // Stops any worker, starts one on the device and waits for its report.
    std::expected<ControllerStatus, std::string> start(const Profile& profile, std::uint32_t device,
                                                       std::uint32_t slot);
    // Stops and joins the worker, if any, under the operation lock.
    void stop();
    ControllerStatus status() const;
    std::expected<ControllerSnapshot, std::string> snapshot(std::uint32_t slot, const Profile& profile) const;
    ControllerEnvironment environment() const;

    // The controller operation lock, for stick calibration.
    std::unique_lock<std::mutex> lock_operations() { return std::unique_lock(operation_lock_); }
    const ControllerInput& input() const { return *input_; }

private:
    struct Worker {
        JoinHandle<void> thread;
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<std::atomic<bool>> running;
        Profile profile;
        std::uint32_t slot = 0;
        std::uint32_t device = 0;
    };

    void join_worker();
    void set_last_error(std::optional<std::string> text);

    std::shared_ptr<platform::Vjoy> vjoy_;
    std::shared_ptr<ControllerInput> input_;
    std::shared_ptr<platform::Clock> clock_;
    OutputTiming timing_;
    std::mutex operation_lock_;
    mutable std::mutex worker_lock_;
    std::optional<Worker> worker_;
    // Shared with the worker thread, which may outlive a stop that gave up waiting for it.
    struct LastError {
        std::mutex lock;
        std::optional<std::string> text;
    };
    std::shared_ptr<LastError> last_error_ = std::make_shared<LastError>();
};

}  // namespace od::controller
