// The frame-capture process with a real child: a test program that plays the capture tool, started
// from its checked open file through this system's runner.

#include "hardware/overlay_capture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace od::hardware {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class CaptureProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("od-capture-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "presentmon");
        tool_ = dir_ / "presentmon" / "PresentMon-2.6.0-x64.exe";
        fs::copy_file(OD_FAKE_CAPTURE_TOOL, tool_);
        setting("FAKE_CAPTURE_LOG", (dir_ / "log.txt").string());
        setting("FAKE_CAPTURE_DIR", dir_.string());
        services_ = make(CaptureTiming{20ms, 300ms, 200ms});
    }
    // The tool's settings file beside it: the tool is a child, which inherits no variables.
    void setting(const std::string& name, std::optional<std::string> value) {
        if (value) {
            settings_[name] = *value;
        } else {
            settings_.erase(name);
        }
        std::ofstream out(tool_.parent_path() / "fake-capture.env");
        for (const auto& [n, v] : settings_) out << n << "=" << v << "\n";
    }
    void TearDown() override {
        stop_frame_capture(slot_);
        fs::remove_all(dir_);
    }
    std::shared_ptr<const CaptureServices> make(CaptureTiming timing) {
        auto s = std::make_shared<CaptureServices>();
        platform::ProcessRunnerConfig config;
        config.allowed_folders = {tool_.parent_path()};
        s->runner = platform::make_process_runner(config);
        s->clock = platform::default_clock();
        s->timing = timing;
        s->own_pid = 4242;
        return s;
    }
    VerifiedTool verified() {
        auto file = platform::open_tool_file(tool_);
        EXPECT_TRUE(file);
        return VerifiedTool{std::shared_ptr<platform::ToolFile>(std::move(*file))};
    }
    // Waits until the buffer says so, at most 5 s.
    bool wait_for(const SharedFrameBuffer& b, const std::function<bool(const FrameBuffer&)>& test) {
        for (int i = 0; i < 500; ++i) {
            if (auto g = b->lock(); g && test(**g)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::vector<std::string> log() { return lines_of(dir_ / "log.txt"); }

    fs::path dir_, tool_;
    std::map<std::string, std::string> settings_;
    std::shared_ptr<const CaptureServices> services_;
    CaptureSlot slot_;
};

TEST_F(CaptureProcess, ArgumentVectorsAndAnOrderlyStop) {
    // Bounds far past what an orderly stop needs on a busy machine: nothing here is killed.
    services_ = make(CaptureTiming{20ms, 60'000ms, 60'000ms});
    for (bool basic : {false, true}) {
        auto capture = start_frame_capture(services_, verified(), 777, basic);
        ASSERT_TRUE(capture) << capture.error();
        EXPECT_EQ(capture_arguments(777, capture->session_name, basic).size(), basic ? 13u : 12u);
        EXPECT_TRUE(capture->session_name.starts_with("OrvaneOverlay_4242_"));
        ASSERT_TRUE(wait_for(capture->buffer, [](const FrameBuffer& b) { return b.frames.size() >= 3; }));
        **slot_.lock() = std::move(*capture);
        stop_frame_capture(slot_);
        EXPECT_FALSE(**slot_.lock());
    }
    const auto l = log();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_TRUE(
        l[0].starts_with("--process_id 777 --output_stdout --no_console_stats --session_name OrvaneOverlay_4242_"));
    EXPECT_TRUE(
        l[0].ends_with(" --timed 300 --terminate_after_timed --terminate_on_proc_exit --track_app_timing "
                       "--track_pc_latency"));
    EXPECT_TRUE(l[1].starts_with("--session_name OrvaneOverlay_4242_"));
    EXPECT_TRUE(l[1].ends_with(" --terminate_existing_session"));
    EXPECT_TRUE(l[2].ends_with("--terminate_on_proc_exit --no_track_display --no_track_gpu --no_track_input"));
}

TEST_F(CaptureProcess, TheReaderEndsAtTheEndOfOutputAndAtAnOverlongLine) {
    setting("FAKE_CAPTURE_ROWS", "4");
    auto ended = start_frame_capture(services_, verified(), 5, false);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(wait_for(ended->buffer, [](const FrameBuffer& b) { return b.stream_ended; }));
    EXPECT_EQ((*ended->buffer->lock())->frames.size(), 4u);
    terminate_capture_session(*ended);

    setting("FAKE_CAPTURE_ROWS", std::nullopt);
    setting("FAKE_CAPTURE_OVERLONG", "1");
    auto overlong = start_frame_capture(services_, verified(), 5, false);
    ASSERT_TRUE(overlong);
    ASSERT_TRUE(wait_for(overlong->buffer, [](const FrameBuffer& b) { return b.stream_ended; }));
    // The tool writes rows without end: the reader stopped at the long line and took nothing after it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ((*overlong->buffer->lock())->frames.size(), 1u);
    terminate_capture_session(*overlong);
}

TEST_F(CaptureProcess, WhatDoesNotEndIsKilledAfterTheBounds) {
    setting("FAKE_CAPTURE_IGNORE_STOP", "1");
    setting("FAKE_CAPTURE_STOPPER_HANGS", "1");
    auto capture = start_frame_capture(services_, verified(), 5, false);
    ASSERT_TRUE(capture);
    const auto start = std::chrono::steady_clock::now();
    terminate_capture_session(*capture);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 500ms);  // both bounds ran out
    EXPECT_LT(took, 30s);    // and nothing waited past them without end
    EXPECT_TRUE(capture->child->try_wait().value_or(std::nullopt).has_value());
}

TEST_F(CaptureProcess, AtTheProgramsBoundsTheSessionIsAskedToEndFirst) {
    setting("FAKE_CAPTURE_IGNORE_STOP", "1");
    auto capture = start_frame_capture(make(CaptureTiming{}), verified(), 5, false);
    ASSERT_TRUE(capture);
    // The tool has logged its start once its header arrives.
    ASSERT_TRUE(wait_for(capture->buffer, [](const FrameBuffer& b) { return b.header_valid; }));
    const auto start = std::chrono::steady_clock::now();
    terminate_capture_session(*capture);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);  // the capture had its half second
    const auto l = log();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(l[1].ends_with("--terminate_existing_session"));
    EXPECT_TRUE(fs::exists(dir_ / ("stop-" + capture->session_name)));
}

