// WinHTTP with the system's proxy settings (automatic proxy where the system has it) and its
// certificate store. Redirects are not followed here: HttpClient follows them so that each hop's
// address is checked.
//
// The extra authority of the tests: the request ignores "unknown authority" only when the client
// has one, and the callback that runs after the handshake and before the request goes out accepts
// the server only if its chain ends in the system's trust or in exactly that authority; anything
// else closes the request before a byte of it is sent. Names and dates stay checked by WinHTTP.

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/text.h"
#include "platform/http.h"

namespace od::platform {

using text::from_wide;
using text::to_wide;

namespace {

struct InternetHandle {
    HINTERNET handle = nullptr;
    InternetHandle() = default;
    explicit InternetHandle(HINTERNET h) : handle(h) {}
    ~InternetHandle() {
        if (handle) WinHttpCloseHandle(handle);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
};

std::string winhttp_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                        (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST ? FORMAT_MESSAGE_FROM_HMODULE
                                                                                  : FORMAT_MESSAGE_FROM_SYSTEM);
    const DWORD length =
        FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length && text) message = from_wide(std::wstring_view(text, length));
    if (text) LocalFree(text);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    if (message.empty()) message = "WinHTTP error " + std::to_string(code);
    return message;
}

HttpErrorKind kind_of(DWORD code, bool reading) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT: return HttpErrorKind::timed_out;
        case ERROR_WINHTTP_OPERATION_CANCELLED: return HttpErrorKind::cancelled;
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return HttpErrorKind::invalid;
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return reading ? HttpErrorKind::interrupted : HttpErrorKind::unreachable;
        default: return reading ? HttpErrorKind::interrupted : HttpErrorKind::unreachable;
    }
}

struct TrustCheck {
    const CERT_CONTEXT* authority = nullptr;  // the extra authority, or null
    bool refused = false;
};

// Whether the server's chain ends in the system's trust or in the extra authority itself.
bool chain_trusted(const CERT_CONTEXT* server, const CERT_CONTEXT* authority) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    const CERT_CHAIN_CONTEXT* chain = nullptr;
    if (!CertGetCertificateChain(nullptr, server, nullptr, server->hCertStore, &para, 0, nullptr, &chain)) {
        return false;
    }
    bool trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
    if (!trusted && chain->cChain > 0 &&
        (chain->TrustStatus.dwErrorStatus & ~(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) == 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        for (DWORD i = 0; i < simple->cElement && !trusted; ++i) {
            const CERT_CONTEXT* element = simple->rgpElement[i]->pCertContext;
            trusted = i > 0 && CertCompareCertificate(X509_ASN_ENCODING, element->pCertInfo, authority->pCertInfo);
        }
        // An incomplete chain whose last element was issued by the authority.
        if (!trusted && simple->cElement > 0) {
            const CERT_CONTEXT* last = simple->rgpElement[simple->cElement - 1]->pCertContext;
            trusted =
                CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                                  const_cast<CERT_CONTEXT*>(last), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                                  const_cast<CERT_CONTEXT*>(authority), 0, nullptr) &&
                CertCompareCertificateName(X509_ASN_ENCODING, &last->pCertInfo->Issuer, &authority->pCertInfo->Subject);
        }
    }
    CertFreeCertificateChain(chain);
    return trusted;
}

void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, void*, DWORD) {
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !context) return;
    auto& check = *reinterpret_cast<TrustCheck*>(context);
    const CERT_CONTEXT* server = nullptr;
    DWORD size = sizeof server;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server) {
        check.refused = true;
    } else {
        check.refused = !chain_trusted(server, check.authority);
        CertFreeCertificateContext(server);
    }
    // Closing the handle here stops the request before it is sent.
    if (check.refused) WinHttpCloseHandle(request);
}

// TCP_INFO_v0 as Windows 10 1703 and later gives it for a request's connection; the SDK headers
// declare it only for builds that require that version.
struct ConnectionStats {
    int State;
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};

// The bytes of the request's connection that the peer has acknowledged so far, or nothing where
// the system does not tell (before Windows 10 1703). Retransmitted bytes are taken off as well:
// whether the system counts them among those sent or not, the figure is then never too high.
std::optional<std::uint64_t> acknowledged(HINTERNET request) {
    ConnectionStats stats{};
    DWORD size = sizeof stats;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_STATS_V0, &stats, &size) || size < sizeof stats) {
        return std::nullopt;
    }
    const std::uint64_t pending = std::uint64_t{stats.BytesInFlight} + stats.BytesRetrans;
    return stats.BytesOut > pending ? stats.BytesOut - pending : 0;
}

std::wstring query_text(HINTERNET request, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    text.resize(size / sizeof(wchar_t));
    return text;
}

std::vector<HttpHeader> parse_headers(const std::string& raw) {
    std::vector<HttpHeader> headers;
    std::size_t at = raw.find("\r\n");  // past the status line
    while (at != std::string::npos && at + 2 < raw.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = raw.find("\r\n", start);
        const std::string line = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            headers.push_back({line.substr(0, colon), value});
        }
        at = end;
    }
    return headers;
}

