#include "network/test_servers.h"

#include "base/url.h"
#include "platform/files.h"
#include "records/json_value.h"

namespace od::network {

std::string TestServer::origin() const {
    std::string text = scheme + "://" + host;
    if (port) text += ":" + std::to_string(*port);
    return text;
}

TestServer TestServer::loopback_http(std::uint16_t port) { return TestServer{"http", "127.0.0.1", port}; }

std::optional<TestServer> parse_test_server(std::string_view text) {
    const auto url = parse_url(text);
    if (!url || url->scheme != "https" || !url->host || url->host->empty()) return std::nullopt;
    if (!url->username.empty() || !url->password.empty() || url->opaque_path) return std::nullopt;
    if (!(url->path.empty() || url->path == "/") || url->query || url->fragment) return std::nullopt;
    return TestServer{"https", *url->host, url->port};
}

std::expected<TestServer, std::string> read_test_server(const std::filesystem::path& folder, std::string_view key) {
    const auto refused = std::unexpected(std::string(kServerNotSet));
    // The store lies in the user's folder: a pipe or a huge file there must not stall a test.
    auto content = platform::read_file_capped(folder / std::string(kSettingsStore), platform::kSettingsFileCap);
    if (!content) return refused;
    const auto store = json::parse(*content);
    if (!store) return refused;
    const json::Value* value = store->find(key);
    if (!value || !value->is_string()) return refused;
    auto server = parse_test_server(value->as_string());
    if (!server) return refused;
    return *server;
}

}  // namespace od::network
