/*
 * Decides which paths, registry keys, scheduled tasks and service names may be touched, walks the
 * usual program locations for files and folders named like a program, and adds up folder sizes.
 * LeftoverProtection turns the environment and the caller's folders into lists of path forms when
 * it is built, and its path tests then compare against those lists and against the disk.
 * resolve_known_roots supplies starting folders and depths for collect_leftover_candidates, which
 * takes a set of seen paths and a budget that can carry over from one root to the next. A name
 * match makes a weak candidate; finding the program's GUID or path in the content makes it strong.
 * Where a path cannot be resolved, the protection test answers "protected".
 */
#include "programs/leftover_walk.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/path_place.h"

namespace od::programs {

namespace winpath = platform::winpath;

namespace {

using text::ascii_lower;

// Bytes of non-ASCII letters fall outside these ranges, so text_references_identity treats them as
// a boundary in front of a path fragment.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

using platform::drive_path_form;

// a equals b or lies above it.
bool contains_or_equals(std::string_view a, std::string_view b) {
    // The separator test keeps a folder from covering a sibling with a longer name: "c:\app"
    // covers "c:\app\bin" but not "c:\apple", where the character at index 6 is "l". Both
    // arguments must already be in the same case and without a trailing separator.
    return b == a || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '\\');
}

// In the compared form a drive root is just the letter and colon, as in "c:", which also lets
// contains_or_equals find the separator right after it.
bool is_root_form(std::string_view form) { return form.size() == 2; }

// These folders and everything above them are protected, but not what lies in them: the Program
// Files folder itself is refused, while an application's folder below it is not refused by this
// list.
constexpr std::array<std::string_view, 17> kSystemVariables = {"SystemDrive",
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
                                                               "TMP",
                                                               "OneDrive",
                                                               "OneDriveConsumer",
                                                               "OneDriveCommercial"};

// The user's own folders that Windows makes in the profile, each protected with everything above
// it wherever the known-folder facility does not say otherwise.
constexpr std::array<std::string_view, 16> kProfileFolders = {"Desktop",
                                                              "Documents",
                                                              "Downloads",
                                                              "Music",
                                                              "Pictures",
                                                              "Videos",
                                                              "Favorites",
                                                              "Links",
                                                              "Contacts",
                                                              "Saved Games",
                                                              "Searches",
                                                              "3D Objects",
                                                              "OneDrive",
                                                              "AppData\\LocalLow",
                                                              "AppData\\Local\\Programs",
                                                              "AppData\\Local\\Microsoft\\WindowsApps"};
// Relative to APPDATA. Like the profile folders, each is protected itself and through its parents,
// so a program's own shortcut folder inside the Start Menu can still be offered.
constexpr std::array<std::string_view, 6> kRoamingFolders = {"Microsoft\\Windows\\Start Menu",
                                                             "Microsoft\\Windows\\Start Menu\\Programs",
                                                             "Microsoft\\Windows\\Start Menu\\Programs\\Startup",
                                                             "Microsoft\\Windows\\SendTo",
                                                             "Microsoft\\Windows\\Templates",
                                                             "Microsoft\\Windows\\Recent"};

// The system drive's top folders that Windows owns: never touched, nor anything in them.
constexpr std::array<std::string_view, 11> kSystemDriveFolders = {"$Recycle.Bin",
                                                                  "System Volume Information",
                                                                  "Recovery",
                                                                  "Config.Msi",
                                                                  "$WinREAgent",
                                                                  "$SysReset",
                                                                  "$Windows.~BT",
                                                                  "$Windows.~WS",
                                                                  "Boot",
                                                                  "PerfLogs",
                                                                  "Documents and Settings"};

// Compared with a lower-cased key component, so entries must be written in lower case.
// "wow6432node" only takes effect when it occurs twice in a row, because registry_allowed steps
// over the first one.
constexpr std::array<std::string_view, 5> kDeniedVendors = {"microsoft", "classes", "policies", "wow6432node",
                                                            "registeredapplications"};

// Folders the walk passes over with all their contents, but only when they lie below the system
// root; the same name elsewhere is treated like any other. Entries must be in lower case.
constexpr std::array<std::string_view, 10> kSystemFolderNames = {
    "winsxs",    "catroot",    "catroot2",    "assembly",      "servicing",
    "installer", "systemapps", "driverstore", "microsoft.net", "softwaredistribution"};

// An exact, case-sensitive comparison, so callers lower-case the value first.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Empty components are dropped: "\a\\b" gives "a" and "b". A caller that must refuse doubled or
// trailing separators therefore has to look at the original text as well.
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

// The form in which the walk compares folders and remembers them: "C:/Apps/Foo/" becomes
// "c:\apps\foo". A drive root loses its separator too and becomes "c:".
std::string normal_path_form(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '/', '\\');
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return od::text::to_lower(out);
}

