// The displays as the Settings page lists and changes them, on a fake display and a scripted
// process runner; the replies are read as the page reads them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "platform/fake/display_fake.h"
#include "platform/fake/process_fake.h"
#include "settings/display_settings.h"
#include "settings/settings_commands.h"

namespace od::settings {
namespace {

using platform::DisplaySettings;
using platform::FakeAnswer;
using platform::FakeDisplay;
using platform::FakeDisplayDevice;
using platform::FakeOutput;
using platform::OutputMode;

// Raw strings keep the backslashes as they are: the name is two backslashes, a dot, another
// backslash and DISPLAY1.
constexpr const char* kFirst = R"(\\.\DISPLAY1)";
constexpr const char* kSecond = R"(\\.\DISPLAY2)";
constexpr std::uint32_t kAttached = platform::kDisplayAttachedToDesktop;
constexpr std::uint32_t kPrimary = platform::kDisplayPrimaryDevice;

// The rate is the fraction num/den, so 59.94 Hz is written as 5994 over 100, and a whole rate
// needs no den.
OutputMode mode(std::uint32_t w, std::uint32_t h, std::uint32_t num, std::uint32_t den = 1) { return {w, h, num, den}; }

// One attached primary monitor at 1920x1080 and `frequency`, its output offering `modes`.
FakeDisplay one_monitor(std::uint32_t frequency, std::vector<OutputMode> modes) {
    FakeDisplay display;
    // The device and the output below carry the same name. That link is what lets a monitor's
    // whole-number frequency be matched with the modes of its output.
    display.devices.push_back(FakeDisplayDevice{
        {kFirst, "Generic Monitor", kAttached | kPrimary}, DisplaySettings{1920, 1080, frequency, 32}, {}});
    display.adapters = {{FakeOutput{kFirst, std::move(modes)}}};
    return display;
}

// Keeps the order of the list, so comparing the result checks both which modes were kept and how
// they were sorted.
std::vector<float> rates_of(const std::vector<DisplayMode>& modes) {
    std::vector<float> rates;
    for (const auto& m : modes) rates.push_back(m.refresh_rate);
    return rates;
}

TEST(DisplayMonitors, RefreshTextIsRefinedFromTheModeList) {
    struct Case {
        std::uint32_t frequency;
        std::vector<OutputMode> modes;
        std::string text;
    };
    // The device reports a whole number, and a mode of the current size less than 1.0 away
    // supplies the finer rate. The text has at most two decimals with trailing zeros dropped:
    // 287/2 gives 143.5, 120004/1000 gives 120 and 60000/1001, about 59.9401, gives 59.94. Without
    // a match the whole number stands.
    const std::vector<Case> cases = {
        {60, {mode(1920, 1080, 60), mode(1920, 1080, 5994, 100)}, "60Hz"},
        {60, {mode(1920, 1080, 5994, 100)}, "59.94Hz"},
        // 60.00 differs from 59 by exactly 1.0 and is passed over.
        {59, {mode(1920, 1080, 60), mode(1920, 1080, 5994, 100)}, "59.94Hz"},
        {143, {mode(1920, 1080, 287, 2)}, "143.5Hz"},
        {120, {mode(1920, 1080, 120004, 1000)}, "120Hz"},
        {60, {mode(1920, 1080, 60000, 1001)}, "59.94Hz"},
        // Only a mode of the current size counts.
        {60, {mode(2560, 1440, 5994, 100)}, "60Hz"},
        {60, {}, "60Hz"},
        // A rate the server gives no timing for never matches.
        {60, {mode(1920, 1080, 0, 0)}, "60Hz"},
    };
    for (const auto& c : cases) {
        FakeDisplay display = one_monitor(c.frequency, c.modes);
        const auto monitors = get_monitors(display);
        ASSERT_EQ(monitors.size(), 1u);
        EXPECT_EQ(monitors[0].current_refresh_rate, c.text) << c.frequency << " with " << c.modes.size() << " modes";
        // The size comes from the device's current settings, so it stays the same even in the case
        // whose only mode is 2560x1440.
        EXPECT_EQ(monitors[0].current_resolution, "1920x1080");
    }
}

TEST(DisplayMonitors, ListsAttachedDevicesInIndexOrderWithUnknownForAnUnreadableMode) {
    FakeDisplay display;
    // The detached device sits between the two attached ones to show that it is skipped without
    // disturbing their order. Panel B has no readable settings, yet it stays in the list with its
    // primary flag.
    display.devices = {
        {{kFirst, "Panel A", kAttached}, DisplaySettings{2560, 1440, 144, 32}, {}},
        {{R"(\\.\DISPLAY9)", "Detached", 0}, DisplaySettings{800, 600, 60, 32}, {}},
        {{kSecond, "Panel B", kAttached | kPrimary}, std::nullopt, {}},
    };
    const auto monitors = get_monitors(display);
    const std::vector<MonitorInfo> expected = {
        {kFirst, "Panel A", false, "2560x1440", "144Hz"},
        {kSecond, "Panel B", true, "Unknown", "Unknown"},
    };
    EXPECT_EQ(monitors, expected);
}

TEST(DisplayMonitors, AFailingFactoryLeavesTheWholeNumberText) {
    FakeDisplay display = one_monitor(60, {mode(1920, 1080, 5994, 100)});
    // With a working factory this display would read 59.94Hz. Listing monitors absorbs the failure
    // and loses only the refinement, while asking for the modes returns it as an error.
    display.factory_fails = true;
    EXPECT_EQ(get_monitors(display).at(0).current_refresh_rate, "60Hz");
    EXPECT_EQ(get_all_display_modes(display, kFirst), std::unexpected(std::string("Failed to create DXGI factory")));
}

TEST(DisplayModes, NearDuplicatesAreDroppedKeepingTheFirst) {
    // 59.945 is 0.005 from 59.94 and counts as the same rate; below, 59.96 is 0.02 away and stays.
    // The kept one is the first in the output's list, not the higher.
    FakeDisplay close = one_monitor(60, {mode(1920, 1080, 5994, 100), mode(1920, 1080, 59945, 1000)});
    EXPECT_EQ(rates_of(*get_all_display_modes(close, kFirst)), (std::vector<float>{59.94f}));
    FakeDisplay apart = one_monitor(60, {mode(1920, 1080, 5994, 100), mode(1920, 1080, 5996, 100)});
    // The higher rate comes first although the output listed it second.
    EXPECT_EQ(rates_of(*get_all_display_modes(apart, kFirst)), (std::vector<float>{59.96f, 59.94f}));
    // The same rate at another size is another mode.
    FakeDisplay sizes = one_monitor(60, {mode(1920, 1080, 60), mode(1280, 720, 60)});
    EXPECT_EQ(get_all_display_modes(sizes, kFirst)->size(), 2u);
}

TEST(DisplayModes, AllAdaptersContributeAndOnlyMatchingOutputsAreAsked) {
    FakeDisplay display;
    // Three adapters each have an output named kFirst, and the second one has no mode list to
    // give. That must not stop the search, or the 1920x1080 mode of the third would be missing.
    // The output of the other display comes first, so it would show up in the record of lists read
    // if it were asked.
    display.adapters = {
        {FakeOutput{kSecond, std::vector<OutputMode>{mode(3840, 2160, 60)}},
         FakeOutput{kFirst, std::vector<OutputMode>{mode(1280, 720, 60)}}},
        {FakeOutput{kFirst, std::nullopt}},
        {FakeOutput{kFirst, std::vector<OutputMode>{mode(1920, 1080, 75)}}},
    };
    const auto modes = get_all_display_modes(display, kFirst);
    ASSERT_TRUE(modes);
    ASSERT_EQ(modes->size(), 2u);
    // The result is sorted over all adapters together, widest first, so the third adapter's mode
    // precedes the first adapter's.
    EXPECT_EQ((*modes)[0].width, 1920u);
    EXPECT_EQ((*modes)[1].width, 1280u);
    EXPECT_EQ(display.mode_lists_read, (std::vector<std::string>{kFirst, kFirst, kFirst}));
}

TEST(DisplayModes, FallsBackToTheDeviceSettingsOfThirtyTwoBitsWhenNoOutputGivesModes) {
    FakeDisplay display;
    // Of the five settings, the 16-bit and 8-bit ones are dropped and the second 1920x1080 at 60
    // is a duplicate, which leaves two.
    display.devices.push_back(FakeDisplayDevice{
        {kFirst, "Panel", kAttached},
        DisplaySettings{1920, 1080, 60, 32},
        {{1024, 768, 60, 16}, {1920, 1080, 60, 32}, {1280, 720, 75, 32}, {1920, 1080, 60, 32}, {800, 600, 60, 8}}});
    // Neither output may prevent the fallback: one has a mode but belongs to another display, the
    // other matches but its list is empty.
    display.adapters = {{FakeOutput{R"(\\.\DISPLAY7)", std::vector<OutputMode>{mode(640, 480, 60)}}},
                        {FakeOutput{kFirst, std::vector<OutputMode>{}}}};
    const auto modes = get_all_display_modes(display, kFirst);
    ASSERT_TRUE(modes);
    ASSERT_EQ(modes->size(), 2u);
    EXPECT_EQ((*modes)[0].width, 1920u);
    EXPECT_EQ((*modes)[1].width, 1280u);
    EXPECT_EQ((*modes)[1].refresh_rate, 75.0f);
    // An unknown device has neither and gives an empty list, not an error.
    EXPECT_EQ(get_all_display_modes(display, "nothing")->size(), 0u);
}

TEST(DisplayModes, SortsWithRatesThatAreNotANumberWithoutFault) {
    // Enough entries that a sort relying on a strict weak order would walk past the ends.
    std::vector<DisplayMode> modes;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::uint32_t i = 0; i < 300; ++i) {
        // Spreads the entries over five widths (640 to 1920), three heights (480 to 960) and rates
        // from 0 to 180, with NaN at every third index. For i = 1 this gives 37 % 5 = 2 and so
        // 1280, 11 % 3 = 2 and so 960, and 13 % 7 = 6 and so 180.
        modes.push_back(DisplayMode{640u + (i * 37u) % 5u * 320u, 480u + (i * 11u) % 3u * 240u,
                                    i % 3 == 0 ? nan : static_cast<float>((i * 13) % 7) * 30.0f});
    }
    sort_display_modes(modes);
    ASSERT_EQ(modes.size(), 300u);
    std::size_t nans = 0;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        // The count shows that sorting neither lost nor doubled such entries: 300 entries with NaN
        // at every third make 100.
        if (std::isnan(modes[i].refresh_rate)) ++nans;
        if (i == 0) continue;
        const auto& a = modes[i - 1];
        const auto& b = modes[i];
        // Width and then height must not rise from one entry to the next. The rates are not
        // compared, as NaN makes every ordering comparison false.
        ASSERT_GE(a.width, b.width);
        if (a.width == b.width) {
            ASSERT_GE(a.height, b.height);
        }
    }
    EXPECT_EQ(nans, 100u);
    // Equal entries keep their order: the stable sort of sizes alone.
    std::vector<DisplayMode> equal = {{800, 600, nan}, {800, 600, 60}, {800, 600, nan}, {1024, 768, 50}};
    sort_display_modes(equal);
    EXPECT_EQ(equal[0].width, 1024u);
    EXPECT_TRUE(std::isnan(equal[1].refresh_rate));
    EXPECT_EQ(equal[2].refresh_rate, 60.0f);
    EXPECT_TRUE(std::isnan(equal[3].refresh_rate));
}

