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

MousePolling::MousePolling(MouseTiming timing, platform::RawMouseFactory factory,
                           std::shared_ptr<platform::Clock> clock)
    : timing_(timing), factory_(std::move(factory)), clock_(std::move(clock)), alive_(std::make_shared<bool>(true)) {}

MousePolling::~MousePolling() { (void)stop(); }

void MousePolling::end(std::unique_ptr<Measurement> measurement) {
    if (!measurement) return;
    measurement->source->stop();
    if (measurement->thread && measurement->thread->joinable()) (void)measurement->thread->join();
}

void MousePolling::record(Table& table, const platform::RawMouseReport& report) {
    if (!report.moved) return;
    const auto now = clock_->now();
    std::lock_guard lock(table.mutex);
    Stats& stats = table.devices[report.device];
    if (stats.last) {
        const auto interval = now > *stats.last ? now - *stats.last : platform::Clock::Monotonic::duration::zero();
        if (interval <= timing_.longest_interval) {
            ++stats.intervals;
            stats.moving += std::chrono::duration_cast<std::chrono::nanoseconds>(interval);
        }
    }
    stats.last = now;
}

std::expected<void, std::string> MousePolling::start() {
    (void)stop();

    auto measurement = std::make_unique<Measurement>();
    measurement->table = std::make_shared<Table>();
    measurement->source = factory_();
    auto channel = std::make_shared<StartChannel>();
    auto table = measurement->table;
    auto source = measurement->source;
    auto body = [this, table, source, channel] {
        source->run(
            [channel](std::expected<void, std::string> answer) {
                std::lock_guard lock(channel->mutex);
                channel->answer = std::move(answer);
                channel->ready.notify_all();
            },
            [this, table](const platform::RawMouseReport& report) { record(*table, report); });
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
        channel->ready.wait_for(lock, timing_.start_wait, [&] { return channel->answer || channel->abandoned; });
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
    measurement->idle->stamp = clock_->now();
    std::uint64_t number = 0;
    {
        std::lock_guard lock(slot_mutex_);
        number = counter_++;
        measurement->number = number;
        slot_ = std::move(measurement);
    }
    if (timing_.idle_period) {
        std::weak_ptr<bool> alive = alive_;
        auto period = *timing_.idle_period;
        auto watch = [this, alive, period, number] {
            for (;;) {
                clock_->sleep_for(period);
                if (alive.expired() || !check_idle(number)) return;
            }
        };
        (void)od::spawn_detached(std::move(watch));
    }
    return {};
}

std::expected<void, std::string> MousePolling::stop() {
    std::unique_ptr<Measurement> running;
    {
        std::lock_guard lock(slot_mutex_);
        running = std::move(slot_);
    }
    end(std::move(running));
    return {};
}

std::expected<MousePollReading, std::string> MousePolling::read() {
    std::lock_guard lock(slot_mutex_);
    if (!slot_) return std::unexpected(std::string("No measurement running"));
    {
        std::lock_guard idle(slot_->idle->mutex);
        slot_->idle->stamp = clock_->now();
    }
    std::lock_guard table(slot_->table->mutex);
    MousePollReading reading;
    reading.devices = slot_->table->devices.size();
    const Stats* busiest = nullptr;
    for (const auto& [device, stats] : slot_->table->devices)
        if (!busiest || stats.intervals >= busiest->intervals) busiest = &stats;
    if (busiest) {
        reading.intervals = busiest->intervals;
        reading.moving_ms = static_cast<double>(busiest->moving.count()) / 1e6;
    }
    return reading;
}

bool MousePolling::check_idle(std::uint64_t number) {
    std::unique_ptr<Measurement> expired;
    {
        std::lock_guard lock(slot_mutex_);
        if (!slot_ || slot_->number != number) return false;
        bool over = false;
        {
            std::lock_guard idle(slot_->idle->mutex);
            over = clock_->now() - slot_->idle->stamp > timing_.idle_limit;
        }
        if (!over) return true;
        expired = std::move(slot_);
    }
    end(std::move(expired));
    return false;
}

std::optional<std::uint64_t> MousePolling::running_number() const {
    std::lock_guard lock(slot_mutex_);
    if (!slot_) return std::nullopt;
    return slot_->number;
}

}  // namespace od::polling
