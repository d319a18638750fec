#include "programs/leftover_identity.h"

#include <algorithm>
#include <array>
#include <regex>
#include <utility>

#include "base/text.h"
#include "platform/files.h"
#include "programs/leftover_records.h"
#include "programs/leftover_walk.h"

namespace od::programs {

namespace winpath = platform::winpath;

std::expected<LeftoverScanRequest, std::string> read_scan_request(std::string_view text) {
    return json::from_text<LeftoverScanRequest>(text);
}

std::string scan_request_json(const LeftoverScanRequest& request) { return json::to_json(request); }

namespace {

using text::ascii_lower;

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

void add_unique(std::vector<std::string>& list, std::string value) {
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// The absolute path's number of components, its drive (or share) and root counted as two: a
// folder right below a drive root has three.
std::size_t component_count(std::string_view path) {
    if (!winpath::is_absolute(path)) return 0;
    return 2 + winpath::components(path).size();
}

constexpr std::array<std::string_view, 19> kGenericNames = {
    "common",   "caches",   "cache",       "microsoft",    "windows",     "windowsapps", "commonfiles",
    "system32", "syswow64", "programdata", "programfiles", "appdata",     "roaming",     "local",
    "locallow", "temp",     "tmp",         "packages",     "packagecache"};

constexpr std::array<std::string_view, 9> kHostExecutables = {"cmd.exe",      "pwsh.exe",     "mshta.exe",
                                                              "msiexec.exe",  "wscript.exe",  "cscript.exe",
                                                              "rundll32.exe", "regsvr32.exe", "powershell.exe"};

constexpr std::array<std::string_view, 30> kGenericFolders = {
    "microsoft",    "windows",   "windowsapps",  "system32", "syswow64", "common", "commonfiles", "programdata",
    "programfiles", "programs",  "applications", "appdata",  "roaming",  "local",  "locallow",    "packages",
    "packagecache", "cache",     "caches",       "temp",     "tmp",      "bin",    "uninstall",   "installer",
    "installers",   "downloads", "documents",    "desktop",  "users",    "public"};

constexpr std::array<std::string_view, 6> kExcludedComponents = {"tmp",    "temp",      "cache",
                                                                 "caches", "installer", "packagecache"};

struct SystemRoot {
    std::string_view variable;
    bool beneath_too;
};
constexpr std::array<SystemRoot, 12> kSystemRoots = {{{"ProgramFiles", false},
                                                      {"ProgramFiles(x86)", false},
                                                      {"CommonProgramFiles", true},
                                                      {"CommonProgramFiles(x86)", true},
                                                      {"ProgramData", false},
                                                      {"LOCALAPPDATA", false},
                                                      {"APPDATA", false},
                                                      {"USERPROFILE", false},
                                                      {"PUBLIC", false},
                                                      {"TEMP", true},
                                                      {"TMP", true},
                                                      {"SystemRoot", true}}};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Words that end a display name without naming the program: versions and bitness.
bool is_version_or_bitness_word(std::string word) {
    while (!word.empty() && (word.front() == '(' || word.front() == '[' || word.front() == '-')) word.erase(0, 1);
    while (!word.empty() && (word.back() == ')' || word.back() == ']' || word.back() == ',')) word.pop_back();
    word = ascii_lower(word);
    if (word.empty()) return false;
    static constexpr std::array<std::string_view, 14> bitness = {"x64",    "x86",    "x86_64", "amd64", "arm64",
                                                                 "64-bit", "32-bit", "64bit",  "32bit", "win64",
                                                                 "win32",  "64",     "32",     "bit"};
    if (one_of(bitness, word)) return true;
    std::string_view v = word;
    if (v.front() == 'v') v.remove_prefix(1);
    if (v.empty() || v.front() < '0' || v.front() > '9') return false;
    return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; });
}

std::string without_version_words(std::string_view name) {
    std::vector<std::string> words;
    std::string current;
    for (char c : name) {
        if (c == ' ' || c == '\t') {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    while (words.size() > 1 && is_version_or_bitness_word(words.back())) words.pop_back();
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

void add_guids(std::vector<std::string>& guids, std::string_view text) {
    static const std::regex guid(R"(\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\})");
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), guid); it != std::sregex_iterator(); ++it) {
        add_unique(guids, ascii_lower(it->str()));
    }
}

// Whether the path or a folder above it is a reparse point. What cannot be examined counts as
// none.
bool reparse_on_path(std::string_view path, const platform::FileSystem& files) {
    std::optional<std::string> current = std::string(path);
    while (current) {
        if (auto info = files.info(*current); info && info->is_reparse_point()) return true;
        auto up = winpath::parent(*current);
        if (up && *up == *current) break;
        current = std::move(up);
    }
    return false;
}

}  // namespace

