// The network tests for real: a shortened speed test over libcurl through a shaped path of the
// test's own, one worker's bytes against the loopback server's own count, and the bufferbloat test with
// Debian's curl in a tools folder and a "powershell" that times round trips to the server's
// latency path, whose delay grows with the downloads running (a bloated link).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <fstream>
#include <thread>

#include "network/ethernet.h"
#include "network/net_checks.h"
#include "network/shaped_path.h"
#include "network/speed_server.h"
#include "platform/fake/clock_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/http.h"
#include "platform/file_fixture.h"

namespace od::network {
namespace {

using namespace std::chrono_literals;
using testing::SpeedServer;

// A shortened speed test through a path shaped to 100 Mbit/s each way. The figures it may give
// on a machine that is busy with other work: not more than the path carries, and well above
// nothing (the bench holds both to iperf3's through the same path at full length). A worker kept
// off the processor adds the bytes acknowledged meanwhile in one lump when it runs again, so on
// a loaded machine one sampling window can hold a little of the window before it: a tenth over.
TEST(SpeedTestLive, ShortenedRunThroughAShapedPath) {
    constexpr double kRateMbps = 100.0;
    auto path = testing::ShapedPath::create(static_cast<std::uint64_t>(kRateMbps * 1e6));
    if (!path) GTEST_SKIP() << "no shaped path here: " << path.error();
    SpeedServer& server = (*path)->server();
    SpeedTestDeps deps{.clock = std::shared_ptr<platform::Clock>(platform::default_clock())};
    deps.timing.phase = 4s;
    deps.timing.pause_before = 100ms;
    deps.timing.pause_between = 100ms;
    SpeedTest test(deps);

    std::mutex mutex;
    std::vector<SpeedProgress> events;
    std::expected<SpeedTestResult, std::string> result;
    std::thread runner([&] {
        result = (*path)->on_client_side([&] {
            return test.run((*path)->origin(), [&](const SpeedProgress& p) {
                std::lock_guard lock(mutex);
                events.push_back(p);
            });
        });
    });
    while (!test.running()) std::this_thread::yield();
    EXPECT_EQ(test.run((*path)->origin(), [](const SpeedProgress&) {}), (SpeedTestResult{0.0, 0.0, "already_running"}));
    runner.join();
    EXPECT_FALSE(test.running());

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "success");
    constexpr double kMostSeen = kRateMbps * 1.1;
    EXPECT_LE(result->download_mbps, kMostSeen);
    EXPECT_LE(result->upload_mbps, kMostSeen);
    EXPECT_GT(result->download_mbps, kRateMbps / 10);
    EXPECT_GT(result->upload_mbps, kRateMbps / 10);
    // Downloads first, then uploads; progress only grows within a stage and ends at 1.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    std::size_t switch_at = 0;
    while (switch_at < events.size() && events[switch_at].stage == "download") ++switch_at;
    ASSERT_GT(switch_at, 0u);
    ASSERT_LT(switch_at, events.size());
    for (std::size_t i = switch_at; i < events.size(); ++i) EXPECT_EQ(events[i].stage, "upload");
    for (std::size_t i = 1; i < events.size(); ++i) {
        if (i != switch_at) {
            EXPECT_GE(events[i].progress, events[i - 1].progress);
        }
        EXPECT_LE(events[i].current_mbps, kMostSeen) << events[i].stage << " " << events[i].progress;
    }
    EXPECT_EQ(events[switch_at - 1].progress, 1.0f);
    EXPECT_EQ(events.back().progress, 1.0f);
    // Every request carried the browser's user agent.
    for (const auto& seen : server.requests()) {
        bool agent = false;
        for (const auto& [name, value] : seen.headers)
            agent = agent || (name == "User-Agent" && value == kBrowserUserAgent);
        EXPECT_TRUE(agent) << seen.target;
    }
}

TEST(SpeedTestLive, AWorkersCountMatchesTheServersAndStopsMidBody) {
    SpeedServer server;
    server.pace(10'000'000);
    WorkerContext context;
    context.origin = TestServer::loopback_http(server.port());
    context.phase_length = 1500ms;
    context.test_start_ms = 42;
    context.stop = std::make_shared<StopFlag>();
    context.client = platform::make_http_client(speed_test_client_options());
    context.counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    context.clock = std::shared_ptr<platform::Clock>(platform::default_clock());
    speed_test_download_worker(context);
    // The 100 MB body (10 s at this pace) was let go when the phase ended, not read to its end.
    const std::uint64_t counted = context.counter->load();
    EXPECT_GT(counted, 0u);
    EXPECT_LT(counted, 100'000'000u);
    EXPECT_LE(counted, server.sent_body_bytes());
    EXPECT_LT(server.sent_body_bytes() - counted, 4'000'000u);  // at most what sat in the buffers
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/__down?bytes=100000000&_=d42t0n1");
}

TEST(SpeedTestLive, UploadWorkerHonoursScriptedErrorsThenCounts) {
    SpeedServer server;
    server.script("/__up", {503, {}});
    server.script("/__up", {429, {{"retry-after", "1"}}});
    auto clock = std::make_shared<platform::FakeClock>();
    WorkerContext context;
    context.origin = TestServer::loopback_http(server.port());
    context.phase_length = 4s;
    context.stop = std::make_shared<StopFlag>();
    context.client = platform::make_http_client(speed_test_client_options());
    context.counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    context.upload = std::make_shared<const std::string>(kUploadBytes, static_cast<char>(0xAB));
    context.clock = clock;
    // The waits pass on the scripted clock; the phase ends once the fourth upload has begun.
    std::thread ender([&] {
        while (server.requests().size() < 4) std::this_thread::sleep_for(5ms);
        context.stop->set();
    });
    speed_test_upload_worker(context);
    ender.join();
    const auto seen = server.requests();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0].target, "/__up?_=u0t0n1");
    EXPECT_EQ(seen[2].target, "/__up?_=u0t0n3");
    EXPECT_EQ(clock->sleeps().front(), 2s);  // after the 503; then the 429's 1 s in short steps
    EXPECT_EQ(clock->total_slept(), 3s);
    // Every body that went out is counted, the refused ones too (they crossed the line), and the
    // last only as far as it went before the phase ended. One more body may have begun before the
    // stop was seen: the server's kernel acknowledges its first bytes before the server has read
    // its request line, so it can be counted without being among the requests seen yet.
    EXPECT_GE(context.counter->load(), 3 * kUploadBytes);
    EXPECT_LE(context.counter->load(), (seen.size() + 1) * kUploadBytes);
}

