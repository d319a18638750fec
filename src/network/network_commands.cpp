/*
 * Binds the network features to named commands in the command table. Most groups come as a pair:
 * one overload takes its services as an argument, the other builds the system's own and forwards
 * to the first. Handlers hold their services through shared pointers, so these live as long as the
 * handlers do. Within a group, commands are added one after another and the first failure is
 * returned at once; nothing here takes back those added before it. Handlers do little beyond
 * passing arguments on and, for some, turning results into JSON text.
 */
#include "network/network_commands.h"

#include <thread>

#include "commands/table.h"
#include "commands/task.h"
#include "network/connections.h"
#include "network/ethernet.h"
#include "network/mtu.h"
#include "network/net_checks.h"
#include "network/netopt.h"
#include "platform/clock.h"
#include "platform/ip_helper.h"
#include "platform/process_list.h"
#include "platform/wmi.h"
#include "tweaks/services.h"

namespace od::network {

// ---- Network tuning -----------------------------------------------------------------------------

commands::Added register_netopt_commands(commands::CommandTable& table, std::shared_ptr<NetworkTuning> tuning) {
    // The lambda copies the shared pointer, as do the others in this group, so all five commands
    // work on one NetworkTuning and whatever state it holds.
    auto added = table.job("netopt_scan", [tuning] { return tuning->read_tcp_state(); });
    if (!added) return added;
    // The argument names are listed in the same order as the lambda's parameters after it; when
    // one side is changed, the other has to follow.
    added = table.sync("netopt_apply_profile", {"app", "profile"}, [tuning](commands::AppRef app, std::string profile) {
        return tuning->netopt_apply_profile(*app, profile);
    });
    if (!added) return added;
    added = table.sync("netopt_restore_snapshot", {"app"},
                       [tuning](commands::AppRef app) { return tuning->netopt_restore_snapshot(*app); });
    if (!added) return added;
    added = table.sync("netopt_repair", {"doWinsock", "doIpReset"},
                       [tuning](bool winsock, bool ip_reset) { return tuning->netopt_repair(winsock, ip_reset); });
    if (!added) return added;
    // Passes the AppRef itself, where the apply and restore handlers dereference it and pass the
    // application.
    return table.sync("netopt_auto_game", {"app", "enable"},
                      [tuning](commands::AppRef app, bool enable) { return tuning->netopt_auto_game(app, enable); });
}

commands::Added register_netopt_commands(commands::CommandTable& table) {
    return register_netopt_commands(table, system_network_tuning());
}

// ---- Network tests ------------------------------------------------------------------------------

commands::Added register_net_test_commands(commands::CommandTable& table, NetTestServices services) {
    // Moved once into a shared const object, so the handlers copy a pointer and not the whole set.
    // The const covers the members themselves; the services they point to can still change state.
    auto s = std::make_shared<const NetTestServices>(std::move(services));
    auto added = table.sync("netopt_mtu_probe", [s] { return s->mtu->netopt_mtu_probe(); });
    if (!added) return added;
    // Goes to the same MtuService as the probe above, so anything it keeps between calls is common
    // to both. The token is handed on as received; nothing is checked here.
    added = table.sync("netopt_set_mtu", {"iface", "mtu", "probeToken"},
                       [s](std::string iface, std::uint32_t value, std::string token) {
                           return s->mtu->netopt_set_mtu(iface, value, token);
                       });
    if (!added) return added;
    added = table.sync("netopt_bloat_test", {"app"}, [s](commands::AppRef app) { return netopt_bloat_test(*s, *app); });
    if (!added) return added;
    added = table.sync("netopt_interfaces", [s] { return netopt_interfaces(*s); });
    if (!added) return added;
    // Works on the NetoptSystem owned by the tuning service, so services.tuning must be set even
    // though no tuning command is registered here.
    added = table.job("netopt_residue_audit", [s] { return audit_network_residue(s->tuning->system()); });
    if (!added) return added;
    return table.job("run_speed_test", {"app"}, [s](commands::AppRef app) { return run_speed_test(*s->speed, *app); });
}

commands::Added register_net_test_commands(commands::CommandTable& table) {
    // Built on the first call and kept for the life of the process. The call below copies the
    // struct, but the copies share the same service objects, so registering on a second table
    // would not create a second speed test or MTU service.
    static const NetTestServices services = [] {
        NetTestServices s;
        s.tuning = system_network_tuning();
        s.clock = std::shared_ptr<platform::Clock>(platform::default_clock());
        // Needs tuning and clock to be filled in already; moved above them, it would be given null
        // pointers.
        s.mtu = std::make_shared<MtuService>(s.tuning, s.clock, platform::default_process_list()->own_pid());
        SpeedTestDeps speed;
        // The clock is the one dependency set here; the others keep the defaults of SpeedTestDeps.
        speed.clock = s.clock;
        s.speed = std::make_shared<SpeedTest>(std::move(speed));
        s.processes = std::shared_ptr<platform::ProcessRunner>(platform::make_system_tool_runner());
        s.interfaces = system_interface_listing();
        return s;
    }();
    return register_net_test_commands(table, services);
}

// ---- Ping and the connections inventory ---------------------------------------------------------

commands::Added register_ping_commands(commands::CommandTable& table, std::shared_ptr<platform::ProcessRunner> runner,
                                       PingDebugSink debug) {
    return table.task("execute_ping_test", {"host"}, [runner, debug](std::string host) -> commands::Task<PingResult> {
        // Takes its own copies of runner, sink and host. A coroutine lambda's captures live in the
        // closure, not in the coroutine frame, so the work must not refer back to them. After the
        // co_await, the body uses nothing but result.
        auto work = [runner, debug, host] { return execute_ping_test(*runner, host, debug); };
        auto result = co_await commands::blocking(work);
        // No value came back from the blocking call, so the caller still gets an ordinary
        // PingResult, with "error" in place of an answer, rather than a failed command.
        if (!result) co_return PingResult{"error", 0, "error"};
        co_return std::move(*result);
    });
}

commands::Added register_ping_commands(commands::CommandTable& table) {
    return register_ping_commands(table, std::shared_ptr<platform::ProcessRunner>(platform::make_system_tool_runner()),
                                  stdout_ping_debug());
}

commands::Added register_connections_commands(commands::CommandTable& table, ConnectionsDeps deps) {
    auto shared = std::make_shared<const ConnectionsDeps>(std::move(deps));
    // The inventory is turned into JSON text inside the handler and wrapped as RawJson; the
    // handlers further down that return RawJson do the same with their own writers.
    return table.job("get_connections_info",
                     [shared] { return commands::RawJson{connections_json(get_connections_info(*shared))}; });
}

commands::Added register_connections_commands(commands::CommandTable& table) {
    return register_connections_commands(table, system_connections_deps());
}

// ---- The Adapters and Wi-Fi tabs ----------------------------------------------------------------

AdapterServices system_adapter_services() {
    // The order matters: the runner comes first because the adapter source, the DNS setter, the
    // Wi-Fi signal reader and the stability test all share it, and the adapters must exist before
    // the stability test that lists them.
    AdapterServices s;
    s.runner = platform::make_system_tool_runner();
    std::shared_ptr<AdapterSource> source = make_system_adapter_source(s.runner);
    // The wait is passed in as a function, so PhysicalAdapters does not depend on real time
    // passing; here it really blocks the calling thread.
    s.adapters = std::make_shared<PhysicalAdapters>(
        std::move(source), [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    s.registry = platform::default_registry();
    // A local copy for the lambdas to capture. Capturing s by reference would leave them pointing
    // at a local that is gone once the function returns.
    auto runner = s.runner;
    s.set_dns_servers = [runner](std::string_view primary, std::string_view secondary) {
        return tweaks::set_adapter_dns_servers(*runner, primary, secondary);
    };
    std::shared_ptr<platform::AdapterAddressSource> addresses = platform::make_adapter_address_source();
    // Hands over a way to get the WMI client, not the client itself, so none is requested while
    // the services are being put together.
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
    // Shared by the two handlers that answer with an adapter list, so get_physical_adapters and
    // set_adapter_enabled reply in the same form and pass errors on unchanged.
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
        // The setter goes in as a function beside the registry, so apply_dns decides when, and
        // whether, to call it.
        return apply_dns(*s->registry, s->set_dns_servers, primary, secondary);
    });
    if (!added) return added;
    added = table.sync("get_network_adapters",
                       [s] { return commands::RawJson{network_adapters_json(get_network_adapters(s->config))}; });
    if (!added) return added;
    // The return type is spelled out because the body returns both std::unexpected and RawJson,
    // from which no single type could be deduced.
    added = table.job("get_wifi_bands", [s]() -> Json {
        auto bands = get_wifi_bands(*s->runner);
        if (!bands) return std::unexpected(std::move(bands.error()));
        return commands::RawJson{wifi_bands_json(*bands)};
    });
    if (!added) return added;
    added = table.sync("open_location_settings", [s] { return open_location_settings(*s->runner); });
    if (!added) return added;
    // Each call runs the same WifiStabilityTest object, so state it keeps carries over from one
    // run to the next.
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
