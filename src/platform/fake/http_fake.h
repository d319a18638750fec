#pragma once
// A scripted HTTP client for tests: answers are set per address (status, headers, body, or a
// failure after part of the body), every request is recorded, and nothing touches the network.
// Redirects and the https rule run through the real HttpClient code.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"

namespace od::platform {

class FakeHttpClient : public HttpClient {
public:
    struct Answer {
        int status = 200;
        std::vector<HttpHeader> headers;
        std::string body;
        // Fails with this after `body` was delivered (interrupted, timed_out, ...).
        std::optional<HttpError> failure;
    };

    // The answer for that exact address; an address without one fails as unreachable.
    FakeHttpClient& answer(std::string url, Answer answer);
    // A redirect answer (302) to `location`.
    FakeHttpClient& redirect(std::string url, std::string location, int status = 302);

    std::vector<HttpRequest> requests() const;  // url is the address each exchange used

protected:
    std::expected<HttpExchange, HttpError> exchange(const HttpRequest& request, const std::string& url,
                                                    HttpHandler& handler, std::stop_token stop,
                                                    std::optional<std::chrono::steady_clock::time_point>) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Answer>> answers_;
    std::vector<HttpRequest> requests_;
};

}  // namespace od::platform
