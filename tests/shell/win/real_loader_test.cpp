// The Windows desktop with the real WebView2Loader.dll beside it under Wine, where no WebView2
// Runtime is installed: the start ends in the log and with the missing-runtime code, and no window
// opens.
#include "base/log.h"
#include "base/text.h"
#include "config/builtin_config.h"
#include "shell/app.h"
#include "shell/win/win_desktop.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace od::shell {
namespace {

TEST(WinDesktopRealLoader, NoRuntimeIsLoggedAndEndsWithItsCode) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::filesystem::path program(std::wstring(path, n));
    ASSERT_TRUE(std::filesystem::exists(program.parent_path() / "WebView2Loader.dll"));

    od::log::CaptureSink capture;
    // The SDK's loader beside this program is the shipped one.
    auto file = platform::open_tool_file(program.parent_path() / "WebView2Loader.dll");
    ASSERT_TRUE(file);
    const auto bytes = (*file)->read_all();
    ASSERT_TRUE(bytes);
    const auto sum = platform::file_sha256(*bytes);
    ASSERT_TRUE(sum);
    const platform::FileDigest shipped{
        bytes->size(), text::hex_lower(std::string_view(reinterpret_cast<const char*>(sum->data()), 32))};
    auto desktop = make_win_desktop({program, "com.orvanesuite.win-test", false, shipped});
    auto app = std::make_shared<App>(*desktop);
    bool setup_ran = false;
    app->set_setup([&setup_ran](App&) -> std::expected<void, std::string> {
        setup_ran = true;
        return {};
    });
    ASSERT_TRUE(app->build(config::generate_context({}), SecondLaunch{{"test"}, "C:\\"}));
    EXPECT_EQ(app->run(nullptr), browser_view_missing_exit_code);
    EXPECT_FALSE(setup_ran);
    EXPECT_EQ(FindWindowW(L"OrvaneDavovWindow", nullptr), nullptr);
    std::string logged;
    for (const auto& r : capture.records())
        if (r.level == od::log::Level::error) logged += r.message + "\n";
    EXPECT_NE(logged.find("cannot start: the Microsoft Edge WebView2 Runtime was not found"), std::string::npos)
        << logged;
}

}  // namespace
}  // namespace od::shell
