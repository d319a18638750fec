#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "controller/calibration.h"
#include "controller/controller_output.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/controller_fakes.h"
#include "platform/fake/files_fake.h"
#include "platform/file_fixture.h"

namespace od::controller {
namespace {

using namespace std::chrono_literals;
using Pair = std::array<double, 2>;

void expect_near(Pair got, Pair want, const char* what) {
    EXPECT_NEAR(got[0], want[0], 1e-12) << what;
    EXPECT_NEAR(got[1], want[1], 1e-12) << what;
}

// ---- Stick curve, button map and scaling ----------------------------------------------------------

TEST(StickCurve, EdgeCases) {
    const StickProfile standard;  // centre 0, dead zone 0.08, outer 1, sensitivity 1, exponent 1
    StickProfile inverted;
    inverted.invertY = true;
    StickProfile offset;
    offset.center = {0.2, 0.0};
    offset.deadzone = 0.0;
    StickProfile gain;
    gain.sensitivity = 2.0;
    gain.deadzone = 0.2;
    gain.outer = 0.8;
    StickProfile curved;
    curved.deadzone = 0.0;
    curved.exponent = 2.0;
    struct Case {
        const char* what;
        Pair in;
        const StickProfile& profile;
        Pair out;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"at rest", {0.0, 0.0}, standard, {0.0, 0.0}},
        {"inside the dead zone", {0.05, -0.05}, standard, {0.0, 0.0}},
        {"on the dead zone", {0.08, 0.0}, standard, {0.0, 0.0}},
        {"fully up", {0.0, 1.0}, standard, {0.0, 1.0}},
        {"fully up, inverted", {0.0, 1.0}, inverted, {0.0, -1.0}},
        {"beyond the range is held", {0.0, -3.0}, standard, {0.0, -1.0}},
        {"not a number", {nan, 0.5}, standard, {0.0, 0.0}},
        {"centre 0.2: raw 0.2 is the middle", {0.2, 0.0}, offset, {0.0, 0.0}},
        {"centre 0.2: raw 1 is full", {1.0, 0.0}, offset, {1.0, 0.0}},
        {"centre 0.2: raw -1 is full", {-1.0, 0.0}, offset, {-1.0, 0.0}},
        {"sensitivity 2: half way is full", {0.5, 0.0}, gain, {1.0, 0.0}},
        {"sensitivity 2: a quarter of the way is half", {0.35, 0.0}, gain, {0.5, 0.0}},
        {"exponent 2", {0.0, -0.5}, curved, {0.0, -0.25}},
        {"direction kept", {0.6, 0.8}, curved, {0.6, 0.8}},
    };
    for (const Case& c : cases) expect_near(apply_stick_curve(c.in, c.profile), c.out, c.what);
}

TEST(ButtonMap, SourcesToOutputs) {
    const auto identity = default_controller_profile().buttons;
    auto out = map_controller_buttons(0x1000 | 0x0008, identity);  // A and D-pad right
    for (std::size_t i = 0; i < kMappedButtons; ++i) EXPECT_EQ(out[i], i == 0 || i == 13) << i;

    std::array<std::uint8_t, kMappedButtons> merged{};
    merged[0] = 5;  // A
    merged[1] = 5;  // B
    merged[2] = 0;  // X unmapped
    for (std::uint16_t mask : {0x1000, 0x2000, 0x3000}) {
        auto pressed = map_controller_buttons(mask, merged);
        EXPECT_EQ(std::count(pressed.begin(), pressed.end(), true), 1) << mask;
        EXPECT_TRUE(pressed[4]) << mask;
    }
    auto none = map_controller_buttons(0x4000, merged);
    EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);
    const auto idle = map_controller_buttons(0, identity);
    EXPECT_EQ(std::count(idle.begin(), idle.end(), true), 0);
}