// Blanks and quotes may be nested in either order, so both are stripped until a round changes
// nothing. With a quoted " C:\App ", the first round removes the quotes, the second the blanks,
// and the third finds the size unchanged and returns. Text made only of blanks and quotes ends as
// an empty string.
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

// Every folder of a rule is kept in the form its text gives and in the form of the place it
// resolves to, so that a path is matched whichever way either is spelt.
void LeftoverProtection::add(std::vector<std::string>& list, std::string_view path, bool roots_too) const {
    for (auto form : {drive_path_form(path), platform::resolved_place(files_, path)}) {
        // A drive root in a list that also protects what lies inside its folders would cover the
        // whole drive, so such lists are filled with roots_too false. A path that yields neither
        // form adds no rule.
        if (!form || (!roots_too && is_root_form(*form))) continue;
        if (std::find(list.begin(), list.end(), *form) == list.end()) list.push_back(std::move(*form));
    }
}

LeftoverProtection::LeftoverProtection(const platform::Environment& environment, const platform::FileSystem& files,
                                       ProtectionInput input)
    : files_(files) {
    // A variable that is unset or does not hold a drive path counts as absent, so the rules built
    // on it are simply left out.
    const auto variable = [&](std::string_view name) -> std::optional<std::string> {
        auto value = environment.get(name);
        if (!value || !drive_path_form(*value)) return std::nullopt;
        return value;
    };
    for (const auto name : kSystemVariables) {
        if (const auto value = variable(name)) add(system_folders_, *value, true);
    }
    // Walk roots and known folders get the same rule as the system variables: the folder itself
    // and its parents are refused, its contents stay open to the scan.
    for (const auto* list : {&input.walk_roots, &input.known_folders}) {
        for (const auto& folder : *list) add(system_folders_, folder, true);
    }
    if (const auto profile = variable("USERPROFILE")) {
        for (const auto sub : kProfileFolders) add(system_folders_, winpath::join(*profile, sub), false);
    }
    if (const auto roaming = variable("APPDATA")) {
        for (const auto sub : kRoamingFolders) add(system_folders_, winpath::join(*roaming, sub), false);
    }
    // The folder that holds the profiles: every profile in it (another user's, Default, Public).
    for (const auto name : {"USERPROFILE", "PUBLIC"}) {
        const auto value = variable(name);
        if (!value) continue;
        // For a profile "C:\Users\ann" this stores the form of "C:\Users". protected_form then
        // refuses each direct child of that folder, whichever account it belongs to.
        if (const auto parent = winpath::parent(*value)) add(profile_parents_, *parent, false);
    }
    if (auto drive = environment.get("SystemDrive")) {
        // Windows sets it as "C:", which is the drive's root here.
        if (drive->size() == 2) *drive += '\\';
        if (drive_path_form(*drive)) {
            for (const auto top : kSystemDriveFolders) add(owned_folders_, winpath::join(*drive, top), false);
        }
    }
    // Folders of other programs and of this one go into the list that protects in both directions,
    // so neither a parent of such a folder nor anything inside it can be removed.
    for (const auto* list : {&input.program_folders, &input.own_folders}) {
        for (const auto& folder : *list) {
            // A blank or root folder would protect nothing sensible or everything; roots are
            // protected anyway.
            add(owned_folders_, folder, false);
        }
    }
    if (const auto root = variable("SystemRoot")) {
        // SystemRoot is already in system_folders_, which guards only the folder and its parents;
        // this second list extends the protection to its contents, apart from the two subfolders
        // on the next line.
        add(system_roots_, *root, false);
        for (const auto open : {"Temp", "Prefetch"}) add(system_root_open_, winpath::join(*root, open), false);
    }
    if (const auto apps = variable("ProgramFiles")) add(windows_apps_, winpath::join(*apps, "WindowsApps"), false);
}

