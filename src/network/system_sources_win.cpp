#include "network/connections.h"
#include "network/net_checks.h"
#include "network/netopt.h"

namespace od::network {

ProbeSources system_probe_sources() {
    return script_probe_sources(std::shared_ptr<platform::ProcessRunner>(platform::make_system_tool_runner()));
}

TcpStateSource system_tcp_state_source() { return {}; }

std::function<std::optional<json::Value>()> system_interface_listing() { return {}; }

}  // namespace od::network
