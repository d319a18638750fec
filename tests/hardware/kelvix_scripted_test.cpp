// The supervisor's loop on a fake clock and scripted children: each test runs the supervisor on
// its own thread to the end, with the clock's sleep hook standing in for the passing of time
// (records arriving, stop() at exit), so every tick and back-off is counted exactly.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <random>

#include "base/log.h"
#include "base/text.h"
#include "hardware/kelvix.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/process_list_fake.h"

namespace od::hardware {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using std::chrono::nanoseconds;

// Plays a fixed list of lines as a child's output. Running out of lines is the end of the stream,
// and later calls keep answering nullopt.
class LinesReader final : public platform::LineReader {
public:
    explicit LinesReader(std::vector<std::string> lines) : lines_(lines.begin(), lines.end()) {}
    std::optional<std::string> read_line() override {
        if (lines_.empty()) return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

private:
    std::deque<std::string> lines_;
};

// A child that does not end by itself, so a run with it lasts until the supervisor ends it for
// silence or on stop().
platform::FakeAnswer running_child() {
    platform::FakeAnswer a;
    a.keeps_running = true;
    return a;
}

// Builds a supervisor whose clock, processes and runner are all fakes shared with the test. run()
// is called directly and blocks, so each test needs a way out of it: a sleep hook or launch effect
// that calls stop(), no sidecar to start, or enough failures to give up.
class ScriptedSupervisor : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root = std::filesystem::temp_directory_path() / ("od-kelvix-scripted-" + std::to_string(rd()));
        std::filesystem::create_directories(root);
        exe = root / std::string(sidecar_file_name());
        // The digest test records the size and hash of this same text as the genuine program.
        std::ofstream(exe) << "not really a program";

        SidecarEnvironment env;
        env.clock = clock;
        env.store = store;
        env.processes = processes;
        // Each request for a runner is noted, and the same fake is handed out, so the launches of
        // a whole run collect in one list of invocations.
        env.runner_for = [this](const std::filesystem::path& folder) {
            runner_folders.push_back(folder);
            return std::shared_ptr<platform::ProcessRunner>(runner);
        };
        // The environment is moved away, but the fixture keeps its own shared pointers and can
        // still inspect and script the fakes.
        supervisor = std::make_shared<SidecarSupervisor>(std::move(env));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // The kelvix log's messages, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            // Other parts may log too, so lines under another target are left out before the exact
            // comparison.
            if (r.target == kelvix_log_target) out.push_back(r.message);
        }
        return out;
    }
    // Every sleep that was not a watch-loop tick.
    std::vector<nanoseconds> backoffs() const {
        std::vector<nanoseconds> out;
        for (auto d : clock->sleeps()) {
            // The watch loop sleeps 500 ms at a time and back-offs are whole seconds from 2 to 16,
            // so the length alone tells them apart. A back-off of 500 ms would be miscounted as a
            // tick.
            if (d != 500ms) out.push_back(d);
        }
        return out;
    }
    std::size_t ticks() const { return clock->sleeps().size() - backoffs().size(); }
    // The tests expect the fake runner to give the child pid 4000.
    std::string started() const { return "[kelvix] sidecar started (pid 4000): " + exe.string(); }

    // Members are destroyed in reverse order, so the fixture lets go of the supervisor first and
    // the log capture goes last.
    log::CaptureSink logs;
    std::filesystem::path root;
    std::filesystem::path exe;
    // Must stay above store, whose initializer copies this pointer; members are initialized in the
    // order of declaration.
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    std::shared_ptr<SensorStore> store = std::make_shared<SensorStore>(clock);
    std::shared_ptr<platform::FakeProcessRunner> runner = std::make_shared<platform::FakeProcessRunner>();
    std::shared_ptr<platform::FakeProcessList> processes = std::make_shared<platform::FakeProcessList>();
    std::vector<std::filesystem::path> runner_folders;
    std::shared_ptr<SidecarSupervisor> supervisor;
};

const std::string kSilent = "[kelvix] sidecar alive but silent — killing for respawn";
// Also logged after the supervisor ended the child itself, so it follows both the silence line and
// the stopping line.
const std::string kExited = "[kelvix] sidecar exited (stream closed)";

