/*
 * Builds a map from optimization, service and DNS ids to on/off flags, using the registry, a few
 * console tools and probes supplied by the caller. A constant table pairs ids with a rule, and one
 * Scan object walks it in order before adding the hosts-file result, the services, the per-user
 * service templates and the DNS flags. Answers that several rows need are fetched on first use and
 * kept in the Scan. A reading that fails does not end the scan; the rule concerned decides what it
 * means. The free functions at the end supply or parse inputs for such readings.
 */
#include "tweaks/optimization_status.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/powershell.h"
#include "tweaks/child_limits.h"
#include "tweaks/optimizer.h"
#include "tweaks/system_actions.h"

namespace od::tweaks {

using platform::Hive;

namespace {

// Key paths are relative to a hive, which the row or call using them names separately.
constexpr std::string_view kGraphicsDrivers = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
constexpr std::string_view kMemoryManagement = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
constexpr std::string_view kSystemProfile =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr std::string_view kContentDelivery = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager";

// When no device matches, the pipeline prints nothing, and hpet() takes that empty output as its
// cue to use the recorded flag.
constexpr std::string_view kHpetScript =
    "(Get-PnpDevice -InstanceId 'ACPI\\PNP0103*' -ErrorAction SilentlyContinue | Select-Object -First 1).Status";

// A live test: a DWORD equal to `number`, or (text rows) a string equal to `text`.
struct Live {
    Hive hive;
    std::string_view path;
    std::string_view name;
    // Compared only when is_text is false; text rows leave it at 0.
    std::uint32_t number = 0;
    std::string_view text = {};
    bool is_text = false;
};

constexpr Live dword(Hive hive, std::string_view path, std::string_view name, std::uint32_t number) {
    return Live{hive, path, name, number};
}
constexpr Live text_value(Hive hive, std::string_view path, std::string_view name, std::string_view text) {
    return Live{hive, path, name, 0, text, true};
}

// How a row's flag is worked out. Each rule needs a case in Scan::value_of, because a rule without
// one reads as false.
enum class Rule {
    stored,           // the recorded flag alone
    live,             // the live test alone
    live_or_stored,   // either
    hpet,             // sm_p5
    windowed_games,   // sm_d1
    platform_clock,   // g1
    nvidia_readable,  // g_nvidia_refresh_available
    nvidia_applied,   // sm_nvidia_panel, g_nvidia_refresh
    telemetry,        // pr1
    advertising,      // pr4
    ssd,              // s6_ssd
    trim,             // s6
    last_access,      // st5
    app_archiving,    // s9
    dynamic_tick,     // sys8
    shutdown_wait,    // sys10
};

// One id of the result and the way to test it. The live member matters only to the live and
// live_or_stored rules; other rows keep the empty default, which must not be passed to live_test.
struct Row {
    std::string_view id;
    Rule rule;
    Live live{Hive::local_machine, {}, {}};
};

constexpr Row stored(std::string_view id) { return Row{id, Rule::stored}; }
constexpr Row live(std::string_view id, Live test) { return Row{id, Rule::live, test}; }
constexpr Row live_or_stored(std::string_view id, Live test) { return Row{id, Rule::live_or_stored, test}; }
// For rules whose test is written out in Scan::value_of, so the row carries no registry location.
constexpr Row special(std::string_view id, Rule rule) { return Row{id, rule}; }

constexpr Hive HKLM = Hive::local_machine;
constexpr Hive HKCU = Hive::current_user;

// In scan order: readings and programs run in this order.
constexpr std::array kRows = {
    stored("sm_p1"),
    stored("sm_p2"),
    live_or_stored("sm_p4", dword(HKLM, kGraphicsDrivers, "HwSchMode", 2)),
    special("sm_p5", Rule::hpet),
    stored("sm_sys1"),
    live_or_stored("sm_sys2", dword(HKLM, kMemoryManagement, "LargeSystemCache", 1)),
    stored("sm_sys3"),
    live_or_stored("sm_sys4", dword(HKLM, kGraphicsDrivers, "TdrDelay", 10)),
    live_or_stored("sm_sys5", dword(HKLM, kMemoryManagement, "DisablePagingExecutive", 1)),
    live_or_stored("sm_sys6",
                   dword(HKLM, "System\\CurrentControlSet\\Control\\PriorityControl", "Win32PrioritySeparation", 38)),
    stored("sm_sys7"),
    stored("sm_sys8"),
    live_or_stored("sm_sys9", dword(HKLM, kSystemProfile, "SystemResponsiveness", 0)),
    stored("sm_sys10"),
    stored("sm_sys11"),
    stored("sm_p3"),
    stored("sm_g6"),
    stored("sm_g7"),
    special("sm_d1", Rule::windowed_games),
    stored("sm_n1"),
    stored("sm_n2"),
    stored("sm_n4"),
    live_or_stored("sm_n5",
                   dword(HKLM, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "EnablePMTUBHDetect", 1)),
    stored("sm_n6"),
    stored("sm_n7"),
    live_or_stored("sm_n8", dword(HKLM, kSystemProfile, "NetworkThrottlingIndex", 0xFFFFFFFFu)),
    stored("sm_l1"),
    stored("sm_l2"),
    stored("sm_l5"),
    stored("sm_pr1"),
    stored("sm_pr2"),
    stored("sm_pr3"),
    stored("sm_pr4"),
    stored("sm_st1"),
    stored("sm_st2"),
    stored("sm_st3"),
    stored("sm_st4"),
    stored("sm_st5"),
    stored("sm_st6"),
    special("g1", Rule::platform_clock),
    live("g3", dword(HKCU, "System\\GameConfigStore", "GameDVR_FSEBehaviorMode", 2)),
    live("g4", dword(HKCU, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\GameDVR", "AppCaptureEnabled", 0)),
    live("g5", text_value(HKCU, "Control Panel\\Mouse", "MouseSpeed", "0")),
    live("g6", dword(HKLM, "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000",
                     "PowerMizerEnable", 0)),
    live("g7", dword(HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games",
                     "GPU Priority", 8)),
    live("g8", dword(HKLM, kSystemProfile, "SystemResponsiveness", 0)),
    live("g_ram_reserve", dword(HKLM, kMemoryManagement, "DisablePagingExecutive", 1)),
    special("g_nvidia_refresh_available", Rule::nvidia_readable),
    special("sm_nvidia_panel", Rule::nvidia_applied),
    special("g_nvidia_refresh", Rule::nvidia_applied),
    stored("global_gaming_mode"),
    stored("n0"),
    live("n5", dword(HKLM, kSystemProfile, "NetworkThrottlingIndex", 0xFFFFFFFFu)),
    live("n8", dword(HKLM, "SYSTEM\\CurrentControlSet\\Control\\PriorityControl", "IRQ8Priority", 1)),
    stored("n9"),
    stored("n11"),
    live("n12", dword(HKLM, "SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization", "DODownloadMode", 0)),
    special("pr1", Rule::telemetry),
    stored("pr2"),
    stored("pr3"),
    special("pr4", Rule::advertising),
    stored("pr5"),
    special("s6_ssd", Rule::ssd),
    special("s6", Rule::trim),
    special("st5", Rule::last_access),
    special("s9", Rule::app_archiving),
    live("s10", dword(HKLM, "SYSTEM\\CurrentControlSet\\Services\\WSearch", "Start", 4)),
    live("s11", dword(HKLM, kMemoryManagement, "ClearPageFileAtShutdown", 1)),
    live("st1",
         dword(HKLM, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters",
               "EnablePrefetcher", 0)),
    live_or_stored("st2", text_value(HKLM, "SOFTWARE\\Microsoft\\Dfrg\\BootOptimizeFunction", "Enable", "N")),
    live_or_stored("st3",
                   dword(HKLM, "SYSTEM\\CurrentControlSet\\Control\\FileSystem", "NtfsDisable8dot3NameCreation", 1)),
    live("st4", dword(HKLM, "SYSTEM\\CurrentControlSet\\Services\\storahci", "Start", 0)),
    live("st6", dword(HKLM, "SYSTEM\\CurrentControlSet\\Control\\Power", "HibernateEnabled", 0)),
    live("sys1",
         dword(HKCU, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VisualEffects", "VisualFXSetting", 2)),
    live("sys3", dword(HKCU, "Software\\Microsoft\\GameBar", "AutoGameModeEnabled", 1)),
    stored("sys4"),
    stored("sys5"),
    live("sys6", dword(HKCU, "Software\\Policies\\Microsoft\\Windows\\WindowsAI", "DisableAIDataAnalysis", 1)),
    live("sys7", dword(HKLM, kGraphicsDrivers, "HwSchMode", 2)),
    special("sys8", Rule::dynamic_tick),
    live("sys9", dword(HKLM, kSystemProfile, "SystemResponsiveness", 0)),
    special("sys10", Rule::shutdown_wait),
    live("sys_bgapps", dword(HKCU, "Software\\Microsoft\\Windows\\CurrentVersion\\BackgroundAccessApplications",
                             "GlobalUserDisabled", 1)),
    live("p4", dword(HKLM, kGraphicsDrivers, "HwSchMode", 2)),
    live("sys2", dword(HKLM, kMemoryManagement, "LargeSystemCache", 1)),
};

// Services looked up by their exact key name. The array size is written out, so it must change
// along with the list: too small does not compile, and too large leaves empty names at the end
// that would be scanned as services.
constexpr std::array<std::string_view, 61> kServiceNames = {
    "WinRM",
    "SessionEnv",
    "RemoteRegistry",
    "TermService",
    "XblAuthManager",
    "MapsBroker",
    "SEMgrSvc",
    "XblGameSave",
    "InstallService",
    "XboxNetApiSvc",
    "spectrum",
    "MixedRealityOpenXRSvc",
    "WalletService",
    "WbioSrvc",
    "wlidsvc",
    "CertPropSvc",
    "WpcMonSvc",
    "diagsvc",
    "SCPolicySvc",
    "wctmsvc",
    "WdiSystemHost",
    "WdiServiceHost",
    "FrameServerMonitor",
    "DPS",
    "ScDeviceEnum",
    "RetailDemo",
    "wisvc",
    "SmsRouter",
    "VacSvc",
    "wercplsupport",
    "SCardSvr",
    "DiagTrack",
    "RpcLocator",
    "Spooler",
    "PrintNotify",
    "Fax",
    "PrintScanBrokerService",
    "RmSvc",
    "bthserv",
    "BTAGService",
    "icssvc",
    "PhoneSvc",
    "TapiSrv",
    "vmicguestinterface",
    "vmicshutdown",
    "HvHost",
    "vmickvpexchange",
    "vmicheartbeat",
    "vmictimesync",
    "vmicrdv",
    "vmicvmsession",
    "vmicvss",
    "MicrosoftEdgeElevationService",
    "edgeupdate",
    "edgeupdatem",
    "CDPSvc",
    "AppXSvc",
    "CldFlt",
    "OneDriveStandaloneUpdaterService",
    "WSAIFabricSvc",
    "McpManagementService",
};

// Per-user services: Windows creates instances named after the template plus an underscore and a
// suffix, so these need a search through the subkeys instead of a direct lookup. The explicit size
// must match the list here too.
constexpr std::array<std::string_view, 13> kServiceTemplates = {
    "BluetoothUserService",  "PimIndexMaintenanceSvc",
    "BcastDVRUserService",   "OneSyncSvc",
    "PrintWorkflowUserSvc",  "CDPUserSvc",
    "DevicePickerUserSvc",   "DevicesFlowUserSvc",
    "MessagingService",      "UnistoreSvc",
    "UserDataSvc",           "WpnUserService",
    "CloudBackupRestoreSvc",
};

// These have no live test; the scan reports their recorded flags alone.
constexpr std::array<std::string_view, 5> kDnsIds = {"dns_google", "dns_cloudflare", "dns_opendns", "dns_nextdns",
                                                     "dns_custom"};

// The search is case-sensitive, so text searched for lower-case words has to be lowered first, as
// boot_listing() does.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Standard output as UTF-8; a program that cannot be started printed nothing.
std::string output_of(platform::ProcessRunner& processes, const platform::SystemTool& tool,
                      std::vector<std::string> args) {
    auto ran = platform::run_console_tool(processes, tool, std::move(args), utf8_tool_options());
    return ran ? std::move(ran->out) : std::string();
}

// A single pass over the status sources. It holds the context by reference, so the context must
// outlive it, and run() moves the map out, so each pass needs a new object.
class Scan {
public:
    explicit Scan(const StatusContext& ctx) : ctx_(ctx) {}

    StatusMap run() {
        for (const Row& row : kRows) map_.insert_or_assign(std::string(row.id), value_of(row));
        // Without a hosts source, or when it gives nothing, the id is left out of the map
        // altogether, so a caller can tell "unknown" from false.
        if (auto hosts = ctx_.sources.hosts_file ? ctx_.sources.hosts_file() : std::nullopt) {
            map_.insert_or_assign("enhanced_privacy", contains(*hosts, kTelemetryHost));
        }
        for (std::string_view name : kServiceNames) {
            auto start =
                read_dword_in_hive(ctx_.registry, HKLM, std::string(kServicesKey) + "\\" + std::string(name), "Start");
            // Here true means the service exists and is not disabled: Start 2 or 3 gives true,
            // while 4 (disabled) or a missing value gives false.
            map_.insert_or_assign(std::string(name), start.has_value() && *start != 4);
        }
        scan_templates();
        for (std::string_view id : kDnsIds) map_.insert_or_assign(std::string(id), stored_flag(id));
        return std::move(map_);
    }

private:
    // Only a DWORD of exactly 1 counts. A missing value compares as an empty optional, which never
    // equals 1, so an id that was never recorded reads as off.
    bool stored_flag(std::string_view id) {
        return read_dword_in_hive(ctx_.registry, HKCU, kOptimizerStatePath, id) == std::optional<std::uint32_t>(1);
    }

    // A missing value fails the test even when the expected number is 0. For SystemResponsiveness
    // with 0 expected, a stored 0 gives true, but no value gives an empty optional, which differs
    // from an optional holding 0. Text must match exactly, including case.
    bool live_test(const Live& test) {
        if (test.is_text) return read_string_in_hive(ctx_.registry, test.hive, test.path, test.name) == test.text;
        return read_dword_in_hive(ctx_.registry, test.hive, test.path, test.name) ==
               std::optional<std::uint32_t>(test.number);
    }

    // Runs bcdedit at most once per scan, when the first row that needs the listing is reached. An
    // empty result from a failed run is kept as well, so the tool is not started again for later
    // rows.
    const std::string& boot_listing() {
        if (!boot_listing_) {
            boot_listing_ = normalise_boot_listing(output_of(ctx_.processes, kBcdedit, {"/enum"}));
        }
        return *boot_listing_;
    }

    // Asks the probe once and keeps its answer, error included, so the NVIDIA rows agree with one
    // another. A missing probe becomes an error, which makes both the readable and the applied
    // rules false.
    const std::expected<bool, std::string>& nvidia() {
        if (!nvidia_) {
            nvidia_ = ctx_.sources.nvidia_refresh ? ctx_.sources.nvidia_refresh()
                                                  : std::expected<bool, std::string>(std::unexpected("unavailable"));
        }
        return *nvidia_;
    }

    // The drive probe and both storage listings, in that order, once.
    void read_storage() {
        // A separate flag is needed because an empty listing or a false ssd_ is also a valid
        // outcome and cannot show whether the reading has been made.
        if (storage_read_) return;
        storage_read_ = true;
        ssd_ = ctx_.sources.drive_is_ssd ? ctx_.sources.drive_is_ssd() : false;
        trim_listing_ = output_of(ctx_.processes, kFsutil, {"behavior", "query", "DisableDeleteNotify"});
        last_access_listing_ = output_of(ctx_.processes, kFsutil, {"behavior", "query", "disablelastaccess"});
    }

    // Judges the timer by its device status: "ok" gives false, and other text, such as "error",
    // gives true. Empty output, whether from a failed run or an absent device, says nothing about
    // the state, so the recorded flag decides.
    bool hpet(std::string_view id) {
        platform::PowerShellOptions options;
        options.flags = platform::ps_flags::hidden();
        options.time_limit = kScriptTimeLimit;
        auto ran = platform::run_powershell_inline(ctx_.processes, kHpetScript, options);
        // Trimming removes the line break the script prints after the status; without it the
        // comparison with "ok" would fail.
        const std::string status = text::to_lower(text::trim(ran ? ran->out : std::string()));
        if (status.empty()) return stored_flag(id);
        return status != "ok";
    }

    // The setting is kept in the machine hive under the user's SID, so the user name must first be
    // resolved through the profile list. If the name or the SID cannot be found, the result is
    // false.
    bool app_archiving() {
        auto user = ctx_.environment.get("USERNAME");
        if (!user) return false;
        auto sid = find_profile_sid(ctx_.registry, *user);
        if (!sid) return false;
        return read_dword_in_hive(
                   ctx_.registry, HKLM,
                   "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\InstallService\\Stubification\\" + *sid,
                   "EnableAppOffloading") == std::optional<std::uint32_t>(1);
    }

    // Works out one row. The shared readings are made lazily from here, so the order of kRows also
    // fixes when each tool or probe first runs.
    bool value_of(const Row& row) {
        switch (row.rule) {
            case Rule::stored: return stored_flag(row.id);
            case Rule::live: return live_test(row.live);
            case Rule::live_or_stored: {
                // The registry is read first, and the recorded flag is consulted only when the
                // live test fails.
                const bool now = live_test(row.live);
                return now || stored_flag(row.id);
            }
            case Rule::hpet: return hpet(row.id);
            case Rule::windowed_games: return ctx_.sources.windowed_games_on ? ctx_.sources.windowed_games_on() : false;
            case Rule::platform_clock: {
                // Fetched before the flag is checked, so bcdedit runs even when the recorded flag
                // alone would settle the answer.
                const std::string& listing = boot_listing();
                // True when the setting is listed but nowhere set to yes: "useplatformclock no"
                // passes, "useplatformclock yes" fails, and a listing without the setting,
                // including an empty one, fails too.
                const bool clock_left_alone =
                    contains(listing, "useplatformclock") && !contains(listing, "useplatformclock yes");
                return stored_flag(row.id) || clock_left_alone;
            }
            // Asks only whether the setting could be read; a successful reading of false still
            // gives true here.
            case Rule::nvidia_readable: return nvidia().has_value();
            case Rule::nvidia_applied: return nvidia().has_value() && *nvidia();
            // The flag is not enough by itself: the DiagTrack service must also still be disabled
            // (Start 4), so re-enabling the service turns this row off.
            case Rule::telemetry:
                return stored_flag(row.id) &&
                       read_dword_in_hive(ctx_.registry, HKLM, std::string(kServicesKey) + "\\DiagTrack", "Start") ==
                           std::optional<std::uint32_t>(4);
            // All three values must be present and 0; one that is missing makes the row false.
            case Rule::advertising:
                return live_test(dword(HKCU, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\AdvertisingInfo", "Enabled",
                                       0)) &&
                       live_test(dword(HKCU, kContentDelivery, "SystemPaneSuggestionsEnabled", 0)) &&
                       live_test(dword(HKCU, kContentDelivery, "SoftLandingEnabled", 0));
            // Whichever storage row comes first fills the members for the others, so each of these
            // cases must call read_storage() before using them.
            case Rule::ssd: read_storage(); return ssd_;
            // On a drive not reported as an SSD this is false whatever the TRIM listing says.
            case Rule::trim: read_storage(); return ssd_ && parse_ntfs_trim_enabled(trim_listing_);
            case Rule::last_access: read_storage(); return contains(last_access_listing_, " 1");
            case Rule::app_archiving: return app_archiving();
            // Relies on the normalised listing, where the column padding between name and value
            // has shrunk to one space and "Yes" has become "yes".
            case Rule::dynamic_tick: return contains(boot_listing(), "disabledynamictick yes");
            // These timeouts are compared as strings, so "2000" must match character for
            // character. Either one being set is enough.
            case Rule::shutdown_wait: {
                const bool apps = live_test(text_value(HKCU, "Control Panel\\Desktop", "WaitToKillAppTimeout", "2000"));
                const bool services = live_test(
                    text_value(HKLM, "SYSTEM\\CurrentControlSet\\Control", "WaitToKillServiceTimeout", "2000"));
                return apps || services;
            }
        }
        // Reached only if the rule matched no case above.
        return false;
    }

    // If the services key cannot be opened, no template id enters the map. If it opens but its
    // subkeys cannot be listed, the list is empty and every template is entered as false.
    void scan_templates() {
        auto services = ctx_.registry.open(HKLM, kServicesKey, platform::key_access::read);
        if (!services) return;
        auto names = (*services)->subkey_names();
        const std::vector<std::string> subkeys = names ? std::move(*names) : std::vector<std::string>();
        for (std::string_view name : kServiceTemplates) {
            map_.insert_or_assign(std::string(name), template_running(subkeys, name));
        }
    }

    // Some instance of the template whose start mode is anything but Disabled.
    bool template_running(const std::vector<std::string>& subkeys, std::string_view name) {
        for (const std::string& subkey : subkeys) {
            // Accepts the template itself or the name followed by an underscore: for "CDPUserSvc",
            // both "CDPUserSvc" and "CDPUserSvc_1a2b" match, but "CDPUserSvcX" does not. The size
            // check comes first so that the index stays inside the string.
            const bool instance = subkey == name || (subkey.size() > name.size() && subkey.starts_with(name) &&
                                                     subkey[name.size()] == '_');
            if (!instance) continue;
            auto key = ctx_.registry.open(HKLM, std::string(kServicesKey) + "\\" + subkey, platform::key_access::read);
            // An instance that cannot be opened is passed over, and a later one may still decide
            // the result.
            if (!key) continue;
            auto start = (*key)->get_value("Start");
            const std::optional<std::uint32_t> mode = start ? start->as_dword() : std::nullopt;
            // Only an explicit 4 rules an instance out. A missing or non-DWORD Start leaves mode
            // empty and counts as enabled, unlike the plain services in run(), where a missing
            // value gives false.
            if (mode == std::optional<std::uint32_t>(4)) continue;
            return true;
        }
        return false;
    }

    const StatusContext& ctx_;
    StatusMap map_;
    // Empty until bcdedit has been run; afterwards it holds the normalised listing, possibly "".
    std::optional<std::string> boot_listing_;
    // The outer optional tells whether the probe has been asked, the inner expected what it
    // answered.
    std::optional<std::expected<bool, std::string>> nvidia_;
    bool storage_read_ = false;
    bool ssd_ = false;
    std::string trim_listing_;
    std::string last_access_listing_;
};

}  // namespace

// The temporary Scan lives until the end of this statement, and the map is moved out of it, so
// nothing returned refers to the scan.
StatusMap get_optimizations_status(const StatusContext& ctx) { return Scan(ctx).run(); }

// The span points at a constant array with static storage, so callers may keep it for the life of
// the program.
std::span<const std::string_view> status_service_names() { return kServiceNames; }
std::span<const std::string_view> status_service_templates() { return kServiceTemplates; }

// Every failure along the way, including content that is not valid UTF-8, gives nullopt and never
// a partial or repaired text.
std::optional<std::string> read_system_hosts_file() {
    const auto folders = platform::default_folders();
    if (!folders) return std::nullopt;
    const auto path = platform::hosts_file_path(*folders);
    if (!path) return std::nullopt;
    auto bytes = platform::read_file_capped(*path, platform::kHostsFileCap);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// Lowers the text and turns each run of whitespace into one space, so that a name and its value
// can be found as one phrase. "useplatformclock        Yes\r\n" becomes "useplatformclock yes ".
// Line breaks are folded too, so the result is a single line.
std::string normalise_boot_listing(std::string_view listing) {
    const std::string lower = text::to_lower(listing);
    std::string out;
    out.reserve(lower.size());
    bool in_space = false;
    for (char c : lower) {
        // Characters are compared directly because std::isspace is undefined for negative char
        // values, which non-ASCII UTF-8 bytes can be.
        const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
        if (space) {
            // Only the first character of a run writes a space; in_space suppresses the rest until
            // other text appears.
            if (!in_space) out.push_back(' ');
            in_space = true;
        } else {
            out.push_back(c);
            in_space = false;
        }
    }
    return out;
}

// Finds the profile whose folder name equals the user name, ignoring case, and returns its subkey
// name, which is the SID. The comparison uses the last part of ProfileImagePath, not the account
// name itself. The first match wins, and no match or an unreadable list gives nullopt.
std::optional<std::string> find_profile_sid(platform::Registry& registry, std::string_view user_name) {
    constexpr std::string_view kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
    auto list = registry.open(HKLM, kProfileList, platform::key_access::read);
    if (!list) return std::nullopt;
    auto subkeys = (*list)->subkey_names();
    if (!subkeys) return std::nullopt;
    const std::string user = text::to_lower(user_name);
    for (const std::string& sid : *subkeys) {
        auto path = read_string_in_hive(registry, HKLM, std::string(kProfileList) + "\\" + sid, "ProfileImagePath");
        // A profile entry without a readable path is skipped so that it does not end the search.
        if (!path) continue;
        // A view into path, valid only within this pass of the loop. Trailing separators are
        // dropped first, since otherwise "C:\Users\Player\" would yield an empty folder name
        // instead of "Player".
        std::string_view rest = *path;
        while (!rest.empty() && (rest.back() == '\\' || rest.back() == '/')) rest.remove_suffix(1);
        const auto cut = rest.find_last_of("\\/");
        // With no separator left, the whole text is taken as the folder name.
        const std::string_view folder = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
        if (text::to_lower(folder) == user) return sid;
    }
    return std::nullopt;
}

}  // namespace od::tweaks
