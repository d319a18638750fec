// libcurl with the system's CA bundle and the usual proxy variables (libcurl reads them itself).
// Redirects are not followed here: HttpClient follows them so that each hop's address is checked.

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <linux/sockios.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "platform/http.h"

namespace od::platform {

namespace {

// An easy handle with a multi handle of its own, which holds its connection between requests.
// Driving the transfer through the multi handle lets the loop wake often enough to follow an
// upload's progress while the answer has not come.
struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // The sockets open for this handle's connection (two while both address families race).
    std::vector<curl_socket_t> sockets;
    Handle() : easy(curl_easy_init()), multi(curl_multi_init()) {}
    ~Handle() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
    CURL* curl = nullptr;
    const Handle* handle = nullptr;
    const HttpRequest* request = nullptr;
    HttpHandler* handler = nullptr;
    std::stop_token stop;
    std::vector<HttpHeader> headers;
    int status = 0;
    bool started = false;    // on_head was given the answer
    bool too_large = false;  // the body outgrew max_body
    bool stopped = false;    // the handler asked to stop
    std::uint64_t received = 0;
    std::uint64_t sent = 0;  // body bytes reported to on_sent
    // The final answer's status line is in: the body count is settled and grows no more.
    bool answered = false;
    // The Location of a redirect whose head is complete; the transfer stops there.
    std::optional<std::string> redirect;
};

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool settle_sent(Transfer& t);

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        // The end of a head. A redirect's body is of no use and may never end: the exchange stops
        // here, before any of it is read.
        if (http::is_redirect(t.status)) {
            for (const auto& h : t.headers) {
                if (strcasecmp(h.name.c_str(), "location") == 0 && !h.value.empty()) {
                    t.redirect = h.value;
                    return 0;
                }
            }
        }
        return size * count;
    }
    if (line.starts_with("HTTP/")) {
        // A new answer (after 100 Continue, say): its headers start afresh.
        t.headers.clear();
        const auto space = line.find(' ');
        t.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        if (t.status >= 200 && !settle_sent(t)) return 0;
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

// Tells on_sent about body bytes that reached the peer since the last report. Nothing after the
// answer: a server may answer before it has read the body (a refusal, or one that never reads
// it), and what its system goes on acknowledging into a buffer nobody reads was never taken.
bool report_sent(Transfer& t, std::uint64_t total) {
    if (!t.handler->on_sent || t.answered || total <= t.sent) return true;
    const std::uint64_t more = total - t.sent;
    t.sent = total;
    if (t.handler->on_sent(more)) return true;
    t.stopped = true;
    return false;
}

// The connection's socket is recorded as libcurl opens it: libcurl names its active socket only
// once a transfer has ended.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN)
        static_cast<Handle*>(user)->sockets.push_back(socket);
    return socket;
}

int close_socket(void* user, curl_socket_t socket) {
    auto& sockets = static_cast<Handle*>(user)->sockets;
    std::erase(sockets, socket);
    return ::close(socket);
}

