/*
 * Turns abstract folder choices into paths, words the refusals for unacceptable files, makes and
 * recognises temporary names, and takes Windows path text apart. The winpath functions work on
 * text alone and never ask the file system, so links stay unresolved. Their centre is split_root,
 * which cuts a path into root, remainder and an absolute flag; split_components then cuts the
 * remainder, and assemble puts a path together again. Name checks build on that: is_plain_name
 * judges one component, while plain_components and plain_full_path apply it along a path. The
 * state kept between calls is the counter in unique_temp_name, whose output format
 * is_temp_sibling_name has to match.
 */
#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace od::platform {

std::string_view known_folder_name(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::documents: return "Documents";
        case KnownFolder::desktop: return "Desktop";
        case KnownFolder::roaming_app_data: return "RoamingAppData";
        case KnownFolder::local_app_data: return "LocalAppData";
        case KnownFolder::program_data: return "ProgramData";
        case KnownFolder::temp: return "Temp";
        case KnownFolder::program_files: return "ProgramFiles";
        case KnownFolder::startup: return "Startup";
    }
    // Reached only by a value outside the enumerators, since each enumerator returns above.
    return "?";
}

namespace {

// Appends `name` to a known folder and passes a failed lookup on unchanged. Going through
// std::u8string makes std::filesystem read the bytes as UTF-8 rather than in the narrow encoding
// of the system. Nothing is created on disk.
std::expected<std::filesystem::path, OsError> below(const Folders& folders, KnownFolder folder, std::string_view name) {
    auto base = folders.known(folder);
    if (!base) return std::unexpected(base.error());
    return *base / std::filesystem::path(std::u8string(name.begin(), name.end()));
}

}  // namespace

std::expected<std::filesystem::path, OsError> app_data_dir(const Folders& folders) {
    return below(folders, KnownFolder::roaming_app_data, kAppIdentifier);
}

std::expected<std::filesystem::path, OsError> local_data_dir(const Folders& folders) {
    return below(folders, KnownFolder::local_app_data, kDataFolderName);
}

std::expected<std::filesystem::path, OsError> program_data_dir(const Folders& folders) {
    return below(folders, KnownFolder::program_data, kDataFolderName);
}

std::expected<std::filesystem::path, OsError> local_backup_root(const Folders& folders) {
    auto dir = program_data_dir(folders);
    if (!dir) return dir;
    return *dir / std::string(kLocalBackupFolderName);
}

// ---- The rules' refusals --------------------------------------------------------------------

OsError not_plain_file_error(std::string_view path) {
    return OsError{kErrorBadFileType, std::string(path) + " is not a plain file (a link, folder, pipe or device)"};
}

// States the cap in the largest unit that divides it exactly, so the message never rounds:
// 16777216 becomes "16 MiB", 65536 becomes "64 KiB", and 1536 stays "1536 bytes".
OsError file_too_large_error(std::string_view path, std::size_t cap) {
    std::string size;
    if (cap >= (1u << 20) && cap % (1u << 20) == 0) {
        size = std::to_string(cap >> 20) + " MiB";
    } else if (cap >= 1024 && cap % 1024 == 0) {
        size = std::to_string(cap >> 10) + " KiB";
    } else {
        size = std::to_string(cap) + " bytes";
    }
    return OsError{kErrorFileTooLarge,
                   std::string(path) + " is larger than " + size + ", more than this file can hold"};
}

OsError linked_path_error(std::string_view path) {
    return OsError{kErrorAccessDenied,
                   std::string(path) + " is a link or junction; the program does not follow links there"};
}

OsError hard_linked_error(std::string_view path) {
    return OsError{kErrorAccessDenied, std::string(path) +
                                           " has other names (hard links); the program does not write a file that is "
                                           "also elsewhere"};
}

