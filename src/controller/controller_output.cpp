#include "controller/controller_output.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <string_view>

namespace od::controller {

namespace {

constexpr int kVjoyFree = 1;

// The source buttons of the profile's map, in the map's order.
constexpr std::array<std::uint16_t, kMappedButtons> kSourceButtons = {
    0x1000, 0x2000, 0x4000, 0x8000, 0x0100, 0x0200, 0x0020, 0x0010, 0x0040, 0x0080, 0x0001, 0x0002, 0x0004, 0x0008};

constexpr std::array<std::string_view, 9> kVjoyFunctions = {"vJoyEnabled",   "GetVJDStatus",  "AcquireVJD",
                                                            "RelinquishVJD", "SetAxis",       "SetBtn",
                                                            "GetVJDAxisMin", "GetVJDAxisMax", "GetVJDButtonNumber"};

using Report = std::promise<std::expected<void, std::string>>;

std::expected<void, std::string> run_controller_feed(const std::atomic<bool>& stop, const Profile& profile,
                                                     std::uint32_t slot, VjoyInterface& vjoy,
                                                     const ControllerInput& input, platform::Clock& clock,
                                                     std::chrono::milliseconds period) {
    while (!stop.load()) {
        auto state = input.read(slot);
        if (!state) return std::unexpected(state.error());
        const auto left = apply_stick_curve(state->left, profile.left);
        const auto right = apply_stick_curve(state->right, profile.right);
        const auto buttons = map_controller_buttons(state->buttons, profile.buttons);
        auto written = write_vjoy_state(vjoy, left[0], left[1], right[0], right[1], state->triggers[0],
                                        state->triggers[1], buttons);
        if (!written) return written;
        clock.sleep_for(period);
    }
    return {};
}

}  // namespace

std::array<double, 2> apply_stick_curve(std::array<double, 2> stick, const StickProfile& profile) {
    if (!std::isfinite(stick[0]) || !std::isfinite(stick[1])) return {0.0, 0.0};
    std::array<double, 2> a{};
    for (std::size_t i = 0; i < 2; ++i) {
        const double value = std::clamp(stick[i], -1.0, 1.0);
        const double center = profile.center[i];
        const double offset = value - center;
        // Stretch the travel on each side of the rest position back to 1.
        a[i] = offset < 0 ? offset / (1 + center) : offset / (1 - center);
    }
    const double m = std::hypot(a[0], a[1]);
    if (m < std::numeric_limits<double>::epsilon() || m <= profile.deadzone) return {0.0, 0.0};
    const double t = std::clamp((m - profile.deadzone) / (profile.outer - profile.deadzone), 0.0, 1.0);
    const double g = std::min(std::pow(t, profile.exponent) * profile.sensitivity, 1.0);
    std::array<double, 2> result{a[0] / m * g, a[1] / m * g};
    if (profile.invertY) result[1] = -result[1];
    return result;
}

std::array<bool, kMappedButtons> map_controller_buttons(std::uint16_t buttons,
                                                        const std::array<std::uint8_t, kMappedButtons>& map) {
    std::array<bool, kMappedButtons> out{};
    for (std::size_t k = 0; k < kMappedButtons; ++k) {
        const std::uint8_t target = map[k];
        if ((buttons & kSourceButtons[k]) != 0 && target >= 1 && target <= kMappedButtons) out[target - 1] = true;
    }
    return out;
}

std::int32_t scale_axis(double f, std::int32_t minimum, std::int32_t maximum) {
    if (!(f >= 0.0)) f = 0.0;
    if (f > 1.0) f = 1.0;
    const double value = static_cast<double>(minimum) + (static_cast<double>(maximum) - minimum) * f;
    return static_cast<std::int32_t>(std::llround(value));
}

std::string vjoy_locate_text(platform::VjoyLocateError error) {
    if (error == platform::VjoyLocateError::no_program_files) return "Program Files is unavailable";
    return "Install the official 64-bit vJoy driver to enable virtual controller output";
}

std::expected<VjoyInterface, std::string> load_vjoy_interface(platform::Vjoy& vjoy, std::uint32_t device) {
    auto path = vjoy.locate();
    if (!path) return std::unexpected(vjoy_locate_text(path.error()));
    VjoyInterface loaded;
    loaded.device = device;
    loaded.library = vjoy.load(*path);
    if (!loaded.library) return std::unexpected("Could not load the installed 64-bit vJoy interface");
    // From here every early return frees the library with `loaded`.
    auto& lib = *loaded.library;
    for (std::string_view name : kVjoyFunctions) {
        if (!lib.bind(name)) return std::unexpected("The installed vJoy interface is missing a required function");
    }
    if (!lib.enabled()) return std::unexpected("vJoy is installed but its driver is not enabled");
    if (lib.status(device) != kVjoyFree)
        return std::unexpected("The selected vJoy device is missing or already in use");
    if (lib.button_count(device) < static_cast<int>(kMappedButtons)) {
        return std::unexpected("Configure at least 14 buttons on the selected vJoy device");
    }
    for (std::size_t i = 0; i < kAxisUsages.size(); ++i) {
        std::int32_t minimum = 0;
        std::int32_t maximum = 0;
        if (!lib.axis_min(device, kAxisUsages[i], minimum) || !lib.axis_max(device, kAxisUsages[i], maximum) ||
            maximum <= minimum) {
            return std::unexpected("Enable X, Y, Z, Rx, Ry and Rz axes in vJoy Configuration");
        }
        loaded.ranges[i] = {minimum, maximum};
    }
    if (!lib.acquire(device)) return std::unexpected("Could not acquire the vJoy device");
    return loaded;
}

std::expected<void, std::string> write_vjoy_state(VjoyInterface& vjoy, double left_x, double left_y, double right_x,
                                                  double right_y, double left_trigger, double right_trigger,
                                                  const std::array<bool, kMappedButtons>& buttons) {
    // In kAxisUsages order: X, Y, Rx, Ry, Z, Rz. Up on a stick is the minimum of Y and Ry.
    const std::array<double, 6> f = {(left_x + 1) * 0.5,  (1 - left_y) * 0.5, (right_x + 1) * 0.5,
                                     (1 - right_y) * 0.5, left_trigger,       right_trigger};
    for (std::size_t i = 0; i < kAxisUsages.size(); ++i) {
        const auto [minimum, maximum] = vjoy.ranges[i];
        if (!vjoy.library->set_axis(scale_axis(f[i], minimum, maximum), vjoy.device, kAxisUsages[i])) {
            return std::unexpected("vJoy axis update failed");
        }
    }
    for (std::size_t n = 1; n <= kMappedButtons; ++n) {
        if (!vjoy.library->set_button(buttons[n - 1], vjoy.device, static_cast<std::uint8_t>(n))) {
            return std::unexpected("vJoy button update failed");
        }
    }
    return {};
}

VirtualController::VirtualController(std::shared_ptr<platform::Vjoy> vjoy, std::shared_ptr<ControllerInput> input,
                                     std::shared_ptr<platform::Clock> clock, OutputTiming timing)
    : vjoy_(std::move(vjoy)), input_(std::move(input)), clock_(std::move(clock)), timing_(timing) {}

VirtualController::~VirtualController() { stop(); }

void VirtualController::set_last_error(std::optional<std::string> text) {
    std::lock_guard lock(last_error_->lock);
    last_error_->text = std::move(text);
}

void VirtualController::join_worker() {
    std::optional<Worker> worker;
    {
        std::lock_guard lock(worker_lock_);
        worker.swap(worker_);
    }
    if (!worker) return;
    worker->stop->store(true);
    // A worker that failed has already given the device back; its failure is not ours to raise.
    (void)worker->thread.join();
}

void VirtualController::stop() {
    std::lock_guard operations(operation_lock_);
    join_worker();
}

std::expected<ControllerStatus, std::string> VirtualController::start(const Profile& profile, std::uint32_t device,
                                                                      std::uint32_t slot) {
    std::lock_guard operations(operation_lock_);
    join_worker();
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto running = std::make_shared<std::atomic<bool>>(false);
    auto report = std::make_shared<Report>();
    auto outcome = report->get_future();
    set_last_error(std::nullopt);

    auto body = [report, stop_flag, running, profile, slot, device, vjoy = vjoy_, input = input_, clock = clock_,
                 last_error = last_error_, period = timing_.feed_period]() mutable {
        // Held here, so a worker that ends without reporting breaks it and the starter stops waiting.
        Report promise = std::move(*report);
        auto store_error = [&](const std::string& text) {
            std::lock_guard lock(last_error->lock);
            last_error->text = text;
        };
        auto loaded = load_vjoy_interface(*vjoy, device);
        if (!loaded) {
            store_error(loaded.error());
            promise.set_value(std::unexpected(loaded.error()));
            return;
        }
        // On every way out, a failure inside the feed included: neutral, released and unloaded,
        // then the feed's error kept, then no longer running.
        struct ClearRunning {
            std::atomic<bool>& running;
            ~ClearRunning() { running.store(false); }
        } clear_running{*running};
        struct GiveBack {
            VjoyInterface& vjoy;
            ~GiveBack() {
                (void)write_vjoy_state(vjoy, 0, 0, 0, 0, 0, 0, {});
                vjoy.library->relinquish(vjoy.device);
                vjoy.library.reset();
            }
        };
        std::expected<void, std::string> fed;
        {
            GiveBack give_back{*loaded};
            running->store(true);
            promise.set_value({});
            fed = run_controller_feed(*stop_flag, profile, slot, *loaded, *input, *clock, period);
        }
        if (!fed) store_error(fed.error());
    };
    auto thread = od::spawn(std::move(body), ThreadOptions{"orvane-controller"});
    if (!thread) return std::unexpected(thread.error());
    {
        std::lock_guard lock(worker_lock_);
        worker_.emplace(Worker{std::move(*thread), stop_flag, running, profile, slot, device});
    }
    if (outcome.wait_for(timing_.start_wait) != std::future_status::ready) {
        join_worker();
        return std::unexpected("Virtual controller initialization failed");
    }
    std::expected<void, std::string> loaded;
    try {
        loaded = outcome.get();
    } catch (const std::future_error&) {  // the worker ended without reporting
        join_worker();
        return std::unexpected("Virtual controller initialization failed");
    }
    if (!loaded) {
        join_worker();
        return std::unexpected(loaded.error());
    }
    return status();
}

ControllerStatus VirtualController::status() const {
    ControllerStatus status;
    std::lock_guard lock(worker_lock_);
    if (worker_) {
        status.running = worker_->running->load();
        status.slot = worker_->slot;
        status.device = worker_->device;
        status.profile = worker_->profile;
    }
    std::lock_guard error_lock(last_error_->lock);
    status.error = last_error_->text;
    return status;
}

std::expected<ControllerSnapshot, std::string> VirtualController::snapshot(std::uint32_t slot,
                                                                           const Profile& profile) const {
    if (auto valid = validate_controller_profile(profile); !valid) return std::unexpected(valid.error());
    auto state = input_->read(slot);
    if (!state) return std::unexpected(state.error());
    ControllerSnapshot snapshot;
    snapshot.left = apply_stick_curve(state->left, profile.left);
    snapshot.right = apply_stick_curve(state->right, profile.right);
    snapshot.mappedButtons = map_controller_buttons(state->buttons, profile.buttons);
    snapshot.raw = std::move(*state);
    snapshot.output = status();
    return snapshot;
}

ControllerEnvironment VirtualController::environment() const {
    return ControllerEnvironment{vjoy_->locate().has_value(), status()};
}

}  // namespace od::controller
