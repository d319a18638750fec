#include "network/ethernet.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>

#include "base/log.h"
#include "base/thread.h"

namespace od::network {

using namespace std::chrono_literals;

double round_tenth(double value) { return std::round(value * 10.0) / 10.0; }

namespace {

constexpr double kWarmup = 2.0;
constexpr double kWindow = 3.0;
constexpr double kLeastWindowSpan = 0.5;
constexpr double kFirstReading = 0.3;
constexpr double kLeastAverageSpan = 1.0;

double mbps(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) * 8.0 / seconds / 1'000'000.0; }

std::string one_decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

double seconds_since(const platform::Clock& clock, platform::Clock::Monotonic start) {
    return std::chrono::duration<double>(clock.now() - start).count();
}

}  // namespace

// ---- PhaseMeter -----------------------------------------------------------------------------------

PhaseMeter::PhaseMeter(double phase_seconds) : phase_(phase_seconds) { samples_.reserve(100); }

const std::pair<double, std::uint64_t>* PhaseMeter::latest_at_or_before(double limit, bool exclude_last) const {
    const std::size_t count = exclude_last && !samples_.empty() ? samples_.size() - 1 : samples_.size();
    const std::pair<double, std::uint64_t>* found = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (samples_[i].first <= limit) found = &samples_[i];
    }
    return found;
}

std::optional<PhaseMeter::Reading> PhaseMeter::sample(double t, std::uint64_t bytes) {
    samples_.emplace_back(t, bytes);
    if (t > kWarmup) {
        const double target = std::max(t - kWindow, kWarmup);
        const auto* base = latest_at_or_before(target, true);
        if (!base) return std::nullopt;
        const double span = t - base->first;
        if (span <= kLeastWindowSpan) return std::nullopt;
        const double rate = mbps(bytes > base->second ? bytes - base->second : 0, span);
        if (rate > peak_) peak_ = rate;
        const float progress = static_cast<float>(std::min((t - kWarmup) / (phase_ - kWarmup), 1.0));
        return Reading{rate, progress};
    }
    if (t > kFirstReading) return Reading{mbps(bytes, t), 0.0f};
    return std::nullopt;
}

PhaseMeter::Figures PhaseMeter::finish(std::uint64_t total, double now) const {
    std::uint64_t bytes = total;
    double start = 0;
    if (const auto* base = latest_at_or_before(kWarmup, false)) {
        bytes = total > base->second ? total - base->second : 0;
        start = base->first;
    }
    const double span = now - start;
    Figures figures;
    figures.peak_mbps = peak_;
    if (span > kLeastAverageSpan) {
        figures.average_mbps = mbps(bytes, span);
        figures.final_mbps = std::isnan(figures.average_mbps) ? peak_ : std::max(peak_, figures.average_mbps);
    } else {
        figures.average_mbps = peak_;
        figures.final_mbps = peak_;
    }
    return figures;
}

// ---- Workers ----------------------------------------------------------------------------------------

platform::HttpClientOptions speed_test_client_options() {
    platform::HttpClientOptions options;
    options.user_agent = std::string(kBrowserUserAgent);
    options.direct = true;
    options.idle_per_host = 4;
    options.idle_lifetime = 30s;
    options.tcp_no_delay = true;
    return options;
}

void StopFlag::set() { flag_.store(true); }

void StopFlag::wait(platform::Clock& clock, std::chrono::nanoseconds duration) const {
    constexpr std::chrono::nanoseconds kStep = 50ms;
    while (duration.count() > 0 && !is_set()) {
        const auto step = std::min(duration, kStep);
        clock.sleep_for(step);
        duration -= step;
    }
}

std::string download_address(const TestServer& origin, std::uint64_t test_start_ms, int index, std::uint64_t number) {
    return origin.origin() + "/__down?bytes=100000000&_=d" + std::to_string(test_start_ms) + "t" +
           std::to_string(index) + "n" + std::to_string(number);
}

std::string upload_address(const TestServer& origin, std::uint64_t test_start_ms, int index, std::uint64_t number) {
    return origin.origin() + "/__up?_=u" + std::to_string(test_start_ms) + "t" + std::to_string(index) + "n" +
           std::to_string(number);
}