TEST(DisplayModeChange, TheRateIsRoundedAndSaturated) {
    struct Case {
        float rate;
        std::uint32_t frequency;
    };
    // Halves round away from zero: 0.5 gives 1, where rounding to even would give 0. Negative
    // rates and NaN give 0. 4294967040 is the largest float below 2^32 and passes unchanged;
    // anything above is held at the 32-bit maximum.
    const std::vector<Case> cases = {
        {59.94f, 60},
        {143.5f, 144},
        {0.5f, 1},
        {-0.4f, 0},
        {-3.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {4294967040.0f, 4294967040u},
        {4.3e9f, 4294967295u},
        {std::numeric_limits<float>::infinity(), 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(display_frequency_for(c.rate), c.frequency) << c.rate;
}

// Sends commands by name with JSON payloads through a real dispatcher, with only the display, the
// process runner and the shell faked. The fakes are shared with the registered commands, so a test
// can change their answers after the setup and look at what they recorded.
class DisplayCommands : public ::testing::Test {
protected:
    void SetUp() override {
        display = std::make_shared<FakeDisplay>();
        runner = std::make_shared<platform::FakeProcessRunner>();
        commands::CommandTable table;
        // The table must be filled before it is moved into the dispatcher. If registering fails,
        // the assertion leaves SetUp early and the dispatcher stays null, which is why TearDown
        // tests it.
        ASSERT_TRUE(register_display_commands(table, DisplayServices{display, runner}));
        dispatcher = std::make_unique<commands::Dispatcher>(std::move(table));
        shell = std::make_unique<commands::fake::FakeShell>(dispatcher->handler());
    }
    void TearDown() override {
        // The shell goes first, since it was built on the dispatcher's handler and must not send
        // anything into a dispatcher that is shutting down.
        shell.reset();
        if (dispatcher) dispatcher->shutdown();
    }
    // Waits for the reply, so a test can read the fakes' records right after the call.
    commands::Reply call(std::string_view name, std::string payload = "{}") {
        return shell->call_and_wait(name, std::move(payload));
    }

    std::shared_ptr<FakeDisplay> display;
    std::shared_ptr<platform::FakeProcessRunner> runner;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<commands::fake::FakeShell> shell;
};

TEST_F(DisplayCommands, ModeListsAreWrittenExactly) {
    // The mode with the rate 0/0 is still listed, and its rate is written as null. The 59.94 in
    // the reply shows that rates are written from their single precision value, without the extra
    // digits of a double.
    display->adapters = {{FakeOutput{
        kFirst, std::vector<OutputMode>{mode(1920, 1080, 60), mode(1920, 1080, 5994, 100), mode(1024, 768, 0, 0)}}}};
    // JSON needs each backslash doubled, so the four and two in the payload decode to the two and
    // one of kFirst.
    EXPECT_EQ(call("get_all_display_modes", R"({"deviceId":"\\\\.\\DISPLAY1"})"),
              commands::Reply(R"([{"width":1920,"height":1080,"refresh_rate":60.0},)"
                              R"({"width":1920,"height":1080,"refresh_rate":59.94},)"
                              R"({"width":1024,"height":768,"refresh_rate":null}])"));
    EXPECT_EQ(call("get_all_display_modes", R"({"deviceId":"none"})"), commands::Reply("[]"));
    EXPECT_EQ(call("get_monitors"), commands::Reply("[]"));
    // The failure outranks an unknown device: "x" matches nothing and would otherwise give an
    // empty list, as "none" did above.
    display->factory_fails = true;
    EXPECT_EQ(call("get_all_display_modes", R"({"deviceId":"x"})"),
              commands::Reply(std::unexpected(std::string("Failed to create DXGI factory"))));
}

TEST_F(DisplayCommands, TwoMonitorsAreWrittenInOrder) {
    // There are no adapters here, so Panel A's rate stays the device's whole number.
    display->devices = {
        {{kFirst, "Panel A", kAttached | kPrimary}, DisplaySettings{1920, 1080, 60, 32}, {}},
        {{kSecond, "Panel B", kAttached}, std::nullopt, {}},
    };
    EXPECT_EQ(call("get_monitors"),
              commands::Reply(R"([{"id":"\\\\.\\DISPLAY1","name":"Panel A","is_primary":true,)"
                              R"("current_resolution":"1920x1080","current_refresh_rate":"60Hz"},)"
                              R"({"id":"\\\\.\\DISPLAY2","name":"Panel B","is_primary":false,)"
                              R"("current_resolution":"Unknown","current_refresh_rate":"Unknown"}])"));
}

TEST_F(DisplayCommands, ModeChangeAsksTheRoundedRateAndReportsTheSignedCode) {
    struct Case {
        std::expected<std::int32_t, std::string> answer;
        commands::Reply reply;
    };
    // Zero means success and replies null. Any other code is an error that shows it as a signed
    // number, so -2 must not turn into a large unsigned one. The last answer is no code at all but
    // an error text, which is passed on as it is.
    const std::vector<Case> cases = {
        {0, commands::Reply("null")},
        {1, commands::Reply(std::unexpected(std::string("Failed to change display mode. Error code: 1")))},
        {-2, commands::Reply(std::unexpected(std::string("Failed to change display mode. Error code: -2")))},
        {std::unexpected(std::string(platform::kDisplayChangeUnavailable)),
         commands::Reply(std::unexpected(std::string("Changing the display mode is not available on this system")))},
    };
    for (const auto& c : cases) {
        display->change_answer = c.answer;
        EXPECT_EQ(call("set_display_mode", R"({"deviceId":"D","width":2560,"height":1440,"refreshRate":143.5})"),
                  c.reply);
    }
    // Attempts that end in an error are recorded too, so all four cases count.
    ASSERT_EQ(display->changes.size(), 4u);
    // The requested 143.5 has reached the display as 144.
    EXPECT_EQ(display->changes[0], (platform::FakeModeChange{"D", 2560, 1440, 144}));
    // A negative width is refused before anything changes.
    const auto refused = call("set_display_mode", R"({"deviceId":"D","width":-1,"height":1440,"refreshRate":60})");
    EXPECT_FALSE(refused);
    EXPECT_EQ(display->changes.size(), 4u);
}

// The output of wmic for two video controllers, with its doubled carriage returns. The second
// block has empty values, which must not replace the 2560, 1440 and 144 of the first.
constexpr const char* kTwoControllers =
    "\r\r\n\r\r\nCurrentHorizontalResolution=2560\r\r\nCurrentRefreshRate=144\r\r\nCurrentVerticalResolution=1440"
    "\r\r\n\r\r\n\r\r\nCurrentHorizontalResolution=\r\r\nCurrentRefreshRate=\r\r\nCurrentVerticalResolution=\r\r\n";

TEST_F(DisplayCommands, DisplayInfoReadsWmicAndTheScaling) {
    struct Case {
        FakeAnswer wmic;
        FakeAnswer scaling;
        commands::Reply reply;
    };
    const auto unstartable = FakeAnswer::failure(platform::ProcessErrorKind::start_failed,
                                                 "The system cannot find the file specified. (os error 2)", 2);
    // Each value falls back on its own: in the third case "+75 " is still read as 75 although the
    // width is not a number and the height is missing. A nonzero exit or blank output leads to the
    // defaults 1920x1080, 60Hz and 100%. A program that cannot be started is different: its error
    // becomes the reply, even when the other program succeeded.
    const std::vector<Case> cases = {
        {FakeAnswer::exit(0, kTwoControllers), FakeAnswer::exit(0, "125\r\n"),
         commands::Reply(R"({"resolution":"2560x1440","refresh_rate":"144Hz","scaling":"125%"})")},
        {FakeAnswer::exit(1, "No Instance(s) Available.\r\n"), FakeAnswer::exit(0, ""),
         commands::Reply(R"({"resolution":"1920x1080","refresh_rate":"60Hz","scaling":"100%"})")},
        {FakeAnswer::exit(0, "CurrentRefreshRate=+75 \nCurrentHorizontalResolution=abc\n"), FakeAnswer::exit(0, " \n"),
         commands::Reply(R"({"resolution":"1920x1080","refresh_rate":"75Hz","scaling":"100%"})")},
        {unstartable, FakeAnswer::exit(0, "100"),
         commands::Reply(std::unexpected(std::string("The system cannot find the file specified. (os error 2)")))},
        {FakeAnswer::exit(0, kTwoControllers), unstartable,
         commands::Reply(std::unexpected(std::string("The system cannot find the file specified. (os error 2)")))},
    };
    for (const auto& c : cases) {
        // Rebuilds the fixture so each case has a runner without the answers and recorded commands
        // of the one before. GoogleTest has already run SetUp once, hence the TearDown first.
        TearDown();
        SetUp();
        runner->on(platform::program_is("wmic"), c.wmic).on(platform::program_is("powershell"), c.scaling);
        EXPECT_EQ(call("get_display_info"), c.reply);
    }
    // This is the runner of the last case alone, where wmic succeeded and powershell failed to
    // start. Both commands are on record, wmic first.
    const auto texts = runner->command_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0],
              "wmic.exe path Win32_VideoController get "
              "CurrentHorizontalResolution,CurrentVerticalResolution,CurrentRefreshRate /value");
    // Compared argument by argument, because the whole script has to stay a single argument after
    // -Command. It turns a DPI into a percentage, such as 120 / 96 * 100 = 125, and prints 100
    // when there is no value.
    EXPECT_EQ(runner->invocations()[1].argv(),
              (std::vector<std::string>{
                  "powershell.exe", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                  "$val = (Get-ItemProperty 'HKCU:\\Control Panel\\Desktop\\WindowMetrics' -ErrorAction "
                  "SilentlyContinue).AppliedDPI; if ($val) { [Math]::Round($val / 96 * 100) } else { 100 }"}));
}

}  // namespace
}  // namespace od::settings
