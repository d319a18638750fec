// The supervisor with real children: the fake sidecar (tests/hardware/fake_sidecar.cpp) in its
// several behaviours and the real kelvix, started through this system's process runner from a
// resource folder of the test's own. The watch loop runs on the real clock with its times scaled
// down (a tick of 10 ms instead of 500 ms, a "second" of 2 ms for the back-off), so silence,
// restarts and giving up happen within a second or two. Each test ends the supervisor and joins
// its thread before it looks at what happened.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "hardware/kelvix.h"
#include "sidecar_folder.h"

namespace od::hardware {
namespace {

using namespace std::chrono_literals;
using test::SidecarFolder;
using test::wait_until;

SidecarTiming quick_timing() {
    SidecarTiming t;
    t.tick = 10ms;
    t.silence_limit = 300ms;
    t.first_record_limit = 600ms;
    t.second = 2ms;
    t.short_run = 120ms;
    return t;
}

// For tests that must see no silence: a machine busy with other tests may start a child slowly.
SidecarTiming patient_timing() {
    SidecarTiming t = quick_timing();
    t.silence_limit = 20s;
    t.first_record_limit = 45s;
    return t;
}

// For tests that must see every run as short, however slowly children start.
SidecarTiming all_runs_short() {
    SidecarTiming t = quick_timing();
    t.short_run = 60s;
    return t;
}

class RealChildren : public ::testing::Test {
protected:
    std::shared_ptr<SidecarSupervisor> make(SidecarTiming timing = quick_timing()) {
        SidecarEnvironment env = default_sidecar_environment();
        env.store = store;
        // The fake sidecar is not the kelvix this build recorded; its folder's rule still applies.
        env.sidecar_rule.needs_digest = false;
        env.timing = timing;
        supervisor = std::make_shared<SidecarSupervisor>(std::move(env));
        return supervisor;
    }
    // Runs the supervisor on a thread of the test's own, so that the test can wait for its end.
    void run(const SidecarFolder& folder) {
        thread = std::thread([s = supervisor, root = folder.root()] { s->run(root); });
    }
    void stop_and_join() {
        supervisor->stop();
        if (thread.joinable()) thread.join();
    }
    void TearDown() override {
        if (supervisor) stop_and_join();
    }
    std::size_t count(const std::string& message) const {
        const auto r = logs.records();
        return static_cast<std::size_t>(
            std::count_if(r.begin(), r.end(), [&](const log::Record& x) { return x.message == message; }));
    }
    std::size_t count_starting(const std::string& prefix) const {
        const auto r = logs.records();
        return static_cast<std::size_t>(
            std::count_if(r.begin(), r.end(), [&](const log::Record& x) { return x.message.rfind(prefix, 0) == 0; }));
    }

