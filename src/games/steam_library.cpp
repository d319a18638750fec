#include "games/steam_library.h"

#include <map>

#include "base/poison_mutex.h"
#include "base/text.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace od::games {
namespace {

namespace winpath = platform::winpath;

// Found and not-found answers alike: a status listing asks for the same few names again and again.
PoisonMutex<std::map<std::string, std::optional<SteamGameFolder>>>& lookup_cache() {
    static PoisonMutex<std::map<std::string, std::optional<SteamGameFolder>>> cache;
    return cache;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

std::optional<std::string> registry_string(const GamesContext& context, platform::Hive hive, std::string_view path,
                                           std::string_view name) {
    auto key = context.registry.open(hive, path, platform::key_access::read);
    if (!key) return std::nullopt;
    auto value = (*key)->get_value(name);
    if (!value) return std::nullopt;
    return value->as_string();
}

bool matches(std::string_view candidate, std::string_view wanted) {
    const std::string normal = normalize_game_name(candidate);
    if (normal.empty()) return false;
    return normal == wanted || normal.find(wanted) != std::string::npos || wanted.find(normal) != std::string::npos;
}

using Manifest = SteamScanScope::Manifest;

Manifest read_manifest(std::string_view library, std::string_view text) {
    Manifest manifest{std::string(library), std::nullopt, std::nullopt};
    for (std::string_view line : split_lines(text)) {
        if (!manifest.installdir) manifest.installdir = vdf_quoted_value(line, "installdir");
        if (!manifest.name) manifest.name = vdf_quoted_value(line, "name");
        if (manifest.installdir && manifest.name) break;
    }
    return manifest;
}

// One manifest's answer for the wanted name: matched, and its install folder there.
std::optional<SteamGameFolder> manifest_answer(const GamesContext& context, const Manifest& manifest,
                                               std::string_view wanted) {
    for (const std::optional<std::string>* candidate : {&manifest.installdir, &manifest.name}) {
        if (!*candidate || !matches(**candidate, wanted)) continue;
        // The manifest is anyone's to write: its folder must be a plain name under "common".
        if (!manifest.installdir || !winpath::plain_components(*manifest.installdir)) return std::nullopt;
        std::string folder =
            winpath::join(winpath::join(winpath::join(manifest.library, "steamapps"), "common"), *manifest.installdir);
        if (!is_directory(context, folder)) return std::nullopt;
        // The library is anyone's to lay out: a game folder that is a junction to a system folder
        // (or reached through one) is not this game's.
        if (auto plain = platform::check_plain_folder(context.files, folder, manifest.library); !plain) {
            log_to(context, log::Level::warn, "Steam game folder passed over: " + plain.error().text());
            return std::nullopt;
        }
        return SteamGameFolder{manifest.library, std::move(folder)};
    }
    return std::nullopt;
}

// Every manifest of every library, in library and listing order; `each` returns true to stop.
template <class Each>
void for_each_manifest(const GamesContext& context, Each&& each) {
    for (const std::string& library : steam_library_folders(context)) {
        auto entries = context.files.list_kinds(winpath::join(library, "steamapps"));
        if (!entries) continue;
        for (const platform::DirEntry& entry : *entries) {
            if (!entry.info) continue;
            const std::string_view file = entry.name;
            if (!file.starts_with("appmanifest_") || !file.ends_with(".acf")) continue;
            auto text = read_text_file(context, entry.path);
            if (!text) continue;
            if (each(read_manifest(library, *text))) return;
        }
    }
}

thread_local SteamScanScope* t_scan = nullptr;

}  // namespace

struct SteamScanAccess {
    static std::optional<SteamGameFolder> search(const GamesContext& context, std::string_view wanted) {
        if (wanted.empty()) return std::nullopt;
        std::optional<SteamGameFolder> answer;
        if (t_scan == nullptr) {
            for_each_manifest(context, [&](const Manifest& manifest) {
                answer = manifest_answer(context, manifest, wanted);
                return answer.has_value();
            });
            return answer;
        }
        if (!t_scan->built_) {
            for_each_manifest(context, [&](Manifest manifest) {
                t_scan->manifests_.push_back(std::move(manifest));
                return false;
            });
            t_scan->built_ = true;
        }
        for (const Manifest& manifest : t_scan->manifests_) {
            if ((answer = manifest_answer(context, manifest, wanted))) break;
        }
        return answer;
    }
};

SteamScanScope::SteamScanScope() : outer_(t_scan) { t_scan = this; }
SteamScanScope::~SteamScanScope() { t_scan = outer_; }

namespace {
std::optional<SteamGameFolder> search_steam(const GamesContext& context, std::string_view wanted) {
    return SteamScanAccess::search(context, wanted);
}
}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_directory(const GamesContext& context, std::string_view path) {
    if (path.empty()) return false;
    auto meta = context.files.followed_metadata(path);
    return meta && meta->is_directory;
}

bool is_regular_file(const GamesContext& context, std::string_view path) {
    if (path.empty()) return false;
    auto meta = context.files.followed_metadata(path);
    return meta && !meta->is_directory;
}

std::optional<std::string> read_text_file(const GamesContext& context, std::string_view path) {
    auto bytes = context.files.read_head(path, kDiscoveryReadCap);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::string> steam_root(const GamesContext& context) {
    // Any program of the user can write SteamPath, and configuration is written under the root
    // found: a value that climbs out of a folder or that Windows would read as another name is
    // passed over like a missing one.
    if (auto path = registry_string(context, platform::Hive::current_user, "Software\\Valve\\Steam", "SteamPath")) {
        std::string turned = replace_all(*path, "/", "\\");
        if (winpath::plain_full_path(turned) && is_directory(context, turned)) return turned;
    }
    if (auto path = registry_string(context, platform::Hive::local_machine, "SOFTWARE\\WOW6432Node\\Valve\\Steam",
                                    "InstallPath")) {
        if (winpath::plain_full_path(*path) && is_directory(context, *path)) return *path;
    }
    const std::string fallback = "C:\\Program Files (x86)\\Steam";
    if (is_directory(context, fallback)) return fallback;
    return std::nullopt;
}

bool same_folder_components(std::string_view a, std::string_view b) {
    const std::string root_a = winpath::root(a);
    const std::string root_b = winpath::root(b);
    if (!text::equals_ascii_ignore_case(root_a, root_b)) return false;
    return winpath::components(a) == winpath::components(b);
}

std::vector<std::string> steam_library_folders(const GamesContext& context) {
    auto root = steam_root(context);
    if (!root) return {};
    std::vector<std::string> folders{*root};
    auto text = read_text_file(context, winpath::join(winpath::join(*root, "steamapps"), "libraryfolders.vdf"));
    if (!text) return folders;
    for (std::string_view raw : split_lines(*text)) {
        std::string_view line = text::trim(raw);
        if (!line.starts_with("\"path\"")) continue;
        std::string_view rest = text::trim(line.substr(6));
        const std::size_t first = rest.find('"');
        const std::size_t last = rest.rfind('"');
        if (first == std::string_view::npos || last <= first) continue;
        std::string value(rest.substr(first + 1, last - first - 1));
        if (value.empty()) continue;
        value = replace_all(std::move(value), "\\\\", "\\");
        // The file is anyone's to write: a library is a full path of plain names, never one that
        // climbs out of a folder or that Windows would read as another name.
        if (!winpath::plain_full_path(value) || !is_directory(context, value)) continue;
        bool known = false;
        for (const std::string& folder : folders) known = known || same_folder_components(folder, value);
        if (!known) folders.push_back(std::move(value));
    }
    return folders;
}

std::optional<std::string> vdf_quoted_value(std::string_view text, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    const std::size_t at = text.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text::trim(text.substr(at + quoted.size()));
    if (!rest.starts_with('"')) return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t end = rest.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return replace_all(std::string(rest.substr(0, end)), "\\\\", "\\");
}

std::string normalize_game_name(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c >= '0' && c <= '9')
            out.push_back(c);
        else if (c >= 'a' && c <= 'z')
            out.push_back(c);
        else if (c >= 'A' && c <= 'Z')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    return out;
}

std::optional<std::string> steam_game_dir(const GamesContext& context, std::string_view display_name) {
    auto location = steam_game_location(context, display_name);
    if (!location) return std::nullopt;
    return std::move(location->folder);
}

std::optional<SteamGameFolder> steam_game_location(const GamesContext& context, std::string_view display_name) {
    const std::string wanted = normalize_game_name(display_name);
    {
        auto cache = lookup_cache().lock_ignoring_poison();
        auto it = cache->find(wanted);
        if (it != cache->end()) return it->second;
    }
    std::optional<SteamGameFolder> answer = search_steam(context, wanted);
    {
        auto cache = lookup_cache().lock_ignoring_poison();
        (*cache)[wanted] = answer;
    }
    return answer;
}

void clear_steam_lookup_cache_for_tests() { lookup_cache().lock_ignoring_poison()->clear(); }

std::optional<std::string> cs2_userdata_cfg(const GamesContext& context) {
    auto location = cs2_userdata_location(context);
    if (!location) return std::nullopt;
    return std::move(location->folder);
}

std::optional<SteamGameFolder> cs2_userdata_location(const GamesContext& context) {
    auto root = steam_root(context);
    if (!root) return std::nullopt;
    const std::string userdata = winpath::join(*root, "userdata");
    if (!is_directory(context, userdata)) {
        log_to(context, log::Level::debug, "CS2 scan: Steam userdata not found at " + userdata);
        return std::nullopt;
    }
    if (auto entries = context.files.list_kinds(userdata)) {
        for (const platform::DirEntry& entry : *entries) {
            if (!entry.info || !entry.info->is_directory()) continue;
            const std::string candidate = winpath::join(entry.path, "730\\local\\cfg");
            if (!context.files.exists(candidate)) continue;
            // userdata is the user's to lay out: an account folder or cfg that is a link leads
            // wherever its maker chose.
            if (auto plain = platform::check_plain_folder(context.files, candidate, *root); !plain) {
                log_to(context, log::Level::warn, "CS2 config folder passed over: " + plain.error().text());
                continue;
            }
            log_to(context, log::Level::info, "CS2 config folder found at: " + candidate);
            return SteamGameFolder{*root, path_text(candidate)};
        }
    }
    log_to(context, log::Level::debug, "CS2 scan: no 730/local/cfg found in Steam userdata");
    return std::nullopt;
}

}  // namespace od::games