DWORD clamp_ms(std::chrono::milliseconds value) {
    return static_cast<DWORD>(std::clamp<long long>(value.count(), 1, 0x7fffffff));
}

class WinHttpClient : public HttpClient {
public:
    explicit WinHttpClient(const HttpClientOptions& options) {
        const std::wstring agent = to_wide(options.user_agent);
        session_ = WinHttpOpen(agent.c_str(),
                               options.direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        // Before Windows 8.1 there is no automatic proxy; the configured one then.
        if (!session_ && !options.direct) {
            session_ = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
        }
        if (session_) {
            DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
            if (!WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
                protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
                WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
            }
            // WinHTTP keeps a session's connections for reuse by itself and closes idle ones on its
            // own schedule; the per-host count is the part it lets a caller set.
            if (options.idle_per_host > 0) {
                DWORD per_server = static_cast<DWORD>(options.idle_per_host);
                WinHttpSetOption(session_, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &per_server, sizeof per_server);
            }
        }
        if (!options.extra_authority_pem.empty()) {
            DWORD der_size = 0;
            const std::string& pem = options.extra_authority_pem;
            if (CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                     &der_size, nullptr, nullptr)) {
                std::vector<BYTE> der(der_size);
                if (CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                         der.data(), &der_size, nullptr, nullptr)) {
                    authority_ = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), der_size);
                }
            }
            authority_given_ = true;
        }
    }
    ~WinHttpClient() override {
        if (authority_) CertFreeCertificateContext(authority_);
        if (session_) WinHttpCloseHandle(session_);
    }
    WinHttpClient(const WinHttpClient&) = delete;
    WinHttpClient& operator=(const WinHttpClient&) = delete;

