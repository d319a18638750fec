// The chat turn against a loopback HTTPS server: the request's exact bytes and headers, the
// refusals before any traffic, every status and answer form, the declared charset, the one time
// limit and a plain-http address.
#include <gtest/gtest.h>

#include <string>

#include "assistant_fixture.h"
#include "base/text.h"
#include "platform/https_test_server.h"

namespace od::assistant {
namespace {

using test::Harness;
using test::write_file;
using Route = od::test::HttpsTestServer::Route;

// Used both to build the endpoint address and to register routes, so the two cannot drift apart.
const std::string kPath(kChatPath);

// Points the chat service at a loopback server owned by the harness. The constructor does not call
// start(), so each test can still change the endpoint or the time limit; chat() needs start()
// first because it goes through the shell.
struct ChatHarness : Harness {
    od::test::HttpsTestServer server;

    explicit ChatHarness(bool with_key = true) {
        services->chat.endpoint = server.url(kPath);
        // The lambda captures this copy by value, so a client made later does not depend on a
        // local of the constructor. Adding the server's own authority is what lets the client
        // accept its certificate.
        std::string authority = server.authority_pem();
        services->chat.make_client = [authority] {
            platform::HttpClientOptions options;
            options.extra_authority_pem = authority;
            return platform::make_http_client(options);
        };
        if (with_key)
            write_file(config_file(), R"({"key":"sk-1","model":"glm-5.3-flash","daily_limit":40,"enabled":true})");
    }
    // The messages text is pasted into the payload as raw JSON, which lets a test pass wrongly
    // shaped lists as well as good ones.
    commands::Reply chat(std::string messages = R"([{"role":"user","content":"hi"}])") {
        return shell->call_and_wait("tessly_ai_chat", R"({"messages":)" + messages + "}");
    }
};

Route route(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Route r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

commands::Reply error(std::string text) { return commands::Reply(std::unexpected(std::move(text))); }

// Each refusal is checked twice: by its text, and by the server having seen no connection, which
// shows that the settings are judged before a client reaches out.
TEST(AssistantChat, RefusesBeforeAnyTraffic) {
    struct Case {
        const char* what;
        std::optional<std::string> file;
        std::string error;
    };
    // The order of the checks shows in the second row: a blank key that is also switched off
    // answers "not configured", so the key is looked at before the switch. A key that holds a line
    // break, or one sealed for another user, counts as no key at all.
    const Case cases[] = {
        {"no file", std::nullopt, "not configured"},
        {"blank key, switched off", R"({"key":"  ","model":"m","daily_limit":1,"enabled":false})", "not configured"},
        {"key, switched off", R"({"key":"sk-1","model":"m","daily_limit":1,"enabled":false})", "disabled"},
        {"key with a line break", R"({"key":"sk-1\r\nX-Injected: 1","model":"m","daily_limit":1,"enabled":true})",
         "not configured"},
        {"another user's sealed key",
         R"({"key":")" + od::text::base64_encode(*platform::FakeDataProtection("bob").protect("sk-1")) +
             R"(","model":"m","daily_limit":1,"enabled":true})",
         "not configured"},
    };
    for (const auto& c : cases) {
        ChatHarness h(false);
        h.start();
        // Written after start() and still honoured, so the command has to read the file at the
        // call and not when it is registered.
        if (c.file) write_file(h.config_file(), *c.file);
        EXPECT_EQ(h.chat(), error(c.error)) << c.what;
        EXPECT_EQ(h.server.connections(), 0) << c.what;
    }
}

TEST(AssistantChat, ABuildWithoutAServiceSaysSoBeforeAnyTraffic) {
    ChatHarness h;
    // The harness has written a usable key, so the missing endpoint is the only thing left that
    // can stop the call.
    h.services->chat.endpoint.reset();
    h.start();
    EXPECT_EQ(h.chat(), error("http client: no chat service is configured in this build"));
    EXPECT_EQ(h.server.connections(), 0);
}