// Walks upward through the path text, nearest folder first. For the file /a/b/c/f and `below` /a
// the result is /a/b/c, then /a/b.
std::vector<std::filesystem::path> folders_to_check(const std::filesystem::path& file,
                                                    const std::filesystem::path& below) {
    std::vector<std::filesystem::path> folders;
    std::filesystem::path folder = file.parent_path();
    // A bare file name has an empty parent, which stands for the current folder.
    if (folder.empty()) folder = ".";
    const std::filesystem::path stop = below.lexically_normal();
    // Only a `below` that really lies above the file bounds the walk.
    const auto relative = folder.lexically_normal().lexically_relative(stop);
    // An empty relative path means the two cannot be related, for instance one absolute and one
    // not; a leading ".." means `below` is not above the folder. The emptiness test must come
    // first, because begin() of an empty path cannot be dereferenced.
    const bool bounded = !below.empty() && !relative.empty() && *relative.begin() != "..";
    // Pushed before the bounded test, so the result holds at least the file's own folder.
    folders.push_back(folder);
    if (!bounded) return folders;
    // The walk ends at `stop`, when a relative path runs out of parents, or at a root, which is
    // its own parent. Only the comparison uses the normalised form; folders are returned as the
    // caller spelled them.
    for (auto up = folder.parent_path(); !up.empty() && up.lexically_normal() != stop && up != up.parent_path();
         up = up.parent_path()) {
        folders.push_back(up);
    }
    return folders;
}

// ---- Temporary file names --------------------------------------------------------------------

std::string unique_temp_name(std::string_view stem, std::string_view extension) {
    static std::atomic<std::uint64_t> counter{0};
    // Relaxed order is enough: fetch_add alone gives each call its own number, and no other data
    // is published through the counter.
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
#ifdef _WIN32
    const std::uint64_t pid = GetCurrentProcessId();
#else
    const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
#endif
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which the cast would wrap to a huge number;
    // 0 is used instead.
    const std::uint64_t stamp = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;

    // The order and the "_" joints are a contract with is_temp_sibling_name, which expects exactly
    // three digit runs after the stem. Change both together, or leftovers will no longer be
    // recognised.
    std::string name(stem);
    name += '_';
    name += std::to_string(pid);
    name += '_';
    name += std::to_string(stamp);
    name += '_';
    name += std::to_string(n);
    name += '.';
    name += extension;
    return name;
}

// Checks the fixed parts from outside inwards, then counts digit runs. For the target "a.txt",
// `head` is 7, the length of ".a.txt_"; ".a.txt_41_1700_0.tmp" leaves "41_1700_0", three runs, and
// passes.
bool is_temp_sibling_name(std::string_view name, std::string_view target_name) {
    const std::size_t head = 1 + target_name.size() + 1;
    // The length test comes first because it makes the indexing here and the four-byte suffix cut
    // below valid.
    if (name.size() < head + 4 || name.front() != '.' || name[head - 1] != '_') return false;
    if (!winpath::equal_ignore_case(name.substr(1, target_name.size()), target_name)) return false;
    std::string_view rest = name.substr(head);
    if (!winpath::equal_ignore_case(rest.substr(rest.size() - 4), ".tmp")) return false;
    rest.remove_suffix(4);
    // Process id, time and counter: three runs of digits joined by "_".
    int runs = 0;
    while (!rest.empty()) {
        // With no "_" left, find gives npos and min turns it into the end of the text, so the last
        // run needs no special case.
        const std::size_t end = std::min(rest.find('_'), rest.size());
        // An empty run is refused, as in "1__2". Twenty digits is the length of the largest 64-bit
        // unsigned number, 18446744073709551615.
        if (end == 0 || end > 20) return false;
        for (const char c : rest.substr(0, end)) {
            if (c < '0' || c > '9') return false;
        }
        ++runs;
        rest.remove_prefix(end);
        if (rest.empty()) break;
        rest.remove_prefix(1);
        // Text that stops right after a "_" has no final run, so "1_2_3_" is refused.
        if (rest.empty()) return false;
    }
    return runs == 3;
}

