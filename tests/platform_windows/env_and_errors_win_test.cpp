#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "platform/environment.h"
#include "platform/error.h"
#include "platform/raw_mouse.h"

namespace od::platform {
namespace {

TEST(WinEnvironmentTest, SetGetAndUnsetRoundTripWithAnyCaseOfTheName) {
    auto env = default_environment();
    ASSERT_TRUE(env->set("OD_PLATFORM_TEST", "Wert mit Ümlaut ✓ 😀"));
    EXPECT_EQ(env->get("od_platform_test"), "Wert mit Ümlaut ✓ 😀");
    ASSERT_TRUE(env->set("OD_PLATFORM_TEST", std::string(3000, 'x')));  // larger than the first buffer
    EXPECT_EQ(env->get("OD_PLATFORM_TEST"), std::string(3000, 'x'));
    ASSERT_TRUE(env->set("OD_PLATFORM_TEST", ""));
    EXPECT_EQ(env->get("OD_PLATFORM_TEST"), "");
    ASSERT_TRUE(env->unset("OD_PLATFORM_TEST"));
    EXPECT_EQ(env->get("OD_PLATFORM_TEST"), std::nullopt);
    EXPECT_TRUE(env->unset("OD_PLATFORM_TEST"));
}

// The names come from the process's block as written, without the hidden drive entries; the sweep
// finds a name in any case of its letters.
TEST(WinEnvironmentTest, NamesAndThePrefixSweep) {
    auto env = default_environment();
    ASSERT_TRUE(env->set("OD_SWEEP_Ümlaut", "a=b"));
    ASSERT_TRUE(env->set("od_sweep_lower", "x"));
    ASSERT_TRUE(env->set("OD_SWEEPER", "kept"));
    SetCurrentDirectoryW(L"C:\\");  // a drive entry "=C:=C:\" may now be in the block
    const auto names = env->names();
    auto has = [&names](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_TRUE(has("OD_SWEEP_Ümlaut"));
    EXPECT_TRUE(has("od_sweep_lower"));
    for (const auto& n : names) EXPECT_FALSE(n.empty() || n.front() == '=') << n;
    const std::string_view prefixes[] = {"Od_Sweep_"};
    auto removed = unset_with_prefixes(*env, prefixes);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->size(), 2u);
    EXPECT_EQ(env->get("OD_SWEEP_ÜMLAUT"), std::nullopt);
    EXPECT_EQ(env->get("OD_SWEEP_LOWER"), std::nullopt);
    EXPECT_EQ(env->get("OD_SWEEPER"), "kept");
    (void)env->unset("OD_SWEEPER");
}

TEST(WinOsErrorTest, TextIsTheSystemMessageWithoutTrailingWhiteSpaceAndTheCode) {
    for (std::uint32_t code : {2u, 5u}) {
        const OsError error = os_error(code);
        EXPECT_EQ(error.code, code);
        ASSERT_FALSE(error.message.empty());
        EXPECT_NE(error.message, "Unknown error");
        const char last = error.message.back();
        EXPECT_FALSE(last == ' ' || last == '\r' || last == '\n' || last == '\t') << error.message;
        EXPECT_EQ(error.text(), error.message + " (os error " + std::to_string(code) + ")");
    }
    EXPECT_NE(os_error(2).message, os_error(5).message);
}

TEST(WinOsErrorTest, LastErrorReadsGetLastError) {
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(last_os_error().code, 5u);
}

TEST(WinEnvironmentTest, CurrentExePathIsTheRunningTestProgram) {
    auto exe = current_exe_path();
    ASSERT_TRUE(exe) << exe.error().text();
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->filename().wstring(), L"platform_windows_tests.exe");
}

TEST(WinEnvironmentTest, SystemDirectoryIsTheSystemsAnswer) {
    wchar_t buffer[MAX_PATH];
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    ASSERT_GT(length, 0u);
    auto dir = windows_system_directory();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->wstring(), std::wstring(buffer, length));
}

// The measurement window: it opens, registers for raw mouse input, and ends on the stop, also
// when the stop was asked before it started (a start that stopped waiting for it).
TEST(WinRawMouseTest, WindowStartsAndEndsOnTheStop) {
    auto source = default_raw_mouse_factory()();
    std::optional<std::expected<void, std::string>> answer;
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread runner([&] {
        source->run(
            [&](std::expected<void, std::string> a) {
                answer = std::move(a);
                SetEvent(started);
            },
            [](const RawMouseReport&) {});
        SetEvent(started);
    });
    ASSERT_EQ(WaitForSingleObject(started, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer) << answer->error();
    source->stop();
    runner.join();
    CloseHandle(started);

    auto early = default_raw_mouse_factory()();
    early->stop();
    bool reported = false;
    early->run([&](std::expected<void, std::string>) { reported = true; }, [](const RawMouseReport&) {});
    EXPECT_FALSE(reported);
}

}  // namespace
}  // namespace od::platform
