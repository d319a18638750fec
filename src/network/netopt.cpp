#include "network/netopt.h"

#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"

namespace od::network {
namespace {

constexpr std::string_view kLogTarget = "orvanesuite::netopt";
constexpr std::string_view kGameMarkers[] = {"\\steamapps\\",  "\\epic games\\", "\\xboxgames\\",
                                             "\\riot games\\", "\\blizzard\\",   "\\binaries\\win64\\"};
const std::string kLockUnusable =
    "Network tuning stopped after an internal failure. Restart Orvane before changing network settings.";

// The script result's text under `key`: nothing when absent, not a text or empty.
std::optional<std::string> text_of(const std::optional<json::Value>& state, std::string_view key) {
    if (!state || !state->is_object()) return std::nullopt;
    const json::Value* found = state->find(key);
    if (!found || !found->is_string() || found->as_string().empty()) return std::nullopt;
    return found->as_string();
}

std::string rsc_state(const std::optional<json::Value>& state) {
    const json::Value* list = state && state->is_object() ? state->find("rsc") : nullptr;
    if (!list || !list->is_array()) return "enabled";
    for (const json::Value& adapter : list->as_array()) {
        const json::Value* enabled = adapter.find("IPv4Enabled");
        if (enabled && enabled->is_bool() && !enabled->as_bool()) continue;
        return "enabled";
    }
    return "disabled";
}

std::optional<std::uint64_t> mtu_of(const std::optional<json::Value>& state) {
    const json::Value* mtu = state && state->is_object() ? state->find("mtu") : nullptr;
    if (!mtu) return std::nullopt;
    if (mtu->kind() == json::Kind::unsigned_integer) return mtu->as_u64();
    if (mtu->kind() == json::Kind::floating) {
        const double d = mtu->as_f64();
        if (d >= 0 && std::floor(d) == d && d < 1.8e19) return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

std::string hex_text(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", static_cast<unsigned>(value));
    return buffer;
}

RegistrySetting dword_step(std::string key, std::string name, std::optional<std::uint32_t> value) {
    return RegistrySetting{std::move(key), std::move(name), value.has_value(), value.value_or(0)};
}

}  // namespace

const std::vector<std::string> kBackgroundUpdaters = {
    "onedrive.exe",
    "onedrivestandaloneupdater.exe",
    "onedrivesetup.exe",
    "dropbox.exe",
    "dropboxupdate.exe",
    "dropboxupdate_user.exe",
    "googledrivesync.exe",
    "googleupdate.exe",
    "microsoftedgeupdate.exe",
    "steamwebhelper.exe",
    "battle.net.exe",
    "battle.net.patcher.exe",
};

const std::string_view kStateScript =
    "$tcp = Get-NetTCPSetting -SettingName Internet; "
    "$rsc = @(Get-NetAdapterRsc); "
    "$mtu = Get-NetIPInterface -AddressFamily IPv4 | Where-Object { $_.ConnectionState -eq 'Connected' -and "
    "$_.NlMtu -ge 576 -and $_.NlMtu -le 9000 } | ForEach-Object { $_.NlMtu }; "
    "[pscustomobject]@{autotuning=[string]$tcp.AutoTuningLevelLocal; ecn=[string]$tcp.EcnCapability; "
    "congestion=[string]$tcp.CongestionProvider; rsc=@($rsc | Select-Object Name,IPv4Enabled); "
    "mtu=($mtu | Measure-Object -Maximum).Maximum} | ConvertTo-Json -Depth 4 -Compress";

// ---- Pure pieces ----------------------------------------------------------------------------

std::vector<NetworkSetting> profile_settings(std::string_view profile, const std::vector<std::string>& interfaces) {
    const bool gaming = profile == "gaming";
    const bool streaming = profile == "streaming";
    const bool throughput = profile == "throughput";
    const bool tuned = gaming || streaming || throughput;
    const bool nagle_off = gaming || streaming;
    std::vector<NetworkSetting> steps;
    steps.push_back(dword_step(std::string(kSystemProfileKey), "NetworkThrottlingIndex", tuned ? 0xFFFFFFFFu : 10u));
    steps.push_back(
        dword_step(std::string(kSystemProfileKey), "SystemResponsiveness", gaming ? 0u : (tuned ? 10u : 20u)));
    for (const std::string& id : interfaces) {
        const std::string key = interface_key(id);
        steps.push_back(dword_step(key, "TcpAckFrequency", nagle_off ? std::optional<std::uint32_t>(1) : std::nullopt));
        steps.push_back(dword_step(key, "TCPNoDelay", nagle_off ? std::optional<std::uint32_t>(1) : std::nullopt));
        steps.push_back(dword_step(key, "TcpDelAckTicks", nagle_off ? std::optional<std::uint32_t>(0) : std::nullopt));
    }
    steps.push_back(TcpSetting{"congestionprovider", "cubic", true});
    steps.push_back(TcpSetting{"ecncapability", throughput ? "enabled" : "disabled", false});
    steps.push_back(TcpSetting{"rsc", gaming ? "disabled" : "enabled", false});
    steps.push_back(TcpSetting{"autotuninglevel", "normal", false});
    steps.push_back(TcpSetting{"timestamps", (gaming || streaming) ? "disabled" : "enabled", false});
    return steps;
}

std::vector<NetworkSetting> backup_to_settings(const Snapshot& snapshot) {
    std::vector<NetworkSetting> steps;
    steps.push_back(dword_step(std::string(kSystemProfileKey), "NetworkThrottlingIndex", snapshot.throttle));
    steps.push_back(dword_step(std::string(kSystemProfileKey), "SystemResponsiveness", snapshot.responsiveness));
    for (const auto& [id, values] : snapshot.nagle) {
        const std::string key = interface_key(id);
        for (const char* name : {"TcpAckFrequency", "TCPNoDelay", "TcpDelAckTicks"}) {
            auto found = values.find(name);
            steps.push_back(dword_step(key, name, found == values.end() ? std::nullopt : found->second));
        }
    }
    steps.push_back(TcpSetting{"autotuninglevel", snapshot.autotuning, false});
    steps.push_back(TcpSetting{"congestionprovider", snapshot.congestion, true});
    steps.push_back(TcpSetting{"ecncapability", snapshot.ecn, false});
    steps.push_back(TcpSetting{"rsc", snapshot.rsc ? "enabled" : "disabled", false});
    steps.push_back(TcpSetting{"timestamps", snapshot.timestamps.value_or(""), false});
    return steps;
}

std::optional<std::string> find_game_path(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        const std::string lowered = text::ascii_lower(path);
        for (std::string_view marker : kGameMarkers) {
            if (lowered.find(marker) != std::string::npos) return path;
        }
    }
    return std::nullopt;
}

// ---- Shared state -----------------------------------------------------------------------------

std::shared_ptr<NetworkTuning> NetworkTuning::create(NetoptDeps deps) {
    return std::shared_ptr<NetworkTuning>(new NetworkTuning(std::move(deps)));
}

NetworkTuning::NetworkTuning(NetoptDeps deps)
    : deps_(std::move(deps)), system_(*deps_.processes, *deps_.registry, deps_.console_limit) {
    if (!deps_.monitor) deps_.monitor = absent_monitor();
    if (!deps_.start_thread) {
        deps_.start_thread = [](std::function<void()> body) { return od::spawn(std::move(body)); };
    }
}

std::expected<NetworkTuning::Guard, std::string> NetworkTuning::lock_tuning() {
    auto guard = tuning_.lock();
    if (!guard) return std::unexpected(kLockUnusable);
    return std::move(*guard);
}

std::string NetworkTuning::active_profile() {
    auto copy = active_profile_.with([](std::string& profile) { return profile; });
    return copy ? *copy : std::string("custom(partial)");
}

void NetworkTuning::set_active_profile(std::string profile) {
    (void)active_profile_.with([&](std::string& current) { current = std::move(profile); });
}

std::optional<std::string> NetworkTuning::current_game() {
    auto copy = current_game_.with([](auto& game) -> std::optional<std::string> {
        if (!game) return std::nullopt;
        return game->first;
    });
    return copy ? *copy : std::nullopt;
}

void NetworkTuning::set_current_game(std::optional<std::pair<std::string, platform::Clock::Monotonic>> game) {
    (void)current_game_.with([&](auto& current) { current = std::move(game); });
}

void NetworkTuning::stop_auto_game_watcher() {
    auto_game_.store(false);
    std::optional<WatcherHandle> handle;
    (void)watcher_slot_.with([&](std::optional<WatcherHandle>& slot) { handle.swap(slot); });
    if (handle && handle->joinable()) (void)handle->join();
}

// ---- Scan -------------------------------------------------------------------------------------

NetoptScan NetworkTuning::read_tcp_state() {
    const std::optional<json::Value> state =
        deps_.state_source ? deps_.state_source() : system_.run_powershell(kStateScript);

    const std::uint32_t throttle = system_.get_registry_dword(kSystemProfileKey, "NetworkThrottlingIndex").value_or(10);
    const std::uint32_t responsiveness =
        system_.get_registry_dword(kSystemProfileKey, "SystemResponsiveness").value_or(20);
    const std::uint32_t negative_ttl = system_.get_registry_dword(kDnscacheKey, "MaxNegativeCacheTtl").value_or(5);

    const std::vector<std::string> interfaces = system_.list_tcpip_interfaces();
    std::string nagle;
    bool nagle_ok = !interfaces.empty();
    for (const std::string& id : interfaces) {
        const std::string key = interface_key(id);
        const bool off = system_.get_registry_dword(key, "TcpAckFrequency") == std::optional<std::uint32_t>(1) &&
                         system_.get_registry_dword(key, "TCPNoDelay") == std::optional<std::uint32_t>(1);
        nagle_ok = nagle_ok && off;
        nagle += (nagle.empty() ? "" : ",") + std::string(off ? "1/1" : "default");
    }
    if (interfaces.empty()) nagle = "n/a";

    const std::string autotuning = text_of(state, "autotuning").value_or("?");
    const std::string congestion = text::to_lower(text_of(state, "congestion").value_or("?"));
    const std::string ecn = text_of(state, "ecn").value_or("?");
    const std::string rsc = rsc_state(state);
    const std::optional<std::uint64_t> mtu = mtu_of(state);

    NetoptScan scan;
    scan.items = {
        {"autotuning", text::equals_ascii_ignore_case(autotuning, "normal"), autotuning, "Normal", 30},
        {"throttle", throttle == 0xFFFFFFFFu, hex_text(throttle), "0xffffffff", 15},
        {"responsiveness", responsiveness <= 10, std::to_string(responsiveness), "0-10", 10},
        {"nagle", nagle_ok, nagle, "off (1/1)", 15},
        {"congestion", congestion == "ctcp" || congestion == "cubic", congestion, "cubic", 10},
        {"ecn", true, ecn, "optional", 0},
        {"rsc", rsc == "enabled", rsc, "enabled (throughput)", 5},
        {"mtu", !mtu || *mtu == 1500, std::to_string(mtu.value_or(0)), "1500 (probe)", 5},
        {"dnsnegcache", negative_ttl <= 5, std::to_string(negative_ttl),
         "\xE2\x89\xA4"
         "5",
         5},
    };
    unsigned total = 0;
    unsigned met = 0;
    for (const NetoptCheck& item : scan.items) {
        total += item.weight;
        if (item.ok) met += item.weight;
    }
    const unsigned score = total == 0 ? 100 : (met * 200 + total) / (2 * total);
    scan.score = static_cast<std::uint8_t>(score > 255 ? 255 : score);
    scan.active_profile = active_profile();
    scan.auto_game = auto_game_.load();
    scan.can_apply = is_admin();
    return scan;
}

// ---- Game traffic priorities ---------------------------------------------------------------

void NetworkTuning::prioritize_game_traffic(const std::optional<std::string>& game) {
    if (game) {
        (void)game_previous_.with([&](PolicyList& saved) {
            if (!saved.empty()) return;
            const auto slash = game->rfind('\\');
            const std::string name = slash == std::string::npos ? *game : game->substr(slash + 1);
            Policy favoured;
            favoured.priority = 1;
            saved = deps_.monitor->apply_game_priority(name, favoured);
        });
    }
    (void)background_previous_.with([&](PolicyList& saved) {
        if (!saved.empty()) return;
        saved = deps_.monitor->apply_background_priority(kBackgroundUpdaters, -1);
    });
}

void NetworkTuning::revert_game_traffic() {
    PolicyList background;
    (void)background_previous_.with([&](PolicyList& saved) { background.swap(saved); });
    if (!background.empty()) deps_.monitor->restore_app_policies(background);
    PolicyList game;
    (void)game_previous_.with([&](PolicyList& saved) { game.swap(saved); });
    if (!game.empty()) deps_.monitor->restore_app_policies(game);
}

void NetworkTuning::merge_dynamic_policies(Snapshot& snapshot) {
    PolicyList background;
    PolicyList game;
    (void)background_previous_.with([&](PolicyList& saved) { background = saved; });
    (void)game_previous_.with([&](PolicyList& saved) { game = saved; });
    for (const PolicyList* list : {&background, &game}) {
        for (const PolicyEntry& entry : *list) {
            bool known = false;
            for (const PolicyEntry& kept : snapshot.dynamic_policies) known = known || kept.first == entry.first;
            if (!known) snapshot.dynamic_policies.push_back(entry);
        }
    }
}

std::expected<void, std::string> NetworkTuning::save_dynamic_policies(const std::filesystem::path& backup,
                                                                      Snapshot& snapshot) {
    merge_dynamic_policies(snapshot);
    return write_netopt_backup(backup, snapshot);
}

// ---- Profiles -------------------------------------------------------------------------------

std::expected<NetoptProfileResult, std::string> NetworkTuning::netopt_apply_profile(commands::AppHandle& app,
                                                                                    std::string_view profile) {
    if (!is_admin()) return std::unexpected(std::string(kAdminRequired));
    if (profile != "gaming" && profile != "default" && profile != "streaming" && profile != "throughput") {
        return std::unexpected(std::string("unknown profile"));
    }
    stop_auto_game_watcher();
    auto held = lock_tuning();
    if (!held) return std::unexpected(held.error());
    return apply_tcp_profile(*held, netopt_backup_path(app), profile);
}

std::expected<NetoptProfileResult, std::string> NetworkTuning::apply_tcp_profile(const Guard&,
                                                                                 const std::filesystem::path& backup,
                                                                                 std::string_view requested) {
    if (!is_admin()) return std::unexpected(std::string(kAdminRequired));
    const std::string profile = (requested == "gaming" || requested == "streaming" || requested == "throughput")
                                    ? std::string(requested)
                                    : std::string("default");
    const std::vector<std::string> interfaces = system_.list_tcpip_interfaces();

    auto globals = system_.read_tcp_globals();
    if (!globals) return std::unexpected(std::string(kTcpConfigUnreadable));

    std::map<std::string, InterfaceValues> fresh_nagle;
    for (const std::string& id : system_.list_tcpip_interfaces()) {
        InterfaceValues values;
        for (const char* name : {"TcpAckFrequency", "TCPNoDelay", "TcpDelAckTicks"}) {
            auto read = system_.read_hklm_dword(interface_key(id), name);
            if (!read) return std::unexpected(read.error());
            values[name] = *read;
        }
        fresh_nagle[id] = std::move(values);
    }

    auto field = [&](std::string_view key) {
        const json::Value* found = globals->find(key);
        return found && found->is_string() ? text::ascii_lower(found->as_string()) : std::string();
    };
    const std::string autotuning = field("autotuning");
    const std::string congestion = field("congestion");
    const std::string ecn = field("ecn");
    const std::string timestamps = field("timestamps");
    const std::string rsc = field("rsc");
    const std::pair<std::string_view, std::vector<std::string_view>> allowed[] = {
        {"autotuning", {"disabled", "highlyrestricted", "restricted", "normal", "experimental"}},
        {"congestion", {"cubic", "ctcp", "newreno", "dctcp", "ledbat", "default"}},
        {"ecn", {"enabled", "disabled", "default"}},
        {"timestamps", {"enabled", "disabled", "allowed", "default"}},
        {"rsc", {"enabled", "disabled"}},
    };
    const std::string* values[] = {&autotuning, &congestion, &ecn, &timestamps, &rsc};
    for (std::size_t i = 0; i < std::size(allowed); ++i) {
        bool ok = false;
        for (std::string_view item : allowed[i].second) ok = ok || *values[i] == item;
        if (!ok) {
            return std::unexpected("Cannot safely back up TCP setting " + std::string(allowed[i].first) + ": " +
                                   *values[i]);
        }
    }

    auto throttle = system_.read_hklm_dword(kSystemProfileKey, "NetworkThrottlingIndex");
    if (!throttle) return std::unexpected(throttle.error());
    auto responsiveness = system_.read_hklm_dword(kSystemProfileKey, "SystemResponsiveness");
    if (!responsiveness) return std::unexpected(responsiveness.error());

    Snapshot fresh;
    fresh.version = 2;
    fresh.status = "applying";
    fresh.timestamp = rfc3339_local(deps_.clock->wall_now());
    fresh.autotuning = autotuning;
    fresh.throttle = *throttle;
    fresh.responsiveness = *responsiveness;
    fresh.nagle = fresh_nagle;
    fresh.congestion = congestion;
    fresh.ecn = ecn;
    fresh.rsc = rsc == "enabled";
    fresh.timestamps = timestamps;

    Snapshot record;
    std::error_code probe;
    const auto existing = std::filesystem::symlink_status(backup, probe);
    if (existing.type() == std::filesystem::file_type::not_found) {
        record = std::move(fresh);
    } else {
        auto loaded = load_netopt_backup(backup);
        if (!loaded) return std::unexpected(loaded.error());
        if (loaded->status == "applying") {
            return std::unexpected(std::string(
                "A previous network change was incomplete. Restore the existing backup before applying another "
                "profile."));
        }
        if (loaded->status == "active") {
            record = std::move(*loaded);
            for (auto& [id, values] : fresh.nagle) record.nagle.try_emplace(id, values);
        } else {
            record = std::move(fresh);
        }
    }
    record.status = "applying";
    merge_dynamic_policies(record);
    if (auto written = write_netopt_backup(backup, record); !written) return std::unexpected(written.error());

    for (const std::string& id : interfaces) {
        if (!record.nagle.contains(id)) {
            return std::unexpected(
                std::string("Network adapters changed while creating the backup. Restore the backup, then retry."));
        }
    }

    set_active_profile("custom(partial)");
    const std::vector<NetworkSetting> steps = profile_settings(profile, interfaces);
    if (auto applied = system_.apply_network_settings(steps); !applied) return std::unexpected(applied.error());
    if (auto confirmed = system_.confirm_network_settings(steps); !confirmed) {
        return std::unexpected(confirmed.error());
    }

    if (profile == "gaming") {
        prioritize_game_traffic(std::nullopt);
    } else {
        revert_game_traffic();
    }
    merge_dynamic_policies(record);
    record.status = "active";
    if (auto written = write_netopt_backup(backup, record); !written) {
        revert_game_traffic();
        return std::unexpected(written.error());
    }
    set_active_profile(profile);
    od::log::info(kLogTarget, "network profile applied: " + profile);
    return NetoptProfileResult{{"verified"}, profile, true};
}

// ---- Restore ------------------------------------------------------------------------------

std::expected<NetoptProfileResult, std::string> NetworkTuning::netopt_restore_snapshot(commands::AppHandle& app) {
    if (!is_admin()) return std::unexpected(std::string(kAdminRequired));
    stop_auto_game_watcher();
    auto held = lock_tuning();
    if (!held) return std::unexpected(held.error());
    return restore_network_backup(*held, netopt_backup_path(app));
}

std::expected<NetoptProfileResult, std::string> NetworkTuning::restore_network_backup(
    const Guard&, const std::filesystem::path& backup) {
    if (!is_admin()) return std::unexpected(std::string(kAdminRequired));
    auto loaded = load_netopt_backup(backup);
    if (!loaded) return std::unexpected(loaded.error());
    Snapshot record = std::move(*loaded);
    record.status = "applying";
    if (auto written = write_netopt_backup(backup, record); !written) return std::unexpected(written.error());
    set_active_profile("custom(partial)");
    revert_game_traffic();
    set_current_game(std::nullopt);
    const std::vector<NetworkSetting> confirmation = backup_to_settings(record);
    deps_.monitor->restore_app_policies(record.dynamic_policies);
    if (auto applied = system_.apply_network_settings(backup_to_settings(record)); !applied) {
        return std::unexpected(applied.error());
    }
    if (auto confirmed = system_.confirm_network_settings(confirmation); !confirmed) {
        return std::unexpected(confirmed.error());
    }
    record.status = "restored";
    if (auto written = write_netopt_backup(backup, record); !written) return std::unexpected(written.error());
    set_active_profile("custom(restored)");
    od::log::info(kLogTarget, "network backup restored");
    return NetoptProfileResult{{"verified"}, "restored", true};
}

// ---- Repair -------------------------------------------------------------------------------

std::expected<RepairResult, std::string> NetworkTuning::netopt_repair(bool do_winsock, bool do_ip_reset) {
    if (!is_admin()) return std::unexpected(std::string(kAdminRequired));
    auto held = lock_tuning();
    if (!held) return std::unexpected(held.error());
    struct Step {
        const char* label;
        bool wanted;
        std::vector<std::string> args;
    };
    const Step steps[] = {
        {"flushdns", true, {"ipconfig", "/flushdns"}},
        {"winsock reset", do_winsock, {"netsh", "winsock", "reset"}},
        {"tcp/ip reset", do_ip_reset, {"netsh", "int", "ip", "reset"}},
    };
    RepairResult result;
    for (const Step& step : steps) {
        if (!step.wanted) continue;
        ConsoleOutput output = system_.run_console(step.args);
        if (!output.ok) {
            std::string completed;
            for (const std::string& label : result.actions) completed += (completed.empty() ? "" : ", ") + label;
            if (completed.empty()) completed = "none";
            return std::unexpected("Network repair stopped at " + std::string(step.label) + ". Completed: " +
                                   completed + ". A reboot may be required. " + std::string(text::trim(output.text)));
        }
        result.actions.emplace_back(step.label);
        if (std::string_view(step.label) != "flushdns") result.reboot_required = true;
    }
    return result;
}

// ---- Automatic gaming profile ---------------------------------------------------------------

std::expected<void, std::string> NetworkTuning::netopt_auto_game(const commands::AppRef& app, bool enable) {
    if (!enable) {
        const bool had_game = current_game().has_value();
        stop_auto_game_watcher();
        if (!had_game) return {};
        auto held = lock_tuning();
        if (!held) return std::unexpected(held.error());
        auto restored = restore_network_backup(*held, netopt_backup_path(*app));
        if (!restored) return std::unexpected(restored.error());
        return {};
    }
    if (!is_admin()) return std::unexpected(std::string(kAdminRequired));
    std::unique_lock lock(enable_mutex_);
    auto_game_.store(true);
    if (watcher_running_.load() && !watcher_exiting_) return {};
    // A watcher on its way out would clear the flag behind this enable: let it finish first.
    watcher_gone_.wait(lock, [&] { return !watcher_running_.load(); });
    auto_game_.store(true);
    watcher_running_.store(true);
    auto self = shared_from_this();
    auto started = deps_.start_thread([self, app] { self->auto_game_worker(app); });
    if (!started) {
        auto_game_.store(false);
        watcher_running_.store(false);
        return std::unexpected("Could not start the automatic gaming watcher: " + started.error());
    }
    // A handle left by a watcher that ended by itself is dropped, which releases it.
    (void)watcher_slot_.with([&](std::optional<WatcherHandle>& slot) { slot.emplace(std::move(*started)); });
    return {};
}

void NetworkTuning::auto_game_worker(const commands::AppRef& app) {
    for (;;) {
        {
            std::lock_guard lock(enable_mutex_);
            if (!auto_game_.load()) {
                watcher_exiting_ = true;
                break;
            }
        }
        if (!run_auto_game_cycle(netopt_backup_path(*app), kGameGrace)) {
            std::lock_guard lock(enable_mutex_);
            watcher_exiting_ = true;
            break;
        }
        for (int i = 0; i < deps_.watcher_sleeps && auto_game_.load(); ++i) deps_.clock->sleep_for(deps_.watcher_sleep);
    }
    revert_game_traffic();
    set_current_game(std::nullopt);
    {
        std::lock_guard lock(enable_mutex_);
        auto_game_.store(false);
        watcher_running_.store(false);
        watcher_exiting_ = false;
    }
    watcher_gone_.notify_all();
}

bool NetworkTuning::run_auto_game_cycle(const std::filesystem::path& backup, std::chrono::nanoseconds grace) {
    auto held = lock_tuning();
    if (!held) return false;
    if (!auto_game_.load() || !is_admin()) return false;
    const std::optional<std::string> game = find_game_path(deps_.monitor->running_app_paths());
    std::optional<std::pair<std::string, platform::Clock::Monotonic>> current;
    (void)current_game_.with([&](auto& slot) { current = slot; });
    if (game) {
        if (active_profile() != "gaming") {
            if (!apply_tcp_profile(*held, backup, "gaming")) return false;
        }
        prioritize_game_traffic(*game);
        auto loaded = load_netopt_backup(backup);
        if (!loaded || !save_dynamic_policies(backup, *loaded)) {
            revert_game_traffic();
            return false;
        }
        set_current_game(std::make_pair(*game, deps_.clock->now()));
        return true;
    }
    if (!current) return true;
    if (deps_.clock->now() - current->second <= grace) return true;
    if (!restore_network_backup(*held, backup)) return false;
    set_current_game(std::nullopt);
    return true;
}

// ---- The process's tuning service ----------------------------------------------------------

std::shared_ptr<NetworkTuning> system_network_tuning() {
    static const std::shared_ptr<NetworkTuning> tuning = [] {
        NetoptDeps deps;
        deps.processes = platform::make_system_tool_runner();
        deps.registry = platform::default_registry();
        deps.environment = platform::default_environment();
        deps.clock = platform::default_clock();
        deps.monitor = system_monitor_port();
        deps.state_source = system_tcp_state_source();
        return NetworkTuning::create(std::move(deps));
    }();
    return tuning;
}

}  // namespace od::network
