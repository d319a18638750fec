#include "tweaks/services.h"

#include <array>

#include "base/text.h"
#include "platform/console.h"
#include "platform/ps_literal.h"
#include "tweaks/child_limits.h"
#include "tweaks/smart_mode.h"

namespace od::tweaks {

bool is_per_user_template(std::string_view name) {
    constexpr std::array templates{
        "cdpusersvc",
        "onesyncsvc",
        "unistoresvc",
        "userdatasvc",
        "wpnuserservice",
        "MessagingService",
        "DevicesFlowUserSvc",
        "BcastDVRUserService",
        "DevicePickerUserSvc",
        "BluetoothUserService",
        "PrintWorkflowUserSvc",
        "CloudBackupRestoreSvc",
        "PimIndexMaintenanceSvc",
    };
    for (std::string_view t : templates)
        if (text::equals_ascii_ignore_case(name, t)) return true;
    return false;
}

bool is_acceptable_service_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '/') return false;
    }
    return true;
}

std::optional<ServiceAction> parse_service_action(std::string_view action) {
    if (action == "stop") return ServiceAction::stop;
    if (action == "start") return ServiceAction::start;
    if (action == "enable") return ServiceAction::enable;
    if (action == "disable") return ServiceAction::disable;
    return std::nullopt;
}

StartMode start_mode_for(ServiceAction action, const std::optional<std::string>& start_type) {
    if (action == ServiceAction::disable) return {"Disabled", "disabled", 4};
    if (start_type && *start_type == "Automatic") return {"Automatic", "auto", 2};
    return {"Manual", "demand", 3};
}

namespace {

const std::string kServicesKey = "HKLM:\\SYSTEM\\CurrentControlSet\\Services";

// sc.exe from the system folder: the program runs elevated, so a "sc.exe" that PATH or the
// current folder offers first must never be the one that runs.
const std::string kScPath = "$sc = Join-Path $env:SystemRoot 'System32\\sc.exe'; ";

std::string not_found_check(std::string_view found) {
    return "if (" + std::string(found) +
           ") { [Console]::Error.WriteLine(\"Service '\" + $name + \"' not found on this system\"); exit 1 }; ";
}

std::string read_start() {
    return "$start = (Get-ItemProperty -LiteralPath $key -Name Start -ErrorAction SilentlyContinue).Start; ";
}

}  // namespace

std::string template_service_script(std::string_view name, ServiceAction action, const StartMode& mode) {
    std::string script = "$name = " + platform::ps_quote(name) +
                         "; $services = @(Get-Service -Name ($name + '*') -ErrorAction SilentlyContinue); " +
                         not_found_check("$services.Count -eq 0") + "foreach ($s in $services) { ";
    switch (action) {
        case ServiceAction::stop: script += "$s | Stop-Service -Force -ErrorAction SilentlyContinue"; break;
        case ServiceAction::start:
        case ServiceAction::enable:
            script += "$s | Set-Service -StartupType " + std::string(mode.startup_type) +
                      " -ErrorAction SilentlyContinue; $s | Start-Service -ErrorAction SilentlyContinue";
            break;
        case ServiceAction::disable:
            script +=
                "$s | Stop-Service -Force -ErrorAction SilentlyContinue; $s | Set-Service -StartupType Disabled "
                "-ErrorAction SilentlyContinue";
            break;
    }
    return script + " }";
}

std::string regular_service_script(std::string_view name, ServiceAction action, const StartMode& mode) {
    const std::string value = std::to_string(mode.start_value);
    std::string script = "$name = " + platform::ps_quote(name) + "; $key = '" + kServicesKey + "\\' + $name; " +
                         kScPath + not_found_check("-not (Get-Service -Name $name -ErrorAction SilentlyContinue)");
    switch (action) {
        case ServiceAction::stop:
            script +=
                "Stop-Service -Name $name -Force -ErrorAction SilentlyContinue; & $sc stop $name 2>&1 | Out-Null; "
                "'OK'";
            break;
        case ServiceAction::start:
        case ServiceAction::enable:
            script += "Set-Service -Name $name -StartupType " + std::string(mode.startup_type) +
                      " -ErrorAction SilentlyContinue; " + read_start() + "if ($start -ne " + value +
                      ") { & $sc config $name start= " + std::string(mode.sc_keyword) + " 2>&1 | Out-Null; " +
                      read_start() + "}; if ($start -ne " + value +
                      ") { [Console]::Error.WriteLine(\"No se pudo habilitar '\" + $name + \"' (servicio protegido o "
                      "driver)\"); exit 1 }; Start-Service -Name $name -ErrorAction SilentlyContinue; 'OK'";
            break;
        case ServiceAction::disable:
            script +=
                "Stop-Service -Name $name -Force -ErrorAction SilentlyContinue; Set-Service -Name $name "
                "-StartupType Disabled -ErrorAction SilentlyContinue; " +
                read_start() + "if ($start -ne 4) { & $sc config $name start= disabled 2>&1 | Out-Null; " +
                read_start() +
                "}; if ($start -ne 4) { [Console]::Error.WriteLine(\"No se pudo deshabilitar '\" + $name + \"' "
                "(servicio protegido o driver)\"); exit 1 }; 'OK'";
            break;
    }
    return script;
}