// Pins the body byte for byte. Members come out sorted at each level and without spaces, the model
// comes from the settings file, and the rest of the request's parameters are fixed values.
TEST(AssistantChat, SendsTheSortedCompactBodyWithTheTwoHeaders) {
    ChatHarness h;
    h.start();
    h.server.route(kPath, route(200, R"({"choices":[{"message":{"content":"Hola"}}],"usage":{"total_tokens":42}})",
                                {{"Content-Type", "application/json"}}));
    EXPECT_EQ(h.chat(R"([{"content":"be brief","role":"system","name":"x"},["user","he said \"hi\"\n\u00f1 \u65e5"]])"),
              commands::Reply(R"({"reply":"Hola","total_tokens":42})"));
    auto raw = h.server.raw_requests();
    // Fatal on a mismatch, because the next line indexes the first request.
    ASSERT_EQ(raw.size(), 1u);
    const std::string& request = raw[0];
    EXPECT_TRUE(request.starts_with("POST /api/coding/paas/v4/chat/completions HTTP/1.1\r\n")) << request;
    // Searching with the line breaks on both sides matches the whole header line, so a longer key
    // or an extra parameter would fail.
    EXPECT_NE(request.find("\r\nAuthorization: Bearer sk-1\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
    // The first blank line ends the headers; 4 is the length of its "\r\n\r\n".
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);
    // The bytes of the two non-ASCII characters stand in an ordinary literal between raw ones,
    // since a raw string does not process \x escapes.
    EXPECT_EQ(body, R"({"max_tokens":1200,"messages":[{"content":"be brief","role":"system"},)"
                    R"({"content":"he said \"hi\"\n)"
                    "\xc3\xb1 \xe6\x97\xa5"
                    R"(","role":"user"}],"model":"glm-5.3-flash","temperature":0.6,)"
                    R"("thinking":{"reasoning_effort":"low","type":"enabled"}})");
}