TEST_F(ScriptedSupervisor, NoSidecarAnywhereWarnsOnceAndStartsNothing) {
    // SetUp put a sidecar there, so it has to be taken away first.
    std::filesystem::remove(exe);
    supervisor->run(root);
    EXPECT_EQ(messages(), (std::vector<std::string>{"[kelvix] kelvix.exe not found under " + root.string() +
                                                    " — deep sensors unavailable"}));
    // Counts records of every target, so a second warning under another name would fail as well.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, log::Level::warn);
    EXPECT_TRUE(runner->invocations().empty());
    // The search comes before the runner: with nothing to start, no runner is asked for.
    EXPECT_TRUE(runner_folders.empty());
}

TEST_F(ScriptedSupervisor, OnlyTheRecordedSidecarInAProtectedFolderIsStarted) {
    const std::string genuine = "not really a program";
    // The hash is taken from the text itself, so the expected digest cannot drift from the bytes
    // written below.
    const auto sum = platform::file_sha256(genuine);
    ASSERT_TRUE(sum);
    const platform::FileDigest recorded{
        genuine.size(), text::hex_lower(std::string_view(reinterpret_cast<const char*>(sum->data()), sum->size()))};
    // The planted program differs from the genuine one in its first letter only. Both are 20 bytes
    // long, so a check of the size would pass it and the hash has to catch it.
    struct Case {
        const char* what;
        std::string bytes;
        std::filesystem::perms folder_mode;
        std::optional<platform::FileDigest> digest;
        std::string not_started;  // empty: started
    };
    // Write permission for everyone on the folder means another user could swap the file, whatever
    // its digest says. The closed mode is 0755: others may read and enter, the owner alone may
    // write.
    const auto open = std::filesystem::perms::all;
    const auto closed = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec;
    const std::string advice(platform::kProtectedFolderAdvice);
    const std::vector<Case> cases = {
        {"the recorded sidecar", genuine, closed, recorded, ""},
        {"a planted sidecar of the same size", "Not really a program", closed, recorded,
         "The sensor program " + exe.string() + " is not the one this build ships, so it is not started. " + advice},
        {"nothing recorded", genuine, closed, std::nullopt,
         "The sensor program " + exe.string() + " is not the one this build ships, so it is not started. " + advice},
        {"a folder anyone may change", genuine, open, recorded, platform::unprotected_folder_text(root)},
    };
    for (const auto& c : cases) {
        // A new store for each case keeps the refusal text of one case from showing up in the
        // next.
        auto fresh_store = std::make_shared<SensorStore>(clock);
        SidecarEnvironment env;
        env.clock = clock;
        env.store = fresh_store;
        env.processes = processes;
        env.runner_for = [this](const std::filesystem::path&) {
            return std::shared_ptr<platform::ProcessRunner>(runner);
        };
        env.sidecar_rule = platform::FileRule{true, true, c.digest};
        auto checked = std::make_shared<SidecarSupervisor>(std::move(env));
        std::ofstream(exe, std::ios::binary | std::ios::trunc) << c.bytes;
        std::filesystem::permissions(root, c.folder_mode);
        // The runner is shared by the cases, so its list is emptied before each of them.
        runner->clear_invocations();
        // A launch that is allowed fails at once. That leads to a back-off, whose sleep calls
        // stop(), so even the accepted case ends after one attempt.
        runner->otherwise(platform::FakeAnswer::failure(platform::ProcessErrorKind::start_failed, "refused", 5));
        // The hook refers to this turn's supervisor and must be set again on every turn before
        // run().
        clock->on_sleep([&](nanoseconds) { checked->stop(); });
        checked->run(root);
        std::filesystem::permissions(root, closed);
        EXPECT_EQ(fresh_store->status().not_started, c.not_started) << c.what;
        if (c.not_started.empty()) {
            // An assertion that ends the test, since the next check reads the first invocation.
            ASSERT_FALSE(runner->invocations().empty()) << c.what;
            // The file that was checked is the one started (Linux: through its descriptor).
            EXPECT_TRUE(runner->invocations()[0].request.open_program_file.has_value()) << c.what;
        } else {
            EXPECT_TRUE(runner->invocations().empty()) << c.what;
        }
    }
}