std::filesystem::path unique_temp_path(const std::filesystem::path& folder, std::string_view stem,
                                       std::string_view extension) {
    const std::string name = unique_temp_name(stem, extension);
    return folder / std::filesystem::path(std::u8string(name.begin(), name.end()));
}

std::filesystem::path unique_temp_path(std::string_view stem, std::string_view extension) {
    auto folders = default_folders();
    auto temp = folders->known(KnownFolder::temp);
    // Without a temporary folder the empty path leaves just the name, which is relative to the
    // current folder.
    return unique_temp_path(temp ? *temp : std::filesystem::path(), stem, extension);
}

// ---- Windows path text -----------------------------------------------------------------------

namespace winpath {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Position just past the next separator run's first separator, or npos.
std::size_t component_end(std::string_view text, std::size_t from) {
    // The result is the index of the next separator itself, or text.size() when none follows;
    // callers add 1 to step over it. A start beyond the end comes back unchanged.
    std::size_t i = from;
    while (i < text.size() && !is_sep(text[i])) ++i;
    return i;
}

// `root` is an owned copy with its separators turned into '\', but `rest` is a view into the
// caller's text and must not outlive it. `absolute` stays false for the roots "C:" and "\", which
// depend on a current folder or drive.
struct Split {
    std::string root;
    std::string_view rest;
    bool absolute = false;
};

std::string with_backslashes(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

// Tries the longest forms first: the device prefixes, then a share, a drive, a single leading
// separator, and last a relative path. "C:/a/b" gives root "C:\" and rest "a/b"; "C:x" gives root
// "C:" and rest "x", not absolute.
Split split_root(std::string_view path) {
    Split s;
    const std::size_t n = path.size();
    if (n >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        // "\\?\..." and "\\.\..." prefixes, then the UNC form "\\server\share\".
        if (n >= 4 && (path[2] == '?' || path[2] == '.') && is_sep(path[3])) {
            std::string_view after = path.substr(4);
            std::size_t take = 0;
            // A drive only when its separator or the end follows: "\\?\C:x" is the device "C:x",
            // not the drive with its first letter of "x" dropped.
            if (after.size() >= 2 && is_ascii_letter(after[0]) && after[1] == ':' &&
                (after.size() == 2 || is_sep(after[2]))) {
                take = 2;
            } else if (after.size() >= 3 && winpath::equal_ignore_case(after.substr(0, 3), "UNC") &&
                       (after.size() == 3 || is_sep(after[3]))) {
                // Index 4 lies past "UNC" and its separator. In "\\?\UNC\srv\share\x" the server
                // ends at 7 and the share at 13 within `after`, so the root is
                // "\\?\UNC\srv\share\" and the rest is "x". For a bare "UNC" the start is beyond
                // the end, and substr below clamps the length.
                std::size_t server_end = component_end(after, 4);
                take = server_end < after.size() ? component_end(after, server_end + 1) : server_end;
            } else {
                // For other device names the first component belongs to the root: "\\.\pipe\x"
                // gives "\\.\pipe\" and "x".
                take = component_end(after, 0);
            }
            // The closing '\' is added whether or not the path had one, so the root alone cannot
            // tell "\\?\C:" from "\\?\C:\". plain_full_path looks at the original text for that
            // reason.
            s.root = with_backslashes(path.substr(0, 4 + take)) + "\\";
            std::size_t next = 4 + take;
            s.rest = next < n ? path.substr(next + 1) : std::string_view();
            s.absolute = true;
            return s;
        }
        std::size_t server_end = component_end(path, 2);
        std::size_t share_end = server_end < n ? component_end(path, server_end + 1) : server_end;
        s.root = with_backslashes(path.substr(0, share_end)) + "\\";
        s.rest = share_end < n ? path.substr(share_end + 1) : std::string_view();
        s.absolute = true;
        return s;
    }
    if (n >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
        if (n >= 3 && is_sep(path[2])) {
            s.root = std::string(path.substr(0, 2)) + "\\";
            s.rest = path.substr(3);
            s.absolute = true;
        } else {
            s.root = std::string(path.substr(0, 2));
            s.rest = path.substr(2);
        }
        return s;
    }
    if (n >= 1 && is_sep(path[0])) {
        s.root.push_back('\\');
        s.rest = path.substr(1);
        return s;
    }
    s.rest = path;
    return s;
}

std::vector<std::string> split_components(std::string_view rest) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < rest.size()) {
        std::size_t end = component_end(rest, i);
        if (end > i) parts.emplace_back(rest.substr(i, end - i));
        i = end + 1;
    }
    return parts;
}

