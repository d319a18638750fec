// The cleanup on Linux: the same steps on a tree of stand-in folders (Windows, Temp, LocalAppData,
// AppData, ProgramData and both Program Files) under the program's local data folder, never on
// the host's own temporary, home or system folders.
//
// Every walk goes through directory descriptors opened with O_NOFOLLOW and looks at entries
// without following them, so a symbolic link is removed as a link and what it points to is
// neither counted nor touched.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "maintenance/system_tools.h"
#include "records/record.h"

namespace od::maintenance {
namespace {

namespace fs = std::filesystem;

// Sole owner of one descriptor, closed on destruction; -1 means none. Declaring the moves removes
// the copies, so no two objects can close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Closes the descriptor held so far before taking the new one. open_parts relies on this to
    // let go of each parent as it steps down; the self check keeps a self-move from closing what
    // it should keep.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Gives the number away without closing it, for when something else has become its owner.
    int release() { return std::exchange(fd_, -1); }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// Opens one name relative to an open folder, and fails for a file or a link. O_NOFOLLOW covers
// only the last part of a path, so name must be a single part; deeper places are reached one level
// at a time.
Fd open_dir_at(int parent, const char* name) {
    return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a folder, without "." and ".."; nothing when the folder cannot be read.
std::optional<std::vector<std::string>> read_names(int dir) {
    std::vector<std::string> names;
    // closedir also closes the descriptor its stream was made from. The stream gets a duplicate,
    // so the caller's dir stays open for the work on the entries.
    int copy = ::dup(dir);
    if (copy < 0) return std::nullopt;
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
        ::close(copy);
        return std::nullopt;
    }
    while (dirent* entry = ::readdir(stream)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

// Treats an unreadable folder as an empty one, which suits lookups and estimates. Walks that
// change a folder use the overload with a Walk, which counts the failure.
std::vector<std::string> names_in(int dir) { return read_names(dir).value_or(std::vector<std::string>{}); }

// Matches without recursion: on a mismatch it returns to the last "*" and lets that star take one
// more character. For "*.log" and "x.log.log" the first ".log" uses up the pattern too early, so
// the star grows until it covers "x.log" and the second ".log" ends both texts.
bool glob_match(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    auto same = [](char a, char b) {
        // tolower is undefined for negative values, which a plain char can hold for bytes above
        // 127; the casts prevent that.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (n < name.size()) {
        // The star is kept out of the literal comparison, so a "*" in a file name cannot use up
        // the pattern's star as an ordinary character.
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], name[n])))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            // Only the last star needs to be retried: whatever an earlier one could take, the
            // later one can take as well.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up here, so it matches only if nothing but stars was left in the pattern.
    return p == pattern.size();
}

bool is_pattern(std::string_view part) { return part.find_first_of("*?") != std::string_view::npos; }

// Empty parts are dropped, so doubled, leading and trailing backslashes do no harm. "Temp\*" gives
// "Temp" and "*"; an empty path gives no parts, which open_parts takes as the folder itself.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        std::size_t cut = path.find('\\');
        if (cut != 0) parts.emplace_back(path.substr(0, cut));
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return parts;
}

// The entry of a folder by a Windows name: exact first, else without regard to ASCII case.
std::optional<std::string> find_name(int dir, const std::string& name) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
    // Windows names ignore case but the file system here may not. If several names differ only in
    // case, the first one in directory order is taken.
    for (auto& candidate : names_in(dir)) {
        if (text::equals_ascii_ignore_case(candidate, name)) return candidate;
    }
    return std::nullopt;
}

// Opens the folder at these parts below dir, each a real folder (a link anywhere stops it).
Fd open_parts(int dir, std::span<const std::string> parts) {
    // Starts from a duplicate, so the caller's descriptor is never closed here. With no parts,
    // that duplicate is the result.
    Fd current(::dup(dir));
    for (const auto& part : parts) {
        if (!current.ok()) return current;
        auto name = find_name(current.get(), part);
        if (!name) return Fd();
        // The child is opened through the old descriptor before the assignment closes it, so only
        // one level is held at a time.
        current = open_dir_at(current.get(), name->c_str());
    }
    return current;
}

struct Stat {
    bool ok = false;
    mode_t mode = 0;
    off_t size = 0;
};

// Describes the entry itself: a link to a folder shows up as a link, so the S_ISDIR tests below
// fail for it and it is never entered. A failed call gives ok = false, for example when the entry
// has just gone.
Stat stat_at(int dir, const char* name) {
    struct stat st{};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return {true, st.st_mode, st.st_size};
}

