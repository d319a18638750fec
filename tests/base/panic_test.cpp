#include "base/panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "base/test_profile.h"
#include "base/thread.h"

namespace {

using od::PanicInfo;
using od::SourceLoc;
using od::testing::TestProfile;

constexpr std::int64_t kIntervals = 133857123456789012;

PanicInfo make_info(std::string message, bool has_message, bool fixed, std::optional<SourceLoc> where) {
    PanicInfo info;
    info.message = std::move(message);
    info.has_message = has_message;
    info.static_message = fixed;
    info.location = std::move(where);
    return info;
}

// Restores the default hook when a test that replaced it ends.
struct HookReset {
    ~HookReset() { od::set_panic_hook(nullptr); }
};

TEST(CrashBlock, GoldenTexts) {
    struct Case {
        const char* name;
        PanicInfo info;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"fixed message", make_info("Sidecar supervisor failed", true, true, SourceLoc{"src/kelvix.cpp", 120, 9}),
         "[Orvane CRASH] panicked at src/kelvix.cpp:120:9:\nSidecar supervisor failed\n"
         "Time: SystemTime { intervals: 133857123456789012 }\n"
         "Payload: Some(\"Sidecar supervisor failed\")\n"
         "Location: Some(Location { file: \"src/kelvix.cpp\", line: 120, col: 9 })"},
        {"runtime message", make_info("index 7 out of range", true, false, SourceLoc{"src/kelvix.cpp", 120, 9}),
         "[Orvane CRASH] panicked at src/kelvix.cpp:120:9:\nindex 7 out of range\n"
         "Time: SystemTime { intervals: 133857123456789012 }\n"
         "Payload: None\n"
         "Location: Some(Location { file: \"src/kelvix.cpp\", line: 120, col: 9 })"},
        {"backslashes doubled only in the location", make_info("boom", true, true, SourceLoc{"src\\main.rs", 10, 5}),
         "[Orvane CRASH] panicked at src\\main.rs:10:5:\nboom\n"
         "Time: SystemTime { intervals: 133857123456789012 }\n"
         "Payload: Some(\"boom\")\n"
         "Location: Some(Location { file: \"src\\\\main.rs\", line: 10, col: 5 })"},
        {"quotes, tab and newline escaped in the payload, line breaks in the heading too",
         make_info("say \"hi\"\n\tnow", true, true, SourceLoc{"a.cpp", 1, 2}),
         "[Orvane CRASH] panicked at a.cpp:1:2:\nsay \"hi\"\\n\\tnow\n"
         "Time: SystemTime { intervals: 133857123456789012 }\n"
         "Payload: Some(\"say \\\"hi\\\"\\n\\tnow\")\n"
         "Location: Some(Location { file: \"a.cpp\", line: 1, col: 2 })"},
        {"no message", make_info("", false, false, SourceLoc{"a.cpp", 3, 4}),
         "[Orvane CRASH] panicked at a.cpp:3:4\n"
         "Time: SystemTime { intervals: 133857123456789012 }\n"
         "Payload: None\n"
         "Location: Some(Location { file: \"a.cpp\", line: 3, col: 4 })"},
        {"no location", make_info("lost", true, false, std::nullopt),
         "[Orvane CRASH] panicked:\nlost\n"
         "Time: SystemTime { intervals: 133857123456789012 }\n"
         "Payload: None\n"
         "Location: None"},
    };
    for (const auto& c : cases) EXPECT_EQ(od::compose_crash_block(c.info, kIntervals), c.expected) << c.name;
}

TEST(CrashBlock, QuotedEscapedForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "\"plain\""},
        {"a\\b\"c", "\"a\\\\b\\\"c\""},
        {std::string("\r\n\t\0", 4), "\"\\r\\n\\t\\0\""},
        {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
        {"\xE2\x80\x8B\xE2\x80\xA8", "\"\\u{200b}\\u{2028}\""},  // format char, line separator
        {"\xC2\xA0 x", "\"\\u{a0} x\""},                         // only the ASCII space prints
        {"\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x92\xA5 '", "\"\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x92\xA5 '\""},
        {"\xEE\x80\x80", "\"\\u{e000}\""},  // private use
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(od::quoted_escaped(input), expected) << input;
}

