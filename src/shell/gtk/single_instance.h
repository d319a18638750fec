#pragma once
// Single instance through a Unix-domain socket in the user's runtime folder: the first launch
// listens; a later launch connects, hands over its arguments and working folder, and ends.

#include "shell/desktop.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace od::shell {

// The program's private folder for its socket and the tray icon: <XDG_RUNTIME_DIR>/<identifier>,
// or /tmp/<identifier>-<uid>/<identifier> when there is no runtime folder. Each folder on the way
// is made owner-only, and one that exists must be this user's own real folder with mode 0700.
// When one is not (another user made the name first, or it is a link), the folder is
// <XDG_CACHE_HOME or ~/.cache>/<identifier>, checked the same way.
std::expected<std::filesystem::path, std::string> private_runtime_folder(const std::string& identifier);

// private_runtime_folder(identifier)/instance.sock.
std::expected<std::filesystem::path, std::string> instance_socket_path(const std::string& identifier);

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
