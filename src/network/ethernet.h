#pragma once
// The speed test: a download phase and an upload phase against the speed-test service named by
// the setting "speedTestOrigin", four transfer workers per phase adding to one byte counter while
// the phase samples it every 250 ms, sends "speed-progress" events and works out its figure (the
// better of the best 3 s window and the average after the warm-up).
//
//   run_speed_test {}   job   SpeedTestResult   (events: speed-progress)
//
// The command's job thread runs the phases and their waits; each worker runs on a thread of its
// own, so no task-pool thread ever blocks. One test at a time: a second request while one runs is
// answered {0, 0, "already_running"} at once. The running flag is cleared on every way out.
// An upload counts only the body bytes the service acknowledged before it answered; an upload
// phase in which the service refused every upload fails with its answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/test_servers.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "records/record.h"

namespace od::network {

inline constexpr std::string_view kEthernetLog = "orvanesuite::ethernet";

struct SpeedTestResult {
    double download_mbps = 0;
    double upload_mbps = 0;
    std::string status;
    friend bool operator==(const SpeedTestResult&, const SpeedTestResult&) = default;
};
constexpr auto describe(json::tag<SpeedTestResult>) {
    using json::field;
    return json::record<SpeedTestResult>("SpeedTestResult", field("download_mbps", &SpeedTestResult::download_mbps),
                                         field("upload_mbps", &SpeedTestResult::upload_mbps),
                                         field("status", &SpeedTestResult::status));
}

struct SpeedProgress {
    double current_mbps = 0;
    std::string stage;
    float progress = 0;
    friend bool operator==(const SpeedProgress&, const SpeedProgress&) = default;
};
constexpr auto describe(json::tag<SpeedProgress>) {
    using json::field;
    return json::record<SpeedProgress>("SpeedProgress", field("current_mbps", &SpeedProgress::current_mbps),
                                       field("stage", &SpeedProgress::stage),
                                       field("progress", &SpeedProgress::progress));
}

// To the nearest tenth, halves away from zero.
double round_tenth(double value);

// ---- Sampling arithmetic --------------------------------------------------------------------------

// One phase's samples, peak and result. Times are seconds since the phase start.
class PhaseMeter {
public:
    explicit PhaseMeter(double phase_seconds = 12.0);

    struct Reading {
        double mbps = 0;  // not yet rounded
        float progress = 0;
    };
    // Appends (t, bytes); the reading to send for it, if any.
    std::optional<Reading> sample(double t, std::uint64_t bytes);

    struct Figures {
        double final_mbps = 0;
        double peak_mbps = 0;
        double average_mbps = 0;
    };
    // `total` is the counter now, `now` the time since the phase start now.
    Figures finish(std::uint64_t total, double now) const;

    double peak() const { return peak_; }

private:
    // The latest sample at or before `limit`, the last one (just appended) excluded when asked.
    const std::pair<double, std::uint64_t>* latest_at_or_before(double limit, bool exclude_last) const;

