// No counterpart of the kernel's per-process network trace is read on this host: the capture
// falls back to counting wire traffic without attribution.

#include "platform/kernel_trace.h"

namespace od::platform {
namespace {

class UnavailableTrace final : public NetworkTrace {
public:
    std::expected<std::shared_ptr<NetworkTraceSession>, std::string> start(NetworkTraceCallback) override {
        return std::unexpected(std::string(kTraceUnavailable));
    }
};

}  // namespace

std::unique_ptr<NetworkTrace> default_network_trace() { return std::make_unique<UnavailableTrace>(); }

}  // namespace od::platform
