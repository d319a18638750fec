// libcurl with the system's CA bundle and the usual proxy variables (libcurl reads them itself).
// Redirects are not followed here: HttpClient follows them so that each hop's address is checked.

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <strings.h>

#include <cmath>
#include <mutex>

#include "platform/http.h"

namespace od::platform {

namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
    CURL* curl = nullptr;
    const HttpRequest* request = nullptr;
    HttpHandler* handler = nullptr;
    std::stop_token stop;
    std::vector<HttpHeader> headers;
    int status = 0;
    bool started = false;    // on_head was given the answer
    bool redirect = false;   // the answer is a redirect: its body is dropped
    bool too_large = false;  // the body outgrew max_body
    bool stopped = false;    // the handler asked to stop
    std::uint64_t received = 0;
};

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer (after 100 Continue, say): its headers start afresh.
        t.headers.clear();
        const auto space = line.find(' ');
        t.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t.headers.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
    return size * count;
}

bool start(Transfer& t) {
    if (t.started) return true;
    t.started = true;
    // The redirect's own body is dropped; curl makes the address absolute once the transfer ends.
    if (http::is_redirect(t.status)) {
        for (const auto& h : t.headers) {
            if (h.name.size() == 8 && strncasecmp(h.name.c_str(), "location", 8) == 0) t.redirect = true;
        }
        if (t.redirect) return true;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> announced;
    if (length >= 0) announced = static_cast<std::uint64_t>(length);
    if (announced && *announced > t.request->max_body) {
        t.too_large = true;
        return false;
    }
    if (t.handler->on_head && !t.handler->on_head(t.status, t.headers, announced)) {
        t.stopped = true;
        return false;
    }
    return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (!start(t)) return 0;
    if (t.redirect) return bytes;
    if (t.stop.stop_requested()) {
        t.stopped = true;
        return 0;
    }
    if (t.received + bytes > t.request->max_body) {
        t.too_large = true;
        return 0;
    }
    t.received += bytes;
    if (t.handler->on_data && !t.handler->on_data(std::string_view(data, bytes))) {
        t.stopped = true;
        return 0;
    }
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    return t.stop.stop_requested() ? 1 : 0;
}

// Adds the extra authority to the TLS context's store, beside the system's bundle.
CURLcode add_authority(CURL*, void* ssl_ctx, void* user) {
    const auto& pem = *static_cast<const std::string*>(user);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return CURLE_SSL_CERTPROBLEM;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return CURLE_SSL_CERTPROBLEM;
    const int added = X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), cert);
    X509_free(cert);
    return added == 1 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::timed_out;
        case CURLE_FILESIZE_EXCEEDED: return HttpErrorKind::too_large;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return HttpErrorKind::interrupted;
        case CURLE_ABORTED_BY_CALLBACK: return HttpErrorKind::cancelled;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrorKind::invalid;
        default: return HttpErrorKind::unreachable;
    }
}

long milliseconds(std::chrono::milliseconds value) { return static_cast<long>(value.count()); }

class CurlClient : public HttpClient {
public:
    explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

protected:
    std::expected<HttpExchange, HttpError> exchange(
        const HttpRequest& request, const std::string& url, HttpHandler& handler, std::stop_token stop,
        std::optional<std::chrono::steady_clock::time_point> deadline) override {
        std::unique_ptr<CURL, CurlDeleter> curl = take_handle();
        if (!curl) return std::unexpected(HttpError{HttpErrorKind::invalid, "the HTTP library could not start"});
        CURL* c = curl.get();
        // The handle goes back to the pool (with its open connection) only after a clean end.
        bool reusable = false;
        struct Return {
            CurlClient& client;
            std::unique_ptr<CURL, CurlDeleter>& handle;
            bool& reusable;
            ~Return() {
                if (reusable) client.give_back(handle);
            }
        } give_back_on_exit{*this, curl, reusable};
        Transfer t;
        t.curl = c;
        t.request = &request;
        t.handler = &handler;
        t.stop = stop;

        char error_buffer[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // The first address may be http when the caller allowed it; HttpClient checks which.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options_.direct) {
            // An empty proxy switches off the proxy variables as well.
            curl_easy_setopt(c, CURLOPT_PROXY, "");
            curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        }
        curl_easy_setopt(c, CURLOPT_TCP_NODELAY, options_.tcp_no_delay ? 1L : 0L);
        if (options_.idle_per_host > 0) {
            // One connection per handle; the pool holds at most idle_per_host handles.
            curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
            curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_lifetime.count()));
        } else {
            curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
        }
        if (!options_.extra_authority_pem.empty()) {
            curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_authority);
            curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &options_.extra_authority_pem);
        }

        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.connect_timeout));
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(HttpError{HttpErrorKind::timed_out, "time limit reached"});
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, milliseconds(left));
        }
        if (request.idle_timeout.count() > 0) {
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(std::ceil(request.idle_timeout.count() / 1000.0)));
        }
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));

        if (request.method == "GET") {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        const std::string_view payload = request.payload();
        const bool sends_body = !payload.empty() || request.method == "POST" || request.method == "PUT";
        if (sends_body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        }
        curl_slist* list = nullptr;
        bool expect_given = false;
        for (const auto& h : request.headers) {
            list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
            expect_given = expect_given || strcasecmp(h.name.c_str(), "expect") == 0;
        }
        // libcurl would otherwise hold a large body back for up to a second waiting for
        // "100 Continue", which servers rarely send.
        if (sends_body && !expect_given) list = curl_slist_append(list, "Expect:");
        std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
        if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

        const CURLcode code = curl_easy_perform(c);
        if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            return std::unexpected(HttpError{HttpErrorKind::too_large, "the answer is larger than allowed"});
        }
        if (t.stopped) return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
        if (code != CURLE_OK) {
            const std::string detail = error_buffer[0] ? trim(error_buffer) : curl_easy_strerror(code);
            return std::unexpected(HttpError{kind_of(code), detail});
        }
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        t.status = static_cast<int>(status);
        // An answer without a body has not been started yet.
        if (!start(t)) {
            if (t.too_large)
                return std::unexpected(HttpError{HttpErrorKind::too_large, "the answer is larger than allowed"});
            return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
        }
        reusable = true;
        HttpExchange result{t.status, std::move(t.headers), t.received, {}};
        char* location = nullptr;
        if (http::is_redirect(t.status) && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location) {
            result.location = location;
        }
        return result;
    }

private:
    std::unique_ptr<CURL, CurlDeleter> take_handle() {
        {
            std::lock_guard lock(pool_mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<CURL, CurlDeleter> handle(idle_.back().release());
                idle_.pop_back();
                // Settings go; the connection cache stays.
                curl_easy_reset(handle.get());
                return handle;
            }
        }
        return std::unique_ptr<CURL, CurlDeleter>(curl_easy_init());
    }
    void give_back(std::unique_ptr<CURL, CurlDeleter>& handle) {
        if (options_.idle_per_host == 0 || !handle) return;
        std::lock_guard lock(pool_mutex_);
        if (idle_.size() < options_.idle_per_host) idle_.push_back(std::move(handle));
    }

    HttpClientOptions options_;
    std::mutex pool_mutex_;
    std::vector<std::unique_ptr<CURL, CurlDeleter>> idle_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(const HttpClientOptions& options) {
    return std::make_unique<CurlClient>(options);
}

}  // namespace od::platform