std::string template_verify_script(std::string_view name, const StartMode& mode) {
    return "$name = " + platform::ps_quote(name) + "; Get-ChildItem -LiteralPath '" + kServicesKey +
           "' -ErrorAction SilentlyContinue | Where-Object { $_.PSChildName -eq $name -or $_.PSChildName -like ($name "
           "+ "
           "'_*') } | ForEach-Object { $start = (Get-ItemProperty -LiteralPath $_.PSPath -Name Start -ErrorAction "
           "SilentlyContinue).Start; if ($start -ne " +
           std::to_string(mode.start_value) +
           ") { [Console]::Error.WriteLine('No se pudo configurar ' + $_.PSChildName); exit 1 } }";
}

std::string dns_servers_script(std::string_view primary, std::string_view secondary) {
    return "$servers = @(" + platform::ps_quote(primary) + ", " + platform::ps_quote(secondary) +
           "); Get-NetAdapter | Where-Object { $_.Status -eq 'Up' } | ForEach-Object { "
           "Set-DnsClientServerAddress -InterfaceIndex $_.ifIndex -ServerAddresses $servers }";
}

std::expected<records::ActionResult, std::string> set_service_start_mode(platform::ProcessRunner& processes,
                                                                         std::string_view name, std::string_view action,
                                                                         const std::optional<std::string>& start_type) {
    const bool per_user = is_per_user_template(name);
    const std::optional<ServiceAction> parsed = parse_service_action(action);
    if (!parsed) return std::unexpected(std::string(kInvalidActionText));
    if (!is_acceptable_service_name(name)) return std::unexpected(std::string(kInvalidServiceNameText));
    const StartMode mode = start_mode_for(*parsed, start_type);

    const std::string script =
        per_user ? template_service_script(name, *parsed, mode) : regular_service_script(name, *parsed, mode);
    if (auto ran = run_logged_powershell(processes, script); !ran) return std::unexpected(std::move(ran.error()));

    if (per_user && *parsed != ServiceAction::stop) {
        // The template's own Start decides what the next user's instance gets.
        auto reg = platform::run_console_tool(
            processes, kReg,
            {"add", "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + std::string(name), "/v", "Start",
             "/t", "REG_DWORD", "/d", std::to_string(mode.start_value), "/f"},
            utf8_tool_options());
        if (!reg) return std::unexpected(reg.error().text());
        if (reg->exit_code != 0)
            return std::unexpected("No se pudo guardar el inicio de " + std::string(name) + ": " + reg->err);
        if (auto verified = run_logged_powershell(processes, template_verify_script(name, mode)); !verified)
            return std::unexpected(std::move(verified.error()));
    }
    return records::ActionResult{true, "Service " + std::string(name) + " " + std::string(action), false};
}

std::expected<records::ActionResult, std::string> manage_service(platform::Registry& registry,
                                                                 platform::ProcessRunner& processes,
                                                                 std::string_view name, std::string_view action,
                                                                 const std::optional<std::string>& start_type) {
    auto result = set_service_start_mode(processes, name, action, start_type);
    if (result) {
        const bool running = action == "enable" || action == "start";
        (void)set_hkcu_dword(registry, kOptimizerStatePath, name, running ? 1 : 0);
    }
    return result;
}

std::expected<records::ActionResult, std::string> set_adapter_dns_servers(platform::ProcessRunner& processes,
                                                                          std::string_view primary,
                                                                          std::string_view secondary) {
    if (auto ran = run_logged_powershell(processes, dns_servers_script(primary, secondary)); !ran)
        return std::unexpected(std::move(ran.error()));
    return records::ActionResult{true, "DNS settings updated", false};
}

std::expected<records::ActionResult, std::string> flush_dns(platform::ProcessRunner& processes) {
    if (auto ran = run_logged_cmd(processes, platform::SystemTool{"ipconfig.exe"}, "/flushdns"); !ran)
        return std::unexpected(std::move(ran.error()));
    return records::ActionResult{true, "DNS cache flushed successfully", false};
}

}  // namespace od::tweaks