// A service that answers each upload once it has read a little of it and closes: an upload
// counts what the service read, and at most what its system took in for it unread (its small
// receive buffer), never the body the client handed to the connection.
TEST(SpeedTestLive, AnUploadAnsweredEarlyCountsOnlyWhatTheServerRead) {
    constexpr int kReceiveBuffer = 16 * 1024;  // the system doubles it
    SpeedServer server;
    server.receive_buffer(kReceiveBuffer);
    server.answer_uploads_early(200, 256 * 1024);
    WorkerContext context;
    context.origin = TestServer::loopback_http(server.port());
    context.phase_length = 1500ms;
    context.stop = std::make_shared<StopFlag>();
    context.client = platform::make_http_client(speed_test_client_options());
    context.counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    context.upload = std::make_shared<const std::string>(kUploadBytes, static_cast<char>(0xAB));
    context.clock = std::shared_ptr<platform::Clock>(platform::default_clock());
    context.answers = std::make_shared<UploadAnswers>();
    speed_test_upload_worker(context);
    const std::uint64_t requests = server.requests().size();
    ASSERT_GT(requests, 0u);
    const std::uint64_t unread_at_most = requests * 2 * kReceiveBuffer;
    EXPECT_LE(context.counter->load(), server.received_body_bytes() + unread_at_most);
    EXPECT_EQ(context.answers->every_one_refused(), 0);
}

// The same service through the whole test: the upload figure is no more than the bytes the
// service read would give if all of them had come in the shortest window a figure is taken over
// (half a second).
TEST(SpeedTestLive, AnEarlyAnsweringServiceGivesNoUploadFigureAboveWhatItRead) {
    constexpr int kReceiveBuffer = 16 * 1024;
    SpeedServer server;
    server.receive_buffer(kReceiveBuffer);
    server.answer_uploads_early(200, 256 * 1024);
    SpeedTestDeps deps{.clock = std::shared_ptr<platform::Clock>(platform::default_clock())};
    deps.timing.phase = 3s;
    deps.timing.pause_before = 10ms;
    deps.timing.pause_between = 10ms;
    SpeedTest test(deps);
    const auto result = test.run(TestServer::loopback_http(server.port()), [](const SpeedProgress&) {});
    ASSERT_TRUE(result) << result.error();
    std::uint64_t uploads = 0;
    for (const auto& seen : server.requests()) uploads += seen.target.starts_with("/__up") ? 1 : 0;
    const double read = static_cast<double>(server.received_body_bytes() + uploads * 2 * kReceiveBuffer);
    EXPECT_LE(result->upload_mbps, read * 8 / 0.5 / 1e6 + 0.1);
}

