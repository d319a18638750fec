/*
 * Exercises the platform file layer on Linux: Windows path text, known folders, atomic writes,
 * temporary names, the trash and private folders. The path tests are pure string tables that touch
 * no disk, while the others mostly build real files inside a TempDir, call one operation, then
 * check both the returned error code and what is left on disk. The process environment is the one
 * state shared between tests, so those that change it go through ScopedEnv, which must outlive the
 * calls that read the variables. Where order matters, as in create, append, seal and read, or
 * plant and then write, the test performs the steps in that order and also probes some wrong
 * orders.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/fake/files_fake.h"
#include "platform/linux/files_linux.h"
#include "platform/private_dir.h"

#include "file_fixture.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;
using file_fixture::read_file;
using file_fixture::TempDir;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    // The old value is copied into a std::string before setenv or unsetenv runs, because the
    // pointer from getenv may stop being valid once the environment changes. A null pointer is
    // stored as nullopt, so a variable that was unset is told apart from one that was empty.
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Undoes the changes last to first, which matters when one name is set twice. If TMPDIR was
    // /x, then was unset, then set to /var/tmp/mine, the saved values are /x and nullopt; going
    // backwards unsets it and then sets /x, whereas going forwards would leave it unset.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    // One entry for each call of set, not for each name, so repeated names are kept as separate
    // steps.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Replaces an existing file and follows a symbolic link, as an ordinary program would. Tests use
// it to prepare files and to play the other program that plants or swaps one.
void write_plain(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// ---- Windows path text -----------------------------------------------------------------------------

TEST(WinPathTest, SplitsPathsIntoRootAndComponents) {
    // An empty drive_root means the path names no drive letter, as for network shares and for
    // paths that start with a lone backslash.
    struct Case {
        const char* path;
        const char* root;
        const char* drive_root;
        bool absolute;
        std::vector<std::string> components;
    };
    // The root keeps the letter as written while the drive root is upper case, so "c:/Users" gives
    // "c:\" and "C:\". "C:" without a separator is relative to the drive's current folder and
    // therefore not absolute, yet its drive root is still "C:\". After the "\\?\" prefix that
    // relative form does not exist: "\\?\C:x\y" takes "C:x" whole into the root, names no drive
    // and leaves only "y" as a component.
    const Case cases[] = {
        {"C:\\Users\\Ana\\file.txt", "C:\\", "C:\\", true, {"Users", "Ana", "file.txt"}},
        {"c:/Users//Ana/", "c:\\", "C:\\", true, {"Users", "Ana"}},
        {"C:", "C:", "C:\\", false, {}},
        {"C:relative\\x", "C:", "C:\\", false, {"relative", "x"}},
        {"\\rooted\\x", "\\", "", false, {"rooted", "x"}},
        {"relative\\x", "", "", false, {"relative", "x"}},
        {"\\\\server\\share\\dir\\f", "\\\\server\\share\\", "", true, {"dir", "f"}},
        {"//server/share", "\\\\server\\share\\", "", true, {}},
        {"\\\\?\\C:\\long\\path", "\\\\?\\C:\\", "C:\\", true, {"long", "path"}},
        {"\\\\?\\C:x\\y", "\\\\?\\C:x\\", "", true, {"y"}},
        {"\\\\?\\UNC\\server\\share\\f", "\\\\?\\UNC\\server\\share\\", "", true, {"f"}},
        {"", "", "", false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(winpath::root(c.path), c.root) << c.path;
        EXPECT_EQ(winpath::drive_root(c.path), c.drive_root) << c.path;
        EXPECT_EQ(winpath::is_absolute(c.path), c.absolute) << c.path;
        EXPECT_EQ(winpath::components(c.path), c.components) << c.path;
    }
}

TEST(WinPathTest, ParentAndFileName) {
    struct Case {
        const char* path;
        // Holds nullopt where nothing is left to go up to: a bare root such as "C:\" and a single
        // relative name such as "a".
        std::optional<std::string> parent;
        const char* file_name;
    };
    // Going up from "C:\a" yields "C:\" with its backslash, since "C:" alone would mean something
    // else. A trailing separator does not count as an empty last name, so "C:\a\" behaves like
    // "C:\a".
    const Case cases[] = {
        {"C:\\a\\b.txt", "C:\\a", "b.txt"},
        {"C:\\a", "C:\\", "a"},
        {"C:\\a\\", "C:\\", "a"},
        {"C:\\", std::nullopt, ""},
        {"a\\b", "a", "b"},
        {"a", std::nullopt, "a"},
        {"\\\\server\\share\\x", "\\\\server\\share\\", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(winpath::parent(c.path), c.parent) << c.path;
        EXPECT_EQ(winpath::file_name(c.path), c.file_name) << c.path;
    }
}

TEST(WinPathTest, JoinAndNormalize) {
    EXPECT_EQ(winpath::join("C:\\ProgramData", "OrvaneZuzud"), "C:\\ProgramData\\OrvaneZuzud");
    EXPECT_EQ(winpath::join("C:\\ProgramData\\", "OrvaneZuzud/x"), "C:\\ProgramData\\OrvaneZuzud\\x");
    // A second part with its own root replaces the first part entirely, so callers can't rely on
    // the result staying under the first folder.
    EXPECT_EQ(winpath::join("C:\\ProgramData", "\\Windows"), "\\Windows");
    EXPECT_EQ(winpath::join("C:\\", "x"), "C:\\x");
    // No separator is put after a bare "C:". Adding one would turn a path relative to the drive's
    // current folder into an absolute one.
    EXPECT_EQ(winpath::join("C:", "x"), "C:x");
    EXPECT_EQ(winpath::join("C:\\a", "D:\\b"), "D:\\b");
    EXPECT_EQ(winpath::join("", "x"), "x");
    EXPECT_EQ(winpath::join("C:\\a", ""), "C:\\a");

    EXPECT_EQ(winpath::normalize("C:/a/./b/../c/"), "C:\\a\\c");
    // Steps above the root are dropped, since an absolute path has nowhere higher to go.
    EXPECT_EQ(winpath::normalize("C:\\..\\..\\Windows"), "C:\\Windows");
    // In a relative path the surplus steps have to stay. The first ".." is kept, "a" is cancelled
    // by the second, and the third finds nothing left to cancel, which gives "..\..\b".
    EXPECT_EQ(winpath::normalize("..\\a\\..\\..\\b"), "..\\..\\b");
    // Server and share together form the root, so ".." can't climb out of the share.
    EXPECT_EQ(winpath::normalize("\\\\srv\\share\\..\\x"), "\\\\srv\\share\\x");
}

TEST(WinPathTest, ComparesWithoutRegardToCase) {
    EXPECT_TRUE(winpath::equal_ignore_case("Program Files", "PROGRAM FILES"));
    EXPECT_FALSE(winpath::equal_ignore_case("Program Files", "Program Files (x86)"));
    EXPECT_TRUE(winpath::same_path("C:\\Users\\Ana\\", "c:/users/ana"));
    // Both sides are normalized before the comparison: "C:\a\..\b" becomes "C:\b", which equals
    // "C:\B" apart from case.
    EXPECT_TRUE(winpath::same_path("C:\\a\\..\\b", "C:\\B"));
    EXPECT_FALSE(winpath::same_path("C:\\a", "D:\\a"));
}

TEST(WinPathTest, IsWithinComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool within;
    };
    // A folder counts as within itself. "OrvaneZuzud2" begins with the folder's text but is a
    // different component, so a plain prefix test would wrongly accept it. The ".." steps are
    // resolved first, which turns the fourth path into "C:\Windows", outside the folder.
    const Case cases[] = {
        {"C:\\ProgramData\\OrvaneZuzud\\leftover-backups\\1", "c:\\programdata\\orvanezuzud", true},
        {"C:\\ProgramData\\OrvaneZuzud", "C:\\ProgramData\\OrvaneZuzud\\", true},
        {"C:\\ProgramData\\OrvaneZuzud2\\x", "C:\\ProgramData\\OrvaneZuzud", false},
        {"C:\\ProgramData\\OrvaneZuzud\\..\\..\\Windows", "C:\\ProgramData\\OrvaneZuzud", false},
        {"D:\\ProgramData\\OrvaneZuzud\\x", "C:\\ProgramData\\OrvaneZuzud", false},
        {"ProgramData\\OrvaneZuzud\\x", "ProgramData", false},  // relative paths are never inside
        {"\\\\srv\\share\\a\\b", "\\\\SRV\\Share\\a", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(winpath::is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
    }
}

// ---- Known folders ---------------------------------------------------------------------------------

TEST(KnownFoldersTest, LinuxFoldersComeFromHomeAndXdg) {
    ScopedEnv env;
    env.set("HOME", "/home/ana");
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("TMPDIR", std::nullopt);
    auto folders = default_folders();
    EXPECT_EQ(*folders->known(KnownFolder::documents), "/home/ana/Documents");
    EXPECT_EQ(*folders->known(KnownFolder::desktop), "/home/ana/Desktop");
    EXPECT_EQ(*folders->known(KnownFolder::roaming_app_data), "/home/ana/.config");
    EXPECT_EQ(*folders->known(KnownFolder::local_app_data), "/home/ana/.local/share");
    EXPECT_EQ(*folders->known(KnownFolder::program_data), "/home/ana/.local/share/ProgramData");
    EXPECT_EQ(*folders->known(KnownFolder::program_files), "/home/ana/.local/share/ProgramFiles");
    EXPECT_EQ(*folders->known(KnownFolder::temp), "/tmp");

    // The same folders object is asked again after the variables change, which shows that known
    // reads the environment at each call and keeps no values from its creation.
    env.set("XDG_CONFIG_HOME", "/cfg");
    // A relative XDG path is ignored and the default below HOME is used, so the answer doesn't
    // depend on the current directory.
    env.set("XDG_DATA_HOME", "relative/ignored");
    env.set("TMPDIR", "/var/tmp/mine");
    EXPECT_EQ(*folders->known(KnownFolder::roaming_app_data), "/cfg");
    EXPECT_EQ(*folders->known(KnownFolder::local_app_data), "/home/ana/.local/share");
    EXPECT_EQ(*folders->known(KnownFolder::temp), "/var/tmp/mine");
}

TEST(KnownFoldersTest, TheProgramsFoldersLieInTheKnownFolders) {
    FakeFolders folders("/t");
    EXPECT_EQ(*app_data_dir(folders), "/t/RoamingAppData/com.orvanesuite.app");
    EXPECT_EQ(*local_data_dir(folders), "/t/LocalAppData/OrvaneZuzud");
    EXPECT_EQ(*program_data_dir(folders), "/t/ProgramData/OrvaneZuzud");
    EXPECT_EQ(*local_backup_root(folders), "/t/ProgramData/OrvaneZuzud/leftover-backups");

    // The backup root is built on the program data folder, so a failure to find that folder must
    // come through with its code unchanged instead of yielding a partial path.
    folders.fail(KnownFolder::program_data, kErrorAccessDenied);
    EXPECT_EQ(local_backup_root(folders).error().code, kErrorAccessDenied);
}

// ---- Atomic replacement ----------------------------------------------------------------------------

TEST(AtomicWriteTest, ReplacesTheFileAndLeavesNoTemporaryBehind) {
    TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    ASSERT_TRUE(write_file_atomic(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    ::chmod(target.c_str(), 0640);
    // The length is given because construction from a plain C string would stop at the zero byte
    // after 6 characters. "second", the zero byte and "with nul" make 6 + 1 + 8 = 15 bytes.
    ASSERT_TRUE(write_file_atomic(target, std::string("second\0with nul", 15)));
    EXPECT_EQ(read_file(target), std::string("second\0with nul", 15));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // a replaced file keeps its permissions

    // Lists the whole folder and expects the target as its single entry, so a leftover temporary
    // file is caught whatever its name.
    std::vector<fs::path> entries(fs::directory_iterator(dir.path()), fs::directory_iterator());
    EXPECT_EQ(entries, std::vector<fs::path>{target});
}

TEST(AtomicWriteTest, AMissingFolderFailsAsNotFound) {
    TempDir dir;
    auto result = write_file_atomic(dir.path() / "missing" / "x.json", "data");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().not_found()) << result.error().text();
}

TEST(AtomicWriteTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFileNeverAMix) {
    TempDir dir;
    const fs::path target = dir.path() / "state.bin";
    // Each generation fills the file with one repeated byte, so any mix of two is visible.
    constexpr std::size_t kSize = 4 << 20;
    // Letters wrap after 26 generations, so 26 gives 'A' again, but two generations in a row
    // always differ.
    auto content = [](int generation) { return std::string(kSize, static_cast<char>('A' + generation % 26)); };
    ASSERT_TRUE(write_file_atomic(target, content(0)));

    // A fixed seed repeats the same series of pauses from run to run, although scheduling still
    // shifts the exact moment of each kill.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_us(0, 40000);
    for (int round = 0; round < 25; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must never get back into the test framework, or two processes would run the
        // remaining tests. Its loop has no way out except _exit, which also skips exit handlers
        // and the flushing of output buffers copied from the parent.
        if (child == 0) {
            for (int generation = 1;; ++generation) {
                if (!write_file_atomic(target, content(generation))) ::_exit(3);
            }
        }
        ::usleep(static_cast<useconds_t>(pause_us(random)));
        ::kill(child, SIGKILL);
        // Waiting for the child before reading ensures that no write is still in progress, so the
        // file is judged in the state the kill left it.
        int status = 0;
        ::waitpid(child, &status, 0);
        // True only if a signal ended the child. A failed write would end it through _exit(3)
        // instead, which shows up here as a raw status of 768, or 3 shifted left by 8 bits.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << status;

        const std::string now = read_file(target);
        ASSERT_EQ(now.size(), kSize) << "round " << round;
        // The size check above ensures there is a first byte to compare with. One byte that
        // differs from it means that two generations were mixed.
        ASSERT_EQ(now.find_first_not_of(now[0]), std::string::npos) << "round " << round << ": torn content";
    }
}

// ---- Temporary names ---------------------------------------------------------------------------------

TEST(TempNameTest, NamesCarryStemProcessTimeAndCounter) {
    const std::string name = unique_temp_name("orvane_recycle", "ps1");
    // The real process id is placed in the pattern, so a name carrying another number in that
    // position fails; the two groups after it may be any digits.
    const std::regex form("orvane_recycle_" + std::to_string(::getpid()) + "_[0-9]+_[0-9]+\\.ps1");
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_EQ(unique_temp_path("/some/dir", "x", "json").parent_path(), "/some/dir");
}

TEST(TempNameTest, NamesNeverRepeatAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    // Sized before the threads start and not resized afterwards. Each thread appends only to its
    // own inner vector, so no lock is needed, and joining the threads makes the results visible to
    // the reader.
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index t is captured by value, because the loop changes it while earlier threads are
        // still running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) names[t].push_back(unique_temp_name("stem", "tmp"));
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& list : names) all.insert(list.begin(), list.end());
    // The set drops duplicates, so one repeated name among the 8 * 2000 = 16000 would make the
    // count fall short.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(TempNameTest, DefaultTempPathIsInTheTemporaryFolder) {
    ScopedEnv env;
    env.set("TMPDIR", "/var/tmp/od-test");
    EXPECT_EQ(unique_temp_path("orvane_autoruns_results", "json").parent_path(), "/var/tmp/od-test");
}

// ---- Trash -------------------------------------------------------------------------------------------

std::map<std::string, std::string> read_trash_info(const fs::path& info) {
    std::map<std::string, std::string> fields;
    std::istringstream in(read_file(info));
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=' only, so a value may itself contain one. Lines without it, such
        // as the section header, are skipped.
        auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

TEST(TrashTest, RecycledItemsCanBePutBack) {
    TempDir home;
    ScopedEnv env;
    env.set("HOME", home.path().string());
    // With this variable unset the data folder falls back to .local/share below HOME, which now
    // points into the test's own folder. A value inherited from the user's session would send the
    // items to the real trash.
    env.set("XDG_DATA_HOME", std::nullopt);
    const fs::path work = home.path() / "work dir";
    fs::create_directories(work / "folder" / "inner");
    write_plain(work / "note.txt", "keep me");
    write_plain(work / "folder" / "inner" / "a.txt", "a");

    auto bin = default_recycle_bin();
    ASSERT_TRUE(bin->recycle(work / "note.txt"));
    ASSERT_TRUE(bin->recycle(work / "folder"));
    EXPECT_FALSE(fs::exists(work / "note.txt"));
    EXPECT_FALSE(fs::exists(work / "folder"));

    const fs::path trash = home.path() / ".local" / "share" / "Trash";
    EXPECT_EQ(read_file(trash / "files" / "note.txt"), "keep me");
    EXPECT_EQ(read_file(trash / "files" / "folder" / "inner" / "a.txt"), "a");
    auto info = read_trash_info(trash / "info" / "note.txt.trashinfo");
    // The recorded path is percent-encoded, so the space in "work dir" appears as "%20" while the
    // slashes stay as they are.
    EXPECT_EQ(info["Path"], (home.path() / "work%20dir" / "note.txt").string());
    EXPECT_TRUE(
        std::regex_match(info["DeletionDate"], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << info["DeletionDate"];

    // Restoring, as a file manager does: move it back to the recorded place.
    fs::rename(trash / "files" / "note.txt", work / "note.txt");
    EXPECT_EQ(read_file(work / "note.txt"), "keep me");
}

TEST(TrashTest, ItemsOfTheSameNameGetUniqueNames) {
    TempDir root;
    const fs::path trash = root.path() / "Trash";
    auto bin = make_xdg_trash(trash);
    // The source file is written anew in each round, since recycling moves it away. The first item
    // keeps its plain name and numbering starts at 2, so earlier items are not overwritten.
    for (const char* content : {"one", "two", "three"}) {
        write_plain(root.path() / "same.txt", content);
        ASSERT_TRUE(bin->recycle(root.path() / "same.txt"));
    }
    EXPECT_EQ(read_file(trash / "files" / "same.txt"), "one");
    EXPECT_EQ(read_file(trash / "files" / "same.txt.2"), "two");
    EXPECT_EQ(read_file(trash / "files" / "same.txt.3"), "three");
    // The info file has to carry the same suffix as the item, because the name is what ties the
    // two together.
    EXPECT_TRUE(fs::exists(trash / "info" / "same.txt.3.trashinfo"));
}

TEST(TrashTest, RefusesWhatCannotGoToTheTrash) {
    TempDir root;
    const fs::path trash = root.path() / "home" / ".local" / "share" / "Trash";
    auto bin = make_xdg_trash(trash);
    EXPECT_EQ(bin->recycle(root.path() / "missing").error().code, kErrorFileNotFound);
    // A folder that holds the trash would have to go into itself.
    fs::create_directories(trash);
    EXPECT_EQ(bin->recycle(root.path() / "home").error().code, kErrorAccessDenied);
    EXPECT_TRUE(fs::exists(trash));
    // Nothing to record when there is no home at all.
    write_plain(root.path() / "x", "x");
    EXPECT_FALSE(make_xdg_trash({})->recycle(root.path() / "x"));
    EXPECT_TRUE(fs::exists(root.path() / "x"));
}

TEST(TrashTest, ALinkGoesToTheTrashNotItsTarget) {
    TempDir root;
    write_plain(root.path() / "target.txt", "target");
    fs::create_symlink(root.path() / "target.txt", root.path() / "link");
    auto bin = make_xdg_trash(root.path() / "Trash");
    ASSERT_TRUE(bin->recycle(root.path() / "link"));
    // symlink_status looks at the link itself. Following it would report the target, and the test
    // couldn't tell a moved link from a copied file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root.path() / "Trash" / "files" / "link")));
    EXPECT_EQ(read_file(root.path() / "target.txt"), "target");
}

TEST(TrashTest, APathThroughALinkTrashesTheItemItLeadsTo) {
    // A/link leads to B/inner; "A/link/.." is B to the kernel and A to anyone reading the text.
    TempDir root;
    const fs::path a = root.path() / "A";
    const fs::path b = root.path() / "B";
    fs::create_directories(a);
    fs::create_directories(b / "inner");
    write_plain(a / "a.txt", "a");
    write_plain(b / "inner" / "x.txt", "x");
    fs::create_directory_symlink(b / "inner", a / "link");
    const fs::path trash = root.path() / "Trash";
    auto bin = make_xdg_trash(trash);

    // A path containing ".." is refused even when both readings agree, as with A/../A. For
    // A/link/.. they differ: the text suggests A, while the kernel would reach B, and the wrong
    // folder could be trashed.
    for (const fs::path& ambiguous : {a / "link" / "..", a / "link" / ".." / "inner", a / ".." / "A"}) {
        auto refused = bin->recycle(ambiguous);
        ASSERT_FALSE(refused) << ambiguous;
        EXPECT_EQ(refused.error().code, kErrorBadPathname) << ambiguous;
    }
    EXPECT_EQ(read_file(a / "a.txt"), "a");
    EXPECT_EQ(read_file(b / "inner" / "x.txt"), "x");
    // The refusal comes before any trash folder is created, so a rejected call leaves nothing
    // behind.
    EXPECT_FALSE(fs::exists(trash / "files"));

    // Through the link: the file that the link leads to goes, recorded where it really was.
    ASSERT_TRUE(bin->recycle(a / "link" / "x.txt"));
    EXPECT_FALSE(fs::exists(b / "inner" / "x.txt"));
    EXPECT_EQ(read_file(trash / "files" / "x.txt"), "x");
    // Recording A/link/x.txt would make restoring depend on the link still being there, so the
    // resolved location is stored.
    EXPECT_EQ(read_trash_info(trash / "info" / "x.txt.trashinfo")["Path"], (b / "inner" / "x.txt").string());
    EXPECT_TRUE(fs::is_symlink(a / "link"));
    EXPECT_EQ(read_file(a / "a.txt"), "a");
}

// ---- Private folder --------------------------------------------------------------------------------

struct stat stat_of(const fs::path& path) {
    // Zeroed so that a failed lstat still returns defined values. The check is an EXPECT because
    // the ASSERT macros can't be used in a function that returns a value. lstat reports on a link
    // itself, not on its target.
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(PrivateDirTest, IsTheOwnersAloneAndGoesWithEverythingInIt) {
    TempDir root;
    write_plain(root.path() / "outside.txt", "outside");
    // Declared outside the block so that the path is still known after the PrivateDir in it has
    // been destroyed, which is when the removal is checked.
    fs::path made;
    {
        auto dir = PrivateDir::create_in(root.path(), "orvane_script");
        ASSERT_TRUE(dir) << dir.error().text();
        made = dir->path();
        EXPECT_EQ(made.parent_path(), root.path());
        EXPECT_TRUE(made.filename().string().starts_with("orvane_script_")) << made;
        const struct stat st = stat_of(made);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask covers the special bits as well as the permission bits, so the mode must be
        // exactly 0700, with nothing for group or others.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());

        ASSERT_TRUE(dir->write_file("run.ps1", "Write-Output 1"));
        EXPECT_EQ(read_file(dir->file_path("run.ps1")), "Write-Output 1");
        EXPECT_TRUE(dir->check_unchanged("run.ps1"));
        // What a child leaves behind goes too; a link inside goes without its target.
        fs::create_directories(made / "sub" / "deeper");
        write_plain(made / "sub" / "deeper" / "left.json", "{}");
        fs::create_symlink(root.path() / "outside.txt", made / "link");
        // This link leads back to the parent folder. A removal that followed it would delete
        // outside.txt, which is checked after the block.
        fs::create_directory_symlink(root.path(), made / "sub" / "dirlink");
    }
    // Checked without following links, so even a dangling link left under that name would count as
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
    EXPECT_EQ(read_file(root.path() / "outside.txt"), "outside");

    auto in_temp = PrivateDir::create("orvane_script");
    ASSERT_TRUE(in_temp) << in_temp.error().text();
    EXPECT_EQ(in_temp->path().parent_path(), *default_folders()->known(KnownFolder::temp));
}

TEST(PrivateDirTest, NeverWritesThroughANamePlantedBeforeIt) {
    TempDir root;
    write_plain(root.path() / "target.ps1", "original");
    auto dir = PrivateDir::create_in(root.path(), "orvane_script");
    ASSERT_TRUE(dir);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"link.ps1", [&](const fs::path& p) { fs::create_symlink(root.path() / "target.ps1", p); }},
        {"dangling.ps1", [&](const fs::path& p) { fs::create_symlink(root.path() / "nothing.ps1", p); }},
        {"plain.ps1", [](const fs::path& p) { write_plain(p, "planted"); }},
    };
    for (const auto& c : cases) {
        c.plant(dir->file_path(c.name));
        auto written = dir->write_file(c.name, "mine");
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error().code, kErrorFileExists) << c.name;
        // A name whose write was refused has no accepted content to compare with, so the check
        // must fail even though something exists there.
        EXPECT_FALSE(dir->check_unchanged(c.name)) << c.name;
    }
    EXPECT_EQ(read_file(root.path() / "target.ps1"), "original");
    EXPECT_FALSE(fs::exists(root.path() / "nothing.ps1"));
    // A file name must be one plain component. The empty name, the two dot names and anything with
    // a slash are refused as invalid before they can lead out of the folder.
    for (const char* bad : {"", ".", "..", "../x.ps1", "sub/x.ps1"}) {
        auto written = dir->write_file(bad, "x");
        ASSERT_FALSE(written) << bad;
        EXPECT_EQ(written.error().code, kErrorInvalidName) << bad;
    }
}

TEST(PrivateDirTest, NoticesTheFileOrTheFolderSwappedAfterTheWrite) {
    TempDir root;
    const std::string script = "Remove-Item -Recurse $env:TEMP\\cache";
    // Set by the folder swap case and read after the loop, when the PrivateDir of that case is
    // already gone.
    fs::path replacement;
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir, const fs::path& file)> swap;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"the file replaced by a rename",
         [&](const fs::path& dir, const fs::path& file) {
             // The new file has the same text as the script, so comparing bytes alone would miss
             // the swap; only the file's identity differs.
             write_plain(dir / "other", script);
             fs::rename(dir / "other", file);
         }},
        {"the bytes rewritten in place",
         [](const fs::path&, const fs::path& file) {
             // Opening for both reading and writing avoids truncation, so only the first 6 bytes
             // change: "Remove" becomes "Format". The file and its size stay the same, and only
             // its content can give the change away.
             std::ofstream(file, std::ios::in | std::ios::out | std::ios::binary) << "Format";
         }},
        {"bytes added", [](const fs::path&, const fs::path& file) { std::ofstream(file, std::ios::app) << "; evil"; }},
        {"the file replaced by a link",
         [&](const fs::path&, const fs::path& file) {
             write_plain(root.path() / "same-text", script);
             // The name has to be free first, because create_symlink fails if it already exists.
             fs::remove(file);
             fs::create_symlink(root.path() / "same-text", file);
         }},
        {"the folder renamed away and replaced",
         [&](const fs::path& dir, const fs::path& file) {
             fs::rename(dir, root.path() / "moved");
             replacement = dir;
             fs::create_directory(dir);
             // Gives the new folder the mode 0700 of the real one, so matching permissions and
             // matching text are not enough to pass as the original.
             fs::permissions(dir, fs::perms::owner_all);
             write_plain(file, script);
         }},
        {"the folder opened to others",
         [](const fs::path& dir, const fs::path&) { fs::permissions(dir, fs::perms::all); }},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, since a swap spoils it for the next one. It is destroyed
        // at the end of the round, also when the round ends with continue.
        auto dir = PrivateDir::create_in(root.path(), "orvane_script");
        ASSERT_TRUE(dir) << c.what;
        ASSERT_TRUE(dir->write_file("run.ps1", script)) << c.what;
        c.swap(dir->path(), dir->file_path("run.ps1"));
        auto same = dir->check_unchanged("run.ps1");
        if (std::string_view(c.what) == "nothing") {
            EXPECT_TRUE(same) << same.error().text();
            continue;
        }
        ASSERT_FALSE(same) << c.what;
        EXPECT_EQ(same.error().code, kErrorAccessDenied) << c.what;
        EXPECT_EQ(same.error().text(),
                  "The file " + dir->file_path("run.ps1").string() + " was changed by another program. (os error 5)");
    }
    // The folder put in place of the real one is not the program's to remove.
    ASSERT_FALSE(replacement.empty());
    // The swapped-in folder has the path that the PrivateDir remembers, so removal by path alone
    // would have deleted it along with its file.
    EXPECT_EQ(read_file(replacement / "run.ps1"), script);
}

TEST(PrivateDirTest, ReadsAFileOnlyUpToTheCap) {
    TempDir root;
    auto dir = PrivateDir::create_in(root.path(), "orvane_script");
    ASSERT_TRUE(dir);
    write_plain(dir->file_path("exact.json"), std::string(16, 'x'));
    write_plain(dir->file_path("over.json"), std::string(17, 'x'));
    // 800 MB without the disk space: a whole read would take that much memory.
    {
        std::ofstream(dir->file_path("huge.json"));
        // Extending the empty file with truncate leaves a hole, so it reports 800 << 20 =
        // 838860800 bytes while using almost no disk space.
        ASSERT_EQ(::truncate(dir->file_path("huge.json").c_str(), 800ll << 20), 0);
    }
    write_plain(root.path() / "secret", "secret");
    fs::create_symlink(root.path() / "secret", dir->file_path("link.json"));
    // Nothing writes to this pipe, so a plain blocking open for reading would hang the test
    // instead of returning an error.
    ASSERT_EQ(::mkfifo(dir->file_path("pipe.json").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::size_t cap;
        // A value means that the read must succeed with these bytes, and code is then not looked
        // at; nullopt means that it must fail with code.
        std::optional<std::string> bytes;
        std::uint32_t code;
    };
    // The cap is inclusive: 16 bytes pass a cap of 16 and 17 do not. A file over the cap gives an
    // error, not its first 16 bytes, so a caller can't mistake a cut file for a whole one.
    const Case cases[] = {
        {"exact.json", 16, std::string(16, 'x'), 0},
        {"over.json", 16, std::nullopt, kErrorFileTooLarge},
        {"huge.json", 64u << 20, std::nullopt, kErrorFileTooLarge},
        {"link.json", 64, std::nullopt, 1921},  // a link is never followed
        {"pipe.json", 64, std::nullopt, kErrorAccessDenied},
        {"missing.json", 64, std::nullopt, kErrorFileNotFound},
    };
    for (const auto& c : cases) {
        auto got = dir->read_file(c.name, c.cap);
        if (c.bytes) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(*got, *c.bytes);
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().code, c.code) << c.name;
        }
    }
}

// A package written in pieces: what is read back through the hold is what was written, even
// when the name is swapped afterwards; a planted name is never written through.
TEST(PrivateDirTest, AFileWrittenInPiecesIsReadThroughItsHold) {
    TempDir root;
    write_plain(root.path() / "target.exe", "original");
    auto dir = PrivateDir::create_in(root.path(), "update");
    ASSERT_TRUE(dir);
    ASSERT_TRUE(dir->create_file("setup.exe"));
    EXPECT_EQ(dir->create_file("setup.exe").error().code, kErrorFileExists);
    std::vector<char> buffer(4);
    // Before sealing, the file can't be read through read_sealed, which reports it as not found.
    // After sealing, append_file answers the same way, so a name is either being written or being
    // read, never both.
    EXPECT_EQ(dir->read_sealed("setup.exe", 0, buffer).error().code, kErrorFileNotFound);
    ASSERT_TRUE(dir->append_file("setup.exe", "first,"));
    ASSERT_TRUE(dir->append_file("setup.exe", "second"));
    ASSERT_TRUE(dir->seal_file("setup.exe"));
    EXPECT_EQ(dir->append_file("setup.exe", "more").error().code, kErrorFileNotFound);
    EXPECT_EQ(stat_of(dir->file_path("setup.exe")).st_mode & 0777, 0400u);

    // Deleting needs write permission on the folder, not on the file, so the read-only mode 0400
    // does not prevent this swap.
    fs::remove(dir->file_path("setup.exe"));
    write_plain(dir->file_path("setup.exe"), "swapped");
    std::string back;
    // The buffer holds 4 bytes, so the 12 bytes of "first,second" need several reads. With full
    // reads the offsets are 0, 4 and 8, and the read at 12 returns 0, which marks the end.
    // Advancing by the returned count also copes with shorter reads.
    for (std::uint64_t offset = 0;;) {
        auto n = dir->read_sealed("setup.exe", offset, buffer);
        ASSERT_TRUE(n) << n.error().text();
        if (*n == 0) break;
        back.append(buffer.data(), *n);
        offset += *n;
    }
    EXPECT_EQ(back, "first,second");

    fs::create_symlink(root.path() / "target.exe", dir->file_path("link.exe"));
    EXPECT_EQ(dir->create_file("link.exe").error().code, kErrorFileExists);
    EXPECT_EQ(dir->create_file("../x.exe").error().code, kErrorInvalidName);
    EXPECT_EQ(read_file(root.path() / "target.exe"), "original");
}

TEST(FakeRecycleBinTest, RecordsMovesAndFails) {
    TempDir root;
    write_plain(root.path() / "a.txt", "a");
    FakeRecycleBin bin(root.path() / "bin");
    // This file is never created, yet recycling it gives 32 and not the not-found code, so the
    // fake looks at its planned failures before it looks at the disk.
    bin.fail(root.path() / "locked.txt", 32);
    ASSERT_TRUE(bin.recycle(root.path() / "a.txt"));
    EXPECT_EQ(bin.recycle(root.path() / "locked.txt").error().code, 32u);
    EXPECT_EQ(bin.recycle(root.path() / "gone.txt").error().code, kErrorFileNotFound);
    // Only the successful call is recorded, under the original path and not the one inside the
    // bin.
    EXPECT_EQ(bin.recycled(), std::vector<fs::path>{root.path() / "a.txt"});
    EXPECT_EQ(read_file(root.path() / "bin" / "a.txt"), "a");
}

}  // namespace
}  // namespace od::platform
