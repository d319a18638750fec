#include "platform/fake/kernel_trace_fake.h"

namespace od::platform {

struct FakeNetworkTrace::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<FakeTraceEvent> events;
    std::optional<std::string> start_failure;
    std::optional<std::uint32_t> end_result;
    std::size_t starts = 0;
    std::size_t stops = 0;
    std::size_t delivered = 0;
    std::size_t in_flight = 0;
    bool active = false;
};

namespace {

class FakeSession final : public NetworkTraceSession {
public:
    FakeSession(std::shared_ptr<FakeNetworkTrace::State> state, NetworkTraceCallback on_event)
        : state_(std::move(state)), on_event_(std::move(on_event)) {}

    std::uint32_t process() override {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            state_->changed.wait(lock, [&] { return stopped_ || !state_->events.empty() || state_->end_result; });
            if (stopped_) return 0;
            if (!state_->events.empty()) {
                FakeTraceEvent event = std::move(state_->events.front());
                state_->events.pop_front();
                ++state_->in_flight;
                lock.unlock();
                if (on_event_) on_event_(NetworkTraceEvent{event.task, event.id, event.timestamp, event.user_data});
                lock.lock();
                --state_->in_flight;
                ++state_->delivered;
                state_->changed.notify_all();
                continue;
            }
            state_->active = false;
            return *state_->end_result;
        }
    }

    void stop() override {
        std::lock_guard lock(state_->mutex);
        if (stopped_) return;
        stopped_ = true;
        ++state_->stops;
        state_->active = false;
        state_->changed.notify_all();
    }

private:
    std::shared_ptr<FakeNetworkTrace::State> state_;
    NetworkTraceCallback on_event_;
    bool stopped_ = false;
};

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> network_event_data(std::uint32_t process_id, std::uint32_t bytes,
                                             std::span<const std::uint8_t> destination,
                                             std::span<const std::uint8_t> source) {
    std::vector<std::uint8_t> out;
    put32(out, process_id);
    put32(out, bytes);
    out.insert(out.end(), destination.begin(), destination.end());
    out.insert(out.end(), source.begin(), source.end());
    return out;
}

FakeNetworkTrace::FakeNetworkTrace() : state_(std::make_shared<State>()) {}
FakeNetworkTrace::~FakeNetworkTrace() = default;

void FakeNetworkTrace::fail_start(std::optional<std::string> reason) {
    std::lock_guard lock(state_->mutex);
    state_->start_failure = std::move(reason);
}

void FakeNetworkTrace::add_event(FakeTraceEvent event) {
    std::lock_guard lock(state_->mutex);
    state_->events.push_back(std::move(event));
    state_->changed.notify_all();
}

void FakeNetworkTrace::end_after_events(std::optional<std::uint32_t> result) {
    std::lock_guard lock(state_->mutex);
    state_->end_result = result;
    state_->changed.notify_all();
}

std::size_t FakeNetworkTrace::starts() const {
    std::lock_guard lock(state_->mutex);
    return state_->starts;
}

std::size_t FakeNetworkTrace::stops() const {
    std::lock_guard lock(state_->mutex);
    return state_->stops;
}

std::size_t FakeNetworkTrace::delivered() const {
    std::lock_guard lock(state_->mutex);
    return state_->delivered;
}

bool FakeNetworkTrace::active() const {
    std::lock_guard lock(state_->mutex);
    return state_->active;
}

bool FakeNetworkTrace::wait_until_delivered(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->events.empty() && state_->in_flight == 0; });
}

std::expected<std::shared_ptr<NetworkTraceSession>, std::string> FakeNetworkTrace::start(
    NetworkTraceCallback on_event) {
    std::lock_guard lock(state_->mutex);
    ++state_->starts;
    if (state_->start_failure) return std::unexpected(*state_->start_failure);
    state_->active = true;
    return std::make_shared<FakeSession>(state_, std::move(on_event));
}

}  // namespace od::platform
