// The Win32 system-information reader on a real (or Wine's) system.

#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "platform/system_info.h"

namespace od::platform {
namespace {

TEST(SystemInfoWin, ReadsProcessorsMemoryProcessesAndUptime) {
    auto reader = default_system_info();
    const auto first = reader->refresh_processors();
    ASSERT_EQ(first.size(), static_cast<std::size_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& p : reader->refresh_processors()) {
        EXPECT_GE(p.usage_percent, 0.0f);
        EXPECT_LE(p.usage_percent, 100.0f);
    }
    const auto memory = reader->memory();
    EXPECT_GT(memory.total_bytes, 0u);
    EXPECT_LE(memory.available_bytes, memory.total_bytes);

    bool found_self = false;
    for (const auto& p : reader->refresh_processes()) {
        if (p.pid == GetCurrentProcessId()) {
            found_self = true;
            EXPECT_GT(p.resident_bytes, 0u);
            EXPECT_NE(p.name.find("platform_windows_tests"), std::string::npos) << p.name;
        }
    }
    EXPECT_TRUE(found_self);
    EXPECT_GT(reader->uptime_ms(), 0u);
}

TEST(SystemInfoWin, VolumesHaveDriveLetterMountPoints) {
    auto reader = default_system_info();
    for (const auto& v : reader->volumes()) {
        ASSERT_EQ(v.mount_point.size(), 3u) << v.mount_point;
        EXPECT_EQ(v.mount_point.substr(1), ":\\");
        EXPECT_LE(v.available_bytes, v.total_bytes);
    }
    (void)reader->network_interfaces();  // must not fail, whatever the machine has
}

}  // namespace
}  // namespace od::platform
