#include "network/connections.h"
#include "network/net_checks.h"
#include "network/netopt.h"

namespace od::network {

ProbeSources system_probe_sources() { return host_probe_sources("/"); }

TcpStateSource system_tcp_state_source() {
    return [] { return read_host_tcp_state("/"); };
}

std::function<std::optional<json::Value>()> system_interface_listing() {
    return [] { return read_host_interfaces("/"); };
}

}  // namespace od::network
