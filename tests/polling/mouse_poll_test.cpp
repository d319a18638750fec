// The mouse report-rate measurement on scripted sources and a fake clock, and the evdev reader
// over a FIFO of input events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/fake/clock_fake.h"
#include "platform/fake/raw_mouse_fake.h"
#include "polling/mouse_poll.h"

namespace od::polling {
namespace {

using namespace std::chrono_literals;

// Gives a test one MousePolling on a fake clock and fake mice. The member order matters: polling
// comes last, so it is built from the finished clock, mice and timing, and is destroyed before
// them.
struct Harness {
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    platform::FakeRawMouse mice;
    // With no idle period set, the tests call check_idle themselves and decide when the idle limit
    // is looked at.
    MouseTiming timing = [] {
        MouseTiming t;
        t.idle_period = std::nullopt;
        return t;
    }();
    std::unique_ptr<MousePolling> polling;
    Harness() { make(); }
    // A test that changes timing calls this again to get a MousePolling built with the new values.
    void make() { polling = std::make_unique<MousePolling>(timing, mice.factory(), clock); }
    // The clock moves before the report is sent, so "after" is the gap since the previous event of
    // any device. A failed ASSERT here leaves this helper, not the calling test.
    void move(std::uint64_t device, std::chrono::nanoseconds after, bool moved = true) {
        clock->advance(after);
        ASSERT_TRUE(mice.latest()->emit({device, moved}));
    }
};

bool same(const MousePollReading& a, const MousePollReading& b) {
    return a.moving_ms == b.moving_ms && a.intervals == b.intervals && a.devices == b.devices;
}

TEST(MousePoll, CountsIntervalsUpToFortyMilliseconds) {
    Harness h;
    EXPECT_EQ(h.polling->read().error(), "No measurement running");
    EXPECT_TRUE(h.polling->stop());
    ASSERT_TRUE(h.polling->start());
    EXPECT_TRUE(same(*h.polling->read(), {0, 0, 0}));

    h.move(7, 0ms);
    EXPECT_TRUE(same(*h.polling->read(), {0, 0, 1}));  // the first report counts no interval
    h.move(7, 1ms);
    EXPECT_TRUE(same(*h.polling->read(), {1, 1, 1}));
    h.move(7, 40ms);  // inclusive
    EXPECT_TRUE(same(*h.polling->read(), {41, 2, 1}));
    h.move(7, 41ms);  // a pause: not counted, but the next interval starts here
    h.move(7, 2ms);
    EXPECT_TRUE(same(*h.polling->read(), {43, 3, 1}));
    // A report without movement neither counts nor becomes a starting point: this 1 ms and the
    // next make a single 2 ms interval, taking the sum from 43 to 45 and the count from 3 to 4.
    h.move(7, 1ms, false);  // buttons or wheel only
    h.move(7, 1ms);
    EXPECT_TRUE(same(*h.polling->read(), {45, 4, 1}));
}

TEST(MousePoll, ReadsTheBusiestOfTwoMice) {
    Harness h;
    ASSERT_TRUE(h.polling->start());
    h.move(1, 0ms);
    h.move(2, 0ms);
    // Device 2 gets three intervals of 2 ms, so 6 ms. Device 1 then reports at 7 ms, one interval
    // of 7 ms. The reading is that of the device with more intervals, not the longer time or a
    // sum, while the device count covers both.
    for (int i = 0; i < 3; ++i) h.move(2, 2ms);
    h.move(1, 1ms);
    EXPECT_TRUE(same(*h.polling->read(), {6, 3, 2}));
}

TEST(MousePoll, RestartStopsTheFirstMeasurement) {
    Harness h;
    ASSERT_TRUE(h.polling->start());
    // Kept before the second start, because latest() then names the new source.
    auto first = h.mice.latest();
    const auto first_number = h.polling->running_number();
    h.move(1, 0ms);
    h.move(1, 1ms);
    ASSERT_TRUE(h.polling->start());
    EXPECT_TRUE(first->stop_asked());
    EXPECT_TRUE(first->wait_until_ended(1s));
    EXPECT_NE(h.polling->running_number(), first_number);
    EXPECT_TRUE(same(*h.polling->read(), {0, 0, 0}));
    EXPECT_TRUE(h.polling->stop());
    EXPECT_TRUE(h.mice.latest()->wait_until_ended(1s));
    EXPECT_EQ(h.polling->read().error(), "No measurement running");
}

TEST(MousePoll, IdleWatchdog) {
    Harness h;
    ASSERT_TRUE(h.polling->start());
    auto number = *h.polling->running_number();
    // Read every 10 s: it keeps running.
    for (int i = 0; i < 5; ++i) {
        // Five rounds of 10 s make 50 s, far past the 15 s limit, so the measurement survives
        // because each read starts the idle time afresh.
        h.clock->advance(10s);
        EXPECT_TRUE(h.polling->check_idle(number));
        ASSERT_TRUE(h.polling->read());
    }
    h.clock->advance(15s);
    EXPECT_TRUE(h.polling->check_idle(number));  // exactly 15 s is not yet over
    // Now 17 s since the last read. The failed check also ends the measurement, as the next lines
    // confirm.
    h.clock->advance(2s);
    EXPECT_FALSE(h.polling->check_idle(number));
    EXPECT_TRUE(h.mice.latest()->wait_until_ended(1s));
    EXPECT_EQ(h.polling->read().error(), "No measurement running");

    // A watchdog of a replaced measurement leaves the new one alone.
    ASSERT_TRUE(h.polling->start());
    // The new measurement is itself unread for longer than the limit here, so the read below would
    // fail if the old number could end it.
    h.clock->advance(20s);
    EXPECT_FALSE(h.polling->check_idle(number));
    EXPECT_TRUE(h.polling->read());
}

TEST(MousePoll, WatchdogThreadEndsAnUnreadMeasurement) {
    Harness h;
    h.timing.idle_limit = 300ms;
    h.timing.idle_period = 50ms;
    // Built on the default clock, because the fake one moves when a test advances it and nobody
    // does so here. The watchdog looks every 50 ms and ends the unread measurement after 300 ms.
    h.polling = std::make_unique<MousePolling>(h.timing, h.mice.factory(), platform::default_clock());
    ASSERT_TRUE(h.polling->start());
    EXPECT_TRUE(h.mice.latest()->wait_until_ended(5s));
    EXPECT_EQ(h.polling->read().error(), "No measurement running");
}

TEST(MousePoll, StartFailures) {
    Harness h;
    h.mice.next_error = "Windows refused raw mouse input (5)";
    EXPECT_EQ(h.polling->start().error(), "Windows refused raw mouse input (5)");
    EXPECT_EQ(h.polling->read().error(), "No measurement running");

    // A window that starts after the wait hears the stop and ends instead of living on.
    h.mice.next_error.reset();
    // The fake source holds back its start answer until release_start(), so start() runs into its
    // 100 ms wait.
    h.mice.next_hold = true;
    h.timing.start_wait = 100ms;
    h.make();
    EXPECT_EQ(h.polling->start().error(), "The input window did not start");
    auto late = h.mice.latest();
    EXPECT_TRUE(late->stop_asked());
    late->release_start();
    EXPECT_TRUE(late->wait_until_ended(2s));
    EXPECT_FALSE(late->running());
}

// ---- The evdev reader ----------------------------------------------------------------------

void write_event(int fd, unsigned short type, unsigned short code, int value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    ASSERT_EQ(::write(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
}

TEST(MousePollEvdev, FramesWithMovementAreReports) {
    char pattern[] = "/tmp/od-evdev-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    const auto fifo = folder / "event3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto source = platform::evdev_raw_mouse_factory(folder, false)();
    std::promise<std::expected<void, std::string>> started;
    std::mutex mutex;
    std::vector<platform::RawMouseReport> reports;
    // run() keeps reading until stop(), so it needs a thread of its own. The start answer goes
    // through a promise, which can be set once: a second answer would throw in this thread.
    std::thread runner([&] {
        source->run([&](std::expected<void, std::string> answer) { started.set_value(answer); },
                    [&](const platform::RawMouseReport& r) {
                        std::lock_guard lock(mutex);
                        reports.push_back(r);
                    });
    });
    const int writer = ::open(fifo.c_str(), O_WRONLY);  // waits until the reader has opened it
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(started.get_future().get());
    write_event(writer, EV_REL, REL_X, 3);
    write_event(writer, EV_SYN, SYN_REPORT, 0);
    write_event(writer, EV_KEY, BTN_LEFT, 1);
    write_event(writer, EV_SYN, SYN_REPORT, 0);
    write_event(writer, EV_REL, REL_WHEEL, 1);
    // A relative event with the value 0 is no movement, so this frame of wheel and zero Y has to
    // come out as moved == false.
    write_event(writer, EV_REL, REL_Y, 0);
    write_event(writer, EV_SYN, SYN_REPORT, 0);
    write_event(writer, EV_REL, REL_Y, -2);
    write_event(writer, EV_SYN, SYN_REPORT, 0);
    // Waits up to 200 times 10 ms, about 2 s, for the four reports. The inner scope gives the
    // mutex back before the sleep, or the reader could not add reports meanwhile.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mutex);
            if (reports.size() >= 4) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The reader is stopped and joined while the writer is still open, so it ends through stop()
    // and not through the end of the FIFO. After the join, reports can be read without the mutex.
    source->stop();
    runner.join();
    ::close(writer);
    std::filesystem::remove_all(folder);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_TRUE(reports[0].moved);
    EXPECT_FALSE(reports[1].moved);
    EXPECT_FALSE(reports[2].moved);
    EXPECT_TRUE(reports[3].moved);
    // The node is called event3 yet the device is 0, so the number does not come from the file
    // name.
    EXPECT_EQ(reports[0].device, 0u);
}

TEST(MousePollEvdev, UnreadableNodesFailTheStart) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every node";
    char pattern[] = "/tmp/od-evdev-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    { std::ofstream(folder / "event0") << ""; }
    std::filesystem::permissions(folder / "event0", std::filesystem::perms::none);
    auto source = platform::evdev_raw_mouse_factory(folder)();
    std::optional<std::expected<void, std::string>> answer;
    // A failed start makes run() return by itself, so no thread is needed and the answer is there
    // afterwards. Mode 000 makes opening the node fail with "Permission denied".
    source->run([&](std::expected<void, std::string> a) { answer = a; }, [](const platform::RawMouseReport&) {});
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), "Mouse input cannot be read on this system: Permission denied");
}

}  // namespace
}  // namespace od::polling