// Whatever threw chooses the message: it must not forge the block's lines, drive the terminal
// that shows the log, or make one crash a megabyte.
TEST(CrashBlock, ThrownTextCannotForgeLinesOrGrowTheBlock) {
    const std::string forged = "boom\nTime: SystemTime { intervals: 1 }\nPayload: None\x1b[2J\xC2\x9B\xE2\x80\xAE\xFF";
    const std::string block =
        od::compose_crash_block(make_info(forged, true, true, SourceLoc{"a.cpp", 1, 2}), kIntervals);
    EXPECT_EQ(block,
              "[Orvane CRASH] panicked at a.cpp:1:2:\n"
              "boom\\nTime: SystemTime { intervals: 1 }\\nPayload: None\\x1b[2J\\u{9b}\\u{202e}\\xff\n"
              "Time: SystemTime { intervals: 133857123456789012 }\n"
              "Payload: Some(\"boom\\nTime: SystemTime { intervals: 1 }\\nPayload: "
              "None\\u{1b}[2J\\u{9b}\\u{202e}\xEF\xBF\xBD\")\n"
              "Location: Some(Location { file: \"a.cpp\", line: 1, col: 2 })");

    for (const bool fixed : {true, false}) {
        const std::string huge(1 << 20, 'x');
        const std::string big =
            od::compose_crash_block(make_info(huge, true, fixed, SourceLoc{"a.cpp", 1, 2}), kIntervals);
        EXPECT_LT(big.size(), 3 * od::log::kMaxLineBytes) << fixed;
        EXPECT_NE(big.find("[line cut; the text had 1048576 bytes]"), std::string::npos) << fixed;
        EXPECT_EQ(std::count(big.begin(), big.end(), '\n'), 4) << fixed;
        EXPECT_NE(big.find("\nLocation: Some(Location { file: \"a.cpp\""), std::string::npos) << fixed;
    }
}

TEST(CrashBlock, TimeCountsFrom1601) {
    const std::int64_t at_2025 = 133801632000000000;  // 2025-01-01 00:00 UTC
    const std::int64_t now = od::system_time_intervals_now();
    EXPECT_GT(now, at_2025);
}

TEST(Panic, FixedAndRuntimeMessagesCarryTheirCallSite) {
    std::vector<PanicInfo> seen;
    HookReset reset;
    od::set_panic_hook([&](const PanicInfo& info) { seen.push_back(info); });

    const unsigned fixed_line = __LINE__ + 1;
    EXPECT_THROW(od::panic("fixed text"), od::Panic);
    const unsigned runtime_line = __LINE__ + 1;
    EXPECT_THROW(od::panic_message("built " + std::to_string(7)), od::Panic);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, "fixed text");
    EXPECT_TRUE(seen[0].static_message);
    ASSERT_TRUE(seen[0].location);
    EXPECT_EQ(seen[0].location->line, fixed_line);
    EXPECT_EQ(seen[0].location->file, "tests/base/panic_test.cpp");  // relative to the checkout
    EXPECT_EQ(seen[1].message, "built 7");
    EXPECT_FALSE(seen[1].static_message);
    EXPECT_EQ(seen[1].location->line, runtime_line);
}

TEST(Panic, ReportExceptionReportsOtherExceptionsOnceAndPanicsNotAgain) {
    int reports = 0;
    HookReset reset;
    od::set_panic_hook([&](const PanicInfo&) { ++reports; });

    PanicInfo from_panic;
    try {
        od::panic("inner");
    } catch (...) {
        from_panic = od::report_exception(std::current_exception());
    }
    EXPECT_EQ(reports, 1);  // reported where it was raised, not again at the boundary
    EXPECT_EQ(from_panic.message, "inner");
    EXPECT_TRUE(from_panic.static_message);

    PanicInfo from_error;
    try {
        throw std::runtime_error("disk gone");
    } catch (...) {
        from_error = od::report_exception(std::current_exception());
    }
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(from_error.message, "disk gone");
    EXPECT_TRUE(from_error.has_message);
    EXPECT_FALSE(from_error.static_message);

    PanicInfo from_unknown;
    try {
        throw 42;
    } catch (...) {
        from_unknown = od::report_exception(std::current_exception());
    }
    EXPECT_EQ(reports, 3);
    EXPECT_FALSE(from_unknown.has_message);
    EXPECT_TRUE(from_unknown.location);
}

