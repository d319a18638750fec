#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The crash log is never emptied: past its bound the oldest blocks go, whole, and the newest stay.
TEST(CrashLog, StaysBoundedKeepingTheNewestWholeBlocks) {
    TestProfile profile;
    const std::string filler(40000, 'f');
    const int blocks = static_cast<int>(3 * od::log::kMaxCrashLogBytes / filler.size());
    for (int i = 0; i < blocks; ++i) {
        od::log::append_crash_log("[Orvane CRASH] panicked at a.cpp:" + std::to_string(i) + ":1:\n" + filler + "\n");
    }
    const std::string log = TestProfile::read(profile.crash_log());
    EXPECT_LE(log.size(), od::log::kMaxCrashLogBytes);
    EXPECT_GT(log.size(), od::log::kMaxCrashLogBytes / 4);
    EXPECT_TRUE(log.starts_with("[Orvane CRASH] panicked at a.cpp:")) << log.substr(0, 60);
    EXPECT_TRUE(log.ends_with("a.cpp:" + std::to_string(blocks - 1) + ":1:\n" + filler + "\n"));
    // Every block kept is whole: its heading line and its filler line.
    const auto lines = lines_of(log);
    ASSERT_EQ(lines.size() % 2, 0u);
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_TRUE(lines[i].starts_with("[Orvane CRASH] ")) << i;
        EXPECT_EQ(lines[i + 1], filler) << i;
    }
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

// Any program of the user can put a link, a second name or a pipe where the elevated program
// writes its logs. Nothing reaches what the link names, no write waits, and the program goes on
// with its other log.
TEST(DebugLog, ALogIsNeverWrittenThroughALinkOrIntoAnotherFile) {
    namespace fs = std::filesystem;
    enum class Plant { symlink, dangling_symlink, linked_folder, hard_link, fifo_with_reader, fifo_without_reader };
    struct Log {
        const char* what;
        const char* folder;
        std::function<void()> write;
    };
    const Log logs[] = {
        {"debug log", "Documents",
         [] {
             od::log::start_debug_log("header");
             od::log::write_debug_log("line");
         }},
        {"crash log", "Desktop", [] { od::log::append_crash_log("block\n"); }},
    };
    for (const auto plant : {Plant::symlink, Plant::dangling_symlink, Plant::linked_folder, Plant::hard_link,
                             Plant::fifo_with_reader, Plant::fifo_without_reader}) {
        for (const auto& log : logs) {
            const std::string what = std::string(log.what) + ", plant " + std::to_string(static_cast<int>(plant));
            TestProfile profile;
            const bool debug = std::string_view(log.folder) == "Documents";
            const fs::path place = debug ? profile.debug_log() : profile.crash_log();
            const fs::path elsewhere = profile.root() / "elsewhere";
            fs::create_directory(elsewhere);
            const fs::path target = elsewhere / place.filename();
            std::ofstream(target, std::ios::binary) << "precious";
            int reader = -1;
            switch (plant) {
                case Plant::symlink: fs::create_symlink(target, place); break;
                case Plant::dangling_symlink:
                    fs::remove(target);
                    fs::create_symlink(target, place);
                    break;
                case Plant::linked_folder:
                    fs::remove_all(profile.root() / log.folder);
                    fs::create_directory_symlink(elsewhere, profile.root() / log.folder);
                    break;
                case Plant::hard_link: fs::create_hard_link(target, place); break;
                case Plant::fifo_with_reader:
                case Plant::fifo_without_reader:
                    ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0) << what;
                    if (plant == Plant::fifo_with_reader) reader = ::open(place.c_str(), O_RDONLY | O_NONBLOCK);
                    break;
            }
            log.write();  // returns, without waiting on a pipe

            if (plant == Plant::dangling_symlink) {
                EXPECT_FALSE(fs::exists(target)) << what;
            } else {
                EXPECT_EQ(TestProfile::read(target), "precious") << what;
            }
            if (reader >= 0) {
                char buffer[64];
                EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << what;
                ::close(reader);
            }
            // The other log is written as ever.
            if (debug) {
                od::log::append_crash_log("still here\n");
                EXPECT_EQ(TestProfile::read(profile.crash_log()), "still here\n") << what;
            } else {
                od::log::write_debug_log("still here");
                EXPECT_THAT(TestProfile::read(profile.debug_log()), ::testing::EndsWith("] still here\n")) << what;
            }
        }
    }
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
        // Line and paragraph separators end a line for many viewers; the bidirectional controls
        // would show "exe.txt" for "txt.exe" or hide the end of a record.
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         "a\\u{2028}b\\u{2029}c"},
        {"evil\xE2\x80\xAE"
         "exe.txt \xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
         "evil\\u{202e}exe.txt \\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
        {"\xE2\x81\xA6"
         "a\xE2\x81\xA7"
         "b\xE2\x81\xA8"
         "c\xE2\x81\xA9",
         "\\u{2066}a\\u{2067}b\\u{2068}c\\u{2069}"},
        // Their neighbours are ordinary text.
        {"\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA \xE2\x80\x94",
         "\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA \xE2\x80\x94"},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(od::log::escape_controls(text), escaped) << text;
}

