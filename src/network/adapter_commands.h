#pragma once
// The commands of the Adapters and Wi-Fi tabs:
//   get_physical_adapters     job; [PhysicalAdapter]
//   set_adapter_enabled       job; ifIndex, enabled, confirmDisconnect -> [PhysicalAdapter]
//   apply_dns                 inline; primary, secondary -> ActionResult
//   get_network_adapters      sync; [NetworkAdapterInfo], never an error
//   get_wifi_bands            job; WifiBands
//   open_location_settings    sync; null
//   run_wifi_stability_test   job; WifiStability

#include <memory>

#include "commands/table.h"
#include "network/adapter_config.h"
#include "network/dns_presets.h"
#include "network/physical_adapters.h"
#include "network/wifi.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace od::network {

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
