#include "games/launchers.h"

#include <array>

#include "base/text.h"
#include "platform/files.h"

namespace od::games {
namespace {

using platform::Hive;
using platform::RegistryView;
namespace winpath = platform::winpath;

constexpr std::string_view kSteamExe[] = {"steam.exe"};
constexpr std::string_view kSteamDirs[] = {"Steam"};
constexpr std::string_view kSteamProcs[] = {"steam.exe", "steamwebhelper.exe"};
constexpr std::string_view kEpicExe[] = {"Portal\\Binaries\\Win64\\EpicGamesLauncher.exe",
                                         "Portal\\Binaries\\Win32\\EpicGamesLauncher.exe"};
constexpr std::string_view kEpicDirs[] = {"Epic Games\\Launcher"};
constexpr std::string_view kEpicProcs[] = {"EpicGamesLauncher.exe", "EpicWebHelper.exe"};
constexpr std::string_view kRockstarExe[] = {"Launcher.exe"};
constexpr std::string_view kRockstarDirs[] = {"Rockstar Games\\Launcher"};
constexpr std::string_view kRockstarProcs[] = {"Launcher.exe", "RockstarService.exe"};
constexpr std::string_view kGogExe[] = {"GalaxyClient.exe"};
constexpr std::string_view kGogDirs[] = {"GOG Galaxy"};
constexpr std::string_view kGogProcs[] = {"GalaxyClient.exe", "GalaxyClient Helper.exe", "GalaxyClientService.exe"};
constexpr std::string_view kBattleExe[] = {"Battle.net.exe", "Battle.net Launcher.exe"};
constexpr std::string_view kBattleDirs[] = {"Battle.net"};
constexpr std::string_view kBattleProcs[] = {"Battle.net.exe", "Agent.exe"};
constexpr std::string_view kUbisoftExe[] = {"UbisoftConnect.exe", "upc.exe"};
constexpr std::string_view kUbisoftDirs[] = {"Ubisoft\\Ubisoft Game Launcher"};
constexpr std::string_view kUbisoftProcs[] = {"UbisoftConnect.exe", "upc.exe", "UplayWebCore.exe",
                                              "UbisoftGameLauncher.exe", "UbisoftGameLauncher64.exe"};
constexpr std::string_view kEaExe[] = {"EADesktop.exe", "EA Desktop\\EADesktop.exe"};
constexpr std::string_view kEaDirs[] = {"Electronic Arts\\EA Desktop\\EA Desktop"};
constexpr std::string_view kEaProcs[] = {"EADesktop.exe", "EABackgroundService.exe"};

// Steam, Epic, Rockstar, GOG, Battle.net, Ubisoft, EA: the order of every status list.
constexpr std::array<LauncherDefinition, 7> kCatalogue = {{
    {"steam", "steam", kSteamExe, kSteamDirs, kSteamProcs},
    {"epic", "epic games launcher", kEpicExe, kEpicDirs, kEpicProcs},
    {"rockstar", "rockstar games launcher", kRockstarExe, kRockstarDirs, kRockstarProcs},
    {"gog", "gog galaxy", kGogExe, kGogDirs, kGogProcs},
    {"battlenet", "battle.net", kBattleExe, kBattleDirs, kBattleProcs},
    {"ubisoft", "ubisoft", kUbisoftExe, kUbisoftDirs, kUbisoftProcs},
    {"ea", "ea app", kEaExe, kEaDirs, kEaProcs},
}};

struct RegistryHint {
    std::string_view id, key, value;
};

constexpr RegistryHint kHints[] = {
    {"steam", "Software\\Valve\\Steam", "SteamPath"},
    {"steam", "Software\\Valve\\Steam", "InstallPath"},
    {"epic", "Software\\Epic Games\\EpicGamesLauncher", "AppDataPath"},
    {"epic", "Software\\EpicGames\\Unreal Engine", "INSTALLDIR"},
    {"rockstar", "Software\\Rockstar Games\\Launcher", "InstallFolder"},
    {"ubisoft", "Software\\Ubisoft\\Launcher", "InstallDir"},
    {"ea", "Software\\Electronic Arts\\EA Desktop", "InstallLocation"},
};

constexpr Hive kHives[] = {Hive::current_user, Hive::local_machine};
constexpr RegistryView kViews[] = {RegistryView::view64, RegistryView::view32};
constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::string_view kEpicCaches[] = {"webcache", "webcache_4147", "webcache_4430"};

// A string, expandable string or multi-string, unexpanded.
std::optional<std::string> text_value(const platform::RegistryKey& key, std::string_view name) {
    auto value = key.get_value(name);
    if (!value) return std::nullopt;
    return value->as_text();
}

std::string strip_quotes(std::string_view text) {
    const auto first = text.find_first_not_of('"');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of('"');
    return std::string(text.substr(first, last - first + 1));
}

bool same_location(std::string_view a, std::string_view b) {
    return winpath::root(a) == winpath::root(b) && winpath::components(a) == winpath::components(b);
}

}  // namespace

const LauncherDefinition* launcher_by_id(std::string_view id) {
    for (const auto& launcher : kCatalogue) {
        if (launcher.id == id) return &launcher;
    }
    return nullptr;
}

bool launcher_cache_supported(std::string_view id) { return id == "epic" || id == "ubisoft"; }

std::vector<UninstallEntry> find_uninstall_install_location(platform::Registry& registry) {
    std::vector<UninstallEntry> entries;
    for (const Hive hive : kHives) {
        for (const RegistryView view : kViews) {
            auto root = registry.open(hive, kUninstallKey, platform::key_access::read, view);
            if (!root) continue;
            auto names = (*root)->subkey_names();
            if (!names) continue;
            for (const auto& name : *names) {
                auto key =
                    registry.open(hive, std::string(kUninstallKey) + "\\" + name, platform::key_access::read, view);
                if (!key) continue;
                auto display = text_value(**key, "DisplayName");
                auto location = text_value(**key, "InstallLocation");
                if (!display || !location) continue;
                std::string folder = strip_quotes(*location);
                if (!winpath::is_absolute(folder)) continue;
                bool repeated = false;
                for (const auto& kept : entries) {
                    if (kept.display_name == *display && same_location(kept.install_location, folder)) {
                        repeated = true;
                        break;
                    }
                }
                if (!repeated) entries.push_back(UninstallEntry{std::move(*display), std::move(folder)});
            }
        }
    }
    return entries;
}

std::optional<std::string> find_existing_launcher_dir(const platform::WritableFileSystem& files,
                                                      const std::vector<std::string>& candidates,
                                                      std::span<const std::string_view> executables) {
    for (const auto& candidate : candidates) {
        if (!winpath::is_absolute(candidate)) continue;
        for (const auto executable : executables) {
            auto meta = files.followed_metadata(winpath::join(candidate, executable));
            if (meta && !meta->is_directory) return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> launcher_install_dir_from_registry(const GamesContext& context,
                                                              const LauncherDefinition& launcher,
                                                              const std::vector<UninstallEntry>& uninstall) {
    std::vector<std::string> candidates;
    for (const auto& entry : uninstall) {
        if (text::to_lower(entry.display_name).find(launcher.uninstall_match) != std::string::npos) {
            candidates.push_back(entry.install_location);
        }
    }
    for (const Hive hive : kHives) {
        for (const RegistryView view : kViews) {
            for (const auto& hint : kHints) {
                if (hint.id != launcher.id) continue;
                auto key = context.registry.open(hive, hint.key, platform::key_access::read, view);
                if (!key) continue;
                if (auto folder = text_value(**key, hint.value)) candidates.push_back(std::move(*folder));
            }
        }
    }
    for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
        auto base = folder_variable(context, variable);
        if (!base) continue;
        for (const auto dir : launcher.default_dirs) candidates.push_back(winpath::join(*base, dir));
    }
    return find_existing_launcher_dir(context.files, candidates, launcher.executables);
}

bool launcher_processes_running(const GamesContext& context, std::span<const std::string_view> names) {
    return running_names(context).any_of(names);
}

std::vector<std::string> launcher_cache_dirs(const GamesContext& context, const LauncherDefinition& launcher,
                                             const std::optional<std::string>& install_dir) {
    std::vector<std::string> dirs;
    if (launcher.id == "epic") {
        if (auto local = folder_variable(context, "LOCALAPPDATA")) {
            const std::string saved = winpath::join(*local, "EpicGamesLauncher\\Saved");
            for (const auto name : kEpicCaches) dirs.push_back(winpath::join(saved, name));
        }
    } else if (launcher.id == "ubisoft" && install_dir) {
        dirs.push_back(winpath::join(*install_dir, "cache"));
    }
    return dirs;
}

std::string launcher_backup_path(std::string_view cache_dir) {
    return std::string(cache_dir) + ".orvane-launcher-backup";
}

std::optional<std::uint32_t> read_registry_dword(platform::Registry& registry, Hive hive, std::string_view path,
                                                 std::string_view name) {
    auto key = registry.open(hive, path, platform::key_access::read, RegistryView::view64);
    if (!key) return std::nullopt;
    auto value = (*key)->get_value(name);
    if (!value || value->type != platform::RegType::dword) return std::nullopt;
    return value->as_dword();
}

LauncherCache build_launcher_cache_entry(const GamesContext& context, std::string_view cache_dir) {
    const auto is_folder = [&](std::string_view path) {
        auto meta = context.files.followed_metadata(path);
        return meta && meta->is_directory;
    };
    return LauncherCache{path_text(cache_dir), is_folder(cache_dir), is_folder(launcher_backup_path(cache_dir))};
}

LauncherStatus build_launcher_status(const GamesContext& context, const LauncherDefinition& launcher,
                                     const std::vector<UninstallEntry>& uninstall,
                                     const platform::ProcessNames& running) {
    LauncherStatus status;
    status.id = std::string(launcher.id);
    auto install = launcher_install_dir_from_registry(context, launcher, uninstall);
    status.running = running.any_of(launcher.process_names);
    for (const auto& dir : launcher_cache_dirs(context, launcher, install)) {
        status.caches.push_back(build_launcher_cache_entry(context, dir));
    }
    if (install) status.install_path = path_text(*install);
    status.cache_supported = launcher_cache_supported(launcher.id);
    return status;
}

std::vector<LauncherStatus> launchers_status(const GamesContext& context) {
    const auto uninstall = find_uninstall_install_location(context.registry);
    const platform::ProcessNames names = running_names(context);
    std::vector<LauncherStatus> statuses;
    for (const auto& launcher : kCatalogue)
        statuses.push_back(build_launcher_status(context, launcher, uninstall, names));
    return statuses;
}

}  // namespace od::games