// Folder levels a walk goes down at most. Each level holds one descriptor and one stack frame, so
// a deeper tree, or a folder that will not open, is left as it is and counted in `unopened`,
// which the cleanup reports, rather than the walk running out of descriptors or stack.
constexpr int kMaxDepth = 64;

// The state of a recursive walk. Callers raise depth before going down and lower it after, so it
// is back at 0 between steps, while unopened keeps adding up over all walks that share the object.
struct Walk {
    int depth = 0;
    std::uint64_t unopened = 0;
};

// The names of a folder a walk changes; one it cannot read is counted, never taken for empty.
std::vector<std::string> names_in(int dir, Walk& walk) {
    auto names = read_names(dir);
    if (!names) {
        ++walk.unopened;
        return {};
    }
    return std::move(*names);
}

// The folder below `dir` for the next level, or nothing (counted when it is there but could not
// be opened or lies too deep).
Fd open_level(int dir, const char* name, Walk& walk) {
    if (walk.depth >= kMaxDepth) {
        ++walk.unopened;
        return Fd();
    }
    Fd sub = open_dir_at(dir, name);
    // errno has to be read right after the open, before another call can change it. ENOENT means
    // the folder vanished since it was listed, so nothing was left behind and it is not counted.
    if (!sub.ok() && errno != ENOENT) ++walk.unopened;
    return sub;
}

// Takes the descriptor over.
std::uint64_t tree_bytes(Fd dir, Walk& walk) {
    std::uint64_t total = 0;
    if (!dir.ok()) return 0;
    DIR* stream = ::fdopendir(dir.get());
    if (!stream) return 0;
    // From here the stream owns the descriptor and closedir will close it. Releasing it before
    // fdopendir succeeded would leak it on failure; keeping it would close it twice.
    dir.release();
    int fd = ::dirfd(stream);
    while (dirent* entry = ::readdir(stream)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        unsigned char type = entry->d_type;
        // Some file systems do not fill in the entry type, so it is looked up. Anything that is
        // neither folder nor regular file is labelled DT_LNK, which the code below ignores.
        if (type == DT_UNKNOWN) {
            Stat st = stat_at(fd, name);
            if (!st.ok) continue;
            type = S_ISDIR(st.mode) ? DT_DIR : S_ISREG(st.mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            ++walk.depth;
            total += tree_bytes(open_level(fd, name, walk), walk);
            --walk.depth;
        } else if (type == DT_REG) {
            // Adds the file's length, not the disk blocks it uses. The type is tested again
            // because the entry may have been replaced since it was listed.
            Stat st = stat_at(fd, name);
            if (st.ok && S_ISREG(st.mode)) total += static_cast<std::uint64_t>(st.size);
        }
    }
    ::closedir(stream);
    return total;
}

// Removes everything below dir (not dir itself), links as links.
void remove_contents(int dir, Walk& walk) {
    // The whole list is taken before the first removal, so deleting entries cannot disturb a
    // directory read that is still going on.
    for (const auto& name : names_in(dir, walk)) {
        Stat st = stat_at(dir, name.c_str());
        if (!st.ok) continue;
        if (S_ISDIR(st.mode)) {
            Fd sub = open_level(dir, name.c_str(), walk);
            // A folder that was not opened is skipped before its own removal; open_level has
            // already counted it where that applies.
            if (!sub.ok()) continue;
            ++walk.depth;
            // Contents go before the folder, because a folder can be removed only when empty. If
            // something inside had to stay, that removal fails and the folder stays too; such
            // failures are not reported, like SilentlyContinue in the scripts.
            remove_contents(sub.get(), walk);
            --walk.depth;
            ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dir, name.c_str(), 0);
        }
    }
}

// Post-order: removes (or counts) every folder below dir that holds nothing once its own empty
// folders are gone. Gives whether dir is left empty.
bool sweep_empty(int dir, bool remove, std::uint64_t& count, Walk& walk) {
    bool empty = true;
    for (const auto& name : names_in(dir, walk)) {
        Stat st = stat_at(dir, name.c_str());
        if (st.ok && S_ISDIR(st.mode)) {
            Fd sub = open_level(dir, name.c_str(), walk);
            ++walk.depth;
            // A folder that could not be opened counts as not empty, so neither it nor its parents
            // are removed.
            bool sub_empty = sub.ok() && sweep_empty(sub.get(), remove, count, walk);
            --walk.depth;
            if (sub_empty && !remove && names_in(sub.get()).empty()) ++count;
            // The parent stays a candidate only if the removal really worked. With a\b\c and no
            // files, c goes, then b is empty and goes, then a. The removal refuses a folder that
            // gained an entry in the meantime.
            if (sub_empty && remove && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) continue;
            empty = false;
        } else {
            // Files, links and entries that could not be looked up all keep the folder.
            empty = false;
        }
    }
    return empty;
}

