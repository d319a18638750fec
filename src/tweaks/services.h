#pragma once
// Windows services and DNS: stopping, starting, enabling and disabling one service (per-user
// services through their template), setting the DNS servers of the connected adapters and
// emptying the DNS cache. Every failure is an error text; success is an ActionResult without a
// restart.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/registry.h"
#include "records/results.h"
#include "tweaks/optimizer.h"

namespace od::tweaks {

inline constexpr std::string_view kInvalidActionText = "Invalid action";
inline constexpr std::string_view kInvalidServiceNameText = "Invalid service name";

// Whether the name is one of the 13 per-user service templates, ASCII case ignored
// ("CDPUSERSVC" is; an instance such as "CDPUserSvc_1a2b3" is not).
bool is_per_user_template(std::string_view name);

// A name that Get-Service would take as one service: not empty, at most 256 bytes, without the
// wildcard characters * ? [ ], without \ or / and without control characters. Get-Service -Name
// and Stop-Service -Name expand wildcards, so "*" with "disable" would stop and disable every
// service on the machine.
bool is_acceptable_service_name(std::string_view name);

enum class ServiceAction { stop, start, enable, disable };

// The exact texts "stop", "start", "enable", "disable".
std::optional<ServiceAction> parse_service_action(std::string_view action);

struct StartMode {
    std::string_view startup_type;  // PowerShell: Automatic, Manual, Disabled
    std::string_view sc_keyword;    // sc.exe: auto, demand, disabled
    std::uint32_t start_value;      // the service key's Start: 2, 3, 4
};

// Disable: Disabled/disabled/4; otherwise Automatic/auto/2 for exactly "Automatic", else
// Manual/demand/3.
StartMode start_mode_for(ServiceAction action, const std::optional<std::string>& start_type);

// The PowerShell scripts; the name enters them only as a ps_quote literal.
std::string template_service_script(std::string_view name, ServiceAction action, const StartMode& mode);
std::string regular_service_script(std::string_view name, ServiceAction action, const StartMode& mode);
std::string template_verify_script(std::string_view name, const StartMode& mode);
std::string dns_servers_script(std::string_view primary, std::string_view secondary);

// Stops, starts, enables or disables the service; {true, "Service <name> <action>", false}.
std::expected<records::ActionResult, std::string> set_service_start_mode(platform::ProcessRunner& processes,
                                                                         std::string_view name, std::string_view action,
                                                                         const std::optional<std::string>& start_type);

// set_service_start_mode, then on success OptimizerState\<name> = 1 for exactly "enable" or
// "start", else 0 (a failed write is ignored).
std::expected<records::ActionResult, std::string> manage_service(platform::Registry& registry,
                                                                 platform::ProcessRunner& processes,
                                                                 std::string_view name, std::string_view action,
                                                                 const std::optional<std::string>& start_type);

// Every adapter whose Status is Up gets the two servers, primary first;
// {true, "DNS settings updated", false}.
std::expected<records::ActionResult, std::string> set_adapter_dns_servers(platform::ProcessRunner& processes,
                                                                          std::string_view primary,
                                                                          std::string_view secondary);

// ipconfig /flushdns; {true, "DNS cache flushed successfully", false}.
std::expected<records::ActionResult, std::string> flush_dns(platform::ProcessRunner& processes);

}  // namespace od::tweaks
