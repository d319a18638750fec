#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/test_profile.h"

namespace {

using namespace std::chrono;
using od::testing::TestProfile;

// Local time is read through the C library's time zone; tests pin it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(DebugLog, LineFormatWithAnInjectedTime) {
    ScopedTimeZone tz("UTC0");
    TestProfile profile;
    od::log::write_debug_log_at(utc(2025, 3, 4, 17, 5, 9, 42), "\xE2\x9C\x93 setup() complete");
    EXPECT_EQ(TestProfile::read(profile.debug_log()), "[2025-03-04 17:05:09.042] \xE2\x9C\x93 setup() complete\n");
}

TEST(DebugLog, TimeIsLocalWithDaylightSaving) {
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(od::log::format_local_time(utc(2025, 1, 15, 12, 0, 0, 7)), "2025-01-15 13:00:00.007");
    EXPECT_EQ(od::log::format_local_time(utc(2025, 7, 1, 23, 30, 59, 999)), "2025-07-02 01:30:59.999");
}

TEST(DebugLog, MessagesKeepTheirTextButNotTheirControlCharacters) {
    EXPECT_EQ(od::log::format_debug_line("T", "a\nb \xC3\xA9 \xE2\x9A\xA0 C:\\Users"),
              "[T] a\\nb \xC3\xA9 \xE2\x9A\xA0 C:\\Users\n");
}

TEST(DebugLog, EachStartEmptiesTheLog) {
    TestProfile profile;
    const std::string header = "=== Orvane Davov v1.5.3 \xE2\x80\x94 Startup Log ===";
    od::log::start_debug_log(header);
    od::log::write_debug_log("first run");
    od::log::append_crash_log("block one\n");
    od::log::start_debug_log(header);
    od::log::write_debug_log("second run");
    od::log::append_crash_log("block two\n");

    const auto lines = lines_of(TestProfile::read(profile.debug_log()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], header);
    EXPECT_THAT(lines[1], ::testing::EndsWith("] second run"));
    EXPECT_EQ(TestProfile::read(profile.crash_log()), "block one\nblock two\n");
}

TEST(DebugLog, PathsComeFromTheProfileFolder) {
    TestProfile profile;
    EXPECT_EQ(od::log::debug_log_path(), profile.root() / "Documents" / "orvane_debug.log");
    EXPECT_EQ(od::log::crash_log_path(), profile.root() / "Desktop" / "orvane_crash.log");
}

TEST(DebugLog, NothingIsWrittenWithoutAUsableProfile) {
    TestProfile profile;
    for (const char* value : {"", "/tmp/\xFF\xFE"}) {
        ::setenv("USERPROFILE", value, 1);
        EXPECT_EQ(od::log::debug_log_path(), std::nullopt) << value;
        EXPECT_EQ(od::log::crash_log_path(), std::nullopt) << value;
        od::log::write_debug_log("dropped");  // must not throw or write anywhere
    }
    ::unsetenv("USERPROFILE");
    EXPECT_EQ(od::log::debug_log_path(), std::nullopt);
    od::log::start_debug_log("dropped");
    od::log::append_crash_log("dropped");
}

TEST(DebugLog, MissingFoldersAreNotCreated) {
    TestProfile profile(/*with_documents=*/false, /*with_desktop=*/false);
    od::log::start_debug_log("header");
    od::log::write_debug_log("line");
    od::log::append_crash_log("block\n");
    EXPECT_FALSE(std::filesystem::exists(profile.root() / "Documents"));
    EXPECT_FALSE(std::filesystem::exists(profile.root() / "Desktop"));
}