// Both operations first make sure the tree exists, then open every place afresh from the root.
// Nothing is held open between calls, and the root path is the only state.
class StandInCleanup final : public CleanupBackend {
public:
    explicit StandInCleanup(fs::path root) : root_(std::move(root)) {}

    std::expected<std::string, std::string> size_report() override {
        auto ready = prepare();
        if (!ready) return std::unexpected(ready.error());
        // The keys are the option ids, and each value is finished text, including the number of
        // empty folders. Options without an estimate have no key.
        std::map<std::string, std::string> sizes;
        // Sums whole folder trees; a place that does not exist adds 0, so absent browsers need no
        // special case.
        auto trees = [&](std::initializer_list<std::pair<std::string_view, std::string_view>> places) {
            std::uint64_t total = 0;
            for (auto [var, path] : places) total += folder_bytes(var, path);
            return total;
        };
        // An empty path stands for the base folder itself, here all of Temp.
        sizes["temp"] = format_size_full(trees({{"TEMP", ""}, {"WINDIR", "Temp"}}));
        std::uint64_t browser = trees({{"LOCALAPPDATA", R"(Google\Chrome\User Data\Default\Cache)"},
                                       {"LOCALAPPDATA", R"(Google\Chrome\User Data\Default\Code Cache)"},
                                       {"LOCALAPPDATA", R"(Google\Chrome\User Data\Default\GPUCache)"},
                                       {"LOCALAPPDATA", R"(Microsoft\Edge\User Data\Default\Cache)"},
                                       {"LOCALAPPDATA", R"(Microsoft\Edge\User Data\Default\Code Cache)"},
                                       {"LOCALAPPDATA", R"(BraveSoftware\Brave-Browser\User Data\Default\Cache)"},
                                       {"APPDATA", R"(Opera Software\Opera Stable\Cache)"}});
        // Firefox profile folders have no fixed name, so the cache2 folder of each one is added to
        // the total of the fixed places.
        for_each_profile("APPDATA", R"(Mozilla\Firefox\Profiles)", [&](int profile) {
            Fd cache = open_parts(profile, std::vector<std::string>{"cache2"});
            Walk walk;
            browser += tree_bytes(std::move(cache), walk);
        });
        sizes["browser"] = format_size_full(browser);
        sizes["thumbnails"] =
            format_size_short(direct_files("LOCALAPPDATA", R"(Microsoft\Windows\Explorer)", "thumbcache_*.db"));
        sizes["update_cache"] = format_size_full(trees({{"WINDIR", R"(SoftwareDistribution\Download)"}}));
        sizes["prefetch"] = format_size_full(trees({{"WINDIR", "Prefetch"}}));
        std::uint64_t dumps = trees({{"WINDIR", "Minidump"}, {"LOCALAPPDATA", "CrashDumps"}});
        // The full memory dump is a single file in the Windows folder, so the folder sums cannot
        // include it and it is looked up by name. A folder or link of that name adds nothing.
        if (Fd windows = open_var("WINDIR"); windows.ok()) {
            if (auto name = find_name(windows.get(), "MEMORY.DMP")) {
                Stat st = stat_at(windows.get(), name->c_str());
                if (st.ok && S_ISREG(st.mode)) dumps += static_cast<std::uint64_t>(st.size);
            }
        }
        sizes["crash_dumps"] = format_size_full(dumps);
        sizes["error_reporting"] = format_size_full(
            trees({{"LOCALAPPDATA", R"(Microsoft\Windows\WER)"}, {"PROGRAMDATA", R"(Microsoft\Windows\WER)"}}));
        sizes["log_files"] = format_size_full(trees({{"WINDIR", "Logs"}}) + matching_bytes("WINDIR", "inf", "*.log"));
        sizes["delivery_optimization"] =
            format_size_full(trees({{"WINDIR", R"(SoftwareDistribution\DeliveryOptimization)"}}));
        sizes["directx_cache"] = format_size_full(trees({{"LOCALAPPDATA", "D3DSCache"},
                                                         {"LOCALAPPDATA", R"(NVIDIA\DXCache)"},
                                                         {"LOCALAPPDATA", R"(AMD\DxcCache)"}}));
        sizes["shader_cache"] = format_size_full(trees({{"LOCALAPPDATA", R"(NVIDIA\GLCache)"},
                                                        {"PROGRAMDATA", R"(NVIDIA Corporation\NV_Cache)"},
                                                        {"LOCALAPPDATA", R"(AMD\VkCache)"}}));
        sizes["font_cache"] =
            format_size_full(trees({{"WINDIR", R"(ServiceProfiles\LocalService\AppData\Local\FontCache)"}}));
        sizes["recent_files"] = format_size_short(direct_files("APPDATA", R"(Microsoft\Windows\Recent)", "*"));
        sizes["inettemp"] = format_size_full(trees({{"LOCALAPPDATA", R"(Microsoft\Windows\INetCache)"}}));
        sizes["steam_cache"] = format_size_full(trees(
            {{"ProgramFiles(x86)", R"(Steam\appcache\httpcache)"}, {"PROGRAMFILES", R"(Steam\appcache\httpcache)"}}));
        std::uint64_t empty = 0;
        // The same two places that the cleaning sweeps, but with remove set to false, so the tree
        // is left unchanged.
        for (auto [var, path] : {std::pair<std::string_view, std::string_view>{"TEMP", ""}, {"WINDIR", "Temp"}}) {
            Fd folder = open_place(var, path);
            Walk walk;
            if (folder.ok()) sweep_empty(folder.get(), false, empty, walk);
        }
        sizes["empty_folders"] = std::to_string(empty);
        return json::to_json(sizes);
    }

