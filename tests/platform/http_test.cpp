// The HTTP client against a real TLS server on loopback, and the address rules it applies
// before connecting.

#include "platform/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "https_test_server.h"
#include "platform/fake/http_fake.h"

namespace od::platform {
namespace {

using test::HttpsTestServer;

// Every field not set here keeps its default, so a test that posts a body changes the returned
// request afterwards. The cap of 1,000,000 bytes is larger than the scripted bodies of the tests
// that leave it out, which keeps too_large out of their results.
HttpRequest get(std::string url, std::uint64_t max_body = 1'000'000) {
    HttpRequest request;
    request.url = std::move(url);
    request.max_body = max_body;
    return request;
}

// The server signs its certificate with an authority made for that one instance, so the client has
// to be built from the same server object it will call. A client without this authority fails in
// the handshake, which the "authority not trusted" case relies on.
std::unique_ptr<HttpClient> trusting_client(const HttpsTestServer& server) {
    return make_http_client(HttpClientOptions{server.authority_pem(), "OrvaneSuite-test"});
}

TEST(HttpClient, FetchesOverHttpsAndFollowsHttpsRedirects) {
    HttpsTestServer server;
    // Routes are filled by position: status, headers, body, cut_after, chunked, hold. The empty
    // braces in fourth place mean that the body is not cut, and the delay left out at the end
    // stays zero.
    server.route("/ok", {200, {{"X-Answer", "yes"}}, "hello", {}, false, false});
    server.route("/hop", {302, {{"Location", "/ok"}}, "moved", {}, false, false});
    // The server sends chunks of up to 8192 bytes, so these 50,000 arrive as six full chunks and a
    // last one of 848. The client has to join them again without any announced length.
    server.route("/chunks", {200, {}, std::string(50'000, 'c'), {}, true, false});
    server.route("/gone", {404, {}, "not here", {}, false, false});
    auto client = trusting_client(server);

    auto ok = client->fetch(get(server.url("/ok")));
    ASSERT_TRUE(ok) << ok.error().detail;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "hello");
    // The route wrote the name as "X-Answer"; asking in lower case checks that the lookup ignores
    // case.
    EXPECT_EQ(ok->header("x-answer"), "yes");

    auto hop = client->fetch(get(server.url("/hop")));
    ASSERT_TRUE(hop) << hop.error().detail;
    EXPECT_EQ(hop->body, "hello");  // the redirect's own body is dropped
    // The answer carries the address it finally came from, not the one that was asked for.
    EXPECT_EQ(hop->url, server.url("/ok"));

    auto chunks = client->fetch(get(server.url("/chunks")));
    ASSERT_TRUE(chunks) << chunks.error().detail;
    EXPECT_EQ(chunks->body.size(), 50'000u);

    // A status is an answer, not a failure: the caller decides what 404 means.
    auto gone = client->fetch(get(server.url("/gone")));
    ASSERT_TRUE(gone) << gone.error().detail;
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->body, "not here");
}

// Uses the three-part handler directly: the first callback gets the status, headers and announced
// length, the second gets pieces of the body, and the third, for bytes sent, is left null because
// this request has no body.
TEST(HttpClient, StreamsTheBodyWithItsAnnouncedLength) {
    HttpsTestServer server;
    const std::string body(300'000, 'x');
    server.route("/file", {200, {}, body, {}, false, false});
    auto client = trusting_client(server);

    std::optional<std::uint64_t> announced;
    std::string got;
    int heads = 0;
    HttpHandler handler{[&](int status, const std::vector<HttpHeader>&, std::optional<std::uint64_t> length) {
                            ++heads;
                            EXPECT_EQ(status, 200);
                            announced = length;
                            return true;
                        },
                        [&](std::string_view chunk) {
                            got.append(chunk);
                            return true;
                        },
                        nullptr};
    // The cap equals the body length exactly, 300,000 bytes, so this also pins the limit as
    // inclusive: a body that just reaches it must pass.
    auto streamed = client->stream(get(server.url("/file"), body.size()), handler);
    ASSERT_TRUE(streamed) << streamed.error().detail;
    // The head must be reported once, however many pieces the body comes in.
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(announced, body.size());
    EXPECT_EQ(streamed->received, body.size());
    EXPECT_EQ(got, body);
}

// Each row pairs one way of failing with the error kind the caller must see and with the requests
// the server may have received for it. The second part tells a refusal made before connecting from
// one made after an answer had begun.
TEST(HttpClient, RefusesAndFailsWithTheRightKind) {
    HttpsTestServer server;
    // The target has the same host and port and differs in its scheme, so nothing but the step
    // from https to http can be the reason for the refusal.
    server.route("/to-http", {302, {{"Location", server.plain_url("/ok")}}, "", {}, false, false});
    server.route("/ok", {200, {}, "fine", {}, false, false});
    server.route("/big", {200, {}, std::string(20'000, 'b'), {}, false, false});
    server.route("/big-chunked", {200, {}, std::string(20'000, 'b'), {}, true, false});
    // The head announces 10,000 bytes, but the connection ends after 4,000, so the client can tell
    // the loss from the count.
    server.route("/short", {200, {}, std::string(10'000, 's'), 4'000, false, false});
    // No length is announced here. The server sends one chunk of 4,000 bytes and leaves out the
    // closing zero-length chunk, and that missing end is the sign that the body is incomplete.
    server.route("/short-chunked", {200, {}, std::string(10'000, 's'), 4'000, true, false});
    // The value is 1,048,576 characters long while the body is four bytes, so the too_large
    // expected for it comes from the head and not from max_body.
    server.route("/huge-header", {200, {{"X-Long", std::string(1 << 20, 'h')}}, "fine", {}, false, false});
    const auto trusted = trusting_client(server);
    // Built without the test authority, so the handshake with the server fails and no request line
    // is ever recorded for it.
    const auto untrusted = make_http_client();

    struct Case {
        const char* name;
        HttpClient* client;
        std::string url;
        std::uint64_t max_body;
        HttpErrorKind kind;
        std::vector<std::string> requests;  // what the server saw
    };
    const Case cases[] = {
        {"plain http address", trusted.get(), server.plain_url("/ok"), 1'000'000, HttpErrorKind::insecure, {}},
        {"redirect to http",
         trusted.get(),
         server.url("/to-http"),
         1'000'000,
         HttpErrorKind::insecure,
         {"GET /to-http"}},
        {"announced body over the cap",
         trusted.get(),
         server.url("/big"),
         10'000,
         HttpErrorKind::too_large,
         {"GET /big"}},
        {"counted body over the cap",
         trusted.get(),
         server.url("/big-chunked"),
         10'000,
         HttpErrorKind::too_large,
         {"GET /big-chunked"}},
        {"body cut short", trusted.get(), server.url("/short"), 1'000'000, HttpErrorKind::interrupted, {"GET /short"}},
        {"chunked body cut short",
         trusted.get(),
         server.url("/short-chunked"),
         1'000'000,
         HttpErrorKind::interrupted,
         {"GET /short-chunked"}},
        {"one header line of 1 MB",
         trusted.get(),
         server.url("/huge-header"),
         1'000'000,
         HttpErrorKind::too_large,
         {"GET /huge-header"}},
        {"closed port",
         trusted.get(),
         "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/ok",
         1'000'000,
         HttpErrorKind::unreachable,
         {}},
        {"authority not trusted", untrusted.get(), server.url("/ok"), 1'000'000, HttpErrorKind::unreachable, {}},
        {"not an address", trusted.get(), "ftp://127.0.0.1/ok", 1'000'000, HttpErrorKind::invalid, {}},
    };
    // Index of the first request line not yet matched to a case. The server's list keeps growing
    // over the whole loop, so each case compares the part from here to the end.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.client->fetch(get(c.url, c.max_body));
        ASSERT_FALSE(result) << result->status;
        EXPECT_EQ(result.error().kind, c.kind) << result.error().detail;
        // The library's own words for a refused answer are not the reason shown.
        EXPECT_EQ(result.error().detail.find("memory"), std::string::npos) << result.error().detail;
        // The server records a request line before it writes any of its answer, so a line
        // belonging to a fetch that failed on the answer is already in this copy.
        const auto requests = server.requests();
        EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(seen), requests.end()),
                  c.requests);
        // Moved on even when the comparison above failed, so one wrong case does not shift the
        // expectations of those after it.
        seen = requests.size();
    }
    // The plain-http address never reached the server at all.
    EXPECT_EQ(server.requests().size(), 6u);
}

TEST(HttpClient, CancelsARunningTransfer) {
    HttpsTestServer server;
    // Announces 1,000,000 bytes, sends 20,000 and then stays silent with the connection open. The
    // transfer can therefore not finish by itself before the stop is asked for.
    HttpsTestServer::Route held{200, {}, std::string(1'000'000, 'h'), 20'000, false, true};
    server.route("/held", held);
    auto client = trusting_client(server);

    std::stop_source stop;
    std::uint64_t got = 0;
    HttpHandler handler{nullptr,
                        [&](std::string_view chunk) {
                            got += chunk.size();
                            // The stop is asked for when the last byte the server will send has
                            // arrived, so the client has to notice it while no more data comes in.
                            // The callback still answers true, which leaves the token as the one
                            // cause of the cancellation.
                            if (got >= 20'000) stop.request_stop();
                            return true;
                        },
                        nullptr};
    // The cap lies above the announced 1,000,000 bytes, so the transfer is not refused as too
    // large before it can be cancelled.
    auto result = client->stream(get(server.url("/held"), 2'000'000), handler, stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::cancelled) << result.error().detail;

    // A handler that answers false stops it the same way.
    HttpHandler refusing{[](int, const std::vector<HttpHeader>&, std::optional<std::uint64_t>) { return false; },
                         nullptr, nullptr};
    auto refused = client->stream(get(server.url("/held"), 2'000'000), refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::cancelled);
}

// A redirect whose body never ends is left once its head is in: the next hop answers at once,
// and the redirect's bytes count against nothing because none of them is read.
TEST(HttpClient, ARedirectsBodyIsNeverRead) {
    HttpsTestServer server;
    // Three things would go wrong if the body were read: 50,000 bytes would pass the cap of 1,000,
    // the closing chunk never comes, and the server holds the connection open for up to 20
    // seconds. A prompt "hello" shows that the client moved on from the head.
    server.route("/endless-hop", {302, {{"Location", "/ok"}}, std::string(100'000, 'm'), 50'000, true, true});
    server.route("/ok", {200, {}, "hello", {}, false, false});
    auto client = trusting_client(server);
    auto hop = client->fetch(get(server.url("/endless-hop"), 1000));
    ASSERT_TRUE(hop) << hop.error().detail;
    EXPECT_EQ(hop->body, "hello");
    EXPECT_EQ(hop->url, server.url("/ok"));
}

// The server reads the whole announced body before it answers, so here the count must end at the
// full size. The case of a server that answers sooner is covered by
// AnUploadAnsweredEarlyCountsNoMoreThanTheServerTook.
TEST(HttpClient, TellsHowMuchOfTheBodyHasGoneOut) {
    HttpsTestServer server;
    server.route("/up", {200, {}, "taken", {}, false, false});
    auto client = trusting_client(server);
    HttpRequest request = get(server.url("/up"));
    request.method = "POST";
    // The body is held by a shared pointer and the request is passed to both stream calls below,
    // so the second upload sends the same 3,000,000 bytes without building them again.
    request.shared_body = std::make_shared<const std::string>(3'000'000, 'u');

    std::uint64_t sent = 0;
    HttpHandler handler{nullptr, nullptr, [&](std::uint64_t bytes) {
                            // The callback receives the bytes gone out since its last call, not a
                            // running total, so they are added up here.
                            sent += bytes;
                            return true;
                        }};
    auto answer = client->stream(request, handler);
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(sent, 3'000'000u);

    // A handler that says stop while the body goes out ends the request.
    HttpHandler stopping{nullptr, nullptr, [](std::uint64_t) { return false; }};
    auto stopped = client->stream(request, stopping);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpErrorKind::cancelled);
}

TEST(HttpClient, ResolvesRedirectLocations) {
    const struct {
        const char* base;
        const char* location;
        const char* expected;
    } cases[] = {
        {"https://a.example/x/y?q=1", "https://b.example/z", "https://b.example/z"},
        {"https://a.example/x/y?q=1", "/z", "https://a.example/z"},
        {"https://a.example/x/y?q=1", "z?k", "https://a.example/x/z?k"},
        {"https://a.example", "z", "https://a.example/z"},
        {"https://a.example/x", "//c.example/w", "https://c.example/w"},
        {"https://a.example/x", "/next?to=http://evil", "https://a.example/next?to=http://evil"},
        {"https://a.example/x", "HTTP://b.example/", "HTTP://b.example/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::resolve_location(c.base, c.location), c.expected) << c.base << " + " << c.location;
    }
}

// Code tested against the fake relies on it treating redirects as the real client does: relative
// locations are resolved and a step down to plain http is refused.
TEST(HttpClient, FakeFollowsTheSameRules) {
    FakeHttpClient fake;
    fake.redirect("https://u.example/a", "/b");
    fake.answer("https://u.example/b", {200, {}, "b", std::nullopt});
    fake.redirect("https://u.example/c", "http://u.example/b");
    auto followed = fake.fetch(get("https://u.example/a"));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->body, "b");
    auto refused = fake.fetch(get("https://u.example/c"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::insecure);
    // The three are /a, /b and /c. The plain-http target of /c adds no entry because it is refused
    // before it is asked for.
    EXPECT_EQ(fake.requests().size(), 3u);
}

}  // namespace
}  // namespace od::platform

namespace od::platform {
namespace {

// A plain-http server for one upload that answers once it has read `read_first` bytes of the
// body (none: at once after the head) and closes with the rest unread, its receive buffer kept
// small so that what its system takes in unread stays small too.
class EarlyAnswer {
public:
    // The receive buffer is set on the listening socket before listen, since an accepted
    // connection takes its size from there. Port 0 lets the system choose a free port, which is
    // read back for url(). The thread starts last, when the listener and port it depends on are in
    // place.
    explicit EarlyAnswer(std::uint64_t read_first) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int buffer = 16 * 1024;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, read_first] { serve(read_first); });
    }
    // Shutting the listener down wakes a thread still blocked in accept4, so the join also returns
    // when no client ever connected. The descriptor is closed after the join, so its number cannot
    // be reused while the thread may still use it.
    ~EarlyAnswer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/__up"; }
    // The body bytes the server read, and what its system may hold for it unread.
    std::uint64_t body_read() const { return body_read_.load(); }
    std::uint64_t receive_buffer() const { return receive_buffer_.load(); }

private:
    // Serves a single connection and then ends, so each upload needs its own EarlyAnswer.
    void serve(std::uint64_t read_first) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int buffer = 0;
        socklen_t size = sizeof buffer;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &size);
        // The size is asked from the accepted socket because the system may grant something other
        // than what was requested; Linux, for one, doubles the value to leave room for its own
        // bookkeeping.
        receive_buffer_.store(static_cast<std::uint64_t>(buffer));
        std::string head;
        char chunk[4096];
        std::uint64_t body = 0;
        // A byte at a time until the head ends, so that no body byte is read unasked.
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (::recv(fd, chunk, 1, 0) != 1) break;
            head.push_back(chunk[0]);
        }
        while (body < read_first) {
            // The length is limited to what is still missing, so the total can never pass
            // read_first. With read_first at 0 the loop is not entered and the whole body stays
            // unread.
            const ssize_t n = ::recv(fd, chunk, std::min<std::uint64_t>(sizeof chunk, read_first - body), 0);
            if (n <= 0) break;
            body += static_cast<std::uint64_t>(n);
        }
        // Stored before the answer is sent, so a client that has the answer finds the final figure
        // here.
        body_read_.store(body);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        // Long enough for the client to have taken the answer in before the close resets it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Both counters are written by the serving thread and read by the test while that thread may
    // still be running, hence the atomics.
    std::atomic<std::uint64_t> body_read_{0};
    std::atomic<std::uint64_t> receive_buffer_{0};
    std::thread thread_;
};

// A server that answers before it has read the body: what it never read is not counted as gone
// out, however much of the body was handed to the connection, and nothing is counted after the
// answer came.
TEST(HttpClient, AnUploadAnsweredEarlyCountsNoMoreThanTheServerTook) {
    // The first round answers straight after the head, the second after 1,048,576 bytes of body,
    // so the count is checked both with nothing read and with part of the body read.
    for (const std::uint64_t read_first : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(read_first);
        EarlyAnswer server(read_first);
        auto client = make_http_client();
        HttpRequest request;
        request.method = "POST";
        request.url = server.url();
        // The server speaks no TLS, and without this flag an http address is refused as insecure.
        request.allow_plain_http = true;
        // At 8 MiB the body is far larger than the 1 MiB the server reads at most, so a large part
        // of it is still unread when the answer comes.
        request.shared_body = std::make_shared<const std::string>(std::size_t{8} << 20, 'u');
        std::uint64_t sent = 0;
        int status = 0;
        HttpHandler handler{[&](int code, const std::vector<HttpHeader>&, std::optional<std::uint64_t>) {
                                status = code;
                                return true;
                            },
                            nullptr,
                            [&](std::uint64_t bytes) {
                                sent += bytes;
                                return true;
                            }};
        const auto answer = client->stream(request, handler);
        // The answer itself is the caller's, as from any server.
        ASSERT_TRUE(answer) << answer.error().detail;
        EXPECT_EQ(status, 200);
        // What the server has read plus what its system can hold unread is the most that can have
        // arrived. When nothing is read, the count may therefore not exceed the receive buffer
        // alone.
        EXPECT_LE(sent, server.body_read() + server.receive_buffer());
        // Guards against a count of the whole body even if the system reported a very large
        // receive buffer.
        EXPECT_LT(sent, std::uint64_t{8} << 20);
    }
}

}  // namespace
}  // namespace od::platform
