#include "polling/mouse_poll.h"

#include <condition_variable>
#include <utility>

#include "base/thread.h"

namespace od::polling {

// The start report travels from the measurement thread to the waiting start on this.
namespace {
struct StartChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<std::expected<void, std::string>> answer;
    bool abandoned = false;
};
}  // namespace

struct MousePolling::Measurement {
    std::shared_ptr<Table> table;
    std::shared_ptr<IdleTimer> idle;
    std::uint64_t number = 0;
    std::shared_ptr<platform::RawMouseSource> source;
    std::optional<JoinHandle<void>> thread;
};

MouseTiming system_mouse_timing() { return MouseTiming{}; }

platform::RawMouseFactory system_raw_mouse_factory() { return platform::default_raw_mouse_factory(); }

struct MousePolling::Core {
    MouseTiming timing;
    std::shared_ptr<platform::Clock> clock;
    std::mutex slot_mutex;
    std::unique_ptr<Measurement> slot;
    std::uint64_t counter = 1;
};

MousePolling::MousePolling(MouseTiming timing, platform::RawMouseFactory factory,
                           std::shared_ptr<platform::Clock> clock)
    : factory_(std::move(factory)), core_(std::make_shared<Core>()) {
    core_->timing = timing;
    core_->clock = std::move(clock);
}

MousePolling::~MousePolling() { (void)stop(); }

void MousePolling::end(std::unique_ptr<Measurement> measurement) {
    if (!measurement) return;
    measurement->source->stop();
    if (measurement->thread && measurement->thread->joinable()) (void)measurement->thread->join();
}

void MousePolling::record(const platform::Clock& clock, std::chrono::nanoseconds longest_interval, Table& table,
                          const platform::RawMouseReport& report) {
    if (!report.moved) return;
    const auto now = clock.now();
    std::lock_guard lock(table.mutex);
    Stats& stats = table.devices[report.device];
    if (stats.last) {
        const auto interval = now > *stats.last ? now - *stats.last : platform::Clock::Monotonic::duration::zero();
        if (interval <= longest_interval) {
            ++stats.intervals;
            stats.moving += std::chrono::duration_cast<std::chrono::nanoseconds>(interval);
        }
    }
    stats.last = now;
}

std::expected<void, std::string> MousePolling::start() {
    (void)stop();

    Core& core = *core_;
    auto measurement = std::make_unique<Measurement>();
    measurement->table = std::make_shared<Table>();
    measurement->source = factory_();
    auto channel = std::make_shared<StartChannel>();
    auto table = measurement->table;
    auto source = measurement->source;
    // A source that opens after a failed start outlives this object: the thread holds its own.
    auto body = [clock = core.clock, longest = core.timing.longest_interval, table, source, channel] {
        source->run(
            [channel](std::expected<void, std::string> answer) {
                std::lock_guard lock(channel->mutex);
                channel->answer = std::move(answer);
                channel->ready.notify_all();
            },
            [&clock, longest, table](const platform::RawMouseReport& report) {
                record(*clock, longest, *table, report);
            });
        // run() has ended: a start still waiting hears that nothing will come.
        std::lock_guard lock(channel->mutex);
        channel->abandoned = true;
        channel->ready.notify_all();
    };
    auto thread = od::spawn(std::move(body), ThreadOptions{"mouse-polling"});
    if (!thread) return std::unexpected(thread.error());
    measurement->thread.emplace(std::move(*thread));

    std::optional<std::expected<void, std::string>> answer;
    {
        std::unique_lock lock(channel->mutex);
        channel->ready.wait_for(lock, core.timing.start_wait, [&] { return channel->answer || channel->abandoned; });
        answer = channel->answer;
    }
    if (!answer) {
        // A source that opens after this point finds the stop already asked and ends at once;
        // its thread is let go rather than waited for.
        source->stop();
        return std::unexpected(std::string("The input window did not start"));
    }
    if (!*answer) {
        (void)measurement->thread->join();
        return std::unexpected(answer->error());
    }

    measurement->idle = std::make_shared<IdleTimer>();
    measurement->idle->stamp = core.clock->now();
    std::uint64_t number = 0;
    {
        std::lock_guard lock(core.slot_mutex);
        number = core.counter++;
        measurement->number = number;
        core.slot = std::move(measurement);
    }
    if (core.timing.idle_period) {
        auto watch = [clock = core.clock, weak = std::weak_ptr<Core>(core_), period = *core.timing.idle_period,
                      number] {
            for (;;) {
                clock->sleep_for(period);
                const auto held = weak.lock();
                if (!held || !check_idle(*held, number)) return;
            }
        };
        (void)od::spawn_detached(std::move(watch));
    }
    return {};
}

std::expected<void, std::string> MousePolling::stop() {
    std::unique_ptr<Measurement> running;
    {
        std::lock_guard lock(core_->slot_mutex);
        running = std::move(core_->slot);
    }
    end(std::move(running));
    return {};
}

std::expected<MousePollReading, std::string> MousePolling::read() {
    Core& core = *core_;
    std::lock_guard lock(core.slot_mutex);
    if (!core.slot) return std::unexpected(std::string("No measurement running"));
    {
        std::lock_guard idle(core.slot->idle->mutex);
        core.slot->idle->stamp = core.clock->now();
    }
    std::lock_guard table(core.slot->table->mutex);
    MousePollReading reading;
    reading.devices = core.slot->table->devices.size();
    const Stats* busiest = nullptr;
    for (const auto& [device, stats] : core.slot->table->devices)
        if (!busiest || stats.intervals >= busiest->intervals) busiest = &stats;
    if (busiest) {
        reading.intervals = busiest->intervals;
        reading.moving_ms = static_cast<double>(busiest->moving.count()) / 1e6;
    }
    return reading;
}

bool MousePolling::check_idle(std::uint64_t number) { return check_idle(*core_, number); }

bool MousePolling::check_idle(Core& core, std::uint64_t number) {
    std::unique_ptr<Measurement> expired;
    {
        std::lock_guard lock(core.slot_mutex);
        if (!core.slot || core.slot->number != number) return false;
        bool over = false;
        {
            std::lock_guard idle(core.slot->idle->mutex);
            over = core.clock->now() - core.slot->idle->stamp > core.timing.idle_limit;
        }
        if (!over) return true;
        expired = std::move(core.slot);
    }
    end(std::move(expired));
    return false;
}

std::optional<std::uint64_t> MousePolling::running_number() const {
    std::lock_guard lock(core_->slot_mutex);
    if (!core_->slot) return std::nullopt;
    return core_->slot->number;
}

}  // namespace od::polling
