/*
 * Runs one chat turn as a single POST and turns the outcome into either a reply with a token count
 * or an error text. chat loads the stored settings and hands them to send_chat, which wraps
 * send_chat_raw: that one checks the settings, builds a client, streams the answer into a buffer,
 * decodes it by its charset and picks the first choice out of the JSON. Its result may still quote
 * the key, so it has to leave through send_chat, which runs hide_key over both the reply and the
 * error. Nothing is shared between turns: client and buffers are built anew for each.
 */
#include "assistant/tessly_chat.h"

#include <array>

#include "base/text.h"
#include "records/json_value.h"
#include "records/json_writer.h"

#ifndef OD_CHAT_SERVICE_HOST
#define OD_CHAT_SERVICE_HOST ""
#endif

namespace od::assistant {
namespace {

// windows-1252 at 0x80..0x9F; 0 where the code page leaves the byte undefined.
constexpr std::array<char16_t, 32> kCp1252High = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

using text::ascii_lower;

// The charset parameter of a Content-Type value, lower-cased and unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
    std::string lowered = ascii_lower(content_type);
    std::size_t at = 0;
    // Each pass starts just after a semicolon, so the media type itself is never taken for a
    // parameter. For 'text/html; Charset="UTF-8"' the first pass sees 'charset="utf-8"' and gives
    // back utf-8.
    while ((at = lowered.find(';', at)) != std::string::npos) {
        ++at;
        std::string_view param = od::text::trim(std::string_view(lowered).substr(at));
        if (!param.starts_with("charset")) continue;
        param.remove_prefix(7);
        param = od::text::trim(param);
        // A longer name such as "charsetx=1" leaves "x=1" here and is passed over; the search goes
        // on at the next semicolon.
        if (!param.starts_with('=')) continue;
        param = od::text::trim(param.substr(1));
        param = param.substr(0, param.find(';'));
        param = od::text::trim(param);
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (param.size() >= 2 && param.front() == '"' && param.back() == '"') param = param.substr(1, param.size() - 2);
        return std::string(param);
    }
    return {};
}

// The client's own detail wins when there is one; the fixed wording per kind is only the fallback.
// The caller adds the prefix that tells at which stage the request failed.
std::string describe(const platform::HttpError& error) {
    if (!error.detail.empty()) return error.detail;
    switch (error.kind) {
        case platform::HttpErrorKind::insecure: return "plain http refused";
        case platform::HttpErrorKind::invalid: return "invalid address";
        case platform::HttpErrorKind::unreachable: return "unreachable";
        case platform::HttpErrorKind::timed_out: return "timed out";
        case platform::HttpErrorKind::too_large: return "answer too large";
        case platform::HttpErrorKind::interrupted: return "connection closed early";
        case platform::HttpErrorKind::cancelled: return "cancelled";
        case platform::HttpErrorKind::redirects: return "too many redirects";
    }
    return "failed";
}

// The service's own words for a failed request, when the body carries them as error.message.
std::optional<std::string> service_error_message(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return std::nullopt;
    const json::Value* error = parsed->find("error");
    if (!error) return std::nullopt;
    const json::Value* message = error->find("message");
    // A missing or non-string message gives nullopt, and the caller then quotes the start of the
    // body instead.
    if (!message || !message->is_string()) return std::nullopt;
    return message->as_string();
}

// The count is extra information, so a missing, negative or non-integer total gives 0 and does not
// fail a turn that has an answer.
std::uint64_t total_tokens_of(const json::Value& answer) {
    const json::Value* usage = answer.find("usage");
    if (!usage) return 0;
    const json::Value* total = usage->find("total_tokens");
    if (!total) return 0;
    if (total->kind() == json::Kind::unsigned_integer) return total->as_u64();
    // The reader may hand a whole number over as signed, so that kind is accepted too; the sign is
    // checked first because the cast would turn -1 into a huge count.
    if (total->kind() == json::Kind::signed_integer && total->as_i64() >= 0) {
        return static_cast<std::uint64_t>(total->as_i64());
    }
    return 0;
}

}  // namespace

ChatService build_chat_service() {
    ChatService service;
    std::string_view host = OD_CHAT_SERVICE_HOST;
    // With no host the endpoint stays unset, and send_chat_raw refuses the turn before it builds a
    // client.
    if (!host.empty()) service.endpoint = "https://" + std::string(host) + std::string(kChatPath);
    service.make_client = [] { return platform::make_http_client(); };
    return service;
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
    std::string charset = content_type ? charset_of(*content_type) : std::string();
    bool latin1 = charset == "iso-8859-1" || charset == "iso8859-1" || charset == "latin1" || charset == "latin-1" ||
                  charset == "l1" || charset == "iso_8859-1";
    bool cp1252 = charset == "windows-1252" || charset == "cp1252" || charset == "x-cp1252";
    // A missing header, a header without a charset and an unknown charset all end here and read as
    // UTF-8.
    if (!latin1 && !cp1252) return od::text::utf8_lossy(bytes);
    std::string text;
    // Two bytes per input byte covers Latin-1, where 0x80 and up take two in UTF-8. Some
    // windows-1252 characters need three, and the string then grows by itself.
    text.reserve(bytes.size() * 2);
    for (char byte : bytes) {
        auto b = static_cast<unsigned char>(byte);
        char32_t c = b;
        // Byte 0x80 becomes U+20AC through the table, while 0x81, whose entry is 0, stays U+0081.
        // Bytes outside 0x80..0x9F equal their code point in both code pages.
        if (cp1252 && b >= 0x80 && b <= 0x9f) c = kCp1252High[b - 0x80] ? kCp1252High[b - 0x80] : b;
        od::text::append_utf8(text, c);
    }
    return text;
}