// Expects a form as drive_path_form or resolved_place gives it, since the stored folders are
// compared character by character. The rules are independent: the exception for open folders lifts
// only the system root rule, and the later ones still apply.
bool LeftoverProtection::protected_form(std::string_view form) const {
    if (is_root_form(form)) return true;
    // True when the candidate equals a listed folder or lies above it, because removing a parent
    // would take the listed folder along.
    const auto above = [&](const std::string& folder) { return contains_or_equals(form, folder); };
    const auto inside = [&](const std::string& folder) { return contains_or_equals(folder, form); };
    if (std::any_of(system_folders_.begin(), system_folders_.end(), above)) return true;
    if (std::any_of(system_roots_.begin(), system_roots_.end(), inside)) {
        // With C:\Windows as system root, "c:\windows\temp\acme" passes this rule, while
        // "c:\windows\temp" itself fails the form != f test and stays protected, as does
        // "c:\windows\system32".
        const bool open = std::any_of(system_root_open_.begin(), system_root_open_.end(),
                                      [&](const std::string& f) { return form != f && contains_or_equals(f, form); });
        if (!open) return true;
    }
    if (std::any_of(windows_apps_.begin(), windows_apps_.end(), inside)) return true;
    if (std::any_of(owned_folders_.begin(), owned_folders_.end(),
                    [&](const std::string& f) { return above(f) || inside(f); })) {
        return true;
    }
    // A profile (or the folder of the profiles) itself, with everything above it.
    const auto parent = winpath::parent(form);
    // Only the direct parent is compared, so a profile folder is refused but a folder deeper
    // inside the profile is not caught by this rule.
    return parent && std::find(profile_parents_.begin(), profile_parents_.end(), *parent) != profile_parents_.end();
}

// Every check must pass before the answer is false. The link test comes last because it asks the
// disk about each level of the path, while the first test can often decide from the text.
bool LeftoverProtection::is_protected(std::string_view path) const {
    // Decided on the text and on the place it resolves to: a short name, a trailing dot or a
    // stream suffix spells a protected folder in another way. What cannot be resolved is not
    // safe to touch.
    const auto text = drive_path_form(path);
    // A path without a drive form, such as a relative one, is refused here, because no list could
    // be matched against it.
    if (!text || protected_form(*text)) return true;
    const auto place = platform::resolved_place(files_, path);
    if (!place || protected_form(*place)) return true;
    // The path itself and every folder above it, down to the drive root, looked at as
    // themselves: a link or junction anywhere could send a removal somewhere else.
    std::optional<std::string> at{std::string(path)};
    while (at && winpath::components(*at).size() > 0) {
        if (auto info = files_.info(*at); info && info->is_reparse_point()) return true;
        at = winpath::parent(*at);
    }
    return false;
}

