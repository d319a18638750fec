#pragma once
// How network tuning talks to Windows: its console and PowerShell runners, its lenient registry
// readers, the interface list, and the setting steps (netsh TCP globals and HKLM DWORDs) that an
// apply or a restore carries out and then confirms by reading every value back.
//
// Other network features reuse these: run_console / run_powershell for netsh, ipconfig and the
// cmdlets, the readers for per-interface values, apply/confirm for any list of setting steps.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "records/json_value.h"

namespace od::network {

// A console tool may never hold the tuning lock for good: a hung netsh is killed (with everything
// it started) after this long and counts as a failed step.
inline constexpr std::chrono::milliseconds kConsoleTimeLimit{120'000};

inline constexpr std::string_view kPowerShellPrefix =
    "$ErrorActionPreference='SilentlyContinue'; [Console]::OutputEncoding=[Text.Encoding]::UTF8; ";

inline constexpr std::string_view kSystemProfileKey =
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
inline constexpr std::string_view kDnscacheKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters";
inline constexpr std::string_view kInterfacesKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

// The registry path of one interface: the Interfaces key, "\{", the bare identifier and "}".
std::string interface_key(std::string_view id);

// Whether a TCP/IP interface has an IPv4 address: its "DhcpIPAddress", else its "IPAddress", as
// read_value gives it, is a text other than "" and "0.0.0.0". The reader decides how a
// multi-string counts: joined whole, only a single "0.0.0.0" entry is no address.
bool interface_has_address(const std::function<std::optional<std::string>(std::string_view value_name)>& read_value);

struct ConsoleOutput {
    bool ok = false;   // started and ended with exit code 0
    std::string text;  // standard output, else standard error, else why it did not start or end
    friend bool operator==(const ConsoleOutput&, const ConsoleOutput&) = default;
};

// A netsh TCP setting of the Internet template: "netsh int tcp set global <setting>=<value>", or
// "... set supplemental Internet <setting>=<value>" for the supplemental ones.
struct TcpSetting {
    std::string setting;
    std::string value;
    bool supplemental = false;
    friend bool operator==(const TcpSetting&, const TcpSetting&) = default;
};

// A REG_DWORD under HKLM that must hold `value` (present) or must not exist.
struct RegistrySetting {
    std::string key;  // "HKLM\..."
    std::string name;
    bool present = true;
    std::uint32_t value = 0;
    friend bool operator==(const RegistrySetting&, const RegistrySetting&) = default;
};

using NetworkSetting = std::variant<TcpSetting, RegistrySetting>;

// A strict HKLM read: the value, nullopt for "absent" (missing key or value), or why it failed.
using DwordRead = std::expected<std::optional<std::uint32_t>, std::string>;

class NetoptSystem {
public:
    NetoptSystem(platform::ProcessRunner& processes, platform::Registry& registry,
                 std::chrono::milliseconds console_limit = kConsoleTimeLimit)
        : processes_(processes), registry_(registry), console_limit_(console_limit) {}

    // args: the tool's name first, then each argument. Output decoded as UTF-8, invalid bytes
    // replaced. Never fails: failure is ok false with a text.
    ConsoleOutput run_console(const std::vector<std::string>& args);
    // powershell -NoProfile -NonInteractive -Command <prefix + script>; the trimmed output as one
    // JSON value, or nothing when PowerShell failed or printed anything else.
    std::optional<json::Value> run_powershell(std::string_view script);

    // "HKLM\..." or "HKCU\..." (exactly these four capitals, then the backslash), read access.
    std::unique_ptr<platform::RegistryKey> open_registry_key(std::string_view path);
    // A REG_DWORD (either byte order) of exactly four bytes; nothing otherwise.
    std::optional<std::uint32_t> get_registry_dword(std::string_view path, std::string_view name);
    // REG_SZ, REG_EXPAND_SZ (not expanded) or REG_MULTI_SZ (entries joined by LF), trailing NULs
    // removed; nothing when empty, missing or of another type.
    std::optional<std::string> read_registry_joined_text(std::string_view path, std::string_view name);
    // Bare identifiers of the TCP/IP interfaces with an IPv4 address (interface_has_address over
    // read_registry_joined_text), in registry order.
    std::vector<std::string> list_tcpip_interfaces();

    DwordRead read_hklm_dword(std::string_view key, std::string_view name);
    // Runs the steps in order, each checked by reading it back; stops at the first failure.
    std::expected<void, std::string> apply_network_settings(const std::vector<NetworkSetting>& steps);
    // Reads every step back (TCP settings through one PowerShell run) and stops at the first
    // mismatch. Changes nothing.
    std::expected<void, std::string> confirm_network_settings(const std::vector<NetworkSetting>& steps);
    // The five TCP globals as texts (autotuning, congestion, ecn, timestamps, rsc), or nothing.
    std::optional<json::Value> read_tcp_globals();

    platform::ProcessRunner& processes() { return processes_; }
    platform::Registry& registry() { return registry_; }

private:
    std::expected<void, std::string> apply_registry(const RegistrySetting& step);

    platform::ProcessRunner& processes_;
    platform::Registry& registry_;
    std::chrono::milliseconds console_limit_;
};

// The script that prints the TCP globals as one compact object of five texts.
extern const std::string_view kTcpGlobalsScript;
inline constexpr std::string_view kTcpConfigUnreadable =
    "Could not read the complete TCP configuration; no changes were started.";

}  // namespace od::network