TEST_F(CaptureProcess, AStopWaitsForAConcurrentStop) {
    setting("FAKE_CAPTURE_IGNORE_STOP", "1");
    auto capture = start_frame_capture(services_, verified(), 5, false);
    ASSERT_TRUE(capture);
    const auto pid = static_cast<pid_t>(capture->child->pid());
    **slot_.lock() = std::move(*capture);
    std::thread first([this] { stop_frame_capture(slot_); });
    std::this_thread::sleep_for(50ms);
    stop_frame_capture(slot_);  // waits for the first one; the slot is empty when it gets it
    // The first stop has ended and reaped the process by the time the second returns.
    EXPECT_NE(::kill(pid, 0), 0);
    first.join();
    EXPECT_FALSE(**slot_.lock());
    EXPECT_EQ(log().size(), 2u);  // one capture, one termination request
}

TEST_F(CaptureProcess, AFileSwappedAfterTheCheckNeverRuns) {
    auto tool = verified();
    const fs::path swapped = dir_ / "presentmon" / "swapped";
    { std::ofstream(swapped) << "#!/bin/sh\ntouch " << (dir_ / "swapped-ran").string() << "\n"; }
    fs::permissions(swapped, fs::perms::owner_all);
    fs::rename(swapped, tool_);
    setting("FAKE_CAPTURE_ROWS", "2");
    auto capture = start_frame_capture(services_, tool, 5, false);
    ASSERT_TRUE(capture) << capture.error();
    ASSERT_TRUE(wait_for(capture->buffer, [](const FrameBuffer& b) { return b.stream_ended; }));
    terminate_capture_session(*capture);
    EXPECT_FALSE(fs::exists(dir_ / "swapped-ran"));
    EXPECT_EQ((*capture->buffer->lock())->frames.size(), 2u);  // the checked program ran
}

}  // namespace
}  // namespace od::hardware
