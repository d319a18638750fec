#pragma once
// Every command of the network subsystem; each body calls its feature module. The tuning
// commands are listed in netopt.h, the test commands in mtu.h, net_checks.h and ethernet.h,
// execute_ping_test in ping.h and get_connections_info in connections.h.
//
// The Adapters and Wi-Fi tabs:
//   get_physical_adapters     job; [PhysicalAdapter]
//   set_adapter_enabled       job; ifIndex, enabled, confirmDisconnect -> [PhysicalAdapter]
//   apply_dns                 inline; primary, secondary -> ActionResult
//   get_network_adapters      sync; [NetworkAdapterInfo], never an error
//   get_wifi_bands            job; WifiBands
//   open_location_settings    sync; null
//   run_wifi_stability_test   job; WifiStability

#include <memory>

#include "commands/table_fwd.h"
#include "network/adapter_config.h"
#include "network/dns_presets.h"
#include "network/physical_adapters.h"
#include "network/ping.h"
#include "network/wifi.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace od::network {

class NetworkTuning;
struct NetTestServices;
struct ConnectionsDeps;

commands::Added register_netopt_commands(commands::CommandTable& table, std::shared_ptr<NetworkTuning> tuning);
// On the process's one tuning service.
commands::Added register_netopt_commands(commands::CommandTable& table);

commands::Added register_net_test_commands(commands::CommandTable& table, NetTestServices services);
// On the process's tuning service and the system's facilities.
commands::Added register_net_test_commands(commands::CommandTable& table);

commands::Added register_ping_commands(commands::CommandTable& table, std::shared_ptr<platform::ProcessRunner> runner,
                                       PingDebugSink debug);
// On the system tool runner, debug lines to standard output.
commands::Added register_ping_commands(commands::CommandTable& table);

commands::Added register_connections_commands(commands::CommandTable& table, ConnectionsDeps deps);
commands::Added register_connections_commands(commands::CommandTable& table);

struct AdapterServices {
    std::shared_ptr<platform::ProcessRunner> runner;
    std::shared_ptr<PhysicalAdapters> adapters;
    std::shared_ptr<platform::Registry> registry;
    SetDnsServers set_dns_servers;
    AdapterConfigSources config;
    std::shared_ptr<WifiStabilityTest> stability;
};

// This machine's: the scripts on Windows and the host stand-in on Linux for the adapter list,
// the system tool runner, the registry, WMI and IP Helper for the configuration.
AdapterServices system_adapter_services();

commands::Added register_adapter_commands(commands::CommandTable& table, AdapterServices services);
commands::Added register_adapter_commands(commands::CommandTable& table);

}  // namespace od::network
