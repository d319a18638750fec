/*
 * Publishes the Settings functions as page commands and gives the display structs their JSON field
 * names. Each register function adds its commands in turn and returns at the first refused
 * registration, so the rest of that group is not attempted. The handlers hold shared pointers to
 * their services by value, dereference them on each call and pass the page's arguments on; checks
 * and error texts come from the functions they call. The overloads without services build the
 * machine's own and forward to the full overload.
 */
#include "settings/settings_commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/table.h"
#include "records/record.h"
#include "settings/display_settings.h"
#include "settings/hosts_privacy.h"
#include "settings/region_language.h"
#include "settings/startup_settings.h"

namespace od::settings {

// The display records travel only as replies, so their JSON forms live with the commands.
constexpr auto describe(json::tag<DisplayMode>) {
    using json::field;
    // The quoted names are the keys of the reply, independent of the C++ members: renaming a
    // member leaves the reply as it is, while changing a string changes what the pages receive.
    return json::record<DisplayMode>("DisplayMode", field("width", &DisplayMode::width),
                                     field("height", &DisplayMode::height),
                                     field("refresh_rate", &DisplayMode::refresh_rate));
}

// Being in the namespace of MonitorInfo lets argument-dependent lookup find this overload through
// the tag's template argument; moved to another namespace, it would no longer be found that way.
constexpr auto describe(json::tag<MonitorInfo>) {
    using json::field;
    return json::record<MonitorInfo>("MonitorInfo", field("id", &MonitorInfo::id), field("name", &MonitorInfo::name),
                                     field("is_primary", &MonitorInfo::is_primary),
                                     field("current_resolution", &MonitorInfo::current_resolution),
                                     field("current_refresh_rate", &MonitorInfo::current_refresh_rate));
}

constexpr auto describe(json::tag<DisplayInfo>) {
    using json::field;
    return json::record<DisplayInfo>("DisplayInfo", field("resolution", &DisplayInfo::resolution),
                                     field("refresh_rate", &DisplayInfo::refresh_rate),
                                     field("scaling", &DisplayInfo::scaling));
}

commands::Added register_startup_settings_commands(commands::CommandTable& table,
                                                   std::shared_ptr<const StartupSettingsServices> services) {
    // The handler copies the shared pointer, so the registry stays alive for as long as the
    // handler does, even after the caller drops its own reference.
    auto added = table.sync("get_run_in_background", [services] { return get_run_in_background(*services->registry); });
    if (!added) return added;
    added = table.sync("set_run_in_background", {"enable"},
                       [services](bool enable) { return set_run_in_background(*services->registry, enable); });
    if (!added) return added;
    added = table.sync("get_start_with_windows", [services] { return get_start_with_windows(*services); });
    if (!added) return added;
    return table.sync("set_start_with_windows", {"enable"},
                      [services](bool enable) { return set_start_with_windows(*services, enable); });
}

commands::Added register_hosts_commands(commands::CommandTable& table, std::shared_ptr<const HostsServices> services) {
    return table.sync("apply_enhanced_privacy", {"domains"}, [services](std::vector<std::string> domains) {
        return apply_enhanced_privacy(*services, domains);
    });
}

commands::Added register_display_commands(commands::CommandTable& table) {
    return register_display_commands(table, system_display_services());
}

commands::Added register_display_commands(commands::CommandTable& table, DisplayServices services) {
    // The two services are split up so that each handler keeps alive just the one it uses: the
    // display for modes and monitors, the process runner for the display summary.
    auto display = services.display;
    auto processes = services.processes;
    auto added = table.sync("get_monitors", [display] { return get_monitors(*display); });
    if (!added) return added;
    added = table.sync("get_display_info", [processes] { return get_display_info(*processes); });
    if (!added) return added;
    added = table.sync("get_all_display_modes", {"deviceId"},
                       [display](std::string device_id) { return get_all_display_modes(*display, device_id); });
    if (!added) return added;
    // Names and lambda parameters pair up by position. Width and height have the same type, so
    // swapping them in one list but not the other would still compile.
    return table.sync("set_display_mode", {"deviceId", "width", "height", "refreshRate"},
                      [display](std::string device_id, std::uint32_t width, std::uint32_t height, float refresh_rate) {
                          return set_display_mode(*display, device_id, width, height, refresh_rate);
                      });
}

commands::Added register_region_commands(commands::CommandTable& table,
                                         std::shared_ptr<platform::ProcessRunner> processes) {
    auto added = table.sync(
        "set_system_region", {"culture", "geoid"},
        [processes](std::string culture, std::int32_t geoid) { return set_system_region(*processes, culture, geoid); });
    if (!added) return added;
    return table.sync("set_system_language", {"langCode"},
                      [processes](std::string lang_code) { return set_system_language(*processes, lang_code); });
}

// A single system tool runner is made here and shared by both region commands.
commands::Added register_region_commands(commands::CommandTable& table) {
    return register_region_commands(table,
                                    std::shared_ptr<platform::ProcessRunner>(platform::make_system_tool_runner()));
}

}  // namespace od::settings