TEST(AxisScaling, HalvesAwayFromZeroAndHeldToTheRange) {
    struct Case {
        double f;
        std::int32_t minimum, maximum, want;
    };
    const Case cases[] = {
        {0.5, 0, 3, 2},         {0.5, -3, 0, -2},  {0.5, 0, 32767, 16384}, {0.0, 1, 32768, 1},
        {1.0, 1, 32768, 32768}, {-0.5, 0, 100, 0}, {1.5, 0, 100, 100},     {std::nan(""), 10, 20, 10},
    };
    for (const Case& c : cases) EXPECT_EQ(scale_axis(c.f, c.minimum, c.maximum), c.want) << c.f;
}

platform::FakeVjoyConfig vjoy_config(const std::function<void(platform::FakeVjoyConfig&)>& change) {
    platform::FakeVjoyConfig config;
    change(config);
    return config;
}

// ---- Loading vJoy --------------------------------------------------------------------------------------

TEST(VjoyLoad, EachFailureInOrderLeavesNothingLoaded) {
    struct Case {
        const char* what;
        std::function<void(platform::FakeVjoyConfig&)> change;
        std::string text;
    };
    const Case cases[] = {
        {"no Program Files", [](auto& c) { c.located = std::unexpected(platform::VjoyLocateError::no_program_files); },
         "Program Files is unavailable"},
        {"not installed", [](auto& c) { c.located = std::unexpected(platform::VjoyLocateError::not_installed); },
         "Install the official 64-bit vJoy driver to enable virtual controller output"},
        {"does not load", [](auto& c) { c.load_fails = true; }, "Could not load the installed 64-bit vJoy interface"},
        {"a function missing", [](auto& c) { c.missing_functions = {"SetBtn"}; },
         "The installed vJoy interface is missing a required function"},
        {"driver off", [](auto& c) { c.enabled = false; }, "vJoy is installed but its driver is not enabled"},
        {"device taken", [](auto& c) { c.status = 2; }, "The selected vJoy device is missing or already in use"},
        {"13 buttons", [](auto& c) { c.buttons = 13; }, "Configure at least 14 buttons on the selected vJoy device"},
        {"no Rz", [](auto& c) { c.axes.erase(0x35); }, "Enable X, Y, Z, Rx, Ry and Rz axes in vJoy Configuration"},
        {"empty Y range", [](auto& c) { c.axes[0x31] = {5, 5}; },
         "Enable X, Y, Z, Rx, Ry and Rz axes in vJoy Configuration"},
        {"not acquired", [](auto& c) { c.acquire_ok = false; }, "Could not acquire the vJoy device"},
    };
    for (const Case& c : cases) {
        platform::FakeVjoyConfig config;
        c.change(config);
        platform::FakeVjoy vjoy(config);
        auto loaded = load_vjoy_interface(vjoy, 3);
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_EQ(loaded.error(), c.text) << c.what;
        const auto calls = vjoy.calls();
        // Whatever happened after the library loaded, it was freed last.
        if (calls.size() > 1) {
            EXPECT_EQ(calls.back(), "free") << c.what;
        }
    }

    platform::FakeVjoy missing(vjoy_config([](auto& c) { c.missing_functions = {"SetBtn"}; }));
    (void)load_vjoy_interface(missing, 1);
    EXPECT_EQ(missing.calls(), (std::vector<std::string>{"load vJoyInterface.dll", "bind vJoyEnabled",
                                                         "bind GetVJDStatus", "bind AcquireVJD", "bind RelinquishVJD",
                                                         "bind SetAxis", "bind SetBtn", "free"}));
}

