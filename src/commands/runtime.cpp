#include "commands/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/panic.h"

namespace od::commands {
namespace {

constexpr std::string_view kLogTarget = "orvanesuite::commands";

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

bool start_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error& e) {
        log::error(kLogTarget, std::string("cannot start a pool thread: ") + e.what());
        return false;
    }
}

}  // namespace

struct Runtime::State final : Executor, std::enable_shared_from_this<Runtime::State> {
    explicit State(const RuntimeOptions& o) : options(o) {}

    RuntimeOptions options;
    std::mutex mutex;
    std::condition_variable task_cv;
    std::condition_variable blocking_cv;
    std::condition_variable sync_cv;
    std::condition_variable ended_cv;  // a thread ended
    bool closed = false;

    std::deque<std::move_only_function<void()>> tasks;
    std::size_t task_live = 0;

    std::deque<CancellableWork> blocking;
    std::size_t blocking_live = 0;
    std::size_t blocking_idle = 0;

    std::deque<CancellableWork> sync;
    bool sync_live = false;

    void start_task_threads(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            {
                std::lock_guard lock(mutex);
                ++task_live;
            }
            if (!start_thread([self = shared_from_this()] { self->task_loop(); })) {
                std::lock_guard lock(mutex);
                --task_live;
                break;
            }
        }
    }

    void task_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            task_cv.wait(lock, [&] { return !tasks.empty() || closed; });
            if (tasks.empty()) break;
            auto fn = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            run_guarded(fn);
            fn = nullptr;  // captured state goes before the lock is taken again
            lock.lock();
        }
        --task_live;
        ended_cv.notify_all();
    }

    void blocking_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (!blocking.empty()) {
                auto work = std::move(blocking.front());
                blocking.pop_front();
                lock.unlock();
                auto run = [&] { work(true); };
                run_guarded(run);
                work = nullptr;
                lock.lock();
                continue;
            }
            if (closed) break;
            ++blocking_idle;
            bool woken = blocking_cv.wait_for(lock, options.blocking_keep_alive,
                                              [&] { return !blocking.empty() || closed; });
            --blocking_idle;
            if (!woken) break;
        }
        --blocking_live;
        ended_cv.notify_all();
    }

    void sync_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            sync_cv.wait(lock, [&] { return !sync.empty() || closed; });
            if (sync.empty()) break;
            auto work = std::move(sync.front());
            sync.pop_front();
            lock.unlock();
            auto run = [&] { work(true); };
            run_guarded(run);
            work = nullptr;
            lock.lock();
        }
        sync_live = false;
        ended_cv.notify_all();
    }

    void spawn(std::move_only_function<void()> fn) override {
        {
            std::lock_guard lock(mutex);
            if (task_live > 0) {
                tasks.push_back(std::move(fn));
                task_cv.notify_one();
                return;
            }
        }
        run_guarded(fn);
    }

    void spawn_blocking(CancellableWork work) override {
        bool add_thread = false;
        bool queued = false;
        {
            std::unique_lock lock(mutex);
            if (!closed) {
                queued = true;
                blocking.push_back(std::move(work));
                if (blocking.size() > blocking_idle &&
                    blocking_live < std::max<std::size_t>(options.blocking_threads_max, 1)) {
                    ++blocking_live;
                    add_thread = true;
                } else {
                    blocking_cv.notify_one();
                }
            }
        }
        if (!queued) {  // the pool is closed
            cancel(work);
            return;
        }
        if (add_thread && !start_thread([self = shared_from_this()] { self->blocking_loop(); })) {
            std::deque<CancellableWork> orphans;
            {
                std::lock_guard lock(mutex);
                --blocking_live;
                if (blocking_live == 0) orphans.swap(blocking);  // nobody is left to run them
            }
            for (auto& w : orphans) cancel(w);
        }
    }

    void run_on_command_thread(CancellableWork work) override {
        bool start = false;
        bool queued = false;
        {
            std::lock_guard lock(mutex);
            if (!closed) {
                queued = true;
                sync.push_back(std::move(work));
                if (!sync_live) {
                    sync_live = true;
                    start = true;
                } else {
                    sync_cv.notify_one();
                }
            }
        }
        if (!queued) {
            cancel(work);
            return;
        }
        if (start && !start_thread([self = shared_from_this()] { self->sync_loop(); })) {
            std::deque<CancellableWork> orphans;
            {
                std::lock_guard lock(mutex);
                sync_live = false;
                orphans.swap(sync);
            }
            for (auto& w : orphans) cancel(w);
        }
    }

    static void cancel(CancellableWork& work) {
        auto run = [&] { work(false); };
        run_guarded(run);
    }

    void shutdown() {
        std::deque<CancellableWork> pending_jobs;
        std::deque<CancellableWork> pending_sync;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            pending_jobs.swap(blocking);
            pending_sync.swap(sync);
        }
        task_cv.notify_all();
        blocking_cv.notify_all();
        sync_cv.notify_all();
        for (auto& w : pending_jobs) cancel(w);
        for (auto& w : pending_sync) cancel(w);
    }

    bool wait_idle(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return ended_cv.wait_for(lock, limit, [&] {
            return task_live == 0 && blocking_live == 0 && !sync_live;
        });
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

std::size_t Runtime::blocking_threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->blocking_live;
}

std::size_t Runtime::task_threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->task_live;
}

}  // namespace od::commands
