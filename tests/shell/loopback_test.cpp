#include "shell/loopback.h"

#include "platform/fake/clock_fake.h"
#include "platform/fake/socket_fake.h"
#include "shell/auth_links.h"
#include "base/url.h"
#include "shell_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace od::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempProfile;

const std::string attempt = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A connected socket to 127.0.0.1:port, or -1 when the port refuses.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void set_receive_limit(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A browser stand-in: connects to 127.0.0.1:port, sends the bytes, half-closes unless told to
// keep its side open, and reads until the listener closes (or, when given, until `limit` passes
// without a byte). Nothing when the port refuses.
std::optional<std::string> send_request(std::uint16_t port, std::string_view request, bool half_close = true,
                                        std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    const int fd = connect_to(port);
    if (fd < 0) return std::nullopt;
    if (limit) set_receive_limit(fd, *limit);
    if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

class Loopback : public ::testing::Test {
protected:
    Loopback() {
        app_ = testing::assembled_app(desktop_);
        (void)app_->build(config::generate_context(config::PackedAssetStore{}), SecondLaunch{{"/opt/o"}, "/"});
        config::WindowSettings main;
        main.label = "main";
        (void)desktop_.create_window(main);
        app_->add_listener("main", "deep-link-auth", 1);
        desktop_.log.clear();
        env_.sockets = platform::default_sockets();
        env_.clock = platform::default_clock();
        env_.start_thread = [this](std::function<void()> body) -> std::expected<void, std::string> {
            threads_.emplace_back(std::move(body));
            return {};
        };
    }
    ~Loopback() override { join(); }

    void join() {
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    std::uint16_t start(std::string_view id = attempt) {
        auto port = oauth_loopback_start(app_, state_, id, env_);
        EXPECT_TRUE(port.has_value()) << port.error();
        return port.value_or(0);
    }
    std::vector<std::string> events() {
        desktop_.drain();
        std::vector<std::string> out;
        for (const auto& l : desktop_.log) {
            if (l.starts_with("event main deep-link-auth ")) out.push_back(l.substr(26));
        }
        return out;
    }

    TempProfile profile_;
    FakeDesktop desktop_;
    std::shared_ptr<App> app_;
    LoopbackState state_;
    LoopbackEnv env_;
    std::vector<std::thread> threads_;
};

TEST(LoopbackAttempt, OnlyThirtySixHexDigitsOrHyphensPass) {
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {attempt, true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {std::string(36, '-'), true},
        {attempt.substr(1), false},
        {attempt + "0", false},
        {"g" + attempt.substr(1), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_attempt(c.id), c.valid) << c.id;
}

TEST(LoopbackResponse, HeadIsExactAndPagesAreTheTwoDocuments) {
    EXPECT_EQ(http_response("404 Not Found", ""),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
              "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n");
    // Seven lines each, no line feed at the end, the first three and the last shared.
    for (std::string_view page : {loopback_success_page, loopback_failure_page}) {
        EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 6);
        EXPECT_FALSE(page.ends_with('\n'));
    }
    EXPECT_EQ(loopback_success_page.size(), 974u);
    EXPECT_EQ(loopback_failure_page.size(), 791u);
    EXPECT_NE(loopback_success_page.find(">Signed in</h1>"), std::string_view::npos);
    EXPECT_NE(loopback_failure_page.find(">Sign-in did not finish</h1>"), std::string_view::npos);
}

TEST(FormUrlencoded, PairsArePlusAndPercentDecoded) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_form_urlencoded("a=1&&b=x+y&c&d=%41%zz&e=1=2"),
              (Pairs{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "A%zz"}, {"e", "1=2"}}));
    EXPECT_EQ(parse_form_urlencoded("n=%FF"), (Pairs{{"n", "\xEF\xBF\xBD"}}));
    EXPECT_EQ(parse_form_urlencoded(""), Pairs{});
}

TEST_F(Loopback, MatchingCallbackGetsThePageIsHandedOnAndEndsTheListener) {
    const struct {
        std::string query;
        std::string_view page;
    } cases[] = {
        {"attempt=" + attempt + "&code=abc", loopback_success_page},
        {"state=1&error=access_denied&attempt=" + attempt, loopback_failure_page},
        {"error=x&code=y&attempt=" + attempt, loopback_success_page},
        // The identifier sent percent-encoded still matches.
        {"code=1&attempt=%30f8fad5b%2Dd9cb-469f-a165-70867728950e", loopback_success_page},
    };
    for (const auto& c : cases) {
        const std::uint16_t port = start();
        const auto answer = send_request(port, get("/auth/callback?" + c.query));
        join();
        ASSERT_TRUE(answer) << c.query;
        EXPECT_EQ(*answer, http_response("200 OK", c.page)) << c.query;
        EXPECT_EQ(events(), std::vector<std::string>{"\"orvanesuite://auth/callback?" + c.query + "\""});
        EXPECT_NE(std::find(desktop_.log.begin(), desktop_.log.end(), "window main show"), desktop_.log.end());
        desktop_.log.clear();
        // Handled once: the port is closed afterwards.
        EXPECT_FALSE(send_request(port, get("/auth/callback?" + c.query)));
    }
    auto queued = take_pending_auth_links(*app_->state<PendingAuthLinks>());
    EXPECT_EQ(queued.value_or(std::vector<std::string>{}).size(), std::size(cases));
    // The debug log notes the arrival, never the URL.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        expected.push_back("Authentication callback received over loopback");
        expected.push_back("Authentication callback received");
    }
    EXPECT_EQ(testing::only(profile_.debug_lines(), {"Authentication callback"}), expected);
}