TEST(VjoyLoad, TwentyButtonsAreAcceptedAndOnlyFourteenWritten) {
    platform::FakeVjoy vjoy(vjoy_config([](auto& c) {
        c.buttons = 20;
        c.axes = {{0x30, {1, 32768}},  {0x31, {1, 32768}}, {0x32, {1, 32768}},
                  {0x33, {-100, 100}}, {0x34, {1, 32768}}, {0x35, {0, 255}}};
    }));
    auto loaded = load_vjoy_interface(vjoy, 2);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(vjoy.calls().back(), "AcquireVJD 2");
    vjoy.clear_calls();
    std::array<bool, kMappedButtons> buttons{};
    buttons[13] = true;
    ASSERT_TRUE(write_vjoy_state(*loaded, 0, 1, -1, 0, 0, 1, buttons));
    auto calls = vjoy.calls();
    ASSERT_EQ(calls.size(), 20u);
    EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 6),
              (std::vector<std::string>{"SetAxis 16385 2 0x30", "SetAxis 1 2 0x31", "SetAxis -100 2 0x33",
                                        "SetAxis 16385 2 0x34", "SetAxis 1 2 0x32", "SetAxis 255 2 0x35"}));
    EXPECT_EQ(calls[6], "SetBtn 0 2 1");
    EXPECT_EQ(calls[19], "SetBtn 1 2 14");
}

TEST(VjoyLocate, UnderTheProgramFilesKnownFolder) {
    platform::file_fixture::TempDir root;
    platform::FakeFolders folders(root.path());
    const auto base = root.path() / "ProgramFiles";
    EXPECT_EQ(platform::locate_vjoy_library(folders).error(), platform::VjoyLocateError::not_installed);
    std::filesystem::create_directories(base / "vJoy/x64/vJoyInterface.dll");  // a folder is not the library
    std::filesystem::create_directories(base / "vJoy/x64");
    std::ofstream(base / "vJoy/vJoyInterface.dll") << "x";
    EXPECT_EQ(*platform::locate_vjoy_library(folders), base / "vJoy/vJoyInterface.dll");
    std::filesystem::remove(base / "vJoy/x64/vJoyInterface.dll");
    std::ofstream(base / "vJoy/x64/vJoyInterface.dll") << "x";
    EXPECT_EQ(*platform::locate_vjoy_library(folders), base / "vJoy/x64/vJoyInterface.dll");
    folders.fail(platform::KnownFolder::program_files);
    EXPECT_EQ(platform::locate_vjoy_library(folders).error(), platform::VjoyLocateError::no_program_files);
}

// ---- The worker ------------------------------------------------------------------------------------------

struct OutputRig {
    std::shared_ptr<platform::FakeXInput> xinput = std::make_shared<platform::FakeXInput>();
    std::shared_ptr<platform::FakeClock> input_clock = std::make_shared<platform::FakeClock>();
    std::shared_ptr<ControllerInput> input =
        std::make_shared<ControllerInput>(xinput, std::make_shared<platform::FakeHidDevices>(), input_clock);
    std::shared_ptr<platform::FakeVjoy> vjoy = std::make_shared<platform::FakeVjoy>();
    // The feed sleeps for real: 4 ms between passes.
    VirtualController output{vjoy, input, std::shared_ptr<platform::Clock>(platform::default_clock())};

    OutputRig() { xinput->set_state(0, {1, 0x1000, 0, 255, 0, 32767, 0, 0}); }
    // Waits for passes that pressed output button 1 on the device.
    bool fed(std::size_t passes, std::uint32_t device = 1) {
        const std::string pressed = "SetBtn 1 " + std::to_string(device) + " 1";
        return vjoy->wait_until([&](const auto& calls) {
            return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), pressed)) >= passes;
        });
    }
    // The log ends with the neutral state, the release and the unloading.
    void expect_given_back(std::uint32_t device) {
        const std::string d = std::to_string(device);
        ASSERT_TRUE(vjoy->wait_until([](const auto& calls) { return !calls.empty() && calls.back() == "free"; }));
        auto calls = vjoy->calls();
        ASSERT_GE(calls.size(), 22u);
        const std::vector<std::string> tail(calls.end() - 22, calls.end());
        EXPECT_EQ(tail[0], "SetAxis 16384 " + d + " 0x30");  // middle
        EXPECT_EQ(tail[4], "SetAxis 0 " + d + " 0x32");      // released trigger
        for (int n = 1; n <= 14; ++n) EXPECT_EQ(tail[5 + n], "SetBtn 0 " + d + " " + std::to_string(n));
        EXPECT_EQ(tail[20], "RelinquishVJD " + d);
    }
};

