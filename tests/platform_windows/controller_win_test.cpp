#include <windows.h>
// windows.h first: the shell headers build on it.
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/hid.h"
#include "platform/vjoy.h"
#include "platform/xinput.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;

TEST(WinControllers, XInputSlotsWithoutPadsAreNotConnected) {
    auto xinput = default_xinput();
    for (std::uint32_t index = 0; index < 4; ++index) {
        XInputPadState state;
        EXPECT_EQ(xinput->get_state(index, state), kXInputNotConnected) << index;
    }
}

TEST(WinControllers, HidEnumerationAndOpeningAMissingDevice) {
    auto hid = default_hid_devices();
    std::size_t asked = 0;
    for (const auto& info : hid->enumerate([&](const HidIdentity& identity) {
             ++asked;
             return !identity.path.empty();
         })) {
        EXPECT_FALSE(info.identity.path.empty());
    }
    EXPECT_LE(asked, 256u);
    EXPECT_FALSE(hid->open_for_reading(R"(\\?\HID#VID_054C&PID_0CE6#no-such-pad)"));
}

fs::path program_files_x64() {
    PWSTR path = nullptr;
    EXPECT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFilesX64, KF_FLAG_DEFAULT, nullptr, &path)));
    fs::path result(path);
    CoTaskMemFree(path);
    return result;
}

// The stand-in library, placed where an installation puts the real one in this run's own prefix.
TEST(WinControllers, VjoyIsFoundUnderProgramFilesAndBoundByName) {
    auto vjoy = default_vjoy();
    const fs::path folder = program_files_x64() / "vJoy" / "x64";
    std::error_code error;
    fs::remove_all(program_files_x64() / "vJoy", error);
    EXPECT_EQ(vjoy->locate().error(), VjoyLocateError::not_installed);

    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const fs::path standin = fs::path(self).parent_path() / "vjoy_standin.dll";
    fs::create_directories(folder);
    fs::copy_file(standin, folder / "vJoyInterface.dll", fs::copy_options::overwrite_existing);
    auto located = vjoy->locate();
    ASSERT_TRUE(located);
    EXPECT_EQ(*located, folder / "vJoyInterface.dll");

    auto library = vjoy->load(*located);
    ASSERT_TRUE(library);
    for (const char* name : {"vJoyEnabled", "GetVJDStatus", "AcquireVJD", "RelinquishVJD", "SetAxis", "SetBtn",
                             "GetVJDAxisMin", "GetVJDAxisMax", "GetVJDButtonNumber"}) {
        EXPECT_TRUE(library->bind(name)) << name;
    }
    EXPECT_FALSE(library->bind("NoSuchFunction"));
    EXPECT_TRUE(library->enabled());
    EXPECT_EQ(library->status(1), 1);
    EXPECT_EQ(library->button_count(1), 14);
    std::int32_t minimum = -1, maximum = -1;
    EXPECT_TRUE(library->axis_min(1, 0x30, minimum));
    EXPECT_TRUE(library->axis_max(1, 0x30, maximum));
    EXPECT_EQ(minimum, 0);
    EXPECT_EQ(maximum, 32767);
    ASSERT_TRUE(library->acquire(1));
    EXPECT_TRUE(library->set_axis(1234, 1, 0x33));
    EXPECT_TRUE(library->set_button(true, 1, 3));
    library->relinquish(1);
    EXPECT_FALSE(library->set_axis(1, 1, 0x30));  // no longer ours

    HMODULE loaded = GetModuleHandleW((folder / "vJoyInterface.dll").wstring().c_str());
    ASSERT_NE(loaded, nullptr);
    using StateFn = void(__cdecl*)(LONG*, UINT*, int*);
    auto state = reinterpret_cast<StateFn>(reinterpret_cast<void*>(GetProcAddress(loaded, "StandInState")));
    ASSERT_NE(state, nullptr);
    LONG axis = 0;
    UINT usage = 0;
    int pressed = 0;
    state(&axis, &usage, &pressed);
    EXPECT_EQ(axis, 1234);
    EXPECT_EQ(usage, 0x33u);
    EXPECT_EQ(pressed, 1);
    library.reset();  // frees it
    EXPECT_EQ(GetModuleHandleW((folder / "vJoyInterface.dll").wstring().c_str()), nullptr);
    fs::remove_all(program_files_x64() / "vJoy", error);
}

}  // namespace
}  // namespace od::platform
