/*
 * Derives names, GUIDs, executable names and a folder from the strings a program registered, so
 * that what it leaves behind can be recognised. Text goes through one folding step, to bare
 * lower-case letters and digits, before names are compared. scan_leftover_files builds the tokens
 * from a request, and scan_program_folders uses the same tokens to pick an install folder near an
 * executable that exists on disk. IdentityStore keeps request and tokens together under a lock for
 * a limited time, and hands the tokens back only while the request's strings are unchanged.
 */
#include "programs/leftover_identity.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/text.h"
#include "platform/files.h"
#include "programs/leftover_records.h"
#include "programs/leftover_walk.h"

namespace od::programs {

namespace winpath = platform::winpath;

namespace {

using text::ascii_lower;

// Only the text is lower-cased, so the suffix must be passed in lower case already.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

// Empty values are dropped here, so callers may pass the result of a folding that left nothing.
void add_unique(std::vector<std::string>& list, std::string value) {
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// The absolute path's number of components, its drive (or share) and root counted as two: a
// folder right below a drive root has three.
std::size_t component_count(std::string_view path) {
    // A relative path counts as 0, so the callers' test for at least three components refuses it
    // along with drive roots.
    if (!winpath::is_absolute(path)) return 0;
    return 2 + winpath::components(path).size();
}

// Compared with compacted names, so the entries hold no blanks or punctuation: "Common Files"
// arrives as "commonfiles".
constexpr std::array<std::string_view, 19> kGenericNames = {
    "common",   "caches",   "cache",       "microsoft",    "windows",     "windowsapps", "commonfiles",
    "system32", "syswow64", "programdata", "programfiles", "appdata",     "roaming",     "local",
    "locallow", "temp",     "tmp",         "packages",     "packagecache"};

// Windows programs that run something else. Their names in an uninstall command say nothing about
// which program is being removed.
constexpr std::array<std::string_view, 9> kHostExecutables = {"cmd.exe",      "pwsh.exe",     "mshta.exe",
                                                              "msiexec.exe",  "wscript.exe",  "cscript.exe",
                                                              "rundll32.exe", "regsvr32.exe", "powershell.exe"};

// Tested against a folder's own name only. A match skips that folder, but the climb goes on to its
// parent, which is how "bin" leads to the program's folder above it.
constexpr std::array<std::string_view, 30> kGenericFolders = {
    "microsoft",    "windows",   "windowsapps",  "system32", "syswow64", "common", "commonfiles", "programdata",
    "programfiles", "programs",  "applications", "appdata",  "roaming",  "local",  "locallow",    "packages",
    "packagecache", "cache",     "caches",       "temp",     "tmp",      "bin",    "uninstall",   "installer",
    "installers",   "downloads", "documents",    "desktop",  "users",    "public"};

// Unlike kGenericFolders, one of these at any level of the path rules the folder out.
constexpr std::array<std::string_view, 6> kExcludedComponents = {"tmp",    "temp",      "cache",
                                                                 "caches", "installer", "packagecache"};

// With beneath_too false only the root itself is refused; with true everything below it is refused
// as well.
struct SystemRoot {
    std::string_view variable;
    bool beneath_too;
};
// Programs normally live right below ProgramFiles or LOCALAPPDATA, so those refuse only
// themselves, while nothing under SystemRoot or TEMP may be picked.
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

// The comparison is exact, so the value must be folded the way the list is.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Words that end a display name without naming the program: versions and bitness.
bool is_version_or_bitness_word(std::string word) {
    while (!word.empty() && (word.front() == '(' || word.front() == '[' || word.front() == '-')) word.erase(0, 1);
    while (!word.empty() && (word.back() == ')' || word.back() == ']' || word.back() == ',')) word.pop_back();
    word = ascii_lower(word);
    // A lone "-" is stripped to nothing and counts as a name word, which stops the trimming there.
    // "Foo - 1.2" becomes "Foo -", and compacting later drops the dash.
    if (word.empty()) return false;
    static constexpr std::array<std::string_view, 14> bitness = {"x64",    "x86",    "x86_64", "amd64", "arm64",
                                                                 "64-bit", "32-bit", "64bit",  "32bit", "win64",
                                                                 "win32",  "64",     "32",     "bit"};
    if (one_of(bitness, word)) return true;
    std::string_view v = word;
    // "v2.1" is read as "2.1". A digit must come next, so "v" alone or "vlc" is no version, and
    // "1.2b" fails on its letter.
    if (v.front() == 'v') v.remove_prefix(1);
    if (v.empty() || v.front() < '0' || v.front() > '9') return false;
    return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; });
}

// Trims from the end only and keeps at least one word: "Foo Player 2.1 (x64)" gives "Foo Player",
// while the number in "Foo 3 Player" stays.
std::string without_version_words(std::string_view name) {
    std::vector<std::string> words;
    std::string current;
    for (char c : name) {
        if (c == ' ' || c == '\t') {
            if (!current.empty()) words.push_back(std::move(current));
            // The string was moved from, so clearing it restores a known empty state before the
            // next word.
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

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "{8-4-4-4-12}" in hex digits at `at`.
bool guid_at(std::string_view text, std::size_t at) {
    // An 'x' stands for one hex digit and the other characters must match as they are; the whole
    // shape is 38 characters long.
    static constexpr std::string_view kShape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    // The subtraction is unsigned, so `at` must not lie past the end of the text.
    if (text.size() - at < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char want = kShape[i];
        if (want == 'x' ? !is_hex(text[at + i]) : text[at + i] != want) return false;
    }
    return true;
}

// Product GUIDs in braces, found by hand: the text is registry data that any program can write.
void add_guids(std::vector<std::string>& guids, std::string_view text) {
    // The search resumes one character after each brace, so a malformed "{" cannot hide a GUID
    // that starts inside it.
    for (auto at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
        // 38 is the length guid_at has just checked. Lower-casing first lets add_unique merge
        // spellings that differ only in case.
        if (guid_at(text, at)) add_unique(guids, ascii_lower(text.substr(at, 38)));
    }
}

// Whether the path or a folder above it is a reparse point. What cannot be examined counts as
// none.
bool reparse_on_path(std::string_view path, const platform::FileSystem& files) {
    std::optional<std::string> current = std::string(path);
    while (current) {
        if (auto info = files.info(*current); info && info->is_reparse_point()) return true;
        auto up = winpath::parent(*current);
        // Stops the climb should a root be given as its own parent, which would otherwise loop
        // forever.
        if (up && *up == *current) break;
        current = std::move(up);
    }
    return false;
}

}  // namespace

// Expects lower-case input: a capital would fall through to a blank. Each code point yields one
// byte, either a letter, a digit or a blank, so "foo-café" becomes "foo cafe". A name wholly in a
// script outside the table turns into blanks.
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

// Lower-cases before folding, because folding knows only small letters. "Foo-Bar Café 2" becomes
// "foobarcafe2", and a name with no foldable character becomes empty.
std::string compact_identity_name(std::string_view text) {
    std::string folded = fold_identity_name(od::text::to_lower(text));
    std::erase(folded, ' ');
    return folded;
}

// Expects an already compacted name. An alias of three characters or more must equal it, and one
// of five or more may also lie inside it: "player" matches "playerupdater", but "foo" matches only
// "foo". The short limit keeps tiny aliases from hitting unrelated names. Both kinds of match are
// reported as weak.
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

namespace {

// Characters that end the run of a path before its extension.
bool ends_path_run(char c) {
    // A blank is not among them, since paths such as C:\Program Files contain blanks. The colon
    // is, so a run cannot swallow the drive of a following path; a path's own drive colon lies
    // before its run.
    return c == '"' || c == '*' || c == '?' || c == '<' || c == '>' || c == '|' || c == ':' || c == '\r' || c == '\n';
}

bool is_blank_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_separator(char c) { return c == '\\' || c == '/'; }

// ".exe", ".dll" or ".ico" at `at`, in any case, followed by the end, a quote, a blank, a comma or
// a semicolon.
bool extension_at(std::string_view text, std::size_t at) {
    // `at` must not exceed the text's length, as the subtraction is unsigned.
    if (text.size() - at < 4 || text[at] != '.') return false;
    const std::string ext = ascii_lower(text.substr(at + 1, 3));
    if (ext != "exe" && ext != "dll" && ext != "ico") return false;
    const std::size_t after = at + 4;
    // This accepts "app.dll,0" but not the ".exe" inside "app.exe.config", where a dot follows.
    return after == text.size() || text[after] == '"' || is_blank_space(text[after]) || text[after] == ',' ||
           text[after] == ';';
}

// Where the path's run starts for a path that starts at `at` ("X:\" or "\\server\"), or nothing.
std::optional<std::size_t> path_start(std::string_view text, std::size_t at) {
    // For "C:\Foo" the run starts at "Foo"; for "\\srv\share\a.exe" it starts at "share", after
    // the server name. The result may equal the text's length when nothing follows.
    const char c = text[at];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        if (text.size() - at >= 3 && text[at + 1] == ':' && is_separator(text[at + 2])) return at + 3;
        return std::nullopt;
    }
    if (c != '\\' || text.size() - at < 2 || text[at + 1] != '\\') return std::nullopt;
    std::size_t end = at + 2;
    while (end < text.size() && !is_separator(text[end]) && !is_blank_space(text[end]) && text[end] != '"') ++end;
    // A share needs a server name of at least one character and a separator right after it.
    if (end == at + 2 || end == text.size() || !is_separator(text[end])) return std::nullopt;
    return end + 1;
}

}  // namespace

std::vector<std::string> extract_executable_paths(std::string_view text) {
    // A drive or share start, then the shortest run of path characters up to an extension that
    // ends the path. Scanned by hand in one pass: the text is registry data that any program can
    // write, of any length. For each position, where the next character that ends a run and the
    // next ending extension lie, so every start is answered at once.
    const std::size_t n = text.size();
    // The extra entry at n serves a run that starts at the very end of the text; n also means that
    // nothing was found.
    std::vector<std::size_t> next_stop(n + 1, n);
    std::vector<std::size_t> next_extension(n + 1, n);
    // Filled from the back, so each position takes over its successor's answer unless it is itself
    // a match.
    for (std::size_t i = n; i-- > 0;) {
        next_stop[i] = ends_path_run(text[i]) ? i : next_stop[i + 1];
        next_extension[i] = extension_at(text, i) ? i : next_extension[i + 1];
    }
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < n) {
        const auto run = path_start(text, at);
        // An extension beyond the next stop belongs to other text. When neither exists both values
        // are n, and the equality refuses the start too.
        if (!run || next_extension[*run] >= next_stop[*run]) {
            ++at;
            continue;
        }
        const std::size_t end = next_extension[*run] + 4;
        // A drive letter inside a word ("xC:\") starts no path.
        const char before = at > 0 ? text[at - 1] : ' ';
        // The colon test limits this to drive paths, as a share has a backslash there. path_start
        // has already made sure that the next character exists.
        const bool in_word =
            text[at + 1] == ':' &&
            ((before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z') || (before >= '0' && before <= '9'));
        if (!in_word) found.emplace_back(text.substr(at, end - at));
        // The scan jumps past a refused in-word path too, so no part of it is taken up as a new
        // start.
        at = end;
    }
    return found;
}

// Expects the bare file name in lower case, without its folder.
bool is_host_executable(std::string_view lowered_file_name) { return one_of(kHostExecutables, lowered_file_name); }

// The quiet uninstall command is not carried over; scan_program_folders reads it from the program
// itself.
LeftoverScanRequest build_scan_request(const InstalledProgram& program) {
    return LeftoverScanRequest{
        program.displayName, program.key, program.publisher, program.installLocation, program.uninstallString,
        program.displayIcon, "safe"};
}

LeftoverTokens scan_leftover_files(const LeftoverScanRequest& request) {
    LeftoverTokens tokens;
    // Both the full name and the one without its version become aliases: "Foo Player 2.1 (x64)"
    // gives "fooplayer21x64" and "fooplayer". When they are equal, add_unique keeps one.
    add_unique(tokens.nameAliases, compact_identity_name(request.name));
    add_unique(tokens.nameAliases, compact_identity_name(without_version_words(request.name)));

    const std::string location = trim_blanks_and_quotes(request.installLocation);
    // The install folder's own name can differ from the display name, so it counts as a further
    // alias.
    if (!location.empty()) add_unique(tokens.nameAliases, compact_identity_name(winpath::file_name(location)));

    add_guids(tokens.guids, request.programKey);
    add_guids(tokens.guids, request.uninstallString);

    for (const auto* source : {&request.uninstallString, &request.displayIcon}) {
        for (const auto& p : extract_executable_paths(*source)) {
            const std::string name = ascii_lower(winpath::file_name(p));
            // The extraction also returns .dll and .ico files, which are of no use as executable
            // names.
            if (!ends_with_ci(name, ".exe") || is_host_executable(name)) continue;
            add_unique(tokens.executables, name);
        }
    }

    tokens.installLocation = normal_path_form(location);
    // A drive root or a relative path is no fragment, being too broad or too vague to identify one
    // program.
    if (component_count(tokens.installLocation) >= 3) tokens.pathFragments.push_back(tokens.installLocation);
    return tokens;
}

// Returns the first folder that passes every test, trying the uninstall command, the quiet one and
// then the icon, and for each executable the nearest folder first. No match gives nothing rather
// than a guess.
std::optional<std::string> scan_program_folders(const InstalledProgram& program, const platform::FileSystem& files,
                                                const platform::Environment& environment) {
    const LeftoverTokens tokens = scan_leftover_files(build_scan_request(program));

    std::vector<std::string> executables;
    for (const auto* source : {&program.uninstallString, &program.quietUninstallString, &program.displayIcon}) {
        for (const auto& p : extract_executable_paths(*source)) {
            const std::string name = ascii_lower(winpath::file_name(p));
            if (!ends_with_ci(name, ".exe") || is_host_executable(name)) continue;
            // Here, unlike in the token scan, the executable must exist, because its location is
            // the evidence for the folder.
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
        // Climbs at most three folders. With the alias "player", C:\Apps\Player\bin\x64\p.exe
        // tries x64, which is not named, then bin, which is generic, then Player, which matches.
        // Each `continue` below still moves up one level.
        for (int n = 0; n < 3 && level; ++n, level = winpath::parent(*level)) {
            const std::string& d = *level;
            if (component_count(d) < 3) continue;
            if (reparse_on_path(d, files)) continue;
            const std::string name = compact_identity_name(winpath::file_name(d));
            if (one_of(kGenericFolders, name)) continue;
            const std::string normal = normal_path_form(d);
            // The added backslash keeps a root such as c:\temp from covering c:\templates.
            const bool under_root = std::any_of(roots.begin(), roots.end(), [&](const auto& root) {
                return normal == root.first || (root.second && normal.starts_with(root.first + "\\"));
            });
            if (under_root) continue;
            // Checks the whole path, not just the last name: C:\Cache\Player is refused because of
            // "Cache".
            bool excluded = one_of(kExcludedComponents, compact_identity_name(winpath::root(d)));
            for (const auto& part : winpath::components(d)) {
                excluded = excluded || one_of(kExcludedComponents, compact_identity_name(part));
            }
            if (excluded) continue;
            // Stricter than match_identity_name: the folder's name must equal an alias of at least
            // five characters, and containing one is not enough.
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
    // This records the identity; the comparison with a later request happens in lookup.
    auto guard = entries_.lock();
    if (!guard) return std::unexpected(std::string(kIdentityStateUnavailable));
    const auto now = clock_.now();
    // Expired entries go first, so that only live ones count towards the limit below.
    std::erase_if(**guard, [&](const auto& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.captured_at) >= kIdentityLifetime;
    });
    // At the limit the whole store is emptied, not just its oldest entry, even if the key is
    // already present. The size therefore stays within the limit after the insertion.
    if ((*guard)->size() >= kIdentityStoreLimit) (*guard)->clear();
    // The key must be taken before the request is moved into the entry. A second capture under the
    // same key, in any case, replaces the first.
    std::string key = od::text::to_lower(request.programKey);
    (**guard)[std::move(key)] = CapturedIdentity{std::move(request), std::move(tokens), now};
    return {};
}

// There are three outcomes: the tokens, an empty optional when the key is unknown or its entry has
// expired, and an error when the state is unavailable or the program's strings have changed.
// Callers must keep the last two apart.
std::expected<std::optional<LeftoverTokens>, std::string> IdentityStore::lookup(const LeftoverScanRequest& request) {
    auto guard = entries_.lock();
    if (!guard) return std::unexpected(std::string(kIdentityStateUnavailable));
    auto it = (*guard)->find(od::text::to_lower(request.programKey));
    if (it == (*guard)->end()) return std::optional<LeftoverTokens>{};
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - it->second.captured_at);
    // The expired entry is only ignored here; the next check_program_identity erases it.
    if (age >= kIdentityLifetime) return std::optional<LeftoverTokens>{};
    const auto& kept = it->second.request;
    // Compared exactly, so even a change of case in one of these strings counts as a changed
    // identity. Only the key ignores case.
    if (kept.name != request.name || kept.publisher != request.publisher ||
        kept.installLocation != request.installLocation || kept.uninstallString != request.uninstallString ||
        kept.displayIcon != request.displayIcon) {
        return std::unexpected(std::string(kIdentityChanged));
    }
    // Returns a copy, so the caller can use the tokens after the lock is released.
    return std::optional<LeftoverTokens>(it->second.tokens);
}

// Expired entries not yet erased are counted, and 0 can also mean that the state is unavailable.
std::size_t IdentityStore::size() {
    auto guard = entries_.lock();
    return guard ? (*guard)->size() : 0;
}

}  // namespace od::programs
