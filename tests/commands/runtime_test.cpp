// Execution: job failures in their three forms, failures at the task boundary, the crash hook,
// the elastic blocking pool, coroutine bodies and cancellation at shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "commands/task.h"
#include "support.h"

namespace od::commands {
namespace {

using fake::FakeShell;
using testing::Gate;
using testing::ok;

// The crash hook of these tests: it records each report and whether the call had already been
// answered when the hook ran.
class HookProbe {
public:
    HookProbe() {
        // The hook captures this object, so the probe has to stay in place for as long as the hook
        // is set. Reports can come from several threads, hence the lock.
        set_panic_hook([this](const PanicInfo& info) {
            std::lock_guard lock(mutex_);
            // A failure that carries no text is recorded under a marker, which keeps the two lists
            // the same length.
            messages_.push_back(info.has_message ? info.message : "<none>");
            // Counts the replies at the moment of the report. Without a watched shell it records
            // zero.
            replies_at_report_.push_back(shell_ ? shell_->replies() : 0);
        });
    }
    // Removes the hook, which would otherwise point to a destroyed probe.
    ~HookProbe() { set_panic_hook(nullptr); }
    // The pointer is stored without the lock, so this has to be called before the first call that
    // could fail.
    void watch(const FakeShell& shell) { shell_ = &shell; }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::size_t> replies_at_report() const {
        std::lock_guard lock(mutex_);
        return replies_at_report_;
    }

private:
    mutable std::mutex mutex_;
    const FakeShell* shell_ = nullptr;
    // Entry i here and entry i in the list below describe the same report, as both are appended
    // under one lock.
    std::vector<std::string> messages_;
    std::vector<std::size_t> replies_at_report_;
};

// The outer optional is empty when no reply came, and the inner value is set when the command
// succeeded; both cases fail. The pattern has to match the whole error text. A fatal assertion
// here leaves only this helper, and the calling test goes on.
void expect_matches(const std::optional<Reply>& reply, const std::string& pattern) {
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(reply->has_value()) << "expected a rejection, got " << reply->value();
    EXPECT_TRUE(std::regex_match(reply->error(), std::regex(pattern))) << reply->error();
}

struct FormCase {
    const char* command;  // one command of each form in the catalogue
    const char* with_message;
    const char* without_message;
};

TEST(JobFailures, EachFormGivesItsExactText) {
    // The patterns are regular expressions, in which a doubled backslash stands for one. The
    // message thus appears in the reply with its quotes and line end escaped, while the hook sees
    // the raw text. The first form drops both number and message, so its two patterns are equal.
    const std::vector<FormCase> cases = {
        {"apply_optimization", "Task panicked", "Task panicked"},
        {"get_restore_storage", R"(task [0-9]+ panicked with message "disk \\"C:\\" gone\\n")", "task [0-9]+ panicked"},
        {"tessly_ai_chat", R"(join error: task [0-9]+ panicked with message "disk \\"C:\\" gone\\n")",
         "join error: task [0-9]+ panicked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Declared before the dispatcher and the shell, so it is destroyed after them and is still
        // in place while they shut down.
        HookProbe hook;
        CommandTable table;
        ASSERT_TRUE(table.job(c.command, {"message"}, [](bool message) -> int {
            if (message) panic_message("disk \"C:\" gone\n");
            throw 42;  // fails without any text
        }));
        Dispatcher dispatcher(std::move(table));
        FakeShell shell(dispatcher.handler());
        // Has to precede the calls, or the reply counts would be recorded as zero.
        hook.watch(shell);

        auto with = shell.call(c.command, R"({"message":true})");
        ASSERT_TRUE(with);
        // Waiting here before the second call is what makes the reply counts below predictable.
        expect_matches(shell.wait_reply(*with), c.with_message);
        auto without = shell.call(c.command, R"({"message":false})");
        ASSERT_TRUE(without);
        expect_matches(shell.wait_reply(*without), c.without_message);

        EXPECT_EQ(hook.messages(), (std::vector<std::string>{"disk \"C:\" gone\n", "<none>"}));
        // A report comes before its own answer: none has been sent at the first failure, and just
        // the first one at the second. Answering before reporting could give 1 and 2.
        EXPECT_EQ(hook.replies_at_report(), (std::vector<std::size_t>{0, 1}));
        EXPECT_EQ(shell.respond_count(*with), 1u);
        EXPECT_EQ(shell.respond_count(*without), 1u);
    }
}

// The number in the text identifies the job, so two failures of the same command have to show
// different, rising numbers.
TEST(JobFailures, TheJobNumberIsTheOneInTheText) {
    CommandTable table;
    ASSERT_TRUE(table.job("netopt_scan", [] { panic("scan failed"); }));
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());
    HookProbe hook;

    auto first = shell.call_and_wait("netopt_scan");
    auto second = shell.call_and_wait("netopt_scan");
    ASSERT_FALSE(first.has_value());
    ASSERT_FALSE(second.has_value());
    // The match results hold iterators into the matched strings, so first and second have to
    // outlive a and b.
    std::smatch a, b;
    std::regex pattern(R"(task ([0-9]+) panicked with message "scan failed")");
    ASSERT_TRUE(std::regex_match(first.error(), a, pattern));
    ASSERT_TRUE(std::regex_match(second.error(), b, pattern));
    // Only the order is checked, not a step of one, because other tasks may take numbers in
    // between.
    EXPECT_LT(std::stoull(a[1]), std::stoull(b[1]));  // one process-wide counter
}

TEST(TaskBoundary, AFailureOutsideAJobIsReportedThenAnsweredInTheCommandsForm) {
    HookProbe hook;
    CommandTable table;
    // In the task itself, in a coroutine after a job, and in a synchronous body.
    ASSERT_TRUE(table.in_task("optimize_drive", {"driveLetter", "isSsd"},
                              [](std::string, bool) -> std::string { panic("volume vanished"); }));
    // The job succeeds, and the exception is thrown after the coroutine has resumed. It therefore
    // leaves the coroutine body itself and has to be caught at the task boundary, not by the job.
    ASSERT_TRUE(table.task("tessly_listen", []() -> Task<std::string> {
        auto listen = [] { return std::string("hola"); };
        auto heard = co_await job(listen);
        if (heard == "hola") throw std::runtime_error("speech engine failed");
        co_return heard;
    }));
    // An exception from the standard library supplies its own text as the message, just as an
    // explicit panic does.
    ASSERT_TRUE(table.sync("get_cpu_topology", []() -> int { throw std::logic_error("bad table"); }));
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());
    hook.watch(shell);

