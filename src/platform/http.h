#pragma once
// HTTP requests: the update check and download today; speed tests, chat and installer downloads
// later. One request at a time per call, the answer either gathered whole (fetch) or streamed to
// a handler chunk by chunk (stream), with a cap on the body, time limits and cancellation.
//
// Plain http is refused before anything connects unless the request opts in, and a redirect is
// followed only to an https address whatever the request says: a redirect to http would hand
// the download to anyone on the path. Redirects are followed here, in portable code, so both
// systems refuse them the same way.
//
// Nothing of a request or an answer (headers, bodies) is logged: they may carry keys, tokens or
// a user's words. The certificate authorities trusted are the system's; an extra one can be added
// only by the code that builds the client (make_http_client), which the tests use for their
// loopback server. No setting, environment variable or page reaches it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace od::platform {

struct HttpHeader {
    std::string name;
    std::string value;
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;
    // A body shared by many requests (a speed test's upload buffer), sent instead of `body` when
    // set, so that it is never copied per request.
    std::shared_ptr<const std::string> shared_body;
    // Lets this request (not its redirects) use plain http.
    bool allow_plain_http = false;
    // Time to reach the server and finish the TLS handshake.
    std::chrono::milliseconds connect_timeout{15'000};
    // The whole exchange, redirects included; zero for no limit (large downloads).
    std::chrono::milliseconds total_timeout{60'000};
    // Longest wait for the next bytes once connected.
    std::chrono::milliseconds idle_timeout{30'000};
    // The largest body accepted; a larger one (announced or counted) fails with too_large.
    std::uint64_t max_body = 16ull * 1024 * 1024;
    int max_redirects = 5;

    // The bytes that go out: the shared body when there is one, else `body`.
    std::string_view payload() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

enum class HttpErrorKind {
    insecure,     // an http address or redirect was refused before connecting
    invalid,      // the address or request could not be used
    unreachable,  // no connection (name, refused, TLS handshake or certificate)
    timed_out,    // a time limit ran out
    too_large,    // the body is larger than max_body
    interrupted,  // the connection ended before the whole body arrived
    cancelled,    // the stop token was triggered or the handler stopped the transfer
    redirects,    // more redirects than max_redirects
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::unreachable;
    // The system's or the library's reason in words, without addresses' secrets or content.
    std::string detail;
    friend bool operator==(const HttpError&, const HttpError&) = default;
};

struct HttpResponse {
    int status = 0;
    std::vector<HttpHeader> headers;  // of the final answer, names as sent
    std::string body;
    std::string url;  // the address that answered, after redirects

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// What a streamed answer is given to. on_head comes once for the final answer (after redirects)
// with its status, headers and announced length; on_data with each chunk of its body. on_sent,
// when set, is told as the request's body goes out how many more of its bytes have crossed the
// connection since the last call (a redirect that sends the body again counts it again): a
// measurement of the line counts what it carried while it carries it, not once the server has
// answered, and not what merely waits in a send buffer: bytes the peer acknowledged (libcurl:
// handed to the socket less its send queue; WinHTTP: the connection's statistics, or the bytes
// written where the system has none). Nothing is told once the answer's status line is in, so a
// server that answers before reading the body is credited with what it had taken by then, not
// with the rest of the body. Any of them can return false to stop the transfer, which then fails
// with `cancelled`.
struct HttpHandler {
    std::function<bool(int status, const std::vector<HttpHeader>& headers, std::optional<std::uint64_t> length)>
        on_head;
    std::function<bool(std::string_view chunk)> on_data;
    std::function<bool(std::uint64_t bytes)> on_sent;
};

// The final answer of a streamed request: its status, headers, body length and address.
struct HttpStreamed {
    int status = 0;
    std::vector<HttpHeader> headers;
    std::uint64_t received = 0;
    std::string url;
};

// One exchange as the system performs it, without following redirects: the implementations
// (WinHTTP, libcurl, the fake) provide this.
struct HttpExchange {
    int status = 0;
    std::vector<HttpHeader> headers;
    std::uint64_t received = 0;
    std::string location;  // of a redirect answer, made absolute against the request's address
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // The whole answer in memory, whatever its status.
    std::expected<HttpResponse, HttpError> fetch(const HttpRequest& request, std::stop_token stop = {});
    // The answer's body to `handler`, whatever its status.
    std::expected<HttpStreamed, HttpError> stream(const HttpRequest& request, HttpHandler& handler,
                                                  std::stop_token stop = {});

protected:
    // One request to `url` (already checked), the body of a non-redirect answer going to
    // `handler`. A redirect answer ends the exchange once its head with the Location is in: its
    // body is never read, so an endless one cannot stretch the request. `deadline` is the end of
    // the whole exchange, or nullopt. Must honour max_body, the timeouts and `stop`.
    virtual std::expected<HttpExchange, HttpError> exchange(
        const HttpRequest& request, const std::string& url, HttpHandler& handler, std::stop_token stop,
        std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
};

namespace http {

// Whether the address starts with "https://" (scheme in any case).
bool is_https(std::string_view url);
// Whether the address starts with "http://" (scheme in any case).
bool is_plain_http(std::string_view url);
// A Location value made absolute against the address it answered: absolute addresses as they
// are, "//host/..." with the base's scheme, "/path" on the base's origin, anything else beside
// the base's last path segment.
std::string resolve_location(std::string_view base, std::string_view location);
// Whether a status is one of the redirects that are followed (301, 302, 303, 307, 308).
bool is_redirect(int status);

}  // namespace http

struct HttpClientOptions {
    // A PEM certificate authority trusted in addition to the system's (tests only).
    std::string extra_authority_pem;
    std::string user_agent = "OrvaneSuite";
    // Connect straight to the server, ignoring the system's and the environment's proxy settings
    // (a measurement of the line must not measure a proxy).
    bool direct = false;
    // Connections kept open after an exchange for the next request to the same host: at most this
    // many per host, each closed after this long unused. Zero keeps none.
    std::size_t idle_per_host = 0;
    std::chrono::seconds idle_lifetime{0};
    // Small writes go out at once instead of waiting to be merged (Nagle off).
    bool tcp_no_delay = false;
};

// WinHTTP with the system's proxy settings and certificate store on Windows; libcurl with the
// system's CA bundle and the proxy variables elsewhere.
std::unique_ptr<HttpClient> make_http_client(const HttpClientOptions& options = {});

}  // namespace od::platform