    std::expected<Outcome, std::string> clean(std::span<const CleanupStep* const> steps) override {
        auto ready = prepare();
        if (!ready) return std::unexpected(ready.error());
        std::string warnings;
        // One Walk for the whole run, so the closing warning gives the total of all steps.
        Walk walk;
        for (const CleanupStep* step : steps) {
            // Most steps have no second part. Its default has the action unavailable and an empty
            // text, so it gives no warning here and carry_out does nothing with it.
            for (const StandInStep* part : {&step->first, &step->second}) {
                if (!part->unavailable.empty()) {
                    warnings += std::string(part->unavailable) + " is not available on this system\n";
                    continue;
                }
                carry_out(*part, walk);
            }
        }
        if (walk.unopened != 0) {
            warnings += std::to_string(walk.unopened) + (walk.unopened == 1 ? " folder was" : " folders were") +
                        " too deep or could not be opened and kept everything in it\n";
        }
        // A warning alone makes the exit code 1, though the other steps were carried out. "temp"
        // with "dns_cache" cleans both Temp folders and returns 1 with the line "Flushing the DNS
        // cache is not available on this system".
        return Outcome{warnings.empty() ? 0 : 1, warnings};
    }

private:
    // Runs before every report and cleaning, so a tree deleted between calls is made again.
    // Folders that already exist are no error; the first one that cannot be made ends the call.
    // Every name in the list must be known to stand_in_folder.
    std::expected<void, std::string> prepare() {
        std::error_code error;
        for (std::string_view var :
             {"TEMP", "WINDIR", "LOCALAPPDATA", "APPDATA", "PROGRAMDATA", "PROGRAMFILES", "ProgramFiles(x86)"}) {
            fs::create_directories(root_ / std::string(stand_in_folder(var)), error);
            if (error) return std::unexpected("The stand-in folders could not be made: " + error.message());
        }
        return {};
    }

    Fd open_var(std::string_view var) const {
        fs::path folder = root_ / std::string(stand_in_folder(var));
        return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }

    // The base descriptor closes on return; the result is a descriptor of its own, so it stays
    // valid.
    Fd open_place(std::string_view var, std::string_view path) const {
        Fd base = open_var(var);
        if (!base.ok()) return base;
        return open_parts(base.get(), split_path(path));
    }

    // The Walk is dropped afterwards: a folder that is too deep or will not open only lowers the
    // estimate, without a warning.
    std::uint64_t folder_bytes(std::string_view var, std::string_view path) const {
        Walk walk;
        return tree_bytes(open_place(var, path), walk);
    }

    // Files matching the pattern directly in the folder, hidden ones left out (no -Force there).
    std::uint64_t direct_files(std::string_view var, std::string_view path, std::string_view pattern) const {
        Fd folder = open_place(var, path);
        if (!folder.ok()) return 0;
        std::uint64_t total = 0;
        for (const auto& name : names_in(folder.get())) {
            if (name.starts_with('.') || !glob_match(pattern, name)) continue;
            Stat st = stat_at(folder.get(), name.c_str());
            if (st.ok && S_ISREG(st.mode)) total += static_cast<std::uint64_t>(st.size);
        }
        return total;
    }

