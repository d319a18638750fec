#pragma once
// Scripted foreground window, process images and ICMP answers for the overlay's tests.

#include "platform/foreground.h"
#include "platform/icmp.h"

#include <map>
#include <vector>

namespace od::platform {

class FakeForeground final : public ForegroundSource {
public:
    std::optional<ForegroundWindow> window;           // what foreground() gives
    std::map<std::uint32_t, ProcessImage> processes;  // the running processes by id
    std::optional<ForegroundWindow> foreground() override { return window; }
    std::optional<ProcessImage> process_image_info(std::uint32_t pid) override {
        auto it = processes.find(pid);
        if (it == processes.end()) return std::nullopt;
        return it->second;
    }
};

class FakeIcmp final : public IcmpEcho {
public:
    std::expected<std::optional<EchoReply>, std::string> answer = std::optional<EchoReply>{};
    struct Request {
        std::string address, data;
        std::chrono::milliseconds timeout{};
    };
    std::vector<Request> requests;
    std::expected<std::optional<EchoReply>, std::string> echo(std::string_view ipv4, std::string_view data,
                                                              std::chrono::milliseconds timeout) override {
        requests.push_back({std::string(ipv4), std::string(data), timeout});
        return answer;
    }
};

}  // namespace od::platform