std::chrono::seconds retry_after_wait(const std::optional<std::string>& value) {
    constexpr std::chrono::seconds kDefault = 5s;
    if (!value) return kDefault;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return kDefault;
    }
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error != std::errc() || end != digits.data() + digits.size()) return kDefault;
    // Longer than any phase: the wait is cut to the phase's remaining time anyway.
    constexpr std::uint64_t kLongest = std::numeric_limits<std::int32_t>::max();
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

namespace {

std::string status_text(int status) {
    static const std::pair<int, std::string_view> reasons[] = {
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {413, "Payload Too Large"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {100, "Continue"},
        {410, "Gone"},
        {411, "Length Required"},
        {415, "Unsupported Media Type"},
        {501, "Not Implemented"},
        {505, "HTTP Version Not Supported"},
    };
    std::string text = std::to_string(status);
    for (const auto& [code, reason] : reasons) {
        if (code == status) return text + " " + std::string(reason);
    }
    return text;
}

std::string error_text(const platform::HttpError& error) { return error.detail; }

platform::HttpRequest base_request(const WorkerContext& context) {
    platform::HttpRequest request;
    request.allow_plain_http = context.origin.plain_http();
    request.connect_timeout = 10s;
    request.total_timeout = 120s;
    request.idle_timeout = 120s;
    request.max_body = std::numeric_limits<std::uint64_t>::max();
    request.max_redirects = 0;
    return request;
}

bool time_over(const WorkerContext& context, platform::Clock::Monotonic started) {
    return context.clock->now() - started >= context.phase_length || context.stop->is_set();
}

}  // namespace

void speed_test_download_worker(const WorkerContext& context) {
    const auto started = context.clock->now();
    const std::string origin = context.origin.origin();
    std::uint64_t number = 0;
    while (!time_over(context, started)) {
        ++number;
        platform::HttpRequest request = base_request(context);
        request.method = "GET";
        request.url = download_address(context.origin, context.test_start_ms, context.index, number);
        request.headers = {{"Referer", origin + "/"},
                           {"Origin", origin},
                           {"Accept", "*/*"},
                           {"Accept-Language", "en-US,en;q=0.9"},
                           {"Sec-Fetch-Dest", "empty"},
                           {"Sec-Fetch-Mode", "cors"},
                           {"Sec-Fetch-Site", "same-origin"}};
        int status = 0;
        bool released = false;
        platform::HttpHandler handler;
        handler.on_head = [&](int code, const std::vector<platform::HttpHeader>&, std::optional<std::uint64_t>) {
            status = code;
            if (code < 200 || code > 299) {
                released = true;
                return false;
            }
            return true;
        };
        handler.on_data = [&](std::string_view chunk) {
            context.counter->fetch_add(chunk.size());
            if (time_over(context, started)) {
                released = true;
                return false;
            }
            return true;
        };
        const auto answer = context.client->stream(request, handler);
        if (status == 0 && !answer) {
            log::warn(kEthernetLog,
                      "DL task " + std::to_string(context.index) + " error: " + error_text(answer.error()));
            context.clock->sleep_for(1s);
            continue;
        }
        if (status < 200 || status > 299) {
            log::warn(kEthernetLog, "DL task " + std::to_string(context.index) + " got status " + status_text(status));
            context.clock->sleep_for(3s);
            continue;
        }
        // A body that ended, failed or was let go: straight to the next request.
        (void)released;
    }
}

void UploadAnswers::unanswered(std::string error) {
    std::lock_guard lock(mutex_);
    unanswered_ = std::move(error);
}

std::optional<std::string> UploadAnswers::failure() const {
    if (taken_.load()) return std::nullopt;
    if (const int refused = refused_.load(); refused != 0) {
        return "The speed-test server refused every upload: " + status_text(refused);
    }
    std::lock_guard lock(mutex_);
    if (unanswered_) return "The speed-test server did not answer any upload: " + *unanswered_;
    return std::nullopt;
}

void speed_test_upload_worker(const WorkerContext& context) {
    const auto started = context.clock->now();
    const std::string origin = context.origin.origin();
    std::uint64_t number = 0;
    while (!time_over(context, started)) {
        ++number;
        platform::HttpRequest request = base_request(context);
        request.method = "POST";
        request.url = upload_address(context.origin, context.test_start_ms, context.index, number);
        request.shared_body = context.upload;
        request.headers = {{"Content-Type", "application/octet-stream"},
                           {"Origin", origin},
                           {"Referer", origin + "/"},
                           {"Sec-Fetch-Dest", "empty"},
                           {"Sec-Fetch-Mode", "cors"},
                           {"Sec-Fetch-Site", "same-origin"}};
        int status = 0;
        std::optional<std::string> retry_after;
        platform::HttpHandler handler;
        // Only the status and headers count. An accepted upload's short answer is still read to its
        // end, so that its connection goes back to the pool instead of being dropped; but not past
        // the phase, or an answer that never ends would hold the worker and its buffer.
        handler.on_head = [&](int code, const std::vector<platform::HttpHeader>& headers,
                              std::optional<std::uint64_t>) {
            status = code;
            for (const auto& h : headers) {
                if (h.name.size() == 11 && std::equal(h.name.begin(), h.name.end(), "retry-after", [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) == b;
                    })) {
                    retry_after = h.value;
                    break;
                }
            }
            return code >= 200 && code <= 299;
        };
        handler.on_data = [&](std::string_view) { return !time_over(context, started); };
        // The body is counted as it goes out, the way a download is counted as it comes in: the
        // same windows then see what the line carried. Counted once accepted, whole 4 MiB bodies
        // would land in the counter at once and a short window could hold several of them. Past
        // the phase the rest of the body is let go.
        handler.on_sent = [&](std::uint64_t bytes) {
            context.counter->fetch_add(bytes);
            return !time_over(context, started);
        };
        const auto answer = context.client->stream(request, handler);
        if (context.answers && status != 0) {
            if (status >= 200 && status <= 299) {
                context.answers->taken();
            } else {
                context.answers->refused(status);
            }
        }
        // Let go at the phase's end: no failure of the request's own.
        if (!answer && answer.error().kind == platform::HttpErrorKind::cancelled && time_over(context, started)) {
            continue;
        }
        if (status == 0) {
            const std::string error = answer ? std::string("no answer") : error_text(answer.error());
            if (context.answers) context.answers->unanswered(error);
            log::warn(kEthernetLog, "UL task " + std::to_string(context.index) + " error: " + error);
            context.clock->sleep_for(1s);
            continue;
        }
        if (status >= 200 && status <= 299) continue;
        log::warn(kEthernetLog, "UL task " + std::to_string(context.index) + " got status " + status_text(status));
        if (status == 429) {
            // The service's wait is honoured only while the phase lasts: past that the worker
            // would hold its client and the upload buffer for nothing.
            const auto left = context.phase_length - (context.clock->now() - started);
            const auto wait = std::min<std::chrono::nanoseconds>(retry_after_wait(retry_after), left);
            context.stop->wait(*context.clock, wait);
        } else {
            context.clock->sleep_for(2s);
        }
    }
}

