/*
 * Registers the USB adapter commands and the mouse measurement commands on a command table and
 * binds them to one shared PollingServices. The three adapter commands go through run_request,
 * which builds a request, runs the adapter and passes on its JSON or its error text. The three
 * mouse commands call the same MousePolling object, so a start, its reads and its stop work on one
 * measurement. Every handler captures the services pointer by value, which keeps the runner and
 * the measurement alive for as long as the handler exists.
 */
#include "polling/polling_commands.h"

#include "commands/table.h"
#include "polling/polling_script.h"

namespace od::polling {

namespace {

// A bad device id or an unavailable data folder ends the call before the adapter's single-run
// guard is tried, and either step's error text is returned unchanged.
std::expected<commands::RawJson, std::string> run_request(const PollingServices& services, commands::AppHandle& app,
                                                          std::string action, std::optional<std::string> device_id,
                                                          std::optional<std::uint32_t> rate, bool confirmed) {
    auto request = build_polling_request(app.app_data_dir(), std::move(action), std::move(device_id), rate, confirmed);
    if (!request) return std::unexpected(request.error());
    auto reply = run_polling_adapter(services.runner, *request);
    if (!reply) return std::unexpected(reply.error());
    // interpret_polling_reply has already parsed and checked this text, so it travels on as it is
    // instead of being parsed and written again.
    return commands::RawJson{std::move(*reply)};
}

}  // namespace

std::shared_ptr<const PollingServices> system_polling_services() {
    auto services = std::make_shared<PollingServices>();
    services->runner = system_polling_runner();
    // system_polling_runner leaves the script empty, so it has to be filled in here;
    // run_polling_adapter sends this string as the child's standard input.
    services->runner.script = std::string(polling_adapter_script());
    services->mouse = std::make_shared<MousePolling>(system_mouse_timing(), system_raw_mouse_factory());
    return services;
}

commands::Added register_polling_commands(commands::CommandTable& table,
                                          std::shared_ptr<const PollingServices> services) {
    commands::Added added = table.job("polling_inventory", {"app"}, [services](commands::AppRef app) {
        return run_request(*services, *app, "inspect", std::nullopt, std::nullopt, false);
    });
    // The first registration that fails is returned at once, and the commands after it are not
    // added.
    if (!added) return added;
    added = table.job("polling_apply", {"app", "deviceId", "rateHz", "recoveryConfirmed"},
                      [services](commands::AppRef app, std::string device_id, std::uint32_t rate_hz,
                                 bool recovery_confirmed) -> std::expected<commands::RawJson, std::string> {
                          // build_polling_request does not look at the rate or the confirmation,
                          // so this check must come first. It also justifies the literal true
                          // below: the code gets there only with recovery_confirmed set.
                          auto checked = check_apply_arguments(rate_hz, recovery_confirmed);
                          if (!checked) return std::unexpected(checked.error());
                          return run_request(*services, *app, "apply", std::move(device_id), rate_hz, true);
                      });
    if (!added) return added;
    added = table.job("polling_restore", {"app", "deviceId"}, [services](commands::AppRef app, std::string device_id) {
        return run_request(*services, *app, "restore", std::move(device_id), std::nullopt, false);
    });
    if (!added) return added;
    added = table.sync("mouse_poll_start", [services]() { return services->mouse->start(); });
    if (!added) return added;
    added = table.sync("mouse_poll_stop", [services]() { return services->mouse->stop(); });
    if (!added) return added;
    return table.sync("mouse_poll_read", [services]() { return services->mouse->read(); });
}

commands::Added register_polling_commands(commands::CommandTable& table) {
    return register_polling_commands(table, system_polling_services());
}

}  // namespace od::polling
