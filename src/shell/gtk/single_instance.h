#pragma once
// Single instance through a Unix-domain socket in the user's runtime folder: the first launch
// listens; a later launch connects, hands over its arguments and working folder, and ends.

#include "shell/desktop.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace od::shell {

// <XDG_RUNTIME_DIR>/<identifier>/instance.sock, or a private folder under /tmp named after the
// user when there is no runtime folder. The folder is made owner-only and checked before use.
std::expected<std::filesystem::path, std::string> instance_socket_path(const std::string& identifier);

// Encoding of a hand-over: a count, then length-prefixed texts (working folder, then arguments).
std::string encode_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_launch(std::string_view bytes);

class InstanceListener {
public:
    virtual ~InstanceListener() = default;
};

// Claims the socket. primary: the listener is set (it calls on_launch on a thread of its own for
// each hand-over, from peers of the same user only); handed_over: the launch went to the running
// instance.
struct InstanceClaim {
    Desktop::Instance instance = Desktop::Instance::primary;
    std::unique_ptr<InstanceListener> listener;
};
std::expected<InstanceClaim, std::string> claim_instance(const std::filesystem::path& socket_path,
                                                         const SecondLaunch& launch,
                                                         std::function<void(SecondLaunch)> on_launch);

}  // namespace od::shell