    log::CaptureSink logs;
    std::shared_ptr<SensorStore> store = std::make_shared<SensorStore>(platform::default_clock());
    std::shared_ptr<SidecarSupervisor> supervisor;
    std::thread thread;
};

const std::string kSilent = "[kelvix] sidecar alive but silent — killing for respawn";

TEST_F(RealChildren, RecordsReachTheStoreAndStopEndsTheChildForGood) {
    SidecarFolder folder(test::fake_sidecar_program());
    folder.set_mode("stream");
    make(patient_timing());
    run(folder);

    ASSERT_TRUE(wait_until([&] { return store->status().streaming; })) << "no record arrived";
    const SensorServiceStatus status = store->status();
    EXPECT_EQ(status.ring0, "fake ring0");
    EXPECT_TRUE(status.ring0_active);
    EXPECT_FALSE(status.nvml_active);
    EXPECT_TRUE(status.elevated);
    const auto readings = store->latest();
    ASSERT_TRUE(readings);
    EXPECT_EQ(readings->package_temp_c, 42.5f);
    EXPECT_EQ(readings->core_temps_c, (std::vector<float>{40.0f, 41.5f}));
    EXPECT_EQ(readings->gpu_fan_rpm, 1200u);
    EXPECT_EQ(readings->board_fans_rpm.at("CPU"), 900u);

    const auto pid = supervisor->child_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(test::process_alive(*pid));
    EXPECT_EQ(folder.arguments(), (std::vector<std::string>{"--json --interval 1500"}));

    stop_and_join();
    EXPECT_FALSE(test::process_alive(*pid));
    EXPECT_EQ(count("[kelvix] stopping sidecar (pid " + std::to_string(*pid) + ")"), 1u);
    // The supervisor has ended without a restart.
    EXPECT_EQ(folder.launches().size(), 1u);
    EXPECT_EQ(count_starting("[kelvix] restarting"), 0u);
    EXPECT_EQ(store->respawns(), 0u);
}

TEST_F(RealChildren, ASilentChildIsKilledAndStartedAgain) {
    SidecarFolder folder(test::fake_sidecar_program());
    folder.set_mode("records 1");
    make();
    run(folder);

    ASSERT_TRUE(wait_until([&] { return folder.launches().size() >= 2; })) << "not restarted";
    const std::uint32_t first = folder.launches().front();
    stop_and_join();
    EXPECT_GE(count(kSilent), 1u);
    EXPECT_FALSE(test::process_alive(first));
    for (auto pid : folder.launches()) EXPECT_FALSE(test::process_alive(pid)) << pid;
    EXPECT_GE(store->respawns(), 1u);
}

TEST_F(RealChildren, AChildThatNeverWritesIsKilledAfterTheFirstRecordLimit) {
    SidecarFolder folder(test::fake_sidecar_program());
    folder.set_mode("sleep");
    make();
    run(folder);
    ASSERT_TRUE(wait_until([&] { return count(kSilent) >= 1; }));
    const std::uint32_t first = folder.launches().front();
    stop_and_join();
    EXPECT_FALSE(test::process_alive(first));
    EXPECT_FALSE(store->age());
}

TEST_F(RealChildren, AChildThatDiesAtOnceIsRetriedWithBackOffAndThenGivenUp) {
    SidecarFolder folder(test::fake_sidecar_program());
    folder.set_mode("exit");
    make(all_runs_short());
    run(folder);
    thread.join();  // ends by itself

    EXPECT_EQ(folder.launches().size(), 11u);
    for (std::uint32_t attempt = 1; attempt <= 10; ++attempt) {
        const std::uint32_t wait = 1u << std::min<std::uint32_t>(attempt, 4);
        EXPECT_EQ(count("[kelvix] restarting sidecar in " + std::to_string(wait) + "s (attempt " +
                        std::to_string(attempt) + "/10)"),
                  1u)
            << attempt;
    }
    EXPECT_EQ(count("[kelvix] giving up after 10 consecutive failures — deep sensors will read N/A for this session"),
              1u);
    EXPECT_EQ(count("[kelvix] sidecar exited (stream closed)"), 11u);
    EXPECT_EQ(store->respawns(), 10u);
    EXPECT_FALSE(supervisor->child_pid());
}

TEST_F(RealChildren, AChildWritingOnlyJunkIsSilentAndItsFaultIsLoggedOnce) {
    SidecarFolder folder(test::fake_sidecar_program());
    folder.set_mode("junk");
    make();
    run(folder);
    ASSERT_TRUE(wait_until([&] { return folder.launches().size() >= 2; }));
    stop_and_join();
    EXPECT_GE(count(kSilent), 1u);
    EXPECT_EQ(count_starting("[kelvix] snapshot parse failed (logged once): "), 1u);
    EXPECT_FALSE(store->age());
}

TEST_F(RealChildren, StartEndsOnlyOrphanedLeftoversAndStopOnlyItsOwnChild) {
    SidecarFolder ours(test::fake_sidecar_program());
    SidecarFolder other(test::fake_sidecar_program());
    ours.set_mode("sleep");
    other.set_mode("sleep");
    // As an earlier run of the program that ended without its sidecar would have left it (started
    // in the other folder, so that ours counts only the supervisor's launches).
    const auto leftover = test::start_orphan(ours.program(), other.root());
    ASSERT_TRUE(leftover);
    if (test::parent_of(*leftover) != 1u) {
        test::end_orphan(*leftover, ours.program());
        GTEST_SKIP() << "orphans are adopted by a subreaper here, whose children count as having a parent";
    }
    // The same file started by hand (its parent, the test, runs), and another file's leftover.
    auto runner = platform::make_process_runner({std::nullopt, {ours.root(), other.root()}});
    platform::ProcessRequest request;
    request.program = platform::ProgramPath{ours.program()};
    request.working_dir = other.root();
    auto by_hand = runner->spawn_piped(request);
    ASSERT_TRUE(by_hand) << by_hand.error().text();
    const auto unrelated = test::start_orphan(other.program(), other.root());
    ASSERT_TRUE(unrelated);

    make(patient_timing());
    run(ours);
    ASSERT_TRUE(wait_until([&] { return !ours.launches().empty() && supervisor->child_pid().has_value(); }));
    const std::uint32_t supervised = *supervisor->child_pid();
    EXPECT_EQ(ours.launches(), (std::vector<std::uint32_t>{supervised}));
    EXPECT_FALSE(test::process_alive(*leftover));
    EXPECT_EQ(count("[kelvix] ended a leftover sidecar (pid " + std::to_string(*leftover) + ")"), 1u);
    stop_and_join();

    EXPECT_FALSE(test::process_alive(supervised));
    EXPECT_FALSE((*by_hand)->try_wait().value_or(std::nullopt).has_value()) << "a kelvix started by hand was ended";
    EXPECT_TRUE(test::process_alive(*unrelated)) << "another file's process was ended";
    test::end_orphan(*unrelated, other.program());
    (void)(*by_hand)->kill();
    (void)(*by_hand)->wait();
}

TEST_F(RealChildren, TheRealSidecarStreams) {
    SidecarFolder folder(test::real_sidecar_program(), std::filesystem::path("resources") / "kelvix" / "kelvix");
    make(SidecarTiming{});  // kelvix writes its first record at once and then every 1.5 s
    run(folder);

    ASSERT_TRUE(wait_until([&] { return store->status().streaming; }, 30s)) << "no record from kelvix";
    const SensorServiceStatus status = store->status();
    EXPECT_FALSE(status.ring0.empty());
    EXPECT_EQ(count_starting("[kelvix] snapshot parse failed"), 0u);
    // Records keep coming: the stored one's age drops again when the next replaces it.
    auto last = store->age();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto age = store->age();
            const bool replaced = age && last && *age < *last;
            last = age;
            return replaced;
        },
        30s));

    const auto pid = supervisor->child_pid();
    ASSERT_TRUE(pid);
    stop_and_join();
    EXPECT_FALSE(test::process_alive(*pid));
}

}  // namespace
}  // namespace od::hardware
