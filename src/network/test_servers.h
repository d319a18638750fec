#pragma once
// The servers the speed test and the bufferbloat test talk to. Both are settings that the pages
// write into their store "network.json", and their text ends up in an HTTP request and on a curl
// command line: a value such as "-o C:\x" must never become an option. So a setting counts only
// when it parses as "https://host" or "https://host:port" and nothing else (no user, path beyond
// "/", query or fragment), and addresses are built from the parsed parts. No public host is built
// in: an empty setting means the test cannot start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace od::network {

inline constexpr std::string_view kSettingsStore = "network.json";
inline constexpr std::string_view kSpeedTestOriginKey = "speedTestOrigin";
inline constexpr std::string_view kBloatServerKey = "bloatServer";

inline constexpr std::string_view kServerNotSet =
    "Set an https server address (https://host) for this test in the network settings.";

struct TestServer {
    std::string scheme;  // "https"; "http" only for a server made by test code
    std::string host;    // as the URL parser gives it (lower case; IPv6 in brackets)
    std::optional<std::uint16_t> port;

    // "https://host[:port]", no trailing slash.
    std::string origin() const;
    // Whether requests may go out over plain http (only the servers of the tests: on loopback or
    // in a network namespace of the test's own).
    bool plain_http() const { return scheme == "http"; }

    // A plain-http server on 127.0.0.1 for tests; no setting can produce one.
    static TestServer loopback_http(std::uint16_t port);
};

// The setting's text as a server, or nothing when it is not exactly an https origin.
std::optional<TestServer> parse_test_server(std::string_view text);

// The setting under `key` in <folder>/network.json, parsed; kServerNotSet when the file, the key
// or a valid https origin is missing.
std::expected<TestServer, std::string> read_test_server(const std::filesystem::path& folder, std::string_view key);

}  // namespace od::network