// The texts of these errors are part of what callers see, so they are compared in full, with the
// common prefix added in the loop. The key is configured here, so a refusal can only come from the
// messages.
TEST(AssistantChat, MessagesAreReadStrictlyBeforeAnyTraffic) {
    struct Case {
        const char* messages;
        const char* error;
    };
    // An object lacking both members reports `role`, the first one. The array form has to hold
    // exactly two elements, and too few and too many give different texts.
    const Case cases[] = {
        {R"([{"content":"x"}])", "missing field `role`"},
        {R"([{}])", "missing field `role`"},
        {R"([{"role":"user"}])", "missing field `content`"},
        {R"([5])", "invalid type: integer `5`, expected struct ChatMessage"},
        {R"([["user"]])", "invalid length 1, expected struct ChatMessage with 2 elements"},
        {R"([[]])", "invalid length 0, expected struct ChatMessage with 2 elements"},
        {R"([["user","a","b"]])", "invalid length 3, expected fewer elements in array"},
        {R"([{"role":"user","content":7}])", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        ChatHarness h;
        h.start();
        EXPECT_EQ(h.chat(c.messages),
                  error(std::string("invalid args `messages` for command `tessly_ai_chat`: ") + c.error))
            << c.messages;
        EXPECT_EQ(h.server.connections(), 0) << c.messages;
    }
    // An empty list is valid and is sent as such. The answer also shows that empty content is a
    // reply and not an error, and that a missing usage counts as 0 tokens.
    ChatHarness h;
    h.start();
    h.server.route(kPath, route(200, R"({"choices":[{"message":{"content":""}}]})"));
    EXPECT_EQ(h.chat("[]"), commands::Reply(R"({"reply":"","total_tokens":0})"));
    EXPECT_NE(h.server.raw_requests().at(0).find(R"("messages":[],)"), std::string::npos);
}

// Any 2xx status goes on to be parsed as an answer, which is why 204 fails on its empty body and
// not on its status. Other statuses become "http N: " followed by the service's error.message, or
// by the start of the raw body when there is no such member.
TEST(AssistantChat, StatusesAndAnswerForms) {
    // 6 + 4987 + 7 = 5000 characters, of which the error keeps the first 200.
    const std::string html = "<html>" + std::string(4987, 'x') + "</html>";
    const std::string accented(300, 'a');
    std::string wide;
    // 250 two-byte characters make 500 bytes. The cut at 200 characters keeps 400 bytes; a cut at
    // 200 bytes would keep only 100 characters.
    for (int i = 0; i < 250; ++i) wide += "\xc3\xa9";
    struct Case {
        const char* what;
        Route route;
        commands::Reply reply;
    };
    // A token count that is missing, negative, fractional or a string becomes 0 without spoiling
    // the reply, while 18446744073709551615, the largest u64, passes unchanged. For charsets, byte
    // f1 in Latin-1 becomes c3 b1, and 80 in windows-1252 becomes the euro sign e2 82 ac. A
    // charset outside those is read as UTF-8, with the stray byte ff replaced by ef bf bd. Some
    // literals are split after a \x escape because a following "a" would be taken as another hex
    // digit.
    const Case cases[] = {
        {"201 is a success", route(201, R"({"choices":[{"message":{"content":"ok"}}],"usage":{"total_tokens":3}})"),
         commands::Reply(R"({"reply":"ok","total_tokens":3})")},
        {"204 without a body", route(204, ""),
         error("bad json from provider: EOF while parsing a value at line 1 column 0")},
        {"401 with the service's message", route(401, R"({"error":{"message":"Invalid API key","code":"1000"}})"),
         error("http 401: Invalid API key")},
        {"429 with the service's message", route(429, R"({"error":{"message":"Rate limit reached"}})"),
         error("http 429: Rate limit reached")},
        {"429 with a plain error string", route(429, R"({"error":"Rate limit reached"})"),
         error(R"(http 429: {"error":"Rate limit reached"})")},
        {"500 with a long HTML page", route(500, html, {{"Content-Type", "text/html"}}),
         error("http 500: " + html.substr(0, 200))},
        {"characters, not bytes", route(502, wide), error("http 502: " + wide.substr(0, 400))},
        {"404", route(404, "not here"), error("http 404: not here")},
        {"the service quoting the key",
         route(401, R"({"error":{"message":"Incorrect API key provided: sk-1. Check sk-1."}})"),
         error("http 401: Incorrect API key provided: [key hidden]. Check [key hidden].")},
        {"a plain body quoting the key", route(403, "Bearer sk-1 refused"),
         error("http 403: Bearer [key hidden] refused")},
        {"a reply quoting the key", route(200, R"({"choices":[{"message":{"content":"your key is sk-1"}}]})"),
         commands::Reply(R"({"reply":"your key is [key hidden]","total_tokens":0})")},
        {"empty error body", route(503, ""), error("http 503: ")},
        {"empty choices", route(200, R"({"choices":[]})"), error("provider returned no content")},
        {"no choices", route(200, R"({"usage":{"total_tokens":3}})"), error("provider returned no content")},
        {"null content", route(200, R"({"choices":[{"message":{"content":null}}]})"),
         error("provider returned no content")},
        {"content not a string", route(200, R"({"choices":[{"message":{"content":{"text":"x"}}}]})"),
         error("provider returned no content")},
        {"empty content", route(200, R"({"choices":[{"message":{"content":""}}],"usage":{"total_tokens":9}})"),
         commands::Reply(R"({"reply":"","total_tokens":9})")},
        {"tokens missing", route(200, R"({"choices":[{"message":{"content":"a"}}],"usage":{}})"),
         commands::Reply(R"({"reply":"a","total_tokens":0})")},
        {"tokens negative", route(200, R"({"choices":[{"message":{"content":"a"}}],"usage":{"total_tokens":-5}})"),
         commands::Reply(R"({"reply":"a","total_tokens":0})")},
        {"tokens fractional", route(200, R"({"choices":[{"message":{"content":"a"}}],"usage":{"total_tokens":4.5}})"),
         commands::Reply(R"({"reply":"a","total_tokens":0})")},
        {"tokens a string", route(200, R"({"choices":[{"message":{"content":"a"}}],"usage":{"total_tokens":"7"}})"),
         commands::Reply(R"({"reply":"a","total_tokens":0})")},
        {"tokens at the top of u64",
         route(200, R"({"choices":[{"message":{"content":"a"}}],"usage":{"total_tokens":18446744073709551615}})"),
         commands::Reply(R"({"reply":"a","total_tokens":18446744073709551615})")},
        {"Latin-1 body",
         route(200,
               "{\"choices\":[{\"message\":{\"content\":\"Espa\xf1"
               "a \xe9\"}}]}",
               {{"Content-Type", "application/json; charset=ISO-8859-1"}}),
         commands::Reply("{\"reply\":\"Espa\xc3\xb1"
                         "a \xc3\xa9\",\"total_tokens\":0}")},
        {"windows-1252 body",
         route(200, "{\"choices\":[{\"message\":{\"content\":\"5 \x80\x93\"}}]}",
               {{"Content-Type", "application/json;charset=\"windows-1252\""}}),
         commands::Reply("{\"reply\":\"5 \xe2\x82\xac\xe2\x80\x9c\",\"total_tokens\":0}")},
        {"another charset read as UTF-8",
         route(200, "{\"choices\":[{\"message\":{\"content\":\"\xc3\xb1\xff\"}}]}",
               {{"Content-Type", "application/json; charset=koi8-r"}}),
         commands::Reply("{\"reply\":\"\xc3\xb1\xef\xbf\xbd\",\"total_tokens\":0}")},
    };
    for (const auto& c : cases) {
        // A new server and folder for each row, so no route or connection carries over.
        ChatHarness h;
        h.start();
        h.server.route(kPath, c.route);
        EXPECT_EQ(h.chat(), c.reply) << c.what;
    }
}

// The key is hidden in the whole answer before anything is cut from it, and wherever the reads
// of a streamed body split it.
TEST(AssistantChat, TheKeyIsHiddenBeforeTheCutAndAcrossReads) {
    // 24 characters long, against 12 for the text that replaces it; the rows below depend on both
    // lengths.
    const std::string key = "sk-live-0123456789abcdef";
    const std::string hidden = "[key hidden]";
    // The test server sends a chunked body in pieces of 8192 bytes: the key starts 5 bytes before
    // the second piece.
    const std::string head = R"({"choices":[{"message":{"content":")";
    // Head and padding fill 8187 bytes, so the first piece ends with "sk-li" and the second begins
    // with "ve-0123". A search made on each piece alone would miss the key.
    const std::string split_pad(8192 - 5 - head.size(), 'p');
    Route split = route(200, head + split_pad + key + R"("}}]})");
    split.chunked = true;
    const std::string error_head = R"({"error":{"message":")";
    const std::string error_pad(8192 - 5 - error_head.size(), 'e');
    Route split_error = route(401, error_head + error_pad + key + R"("}})");
    split_error.chunked = true;
    struct Case {
        const char* what;
        Route route;
        commands::Reply reply;
    };
    // In the first row the key starts at character 190. Hiding first and cutting at 200 leaves
    // "[key hidde"; cutting first would leave "sk-live-01", which no longer matches the whole key.
    // In the second, 176 + 24 reaches exactly 200, and after hiding only 188 characters remain, so
    // the replacement shows whole. The last row also shows that the service's own message is not
    // cut at 200.
    const Case cases[] = {
        {"a plain body with the key across the cut", route(403, std::string(190, 'x') + key + " refused"),
         error("http 403: " + std::string(190, 'x') + hidden.substr(0, 10))},
        {"a plain body with the key ending at the cut", route(403, std::string(200 - key.size(), 'x') + key),
         error("http 403: " + std::string(200 - key.size(), 'x') + hidden)},
        {"a reply with the key across two reads", split,
         commands::Reply(R"({"reply":")" + split_pad + hidden + R"(","total_tokens":0})")},
        {"the service's message with the key across two reads", split_error, error("http 401: " + error_pad + hidden)},
    };
    for (const auto& c : cases) {
        ChatHarness h;
        write_file(h.config_file(),
                   R"({"key":")" + key + R"(","model":"glm-5.3-flash","daily_limit":40,"enabled":true})");
        h.start();
        h.server.route(kPath, c.route);
        const auto reply = h.chat();
        EXPECT_EQ(reply, c.reply) << c.what;
        const std::string shown = reply ? *reply : reply.error();
        // Looks for the first 8 characters, "sk-live-", so that a leaked part of the key fails the
        // test too.
        EXPECT_EQ(shown.find(key.substr(0, 8)), std::string::npos) << c.what;
    }
}

