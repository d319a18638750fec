// The display stand-in against a real X server of the test's own: what RandR reports is what the
// Settings page lists, and a mode change is refused without touching the server.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/display.h"
#include "settings/display_settings.h"
#include "xvfb_session.h"

namespace od::settings {
namespace {

using shell::e2e::Xvfb;

TEST(DisplayOnXServer, ListsTheScreenWithRealRandrDataAndRefusesAChange) {
    Xvfb x;
    ASSERT_TRUE(x.started()) << x.error();
    ASSERT_EQ(setenv("DISPLAY", x.display().c_str(), 1), 0);

    auto display = platform::default_display();
    const auto first = display->device(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state_flags & platform::kDisplayAttachedToDesktop, platform::kDisplayAttachedToDesktop);
    // Xvfb names no primary output; the first one stands for the main screen.
    EXPECT_EQ(first->state_flags & platform::kDisplayPrimaryDevice, platform::kDisplayPrimaryDevice);

    const auto current = display->current_settings(first->name);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->width, 1920u);
    EXPECT_EQ(current->height, 1080u);
    EXPECT_EQ(current->bits_per_pixel, 32u);

    // Xvfb gives its modes no timing: the rate is 0/0, which the list carries as not a number and
    // which never refines the whole-number text.
    const auto modes = get_all_display_modes(*display, first->name);
    ASSERT_TRUE(modes);
    ASSERT_FALSE(modes->empty());
    bool current_listed = false;
    for (const auto& m : *modes) {
        if (m.width == 1920 && m.height == 1080) {
            current_listed = true;
            EXPECT_TRUE(std::isnan(m.refresh_rate)) << m.refresh_rate;
        }
    }
    EXPECT_TRUE(current_listed);

    const auto monitors = get_monitors(*display);
    ASSERT_FALSE(monitors.empty());
    EXPECT_EQ(monitors[0].id, first->name);
    EXPECT_TRUE(monitors[0].is_primary);
    EXPECT_EQ(monitors[0].current_resolution, "1920x1080");
    EXPECT_EQ(monitors[0].current_refresh_rate, std::to_string(current->frequency) + "Hz");

    EXPECT_EQ(set_display_mode(*display, first->name, 1024, 768, 60.0f),
              std::unexpected(std::string("Changing the display mode is not available on this system")));
    ::Display* raw = XOpenDisplay(x.display().c_str());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(DisplayWidth(raw, DefaultScreen(raw)), 1920);
    XCloseDisplay(raw);
    unsetenv("DISPLAY");
}

TEST(DisplayOnXServer, WithoutADisplayThereIsNothing) {
    unsetenv("DISPLAY");
    auto display = platform::default_display();
    EXPECT_FALSE(display->device(0));
    EXPECT_TRUE(get_monitors(*display).empty());
    EXPECT_TRUE(get_all_display_modes(*display, "screen")->empty());
}

}  // namespace
}  // namespace od::settings
