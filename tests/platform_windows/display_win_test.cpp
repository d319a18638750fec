// The user32 and DXGI enumeration as far as Wine implements it. No mode is ever changed here.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>

#include "platform/display.h"

namespace od::platform {
namespace {

TEST(DisplayWin, DevicesSettingsAndOutputsAreReadWithoutChangingAnything) {
    auto display = default_display();
    std::uint32_t attached = 0;
    std::uint32_t index = 0;
    for (; index < 64; ++index) {
        const auto device = display->device(index);
        if (!device) break;
        // Names come out of fixed-size buffers: no NUL is left at either end.
        EXPECT_FALSE(device->name.empty());
        EXPECT_EQ(device->name.find('\0'), std::string::npos);
        EXPECT_TRUE(device->name.starts_with("\\\\.\\DISPLAY")) << device->name;
        if ((device->state_flags & kDisplayAttachedToDesktop) == 0) continue;
        ++attached;
        const auto current = display->current_settings(device->name);
        std::cout << "device " << device->name << " \"" << device->device_string << "\" flags " << device->state_flags;
        if (current) {
            std::cout << " current " << current->width << "x" << current->height << "@" << current->frequency << " "
                      << current->bits_per_pixel << "bpp";
            EXPECT_GT(current->width, 0u);
            EXPECT_GT(current->height, 0u);
        }
        std::uint32_t listed = 0;
        while (listed < 4096 && display->settings(device->name, listed)) ++listed;
        std::cout << ", " << listed << " listed settings\n";
    }
    EXPECT_LT(index, 64u);
    std::cout << attached << " attached device(s)\n";

    std::uint32_t outputs = 0;
    const bool factory = display->for_each_output([&](DisplayOutput& output) {
        ++outputs;
        const std::string name = output.device_name();
        EXPECT_EQ(name.find('\0'), std::string::npos);
        const auto modes = output.modes();
        std::cout << "output " << name << ": " << (modes ? std::to_string(modes->size()) + " modes" : "no mode list")
                  << "\n";
    });
    std::cout << "factory " << (factory ? "created" : "failed") << ", " << outputs << " output(s)\n";
}

TEST(DisplayWin, AnUnknownDeviceHasNoSettings) {
    auto display = default_display();
    EXPECT_FALSE(display->current_settings("\\\\.\\NO-SUCH-DISPLAY"));
    EXPECT_FALSE(display->settings("\\\\.\\NO-SUCH-DISPLAY", 0));
}

}  // namespace
}  // namespace od::platform
