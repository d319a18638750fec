/*
 * Plays back scripted answers: exchange records the request, looks up the answer for the address,
 * reports the upload in pieces, then returns a redirect or delivers head and body through the
 * handler. A handler that returns false ends the exchange as cancelled. The mutex covers the
 * script and the record, but not the handler calls.
 */
#include "platform/fake/http_fake.h"

#include <algorithm>

namespace od::platform {

FakeHttpClient& FakeHttpClient::answer(std::string url, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(std::move(url), std::move(answer));
    return *this;
}

FakeHttpClient& FakeHttpClient::redirect(std::string url, std::string location, int status) {
    return answer(std::move(url), Answer{status, {{"Location", std::move(location)}}, {}, std::nullopt});
}

std::vector<HttpRequest> FakeHttpClient::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::expected<HttpExchange, HttpError> FakeHttpClient::exchange(const HttpRequest& request, const std::string& url,
                                                                HttpHandler& handler, std::stop_token stop,
                                                                std::optional<std::chrono::steady_clock::time_point>) {
    std::optional<Answer> found;
    {
        // The lock ends with this block and the answer is copied out, so a handler may call answer
        // or requests without a deadlock. The request is recorded before the lookup, so
        // unreachable addresses are recorded too.
        std::lock_guard lock(mutex_);
        HttpRequest seen = request;
        seen.url = url;
        requests_.push_back(std::move(seen));
        // There is no break, so the answer added last for an address wins.
        for (const auto& [address, answer] : answers_) {
            if (address == url) found = answer;
        }
    }
    if (!found) return std::unexpected(HttpError{HttpErrorKind::unreachable, "Connection refused"});
    // The body goes out in pieces before the answer comes.
    constexpr std::size_t kPiece = 64 * 1024;
    const std::string_view payload = request.payload();
    // A payload of 150000 bytes is reported as 65536, 65536 and 18928; an empty one is not
    // reported at all.
    for (std::size_t at = 0; handler.on_sent && at < payload.size(); at += kPiece) {
        if (!handler.on_sent(std::min(kPiece, payload.size() - at))) {
            return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
        }
    }
    HttpExchange result{found->status, found->headers, 0, {}};
    if (http::is_redirect(found->status)) {
        for (const auto& h : found->headers) {
            if (h.name == "Location") result.location = http::resolve_location(url, h.value);
        }
        // The body of a followed redirect is not delivered. Without a usable location the answer
        // is treated like an ordinary one.
        if (!result.location.empty()) return result;
    }
    const std::uint64_t announced = found->failure ? found->body.size() + 1 : found->body.size();
    // An oversized body is refused before on_head is called. With a scripted failure the limit is
    // left to the chunk loop, so part of the body may arrive first.
    if (announced > request.max_body && !found->failure) {
        return std::unexpected(HttpError{HttpErrorKind::too_large, "the answer is larger than allowed"});
    }
    if (handler.on_head && !handler.on_head(found->status, found->headers, found->body.size())) {
        return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
    }
    // Small chunks, so that progress and cancellation are seen between them.
    constexpr std::size_t kChunk = 4096;
    for (std::size_t at = 0; at < found->body.size(); at += kChunk) {
        if (stop.stop_requested()) return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
        const std::string_view chunk = std::string_view(found->body).substr(at, kChunk);
        // Checked before delivery: with a limit of 5000 and a failing answer of 10000 bytes, the
        // first 4096 go out, and the second chunk would make 8192, so too_large is returned
        // instead of the scripted failure.
        if (result.received + chunk.size() > request.max_body) {
            return std::unexpected(HttpError{HttpErrorKind::too_large, "the answer is larger than allowed"});
        }
        result.received += chunk.size();
        if (handler.on_data && !handler.on_data(chunk)) {
            return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
        }
    }
    // Comes after the loop, so the handler has received the whole scripted body before the failure
    // is returned.
    if (found->failure) return std::unexpected(*found->failure);
    return result;
}

}  // namespace od::platform