TEST(VirtualOutput, StartFeedAndStop) {
    OutputRig rig;
    const Profile profile = default_controller_profile();
    auto started = rig.output.start(profile, 1, 0);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, (ControllerStatus{true, 0u, 1u, std::nullopt, profile}));
    ASSERT_TRUE(rig.fed(2));
    auto calls = rig.vjoy->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetAxis 0 1 0x31"), calls.end());      // left stick up
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetAxis 32767 1 0x35"), calls.end());  // right trigger

    rig.output.stop();
    rig.expect_given_back(1);
    EXPECT_EQ(rig.output.status(), ControllerStatus{});
    rig.output.stop();  // a stop with none
    EXPECT_EQ(json::to_json(rig.output.status()),
              R"({"running":false,"slot":null,"device":null,"error":null,"profile":null})");
}

TEST(VirtualOutput, AStartOverARunningWorkerReleasesItsDeviceFirst) {
    OutputRig rig;
    ASSERT_TRUE(rig.output.start(default_controller_profile(), 1, 0));
    ASSERT_TRUE(rig.fed(1));
    auto second = rig.output.start(default_controller_profile(), 2, 0);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->device, 2u);
    auto calls = rig.vjoy->calls();
    auto released = std::find(calls.begin(), calls.end(), "RelinquishVJD 1");
    auto acquired = std::find(calls.begin(), calls.end(), "AcquireVJD 2");
    ASSERT_NE(released, calls.end());
    EXPECT_LT(released, acquired);
    rig.output.stop();
    rig.expect_given_back(2);
}

TEST(VirtualOutput, FeedEndsOnADisconnectedPadOrAFailedWrite) {
    struct Case {
        const char* what;
        std::function<void(OutputRig&)> fault;
        std::string error;
    };
    const Case cases[] = {
        {"pad unplugged", [](OutputRig& r) { r.xinput->set_result(0, platform::kXInputNotConnected); },
         "Controller disconnected"},
        {"axis refused",
         [](OutputRig& r) {
             auto config = r.vjoy->config();
             config.set_axis_fails_after = 0;
             r.vjoy->configure(config);
         },
         "vJoy axis update failed"},
        {"button refused",
         [](OutputRig& r) {
             auto config = r.vjoy->config();
             config.set_button_fails_after = 0;
             r.vjoy->configure(config);
         },
         "vJoy button update failed"},
    };
    for (const Case& c : cases) {
        OutputRig rig;
        ASSERT_TRUE(rig.output.start(default_controller_profile(), 4, 0)) << c.what;
        ASSERT_TRUE(rig.fed(1, 4)) << c.what;
        c.fault(rig);
        ASSERT_TRUE(rig.vjoy->wait_until([](const auto& calls) { return calls.back() == "free"; })) << c.what;
        for (int i = 0; i < 500 && rig.output.status().running; ++i) std::this_thread::sleep_for(2ms);
        auto status = rig.output.status();
        EXPECT_FALSE(status.running) << c.what;
        EXPECT_EQ(status.slot, 0u) << c.what;  // the ended worker's record stays until a stop
        EXPECT_EQ(status.error, c.error) << c.what;
        auto calls = rig.vjoy->calls();
        EXPECT_EQ(calls[calls.size() - 2], "RelinquishVJD 4") << c.what;
        rig.output.stop();
        EXPECT_EQ(rig.output.status().error, c.error) << c.what;  // kept after the stop
    }
}

TEST(VirtualOutput, AFailedLoadLeavesNoWorkerAndKeepsItsText) {
    OutputRig rig;
    rig.vjoy->configure(vjoy_config([](auto& c) { c.enabled = false; }));
    auto started = rig.output.start(default_controller_profile(), 1, 0);
    EXPECT_EQ(started.error(), "vJoy is installed but its driver is not enabled");
    EXPECT_EQ(rig.output.status(), (ControllerStatus{false, std::nullopt, std::nullopt,
                                                     "vJoy is installed but its driver is not enabled", std::nullopt}));
    EXPECT_TRUE(rig.output.environment().vjoyInstalled);  // the library is there all the same
    rig.vjoy->configure({});
    ASSERT_TRUE(rig.output.start(default_controller_profile(), 1, 0));
    EXPECT_EQ(rig.output.status().error, std::nullopt);  // cleared by the next start
}

