#include "base/url.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

namespace od {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

bool is_special(std::string_view scheme) { return default_port(scheme) >= 0 || scheme == "file"; }

// Percent-encode sets of the standard.
enum class Set { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7e) return true;  // C0 controls and everything above ~
    auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case Set::c0: return false;
        case Set::fragment: return any(" \"<>`");
        case Set::query: return any(" \"#<>");
        case Set::special_query: return any(" \"#<>'");
        case Set::path: return any(" \"#<>?`{}");
        case Set::userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

void encode_into(std::string& out, std::string_view in, Set set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : in) {
        if (in_set(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

bool forbidden_host_code_point(char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// IPv6 literal between brackets, kept in the text form given after a syntax check.
std::optional<std::string> parse_ipv6(std::string_view in) {
    if (in.empty()) return std::nullopt;
    int groups = 0;
    bool compressed = false;
    std::size_t i = 0;
    while (i < in.size()) {
        if (in.substr(i, 2) == "::") {
            if (compressed) return std::nullopt;
            compressed = true;
            i += 2;
            continue;
        }
        std::size_t j = i;
        while (j < in.size() && j - i < 5 && std::isxdigit(static_cast<unsigned char>(in[j]))) ++j;
        if (j == i || j - i > 4) return std::nullopt;
        ++groups;
        i = j;
        if (i < in.size()) {
            if (in[i] != ':') return std::nullopt;
            if (in.substr(i, 2) != "::") {
                ++i;
                if (i == in.size()) return std::nullopt;
            }
        }
    }
    if (groups > 8 || (!compressed && groups != 8) || (compressed && groups > 7)) return std::nullopt;
    std::string out = "[";
    for (char c : in) out += lower(c);
    return out + "]";
}

std::optional<std::string> parse_host(std::string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']') return std::nullopt;
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (!special) {
        for (char c : in) {
            if (forbidden_host_code_point(c)) return std::nullopt;
        }
        std::string out;
        encode_into(out, in, Set::c0);
        return out;
    }
    // Special schemes: ASCII host names only, lower-cased; percent escapes are not decoded here.
    if (in.empty()) return std::nullopt;
    std::string out;
    for (char c : in) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || u < 0x21 || forbidden_host_code_point(c) || c == '%' || c == 0x7f) return std::nullopt;
        out += lower(c);
    }
    return out;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::optional<Url> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    Url url;
    std::size_t i = 0;
    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    while (i < input.size() &&
           (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.')) {
        url.scheme += lower(input[i]);
        ++i;
    }
    if (i >= input.size() || input[i] != ':') return std::nullopt;
    ++i;
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(input).substr(i);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    // Split off fragment and query first; they end the other parts.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment.emplace();
        encode_into(*url.fragment, rest.substr(hash + 1), Set::fragment);
        rest = rest.substr(0, hash);
    }
    std::string_view query_text;
    bool has_query = false;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        has_query = true;
        query_text = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    const bool authority = rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]);
    if (special && !authority && url.scheme != "file") {
        // "http:example.com" and "http:/example.com" still read an authority in the standard.
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
    } else if (authority) {
        rest.remove_prefix(2);
    }

    if (authority || (special && url.scheme != "file")) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        std::string_view auth = rest.substr(0, end);
        rest = rest.substr(end);
        if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = auth.substr(0, at);
            auth = auth.substr(at + 1);
            const auto colon = userinfo.find(':');
            encode_into(url.username, userinfo.substr(0, colon), Set::userinfo);
            if (colon != std::string_view::npos) encode_into(url.password, userinfo.substr(colon + 1), Set::userinfo);
        }
        // The port follows the last ":" outside an IPv6 literal.
        std::string_view host_text = auth;
        const auto bracket = auth.rfind(']');
        const auto colon = auth.rfind(':');
        if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
            host_text = auth.substr(0, colon);
            const std::string_view port_text = auth.substr(colon + 1);
            if (!port_text.empty()) {
                std::uint32_t port = 0;
                for (char c : port_text) {
                    if (!is_digit(c)) return std::nullopt;
                    port = port * 10 + static_cast<std::uint32_t>(c - '0');
                    if (port > 65535) return std::nullopt;
                }
                if (static_cast<int>(port) != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
            }
        }
        if ((!url.username.empty() || !url.password.empty() || url.port) && host_text.empty()) return std::nullopt;
        auto host = parse_host(host_text, special);
        if (!host) return std::nullopt;
        url.host = std::move(*host);
    }

    if (!url.host && !special && (rest.empty() || rest.front() != '/')) {
        // "scheme:opaque": the path is kept as it is, percent-encoded for controls only.
        url.opaque_path = true;
        encode_into(url.path, rest, Set::c0);
    } else {
        std::vector<std::string> segments;
        const bool had_slash = !rest.empty() && is_slash(rest.front());
        if (had_slash) rest.remove_prefix(1);
        bool trailing_empty = false;
        const bool any = had_slash || !rest.empty() || special;
        std::size_t pos = 0;
        while (any) {
            std::size_t end = pos;
            while (end < rest.size() && !is_slash(rest[end])) ++end;
            const std::string_view seg = rest.substr(pos, end - pos);
            const bool last = end >= rest.size();
            if (double_dot(seg)) {
                if (!segments.empty()) segments.pop_back();
                trailing_empty = last;
            } else if (single_dot(seg)) {
                trailing_empty = last;
            } else {
                std::string encoded;
                encode_into(encoded, seg, Set::path);
                segments.push_back(std::move(encoded));
                trailing_empty = false;
            }
            if (last) break;
            pos = end + 1;
        }
        if (trailing_empty) segments.emplace_back();
        for (const auto& s : segments) url.path += "/" + s;
    }

    if (has_query) {
        url.query.emplace();
        encode_into(*url.query, query_text, special ? Set::special_query : Set::query);
    }
    return url;
}

std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return od::text::utf8_lossy(bytes);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('&', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(pos, end - pos);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            const std::string_view name = piece.substr(0, eq);
            const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            pairs.emplace_back(form_decode(name), form_decode(value));
        }
        pos = end + 1;
    }
    return pairs;
}

}  // namespace od
