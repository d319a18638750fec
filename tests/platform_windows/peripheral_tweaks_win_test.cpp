// The peripheral tweaks against the real reg.exe and sc.exe of the system (Wine's in a throw-away
// prefix): the arguments as the tools read them and the query output as they print it.

#include <gtest/gtest.h>
#include <windows.h>

#include "peripherals/peripheral_tweaks.h"
#include "platform/fake/system_parameters_fake.h"

namespace od::peripherals {
namespace {

TweakTools real_tools() {
    return TweakTools{platform::make_process_runner(), std::make_shared<platform::FakeSystemParameters>(),
                      std::chrono::seconds(60)};
}

TEST(PeripheralTweaksWin, RealRegRoundTrips) {
    const TweakTools tools = real_tools();
    for (std::string_view id : {"mouse_hover", "disable_winkey", "network_throttling", "games_priority"}) {
        ASSERT_EQ(set_peripheral_tweak(tools, std::string(id), true), std::string(id) + ":on");
        EXPECT_TRUE(read_peripheral_tweak(tools, id)) << id;
        ASSERT_EQ(set_peripheral_tweak(tools, std::string(id), false), std::string(id) + ":off");
        EXPECT_FALSE(read_peripheral_tweak(tools, id)) << id;
    }
    EXPECT_EQ(reg_query_value(tools, "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
                              "NetworkThrottlingIndex"),
              "0xa");
}

TEST(PeripheralTweaksWin, DoubleClickStartUpCheckWithRealReg) {
    const TweakTools tools = real_tools();
    ASSERT_TRUE(reg_set_value(tools, "HKCU\\Control Panel\\Mouse", "DoubleClickSpeed", "REG_SZ", "100"));
    reg_remove_value(tools, "HKCU\\Software\\OrvaneZuzud\\OptimizerBackup", "DoubleClickSpeed");
    migrate_double_click_speed(tools);
    EXPECT_EQ(reg_query_token(tools, "HKCU\\Control Panel\\Mouse", "DoubleClickSpeed"), "400");
    EXPECT_EQ(reg_query_token(tools, "HKCU\\Software\\OrvaneZuzud\\OptimizerBackup", "DoubleClickSpeed"), "500");
    EXPECT_EQ(set_tweak_group(tools, TweakGroup::mouse, false), "Mouse restored");
    EXPECT_EQ(reg_query_token(tools, "HKCU\\Control Panel\\Mouse", "DoubleClickSpeed"), "500");
    EXPECT_EQ(reg_query_token(tools, "HKCU\\Software\\OrvaneZuzud\\OptimizerBackup", "DoubleClickSpeed"), std::nullopt);
}

}  // namespace
}  // namespace od::peripherals
