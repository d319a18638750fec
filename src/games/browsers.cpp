#include "games/browsers.h"

#include <array>

#include "games/launchers.h"
#include "platform/files.h"

namespace od::games {
namespace {

using platform::Hive;
using platform::RegistryView;
using platform::RegType;
using platform::RegValue;
namespace key_access = platform::key_access;
namespace winpath = platform::winpath;

constexpr InstallCandidate kChromeAt[] = {{"ProgramFiles", "Google\\Chrome\\Application\\chrome.exe"},
                                          {"ProgramFiles(x86)", "Google\\Chrome\\Application\\chrome.exe"},
                                          {"LOCALAPPDATA", "Google\\Chrome\\Application\\chrome.exe"}};
constexpr InstallCandidate kBraveAt[] = {{"ProgramFiles", "BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
                                         {"ProgramFiles(x86)", "BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
                                         {"LOCALAPPDATA", "BraveSoftware\\Brave-Browser\\Application\\brave.exe"}};
constexpr InstallCandidate kFirefoxAt[] = {{"ProgramFiles", "Mozilla Firefox\\firefox.exe"},
                                           {"ProgramFiles(x86)", "Mozilla Firefox\\firefox.exe"},
                                           {"LOCALAPPDATA", "Mozilla Firefox\\firefox.exe"}};
constexpr InstallCandidate kEdgeAt[] = {{"ProgramFiles(x86)", "Microsoft\\Edge\\Application\\msedge.exe"},
                                        {"ProgramFiles", "Microsoft\\Edge\\Application\\msedge.exe"}};
constexpr std::string_view kChromeProcs[] = {"chrome.exe"};
constexpr std::string_view kBraveProcs[] = {"brave.exe"};
constexpr std::string_view kFirefoxProcs[] = {"firefox.exe"};
constexpr std::string_view kEdgeProcs[] = {"msedge.exe"};
constexpr PolicyValue kBackgroundMode[] = {{"BackgroundModeEnabled", 0}};
constexpr PolicyValue kBackgroundUpdate[] = {{"BackgroundAppUpdate", 0}};
constexpr PolicyValue kEdgeValues[] = {{"BackgroundModeEnabled", 0}, {"StartupBoostEnabled", 0}};

// Chrome, Brave, Firefox, Edge: the order of every status list.
constexpr std::array<BrowserDef, 4> kBrowsers = {{
    {"chrome", "chrome.exe", kChromeAt, kChromeProcs, "SOFTWARE\\Policies\\Google\\Chrome", kBackgroundMode},
    {"brave", "brave.exe", kBraveAt, kBraveProcs, "SOFTWARE\\Policies\\BraveSoftware\\Brave", kBackgroundMode},
    {"firefox", "firefox.exe", kFirefoxAt, kFirefoxProcs, "SOFTWARE\\Policies\\Mozilla\\Firefox", kBackgroundUpdate},
    {"edge", "msedge.exe", kEdgeAt, kEdgeProcs, "SOFTWARE\\Policies\\Microsoft\\Edge", kEdgeValues},
}};

constexpr std::string_view kCreatedKey = "__created_key";
constexpr std::string_view kAbsent = "absent";
constexpr std::string_view kAppPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

std::string trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(text);
}

bool names_a_file(const GamesContext& context, std::string_view path) {
    if (!winpath::is_absolute(path)) return false;
    auto meta = context.files.followed_metadata(path);
    return meta && !meta->is_directory;
}

// The values the first change replaces: 1 or 0 for the key's existence, each value's DWORD or
// "absent". A value of another type cannot be put back exactly, so nothing is changed.
std::expected<void, std::string> save_browser_backup(platform::RegistryKey& backup, const BrowserDef& browser,
                                                     const platform::RegistryKey* policy) {
    if (auto written = backup.set_value(kCreatedKey, RegValue::dword(policy ? 0 : 1)); !written) {
        return std::unexpected(written.error().text());
    }
    for (const auto& value : browser.policy_values) {
        std::optional<RegValue> current;
        if (policy) {
            if (auto read = policy->get_value(value.name)) current = std::move(*read);
        }
        RegValue saved = RegValue::sz(kAbsent);
        if (current) {
            auto dword = current->type == RegType::dword ? current->as_dword() : std::nullopt;
            if (!dword) return std::unexpected(std::string(value.name) + " has an unexpected type");
            saved = RegValue::dword(*dword);
        }
        if (auto written = backup.set_value(value.name, saved); !written)
            return std::unexpected(written.error().text());
    }
    return {};
}

}  // namespace

std::expected<const BrowserDef*, std::string> browser_by_id(std::string_view id) {
    for (const auto& browser : kBrowsers) {
        if (browser.id == id) return &browser;
    }
    return std::unexpected("Unknown browser");
}

std::string browser_backup_key(std::string_view id) { return std::string(kBrowserBackupKey) + "\\" + std::string(id); }

BrowserChangeLock& browser_change_lock() {
    static BrowserChangeLock lock;
    return lock;
}

std::optional<std::string> find_browser_exe(const GamesContext& context, const BrowserDef& browser) {
    std::vector<std::string> candidates;
    for (const Hive hive : {Hive::current_user, Hive::local_machine}) {
        for (const RegistryView view : {RegistryView::view64, RegistryView::view32}) {
            auto key =
                context.registry.open(hive, std::string(kAppPaths) + std::string(browser.exe), key_access::read, view);
            if (!key) continue;
            auto value = (*key)->get_value("");
            if (!value) continue;
            if (auto text = value->as_text()) candidates.push_back(trim(*text));
        }
    }
    for (const auto& candidate : browser.install_candidates) {
        if (auto base = folder_variable(context, candidate.env_var)) {
            candidates.push_back(winpath::join(*base, candidate.relative_path));
        }
    }
    for (auto& candidate : candidates) {
        if (names_a_file(context, candidate)) return std::move(candidate);
    }
    return std::nullopt;
}

bool has_browser_backup(platform::Registry& registry, std::string_view id) {
    return registry.open(Hive::current_user, browser_backup_key(id), key_access::read).has_value();
}

BrowserTweak read_browser_tweak_state(platform::Registry& registry, const PolicyValue& policy,
                                      std::string_view policy_key) {
    const auto user = read_registry_dword(registry, Hive::current_user, policy_key, policy.name);
    const auto machine = read_registry_dword(registry, Hive::local_machine, policy_key, policy.name);
    return BrowserTweak{std::string(policy.name), user && *user == policy.value, machine && *machine != policy.value};
}

std::vector<BrowserTweak> browser_tweak_states(platform::Registry& registry, const BrowserDef& browser) {
    std::vector<BrowserTweak> tweaks;
    for (const auto& value : browser.policy_values) {
        tweaks.push_back(read_browser_tweak_state(registry, value, browser.policy_key));
    }
    return tweaks;
}

BrowserStatus browser_status(const GamesContext& context, const BrowserDef& browser,
                             const platform::ProcessNames& running) {
    BrowserStatus status;
    status.id = std::string(browser.id);
    if (auto exe = find_browser_exe(context, browser)) {
        status.installed = true;
        status.path = path_text(*exe);
    }
    status.tweaks = browser_tweak_states(context.registry, browser);
    status.running = running.any_of(browser.process_names);
    status.optimized = true;
    for (const auto& tweak : status.tweaks) status.optimized = status.optimized && tweak.applied;
    status.has_backup = has_browser_backup(context.registry, browser.id);
    return status;
}

std::vector<BrowserStatus> list_browser_statuses(const GamesContext& context) {
    const platform::ProcessNames names = running_names(context);
    std::vector<BrowserStatus> statuses;
    for (const auto& browser : kBrowsers) statuses.push_back(browser_status(context, browser, names));
    return statuses;
}

std::expected<std::vector<BrowserStatus>, std::string> apply_browser_tweaks(const GamesContext& context,
                                                                            BrowserChangeLock& lock,
                                                                            std::string_view id) {
    auto held = lock.try_lock();
    if (!held) return std::unexpected("Another browser change is in progress");
    auto browser = browser_by_id(id);
    if (!browser) return std::unexpected(browser.error());
    const BrowserDef& row = **browser;
    if (!find_browser_exe(context, row)) return std::unexpected("Browser not found; install it first.");

    platform::Registry& registry = context.registry;
    if (!has_browser_backup(registry, row.id)) {
        auto policy = registry.open(Hive::current_user, row.policy_key, key_access::read);
        const std::string backup_path = browser_backup_key(row.id);
        auto backup = registry.create(Hive::current_user, backup_path, key_access::all);
        if (!backup) return std::unexpected("Cannot save backup: " + backup.error().text());
        auto saved = save_browser_backup(**backup, row, policy ? policy->get() : nullptr);
        backup->reset();
        if (!saved) {
            (void)registry.delete_tree(Hive::current_user, backup_path);
            return std::unexpected("Cannot save backup: " + saved.error());
        }
    }
    auto policy = registry.create(Hive::current_user, row.policy_key, key_access::all);
    if (!policy) return std::unexpected("Cannot write browser policy: " + policy.error().text());
    for (const auto& value : row.policy_values) {
        if (auto written = (*policy)->set_value(value.name, RegValue::dword(value.value)); !written) {
            return std::unexpected("Cannot write " + std::string(value.name) + ": " + written.error().text());
        }
    }
    policy->reset();
    log_to(context, log::Level::info, "Browser background running turned off: " + std::string(row.id));
    return list_browser_statuses(context);
}

std::expected<std::vector<BrowserStatus>, std::string> restore_browser_tweaks(const GamesContext& context,
                                                                              BrowserChangeLock& lock,
                                                                              std::string_view id) {
    auto held = lock.try_lock();
    if (!held) return std::unexpected("Another browser change is in progress");
    auto browser = browser_by_id(id);
    if (!browser) return std::unexpected(browser.error());
    const BrowserDef& row = **browser;
    platform::Registry& registry = context.registry;
    const std::string backup_path = browser_backup_key(row.id);
    auto backup = registry.open(Hive::current_user, backup_path, key_access::read);
    if (!backup) return std::unexpected("No saved settings to restore");
    auto policy = registry.create(Hive::current_user, row.policy_key, key_access::all);
    if (!policy) {
        return std::unexpected("Restore incomplete: cannot open the browser's policy key: " + policy.error().text());
    }

    std::vector<std::string> failures;
    for (const auto& value : row.policy_values) {
        auto saved = (*backup)->get_value(value.name);
        const auto dword = saved && saved->type == RegType::dword ? saved->as_dword() : std::nullopt;
        if (dword) {
            if (auto written = (*policy)->set_value(value.name, RegValue::dword(*dword)); !written) {
                failures.push_back(std::string(value.name) + ": " + written.error().text());
            }
        } else if (auto removed = (*policy)->delete_value(value.name); !removed && !removed.error().not_found()) {
            failures.push_back(std::string(value.name) + ": " + removed.error().text());
        }
    }
    auto created = (*backup)->get_value(kCreatedKey);
    const bool we_created = created && created->type == RegType::dword && created->as_dword() == 1u;
    if (we_created) {
        auto subkeys = (*policy)->subkey_names();
        auto values = (*policy)->values();
        policy->reset();
        if (subkeys && values && subkeys->empty() && values->empty()) {
            (void)registry.delete_tree(Hive::current_user, row.policy_key);
        }
    }
    policy->reset();
    backup->reset();
    if (!failures.empty()) {
        std::string text = "Restore incomplete: ";
        for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
        return std::unexpected(text);
    }
    (void)registry.delete_tree(Hive::current_user, backup_path);
    log_to(context, log::Level::info, "Browser settings restored: " + std::string(row.id));
    return list_browser_statuses(context);
}

}  // namespace od::games
