#include "programs/leftover_walk.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"

namespace od::programs {

namespace winpath = platform::winpath;

namespace {

using text::ascii_lower;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "x:" and the lower-cased components, for a plain drive path; nothing for anything else
// (relative, UNC, device forms, "." and ".." components).
std::optional<std::string> drive_form(std::string_view path) {
    std::string text(od::text::trim(path));
    std::replace(text.begin(), text.end(), '/', '\\');
    if (text.size() < 2 || text[1] != ':') return std::nullopt;
    const char drive = text[0];
    if (!((drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z'))) return std::nullopt;
    if (text.size() > 2 && text[2] != '\\') return std::nullopt;  // "C:x" is drive-relative
    if (text.size() == 2) return std::nullopt;
    std::string out;
    out += static_cast<char>(drive | 0x20);
    out += ':';
    std::size_t at = 3;
    while (at <= text.size()) {
        const auto next = text.find('\\', at);
        const auto end = next == std::string::npos ? text.size() : next;
        const std::string_view part(text.data() + at, end - at);
        if (part == "." || part == "..") return std::nullopt;
        if (!part.empty()) {
            out += '\\';
            out += od::text::to_lower(part);
        }
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return out;
}

// a equals b or lies above it.
bool contains_or_equals(std::string_view a, std::string_view b) {
    return b == a || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '\\');
}

bool is_root_form(std::string_view form) { return form.size() == 2; }

constexpr std::array<std::string_view, 14> kSystemVariables = {"SystemDrive",
                                                               "SystemRoot",
                                                               "ProgramFiles",
                                                               "ProgramFiles(x86)",
                                                               "ProgramW6432",
                                                               "CommonProgramFiles",
                                                               "CommonProgramFiles(x86)",
                                                               "ProgramData",
                                                               "USERPROFILE",
                                                               "PUBLIC",
                                                               "APPDATA",
                                                               "LOCALAPPDATA",
                                                               "TEMP",
                                                               "TMP"};

constexpr std::array<std::string_view, 5> kDeniedVendors = {"microsoft", "classes", "policies", "wow6432node",
                                                            "registeredapplications"};

constexpr std::array<std::string_view, 10> kSystemFolderNames = {
    "winsxs",    "catroot",    "catroot2",    "assembly",      "servicing",
    "installer", "systemapps", "driverstore", "microsoft.net", "softwaredistribution"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::vector<std::string> split_backslash(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto next = text.find('\\', at);
        const auto end = next == std::string_view::npos ? text.size() : next;
        if (end > at) parts.emplace_back(text.substr(at, end - at));
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return parts;
}

}  // namespace

std::string normal_path_form(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '/', '\\');
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return od::text::to_lower(out);
}

std::string trim_blanks_and_quotes(std::string_view text) {
    for (;;) {
        std::string_view inner = od::text::trim(text);
        while (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
        while (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
        if (inner.size() == text.size()) return std::string(inner);
        text = inner;
    }
}

// ---- Protected locations ---------------------------------------------------------------------

LeftoverProtection::LeftoverProtection(const platform::Environment& environment, const platform::FileSystem& files,
                                       ProtectionInput input)
    : files_(files) {
    for (const auto name : kSystemVariables) {
        const auto value = environment.get(name);
        if (!value) continue;
        if (auto form = drive_form(*value)) system_folders_.push_back(std::move(*form));
    }
    for (const auto& root : input.walk_roots) {
        if (auto form = drive_form(root)) system_folders_.push_back(std::move(*form));
    }
    for (const auto* list : {&input.program_folders, &input.own_folders}) {
        for (const auto& folder : *list) {
            // A blank or root folder would protect nothing sensible or everything; roots are
            // protected anyway.
            if (auto form = drive_form(folder); form && !is_root_form(*form))
                program_folders_.push_back(std::move(*form));
        }
    }
    if (const auto root = environment.get("SystemRoot")) {
        if (auto form = drive_form(*root); form && !is_root_form(*form)) {
            system_root_open_ = {*form + "\\temp", *form + "\\prefetch"};
            system_root_ = std::move(*form);
        }
    }
    if (const auto apps = environment.get("ProgramFiles")) {
        if (auto form = drive_form(*apps); form && !is_root_form(*form)) windows_apps_ = *form + "\\windowsapps";
    }
}

bool LeftoverProtection::is_protected_by_name(std::string_view path) const {
    const auto form = drive_form(path);
    if (!form || is_root_form(*form)) return true;
    for (const auto& folder : system_folders_) {
        if (contains_or_equals(*form, folder)) return true;
    }
    if (system_root_ && contains_or_equals(*system_root_, *form)) {
        const bool open = std::any_of(system_root_open_.begin(), system_root_open_.end(),
                                      [&](const std::string& f) { return *form != f && contains_or_equals(f, *form); });
        if (!open) return true;
    }
    if (windows_apps_ && contains_or_equals(*windows_apps_, *form)) return true;
    for (const auto& folder : program_folders_) {
        if (contains_or_equals(*form, folder) || contains_or_equals(folder, *form)) return true;
    }
    return false;
}

bool LeftoverProtection::is_protected(std::string_view path) const {
    if (is_protected_by_name(path)) return true;
    // The path itself and every folder above it, down to the drive root, looked at as
    // themselves: a link or junction anywhere could send a removal somewhere else.
    std::optional<std::string> at{std::string(path)};
    while (at && winpath::components(*at).size() > 0) {
        if (auto info = files_.info(*at); info && info->is_reparse_point()) return true;
        at = winpath::parent(*at);
    }
    return false;
}

bool LeftoverProtection::registry_allowed(std::string_view key, bool is_value,
                                          std::string_view own_uninstall_key) const {
    if (key.find('\0') != std::string_view::npos || key.find('/') != std::string_view::npos) return false;
    auto parts = split_backslash(ascii_lower(key));
    if (parts.size() < 2) return false;
    std::string& hive = parts[0];
    if (hive == "hkey_current_user") hive = "hkcu";
    if (hive == "hkey_local_machine") hive = "hklm";
    if (hive != "hkcu" && hive != "hklm") return false;
    // Empty components ("a\\\\b") or relative ones make the key mean something else to reg.exe.
    for (const auto& part : split_backslash(key)) {
        if (part == "." || part == "..") return false;
    }
    if (key.find("\\\\") != std::string_view::npos || key.ends_with("\\")) return false;

    if (!own_uninstall_key.empty()) {
        auto own = split_backslash(ascii_lower(own_uninstall_key));
        if (!own.empty()) {
            if (own[0] == "hkey_current_user") own[0] = "hkcu";
            if (own[0] == "hkey_local_machine") own[0] = "hklm";
        }
        if (!is_value && own == parts && own.size() >= 4 && own[own.size() - 2] == "uninstall") return true;
    }
    if (parts[1] != "software") return false;
    std::size_t vendor = 2;
    if (parts.size() > 2 && parts[2] == "wow6432node") vendor = 3;
    // Values of the start-up keys: Software\Microsoft\Windows\CurrentVersion\Run(Once).
    if (is_value && parts.size() == vendor + 4 && parts[vendor] == "microsoft" && parts[vendor + 1] == "windows" &&
        parts[vendor + 2] == "currentversion" && (parts[vendor + 3] == "run" || parts[vendor + 3] == "runonce")) {
        return true;
    }
    if (parts.size() <= vendor) return false;
    return !one_of(kDeniedVendors, parts[vendor]);
}

bool LeftoverProtection::task_allowed(std::string_view task_path) {
    if (task_path.empty() || task_path.front() != '\\' || task_path.ends_with("\\")) return false;
    if (task_path.find_first_of(std::string_view("\"\r\n\t/\0", 6)) != std::string_view::npos) return false;
    const std::string lowered = ascii_lower(task_path);
    if (lowered.starts_with("\\microsoft\\")) return false;
    for (const auto& part : split_backslash(task_path)) {
        if (part == "." || part == "..") return false;
    }
    return lowered.find("\\\\") == std::string::npos;
}

bool LeftoverProtection::service_name_valid(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == '/' || c == '"' || c == '*' || c == '?') {
            return false;
        }
    }
    return name != "." && name != "..";
}

bool is_safe_leftover_path(const LeftoverProtection& protection, std::string_view path) {
    const std::string_view trimmed = od::text::trim(path);
    if (trimmed.size() < 4 || trimmed.find("..") != std::string_view::npos || !winpath::is_absolute(trimmed)) {
        return false;
    }
    return !protection.is_protected(trimmed);
}

// ---- Content tests ---------------------------------------------------------------------------

bool text_references_identity(std::string_view text, const LeftoverTokens& tokens) {
    std::string t = od::text::to_lower(text);
    // Escaped separators, as JSON files and registry exports write them, compare as plain ones.
    std::string collapsed;
    collapsed.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        collapsed += t[i];
        if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\\') ++i;
    }
    t = std::move(collapsed);
    for (const auto& guid : tokens.guids) {
        const std::string lowered = od::text::to_lower(guid);
        if (!lowered.empty() && t.find(lowered) != std::string::npos) return true;
    }
    for (const auto& raw : tokens.pathFragments) {
        std::string fragment = od::text::to_lower(raw);
        while (!fragment.empty() && fragment.back() == '\\') fragment.pop_back();
        if (fragment.size() < 4) continue;
        // Found by hand: the fragment on a boundary before it and a separator or end after it.
        for (auto at = t.find(fragment); at != std::string::npos; at = t.find(fragment, at + 1)) {
            const bool before = at == 0 || !is_ascii_alnum(t[at - 1]);
            const auto end = at + fragment.size();
            const bool after = end == t.size() || t[end] == '\\' || t[end] == '/' || t[end] == '"' || t[end] == '\r' ||
                               t[end] == '\n' || t[end] == '\t';
            if (before && after) return true;
        }
    }
    return false;
}

bool file_references_identity(const platform::FileSystem& files, std::string_view path, const LeftoverTokens& tokens) {
    const auto info = files.info(path);
    if (!info || info->is_reparse_point() || info->is_directory() || info->size > kContentLimit) return false;
    const auto bytes = files.read_head(path, kContentLimit + 1);
    if (!bytes || bytes->size() > kContentLimit) return false;
    if (text_references_identity(od::text::utf8_lossy(*bytes), tokens)) return true;
    if (bytes->size() % 2 != 0) return false;
    std::u16string units(bytes->size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(static_cast<unsigned char>((*bytes)[2 * i]) |
                                         (static_cast<unsigned char>((*bytes)[2 * i + 1]) << 8));
    }
    return text_references_identity(od::text::utf16_to_utf8_lossy(units), tokens);
}

bool folder_references_identity(const platform::FileSystem& files, std::string_view path,
                                const LeftoverTokens& tokens) {
    const auto entries = files.list(path);
    if (!entries) return false;
    std::size_t readable = 0;
    for (const auto& entry : *entries) {
        if (!entry.info) continue;
        if (file_references_identity(files, entry.path, tokens)) return true;
        if (++readable >= kFolderProbeEntries) break;
    }
    return false;
}

// ---- The walk --------------------------------------------------------------------------------

namespace {

bool out_of_budget(const WalkContext& context, const FileScanBudget& budget) {
    if (budget.visited >= kWalkEntryLimit) return true;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(context.clock.now() - budget.started);
    return elapsed.count() > kWalkWholeSeconds || context.cancel.load(std::memory_order_relaxed);
}

std::string file_stem(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

}  // namespace

void collect_leftover_candidates(const WalkContext& context, std::string_view root, unsigned depth,
                                 const LeftoverTokens& tokens, std::string_view install_location,
                                 std::vector<LeftoverItem>& candidates, std::unordered_set<std::string>& seen,
                                 FileScanBudget& budget) {
    if (depth == 0 || budget.stopped) return;
    // Sizes are not needed here: the content test reads a file's own attributes itself.
    auto entries = context.files.list_kinds(root);
    if (!entries) {
        if (!entries.error().not_found()) ++budget.unreadable;
        return;
    }
    for (const auto& entry : *entries) {
        if (out_of_budget(context, budget)) {
            budget.stopped = true;
            return;
        }
        ++budget.visited;
        if (!entry.info) {
            ++budget.unreadable;
            continue;
        }
        // The listing describes the entry itself: links and junctions, and any other reparse
        // point, are never followed or reported.
        if (entry.info->is_reparse_point()) continue;

        if (!entry.info->is_directory()) {
            const auto match = match_identity_name(compact_identity_name(file_stem(entry.name)), tokens.nameAliases);
            if (!match) continue;
            // Overlapping roots meet the same file again; asking first spares reading its content twice.
            std::string key = od::text::to_lower(entry.path);
            if (seen.contains(key)) continue;
            // What the removal would refuse is not offered at all.
            if (context.protection.is_protected(entry.path)) continue;
            bool strong = false;
            const bool shortcut = ascii_lower(entry.name).ends_with(".lnk");
            if (!shortcut && is_safe_leftover_path(context.protection, entry.path)) {
                strong = file_references_identity(context.files, entry.path, tokens);
            }
            seen.insert(std::move(key));
            candidates.push_back(LeftoverItem{"file", entry.path,
                                              strong ? std::string(kStrongFileReason) : match->reason,
                                              strong ? "strong" : "weak", ""});
            continue;
        }

        std::string k = normal_path_form(entry.path);
        if (context.system_root && one_of(kSystemFolderNames, od::text::to_lower(entry.name)) &&
            k.starts_with(*context.system_root + "\\")) {
            continue;
        }
        if (!install_location.empty() && k.size() > install_location.size() && k.starts_with(install_location) &&
            k[install_location.size()] == '\\') {
            continue;
        }
        const auto match = match_identity_name(compact_identity_name(entry.name), tokens.nameAliases);
        // A protected folder is not offered, but what lies in it may be (the temporary folder).
        if (match && !context.protection.is_protected(entry.path)) {
            const bool strong = is_safe_leftover_path(context.protection, entry.path) &&
                                folder_references_identity(context.files, entry.path, tokens);
            if (seen.insert(k).second) {
                candidates.push_back(LeftoverItem{"folder", entry.path,
                                                  strong ? std::string(kStrongFolderReason) : match->reason,
                                                  strong ? "strong" : "weak", ""});
            }
            if (strong) continue;
        }
        collect_leftover_candidates(context, entry.path, depth - 1, tokens, install_location, candidates, seen, budget);
        if (budget.stopped) return;
    }
}

std::vector<KnownRoot> known_program_roots() {
    return {
        {"ProgramFiles", "", 2},
        {"ProgramFiles(x86)", "", 2},
        {"CommonProgramFiles(x86)", "", 2},
        {"LOCALAPPDATA", "", 4},
        {"APPDATA", "", 4},
        {"USERPROFILE", "AppData\\LocalLow", 4},
        {"ProgramData", "", 3},
        {"PUBLIC", "Desktop", 1},
        {"USERPROFILE", "Desktop", 1},
        {"ProgramData", "Microsoft\\Windows\\Start Menu\\Programs", 2},
        {"APPDATA", "Microsoft\\Windows\\Start Menu\\Programs", 2},
        {"LOCALAPPDATA", "VirtualStore", 4},
        {"USERPROFILE", "Documents", 4},
        {"PUBLIC", "Documents", 3},
        {"SystemRoot", "Prefetch", 1},
        {"TEMP", "", 3},
        {"SystemRoot", "Temp", 3},
    };
}

std::vector<ResolvedRoot> resolve_known_roots(const platform::Environment& environment,
                                              const platform::FileSystem& files) {
    std::vector<ResolvedRoot> out;
    for (const auto& root : known_program_roots()) {
        const auto value = environment.get(root.variable);
        if (!value || !drive_form(*value)) continue;
        std::string path = root.subfolder.empty() ? *value : winpath::join(*value, root.subfolder);
        bool linked = false;
        for (std::optional<std::string> at = path; at && !winpath::components(*at).empty(); at = winpath::parent(*at)) {
            if (auto info = files.info(*at); info && info->is_reparse_point()) {
                linked = true;
                break;
            }
        }
        if (!linked) out.push_back(ResolvedRoot{std::move(path), root.depth});
    }
    return out;
}

// ---- Folder size -----------------------------------------------------------------------------

namespace {

// Adds the files below the folder; false once the total passed the limit.
bool add_folder(const platform::FileSystem& files, const std::string& folder, std::uint64_t& total) {
    auto entries = files.list(folder);
    if (!entries) return true;
    for (const auto& entry : *entries) {
        if (!entry.info || entry.info->is_name_surrogate()) continue;
        if (entry.info->is_directory()) {
            if (!add_folder(files, entry.path, total)) return false;
        } else {
            total += entry.info->size;
            if (total > kFolderSizeLimit) return false;
        }
    }
    return true;
}

}  // namespace

std::uint64_t compute_folder_size(const platform::FileSystem& files, std::string_view path) {
    if (path.empty()) return 0;
    std::string lowered = od::text::to_lower(path);
    std::replace(lowered.begin(), lowered.end(), '/', '\\');
    for (const auto& part : split_backslash(lowered)) {
        if (part == "." || part == "..") {
            log::warn("orvanesuite::leftovers",
                      "get_folder_size: refused a path with . or .. components: " + std::string(path));
            return 0;
        }
    }
    // A drive root has two components (the drive and its root) and nothing after them.
    if (!winpath::is_absolute(path) || winpath::components(path).empty()) return 0;
    const bool windows_apps = lowered.find("windowsapps") != std::string::npos;
    // "\\windows" also covers "\\windows\\".
    if (!windows_apps && (lowered.find("\\windows") != std::string::npos ||
                          lowered.find("\\program files\\common") != std::string::npos)) {
        return 0;
    }
    static constexpr std::array<std::string_view, 6> kApplicationFolders = {
        "windowsapps", "systemapps", "program files", "appdata", "packages", "programdata"};
    if (std::none_of(kApplicationFolders.begin(), kApplicationFolders.end(),
                     [&](std::string_view name) { return lowered.find(name) != std::string::npos; })) {
        return 0;
    }
    const auto info = files.info(path);
    if (!info) return 0;
    std::uint64_t total = 0;
    const std::string start(path);
    if (!add_folder(files, start, total)) return 0;
    return total;
}

bool folder_size_allowed(std::string_view path, const platform::Environment& environment) {
    std::string normal(path);
    std::replace(normal.begin(), normal.end(), '/', '\\');
    normal = od::text::to_lower(normal);
    for (const auto part : {"\\temp", "\\tmp", "\\cache", "\\logs", "\\prefetch"}) {
        if (normal.find(part) != std::string::npos) return true;
    }
    for (const auto prefix : {"c:\\windows\\temp", "c:\\windows\\prefetch", "c:\\windows\\softwaredistr",
                              "c:\\$recycle.bin", "c:\\programdata"}) {
        if (normal.starts_with(prefix)) return true;
    }
    if (auto profile = environment.get("USERPROFILE"); profile && od::text::is_valid_utf8(*profile)) {
        std::string p = *profile;
        std::replace(p.begin(), p.end(), '/', '\\');
        if (normal.starts_with(od::text::to_lower(p))) return true;
    }
    log::warn("orvanesuite::commands", "get_folder_size: blocked access to " + std::string(path));
    return false;
}

}  // namespace od::programs