// The members are written here already in alphabetical order, nested objects included; a new one
// must be put in its sorted place to keep the promised key order.
std::string chat_request_body(const std::vector<ChatMessage>& messages, std::string_view model) {
    json::Array turns;
    turns.reserve(messages.size());
    for (const auto& m : messages) {
        turns.emplace_back(json::Object{{"content", json::Value(m.content)}, {"role", json::Value(m.role)}});
    }
    json::Object body{
        {"max_tokens", json::Value(1200)},
        {"messages", json::Value(std::move(turns))},
        {"model", json::Value(model)},
        {"temperature", json::Value::from_f64(0.6)},
        {"thinking",
         json::Value(json::Object{{"reasoning_effort", json::Value("low")}, {"type", json::Value("enabled")}})},
    };
    return json::to_text(json::Value(std::move(body)));
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `count` hexadecimal digits at `at`, or -1.
long hex_at(std::string_view text, std::size_t at, std::size_t count) {
    // Digits cut off by the end of the text count as no escape, so a trailing "%4" is not read
    // past the end.
    if (at + count > text.size()) return -1;
    long value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int digit = hex_digit(text[at + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Anything beyond ASCII folds to NUL, which serves as "no letter to compare"; spelled_at must rule
// NUL out before it treats two folded bytes as equal.
char fold(char32_t c) { return c < 0x80 ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : '\0'; }

// How many bytes at `at` spell `wanted` (compared without regard to ASCII case), written as itself,
// as a percent escape or as a JSON \u escape; 0 when they do not.
std::size_t spelled_at(std::string_view text, std::size_t at, char wanted) {
    if (at >= text.size()) return 0;
    const char folded = fold(static_cast<unsigned char>(wanted));
    // Without the NUL check two different non-ASCII bytes would both fold to NUL and pass as the
    // same; the exact comparison below handles those.
    if (fold(static_cast<unsigned char>(text[at])) == folded && folded != '\0') return 1;
    if (text[at] == wanted) return 1;
    // An escape is measured by its whole length so that the caller can step over it: for 'k',
    // "%6B" and "%6b" both give 3.
    if (text[at] == '%') {
        const long value = hex_at(text, at + 1, 2);
        if (value >= 0 && fold(static_cast<char32_t>(value)) == folded) return 3;
    }
    if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'u') {
        const long value = hex_at(text, at + 2, 4);
        if (value >= 0 && fold(static_cast<char32_t>(value)) == folded) return 6;
    }
    return 0;
}

// The length of the key's spelling that starts at `at`, or 0. Zero bytes between its characters
// are skipped, which is how a body in UTF-16 reads here.
std::size_t key_spelling_at(std::string_view text, std::size_t at, std::string_view key) {
    std::size_t pos = at;
    for (std::size_t k = 0; k < key.size(); ++k) {
        // Zero bytes are skipped only between characters, so a match starts on the key's first
        // character. Key "ab" in the bytes 'a' 0 'b' 0 gives length 3, and the last zero stays in
        // the text.
        if (k > 0) {
            while (pos < text.size() && text[pos] == '\0') ++pos;
        }
        const std::size_t used = spelled_at(text, pos, key[k]);
        // One character that does not fit rejects the whole start position. Spellings may be mixed
        // within one key, since each character is tested on its own.
        if (used == 0) return 0;
        pos += used;
    }
    return pos - at;
}

// A service may quote the request's credentials back in its error text (or anywhere else), and not
// always as they were sent: in another case, percent-encoded, JSON-escaped or in UTF-16. The key
// must not reach the page, the log or the conversation in any of these spellings.
std::string hide_key(std::string text, std::string_view key) {
    constexpr std::string_view kHidden = "[key hidden]";
    if (key.empty()) return text;
    std::string out;
    std::size_t copied = 0;
    // The scan moves on by one byte after a miss and past the whole spelling after a hit, so every
    // occurrence is replaced and the inserted mark is never scanned itself.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = key_spelling_at(text, at, key);
        if (length == 0) {
            ++at;
            continue;
        }
        out.append(text, copied, at - copied);
        out += kHidden;
        at += length;
        copied = at;
    }
    // A hit always moves copied beyond 0, even one at the very start, so 0 means that nothing was
    // found and the text can go back as it came.
    if (copied == 0) return text;
    out.append(text, copied);
    return out;
}

std::expected<ChatReply, std::string> send_chat_raw(const StoredConfig& config,
                                                    const std::vector<ChatMessage>& messages,
                                                    const ChatService& service) {
    // A key holding a control character could split the header it goes into: treated as none.
    if (!key_is_set(config.key) || has_control_characters(config.key)) return std::unexpected("not configured");
    // These checks come before the client is built, so a turn that is switched off or has no
    // endpoint causes no traffic.
    if (!config.enabled) return std::unexpected("disabled");
    if (!service.endpoint) return std::unexpected(std::string(kNoChatService));
    // Calling an empty std::function would throw; a service without a factory ends in the same
    // error as a factory that gives null.
    std::unique_ptr<platform::HttpClient> client = service.make_client ? service.make_client() : nullptr;
    if (!client) return std::unexpected("http client: the HTTP client cannot be built");

    platform::HttpRequest request;
    request.method = "POST";
    request.url = *service.endpoint;
    request.headers = {{"Authorization", "Bearer " + config.key}, {"Content-Type", "application/json"}};
    request.body = chat_request_body(messages, config.model);
    // All three limits are equal, so a slow connection or a long wait for the first byte is not
    // cut off sooner than the turn as a whole.
    request.connect_timeout = service.time_limit;
    request.total_timeout = service.time_limit;
    request.idle_timeout = service.time_limit;
    // The request carries the bearer key, so it must not follow an answer that points to another
    // address.
    request.max_redirects = 0;
    // A reply of 1,200 tokens is a few kilobytes; a service that sends far more is not answering.
    request.max_body = kMaxChatBodyBytes;

    // Set once the answer's head arrives; it later tells a failure while reading the body from one
    // before any answer came.
    bool head_seen = false;
    std::string bytes;
    platform::HttpHandler handler;
    handler.on_head = [&](int, const std::vector<platform::HttpHeader>&, std::optional<std::uint64_t>) {
        head_seen = true;
        return true;
    };
    handler.on_data = [&](std::string_view chunk) {
        bytes.append(chunk);
        return true;
    };
    // The handlers hold references to head_seen and bytes, so both must outlive this call, and
    // both are read as final once it returns.
    auto answer = client->stream(request, handler);
    if (!answer) {
        const auto& error = answer.error();
        // These two kinds concern the address itself, so they share the prefix of the other setup
        // errors and are not reported as network trouble.
        if (error.kind == platform::HttpErrorKind::insecure || error.kind == platform::HttpErrorKind::invalid) {
            return std::unexpected("http client: " + describe(error));
        }
        return std::unexpected((head_seen ? "read body: " : "network: ") + describe(error));
    }

    std::optional<std::string_view> content_type;
    // Header names are compared without regard to case, and the first match wins. content_type
    // only views the value, so answer must stay alive until the body is decoded.
    for (const auto& header : answer->headers) {
        if (ascii_lower(header.name) == "content-type") {
            content_type = header.value;
            break;
        }
    }
    // Decoding waits for the complete body: a character split between two chunks would otherwise
    // turn into replacement characters.
    std::string body = decode_body(bytes, content_type);

    if (answer->status < 200 || answer->status > 299) {
        // The message is a copy, taken before the body may be moved away below. It is not scrubbed
        // here; send_chat does that for the finished error text.
        auto message = service_error_message(body);
        // Hidden before the cut: a key straddling it would otherwise show its first part.
        return std::unexpected("http " + std::to_string(answer->status) + ": " +
                               (message ? *message : collect_chars(hide_key(std::move(body), config.key), 200)));
    }
    auto parsed = json::parse(body);
    if (!parsed) return std::unexpected("bad json from provider: " + parsed.error());
    // content points into parsed and stays null when any step of choices, first element, message
    // is missing, so one check below covers all those cases.
    const json::Value* content = nullptr;
    if (const json::Value* choices = parsed->find("choices");
        choices && choices->is_array() && !choices->as_array().empty()) {
        if (const json::Value* message = choices->as_array().front().find("message"))
            content = message->find("content");
    }
    // An empty string still counts as an answer; only a missing or non-string content is an error.
    if (!content || !content->is_string()) return std::unexpected("provider returned no content");
    return ChatReply{content->as_string(), total_tokens_of(*parsed)};
}

}  // namespace

std::expected<ChatReply, std::string> send_chat(const StoredConfig& config, const std::vector<ChatMessage>& messages,
                                                const ChatService& service) {
    // The raw call has many exits, and scrubbing its result here covers them all, including error
    // texts that quote the body or the service's message.
    auto reply = send_chat_raw(config, messages, service);
    if (!reply) return std::unexpected(hide_key(std::move(reply.error()), config.key));
    reply->reply = hide_key(std::move(reply->reply), config.key);
    return reply;
}

std::expected<ChatReply, std::string> chat(commands::AppHandle& app, const platform::DataProtection& protection,
                                           const std::vector<ChatMessage>& messages, const ChatService& service) {
    // The settings are read for each turn, so a changed key, model or switch applies from the next
    // one. When they cannot be read, the defaults have no key and the turn ends as "not
    // configured".
    return send_chat(load_config(app, protection), messages, service);
}

}  // namespace od::assistant
