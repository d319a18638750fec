// The HTTP client against a real TLS server on loopback, and the address rules it applies
// before connecting.

#include "platform/http.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "https_test_server.h"
#include "platform/fake/http_fake.h"

namespace od::platform {
namespace {

using test::HttpsTestServer;

HttpRequest get(std::string url, std::uint64_t max_body = 1'000'000) {
    HttpRequest request;
    request.url = std::move(url);
    request.max_body = max_body;
    return request;
}

std::unique_ptr<HttpClient> trusting_client(const HttpsTestServer& server) {
    return make_http_client(HttpClientOptions{server.authority_pem(), "OrvaneSuite-test"});
}

TEST(HttpClient, FetchesOverHttpsAndFollowsHttpsRedirects) {
    HttpsTestServer server;
    server.route("/ok", {200, {{"X-Answer", "yes"}}, "hello", {}, false, false});
    server.route("/hop", {302, {{"Location", "/ok"}}, "moved", {}, false, false});
    server.route("/chunks", {200, {}, std::string(50'000, 'c'), {}, true, false});
    server.route("/gone", {404, {}, "not here", {}, false, false});
    auto client = trusting_client(server);

    auto ok = client->fetch(get(server.url("/ok")));
    ASSERT_TRUE(ok) << ok.error().detail;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "hello");
    EXPECT_EQ(ok->header("x-answer"), "yes");

    auto hop = client->fetch(get(server.url("/hop")));
    ASSERT_TRUE(hop) << hop.error().detail;
    EXPECT_EQ(hop->body, "hello");  // the redirect's own body is dropped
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
                        }};
    auto streamed = client->stream(get(server.url("/file"), body.size()), handler);
    ASSERT_TRUE(streamed) << streamed.error().detail;
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(announced, body.size());
    EXPECT_EQ(streamed->received, body.size());
    EXPECT_EQ(got, body);
}

TEST(HttpClient, RefusesAndFailsWithTheRightKind) {
    HttpsTestServer server;
    server.route("/to-http", {302, {{"Location", server.plain_url("/ok")}}, "", {}, false, false});
    server.route("/ok", {200, {}, "fine", {}, false, false});
    server.route("/big", {200, {}, std::string(20'000, 'b'), {}, false, false});
    server.route("/big-chunked", {200, {}, std::string(20'000, 'b'), {}, true, false});
    server.route("/short", {200, {}, std::string(10'000, 's'), 4'000, false, false});
    server.route("/short-chunked", {200, {}, std::string(10'000, 's'), 4'000, true, false});
    const auto trusted = trusting_client(server);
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
        {"closed port",
         trusted.get(),
         "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/ok",
         1'000'000,
         HttpErrorKind::unreachable,
         {}},
        {"authority not trusted", untrusted.get(), server.url("/ok"), 1'000'000, HttpErrorKind::unreachable, {}},
        {"not an address", trusted.get(), "ftp://127.0.0.1/ok", 1'000'000, HttpErrorKind::invalid, {}},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.client->fetch(get(c.url, c.max_body));
        ASSERT_FALSE(result) << result->status;
        EXPECT_EQ(result.error().kind, c.kind) << result.error().detail;
        const auto requests = server.requests();
        EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(seen), requests.end()),
                  c.requests);
        seen = requests.size();
    }
    // The plain-http address never reached the server at all.
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST(HttpClient, CancelsARunningTransfer) {
    HttpsTestServer server;
    HttpsTestServer::Route held{200, {}, std::string(1'000'000, 'h'), 20'000, false, true};
    server.route("/held", held);
    auto client = trusting_client(server);

    std::stop_source stop;
    std::uint64_t got = 0;
    HttpHandler handler{nullptr, [&](std::string_view chunk) {
                            got += chunk.size();
                            if (got >= 20'000) stop.request_stop();
                            return true;
                        }};
    auto result = client->stream(get(server.url("/held"), 2'000'000), handler, stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::cancelled) << result.error().detail;

    // A handler that answers false stops it the same way.
    HttpHandler refusing{[](int, const std::vector<HttpHeader>&, std::optional<std::uint64_t>) { return false; },
                         nullptr};
    auto refused = client->stream(get(server.url("/held"), 2'000'000), refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::cancelled);
}

// A redirect whose body never ends is left once its head is in: the next hop answers at once,
// and the redirect's bytes count against nothing because none of them is read.
TEST(HttpClient, ARedirectsBodyIsNeverRead) {
    HttpsTestServer server;
    server.route("/endless-hop", {302, {{"Location", "/ok"}}, std::string(100'000, 'm'), 50'000, true, true});
    server.route("/ok", {200, {}, "hello", {}, false, false});
    auto client = trusting_client(server);
    auto hop = client->fetch(get(server.url("/endless-hop"), 1000));
    ASSERT_TRUE(hop) << hop.error().detail;
    EXPECT_EQ(hop->body, "hello");
    EXPECT_EQ(hop->url, server.url("/ok"));
}

TEST(HttpClient, TellsHowMuchOfTheBodyHasGoneOut) {
    HttpsTestServer server;
    server.route("/up", {200, {}, "taken", {}, false, false});
    auto client = trusting_client(server);
    HttpRequest request = get(server.url("/up"));
    request.method = "POST";
    request.shared_body = std::make_shared<const std::string>(3'000'000, 'u');

    std::uint64_t sent = 0;
    HttpHandler handler{nullptr, nullptr, [&](std::uint64_t bytes) {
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
    EXPECT_EQ(fake.requests().size(), 3u);
}

}  // namespace
}  // namespace od::platform