// True when the key, or a value in it, may be removed. Permission is limited to the current user
// and local machine hives and, below Software, to keys of vendors that are not denied; the
// program's own Uninstall key and values of the start-up keys are the exceptions.
bool LeftoverProtection::registry_allowed(std::string_view key, bool is_value,
                                          std::string_view own_uninstall_key) const {
    // Code that takes the key as a C string would stop at an embedded NUL and so act on a
    // different key from the one tested here.
    if (key.find('\0') != std::string_view::npos || key.find('/') != std::string_view::npos) return false;
    auto parts = split_backslash(ascii_lower(key));
    if (parts.size() < 2) return false;
    // A reference into parts, so that shortening the hive name also changes parts[0]. The
    // comparison with the program's own uninstall key below relies on this to match
    // "HKEY_LOCAL_MACHINE" with "HKLM".
    std::string& hive = parts[0];
    if (hive == "hkey_current_user") hive = "hkcu";
    if (hive == "hkey_local_machine") hive = "hklm";
    if (hive != "hkcu" && hive != "hklm") return false;
    // Empty components ("a\\\\b") or relative ones make the key mean something else to reg.exe.
    for (const auto& part : split_backslash(key)) {
        if (part == "." || part == "..") return false;
    }
    // Looked for in the original text, because the split has already dropped empty components.
    if (key.find("\\\\") != std::string_view::npos || key.ends_with("\\")) return false;

    if (!own_uninstall_key.empty()) {
        auto own = split_backslash(ascii_lower(own_uninstall_key));
        if (!own.empty()) {
            if (own[0] == "hkey_current_user") own[0] = "hkcu";
            if (own[0] == "hkey_local_machine") own[0] = "hklm";
        }
        // This must come before the vendor rule, which would refuse the key:
        // ...\Software\Microsoft\Windows\CurrentVersion\Uninstall\App has the denied vendor
        // "microsoft". Only the exact key is let through, not its parent, its subkeys or single
        // values, and only if the component before its name is "uninstall".
        if (!is_value && own == parts && own.size() >= 4 && own[own.size() - 2] == "uninstall") return true;
    }
    if (parts[1] != "software") return false;
    std::size_t vendor = 2;
    // The 32-bit view puts one more level before the vendor: in HKLM\Software\Acme the vendor is
    // at index 2, in HKLM\Software\WOW6432Node\Acme at index 3.
    if (parts.size() > 2 && parts[2] == "wow6432node") vendor = 3;
    // Values of the start-up keys: Software\Microsoft\Windows\CurrentVersion\Run(Once).
    if (is_value && parts.size() == vendor + 4 && parts[vendor] == "microsoft" && parts[vendor + 1] == "windows" &&
        parts[vendor + 2] == "currentversion" && (parts[vendor + 3] == "run" || parts[vendor + 3] == "runonce")) {
        return true;
    }
    // Refuses HKCU\Software itself (two parts, vendor index 2) and HKLM\Software\WOW6432Node
    // (three parts, index 3), which hold the keys of all vendors.
    if (parts.size() <= vendor) return false;
    return !one_of(kDeniedVendors, parts[vendor]);
}

// Accepts the full path of a single task: it starts with a separator and does not end with one,
// which would name a folder.
bool LeftoverProtection::task_allowed(std::string_view task_path) {
    if (task_path.empty() || task_path.front() != '\\' || task_path.ends_with("\\")) return false;
    // The length is given explicitly because the set ends with a NUL; built from the literal
    // alone, the view would stop before it and NUL would go unchecked.
    if (task_path.find_first_of(std::string_view("\"\r\n\t/\0", 6)) != std::string_view::npos) return false;
    const std::string lowered = ascii_lower(task_path);
    // The closing separator limits this to the Microsoft task folder; a task in the top folder
    // whose name merely begins with that word is not refused here.
    if (lowered.starts_with("\\microsoft\\")) return false;
    for (const auto& part : split_backslash(task_path)) {
        if (part == "." || part == "..") return false;
    }
    return lowered.find("\\\\") == std::string::npos;
}

// Separators, quotes, wildcards and control characters are refused so that the name can stand only
// for one service, not for a path or a pattern. The length is counted in bytes, so a name with
// non-ASCII letters reaches the limit with fewer characters.
bool LeftoverProtection::service_name_valid(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (const char c : name) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
        // non-ASCII name would be refused as holding control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == '/' || c == '"' || c == '*' || c == '?') {
            return false;
        }
    }
    return name != "." && name != "..";
}

bool is_safe_leftover_path(const LeftoverProtection& protection, std::string_view path) {
    const std::string_view trimmed = od::text::trim(path);
    // Four characters is the shortest path below a drive root, as in "C:\a". Two dots are refused
    // anywhere, even within a name such as "a..b", so no parent step has to be interpreted.
    if (trimmed.size() < 4 || trimmed.find("..") != std::string_view::npos || !winpath::is_absolute(trimmed)) {
        return false;
    }
    return !protection.is_protected(trimmed);
}