// ---- The test ---------------------------------------------------------------------------------------

SpeedTest::SpeedTest(SpeedTestDeps deps) : deps_(std::move(deps)) {
    if (!deps_.make_client)
        deps_.make_client = [](const platform::HttpClientOptions& o) { return platform::make_http_client(o); };
    if (!deps_.download_worker) deps_.download_worker = speed_test_download_worker;
    if (!deps_.upload_worker) deps_.upload_worker = speed_test_upload_worker;
    if (!deps_.start_worker) {
        deps_.start_worker = [](std::function<void()> body) { return spawn_detached(std::move(body)).has_value(); };
    }
}

std::shared_ptr<platform::HttpClient> SpeedTest::build_client() {
    std::unique_ptr<platform::HttpClient> client;
    try {
        client = deps_.make_client(speed_test_client_options());
    } catch (...) {
        client.reset();
    }
    if (!client) client = deps_.make_client(platform::HttpClientOptions{});
    if (!client) client = platform::make_http_client({});
    return std::shared_ptr<platform::HttpClient>(std::move(client));
}

namespace {

// Whether a worker thread has ended, for a bounded wait on it.
struct WorkerEnd {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    void mark() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
    void wait_for(std::chrono::nanoseconds limit) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [this] { return ended; });
    }
};

}  // namespace