    auto drive = shell.call("optimize_drive", R"({"driveLetter":"C","isSsd":true})");
    // The calls are made one at a time, each waiting for its reply, so that the reports below come
    // in a known order.
    expect_matches(shell.wait_reply(*drive), R"(task [0-9]+ panicked with message "volume vanished")");
    auto listen = shell.call("tessly_listen");
    expect_matches(shell.wait_reply(*listen),
                   R"(join error: task [0-9]+ panicked with message "speech engine failed")");
    auto topology = shell.call("get_cpu_topology");
    expect_matches(shell.wait_reply(*topology), R"(task [0-9]+ panicked with message "bad table")");

    EXPECT_EQ(hook.messages(), (std::vector<std::string>{"volume vanished", "speech engine failed", "bad table"}));
    // The report comes first for a task body, a resumed coroutine and a synchronous body alike: n
    // earlier replies exist when failure n, counted from zero, is reported.
    EXPECT_EQ(hook.replies_at_report(), (std::vector<std::size_t>{0, 1, 2}));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(shell.respond_count(i), 1u);
}

TEST(CoroutineBodies, StepsInTheTaskAndOnTheBlockingPoolInterleave) {
    struct Seen {
        std::mutex mutex;
        std::vector<std::thread::id> task_side;
        std::thread::id job_side;
    };
    auto seen = std::make_shared<Seen>();
    CommandTable table;
    // A failed job answered with a result of the command's own.
    ASSERT_TRUE(table.task("execute_ping_test", {"host"}, [](std::string host) -> Task<std::string> {
        // Captures the host by copy, so the job does not depend on the coroutine's parameter while
        // it runs on another thread.
        auto ping = [host]() -> std::string {
            if (host == "bad") panic("no route");
            return "pong " + host;
        };
        // This form returns a result that can hold the failure, whereas awaiting job gives the
        // plain value. The body can therefore answer a failed job in its own words.
        auto result = co_await blocking(ping);
        if (!result) co_return "error";
        co_return *result;
    }));
    // Nested tasks and a job, recording where each step ran.
    ASSERT_TRUE(table.task("controller_start", {"slot"}, [seen](std::uint32_t slot) -> Task<std::uint32_t> {
        // The shared log is passed as a parameter because parameters are copied into the
        // coroutine's frame. Captures would stay in the closure and would have to be kept alive
        // separately.
        auto step = [](std::shared_ptr<Seen> s, std::uint32_t v) -> Task<std::uint32_t> {
            {
                // The inner block releases the lock before the await. The job takes the same mutex
                // on another thread, so holding it across the suspension would block the job.
                std::lock_guard lock(s->mutex);
                s->task_side.push_back(std::this_thread::get_id());
            }
            auto work = [s, v] {
                std::lock_guard lock(s->mutex);
                s->job_side = std::this_thread::get_id();
                return v + 1;
            };
            // The nested task finishes with the job's value, and the outer coroutine resumes with
            // it.
            co_return co_await job(work);
        };
        std::uint32_t a = co_await step(seen, slot);
        {
            std::lock_guard lock(seen->mutex);
            seen->task_side.push_back(std::this_thread::get_id());
        }
        // For slot 4 the job returns 5, so the reply is 50.
        co_return a * 10;
    }));
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());
    HookProbe hook;