TEST_F(ScriptedSupervisor, LaunchFailuresBackOffAndGiveUpAfterTheEleventh) {
    // Answers every launch and no sleep hook is set, so giving up is what makes run() return.
    runner->otherwise(
        platform::FakeAnswer::failure(platform::ProcessErrorKind::start_failed, "Access is denied. (os error 5)", 5));
    supervisor->run(root);

    const std::string failed =
        "[kelvix] sidecar failed to launch (" + exe.string() + "): Access is denied. (os error 5)";
    std::vector<std::string> expected;
    const int waits[] = {2, 4, 8, 16, 16, 16, 16, 16, 16, 16};
    for (int attempt = 1; attempt <= 10; ++attempt) {
        expected.push_back(failed);
        expected.push_back("[kelvix] restarting sidecar in " + std::to_string(waits[attempt - 1]) + "s (attempt " +
                           std::to_string(attempt) + "/10)");
    }
    // The eleventh failure is logged like the others but is followed by the final error instead of
    // a restart line.
    expected.push_back(failed);
    expected.push_back(
        "[kelvix] giving up after 10 consecutive failures — deep sensors will read N/A for this session");
    EXPECT_EQ(messages(), expected);
    EXPECT_EQ(logs.records().back().level, log::Level::error);

    EXPECT_EQ(backoffs(), (std::vector<nanoseconds>{2s, 4s, 8s, 16s, 16s, 16s, 16s, 16s, 16s, 16s}));
    // No child ever came up, so the watch loop was not entered.
    EXPECT_EQ(ticks(), 0u);
    // Ten restarts after the first launch make eleven launches; giving up does not add to the
    // count.
    EXPECT_EQ(store->respawns(), 10u);

    const auto calls = runner->invocations();
    ASSERT_EQ(calls.size(), 11u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.kind, platform::Invocation::Kind::piped);
        EXPECT_EQ(call.request.program, platform::Program(platform::ProgramPath{exe}));
        EXPECT_EQ(call.request.args, (std::vector<std::string>{"--json", "--interval", "1500"}));
        EXPECT_EQ(call.request.working_dir, root);
        EXPECT_EQ(call.request.out, platform::Output::capture);
        EXPECT_EQ(call.request.err, platform::Output::discard);
    }
    // One entry for eleven launches: the runner is obtained once and kept across restarts.
    EXPECT_EQ(runner_folders, (std::vector<std::filesystem::path>{root}));
}

TEST_F(ScriptedSupervisor, ASidecarThatNeverWritesIsEndedAtTheFirstTickAfterFortyFiveSeconds) {
    runner->on(platform::program_is("kelvix"), running_child());
    clock->on_sleep([&](nanoseconds d) {
        if (d != 500ms) supervisor->stop();  // at exit, during the first back-off
    });
    supervisor->run(root);

    // No record arrives, so the limit counted from the launch applies: tick 90 is at 45.0 s, tick
    // 91 at 45.5 s.
    EXPECT_EQ(ticks(), 91u);  // 45.5 s: 45.0 s is not yet too long
    EXPECT_EQ(messages(), (std::vector<std::string>{started(), kSilent, kExited,
                                                    "[kelvix] restarting sidecar in 2s (attempt 1/10)"}));
    // Stopped while waiting: nothing held in the slot, no new launch, and no process ended but
    // the leftovers before the first start.
    EXPECT_EQ(backoffs(), (std::vector<nanoseconds>{2s}));
    EXPECT_EQ(runner->invocations().size(), 1u);
    ASSERT_EQ(processes->end_requests().size(), 1u);
    // Leftovers are asked for by the full path of the program, and the request is made even when
    // no such process is running.
    EXPECT_EQ(processes->end_requests()[0].image, exe);
    EXPECT_EQ(processes->end_requests()[0].exit_code, 1u);
    // The restart is counted although stop() came during the wait and nothing was launched again,
    // so the count is raised before the wait, not at the launch.
    EXPECT_EQ(store->respawns(), 1u);
}

TEST_F(ScriptedSupervisor, ARecordExactlyTwentySecondsOldIsNotYetSilence) {
    runner->on(platform::program_is("kelvix"), running_child());
    std::size_t tick = 0;
    clock->on_sleep([&](nanoseconds d) {
        if (d != 500ms) return supervisor->stop();
        // One record at 1.0 s switches the rule from time since launch to age of the record. With
        // no further record the run ends long before the 45 s limit.
        if (++tick == 2) store->store(SensorSnapshot{});
    });
    supervisor->run(root);

    // The record arrived at tick 2; at tick 42 it is 20.0 s old, at tick 43 20.5 s.
    EXPECT_EQ(ticks(), 43u);
    EXPECT_EQ(messages()[1], kSilent);
    // Each run starts with an empty store.
    EXPECT_FALSE(store->age());
}

