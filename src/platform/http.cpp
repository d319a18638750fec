#include "platform/http.h"

#include <algorithm>
#include <cctype>

namespace od::platform {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

namespace http {

bool is_https(std::string_view url) { return starts_with_nocase(url, "https://"); }
bool is_plain_http(std::string_view url) { return starts_with_nocase(url, "http://"); }

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string resolve_location(std::string_view base, std::string_view location) {
    const auto scheme_end = base.find("://");
    if (location.find("://") != std::string_view::npos) {
        // An absolute address, unless the "://" sits in its query.
        const auto colon = location.find(':');
        const auto first_special = location.find_first_of("/?#");
        if (first_special == std::string_view::npos || colon < first_special) return std::string(location);
    }
    if (scheme_end == std::string_view::npos) return std::string(location);
    if (location.starts_with("//")) return std::string(base.substr(0, scheme_end + 1)) + std::string(location);
    const auto path_start = base.find('/', scheme_end + 3);
    const std::string_view origin = path_start == std::string_view::npos ? base : base.substr(0, path_start);
    if (location.starts_with("/")) return std::string(origin) + std::string(location);
    std::string_view path = path_start == std::string_view::npos ? std::string_view("/") : base.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

}  // namespace http

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equal_nocase(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::expected<HttpStreamed, HttpError> HttpClient::stream(const HttpRequest& request, HttpHandler& handler,
                                                          std::stop_token stop) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (request.total_timeout.count() > 0) deadline = std::chrono::steady_clock::now() + request.total_timeout;

    if (!http::is_https(request.url) && !(request.allow_plain_http && http::is_plain_http(request.url))) {
        if (http::is_plain_http(request.url))
            return std::unexpected(HttpError{HttpErrorKind::insecure, "http address"});
        return std::unexpected(HttpError{HttpErrorKind::invalid, "not an http address"});
    }

    HttpRequest current = request;
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        if (stop.stop_requested()) return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
        auto answer = exchange(current, url, handler, stop, deadline);
        if (!answer) return std::unexpected(answer.error());
        if (!http::is_redirect(answer->status) || answer->location.empty()) {
            return HttpStreamed{answer->status, std::move(answer->headers), answer->received, url};
        }
        if (redirects >= request.max_redirects) {
            return std::unexpected(HttpError{HttpErrorKind::redirects, "too many redirects"});
        }
        // Only the first address may be plain http, and only when the caller asked for it.
        if (!http::is_https(answer->location)) {
            return std::unexpected(HttpError{HttpErrorKind::insecure, "redirect to a non-https address"});
        }
        url = answer->location;
        if (answer->status == 303) {
            current.method = "GET";
            current.body.clear();
            current.shared_body.reset();
        }
    }
}

std::expected<HttpResponse, HttpError> HttpClient::fetch(const HttpRequest& request, std::stop_token stop) {
    HttpResponse response;
    HttpHandler gather;
    gather.on_head = [](int, const std::vector<HttpHeader>&, std::optional<std::uint64_t>) { return true; };
    gather.on_data = [&](std::string_view chunk) {
        response.body.append(chunk);
        return true;
    };
    auto streamed = stream(request, gather, stop);
    if (!streamed) return std::unexpected(streamed.error());
    response.status = streamed->status;
    response.headers = std::move(streamed->headers);
    response.url = std::move(streamed->url);
    return response;
}

}  // namespace od::platform
