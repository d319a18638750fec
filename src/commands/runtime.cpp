#include "commands/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/panic.h"
#include "base/thread.h"

namespace od::commands {
namespace {

constexpr std::string_view kLogTarget = "orvanesuite::commands";

// A worker that runs out of work watches its queue for this long before it sleeps, so that a
// burst of calls (a page loading) is not paid for with one thread wake-up per call. One worker
// per queue at most does so.
constexpr std::chrono::microseconds kSpin{50};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Work handed to the pools catches its own failures; this is the last guard that keeps a pool
// thread alive when something escapes anyway.
template <class Fn>
void run_guarded(Fn& fn) {
    try {
        fn();
    } catch (...) {
        report_exception(std::current_exception());
    }
}

void cancel(CancellableWork& work) {
    auto run = [&] { work(false); };
    run_guarded(run);
}

bool start_thread(std::function<void()> body) {
    auto started = od::spawn_detached(std::move(body));
    if (!started) log::error(kLogTarget, "cannot start a pool thread: " + started.error());
    return started.has_value();
}

// One queue and the threads that serve it.
template <class Work>
struct Lane {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Work> queue;
    std::atomic<std::size_t> queued{0};  // queue.size(), readable without the lock
    std::atomic<bool> spinning{false};
    std::size_t sleepers = 0;
    std::size_t waking = 0;  // sleepers notified that have not run yet
    std::size_t live = 0;    // threads serving the lane
    bool closed = false;

    // Under the lock: queues work and says whether a sleeping thread must be woken. A spinning
    // thread takes the work itself and wakes the next one if more is waiting, so a burst of
    // calls costs the window thread at most one wake-up.
    bool push_locked(Work work) {
        queue.push_back(std::move(work));
        queued.store(queue.size(), std::memory_order_release);
        return wake_needed_locked();
    }

    // At most one thread is on its way at a time; it wakes the next one itself when it finds
    // more work. Counts the wake-up it asks for.
    bool wake_needed_locked() {
        if (queue.empty() || sleepers <= waking || waking > 0 || spinning.load(std::memory_order_acquire)) {
            return false;
        }
        ++waking;
        return true;
    }

    // Under the lock: takes the next work; `wake_next` says whether another thread should be
    // woken for what is left.
    Work pop_locked(bool& wake_next) {
        Work work = std::move(queue.front());
        queue.pop_front();
        queued.store(queue.size(), std::memory_order_release);
        wake_next = wake_needed_locked();
        return work;
    }

    // Threads that could take new work at once.
    std::size_t available_locked() const { return sleepers + (spinning.load(std::memory_order_acquire) ? 1 : 0); }

    // Waits for work. Returns false when the thread should end: the lane is closed and empty,
    // or (with a keep-alive) nothing came for that long. Called and returns with the lock held.
    bool wait(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::milliseconds> keep_alive) {
        for (;;) {
            if (!queue.empty()) return true;
            if (closed) return false;
            if (!spinning.exchange(true, std::memory_order_acq_rel)) {
                lock.unlock();
                auto until = std::chrono::steady_clock::now() + kSpin;
                for (unsigned n = 1; queued.load(std::memory_order_acquire) == 0; ++n) {
                    cpu_relax();
                    if (n % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
                }
                spinning.store(false, std::memory_order_release);
                lock.lock();
                if (!queue.empty() || closed) continue;
            }
            // One plain wait per round, so that every return updates the counts; the loop then
            // looks at the queue again.
            ++sleepers;
            bool timed_out = false;
            if (keep_alive) {
                timed_out = cv.wait_for(lock, *keep_alive) == std::cv_status::timeout;
            } else {
                cv.wait(lock);
            }
            --sleepers;
            if (waking > 0) --waking;
            if (timed_out && queue.empty() && !closed) return false;
        }
    }
};

}  // namespace

struct Runtime::State final : Executor, std::enable_shared_from_this<Runtime::State> {
    explicit State(const RuntimeOptions& o) : options(o) {}

    RuntimeOptions options;
    Lane<std::move_only_function<void()>> tasks;
    Lane<CancellableWork> blocking;
    Lane<CancellableWork> sync;

    std::mutex ended_mutex;
    std::condition_variable ended_cv;  // some thread ended

    void thread_ended() {
        std::lock_guard lock(ended_mutex);
        ended_cv.notify_all();
    }

    void start_task_threads(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            {
                std::lock_guard lock(tasks.mutex);
                ++tasks.live;
            }
            if (!start_thread([self = shared_from_this()] { self->task_loop(); })) {
                std::lock_guard lock(tasks.mutex);
                --tasks.live;
                break;
            }
        }
    }

    // The body of every pool thread: takes the lane's work until wait() lets the thread go.
    template <class Work, class Run>
    void serve(Lane<Work>& lane, std::optional<std::chrono::milliseconds> keep_alive, Run run) {
        std::unique_lock lock(lane.mutex);
        while (lane.wait(lock, keep_alive)) {
            bool wake_next = false;
            auto work = lane.pop_locked(wake_next);
            lock.unlock();
            if (wake_next) lane.cv.notify_one();
            auto go = [&] { run(work); };
            run_guarded(go);
            work = nullptr;  // its captures go before the lock is taken again
            lock.lock();
        }
        --lane.live;
        lock.unlock();
        thread_ended();
    }

