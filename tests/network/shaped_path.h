#pragma once
// One shaped path for the speed test and the programs it is held against: two network namespaces
// of the test's own joined by a veth pair with a token-bucket filter at the same rate on both
// ends, the speed-test server listening in side A (10.213.7.1), the measurement run from side B.
// Everything goes with the object (the namespaces with the last socket or process in them).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "network/speed_server.h"
#include "network/test_servers.h"
#include "platform/netns_pair.h"

namespace od::network::testing {

class ShapedPath {
public:
    static constexpr const char* kServerAddress = "10.213.7.1";

    // The reason when namespaces or the filter cannot be made here.
    static std::expected<std::unique_ptr<ShapedPath>, std::string> create(std::uint64_t bits_per_second) {
        auto pair = platform::netns::NamespacePair::create();
        if (!pair) return std::unexpected(pair.error());
        if (auto shaped = (*pair)->shape(bits_per_second); !shaped) return std::unexpected(shaped.error());
        auto path = std::unique_ptr<ShapedPath>(new ShapedPath);
        path->pair_ = std::move(*pair);
        path->server_ = path->pair_->in_a([] { return std::make_unique<SpeedServer>(kServerAddress); });
        return path;
    }

    SpeedServer& server() { return *server_; }
    // The server as the speed test addresses it: plain http, which only test code can make.
    TestServer origin() const { return TestServer{"http", kServerAddress, server_->port()}; }

    // Runs f on the calling thread inside the server's side or the client's; threads and
    // processes started meanwhile stay there.
    template <typename F>
    auto on_server_side(F&& f) {
        return pair_->in_a(f);
    }
    template <typename F>
    auto on_client_side(F&& f) {
        return pair_->in_b(f);
    }

    ~ShapedPath() { server_.reset(); }

private:
    ShapedPath() = default;
    std::unique_ptr<platform::netns::NamespacePair> pair_;
    std::unique_ptr<SpeedServer> server_;
};

}  // namespace od::network::testing