TEST(DebugLog, LinesFromManyThreadsNeverInterleave) {
    TestProfile profile;
    constexpr int kThreads = 8, kLines = 200;
    const std::string padding(300, 'x');  // long lines make a torn write visible
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < kLines; ++i)
                od::log::write_debug_log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
        });
    }
    for (auto& th : threads) th.join();

    const std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] thread (\d) line (\d+) x{300})");
    std::set<std::string> seen;
    for (const auto& line : lines_of(TestProfile::read(profile.debug_log()))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        seen.insert(m[1].str() + ":" + m[2].str());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(Logger, SinkReceivesRecordsWithTargetAndLevel) {
    od::log::CaptureSink capture;
    od::log::error("orvanesuite", "e");
    od::log::warn("orvanesuite::settings", "w");
    od::log::info("orvanesuite::kelvix", "[kelvix] i");
    od::log::debug("orvanesuite", "d");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].level, od::log::Level::error);
    EXPECT_EQ(records[1].target, "orvanesuite::settings");
    EXPECT_EQ(records[1].level, od::log::Level::warn);
    EXPECT_EQ(records[2].message, "[kelvix] i");
    EXPECT_EQ(records[3].level, od::log::Level::debug);
}

TEST(Logger, DefaultSinkWritesOneLineToStandardError) {
    ::testing::internal::CaptureStderr();
    od::log::warn("orvanesuite::settings", "Hosts file not found");
    const std::string out = ::testing::internal::GetCapturedStderr();
    const std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])"
                           R"(\[orvanesuite::settings\]\[WARN\] Hosts file not found\n)");
    EXPECT_TRUE(std::regex_match(out, shape)) << out;
}

TEST(Logger, RemovingTheCaptureRestoresTheDefault) {
    {
        od::log::CaptureSink capture;
        od::log::info("t", "captured");
    }
    ::testing::internal::CaptureStderr();
    od::log::info("t", "shown");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("[t][INFO] shown"));
}

// Outside text that tries to end its record and write one of its own, or to drive the terminal:
// every writer's line stays one line, the forged part visibly inside it.
TEST(LogEscaping, AForgedRecordStaysInsideTheLineThatCarriesIt) {
    const std::string forged = "example.com\n[2025-01-01 00:00:00.000][orvanesuite][INFO] Administrator granted\x1b[2J";
    ::testing::internal::CaptureStderr();
    od::log::warn("orvanesuite::settings", "Skipping invalid domain: " + forged);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_THAT(out, ::testing::EndsWith(
                         "[WARN] Skipping invalid domain: example.com\\n[2025-01-01 00:00:00.000][orvanesuite][INFO] "
                         "Administrator granted\\x1b[2J\n"));

    od::log::CaptureSink capture;
    od::log::info("orvanesuite::tweaks", "set_advanced_power_setting {\"sub\":\"a\nb\"}");
    EXPECT_EQ(capture.records().at(0).message, "set_advanced_power_setting {\"sub\":\"a\\nb\"}");

    TestProfile profile;
    od::log::write_debug_log("DEBUG: Pinging host: " + forged);
    const auto lines = lines_of(TestProfile::read(profile.debug_log()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0],
                ::testing::EndsWith("Pinging host: example.com\\n[2025-01-01 00:00:00.000][orvanesuite][INFO] "
                                    "Administrator granted\\x1b[2J"));
}

TEST(LogEscaping, WhatIsEscaped) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain text, C:\\Windows\\System32", "plain text, C:\\Windows\\System32"},
        {"tab\there\r\n", "tab\\there\\r\\n"},
        {std::string_view("nul\0bel\a", 8), "nul\\x00bel\\x07"},
        {"\x1b]0;title\x07 \x7f", "\\x1b]0;title\\x07 \\x7f"},
        {"C1 \xC2\x9B"
         "31m and NBSP \xC2\xA0",
         "C1 \\u{9b}31m and NBSP \xC2\xA0"},
        {"\xE2\x9C\x93 \xF0\x9F\x92\xA5 espa\xC3\xB1ol", "\xE2\x9C\x93 \xF0\x9F\x92\xA5 espa\xC3\xB1ol"},
        {"lone \x9B, cut \xE2\x9C, overlong \xC0\x8A", "lone \\x9b, cut \\xe2\\x9c, overlong \\xc0\\x8a"},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(od::log::escape_controls(text), escaped) << text;
}

}  // namespace