// Joins the first `count` parts, which must not exceed parts.size(). No separator goes between
// root and first part: roots carry their own where they need one, and "C:" plus "x" has to stay
// "C:x".
std::string assemble(const std::string& root, const std::vector<std::string>& parts, std::size_t count) {
    std::string out = root;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '\\';
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string root(std::string_view path) { return split_root(path).root; }

std::string drive_root(std::string_view path) {
    std::string r = split_root(path).root;
    std::string_view v = r;
    if (v.starts_with("\\\\?\\") || v.starts_with("\\\\.\\")) v.remove_prefix(4);
    // The third character must be a separator or absent, so the device "\\?\C:x" yields no drive.
    // A drive-relative "c:x" still yields "C:\".
    if (v.size() >= 2 && is_ascii_letter(v[0]) && v[1] == ':' && (v.size() == 2 || v[2] == '\\')) {
        char letter = v[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        return std::string{letter, ':', '\\'};
    }
    return "";
}

bool is_absolute(std::string_view path) { return split_root(path).absolute; }

// The rest views `path`, not the temporary Split, so it stays valid while it is being cut.
std::vector<std::string> components(std::string_view path) { return split_components(split_root(path).rest); }

std::string file_name(std::string_view path) {
    auto parts = components(path);
    return parts.empty() ? std::string() : parts.back();
}

std::optional<std::string> parent(std::string_view path) {
    Split s = split_root(path);
    auto parts = split_components(s.rest);
    if (parts.empty()) return std::nullopt;
    // A single component has a parent only when a root remains: "C:\a" gives "C:\" and "C:x" gives
    // "C:", while "a" gives nothing.
    if (s.root.empty() && parts.size() == 1) return std::nullopt;
    return assemble(s.root, parts, parts.size() - 1);
}

std::string join(std::string_view base, std::string_view rest) {
    if (!split_root(rest).root.empty()) return with_backslashes(rest);
    std::string out = with_backslashes(base);
    // Returned before a separator could be added, since "\x" would be rooted where "x" is
    // relative.
    if (out.empty()) return with_backslashes(rest);
    if (rest.empty()) return out;
    // A separator after a bare "C:" would turn the drive-relative "C:x" into the absolute "C:\x".
    const bool drive_relative = out.size() == 2 && out[1] == ':' && is_ascii_letter(out[0]);
    if (out.back() != '\\' && !drive_relative) out += '\\';
    out += with_backslashes(rest);
    return out;
}

// Uses `kept` as a stack that ".." pops. "C:\a\..\..\b" pushes and pops "a", drops the second ".."
// at the root and gives "C:\b"; the relative "a\..\..\b" keeps it and gives "..\b".
std::string normalize(std::string_view path) {
    Split s = split_root(path);
    std::vector<std::string> kept;
    for (std::string& part : split_components(s.rest)) {
        if (part == ".") continue;
        if (part == "..") {
            // A kept ".." already leads out of the starting folder, so a further one must pile up
            // rather than cancel it.
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
                continue;
            }
            if (!s.root.empty()) continue;  // nothing above a root
        }
        kept.push_back(std::move(part));
    }
    return assemble(s.root, kept, kept.size());
}

std::string fold_case(std::string_view text) {
    // Full lower-casing makes every letter compare without regard to case; ASCII then goes to
    // upper case because Windows orders names by their upper-case form ("KEY_B" after "KEYA").
    std::string folded = od::text::to_lower(text);
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return folded;
}

bool equal_ignore_case(std::string_view a, std::string_view b) {
    // Identical bytes fold identically, so this shortcut only saves building two folded copies.
    if (a == b) return true;
    return fold_case(a) == fold_case(b);
}

bool is_device_name(std::string_view name) {
    // Windows ends the name at the first dot and drops the blanks before it.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper;
    for (char c : base) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (upper == device) return true;
    }
    // Passing this test also guarantees three bytes for the substr below. A bare "COM" leaves no
    // digit and is no device, nor are "COM0" and "COM10".
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    const std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
    // The superscript digits one, two and three in UTF-8.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.back() == '.' || name.back() == ' ') return false;
    for (char c : name) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be taken for
        // control characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*' || is_sep(c)) {
            return false;
        }
    }
    return !is_device_name(name);
}