TEST(Panic, AFailingHookDoesNotRecurse) {
    int calls = 0;
    HookReset reset;
    od::set_panic_hook([&](const PanicInfo&) {
        ++calls;
        od::panic("inside the hook");
    });
    EXPECT_THROW(od::panic("outer"), od::Panic);
    EXPECT_EQ(calls, 1);
}

TEST(CrashHook, WritesTheBlockToAllThreeDestinations) {
    TestProfile profile;
    HookReset reset;
    od::install_panic_hook();
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(od::panic("hook test"), od::Panic);
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string crash = TestProfile::read(profile.crash_log());
    EXPECT_THAT(crash, ::testing::StartsWith("[Orvane CRASH] panicked at "));
    EXPECT_THAT(crash, ::testing::HasSubstr(":\nhook test\nTime: SystemTime { intervals: "));
    EXPECT_THAT(crash, ::testing::HasSubstr("\nPayload: Some(\"hook test\")\nLocation: Some(Location { file: "));
    EXPECT_THAT(crash, ::testing::EndsWith(" })\n"));
    EXPECT_EQ(err, crash);

    // In the debug log the block follows the mark on one line, its line feeds escaped like every
    // other message's.
    const std::string debug = TestProfile::read(profile.debug_log());
    EXPECT_THAT(debug, ::testing::StartsWith("["));
    EXPECT_THAT(debug, ::testing::EndsWith("] \xF0\x9F\x92\xA5 PANIC CAUGHT: " +
                                           od::log::escape_controls(crash.substr(0, crash.size() - 1)) + "\n"));
}

TEST(CrashHook, MissingDesktopStillLeavesDebugLogAndStandardError) {
    TestProfile profile(/*with_documents=*/true, /*with_desktop=*/false);
    HookReset reset;
    od::install_panic_hook();
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(od::panic_message("no desktop"), od::Panic);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr(":\nno desktop\n"));
    // The debug log holds the block on one line, escaped.
    EXPECT_THAT(TestProfile::read(profile.debug_log()), ::testing::HasSubstr(":\\nno desktop\\nTime: "));
    EXPECT_FALSE(std::filesystem::exists(profile.root() / "Desktop"));
}

TEST(CrashHook, PanicOnASpawnedThreadEndsOnlyThatThread) {
    TestProfile profile;
    HookReset reset;
    od::install_panic_hook();
    std::mutex m;
    std::condition_variable cv;
    bool reported = false;
    // Wrap the crash-log hook to learn when the detached thread has reported.
    od::set_panic_hook([&](const PanicInfo& info) {
        od::write_crash_log(info);
        std::lock_guard lock(m);
        reported = true;
        cv.notify_all();
    });
    bool after_panic = false;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(od::spawn_detached(
        [&] {
            od::panic("worker failed");
            after_panic = true;
        },
        {.name = "worker"}));
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return reported; });
    }
    auto joined = od::spawn([] { od::panic_message("joined worker failed"); });
    ASSERT_TRUE(joined);
    auto outcome = joined->join();
    ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "joined worker failed");
    EXPECT_FALSE(after_panic);
    const std::string crash = TestProfile::read(profile.crash_log());
    EXPECT_THAT(crash, ::testing::HasSubstr(":\nworker failed\n"));
    EXPECT_THAT(crash, ::testing::HasSubstr(":\njoined worker failed\n"));
    // This (main) thread is still here to check.
}

TEST(RunMain, ReturnsTheBodysExitCode) {
    EXPECT_EQ(od::run_main([] { return 0; }), 0);
    EXPECT_EQ(od::run_main([] { return 3; }), 3);
}

TEST(RunMainDeathTest, PanicOnTheMainThreadExitsWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestProfile profile;
            od::install_panic_hook();
            const int code = od::run_main([]() -> int { od::panic("main thread failed"); });
            std::exit(code);
        },
        ::testing::ExitedWithCode(101), "main thread failed");
    EXPECT_EXIT(std::exit(od::run_main([]() -> int { throw std::runtime_error("escaped"); })),
                ::testing::ExitedWithCode(101), "escaped");
}

}  // namespace
