/*
 * Plays a mouse source whose run blocks its own thread while a test steers it from another,
 * through flags guarded by one mutex and one condition variable. The started and report callbacks
 * are called with the mutex released, so they may call back into the source. A source serves one
 * run, since nothing clears the stopped and ended flags.
 */
#include "platform/fake/raw_mouse_fake.h"

namespace od::platform {

void FakeRawMouseSource::run(const Started& started, const Report& report) {
    std::unique_lock lock(mutex_);
    // Only release_start() ends this wait; a stop() made meanwhile is remembered and acted on
    // afterwards.
    if (hold_start) changed_.wait(lock, [this] { return released_; });
    if (start_error) {
        ended_ = true;
        changed_.notify_all();
        lock.unlock();
        started(std::unexpected(*start_error));
        return;
    }
    // As the window does: a stop asked before it started ends it at once.
    const bool already_stopped = stopped_;
    // Set under the same lock as running_, so an emit that finds the source running has a callback
    // to copy.
    report_ = report;
    running_ = !already_stopped;
    lock.unlock();
    if (!already_stopped) started({});
    lock.lock();
    changed_.wait(lock, [this] { return stopped_; });
    running_ = false;
    ended_ = true;
    changed_.notify_all();
}

void FakeRawMouseSource::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

void FakeRawMouseSource::release_start() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

bool FakeRawMouseSource::emit(RawMouseReport report) {
    Report deliver;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return false;
        deliver = report_;
    }
    deliver(report);
    return true;
}

bool FakeRawMouseSource::wait_until_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return ended_; });
}

bool FakeRawMouseSource::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool FakeRawMouseSource::stop_asked() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

RawMouseFactory FakeRawMouse::factory() {
    // The factory captures this object, which must outlive it. next_error and next_hold are read
    // at each call and stay set for later sources.
    return [this] {
        std::lock_guard lock(mutex);
        auto source = std::make_shared<FakeRawMouseSource>();
        source->start_error = next_error;
        source->hold_start = next_hold;
        made.push_back(source);
        return std::shared_ptr<RawMouseSource>(source);
    };
}

std::shared_ptr<FakeRawMouseSource> FakeRawMouse::latest() {
    std::lock_guard lock(mutex);
    return made.empty() ? nullptr : made.back();
}

}  // namespace od::platform