PhaseMeter::Figures SpeedTest::run_phase(const TestServer& origin, std::uint64_t start_ms, bool upload,
                                         std::shared_ptr<const std::string> buffer,
                                         std::shared_ptr<UploadAnswers> answers, const Emit& emit) {
    auto& clock = *deps_.clock;
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto stop = std::make_shared<StopFlag>();
    auto client = build_client();
    const Worker& worker = upload ? deps_.upload_worker : deps_.download_worker;
    const std::string stage = upload ? "upload" : "download";

    // The phase's time starts before its workers do: a byte they move is never counted before the
    // time it took began, which would show a warm-up reading above what the line carries.
    const auto start = clock.now();
    std::vector<std::shared_ptr<WorkerEnd>> ends;
    for (int index = 0; index < 4; ++index) {
        WorkerContext context{origin, deps_.timing.phase,        start_ms,    stop,   client, counter,
                              index,  upload ? buffer : nullptr, deps_.clock, answers};
        auto end = std::make_shared<WorkerEnd>();
        // A worker that fails ends only itself; one that cannot start simply adds nothing.
        auto body = [worker, context, end] {
            struct Mark {
                WorkerEnd& end;
                ~Mark() { end.mark(); }
            } mark{*end};
            worker(context);
        };
        if (!deps_.start_worker(std::function<void()>(body))) end->mark();
        ends.push_back(std::move(end));
    }
    client.reset();

    const double phase_seconds = std::chrono::duration<double>(deps_.timing.phase).count();
    PhaseMeter meter(phase_seconds);
    while (clock.now() - start < deps_.timing.phase) {
        clock.sleep_for(deps_.timing.sample);
        // The count first, then its time: a sampler held up between the two never credits bytes
        // to a moment before they arrived.
        const std::uint64_t bytes = counter->load();
        const double t = seconds_since(clock, start);
        if (auto reading = meter.sample(t, bytes)) {
            try {
                emit(SpeedProgress{round_tenth(reading->mbps), stage, reading->progress});
            } catch (...) {
                // A page that cannot be told does not stop the measurement.
            }
        }
    }
    const auto figures = meter.finish(counter->load(), seconds_since(clock, start));
    stop->set();
    for (const auto& end : ends) end->wait_for(deps_.timing.worker_wait);
    return figures;
}

std::expected<SpeedTestResult, std::string> SpeedTest::run(const TestServer& origin, const Emit& emit) {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) {
        log::warn(kEthernetLog, "Speed test already running, ignoring request");
        return SpeedTestResult{0.0, 0.0, "already_running"};
    }
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
    } clear{running_};

    log::info(kEthernetLog, "Starting speed test v5 (browser-like headers)...");
    auto& clock = *deps_.clock;
    clock.sleep_for(deps_.timing.pause_before);
    const auto since_epoch = clock.wall_now().time_since_epoch();
    const std::uint64_t start_ms =
        since_epoch.count() < 0
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());

    const auto down = run_phase(origin, start_ms, false, nullptr, nullptr, emit);
    log::info(kEthernetLog, "Download: " + one_decimal(down.final_mbps) + " Mbps (peak=" + one_decimal(down.peak_mbps) +
                                ", avg=" + one_decimal(down.average_mbps) + ")");
    clock.sleep_for(deps_.timing.pause_between);

    auto buffer = std::make_shared<const std::string>(kUploadBytes, static_cast<char>(0xAB));
    auto answers = std::make_shared<UploadAnswers>();
    const auto up = run_phase(origin, start_ms, true, buffer, answers, emit);
    // Bytes counted while no upload was taken measured only what the system buffered for a
    // service that refused or dropped them.
    if (auto failure = answers->failure()) {
        log::warn(kEthernetLog, "Speed test failed: " + *failure);
        return std::unexpected(std::move(*failure));
    }
    log::info(kEthernetLog, "Upload: " + one_decimal(up.final_mbps) + " Mbps (peak=" + one_decimal(up.peak_mbps) +
                                ", avg=" + one_decimal(up.average_mbps) + ")");
    log::info(kEthernetLog,
              "Speed test done: DL=" + one_decimal(down.final_mbps) + " UL=" + one_decimal(up.final_mbps));
    return SpeedTestResult{round_tenth(down.final_mbps), round_tenth(up.final_mbps), "success"};
}

}  // namespace od::network