std::string fold_identity_name(std::string_view lowered) {
    std::string out;
    out.reserve(lowered.size());
    od::text::Utf8Decoder decoder(lowered);
    while (!decoder.done()) {
        const char32_t c = decoder.next();
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char base = ' ';
        switch (c) {
            case U'à':
            case U'á':
            case U'â':
            case U'ä':
            case U'å': base = 'a'; break;
            case U'ç': base = 'c'; break;
            case U'è':
            case U'é':
            case U'ê':
            case U'ë': base = 'e'; break;
            case U'ì':
            case U'í':
            case U'î':
            case U'ï': base = 'i'; break;
            case U'ñ': base = 'n'; break;
            case U'ò':
            case U'ó':
            case U'ô':
            case U'ö': base = 'o'; break;
            case U'ù':
            case U'ú':
            case U'û':
            case U'ü': base = 'u'; break;
            default: break;
        }
        out.push_back(base);
    }
    return out;
}

std::string compact_identity_name(std::string_view text) {
    std::string folded = fold_identity_name(od::text::to_lower(text));
    std::erase(folded, ' ');
    return folded;
}

std::optional<IdentityMatch> match_identity_name(std::string_view compact, const std::vector<std::string>& aliases) {
    if (one_of(kGenericNames, compact)) return std::nullopt;
    for (const auto& alias : aliases) {
        if (alias.size() >= 3 && alias == compact) {
            return IdentityMatch{"weak", "name matches captured app identity; ownership requires verification"};
        }
        if (alias.size() >= 5 && compact.find(alias) != std::string_view::npos) {
            return IdentityMatch{"weak", "name contains captured app identity; ownership requires verification"};
        }
    }
    return std::nullopt;
}

std::vector<std::string> extract_executable_paths(std::string_view text) {
    // A drive or share start, then the shortest run of path characters up to an extension that
    // ends the path (followed by the end, a quote, a blank, a comma or a semicolon).
    static const std::regex path(R"(([A-Za-z]:[\\/]|\\\\[^\\/\s"]+[\\/])[^"*?<>|:\r\n]*?\.(exe|dll|ico)(?=$|["\s,;]))",
                                 std::regex::icase);
    std::vector<std::string> found;
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), path); it != std::sregex_iterator(); ++it) {
        const auto at = static_cast<std::size_t>(it->position());
        // A drive letter inside a word ("xC:\") starts no path.
        if (at > 0 && s[at + 1] == ':') {
            const char before = s[at - 1];
            if ((before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z') ||
                (before >= '0' && before <= '9')) {
                continue;
            }
        }
        found.push_back(it->str());
    }
    return found;
}

bool is_host_executable(std::string_view lowered_file_name) { return one_of(kHostExecutables, lowered_file_name); }

LeftoverScanRequest build_scan_request(const InstalledProgram& program) {
    return LeftoverScanRequest{
        program.displayName, program.key, program.publisher, program.installLocation, program.uninstallString,
        program.displayIcon, "safe"};
}

LeftoverTokens scan_leftover_files(const LeftoverScanRequest& request) {
    LeftoverTokens tokens;
    add_unique(tokens.nameAliases, compact_identity_name(request.name));
    add_unique(tokens.nameAliases, compact_identity_name(without_version_words(request.name)));

    const std::string location = trim_blanks_and_quotes(request.installLocation);
    if (!location.empty()) add_unique(tokens.nameAliases, compact_identity_name(winpath::file_name(location)));

    add_guids(tokens.guids, request.programKey);
    add_guids(tokens.guids, request.uninstallString);

    for (const auto* source : {&request.uninstallString, &request.displayIcon}) {
        for (const auto& p : extract_executable_paths(*source)) {
            const std::string name = ascii_lower(winpath::file_name(p));
            if (!ends_with_ci(name, ".exe") || is_host_executable(name)) continue;
            add_unique(tokens.executables, name);
        }
    }

    tokens.installLocation = normal_path_form(location);
    if (component_count(tokens.installLocation) >= 3) tokens.pathFragments.push_back(tokens.installLocation);
    return tokens;
}