// An error body can quote the key in other spellings than the one sent; none of them shows.
TEST(AssistantChat, TheKeyIsHiddenInEverySpellingOfAnErrorBody) {
    const std::string key = "sk-live-0123456789abcdef";
    std::string utf16 = "{\"error\":\"";
    // A zero byte after each ASCII character gives its little-endian UTF-16 form. The JSON around
    // it stays in single bytes, so the body mixes both.
    for (const char c : "bad key " + key) {
        utf16 += c;
        utf16 += '\0';
    }
    utf16 += "\"}";
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"a JSON escape for the first letter, outside error.message", R"({"detail":"\u0073k-live-0123456789abcdef"})"},
        {"a JSON escape for the dash", R"({"detail":"sk\u002dlive-0123456789abcdef"})"},
        {"upper-case escape digits", R"({"detail":"sk\u002Dlive\u002D0123456789ABCDEF"})"},
        {"percent-encoded", "key=sk%2Dlive%2D0123456789abcdef&x=1"},
        {"percent-encoded letters", "key=%73%6B-live-0123456789abcdef"},
        {"in upper case", "KEY SK-LIVE-0123456789ABCDEF REFUSED"},
        {"in UTF-16", utf16},
        {"in the service's message, escaped", R"({"error":{"message":"bad \u0073k-live-0123456789abcdef"}})"},
    };
    for (const auto& c : cases) {
        ChatHarness h;
        write_file(h.config_file(),
                   R"({"key":")" + key + R"(","model":"glm-5.3-flash","daily_limit":40,"enabled":true})");
        h.start();
        h.server.route(kPath, route(401, c.body));
        const auto reply = h.chat();
        ASSERT_FALSE(reply) << c.what;
        EXPECT_NE(reply.error().find("[key hidden]"), std::string::npos) << c.what << ": " << reply.error();
        // The rest of the text is not pinned; these fragments catch a key that was hidden only in
        // part, in either letter case.
        for (const std::string part : {"0123456789", "live-01", "ABCDEF", "abcdef"}) {
            EXPECT_EQ(reply.error().find(part), std::string::npos) << c.what << ": " << reply.error();
        }
    }
}