protected:
    std::expected<HttpExchange, HttpError> exchange(
        const HttpRequest& request, const std::string& url, HttpHandler& handler, std::stop_token stop,
        std::optional<std::chrono::steady_clock::time_point> deadline) override {
        if (!session_) return std::unexpected(HttpError{HttpErrorKind::invalid, winhttp_message(GetLastError())});
        if (authority_given_ && !authority_) {
            return std::unexpected(HttpError{HttpErrorKind::invalid, "the extra authority could not be read"});
        }
        const std::wstring wide_url = to_wide(url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
            static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
            return std::unexpected(HttpError{HttpErrorKind::invalid, winhttp_message(GetLastError())});
        }
        const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (path.empty()) path = L"/";

        InternetHandle connection(WinHttpConnect(session_, host.c_str(), parts.nPort, 0));
        if (!connection.handle) {
            return std::unexpected(HttpError{HttpErrorKind::invalid, winhttp_message(GetLastError())});
        }
        const std::wstring method = to_wide(request.method);
        // The request handle is closed by whoever comes first: this function or a cancellation.
        std::atomic<HINTERNET> handle{WinHttpOpenRequest(connection.handle, method.c_str(), path.c_str(), nullptr,
                                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                         secure ? WINHTTP_FLAG_SECURE : 0)};
        if (!handle.load()) return std::unexpected(HttpError{HttpErrorKind::invalid, winhttp_message(GetLastError())});
        struct Closer {
            std::atomic<HINTERNET>& handle;
            ~Closer() {
                if (HINTERNET h = handle.exchange(nullptr)) WinHttpCloseHandle(h);
            }
        } closer{handle};
        std::stop_callback cancel(stop, [&handle] {
            if (HINTERNET h = handle.exchange(nullptr)) WinHttpCloseHandle(h);
        });
        HINTERNET req = handle.load();
        if (!req) return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});

        auto left = [&]() -> std::optional<std::chrono::milliseconds> {
            if (!deadline) return std::nullopt;
            return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        };
        const auto idle = left() ? std::min(request.idle_timeout, *left()) : request.idle_timeout;
        WinHttpSetTimeouts(req, static_cast<int>(clamp_ms(request.connect_timeout)),
                           static_cast<int>(clamp_ms(request.connect_timeout)), static_cast<int>(clamp_ms(idle)),
                           static_cast<int>(clamp_ms(idle)));
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

        TrustCheck check{authority_, false};
        if (authority_ && secure) {
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
            WinHttpSetStatusCallback(req, on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
            DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&check);
            WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
        }

        std::wstring header_block;
        for (const auto& h : request.headers) header_block += to_wide(h.name + ": " + h.value + "\r\n");
        const std::string_view payload = request.payload();
        // A body whose progress is asked for goes out in pieces after the head, each counted once
        // WinHTTP has written it; otherwise whole with the head.
        const bool pieces = handler.on_sent && !payload.empty();
        BOOL sent =
            WinHttpSendRequest(req, header_block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block.c_str(),
                               header_block.empty() ? 0 : static_cast<DWORD>(-1L),
                               payload.empty() || pieces ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(payload.data()),
                               pieces ? 0 : static_cast<DWORD>(payload.size()), static_cast<DWORD>(payload.size()), 0);
        // A piece is counted once the peer has acknowledged it, as far as the system tells, and
        // nothing after the answer: a server may answer before it has read the body, and what
        // its system goes on taking into a buffer nobody reads was never carried. Where the system
        // does not tell, a piece counts once WinHTTP has taken it. The request's head is sent
        // before the first count, so at most its few bytes, once acknowledged, pass for body.
        const std::optional<std::uint64_t> before_body = pieces ? acknowledged(req) : std::nullopt;
        std::uint64_t written = 0;
        std::uint64_t reported = 0;
        auto report_acknowledged = [&]() -> bool {
            std::uint64_t total = written;
            if (before_body) {
                const std::optional<std::uint64_t> now = acknowledged(req);
                if (!now) return true;
                // GCC loses the check of before_body above once this lambda is inlined into its
                // loop and takes the value for unset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
                total = std::min(written, *now > *before_body ? *now - *before_body : 0);
#pragma GCC diagnostic pop
            }
            if (total <= reported) return true;
            const std::uint64_t more = total - reported;
            reported = total;
            return handler.on_sent(more);
        };
        constexpr std::size_t kPiece = 64 * 1024;
        for (std::size_t at = 0; sent && pieces && at < payload.size();) {
            if (stop.stop_requested()) return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
            const DWORD piece = static_cast<DWORD>(std::min(kPiece, payload.size() - at));
            DWORD piece_written = 0;
            sent = WinHttpWriteData(req, payload.data() + at, piece, &piece_written);
            if (sent && piece_written == 0) {
                SetLastError(ERROR_WINHTTP_CONNECTION_ERROR);
                sent = FALSE;
            }
            if (!sent) break;
            at += piece_written;
            written += piece_written;
            if (!report_acknowledged()) return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
        }
        const BOOL answered = sent && WinHttpReceiveResponse(req, nullptr);
        // The answer's head is in: what was acknowledged until now is the last of the body counted.
        if (answered && pieces && !report_acknowledged()) {
            return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
        }
        if (!answered) {
            const DWORD error = GetLastError();
            if (check.refused) {
                // The callback closed the handle; nothing else may close it again.
                handle.store(nullptr);
                return std::unexpected(
                    HttpError{HttpErrorKind::unreachable, "the server's certificate is not trusted"});
            }
            if (stop.stop_requested()) return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
            if (error == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW || error == ERROR_WINHTTP_HEADER_COUNT_EXCEEDED) {
                return std::unexpected(HttpError{HttpErrorKind::too_large, "the server's answer is too large"});
            }
            return std::unexpected(HttpError{kind_of(error, false), winhttp_message(error)});
        }

        DWORD status = 0;
        DWORD size = sizeof status;
        WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &status, &size, WINHTTP_NO_HEADER_INDEX);
        HttpExchange result;
        result.status = static_cast<int>(status);
        result.headers = parse_headers(from_wide(query_text(req, WINHTTP_QUERY_RAW_HEADERS_CRLF)));
        if (http::is_redirect(result.status)) {
            const std::string location = from_wide(query_text(req, WINHTTP_QUERY_LOCATION));
            if (!location.empty()) {
                result.location = http::resolve_location(url, location);
                return result;
            }
        }
        std::optional<std::uint64_t> announced;
        if (const std::wstring length = query_text(req, WINHTTP_QUERY_CONTENT_LENGTH); !length.empty()) {
            try {
                announced = std::stoull(from_wide(length));
            } catch (...) {
                return std::unexpected(HttpError{HttpErrorKind::interrupted, "the answer's length is not a number"});
            }
        }
        if (announced && *announced > request.max_body) {
            return std::unexpected(HttpError{HttpErrorKind::too_large, "the answer is larger than allowed"});
        }
        if (handler.on_head && !handler.on_head(result.status, result.headers, announced)) {
            return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
        }
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            if (stop.stop_requested()) return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
            if (const auto remaining = left(); remaining && remaining->count() <= 0) {
                return std::unexpected(HttpError{HttpErrorKind::timed_out, "time limit reached"});
            }
            DWORD read = 0;
            if (!WinHttpReadData(req, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
                const DWORD error = GetLastError();
                if (stop.stop_requested()) return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
                return std::unexpected(HttpError{kind_of(error, true), winhttp_message(error)});
            }
            if (read == 0) break;
            if (result.received + read > request.max_body) {
                return std::unexpected(HttpError{HttpErrorKind::too_large, "the answer is larger than allowed"});
            }
            result.received += read;
            if (handler.on_data && !handler.on_data(std::string_view(buffer.data(), read))) {
                return std::unexpected(HttpError{HttpErrorKind::cancelled, "cancelled"});
            }
        }
        if (announced && result.received < *announced) {
            return std::unexpected(
                HttpError{HttpErrorKind::interrupted, "the connection ended before the whole answer"});
        }
        return result;
    }

private:
    HINTERNET session_ = nullptr;
    const CERT_CONTEXT* authority_ = nullptr;
    bool authority_given_ = false;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(const HttpClientOptions& options) {
    return std::make_unique<WinHttpClient>(options);
}

}  // namespace od::platform