    // Everything matching the pattern in the folder: files and whole matching folders.
    std::uint64_t matching_bytes(std::string_view var, std::string_view path, std::string_view pattern) const {
        Fd folder = open_place(var, path);
        if (!folder.ok()) return 0;
        std::uint64_t total = 0;
        for (const auto& name : names_in(folder.get())) {
            if (!glob_match(pattern, name)) continue;
            Stat st = stat_at(folder.get(), name.c_str());
            if (!st.ok) continue;
            if (S_ISREG(st.mode)) total += static_cast<std::uint64_t>(st.size);
            if (S_ISDIR(st.mode)) {
                // Each matching folder starts its own walk at depth 0.
                Walk walk;
                total += tree_bytes(open_dir_at(folder.get(), name.c_str()), walk);
            }
        }
        return total;
    }

    // Calls each with the descriptor of every folder directly below base. The descriptor is closed
    // after the call, so the callback must not keep or close it. Files and links do not open as
    // folders and are skipped.
    template <class F>
    void for_each_profile(std::string_view var, std::string_view base, F&& each) const {
        Fd profiles = open_place(var, base);
        if (!profiles.ok()) return;
        for (const auto& name : names_in(profiles.get())) {
            Fd profile = open_dir_at(profiles.get(), name.c_str());
            if (profile.ok()) each(profile.get());
        }
    }

    // Remove-Item of "<folder>\<pattern>": matching entries go; folders only with -Recurse or
    // when they are empty.
    static void remove_matching(int folder, std::string_view pattern, bool recurse, Walk& walk) {
        for (const auto& name : names_in(folder, walk)) {
            if (!glob_match(pattern, name)) continue;
            Stat st = stat_at(folder, name.c_str());
            if (!st.ok) continue;
            if (S_ISDIR(st.mode)) {
                // Without recurse the contents are left alone and the removal that follows
                // succeeds only on an empty folder: a Prefetch subfolder with files in it stays.
                if (recurse) {
                    Fd sub = open_level(folder, name.c_str(), walk);
                    if (!sub.ok()) continue;
                    ++walk.depth;
                    remove_contents(sub.get(), walk);
                    --walk.depth;
                }
                ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
            } else {
                ::unlinkat(folder, name.c_str(), 0);
            }
        }
    }

    // Splits off the last part as what to remove and opens the rest as the folder: "Temp\*" means
    // everything in Temp. A missing folder simply means nothing to do.
    static void remove_below(int base, std::string_view path, bool recurse, Walk& walk) {
        auto parts = split_path(path);
        // An empty path names nothing, so nothing is removed; it must not come to mean the base
        // folder.
        if (parts.empty()) return;
        std::string last = parts.back();
        parts.pop_back();
        Fd folder = open_parts(base, parts);
        if (!folder.ok()) return;
        if (is_pattern(last)) {
            remove_matching(folder.get(), last, recurse, walk);
            return;
        }
        auto name = find_name(folder.get(), last);
        if (!name) return;
        remove_matching(folder.get(), *name, recurse, walk);
    }

    void carry_out(const StandInStep& step, Walk& walk) const {
        switch (step.action) {
            // Both actions share this branch because remove_below tells a pattern from a plain
            // name by itself.
            case StepAction::remove:
            case StepAction::remove_file: {
                Fd base = open_var(step.var);
                if (base.ok()) remove_below(base.get(), step.path, step.recurse, walk);
                break;
            }
            case StepAction::profile_caches:
                for_each_profile(step.var, step.base,
                                 [&](int profile) { remove_below(profile, step.path, step.recurse, walk); });
                break;
            case StepAction::empty_folders:
                // This step has no var or path of its own; the two places are fixed here and have
                // to agree with its script and with the count in the size report.
                for (auto [var, path] :
                     {std::pair<std::string_view, std::string_view>{"TEMP", ""}, {"WINDIR", "Temp"}}) {
                    Fd folder = open_place(var, path);
                    std::uint64_t unused = 0;
                    if (folder.ok()) sweep_empty(folder.get(), true, unused, walk);
                }
                break;
            case StepAction::unavailable: break;
        }
    }

    fs::path root_;
};

}  // namespace

// Touches no files yet; the tree is made on the first report or cleaning.
std::unique_ptr<CleanupBackend> make_stand_in_cleanup(std::filesystem::path root) {
    return std::make_unique<StandInCleanup>(std::move(root));
}

// A folder that is missing, or is itself a link, does not open, and tree_bytes gives 0 for it.
// What the walk could not open is left out of the sum.
std::uint64_t stand_in_tree_size(const std::filesystem::path& folder) {
    Walk walk;
    return tree_bytes(Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), walk);
}

}  // namespace od::maintenance
