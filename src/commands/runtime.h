#pragma once
// Where command work runs.
//
//   task pool       a fixed set of threads for command tasks (argument taking, short work,
//                   coroutine bodies between their awaits);
//   blocking pool   an elastic set of threads for work that blocks (registry, services, WMI,
//                   PowerShell, console tools, file walks, a twenty-minute uninstall wait):
//                   a thread is added whenever every thread is busy, idle threads leave after
//                   a keep-alive period;
//   command thread  one thread that runs the synchronous command bodies one at a time in
//                   arrival order, so that they never block the window thread.
//
// Shutdown closes all three: queued blocking jobs and queued synchronous calls are cancelled in
// the order they were queued (each learns it was cancelled and replies), queued tasks still run
// so that they can reply, and work submitted afterwards is cancelled at once (blocking jobs,
// synchronous calls) or run on the submitting thread (tasks). Running work is never interrupted.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "commands/job.h"

namespace od::commands {

struct RuntimeOptions {
    unsigned task_threads = 0;  // 0: one per hardware thread, at least 2
    std::size_t blocking_threads_max = 512;
    std::chrono::milliseconds blocking_keep_alive{10'000};
    // How long destruction waits for running work before leaving it to finish on its own.
    std::chrono::milliseconds shutdown_grace{1'000};
};

// A unit of work that either runs or is cancelled, exactly once: fn(true) runs it, fn(false)
// tells it that it will never run.
using CancellableWork = std::move_only_function<void(bool run)>;

class Executor {
public:
    virtual ~Executor() = default;

    // Queues fn on the task pool. After shutdown, once the pool's threads are gone, fn runs on
    // the calling thread instead, so that nothing posted is lost.
    virtual void spawn(std::move_only_function<void()> fn) = 0;

    // Queues work on the blocking pool; after shutdown it is cancelled at once.
    virtual void spawn_blocking(CancellableWork work) = 0;

    // Queues work on the command thread; after shutdown it is cancelled at once.
    virtual void run_on_command_thread(CancellableWork work) = 0;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();  // shutdown(), then waits up to shutdown_grace for running work
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Shared by the tasks that need to outlive a call into the runtime.
    const std::shared_ptr<Executor>& executor() const { return executor_; }

    // Cancels queued blocking jobs and queued synchronous calls in queue order and closes the
    // pools. Idempotent; returns without waiting for running work.
    void shutdown();

    // Waits until every thread of the runtime has ended (after shutdown) or the time is up.
    bool wait_idle(std::chrono::milliseconds limit);

    // Figures for tests and diagnostics.
    std::size_t blocking_threads() const;
    std::size_t task_threads() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<Executor> executor_;
    RuntimeOptions options_;
};

}  // namespace od::commands