// A service that sends far more than any answer is refused rather than read whole.
TEST(AssistantChat, AnOversizedAnswerIsRefused) {
    ChatHarness h;
    h.start();
    // The content alone is as long as the limit, so the JSON around it takes the body just over.
    const std::string huge =
        R"({"choices":[{"message":{"content":")" + std::string(kMaxChatBodyBytes, 'a') + R"("}}]})";
    h.server.route(kPath, route(200, huge));
    const auto reply = h.chat();
    ASSERT_FALSE(reply);
    // The refusal must not quote the body. Only 80 characters of it are printed if that fails.
    EXPECT_EQ(reply.error().find("aaaa"), std::string::npos) << reply.error().substr(0, 80);
}

TEST(AssistantChat, OneTimeLimitForTheWholeExchange) {
    ChatHarness h;
    // Set before start(), while the services may still be changed.
    h.services->chat.time_limit = std::chrono::milliseconds(400);
    h.start();
    // The service would answer after two minutes; the 400 ms limit ends the exchange long before,
    // on a busy machine too.
    Route slow = route(200, R"({"choices":[{"message":{"content":"late"}}]})");
    slow.delay = std::chrono::milliseconds(120'000);
    h.server.route(kPath, slow);
    const auto start = std::chrono::steady_clock::now();
    auto reply = h.chat();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("network: ")) << reply.error();
    // Sixty seconds lies far above the 400 ms limit and well below the two-minute delay, so
    // passing means that the limit ended the call and not the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// The scheme is refused while the client is being set up, hence the "http client: " prefix where a
// failed exchange has "network: ".
TEST(AssistantChat, APlainHttpEndpointIsRefused) {
    ChatHarness h;
    h.services->chat.endpoint = h.server.plain_url(kPath);
    h.start();
    auto reply = h.chat();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("http client: ")) << reply.error();
    EXPECT_EQ(h.server.connections(), 0);
}

TEST(AssistantChat, CollectCharsCountsScalarValues) {
    EXPECT_EQ(collect_chars("", 200), "");
    EXPECT_EQ(collect_chars("abc", 2), "ab");
    // The first two characters take 2 and 4 bytes, so a count of 2 keeps 6 bytes and drops the
    // "z".
    EXPECT_EQ(collect_chars("\xc3\xb1\xf0\x9f\x98\x80z", 2), "\xc3\xb1\xf0\x9f\x98\x80");
    EXPECT_EQ(collect_chars("short", 200), "short");
}

}  // namespace
}  // namespace od::assistant