// A vJoy whose loading waits until the test lets it go.
class HeldVjoy final : public platform::Vjoy {
public:
    explicit HeldVjoy(std::shared_ptr<platform::FakeVjoy> inner) : inner_(std::move(inner)) {}
    std::expected<std::filesystem::path, platform::VjoyLocateError> locate() const override { return inner_->locate(); }
    std::unique_ptr<platform::VjoyLibrary> load(const std::filesystem::path& library) override {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return open_; });
        return inner_->load(library);
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }

private:
    std::shared_ptr<platform::FakeVjoy> inner_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

TEST(VirtualOutput, TheStartWaitRunsOut) {
    auto fake = std::make_shared<platform::FakeVjoy>();
    auto held = std::make_shared<HeldVjoy>(fake);
    auto xinput = std::make_shared<platform::FakeXInput>();
    xinput->set_state(0, {});
    auto input = std::make_shared<ControllerInput>(xinput, std::make_shared<platform::FakeHidDevices>(),
                                                   std::make_shared<platform::FakeClock>());
    OutputTiming timing;
    timing.start_wait = 50ms;
    VirtualController output(held, input, std::shared_ptr<platform::Clock>(platform::default_clock()), timing);
    // Let the load go only once the start has given up, while it stops and joins the worker.
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        held->release();
    });
    auto started = output.start(default_controller_profile(), 1, 0);
    releaser.join();
    EXPECT_EQ(started.error(), "Virtual controller initialization failed");
    EXPECT_EQ(output.status(), ControllerStatus{});
    auto calls = fake->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[calls.size() - 2], "RelinquishVJD 1");  // the late worker still gave it back
    EXPECT_EQ(calls.back(), "free");
}

// A vJoy whose first load fails inside the worker thread.
class FaultyVjoy final : public platform::Vjoy {
public:
    explicit FaultyVjoy(std::shared_ptr<platform::FakeVjoy> inner) : inner_(std::move(inner)) {}
    std::expected<std::filesystem::path, platform::VjoyLocateError> locate() const override { return inner_->locate(); }
    std::unique_ptr<platform::VjoyLibrary> load(const std::filesystem::path& library) override {
        if (fail_once.exchange(false)) throw std::runtime_error("loader fault");
        return inner_->load(library);
    }
    std::atomic<bool> fail_once{true};

private:
    std::shared_ptr<platform::FakeVjoy> inner_;
};

TEST(VirtualOutput, AWorkerThatFailsWithoutReportingEndsTheWaitAndLocksNothing) {
    auto fake = std::make_shared<platform::FakeVjoy>();
    auto xinput = std::make_shared<platform::FakeXInput>();
    xinput->set_state(0, {});
    auto input = std::make_shared<ControllerInput>(xinput, std::make_shared<platform::FakeHidDevices>(),
                                                   std::make_shared<platform::FakeClock>());
    VirtualController output(std::make_shared<FaultyVjoy>(fake), input,
                             std::shared_ptr<platform::Clock>(platform::default_clock()));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(output.start(default_controller_profile(), 1, 0).error(), "Virtual controller initialization failed");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // not the whole 10 s wait
    EXPECT_EQ(output.status(), ControllerStatus{});
    auto again = output.start(default_controller_profile(), 1, 0);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->running);
    output.stop();
}

// ---- Calibration ---------------------------------------------------------------------------------------

std::vector<Pair> repeated(std::initializer_list<std::pair<Pair, int>> parts) {
    std::vector<Pair> samples;
    for (auto [value, count] : parts) samples.insert(samples.end(), count, value);
    return samples;
}