TEST_F(ScriptedSupervisor, ARunOfAMinuteOrMoreStartsTheCountAgain) {
    // The first three launches fail and use up this answer; the fourth gets the running child
    // below.
    runner->on(platform::program_is("kelvix"),
               platform::FakeAnswer::failure(platform::ProcessErrorKind::not_available, "gone"), 3);
    runner->on(platform::program_is("kelvix"), running_child());
    std::size_t tick = 0;
    clock->on_sleep([&](nanoseconds d) {
        if (d == 500ms) {
            // Records stop at tick 130. Tick 170 finds the last one 20.0 s old, tick 171 finds it
            // 20.5 s old, which ends the run.
            if (++tick <= 130) store->store(SensorSnapshot{});  // 65 s of records, then silence
        } else if (tick > 0) {
            // The three back-offs before the first tick follow failed launches and must pass. The
            // first one after a real run ends the test.
            supervisor->stop();
        }
    });
    supervisor->run(root);

    EXPECT_EQ(ticks(), 171u);
    // The run lasted 85.5 s, so the count of 3 is dropped and the wait is 2 s again instead of 16
    // s.
    EXPECT_EQ(backoffs(), (std::vector<nanoseconds>{2s, 4s, 8s, 2s}));
    const auto m = messages();
    // Guards the indexes counted back from the end below.
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m.back(), "[kelvix] restarting sidecar in 2s (attempt 1/10)");
    EXPECT_EQ(m[m.size() - 2], kExited);
    EXPECT_EQ(m[m.size() - 3], kSilent);
    EXPECT_EQ(store->respawns(), 4u);
}

TEST_F(ScriptedSupervisor, ASidecarThatEndsIsNoticedAtTheNextTickAndRestarted) {
    runner->on(platform::program_is("kelvix"), platform::FakeAnswer::exit(1));
    clock->on_sleep([&](nanoseconds d) {
        if (d != 500ms) supervisor->stop();
    });
    supervisor->run(root);
    // The loop sleeps before it looks at the child, so even one that ends at once costs a tick.
    EXPECT_EQ(ticks(), 1u);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{started(), kExited, "[kelvix] restarting sidecar in 2s (attempt 1/10)"}));
}

TEST_F(ScriptedSupervisor, StopWhileRunningEndsTheChildAndTheSupervisor) {
    runner->on(platform::program_is("kelvix"), running_child());
    std::size_t tick = 0;
    clock->on_sleep([&](nanoseconds) {
        if (++tick == 3) supervisor->stop();
    });
    supervisor->run(root);

    // The stream still closes and is logged after stop(), but no restart line follows.
    EXPECT_EQ(messages(), (std::vector<std::string>{started(), "[kelvix] stopping sidecar (pid 4000)", kExited}));
    EXPECT_EQ(ticks(), 3u);
    EXPECT_TRUE(backoffs().empty());
    EXPECT_EQ(store->respawns(), 0u);
    // The slot must be empty once run() returns, or a later stop() would act on a pid that is no
    // longer ours.
    EXPECT_FALSE(supervisor->child_pid());
    EXPECT_EQ(processes->end_requests().size(), 1u);  // before the start; none at exit
}

TEST_F(ScriptedSupervisor, StopBetweenTheLaunchAndTheReaderEndsTheNewChild) {
    platform::FakeAnswer child = running_child();
    // The effect runs inside the launch, before the supervisor holds the child. stop() finds
    // nothing to end at that moment, so the supervisor must check for a stop again after the
    // launch and end the child itself.
    child.effect = [&](const platform::ProcessRequest&) { supervisor->stop(); };
    runner->on(platform::program_is("kelvix"), child);
    supervisor->run(root);

    // No stopping line and no sleep: the child is ended without entering the watch loop.
    EXPECT_EQ(messages(), (std::vector<std::string>{started()}));
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_FALSE(supervisor->child_pid());
    EXPECT_EQ(store->respawns(), 0u);
}