std::optional<std::string> scan_program_folders(const InstalledProgram& program, const platform::FileSystem& files,
                                                const platform::Environment& environment) {
    const LeftoverTokens tokens = scan_leftover_files(build_scan_request(program));

    std::vector<std::string> executables;
    for (const auto* source : {&program.uninstallString, &program.quietUninstallString, &program.displayIcon}) {
        for (const auto& p : extract_executable_paths(*source)) {
            const std::string name = ascii_lower(winpath::file_name(p));
            if (!ends_with_ci(name, ".exe") || is_host_executable(name)) continue;
            if (!winpath::is_absolute(p) || !files.exists(p)) continue;
            if (reparse_on_path(p, files)) continue;
            executables.push_back(p);
        }
    }

    std::vector<std::pair<std::string, bool>> roots;
    for (const auto& root : kSystemRoots) {
        if (auto value = environment.get(root.variable); value && !value->empty()) {
            roots.emplace_back(normal_path_form(*value), root.beneath_too);
        }
    }
    const std::string publisher = compact_identity_name(program.publisher);

    for (const auto& exe : executables) {
        std::optional<std::string> level = winpath::parent(exe);
        for (int n = 0; n < 3 && level; ++n, level = winpath::parent(*level)) {
            const std::string& d = *level;
            if (component_count(d) < 3) continue;
            if (reparse_on_path(d, files)) continue;
            const std::string name = compact_identity_name(winpath::file_name(d));
            if (one_of(kGenericFolders, name)) continue;
            const std::string normal = normal_path_form(d);
            const bool under_root = std::any_of(roots.begin(), roots.end(), [&](const auto& root) {
                return normal == root.first || (root.second && normal.starts_with(root.first + "\\"));
            });
            if (under_root) continue;
            bool excluded = one_of(kExcludedComponents, compact_identity_name(winpath::root(d)));
            for (const auto& part : winpath::components(d)) {
                excluded = excluded || one_of(kExcludedComponents, compact_identity_name(part));
            }
            if (excluded) continue;
            const bool named =
                std::any_of(tokens.nameAliases.begin(), tokens.nameAliases.end(),
                            [&](const std::string& alias) { return alias.size() >= 5 && alias == name; });
            if (!named) continue;
            if (publisher == name) continue;  // the vendor's folder, not the program's
            return d;
        }
    }
    return std::nullopt;
}

// ---- The captured-identity store ---------------------------------------------------------------

std::expected<void, std::string> IdentityStore::check_program_identity(LeftoverScanRequest request,
                                                                       LeftoverTokens tokens) {
    auto guard = entries_.lock();
    if (!guard) return std::unexpected(std::string(kIdentityStateUnavailable));
    const auto now = clock_.now();
    std::erase_if(**guard, [&](const auto& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.captured_at) >= kIdentityLifetime;
    });
    if ((*guard)->size() >= kIdentityStoreLimit) (*guard)->clear();
    std::string key = od::text::to_lower(request.programKey);
    (**guard)[std::move(key)] = CapturedIdentity{std::move(request), std::move(tokens), now};
    return {};
}

std::expected<std::optional<LeftoverTokens>, std::string> IdentityStore::lookup(const LeftoverScanRequest& request) {
    auto guard = entries_.lock();
    if (!guard) return std::unexpected(std::string(kIdentityStateUnavailable));
    auto it = (*guard)->find(od::text::to_lower(request.programKey));
    if (it == (*guard)->end()) return std::optional<LeftoverTokens>{};
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - it->second.captured_at);
    if (age >= kIdentityLifetime) return std::optional<LeftoverTokens>{};
    const auto& kept = it->second.request;
    if (kept.name != request.name || kept.publisher != request.publisher ||
        kept.installLocation != request.installLocation || kept.uninstallString != request.uninstallString ||
        kept.displayIcon != request.displayIcon) {
        return std::unexpected(std::string(kIdentityChanged));
    }
    return std::optional<LeftoverTokens>(it->second.tokens);
}

std::size_t IdentityStore::size() {
    auto guard = entries_.lock();
    return guard ? (*guard)->size() : 0;
}

}  // namespace od::programs