    EXPECT_EQ(shell.call_and_wait("execute_ping_test", R"({"host":"1.1.1.1"})"), ok(R"("pong 1.1.1.1")"));
    // The job did panic, but its body handled the failure, so the caller receives an ordinary
    // success.
    EXPECT_EQ(shell.call_and_wait("execute_ping_test", R"({"host":"bad"})"), ok(R"("error")"));
    EXPECT_EQ(shell.call_and_wait("controller_start", R"({"slot":4})"), ok("50"));
    std::lock_guard lock(seen->mutex);
    // One entry comes from the nested step before its job, the other from the outer coroutine
    // after it. They may differ from each other, as a resumed task is not tied to one thread.
    ASSERT_EQ(seen->task_side.size(), 2u);
    for (auto id : seen->task_side) {
        EXPECT_NE(id, seen->job_side);
        EXPECT_NE(id, shell.window_thread());
    }
}

TEST(BlockingPool, GrowsUntilEveryWaitingJobHasAThread) {
    // Each job waits until all of them run at once, which a pool of fixed size could not give.
    constexpr int kJobs = 24;
    struct Meeting {
        std::mutex mutex;
        std::condition_variable cv;
        int arrived = 0;
    };
    auto meeting = std::make_shared<Meeting>();
    CommandTable table;
    ASSERT_TRUE(table.job("run_program_uninstaller", [meeting] {
        std::unique_lock lock(meeting->mutex);
        ++meeting->arrived;
        // The last job to arrive wakes the ones that are already waiting.
        meeting->cv.notify_all();
        // Waiting releases the mutex, which lets further jobs arrive. If the pool stopped growing
        // too early, the wait would give up after 30 seconds and reply false instead of hanging.
        return meeting->cv.wait_for(lock, std::chrono::seconds(30), [&] { return meeting->arrived >= kJobs; });
    }));
    RuntimeOptions options;
    // Two task threads serve 24 calls whose jobs are all blocked at once, so a waiting job must
    // not hold on to a task thread.
    options.task_threads = 2;
    Dispatcher dispatcher(std::move(table), options);
    FakeShell shell(dispatcher.handler());

    for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(shell.call("run_program_uninstaller"));
    ASSERT_TRUE(shell.wait_for_replies(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(shell.wait_reply(i), ok("true"));
    // A lower bound, since the meeting needed one thread per job while extra threads do no harm.
    EXPECT_GE(dispatcher.runtime().blocking_threads(), static_cast<std::size_t>(kJobs));
}

TEST(Pools, NoCallIsLostWhileThreadsGoFromSpinningToSleeping) {
    // Calls spaced around the time an idle thread watches its queue before it sleeps, in bursts
    // and one by one, on all three kinds of thread. A lost wake-up leaves a call unanswered.
    CommandTable table;
    // The three bodies simply echo their number, so a wrong or swapped reply is noticed as well as
    // an absent one.
    ASSERT_TRUE(table.sync("get_hybrid_power_settings", {"n"}, [](std::uint32_t n) { return n; }));
    ASSERT_TRUE(table.in_task("controller_list", {"n"}, [](std::uint32_t n) { return n; }));
    ASSERT_TRUE(table.job("get_physical_adapters", {"n"}, [](std::uint32_t n) { return n; }));
    RuntimeOptions options;
    options.task_threads = 3;
    options.blocking_keep_alive = std::chrono::milliseconds(1);  // threads also come and go
    Dispatcher dispatcher(std::move(table), options);
    FakeShell shell(dispatcher.handler());

    const char* commands[] = {"get_hybrid_power_settings", "controller_list", "get_physical_adapters"};
    // A fixed seed makes the sequence of commands, bursts and pauses the same on every run.
    std::uint32_t seed = 12345;
    // Unsigned arithmetic wraps around on overflow, which this generator relies on.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    std::size_t sent = 0;
    for (int round = 0; round < 400; ++round) {
        int burst = 1 + static_cast<int>(next() % 4);
        for (int i = 0; i < burst; ++i) {
            // The number sent is the call's own index, so reply i has to be i.
            ASSERT_TRUE(shell.call(commands[next() % 3], "{\"n\":" + std::to_string(sent) + "}"));
            ++sent;
        }
        // Pauses last between 0 and 119 microseconds as requested, though the system may sleep
        // longer.
        std::this_thread::sleep_for(std::chrono::microseconds(next() % 120));
    }
    ASSERT_TRUE(shell.wait_for_replies(sent)) << shell.replies() << " of " << sent << " answered";
    for (std::size_t i = 0; i < sent; ++i) EXPECT_EQ(shell.wait_reply(i), ok(std::to_string(i)));
}

// Sorts calls by their state at shutdown: running bodies finish and give their own result, while
// queued and later calls are cancelled. Each command kind has two gates, one by which its body
// reports that it has begun and one that holds it.
TEST(Shutdown, QueuedJobsAndSynchronousCallsAreCancelledInOrder) {
    auto job_gate = std::make_shared<Gate>();
    auto job_entered = std::make_shared<Gate>();
    auto sync_gate = std::make_shared<Gate>();
    auto sync_entered = std::make_shared<Gate>();
    CommandTable table;
    ASSERT_TRUE(table.job("get_local_backups", {"wait"}, [job_gate, job_entered](bool wait) {
        if (wait) {
            // Opened before the wait, so the test knows that the body is running and no longer
            // queued.
            job_entered->open();
            job_gate->wait();
        }
        return std::vector<std::string>{};
    }));
    ASSERT_TRUE(table.job("scan_installed_programs", [] { return true; }));
    ASSERT_TRUE(table.sync("get_start_with_windows", {"wait"}, [sync_gate, sync_entered](bool wait) {
        if (wait) {
            sync_entered->open();
            sync_gate->wait();
        }
        return true;
    }));
    RuntimeOptions options;
    options.blocking_threads_max = 1;  // the second job has to queue behind the first
    Dispatcher dispatcher(std::move(table), options);
    FakeShell shell(dispatcher.handler());

    auto running_job = shell.call("get_local_backups", R"({"wait":true})");
    auto running_sync = shell.call("get_start_with_windows", R"({"wait":true})");
    // Both bodies have to be under way before more calls are made. Otherwise the shutdown could
    // cancel the ones meant to be running.
    ASSERT_TRUE(job_entered->wait());
    ASSERT_TRUE(sync_entered->wait());
    auto queued_sync = shell.call("get_start_with_windows", R"({"wait":false})");
    auto queued_job_a = shell.call("get_local_backups", R"({"wait":false})");
    auto queued_job_b = shell.call("scan_installed_programs");
    auto queued_job_c = shell.call("get_local_backups", R"({"wait":false})");
    // A job whose task has not reached the pool yet is cancelled when it gets there; either way
    // the reply is the same.
    dispatcher.shutdown();
    // Queued work replies at once, even with the running work still blocked.
    expect_matches(shell.wait_reply(*queued_sync), "task [0-9]+ was cancelled");
    expect_matches(shell.wait_reply(*queued_job_a), "task [0-9]+ was cancelled");
    // Cancellation follows the command's own failure form as well. This form has a single fixed
    // text, so a cancelled job reads the same as a panicked one.
    expect_matches(shell.wait_reply(*queued_job_b), "Task panicked");
    expect_matches(shell.wait_reply(*queued_job_c), "task [0-9]+ was cancelled");

    // Calls after shutdown are still answered exactly once.
    auto late_job = shell.call("scan_installed_programs");
    auto late_sync = shell.call("get_start_with_windows", R"({"wait":false})");
    expect_matches(shell.wait_reply(*late_job), "Task panicked");
    expect_matches(shell.wait_reply(*late_sync), "task [0-9]+ was cancelled");

    // Opened only now, after the shutdown call has returned on this same thread, which shows that
    // it does not wait for blocked bodies without limit.
    job_gate->open();
    sync_gate->open();
    EXPECT_EQ(shell.wait_reply(*running_job), ok("[]"));
    EXPECT_EQ(shell.wait_reply(*running_sync), ok("true"));
    // Covers the running, queued and late calls alike: a cancelled call must not be answered a
    // second time when its thread ends.
    for (std::size_t i = 0; i < shell.calls(); ++i) EXPECT_EQ(shell.respond_count(i), 1u) << i;
}

TEST(Shutdown, CallsAfterThePoolsAreGoneAreStillAnsweredOnce) {
    CommandTable table;
    ASSERT_TRUE(table.job("get_restore_points", [] { return true; }));
    // The body turns a cancelled job into ordinary text, so this call succeeds even though its job
    // did not run.
    ASSERT_TRUE(table.task("get_obs_settings", []() -> Task<std::string> {
        auto read = [] { return std::string("profile"); };
        auto result = co_await blocking(read);
        co_return result ? *result : result.error().description();
    }));
    ASSERT_TRUE(table.in_task("get_pawnio_status", [] { return true; }));
    ASSERT_TRUE(table.sync("get_trim_status", [] { return true; }));
    Dispatcher dispatcher(std::move(table));
    FakeShell shell(dispatcher.handler());
    dispatcher.shutdown();
    // Waits until the threads have finished, so the calls below cannot be picked up by one that is
    // still winding down.
    ASSERT_TRUE(dispatcher.runtime().wait_idle(std::chrono::seconds(30)));

    // The task now runs on the calling thread and its job is cancelled before it could suspend.
    EXPECT_EQ(shell.call_and_wait("get_restore_points"), Reply(std::unexpect, "Task panicked"));
    auto settings = shell.call_and_wait("get_obs_settings");
    ASSERT_TRUE(settings.has_value());
    // The quotes are part of the pattern because the description comes back as a successful JSON
    // string, not as a rejection.
    EXPECT_TRUE(std::regex_match(*settings, std::regex(R"("task [0-9]+ was cancelled")"))) << *settings;
    // This body needs no blocking pool, so it still runs and gives its normal result. The
    // synchronous command below depends on its own thread and is cancelled.
    EXPECT_EQ(shell.call_and_wait("get_pawnio_status"), ok("true"));
    expect_matches(shell.call_and_wait("get_trim_status"), "task [0-9]+ was cancelled");
    for (std::size_t i = 0; i < shell.calls(); ++i) EXPECT_EQ(shell.respond_count(i), 1u) << i;
}

TEST(Shutdown, AJobRunningWhenItsDispatcherGoesKeepsWhatItsBodyCapturedAndRepliesOnce) {
    auto gate = std::make_shared<Gate>();
    auto entered = std::make_shared<Gate>();
    auto captured = std::make_shared<std::string>("backup");
    // Taken before the pointer is moved into the body. It does not keep the string alive, so it
    // tells whether the running job still does.
    const std::weak_ptr<std::string> watch = captured;
    CommandTable table;
    ASSERT_TRUE(table.job("get_local_backups", [gate, entered, captured = std::move(captured)] {
        entered->open();
        gate->wait();
        return std::vector<std::string>{*captured};
    }));
    RuntimeOptions options;
    options.shutdown_grace = std::chrono::milliseconds(1);  // leaves the job running
    // Held by a pointer so that the test can destroy it in the middle, while the shell lives on to
    // receive the reply.
    auto dispatcher = std::make_unique<Dispatcher>(std::move(table), options);
    FakeShell shell(dispatcher->handler());

    auto call = shell.call("get_local_backups");
    ASSERT_TRUE(call);
    // The job has to be running when the dispatcher goes, since a queued one would be cancelled.
    ASSERT_TRUE(entered->wait());
    dispatcher.reset();  // the table and its handlers go; the running job holds its own
    // The test holds no strong reference any more, so the string exists only through the body that
    // is still running.
    EXPECT_FALSE(watch.expired());
    gate->open();
    EXPECT_EQ(shell.wait_reply(*call), ok(R"(["backup"])"));
    EXPECT_EQ(shell.respond_count(*call), 1u);
}

TEST(Shutdown, CancelledJobsReplyInTheOrderTheyWereQueued) {
    auto gate = std::make_shared<Gate>();
    auto entered = std::make_shared<Gate>();
    CommandTable table;
    // Only the first call blocks. It occupies the single blocking thread, which forces the next
    // five to queue.
    ASSERT_TRUE(table.job("delete_local_backup", {"id"}, [gate, entered](std::string id) {
        if (id == "first") {
            entered->open();
            gate->wait();
        }
    }));
    RuntimeOptions options;
    options.blocking_threads_max = 1;
    options.task_threads = 1;  // tasks submit their jobs in call order
    Dispatcher dispatcher(std::move(table), options);
    FakeShell shell(dispatcher.handler());

    ASSERT_TRUE(shell.call("delete_local_backup", R"({"id":"first"})"));
    ASSERT_TRUE(entered->wait());
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(shell.call("delete_local_backup", "{\"id\":\"" + std::to_string(i) + "\"}"));
    }
    // Let the single task thread hand all six jobs to the pool before closing it.
    auto marker = std::make_shared<Gate>();
    // The marker is queued behind the five tasks on the one task thread. When it runs, those tasks
    // have already passed their jobs to the pool in call order.
    dispatcher.runtime().executor()->spawn([marker] { marker->open(); });
    ASSERT_TRUE(marker->wait());

    dispatcher.shutdown();
    // Five replies are expected, not six, because call 0 is still held at the gate. For the same
    // reason its number is missing from the order below.
    ASSERT_TRUE(shell.wait_for_replies(5));
    EXPECT_EQ(shell.reply_order(), (std::vector<std::size_t>{1, 2, 3, 4, 5}));
    gate->open();
    // The running job was not cancelled: once released it finishes and answers null like any body
    // without a result.
    EXPECT_EQ(shell.wait_reply(0), ok("null"));
}

}  // namespace
}  // namespace od::commands