TEST_F(ScriptedSupervisor, LeftoversAreEndedOnceBeforeTheFirstStartAndNeverAtExit) {
    // Pids 100 and 104 qualify. The others each miss one condition: 101 belongs to another user,
    // 102 still has its parent running, and 103 has a different path.
    processes->add(100, exe)
        .add({101, exe, /*same_user=*/false})
        .add({102, exe, /*same_user=*/true, /*parent_running=*/true})
        .add(103, "/elsewhere/kelvix")
        .add(104, exe);
    platform::FakeAnswer child = running_child();
    std::size_t requests_at_launch = 0;
    // Read at the moment of launch, which shows that the leftovers were dealt with before the new
    // child existed and could be taken for one of them.
    child.effect = [&](const platform::ProcessRequest&) { requests_at_launch = processes->end_requests().size(); };
    runner->on(platform::program_is("kelvix"), child);
    std::size_t tick = 0;
    clock->on_sleep([&](nanoseconds) {
        if (++tick == 2) supervisor->stop();
    });
    supervisor->run(root);

    EXPECT_EQ(requests_at_launch, 1u);
    // A single request by path covers both leftovers, and stopping the child adds no second one.
    ASSERT_EQ(processes->end_requests().size(), 1u);
    EXPECT_EQ(processes->end_requests()[0].image, exe);
    EXPECT_EQ(processes->end_requests()[0].exit_code, 1u);
    std::vector<std::uint32_t> left;
    for (const auto& p : processes->running()) left.push_back(p.pid);
    EXPECT_EQ(left, (std::vector<std::uint32_t>{101, 102, 103}));
    EXPECT_EQ(messages(), (std::vector<std::string>{"[kelvix] ended a leftover sidecar (pid 100)",
                                                    "[kelvix] ended a leftover sidecar (pid 104)", started(),
                                                    "[kelvix] stopping sidecar (pid 4000)", kExited}));
}

TEST_F(ScriptedSupervisor, LeftoversThatCannotBeLookedForDoNotKeepTheSidecarFromStarting) {
    processes->fail_with(platform::OsError{5, "Access is denied."});
    runner->on(platform::program_is("kelvix"), running_child());
    clock->on_sleep([&](nanoseconds) { supervisor->stop(); });
    supervisor->run(root);
    // The request was made and failed, and the launch went ahead regardless: clearing leftovers is
    // a help, not a precondition.
    EXPECT_EQ(processes->end_requests().size(), 1u);
    EXPECT_EQ(runner->invocations().size(), 1u);
}

TEST_F(ScriptedSupervisor, StopBeforeTheSupervisorRunsEndsNothingElse) {
    processes->add(100, exe);
    // A stop is remembered. It has no child to end now, but it makes the later run() return
    // without starting anything.
    supervisor->stop();
    EXPECT_TRUE(processes->end_requests().empty());
    // And the supervisor started after that launches nothing and ends no leftover.
    supervisor->run(root);
    EXPECT_TRUE(runner->invocations().empty());
    EXPECT_TRUE(processes->end_requests().empty());
}

TEST_F(ScriptedSupervisor, StreamReaderStoresGoodRecordsAndLogsOnlyTheFirstBadOne) {
    // The spaces are UTF-8 sequences of two and three bytes. Trimming just ASCII blanks would
    // leave them in place and the record would not parse.
    const std::string good = "\xC2\xA0{\"backends\":{\"ring0\":\"ok\"}}\xE2\x80\x83";  // no-break and em spaces
    supervisor->read_stream(std::make_unique<LinesReader>(std::vector<std::string>{
        "", "   ", "kelvix starting", "[{}, [], []]", "{\"cpu\":", "{\"cpu\":5}", good, "{\"cpu\":null}"}));

    const auto m = messages();
    ASSERT_EQ(m.size(), 1u);
    // rfind with position 0 tests for a prefix. The rest of the message is the parser's own
    // wording and is left unchecked.
    EXPECT_EQ(m[0].rfind("[kelvix] snapshot parse failed (logged once): ", 0), 0u) << m[0];
    EXPECT_EQ(logs.records()[0].level, log::Level::error);
    // The bad line after the good one did not replace it.
    EXPECT_EQ(store->status().ring0, "ok");

    // Later failures, from this child or the next, stay unlogged.
    supervisor->read_stream(std::make_unique<LinesReader>(std::vector<std::string>{"{x"}));
    EXPECT_EQ(messages().size(), 1u);
}

}  // namespace
}  // namespace od::hardware