    void task_loop() {
        serve(tasks, std::nullopt, [](auto& fn) { fn(); });
    }

    void blocking_loop() {
        serve(blocking, options.blocking_keep_alive, [](auto& work) { work(true); });
    }

    void sync_loop() {
        serve(sync, std::nullopt, [](auto& work) { work(true); });
    }

    void spawn(std::move_only_function<void()> fn) override {
        {
            std::unique_lock lock(tasks.mutex);
            if (tasks.live > 0) {
                bool wake = tasks.push_locked(std::move(fn));
                lock.unlock();
                if (wake) tasks.cv.notify_one();
                return;
            }
        }
        run_guarded(fn);  // the pool is gone: nothing posted may be lost
    }

    void spawn_blocking(CancellableWork work) override {
        bool queued = false;
        bool wake = false;
        bool add_thread = false;
        {
            std::lock_guard lock(blocking.mutex);
            if (!blocking.closed) {
                queued = true;
                wake = blocking.push_locked(std::move(work));
                if (blocking.queue.size() > blocking.available_locked() &&
                    blocking.live < std::max<std::size_t>(options.blocking_threads_max, 1)) {
                    ++blocking.live;
                    add_thread = true;
                }
            }
        }
        if (!queued) {  // closed
            cancel(work);
            return;
        }
        if (wake) blocking.cv.notify_one();
        if (add_thread && !start_thread([self = shared_from_this()] { self->blocking_loop(); })) {
            std::deque<CancellableWork> orphans;
            {
                std::lock_guard lock(blocking.mutex);
                --blocking.live;
                if (blocking.live == 0) {  // nobody is left to run them
                    orphans.swap(blocking.queue);
                    blocking.queued.store(0);
                }
            }
            for (auto& w : orphans) cancel(w);
        }
    }

    void run_on_command_thread(CancellableWork work) override {
        bool queued = false;
        bool wake = false;
        bool start = false;
        {
            std::lock_guard lock(sync.mutex);
            if (!sync.closed) {
                queued = true;
                wake = sync.push_locked(std::move(work));
                if (sync.live == 0) {
                    sync.live = 1;
                    start = true;
                }
            }
        }
        if (!queued) {
            cancel(work);
            return;
        }
        if (wake) sync.cv.notify_one();
        if (start && !start_thread([self = shared_from_this()] { self->sync_loop(); })) {
            std::deque<CancellableWork> orphans;
            {
                std::lock_guard lock(sync.mutex);
                sync.live = 0;
                orphans.swap(sync.queue);
                sync.queued.store(0);
            }
            for (auto& w : orphans) cancel(w);
        }
    }

    template <class Work>
    static std::deque<Work> close(Lane<Work>& lane, bool take_queue) {
        std::deque<Work> pending;
        {
            std::lock_guard lock(lane.mutex);
            lane.closed = true;
            if (take_queue) {
                pending.swap(lane.queue);
                lane.queued.store(0);
            }
        }
        lane.cv.notify_all();
        return pending;
    }

    void shutdown() {
        {
            std::lock_guard lock(blocking.mutex);
            if (blocking.closed) return;
        }
        // Queued tasks still run, so that they can reply; queued jobs and synchronous calls are
        // cancelled in the order they were queued.
        auto pending_jobs = close(blocking, true);
        auto pending_sync = close(sync, true);
        close(tasks, false);
        for (auto& w : pending_jobs) cancel(w);
        for (auto& w : pending_sync) cancel(w);
    }

    std::size_t live(auto& lane) {
        std::lock_guard lock(lane.mutex);
        return lane.live;
    }

    bool wait_idle(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(ended_mutex);
        for (;;) {
            if (live(tasks) == 0 && live(blocking) == 0 && live(sync) == 0) return true;
            // A thread may end between the check and the wait; look again now and then.
            auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            if (ended_cv.wait_until(lock, next) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline) {
                return live(tasks) == 0 && live(blocking) == 0 && live(sync) == 0;
            }
        }
    }
};

Runtime::Runtime(RuntimeOptions options)
    : state_(std::make_shared<State>(options)), executor_(state_), options_(options) {
    unsigned count = options.task_threads;
    if (count == 0) count = std::max(2u, std::thread::hardware_concurrency());
    state_->start_task_threads(count);
}

Runtime::~Runtime() {
    shutdown();
    wait_idle(options_.shutdown_grace);
}

void Runtime::shutdown() { state_->shutdown(); }

bool Runtime::wait_idle(std::chrono::milliseconds limit) { return state_->wait_idle(limit); }

std::size_t Runtime::blocking_threads() const { return state_->live(state_->blocking); }

std::size_t Runtime::task_threads() const { return state_->live(state_->tasks); }

}  // namespace od::commands