// Of the body bytes handed to the connection, those the peer has acknowledged: what still waits
// in the socket's send queue (unsent or unacknowledged) has not crossed the line yet. A send
// queue can hold megabytes, which a measurement would otherwise count as carried at once.
std::uint64_t delivered(const Handle& handle, curl_off_t handed) {
    if (handed <= 0 || handle.sockets.size() != 1) return 0;
    int queued = 0;
    if (::ioctl(handle.sockets.front(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    const auto total = static_cast<std::uint64_t>(handed);
    return total > static_cast<std::uint64_t>(queued) ? total - static_cast<std::uint64_t>(queued) : 0;
}

// The answer's status line has come: the body bytes acknowledged up to now are the last counted.
// When the server read the whole body before answering, its acknowledgement of the last bytes
// came with the answer, so the body counts whole.
bool settle_sent(Transfer& t) {
    if (t.answered) return true;
    bool go_on = true;
    curl_off_t uploaded = 0;
    if (t.handler->on_sent && curl_easy_getinfo(t.curl, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK)
        go_on = report_sent(t, delivered(*t.handle, uploaded));
    t.answered = true;
    return go_on;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.handler->on_sent && !report_sent(t, delivered(*t.handle, uploaded))) return 1;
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
    explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {}

protected:
    std::expected<HttpExchange, HttpError> exchange(
        const HttpRequest& request, const std::string& url, HttpHandler& handler, std::stop_token stop,
        std::optional<std::chrono::steady_clock::time_point> deadline) override {
        std::unique_ptr<Handle> curl = take_handle();
        if (!curl->easy || !curl->multi) {
            return std::unexpected(HttpError{HttpErrorKind::invalid, "the HTTP library could not start"});
        }
        CURL* c = curl->easy;
        // The handle goes back to the pool (with its open connection) only after a clean end.
        bool reusable = false;
        struct Return {
            CurlClient& client;
            std::unique_ptr<Handle>& handle;
            bool& reusable;
            ~Return() {
                if (reusable) client.give_back(handle);
            }
        } give_back_on_exit{*this, curl, reusable};
        Transfer t;
        t.curl = c;
        t.handle = curl.get();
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
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, curl.get());
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, curl.get());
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

        const CURLcode code = perform(*curl, t);
        if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            return std::unexpected(HttpError{HttpErrorKind::too_large, "the answer is larger than allowed"});
        }
        if (code == CURLE_OUT_OF_MEMORY ||
            (code == CURLE_RECV_ERROR && std::string_view(error_buffer).starts_with("Too large response headers"))) {
            // libcurl refuses an answer head line longer than its limit as if memory had run
            // out, and a head that is too large in all as a receive error.
            return std::unexpected(HttpError{HttpErrorKind::too_large, "the server's answer is too large"});
        }
        if (t.stopped) return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
        if (t.redirect) {
            // Stopped at the end of the head: the connection is not reused, as its body is unread.
            return HttpExchange{t.status, std::move(t.headers), 0, http::resolve_location(url, *t.redirect)};
        }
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
        return HttpExchange{t.status, std::move(t.headers), t.received, {}};
    }

private:
    // The transfer to its end, a failure or a stop. While a body goes out the loop wakes every
    // 10 ms to tell on_sent what has arrived, even when no socket event comes: a measurement
    // that samples the count four times a second then reads it at most 10 ms late.
    static CURLcode perform(Handle& handle, Transfer& t) {
        if (curl_multi_add_handle(handle.multi, handle.easy) != CURLM_OK) return CURLE_FAILED_INIT;
        const int wake_ms = t.handler->on_sent ? 10 : 1000;
        CURLcode code = CURLE_OK;
        int running = 1;
        for (;;) {
            if (curl_multi_perform(handle.multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(handle.multi, &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == handle.easy)
                        code = message->data.result;
                }
                break;
            }
            curl_off_t uploaded = 0;
            if (t.handler->on_sent && curl_easy_getinfo(handle.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK &&
                !report_sent(t, delivered(handle, uploaded))) {
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (t.stop.stop_requested()) {
                t.stopped = true;
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (curl_multi_poll(handle.multi, nullptr, 0, wake_ms, nullptr) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
        }
        // A transfer left before its end closes its connection here.
        curl_multi_remove_handle(handle.multi, handle.easy);
        return code;
    }

    std::unique_ptr<Handle> take_handle() {
        // The library (and the TLS library under it) starts with the first request, not with the
        // client: clients are made at start-up, long before anything is fetched.
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        {
            std::lock_guard lock(pool_mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<Handle> handle = std::move(idle_.back());
                idle_.pop_back();
                // Settings go; the connection, held by the multi handle, stays.
                curl_easy_reset(handle->easy);
                return handle;
            }
        }
        auto handle = std::make_unique<Handle>();
        if (handle->multi) curl_multi_setopt(handle->multi, CURLMOPT_MAXCONNECTS, 1L);
        return handle;
    }
    void give_back(std::unique_ptr<Handle>& handle) {
        if (options_.idle_per_host == 0 || !handle) return;
        std::lock_guard lock(pool_mutex_);
        if (idle_.size() < options_.idle_per_host) idle_.push_back(std::move(handle));
    }

    HttpClientOptions options_;
    std::mutex pool_mutex_;
    std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(const HttpClientOptions& options) {
    return std::make_unique<CurlClient>(options);
}

}  // namespace od::platform