// A service that refuses every upload, or that only says "100 Continue" and closes: the test fails
// with what it answered, or that it answered nothing, whatever the bodies seemed to carry.
TEST(SpeedTestLive, AServiceThatTakesNoUploadFailsTheTest) {
    struct Case {
        int status;
        std::string error;
        bool reason_follows;  // the error is this text and the last error of an upload
    };
    const Case cases[] = {
        {413, "The speed-test server refused every upload: 413 Payload Too Large", false},
        {100, "The speed-test server did not answer any upload: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        SpeedServer server;
        server.answer_uploads_early(c.status, 0);
        // A slow download leaves the processors to the uploads, and a long phase lets a loaded
        // machine get at least one of them answered or dropped before it ends.
        server.pace(1'000'000);
        SpeedTestDeps deps{.clock = std::shared_ptr<platform::Clock>(platform::default_clock())};
        deps.timing.phase = 6s;
        deps.timing.pause_before = 10ms;
        deps.timing.pause_between = 10ms;
        SpeedTest test(deps);
        const auto result = test.run(TestServer::loopback_http(server.port()), [](const SpeedProgress&) {});
        ASSERT_FALSE(result) << result->status << " " << result->upload_mbps;
        if (c.reason_follows) {
            EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
            EXPECT_GT(result.error().size(), c.error.size()) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_FALSE(test.running());
    }
}

TEST(SpeedTestLive, TheSpeedTestClientGoesDirectAndReusesItsConnections) {
    SpeedServer server;
    // A proxy that does not exist: a client that used it would reach nothing.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    auto fetch_three = [&](const platform::HttpClientOptions& options) {
        auto client = platform::make_http_client(options);
        int ok = 0;
        for (int i = 0; i < 3; ++i) {
            platform::HttpRequest request;
            request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/__down?bytes=1000";
            request.allow_plain_http = true;
            const auto answer = client->fetch(request);
            ok += answer && answer->status == 200 && answer->body.size() == 1000 ? 1 : 0;
        }
        return ok;
    };
    EXPECT_EQ(fetch_three(platform::HttpClientOptions{}), 0);
    EXPECT_EQ(server.connections_accepted(), 0);
    EXPECT_EQ(fetch_three(speed_test_client_options()), 3);
    EXPECT_EQ(server.connections_accepted(), 1);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
}

// The monitor as the test sees it: every byte the server sent was received.
class ServerCountingMonitor final : public MonitorPort {
public:
    explicit ServerCountingMonitor(const SpeedServer& server) : server_(server) {}
    std::vector<std::string> running_app_paths() override { return {}; }
    std::pair<std::uint64_t, std::uint64_t> total_monitored_bytes() override {
        return {server_.sent_body_bytes(), server_.received_body_bytes()};
    }
    PolicyList apply_game_priority(std::string_view, const Policy&) override { return {}; }
    PolicyList apply_background_priority(const std::vector<std::string>&, std::int8_t) override { return {}; }
    void restore_app_policies(const PolicyList&) override {}

private:
    const SpeedServer& server_;
};

TEST(BufferbloatLive, BloatedLinkGivesACap) {
    if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "Debian's curl is not installed";
    SpeedServer server;
    server.pace(8'000'000);
    // Delays far above what a busy machine adds to a round trip of its own.
    server.latency(5ms, 200ms);
    platform::file_fixture::TempDir tools;
    std::filesystem::create_symlink("/usr/bin/curl", tools.path() / "curl");
    // Times one round trip to the latency path and prints it in milliseconds, as Test-Connection's
    // ResponseTime would.
    const auto powershell = tools.path() / "powershell";
    std::ofstream(powershell) << "#!/bin/sh\n"
                                 "/usr/bin/curl -s -o /dev/null -w '%{time_total}' http://127.0.0.1:"
                              << server.port() << "/latency | awk '{ printf \"%.1f\\n\", $1 * 1000 }'\n";
    ::chmod(powershell.c_str(), 0755);

    auto runner = platform::make_process_runner({tools.path(), {}});
    platform::FakeRegistry registry;
    NetoptSystem system(*runner, registry);
    ServerCountingMonitor monitor(server);
    auto clock = platform::default_clock();
    BloatDeps deps{.system = &system, .processes = runner.get(), .monitor = &monitor, .clock = clock.get()};

    const auto result = run_bloat_test(deps, TestServer::loopback_http(server.port()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_LT(result->idle_ms, 150.0f);
    EXPECT_GT(result->loaded_ms, result->idle_ms + 30.0f);
    EXPECT_TRUE(result->bloat);
    EXPECT_GT(result->down_rate_bps, 500'000u);
    EXPECT_LE(result->down_rate_bps, 8'400'000u);
    ASSERT_TRUE(result->suggested_cap_kbps);
    EXPECT_NEAR(*result->suggested_cap_kbps, 0.92 * result->down_rate_bps / 1024.0, 1.0);
    // The three loads fetched the test file.
    int loads = 0;
    for (const auto& seen : server.requests()) loads += seen.target == "/20mb.test" ? 1 : 0;
    EXPECT_EQ(loads, 3);
}

}  // namespace
}  // namespace od::network