TEST(Calibration, CentreAndDeadZone) {
    const std::string drift =
        "Release both sticks and retry. Movement or severe drift prevents a reliable center calibration.";
    // Still at the origin: 0.015, raised to 0.02.
    auto still = calibrate_stick_center(repeated({{{0.0, 0.0}, 100}}));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->deadzone, 0.02);
    EXPECT_EQ(still->samples, 100u);

    // A spread of exactly 0.12 around the origin passes.
    std::vector<Pair> jitter;
    for (int i = 0; i < 50; ++i) {
        jitter.push_back({0.12, 0.0});
        jitter.push_back({-0.12, 0.0});
    }
    auto edge = calibrate_stick_center(jitter);
    ASSERT_TRUE(edge) << edge.error();
    EXPECT_EQ(edge->peakJitter, 0.12);
    EXPECT_DOUBLE_EQ(edge->deadzone, 0.135);
    jitter[0] = {0.1201, 0.0};
    EXPECT_EQ(calibrate_stick_center(jitter).error(), drift);

    // A centre exactly 0.35 from the origin passes (40 × 5/16 and 60 × 3/8 sum to 35 exactly).
    auto far = calibrate_stick_center(repeated({{{0.3125, 0.0}, 40}, {{0.375, 0.0}, 60}}));
    ASSERT_TRUE(far) << far.error();
    EXPECT_EQ(far->center[0], 0.35);
    EXPECT_NEAR(far->deadzone, 0.0375 / 0.65 + 0.015, 1e-12);
    EXPECT_EQ(calibrate_stick_center(repeated({{{0.3125, 0.0}, 39}, {{0.375, 0.0}, 61}})).error(), drift);

    // The worked example: 0.03 around (0.01, -0.02).
    auto example = calibrate_stick_center(repeated({{{0.04, -0.02}, 50}, {{-0.02, -0.02}, 50}}));
    ASSERT_TRUE(example);
    EXPECT_NEAR(example->deadzone, 0.03 / 0.98 + 0.015, 1e-12);

    EXPECT_EQ(calibrate_stick_center(repeated({{{0.0, 0.0}, 99}})).error(), "Not enough valid controller samples");
    auto wild = repeated({{{0.0, 0.0}, 150}});
    wild[7] = {0.0, 1.0001};
    EXPECT_EQ(calibrate_stick_center(wild).error(), "Not enough valid controller samples");
    wild[7] = {std::nan(""), 0.0};
    EXPECT_EQ(calibrate_stick_center(wild).error(), "Not enough valid controller samples");
}

TEST(Calibration, SamplesThreeHundredTimesAndRefusesWhileTheOutputRuns) {
    OutputRig rig;
    rig.xinput->set_state(0, {});
    platform::FakeClock sleeper;
    auto result = calibrate_controller(rig.output, sleeper, 0);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->left.samples, 300u);
    EXPECT_EQ(result->right.deadzone, 0.02);
    EXPECT_EQ(sleeper.sleeps().size(), 300u);
    EXPECT_EQ(sleeper.total_slept(), 3s);
    EXPECT_EQ(json::to_json(*result),
              R"({"left":{"center":[0.0,0.0],"deadzone":0.02,"peakJitter":0.0,"samples":300},)"
              R"("right":{"center":[0.0,0.0],"deadzone":0.02,"peakJitter":0.0,"samples":300}})");

    // Unplugged during the run: the reader's text.
    int pauses = 0;
    sleeper.on_sleep([&](auto) {
        if (++pauses == 120) rig.xinput->set_result(0, platform::kXInputNotConnected);
    });
    EXPECT_EQ(calibrate_controller(rig.output, sleeper, 0).error(), "Controller disconnected");

    rig.xinput->set_state(0, {});
    ASSERT_TRUE(rig.output.start(default_controller_profile(), 1, 0));
    platform::FakeClock untouched;
    EXPECT_EQ(calibrate_controller(rig.output, untouched, 0).error(), "Stop virtual output before calibrating");
    EXPECT_TRUE(untouched.sleeps().empty());
}

}  // namespace
}  // namespace od::controller