// ---- Content tests ---------------------------------------------------------------------------

bool text_references_identity(std::string_view text, const LeftoverTokens& tokens) {
    // Text and tokens are both lower-cased, so case never decides a match.
    std::string t = od::text::to_lower(text);
    // Escaped separators, as JSON files and registry exports write them, compare as plain ones.
    std::string collapsed;
    collapsed.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        collapsed += t[i];
        // Skips the second of two separators: "C:\\App" in a JSON file becomes "c:\app". The bound
        // check keeps a separator at the very end from reading past the text.
        if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\\') ++i;
    }
    t = std::move(collapsed);
    for (const auto& guid : tokens.guids) {
        const std::string lowered = od::text::to_lower(guid);
        // A GUID may stand anywhere, with or without braces around it in the text. An empty one
        // has to be skipped, since a search for an empty string succeeds in any text.
        if (!lowered.empty() && t.find(lowered) != std::string::npos) return true;
    }
    for (const auto& raw : tokens.pathFragments) {
        std::string fragment = od::text::to_lower(raw);
        while (!fragment.empty() && fragment.back() == '\\') fragment.pop_back();
        // Very short fragments would match unrelated text. The length is taken after trailing
        // separators are cut, so a drive root "C:\" shrinks to "c:" and is ignored.
        if (fragment.size() < 4) continue;
        // Found by hand: the fragment on a boundary before it and a separator or end after it.
        for (auto at = t.find(fragment); at != std::string::npos; at = t.find(fragment, at + 1)) {
            // For the fragment "c:\acme\tool", the text "c:\acme\tool\x.dll" matches, while
            // "c:\acme\toolbox" fails because "b" follows. After a failure the search goes on one
            // character later, so an earlier near miss does not hide a real reference.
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
    // Links and folders are not opened, and a file over the limit is given up before it is read.
    // Whatever cannot be examined counts as no reference, which leaves the candidate weak.
    if (!info || info->is_reparse_point() || info->is_directory() || info->size > kContentLimit) return false;
    // One byte more than the limit is requested, so that a file that grew after its size was taken
    // shows up as too large instead of being judged on a part.
    const auto bytes = files.read_head(path, kContentLimit + 1);
    if (!bytes || bytes->size() > kContentLimit) return false;
    if (text_references_identity(od::text::utf8_lossy(*bytes), tokens)) return true;
    // The second attempt reads the same bytes as UTF-16, which needs two bytes for each unit.
    if (bytes->size() % 2 != 0) return false;
    std::u16string units(bytes->size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Little-endian: the bytes 41 00 give 0x0041, "A". The casts to unsigned char stop a byte
        // from 0x80 up from being sign-extended and spoiling the other half.
        units[i] = static_cast<char16_t>(static_cast<unsigned char>((*bytes)[2 * i]) |
                                         (static_cast<unsigned char>((*bytes)[2 * i + 1]) << 8));
    }
    return text_references_identity(od::text::utf16_to_utf8_lossy(units), tokens);
}

// Looks only at the folder's direct entries and does not descend. A folder that cannot be listed
// gives no evidence and so counts as not referring to the program.
bool folder_references_identity(const platform::FileSystem& files, std::string_view path,
                                const LeftoverTokens& tokens) {
    const auto entries = files.list(path);
    if (!entries) return false;
    std::size_t readable = 0;
    for (const auto& entry : *entries) {
        if (!entry.info) continue;
        if (file_references_identity(files, entry.path, tokens)) return true;
        // Subfolders use up the probe limit as well, although file_references_identity turns them
        // down; entries without info do not.
        if (++readable >= kFolderProbeEntries) break;
    }
    return false;
}

// ---- The walk --------------------------------------------------------------------------------

namespace {

bool out_of_budget(const WalkContext& context, const FileScanBudget& budget) {
    if (budget.visited >= kWalkEntryLimit) return true;
    // Whole seconds are compared with "greater than", so with a limit of 10 a walk at 10.9 seconds
    // goes on and one at 11 stops. Relaxed order is enough for the cancel flag, as no other data
    // is read on the strength of it.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(context.clock.now() - budget.started);
    return elapsed.count() > kWalkWholeSeconds || context.cancel.load(std::memory_order_relaxed);
}

std::string file_stem(std::string_view name) {
    // Only the last extension goes: "setup.tar.gz" gives "setup.tar". A name whose only dot comes
    // first, such as ".acme", is kept whole, since cutting there would leave nothing to match.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

}  // namespace

// Appends to candidates and descends depth levels; depth 1 looks only at the entries of root.
// install_location must be in normal_path_form or empty, because it is compared directly with
// paths in that form. Sharing seen and budget between calls keeps items unique and limits the walk
// as a whole.
void collect_leftover_candidates(const WalkContext& context, std::string_view root, unsigned depth,
                                 const LeftoverTokens& tokens, std::string_view install_location,
                                 std::vector<LeftoverItem>& candidates, std::unordered_set<std::string>& seen,
                                 FileScanBudget& budget) {
    // Once the budget has stopped, calls for further roots return at once, so candidates holds
    // what was found up to then.
    if (depth == 0 || budget.stopped) return;
    // Sizes are not needed here: the content test reads a file's own attributes itself.
    auto entries = context.files.list_kinds(root);
    if (!entries) {
        // A location that does not exist is normal and is not counted; other failures are, so that
        // the caller can tell that something was not looked at.
        if (!entries.error().not_found()) ++budget.unreadable;
        return;
    }
    for (const auto& entry : *entries) {
        // Asked before the entry is counted, so exactly kWalkEntryLimit entries can be visited and
        // a cancel takes effect between two entries.
        if (out_of_budget(context, budget)) {
            budget.stopped = true;
            return;
        }
        ++budget.visited;
        // Without info it cannot be known whether the entry is a link, so it is neither reported
        // nor entered.
        if (!entry.info) {
            ++budget.unreadable;
            continue;
        }
        // The listing describes the entry itself: links and junctions, and any other reparse
        // point, are never followed or reported.
        if (entry.info->is_reparse_point()) continue;

        if (!entry.info->is_directory()) {
            // The extension is left out of the comparison, so "Acme.lnk" and "Acme.ini" are both
            // matched by the name "Acme".
            const auto match = match_identity_name(compact_identity_name(file_stem(entry.name)), tokens.nameAliases);
            if (!match) continue;
            // Overlapping roots meet the same file again; asking first spares reading its content twice.
            std::string key = od::text::to_lower(entry.path);
            if (seen.contains(key)) continue;
            // What the removal would refuse is not offered at all.
            if (context.protection.is_protected(entry.path)) continue;
            bool strong = false;
            const bool shortcut = ascii_lower(entry.name).ends_with(".lnk");
            // A shortcut is not opened and stays weak whatever it points to.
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
        // system_root must be lower-case and without a trailing separator, like k, or the prefix
        // would not match.
        if (context.system_root && one_of(kSystemFolderNames, od::text::to_lower(entry.name)) &&
            k.starts_with(*context.system_root + "\\")) {
            continue;
        }
        // Leaves out what lies inside the install folder but not the folder itself, which can
        // still be offered as one item. The separator test keeps "c:\apps\acme2" in the walk when
        // the install location is "c:\apps\acme".
        if (!install_location.empty() && k.size() > install_location.size() && k.starts_with(install_location) &&
            k[install_location.size()] == '\\') {
            continue;
        }
        const auto match = match_identity_name(compact_identity_name(entry.name), tokens.nameAliases);
        // A protected folder is not offered, but what lies in it may be (the temporary folder).
        if (match && !context.protection.is_protected(entry.path)) {
            const bool strong = is_safe_leftover_path(context.protection, entry.path) &&
                                folder_references_identity(context.files, entry.path, tokens);
            // Insertion fails when another root has already reported the folder, so it is listed
            // once, with the strength found first.
            if (seen.insert(k).second) {
                candidates.push_back(LeftoverItem{"folder", entry.path,
                                                  strong ? std::string(kStrongFolderReason) : match->reason,
                                                  strong ? "strong" : "weak", ""});
            }
            // A strong folder is offered as a whole, so its contents need no items of their own. A
            // weak one is searched further, because the better evidence may lie deeper.
            if (strong) continue;
        }
        // Folders seen before are entered again on purpose of depth: below LOCALAPPDATA with depth
        // 4, VirtualStore is searched with 3 levels left, but as a root of its own it gets 4.
        collect_leftover_candidates(context, entry.path, depth - 1, tokens, install_location, candidates, seen, budget);
        if (budget.stopped) return;
    }
}

// The number is how many levels are listed. Some rows lie inside others and reach further:
// ProgramData with depth 3 lists Microsoft, Windows and Start Menu but not what Start Menu holds,
// so its Programs folder has its own row. Items met twice are dropped through the walk's seen set.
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
        if (!value || !drive_path_form(*value)) continue;
        std::string path = root.subfolder.empty() ? *value : winpath::join(*value, root.subfolder);
        bool linked = false;
        // The walk checks the entries it lists but not its own starting folder, so links in the
        // root or above it must be found here. A folder that does not exist is kept; the walk then
        // meets a "not found" error and passes over it quietly.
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
    // A folder that cannot be listed adds nothing and does not end the count, so the total can be
    // lower than the real size.
    if (!entries) return true;
    for (const auto& entry : *entries) {
        // Junctions and symbolic links are left out, which prevents endless loops and counting a
        // target twice. Other reparse points still count, unlike in the leftover walk.
        if (!entry.info || entry.info->is_name_surrogate()) continue;
        if (entry.info->is_directory()) {
            if (!add_folder(files, entry.path, total)) return false;
        } else {
            total += entry.info->size;
            // False passes up through all levels and ends the whole count at once. A total exactly
            // at the limit is still accepted.
            if (total > kFolderSizeLimit) return false;
        }
    }
    return true;
}

}  // namespace

// Returns 0 for an empty, refused or missing path and for a total over the limit, so 0 does not
// prove that a folder is empty. The tests work on a lower-cased copy with backslashes; the disk is
// asked with the path as given.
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
    // "\windows" is also the beginning of "\windowsapps", so without this exception a path such as
    // "C:\Program Files\WindowsApps\Acme" would be refused as a Windows folder.
    const bool windows_apps = lowered.find("windowsapps") != std::string::npos;
    // "\\windows" also covers "\\windows\\".
    if (!windows_apps && (lowered.find("\\windows") != std::string::npos ||
                          lowered.find("\\program files\\common") != std::string::npos)) {
        return 0;
    }
    static constexpr std::array<std::string_view, 6> kApplicationFolders = {
        "windowsapps", "systemapps", "program files", "appdata", "packages", "programdata"};
    // The path must also contain one of the names where applications live; a folder such as
    // "D:\Photos" gives 0 without the disk being asked.
    if (std::none_of(kApplicationFolders.begin(), kApplicationFolders.end(),
                     [&](std::string_view name) { return lowered.find(name) != std::string::npos; })) {
        return 0;
    }
    const auto info = files.info(path);
    if (!info) return 0;
    std::uint64_t total = 0;
    const std::string start(path);
    // Past the limit the partial sum is discarded, so that it cannot be taken for the real size.
    if (!add_folder(files, start, total)) return 0;
    return total;
}

// Decides on the text alone, without asking the disk. One matching rule is enough; a path that
// meets none is logged and refused.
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
    // An unset profile, or one that is not valid UTF-8, switches this rule off and leaves the
    // decision to the fixed lists above.
    if (auto profile = environment.get("USERPROFILE"); profile && od::text::is_valid_utf8(*profile)) {
        std::string p = *profile;
        std::replace(p.begin(), p.end(), '/', '\\');
        if (normal.starts_with(od::text::to_lower(p))) return true;
    }
    log::warn("orvanesuite::commands", "get_folder_size: blocked access to " + std::string(path));
    return false;
}

}  // namespace od::programs
