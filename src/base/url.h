#pragma once
// A small URL parser following the WHATWG URL rules that the program's deep links and the network
// tests' server settings need: scheme,
// authority (user name, password, host, port), path with dot segments resolved, query and
// fragment, with the standard's percent-encoding, and its serialisation. Special schemes (http,
// https, ws, wss, ftp, file) get their lower-cased ASCII host and default port; internationalised
// host names are not supported and fail to parse.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace od {

struct Url {
    std::string scheme;               // lower case, without ":"
    std::string username;             // percent-encoded
    std::string password;             // percent-encoded; empty counts as absent
    std::optional<std::string> host;  // absent for "scheme:path" forms
    std::optional<std::uint16_t> port;
    std::string path;  // "/a/b" (or the opaque path of "scheme:opaque")
    bool opaque_path = false;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The standard's serialisation ("href").
    std::string serialize() const;
};

std::optional<Url> parse_url(std::string_view text);

// application/x-www-form-urlencoded: pairs split at "&" (empty pieces dropped), name and value at
// the first "=", "+" read as a blank, percent escapes decoded as bytes and the result read as
// UTF-8 with each invalid sequence replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace od
