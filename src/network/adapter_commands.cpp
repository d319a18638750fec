#include "network/adapter_commands.h"

#include <thread>

#include "platform/clock.h"
#include "platform/ip_helper.h"
#include "platform/wmi.h"
#include "tweaks/services.h"

namespace od::network {

AdapterServices system_adapter_services() {
    AdapterServices s;
    s.runner = platform::make_system_tool_runner();
    std::shared_ptr<AdapterSource> source;
#ifdef _WIN32
    source = make_script_adapter_source(s.runner);
#else
    source = make_host_adapter_source("/");
#endif
    s.adapters = std::make_shared<PhysicalAdapters>(
        std::move(source), [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    s.registry = platform::default_registry();
    auto runner = s.runner;
    s.set_dns_servers = [runner](std::string_view primary, std::string_view secondary) {
        return tweaks::set_adapter_dns_servers(*runner, primary, secondary);
    };
    std::shared_ptr<platform::AdapterAddressSource> addresses = platform::make_adapter_address_source();
    s.config.wmi_rows = [] { return query_net_configs([] { return platform::wmi::default_client(); }); };
    s.config.addresses = [addresses] { return addresses->adapter_addresses(); };
    s.config.wifi_signal = [runner] { return read_wifi_signal(*runner); };
    auto adapters = s.adapters;
    s.stability = std::make_shared<WifiStabilityTest>(StabilityDeps{
        runner, [adapters] { return adapters->list(); }, std::shared_ptr<platform::Clock>(platform::default_clock())});
    return s;
}

commands::Added register_adapter_commands(commands::CommandTable& table, AdapterServices services) {
    auto s = std::make_shared<const AdapterServices>(std::move(services));
    using Json = std::expected<commands::RawJson, std::string>;
    auto as_json = [](const AdapterList& list) -> Json {
        if (!list) return std::unexpected(list.error());
        return commands::RawJson{physical_adapters_json(*list)};
    };
    auto added = table.job("get_physical_adapters", [s, as_json] { return as_json(s->adapters->list()); });
    if (!added) return added;
    added = table.job("set_adapter_enabled", {"ifIndex", "enabled", "confirmDisconnect"},
                      [s, as_json](std::uint32_t index, bool enabled, bool confirm) {
                          return as_json(s->adapters->set_enabled(index, enabled, confirm));
                      });
    if (!added) return added;
    added = table.sync("apply_dns", {"primary", "secondary"}, [s](std::string primary, std::string secondary) {
        return apply_dns(*s->registry, s->set_dns_servers, primary, secondary);
    });
    if (!added) return added;
    added = table.sync("get_network_adapters",
                       [s] { return commands::RawJson{network_adapters_json(get_network_adapters(s->config))}; });
    if (!added) return added;
    added = table.job("get_wifi_bands", [s]() -> Json {
        auto bands = get_wifi_bands(*s->runner);
        if (!bands) return std::unexpected(std::move(bands.error()));
        return commands::RawJson{wifi_bands_json(*bands)};
    });
    if (!added) return added;
    added = table.sync("open_location_settings", [s] { return open_location_settings(*s->runner); });
    if (!added) return added;
    return table.job("run_wifi_stability_test", [s]() -> Json {
        auto result = s->stability->run();
        if (!result) return std::unexpected(std::move(result.error()));
        return commands::RawJson{wifi_stability_json(*result)};
    });
}

commands::Added register_adapter_commands(commands::CommandTable& table) {
    return register_adapter_commands(table, system_adapter_services());
}

}  // namespace od::network