TEST_F(Loopback, OtherRequestsAreRefusedAndTheListenerKeepsWaiting) {
    const std::string not_found = http_response("404 Not Found", "");
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {get("/favicon.ico"), not_found},
        {get("/auth/callback?attempt=" + std::string(36, '-') + "&code=1"), not_found},
        {get("/auth/callback?code=1"), not_found},
        {get("/auth/callback"), not_found},
        {"POST /auth/callback?attempt=" + attempt + " HTTP/1.1\r\n\r\n", ""},
        {"get /auth/callback?attempt=" + attempt + " HTTP/1.1\r\n\r\n", ""},
        {"GET\r\n\r\n", ""},
        {"", ""},
    };
    const std::uint16_t port = start();
    for (const auto& c : cases) {
        EXPECT_EQ(send_request(port, c.request), std::optional<std::string>(c.answer)) << c.request;
    }
    EXPECT_TRUE(events().empty());
    oauth_loopback_stop(state_);
    join();
}

TEST_F(Loopback, FirstLineIsReadWithoutWaitingForTheRestOfTheRequest) {
    const std::uint16_t port = start();
    // The browser keeps its side open; the listener answers as soon as the line is complete.
    const auto answer = send_request(port, "GET /auth/callback?code=1&attempt=" + attempt + " HTTP/1.1\n", false);
    join();
    EXPECT_EQ(answer, std::optional<std::string>(http_response("200 OK", loopback_success_page)));
}