    double phase_;
    double peak_ = 0;
    std::vector<std::pair<double, std::uint64_t>> samples_;
};

// ---- Transfer workers -----------------------------------------------------------------------------

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";
inline constexpr std::size_t kUploadBytes = 4'194'304;

// The speed-test client's settings: browser user agent, no proxy, pool of 4 idle connections per
// host kept 30 s, Nagle off.
platform::HttpClientOptions speed_test_client_options();

// The phase's stop flag, which a waiting worker wakes on.
class StopFlag {
public:
    void set();
    bool is_set() const { return flag_.load(); }
    // Sleeps `duration` on `clock` in short steps, returning early once the flag is set.
    void wait(platform::Clock& clock, std::chrono::nanoseconds duration) const;

private:
    std::atomic<bool> flag_{false};
};

// What the upload phase's requests were answered: whether the service took any upload, else the
// status of its last refusal.
class UploadAnswers {
public:
    void taken() { taken_.store(true); }
    void refused(int status) { refused_.store(status); }
    // An upload that ended with no answer at all (the connection closed or failed), not one let
    // go at the phase's end.
    void unanswered(std::string error);
    // The status of the last refusal when no upload was taken; 0 when one was, or none was answered.
    int every_one_refused() const { return taken_.load() ? 0 : refused_.load(); }
    // Why the phase measured nothing the service took, when no upload was taken: "The speed-test
    // server refused every upload: <status>" after a refusal, else "The speed-test server did not
    // answer any upload: <last error>" after an upload that ended unanswered. Nothing when one
    // was taken, or when every upload was still under way at the phase's end (a slow line).
    std::optional<std::string> failure() const;

private:
    std::atomic<bool> taken_{false};
    std::atomic<int> refused_{0};
    mutable std::mutex mutex_;
    std::optional<std::string> unanswered_;
};

struct WorkerContext {
    TestServer origin;
    std::chrono::nanoseconds phase_length{std::chrono::seconds(12)};
    std::uint64_t test_start_ms = 0;
    std::shared_ptr<StopFlag> stop;
    std::shared_ptr<platform::HttpClient> client;
    std::shared_ptr<std::atomic<std::uint64_t>> counter;
    int index = 0;
    std::shared_ptr<const std::string> upload;  // upload workers only
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<UploadAnswers> answers;  // upload workers only; may be empty
};

std::string download_address(const TestServer& origin, std::uint64_t test_start_ms, int index, std::uint64_t number);
std::string upload_address(const TestServer& origin, std::uint64_t test_start_ms, int index, std::uint64_t number);
// The wait a 429's "retry-after" asks for: "+"? digits fitting 64 bits, else 5 s.
std::chrono::seconds retry_after_wait(const std::optional<std::string>& value);

void speed_test_download_worker(const WorkerContext& context);
void speed_test_upload_worker(const WorkerContext& context);

// ---- The test -------------------------------------------------------------------------------------

struct SpeedTiming {
    std::chrono::nanoseconds phase{std::chrono::seconds(12)};
    std::chrono::nanoseconds pause_before{std::chrono::seconds(1)};
    std::chrono::nanoseconds pause_between{std::chrono::seconds(3)};
    std::chrono::nanoseconds sample{std::chrono::milliseconds(250)};
    std::chrono::nanoseconds worker_wait{std::chrono::seconds(2)};
};

using HttpClientFactory = std::function<std::unique_ptr<platform::HttpClient>(const platform::HttpClientOptions&)>;
using Worker = std::function<void(const WorkerContext&)>;
// Starts a worker's body on a thread of its own; false when it could not be started.
using WorkerStarter = std::function<bool(std::function<void()>)>;

struct SpeedTestDeps {
    std::shared_ptr<platform::Clock> clock{};
    HttpClientFactory make_client{};  // empty: platform::make_http_client
    SpeedTiming timing{};
    Worker download_worker{};      // empty: speed_test_download_worker
    Worker upload_worker{};        // empty: speed_test_upload_worker
    WorkerStarter start_worker{};  // empty: a detached thread
};

class SpeedTest {
public:
    explicit SpeedTest(SpeedTestDeps deps);

    using Emit = std::function<void(const SpeedProgress&)>;
    // The figures, or why the test failed: an upload phase in which the service refused every
    // upload names its answer, since the bytes it refused say nothing about the line.
    std::expected<SpeedTestResult, std::string> run(const TestServer& origin, const Emit& emit);
    bool running() const { return running_.load(); }

private:
    PhaseMeter::Figures run_phase(const TestServer& origin, std::uint64_t start_ms, bool upload,
                                  std::shared_ptr<const std::string> buffer, std::shared_ptr<UploadAnswers> answers,
                                  const Emit& emit);
    std::shared_ptr<platform::HttpClient> build_client();

    SpeedTestDeps deps_;
    std::atomic<bool> running_{false};
};

}  // namespace od::network