// 100 KB of bad bytes once made one 409 KB line. Every record and line is cut at the bound, never
// inside a character or an escape, and says that it was cut and how large the text was.
TEST(LogEscaping, ALongTextIsCutOnABoundaryWithAMarker) {
    const auto cut_shape = [](std::size_t whole) {
        return std::string(od::log::kCutMarker) + std::to_string(whole) + " bytes]";
    };
    // Whole repetitions of `unit`, then its first pieces: the cut falls between whole characters
    // and escapes. (Not a std::regex: its matcher recurses once a character and runs out of
    // stack on a kept part this long under AddressSanitizer.)
    const auto made_of = [](std::string_view text, const std::vector<std::string>& unit) {
        for (std::size_t piece = 0; !text.empty(); piece = (piece + 1) % unit.size()) {
            if (!text.starts_with(unit[piece])) return false;
            text.remove_prefix(unit[piece].size());
        }
        return true;
    };
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> unit;  // what the kept part is made of
    };
    std::string accents;
    for (int i = 0; i < 6000; ++i) accents += "\xC3\xA9";
    std::string mixed;
    for (int i = 0; i < 3000; ++i) mixed += "a\xE2\x80\xAE\x1b\xF0\x9F\x92\xA5";
    const Case cases[] = {
        {"bad bytes", std::string(100 * 1024, '\xff'), {"\\xff"}},
        {"plain text", std::string(20'000, 'x'), {"x"}},
        {"two-byte characters", accents, {"\xC3\xA9"}},
        {"escapes and four-byte characters", mixed, {"a", "\\u{202e}", "\\x1b", "\xF0\x9F\x92\xA5"}},
    };
    for (const auto& c : cases) {
        const std::string out = od::log::escape_controls(c.text);
        ASSERT_TRUE(out.ends_with(cut_shape(c.text.size()))) << c.what << ": " << out.substr(out.size() - 60);
        const std::string kept = out.substr(0, out.size() - cut_shape(c.text.size()).size());
        EXPECT_LE(kept.size(), od::log::kMaxLineBytes) << c.what;
        EXPECT_GT(kept.size(), od::log::kMaxLineBytes - 16) << c.what;
        EXPECT_TRUE(made_of(kept, c.unit)) << c.what << ": " << kept.substr(kept.size() - 40);
    }
    // Up to the bound nothing is cut.
    EXPECT_EQ(od::log::escape_controls(std::string(od::log::kMaxLineBytes, 'y')),
              std::string(od::log::kMaxLineBytes, 'y'));
    EXPECT_EQ(od::log::escape_controls(std::string(od::log::kMaxLineBytes / 4, '\n')).size(),
              od::log::kMaxLineBytes / 2);

    // Each writer keeps its line whole and bounded.
    od::log::CaptureSink capture;
    od::log::warn("orvanesuite::settings", std::string(100 * 1024, '\xff'));
    EXPECT_EQ(capture.records().at(0).message.size(), od::log::kMaxLineBytes + cut_shape(100 * 1024).size());
    TestProfile profile;
    od::log::write_debug_log(std::string(100 * 1024, '\n'));
    const auto lines = lines_of(TestProfile::read(profile.debug_log()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), od::log::kMaxLineBytes + 100);
    EXPECT_TRUE(lines[0].ends_with(cut_shape(100 * 1024))) << lines[0].substr(lines[0].size() - 60);
}

}  // namespace