// Another local program connects first and sends a byte now and then, never a whole line: the
// one limit per connection ends it, and the browser's callback behind it is answered.
class SlowClient {
public:
    explicit SlowClient(std::uint16_t port) {
        thread_ = std::thread([this, port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                connected_ = true;
                // At most 90 s, so that a listener that never lets go still ends the test.
                for (int i = 0; i < 300 && !done_; ++i) {
                    if (::send(fd, "G", 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(300ms);
                }
            }
            connected_ = true;
            ::close(fd);
        });
        while (!connected_) std::this_thread::sleep_for(1ms);
    }
    ~SlowClient() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> connected_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(Loopback, ASlowClientDoesNotKeepAValidCallbackWaiting) {
    const std::uint16_t port = start();
    SlowClient slow(port);
    const auto started = std::chrono::steady_clock::now();
    const auto answer = send_request(port, get("/auth/callback?code=1&attempt=" + attempt));
    const auto took = std::chrono::steady_clock::now() - started;
    join();
    EXPECT_EQ(answer, std::optional<std::string>(http_response("200 OK", loopback_success_page)));
    // The slow one had 3 s for its line; a busy machine may add to that, never tens of seconds.
    EXPECT_LT(took, 30s);
}

// Connections that another local program opens and leaves silent, before the browser's.
class IdleClients {
public:
    IdleClients(std::uint16_t port, int count) {
        for (int i = 0; i < count; ++i) fds_.push_back(connect_to(port));
    }
    ~IdleClients() {
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    int operator[](std::size_t i) const { return fds_[i]; }
    std::size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

// How an idle client's connection stands after waiting up to `limit` for the listener.
enum class Peer { closed, open, answered };
Peer peer_state(int fd, std::chrono::milliseconds limit) {
    set_receive_limit(fd, limit);
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n > 0) return Peer::answered;
    if (n == 0 || errno == ECONNRESET) return Peer::closed;
    return Peer::open;
}

// The idle clients below close their side before the listener is waited for, so that a listener
// that is stuck on them fails the checks rather than the test's time.
TEST_F(Loopback, ManyIdleConnectionsDoNotKeepAValidCallbackWaiting) {
    env_.read_timeout = 3s;
    const std::uint16_t port = start();
    {
        IdleClients idle(port, 50);
        const auto started = std::chrono::steady_clock::now();
        const auto answer = send_request(port, get("/auth/callback?code=1&attempt=" + attempt), true, 40s);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(answer, std::optional<std::string>(http_response("200 OK", loopback_success_page)));
        // The callback waits at most for its own line, however many came before it: a few of its
        // deadlines even on a busy machine, never the fifty one after another.
        EXPECT_LT(took, 4 * env_.read_timeout);
    }
    join();
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(Loopback, WhenFullTheOldestWaitingConnectionIsDroppedAndTheEndClosesTheRest) {
    env_.read_timeout = 120s;  // only a drop or the listener's end lets an idle one go
    const std::uint16_t port = start();
    {
        IdleClients idle(port, static_cast<int>(loopback_connections) + 1);
        // One over: the first is closed without an answer, the next one is left waiting.
        EXPECT_EQ(peer_state(idle[0], 20s), Peer::closed);
        EXPECT_EQ(peer_state(idle[1], 300ms), Peer::open);
        // The callback makes room for itself the same way and ends the listener, which closes
        // every connection it still holds.
        EXPECT_EQ(send_request(port, get("/auth/callback?code=1&attempt=" + attempt), true, 20s),
                  std::optional<std::string>(http_response("200 OK", loopback_success_page)));
        for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_EQ(peer_state(idle[i], 5s), Peer::closed) << i;
    }
    join();
}

TEST_F(Loopback, AStopClosesEveryConnection) {
    env_.read_timeout = 120s;
    const std::uint16_t port = start();
    {
        IdleClients idle(port, 3);
        // The listener has taken them in once the fourth, empty one is closed.
        EXPECT_EQ(send_request(port, "", true, 20s), std::optional<std::string>(""));
        oauth_loopback_stop(state_);
        for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_EQ(peer_state(idle[i], 5s), Peer::closed) << i;
    }
    join();
}

TEST_F(Loopback, TheListenersLimitEndsAConnectionInProgress) {
    env_.time_limit = 2s;
    env_.read_timeout = 60s;  // only the listener's end can cut it short
    const std::uint16_t port = start();
    SlowClient slow(port);
    const auto started = std::chrono::steady_clock::now();
    join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_FALSE(send_request(port, get("/auth/callback?code=1&attempt=" + attempt)));
}

TEST_F(Loopback, SecondStartStopsTheFirstListener) {
    const std::uint16_t first = start();
    const std::string second_id = std::string(35, 'a') + "b";
    const std::uint16_t second = start(second_id);
    ASSERT_EQ(threads_.size(), 2u);
    threads_[0].join();  // ends on its own once it sees its flag
    EXPECT_FALSE(send_request(first, get("/auth/callback?code=1&attempt=" + attempt)));
    EXPECT_EQ(send_request(second, get("/auth/callback?code=1&attempt=" + attempt)),
              std::optional<std::string>(http_response("404 Not Found", "")));
    oauth_loopback_stop(state_);
    oauth_loopback_stop(state_);  // finds nothing and changes nothing
    join();
    EXPECT_FALSE(send_request(second, get("/")));
    EXPECT_TRUE(events().empty());
}

TEST(LoopbackStop, WithoutAListenerChangesNothing) {
    LoopbackState state;
    oauth_loopback_stop(state);
    EXPECT_EQ(*state.flag.with([](StopFlag& f) { return f; }), nullptr);
}

// The rest runs on the fake sockets and the fake clock.
class LoopbackScripted : public ::testing::Test {
protected:
    LoopbackScripted() {
        env_.sockets = sockets_;
        env_.clock = clock_;
        env_.start_thread = [this](std::function<void()> body) -> std::expected<void, std::string> {
            if (thread_failure_) return std::unexpected(*thread_failure_);
            body_ = std::move(body);
            return {};
        };
    }

    TempProfile profile_;
    std::shared_ptr<platform::FakeSockets> sockets_ = std::make_shared<platform::FakeSockets>();
    std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
    LoopbackEnv env_;
    LoopbackState state_;
    std::function<void()> body_;
    std::optional<std::string> thread_failure_;
};

TEST_F(LoopbackScripted, SetupFailuresGiveTheirTextsAndRegisterNothing) {
    const platform::OsError denied = platform::os_error(10013);
    auto earlier = std::make_shared<std::atomic<bool>>(false);
    (void)state_.flag.with([&](StopFlag& f) { f = earlier; });

    EXPECT_EQ(oauth_loopback_start(nullptr, state_, "nope", env_).error(), "invalid attempt");
    sockets_->bind_failure = denied;
    EXPECT_EQ(oauth_loopback_start(nullptr, state_, attempt, env_).error(), "loopback bind failed: " + denied.text());
    sockets_->bind_failure.reset();
    sockets_->non_blocking_failure = denied;
    EXPECT_EQ(oauth_loopback_start(nullptr, state_, attempt, env_).error(), "loopback setup failed: " + denied.text());
    sockets_->non_blocking_failure.reset();
    sockets_->address_failure = denied;
    EXPECT_EQ(oauth_loopback_start(nullptr, state_, attempt, env_).error(), denied.text());

    EXPECT_EQ(sockets_->listeners_opened(), 2u);
    EXPECT_EQ(sockets_->listeners_closed(), 2u);
    EXPECT_FALSE(earlier->load());
    EXPECT_EQ(*state_.flag.with([](StopFlag& f) { return f; }), earlier);
}

TEST_F(LoopbackScripted, ThreadThatCannotStartClosesTheSocketAndTakesItsFlagBack) {
    auto earlier = std::make_shared<std::atomic<bool>>(false);
    (void)state_.flag.with([&](StopFlag& f) { f = earlier; });
    thread_failure_ = "Resource temporarily unavailable";
    EXPECT_EQ(oauth_loopback_start(nullptr, state_, attempt, env_).error(),
              "loopback setup failed: Resource temporarily unavailable");
    EXPECT_EQ(sockets_->listeners_closed(), 1u);
    // The earlier listener was already told to stop; the state now holds nobody's flag.
    EXPECT_TRUE(earlier->load());
    EXPECT_EQ(*state_.flag.with([](StopFlag& f) { return f; }), nullptr);
}

TEST_F(LoopbackScripted, ListenerClosesItsPortWhenTheTimeLimitIsReached) {
    auto port = oauth_loopback_start(nullptr, state_, attempt, env_);
    ASSERT_TRUE(port);
    EXPECT_EQ(*port, 49152);
    sockets_->queue_accept_failure(platform::os_error(10054));
    body_();
    EXPECT_EQ(sockets_->listeners_closed(), 1u);
    const auto sleeps = clock_->sleeps();
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps.front(), 200ms);  // a failed accept waits longer than an empty one
    EXPECT_EQ(sleeps.back(), 80ms);
    EXPECT_GE(clock_->total_slept(), 360s);
    EXPECT_LT(clock_->total_slept(), 360s + 80ms);
}

TEST_F(LoopbackScripted, ConnectionsAreReadBlockingWithTheTimeOutAndWriteFailuresIgnored) {
    env_.read_timeout = 3s;
    ASSERT_TRUE(oauth_loopback_start(nullptr, state_, attempt, env_));
    // A read that times out in the middle of a line: what arrived is all there is. The matching
    // one ends the listener, which drops whoever is still reading, so it comes only once the
    // first has been read.
    sockets_->queue_connection({"GET", platform::os_error(10060), {}});
    sockets_->queue_connection_after_read_of(
        0, {"GET /auth/callback?attempt=" + attempt + "\r\n", {}, platform::os_error(10054)});
    body_();
    const auto conns = sockets_->connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_TRUE(conns[0].read_to_end);
    for (const auto& c : conns) {
        EXPECT_TRUE(c.blocking);
        EXPECT_EQ(c.read_timeout, std::optional<std::chrono::milliseconds>(3s));
        EXPECT_TRUE(c.closed);
        EXPECT_EQ(c.sent, "");
    }
    // The second one matched: the listener ended after it, whatever became of the answer.
    EXPECT_EQ(sockets_->listeners_closed(), 1u);
    EXPECT_EQ(clock_->total_slept(), 0s);
}

// A local program floods the listener with silent connections while the browser is half-way
// through its line: when the listener is full, a silent one goes, never the browser's.
TEST_F(LoopbackScripted, WhenFullASilentConnectionGoesBeforeOneThatHasBegunItsLine) {
    env_.read_timeout = 120s;  // only a drop or the stop lets a connection go
    ASSERT_TRUE(oauth_loopback_start(nullptr, state_, attempt, env_));
    platform::FakeIncoming begun{"GET /auth/callback?code=1&attempt=" + attempt, {}, {}};
    begun.stays_open = true;
    sockets_->queue_connection(begun);
    platform::FakeIncoming silent;
    silent.stays_open = true;
    // Each comes only once the browser's bytes have been read.
    for (std::size_t i = 0; i < loopback_connections; ++i) sockets_->queue_connection_after_read_of(0, silent);
    std::thread listener(body_);
    auto dropped = [&] {
        const auto conns = sockets_->connections();
        return conns.size() == loopback_connections + 1 && conns[1].closed;
    };
    for (int i = 0; i < 2000 && !dropped(); ++i) std::this_thread::sleep_for(10ms);
    const auto conns = sockets_->connections();
    oauth_loopback_stop(state_);
    listener.join();
    ASSERT_EQ(conns.size(), loopback_connections + 1);
    EXPECT_FALSE(conns[0].closed);
    EXPECT_TRUE(conns[1].closed);
    for (std::size_t i = 2; i < conns.size(); ++i) EXPECT_FALSE(conns[i].closed) << i;
    EXPECT_TRUE(sockets_->connections()[0].closed);  // the stop ends it
}

}  // namespace
}  // namespace od::shell