bool plain_components(std::string_view path) {
    if (path.empty() || !split_root(path).root.empty()) return false;
    // Split by hand: components() drops empty ones, and a doubled separator is refused here.
    std::size_t i = 0;
    for (;;) {
        const std::size_t end = component_end(path, i);
        // A trailing separator leaves an empty last piece, so "a\" is refused just like "a\\b".
        if (!is_plain_name(path.substr(i, end - i))) return false;
        if (end == path.size()) return true;
        i = end + 1;
    }
}

bool plain_full_path(std::string_view path) {
    const Split s = split_root(path);
    if (!s.absolute) return false;
    const std::string_view root = s.root;
    // After exactly "\\?\" Windows hands the rest to the file system unchanged: a "/" is part of
    // a name there and "\\" an empty name, so neither reads as the separator the checks assume.
    if (path.starts_with("\\\\?\\") &&
        (path.find('/') != std::string_view::npos || path.find("\\\\", 4) != std::string_view::npos)) {
        return false;
    }
    if (root.starts_with("\\\\?\\") || root.starts_with("\\\\.\\")) {
        // Of the device namespace only a drive's root folder: "\\?\C:" without its separator
        // opens the volume itself.
        if (drive_root(path).empty() || path.size() < 7 || !is_sep(path[6])) return false;
    } else if (drive_root(path).empty()) {
        // The root "\\srv\share\" splits into exactly two names; a server without a share gives
        // one and is refused.
        const auto share = split_components(root);
        if (share.size() != 2 || !is_plain_name(share[0]) || !is_plain_name(share[1])) return false;
    }
    const auto parts = split_components(s.rest);
    // No components at all also passes, which lets a bare root such as "C:\" through. Empty
    // components were dropped by the split, so "C:\a\\b" is accepted here, unlike in
    // plain_components.
    return std::all_of(parts.begin(), parts.end(), [](const std::string& part) { return is_plain_name(part); });
}

// Compares text only: "C:\a" and "\\?\C:\a" have different roots and count as different paths.
bool same_path(std::string_view a, std::string_view b) { return equal_ignore_case(normalize(a), normalize(b)); }

bool is_within(std::string_view path, std::string_view folder) {
    Split p = split_root(path);
    Split f = split_root(folder);
    // Relative and drive-relative paths depend on a current folder, so the answer for them is
    // false.
    if (!p.absolute || !f.absolute) return false;
    if (!equal_ignore_case(p.root, f.root)) return false;
    // Normalising first keeps ".." from faking a match: "C:\d\..\x" becomes "C:\x", which is not
    // inside "C:\d".
    auto pp = components(normalize(path));
    auto fp = components(normalize(folder));
    // Besides deciding the answer, this keeps pp[i] in range below. A folder that is just a root
    // has no components and so contains every path with that root.
    if (fp.size() > pp.size()) return false;
    for (std::size_t i = 0; i < fp.size(); ++i) {
        if (!equal_ignore_case(pp[i], fp[i])) return false;
    }
    return true;
}

}  // namespace winpath

}  // namespace od::platform
