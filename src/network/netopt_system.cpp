/*
 * Runs console tools and PowerShell, reads the registry, and carries out lists of network setting
 * steps. Two kinds of reader live side by side: the lenient ones turn any failure into "nothing",
 * while read_hklm_dword keeps "absent" apart from "could not be read". Applying and confirming
 * rest on the strict one. apply_network_settings changes the system step by step, and
 * confirm_network_settings later compares the whole list with what Windows reports. The process
 * runner and registry are held by reference, so they must outlive the object.
 */
#include "network/netopt_system.h"

#include "base/panic.h"
#include "base/text.h"
#include "platform/console.h"

namespace od::network {

namespace {

// Ends with a space because the failed step's own message is appended directly.
const std::string kChangesIncomplete =
    "Network changes were not completed. Some settings may have changed. Restore the backup before retrying. ";

// An absent step matches only a missing value; a value of 0 is still a value. With present set and
// value 0, a reading of 0 matches and a missing one does not.
bool matches(const RegistrySetting& step, const std::optional<std::uint32_t>& read) {
    return step.present ? (read && *read == step.value) : !read;
}

// Maps netsh's setting names to the property names printed by kTcpGlobalsScript. "timestamps" and
// "rsc" are spelled the same on both sides and fall through. A new setting needs a property in the
// script, and a line here if the names differ.
std::string_view tcp_reading_key(std::string_view setting) {
    if (setting == "autotuninglevel") return "autotuning";
    if (setting == "congestionprovider") return "congestion";
    if (setting == "ecncapability") return "ecn";
    return setting;
}

}  // namespace

// Setting the preference to Stop overrides the SilentlyContinue from kPowerShellPrefix, so a
// failing cmdlet ends the script instead of yielding an object with blank fields. The [string]
// casts matter because ConvertTo-Json writes enum values as numbers.
const std::string_view kTcpGlobalsScript =
    "$ErrorActionPreference='Stop'; "
    "$t = Get-NetTCPSetting -SettingName Internet -ErrorAction Stop; "
    "$o = Get-NetOffloadGlobalSetting -ErrorAction Stop; "
    "[pscustomobject]@{autotuning=[string]$t.AutoTuningLevelLocal; congestion=[string]$t.CongestionProvider; "
    "ecn=[string]$t.EcnCapability; timestamps=[string]$t.Timestamps; rsc=[string]$o.ReceiveSegmentCoalescing} "
    "| ConvertTo-Json -Compress";

// Expects the identifier without braces, as list_tcpip_interfaces returns it; a braced one would
// end up with two pairs.
std::string interface_key(std::string_view id) { return std::string(kInterfacesKey) + "\\{" + std::string(id) + "}"; }

bool interface_has_address(const std::function<std::optional<std::string>(std::string_view value_name)>& read_value) {
    for (std::string_view name : {"DhcpIPAddress", "IPAddress"}) {
        const auto text = read_value(name);
        if (text && !text->empty() && *text != "0.0.0.0") return true;
    }
    return false;
}

ConsoleOutput NetoptSystem::run_console(const std::vector<std::string>& args) {
    // An empty list is a programming error, not a failed command: front() below would have no
    // element to refer to.
    if (args.empty()) od::panic("run_console needs the program's name");
    platform::ProcessRequest request;
    request.program = platform::SystemTool{args.front()};
    request.args.assign(args.begin() + 1, args.end());
    request.time_limit = console_limit_;
    auto ran = platform::run_decoded(processes_, request, platform::Decoding::utf8_lossy);
    if (!ran) return ConsoleOutput{false, ran.error().text()};
    // Standard error is used only when standard output is empty, whether or not the tool
    // succeeded.
    return ConsoleOutput{ran->success(), ran->out.empty() ? ran->err : ran->out};
}

std::optional<json::Value> NetoptSystem::run_powershell(std::string_view script) {
    ConsoleOutput output = run_console({"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                        std::string(kPowerShellPrefix) + std::string(script)});
    if (!output.ok) return std::nullopt;
    // PowerShell ends its output with a line break, which is trimmed before parsing. A run that
    // succeeds but prints nothing still gives no value, since empty text is not JSON.
    auto value = json::parse(text::trim(output.text));
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Null stands both for a path that does not split into hive and subkey and for a key that cannot
// be opened; callers cannot tell the two apart.
std::unique_ptr<platform::RegistryKey> NetoptSystem::open_registry_key(std::string_view path) {
    const auto place = platform::split_machine_or_user_path(path);
    if (!place) return nullptr;
    auto key = registry_.open(place->hive, place->subkey, platform::key_access::read);
    if (!key) return nullptr;
    return std::move(*key);
}

// Missing key, missing value and wrong type all look the same here. Where that difference decides
// what gets written or deleted, read_hklm_dword is the one to use.
std::optional<std::uint32_t> NetoptSystem::get_registry_dword(std::string_view path, std::string_view name) {
    auto key = open_registry_key(path);
    if (!key) return std::nullopt;
    auto value = key->get_value(name);
    if (!value) return std::nullopt;
    return value->as_dword();
}

std::optional<std::string> NetoptSystem::read_registry_joined_text(std::string_view path, std::string_view name) {
    auto key = open_registry_key(path);
    if (!key) return std::nullopt;
    auto value = key->get_value(name);
    if (!value) return std::nullopt;
    if (value->type != platform::RegType::sz && value->type != platform::RegType::expand_sz &&
        value->type != platform::RegType::multi_sz) {
        return std::nullopt;
    }
    auto text = value->as_text();
    if (!text) return std::nullopt;
    // as_text already dropped the trailing NULs; a multi-string's inner ones separate entries.
    while (!text->empty() && text->back() == '\0') text->pop_back();
    // Trailing NULs must be gone before this step, or they would turn into trailing line feeds.
    // "a", NUL, "b", NUL, NUL becomes "a", LF, "b".
    if (value->type == platform::RegType::multi_sz) {
        for (char& c : *text) {
            if (c == '\0') c = '\n';
        }
    }
    // A multi-string made up of nothing but NULs ends up empty and is reported as no value.
    if (text->empty()) return std::nullopt;
    return text;
}

std::vector<std::string> NetoptSystem::list_tcpip_interfaces() {
    std::vector<std::string> ids;
    auto root = open_registry_key(kInterfacesKey);
    if (!root) return ids;
    auto names = root->subkey_names();
    if (!names) return ids;
    for (const std::string& name : *names) {
        // The path needs the subkey name as it stands, braces included; they are stripped only for
        // the returned id.
        const std::string path = std::string(kInterfacesKey) + "\\" + name;
        if (!interface_has_address(
                [&](std::string_view value_name) { return read_registry_joined_text(path, value_name); })) {
            continue;
        }
        std::string_view id = name;
        while (!id.empty() && (id.front() == '{' || id.front() == '}')) id.remove_prefix(1);
        while (!id.empty() && (id.back() == '{' || id.back() == '}')) id.remove_suffix(1);
        ids.emplace_back(id);
    }
    return ids;
}

DwordRead NetoptSystem::read_hklm_dword(std::string_view key_path, std::string_view name) {
    const auto slash = key_path.find('\\');
    // In "HKLM\SYSTEM" the first backslash is at index 4, so the subkey starts at 5. A path
    // without a backslash and one with another hive get different messages.
    if (slash == std::string_view::npos) return std::unexpected(std::string("Invalid registry path"));
    if (slash != 4 || key_path.substr(0, 4) != "HKLM") return std::unexpected(std::string("Invalid registry hive"));
    auto key = registry_.open(platform::Hive::local_machine, key_path.substr(5), platform::key_access::read);
    if (!key) {
        // Only "not found" counts as absent. Access denied or any other error must stay an error:
        // a backup that recorded it as absent would have the value deleted on restore.
        if (key.error().code == platform::kErrorFileNotFound) return std::optional<std::uint32_t>{};
        return std::unexpected(key.error().text());
    }
    auto value = (*key)->get_value(name);
    if (!value) {
        if (value.error().code == platform::kErrorFileNotFound) return std::optional<std::uint32_t>{};
        return std::unexpected("Could not back up " + std::string(name) + ": " + value.error().text());
    }
    auto number = value->as_dword();
    // A value of another type or size exists but cannot be expressed as a DWORD, so it is an error
    // and not "absent".
    if (!number) {
        return std::unexpected("Could not back up " + std::string(name) + ": " +
                               platform::os_error(platform::kErrorInvalidData).text());
    }
    return std::optional<std::uint32_t>(*number);
}

std::expected<void, std::string> NetoptSystem::apply_registry(const RegistrySetting& step) {
    if (step.key.size() < 5 || !step.key.starts_with("HKLM\\")) {
        return std::unexpected(std::string("Invalid registry path"));
    }
    const std::string_view subkey = std::string_view(step.key).substr(5);
    if (step.present) {
        // create rather than open, so that a step can set a value under a key that does not exist
        // yet.
        auto key = registry_.create(platform::Hive::local_machine, subkey, platform::key_access::all);
        if (!key) return std::unexpected(key.error().text());
        auto written = (*key)->set_value(step.name, platform::RegValue::dword(step.value));
        if (!written) return std::unexpected(written.error().text());
    } else {
        // Opened, not created, so that removing a value does not leave a new key behind. set_value
        // access is what deleting a value requires. A value already gone counts as success.
        auto key = registry_.open(platform::Hive::local_machine, subkey, platform::key_access::set_value);
        if (key) {
            auto deleted = (*key)->delete_value(step.name);
            if (!deleted && deleted.error().code != platform::kErrorFileNotFound) {
                return std::unexpected(deleted.error().text());
            }
        } else {
            // A key that cannot be opened for writing is fine as long as the value is not there.
            auto read = read_hklm_dword(step.key, step.name);
            if (!read) return std::unexpected(read.error());
            // Tests whether a value exists, not whether it is nonzero: a remaining 0 fails too.
            if (*read) return std::unexpected("Could not restore registry value " + step.name);
        }
    }
    // Both branches end in this read, so success means the registry was seen in the wanted state,
    // not merely that the write call returned without error.
    auto read = read_hklm_dword(step.key, step.name);
    if (!read) return std::unexpected(read.error());
    if (!matches(step, *read)) return std::unexpected("Registry verification failed: " + step.name);
    return {};
}

// Nothing is rolled back: if the third step fails, the first two stay in force, which is why the
// error tells the user to restore the backup. An empty list succeeds.
std::expected<void, std::string> NetoptSystem::apply_network_settings(const std::vector<NetworkSetting>& steps) {
    for (const NetworkSetting& step : steps) {
        std::expected<void, std::string> done;
        if (const auto* tcp = std::get_if<TcpSetting>(&step)) {
            const std::string argument = tcp->setting + "=" + tcp->value;
            ConsoleOutput output =
                tcp->supplemental ? run_console({"netsh", "int", "tcp", "set", "supplemental", "Internet", argument})
                                  : run_console({"netsh", "int", "tcp", "set", "global", argument});
            // A netsh step is judged by its exit code alone here; its effective value is compared
            // in confirm_network_settings.
            if (!output.ok) {
                done =
                    std::unexpected("Windows rejected " + tcp->setting + ": " + std::string(text::trim(output.text)));
            }
        } else {
            done = apply_registry(std::get<RegistrySetting>(step));
        }
        if (!done) return std::unexpected(kChangesIncomplete + done.error());
    }
    return {};
}

std::optional<json::Value> NetoptSystem::read_tcp_globals() { return run_powershell(kTcpGlobalsScript); }

std::expected<void, std::string> NetoptSystem::confirm_network_settings(const std::vector<NetworkSetting>& steps) {
    // Read once, before the loop, so one PowerShell run serves every TCP step. It also happens for
    // a list with registry steps only, and its failure fails the whole confirmation.
    auto globals = read_tcp_globals();
    if (!globals) return std::unexpected(std::string(kTcpConfigUnreadable));
    for (const NetworkSetting& step : steps) {
        if (const auto* tcp = std::get_if<TcpSetting>(&step)) {
            // Stays empty when the property is missing or not a string; against a nonempty
            // expected value that shows up as a mismatch with nothing after "read".
            std::string read;
            if (const json::Value* found = globals->find(tcp_reading_key(tcp->setting)); found && found->is_string()) {
                read = found->as_string();
            }
            // Case is ignored because the cmdlets report names such as "Normal" where netsh takes
            // "normal".
            if (read.size() != tcp->value.size() || !text::equals_ascii_ignore_case(read, tcp->value)) {
                return std::unexpected("Windows did not confirm " + tcp->setting + ": expected " + tcp->value +
                                       ", read " + read);
            }
        } else {
            const auto& reg = std::get<RegistrySetting>(step);
            auto read = read_hklm_dword(reg.key, reg.name);
            if (!read) return std::unexpected(read.error());
            if (!matches(reg, *read)) return std::unexpected("Registry state did not match: " + reg.name);
        }
    }
    return {};
}

}  // namespace od::network
