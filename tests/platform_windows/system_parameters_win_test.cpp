// SystemParametersInfoW through the facility, read back with the system's own getters (Wine runs
// these in a throw-away prefix).

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/system_parameters.h"

namespace od::platform {
namespace {

TEST(SystemParametersWin, DoubleClickTimeAndMouseReachTheSystem) {
    auto parameters = default_system_parameters();
    ASSERT_TRUE(parameters->set({spi::set_double_click_time, 432, std::nullopt}));
    EXPECT_EQ(GetDoubleClickTime(), 432u);

    ASSERT_TRUE(parameters->set({spi::set_mouse, 0, std::array<int, 3>{6, 10, 1}}));
    int mouse[3] = {};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETMOUSE, 0, mouse, 0));
    EXPECT_EQ(mouse[0], 6);
    EXPECT_EQ(mouse[1], 10);
    EXPECT_EQ(mouse[2], 1);

    ASSERT_TRUE(parameters->set({spi::set_keyboard_delay, 0, std::nullopt}));
    int delay = -1;
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETKEYBOARDDELAY, 0, &delay, 0));
    EXPECT_EQ(delay, 0);
}

}  // namespace
}  // namespace od::platform
