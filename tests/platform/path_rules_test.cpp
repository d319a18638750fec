// The rules for paths and files from outside, one table each: plain components, trusted files,
// capped reads and copies kept for undo.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/linux/file_system_linux.h"

#include "file_fixture.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;
using file_fixture::read_file;
using file_fixture::TempDir;

// Binary mode writes the bytes as given. An existing file of that name is cut to nothing first,
// and a link is followed to its target, so the tests call this before they place links or on paths
// that are none. The stream closes on return, so the next call sees the whole text. A failed write
// isn't reported here.
void write_plain(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Each row is judged component by component, with "\" and "/" both taken as separators, and one
// bad component refuses the whole path: "a\Windows.\b" fails on its middle name alone.
TEST(PlainComponentsTest, OnlyPlainNamesJoinUnderAFolder) {
    struct Case {
        const char* path;
        bool plain;
    };
    // Near misses stand on both sides of each rule. "COM10" and "CONSOLE" pass because a device
    // name must match whole, while "NUL .txt" fails because the extension and the blank before it
    // don't count. The bytes C2 B9 are a superscript one in UTF-8, which Windows takes as a digit
    // in a device name.
    const Case cases[] = {
        {"Grand Theft Auto V", true},
        {"Games\\Resident Evil", true},
        {"Games/Resident Evil", true},
        {"game.v2", true},
        {"", false},
        {".", false},
        {"..", false},
        {"..\\..\\..\\Windows\\System32", false},
        {"a\\..\\b", false},
        {"a\\.\\b", false},
        {"a\\\\b", false},     // an empty component
        {"a\\", false},        // a trailing separator: an empty last component
        {"\\Windows", false},  // a leading separator roots it on the drive
        {"/Windows", false},
        {"C:\\Windows", false},  // a drive
        {"C:Windows", false},    // a drive-relative path
        {"\\\\server\\share", false},
        {"game:stream", false},  // an alternate data stream
        {"game::$DATA", false},
        {"Windows.", false},  // Windows drops a trailing dot or blank
        {"Windows..", false},
        {"Windows ", false},
        {"a\\Windows.\\b", false},
        {"CON", false},  // devices, whatever the extension or case
        {"nul.txt", false},
        {"a\\com1", false},
        {"LPT9.log", false},
        {"COM\xC2\xB9", false},
        {"NUL .txt", false},
        {"CONSOLE", true},
        {"COM10", true},
        {"a<b", false},
        {"a?", false},
        {"a*", false},
        {"a|b", false},
        {"a\"b", false},
        {"tab\there", false},
    };
    for (const Case& c : cases) EXPECT_EQ(winpath::plain_components(c.path), c.plain) << c.path;
    // The check for one name is stricter than the one for components: "a\b" would pass above as
    // two plain names but is refused here, with either separator.
    EXPECT_TRUE(winpath::is_plain_name("settings.xml"));
    EXPECT_FALSE(winpath::is_plain_name("a\\b"));
    EXPECT_FALSE(winpath::is_plain_name("a/b"));
}

TEST(PlainComponentsTest, AFullPathFromOutsideIsARootThenPlainNames) {
    struct Case {
        const char* path;
        bool plain;
    };
    // The root is matched first and the rest is held to plain names. "D:\" and "\\server\share"
    // are roots with nothing after them and pass; "C:" and "\\server" are incomplete roots and
    // don't. A closing separator is allowed here, as in "c:/games/steam/", though "a\" is refused
    // as a relative path. ".." is refused even where the path would still end up on the same
    // drive.
    const Case cases[] = {
        {"C:\\Program Files (x86)\\Steam", true},
        {"c:/games/steam/", true},
        {"D:\\", true},
        {"\\\\?\\C:\\Steam", true},
        {"\\\\server\\share\\Steam", true},
        {"Steam", false},
        {"C:Steam", false},  // drive-relative
        {"\\Steam", false},  // rooted on whatever drive is current
        {"C:\\Users\\ann\\..\\..\\Windows", false},
        {"C:\\Steam\\.", false},
        {"C:\\Windows.", false},
        {"C:\\Windows::$INDEX_ALLOCATION", false},
        {"C:\\Steam\\CON", false},
        {"\\\\..\\share\\Steam", false},
        {"\\\\server", false},
        {"\\\\.\\pipe\\steam", false},
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\Steam", false},
        {"C:", false},
        {"\\\\?\\C:", false},  // the volume, not its root folder
        {"\\\\.\\C:", false},
        {"\\\\?\\C:Steam", false},  // the device "C:Steam", not a folder on C:
        {"\\\\.\\C:\\Steam", true},
        {"//?/c:/Steam", true},
        {"C:/Program Files\\Steam", true},
        {"\\\\server\\share", true},
        {"\\\\.\\CON", false},
        {"C:\\Steam \\x", false},
        // Nothing after exactly "\\?\" is normalised: "/" is part of a name, "\\" an empty one.
        {"\\\\?\\C:\\a/b", false},
        {"\\\\?\\C:/Steam", false},
        {"\\\\?\\C:\\\\Windows", false},
        {"\\\\?\\C:\\Steam\\\\x", false},
        {"\\\\?\\C:\\Steam\\", true},
        {"\\\\.\\C:\\a/b", true},  // normalised like any drive path
    };
    for (const Case& c : cases) EXPECT_EQ(winpath::plain_full_path(c.path), c.plain) << c.path;
}

// ---- Capped reads of files others can write ---------------------------------------------------

TEST(ReadFileCappedTest, ReadsOnlyAPlainFileUpToItsCap) {
    TempDir dir;
    const fs::path plain = dir.path() / "plain.json";
    write_plain(plain, "0123456789");
    // The link leads to a file that reads well under its own name, so a refusal can only come from
    // looking at the link itself and not at its target.
    const fs::path link = dir.path() / "link.json";
    fs::create_symlink(plain, link);
    // This device yields bytes without end and has no useful size, so a check of the reported size
    // alone would not stop the read.
    const fs::path zero = dir.path() / "zero.json";
    fs::create_symlink("/dev/zero", zero);
    const fs::path fifo = dir.path() / "fifo.json";
    // Without the pipe its row below would report a missing file instead of a wrong type, so the
    // test stops here if it can't be made.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir.path() / "folder.json";
    fs::create_directory(folder);

    // The cap is inclusive: ten bytes fit a cap of 10, and the first row of the table shows the
    // same file refused at 9.
    EXPECT_EQ(read_file_capped(plain, 10), "0123456789");
    EXPECT_EQ(read_file_capped(plain, 100), "0123456789");

    struct Case {
        fs::path path;
        std::size_t cap;
        std::uint32_t code;
        // Left empty where only the code is compared, as for the missing file.
        std::string text;
    };
    const Case cases[] = {
        {plain, 9, kErrorFileTooLarge, plain.string() + " is larger than 9 bytes, more than this file can hold"},
        {link, 100, kErrorBadFileType, link.string() + " is not a plain file (a link, folder, pipe or device)"},
        {zero, 100, kErrorBadFileType, zero.string() + " is not a plain file (a link, folder, pipe or device)"},
        {"/dev/zero", 100, kErrorBadFileType, "/dev/zero is not a plain file (a link, folder, pipe or device)"},
        {fifo, 100, kErrorBadFileType, fifo.string() + " is not a plain file (a link, folder, pipe or device)"},
        {folder, 100, kErrorBadFileType, folder.string() + " is not a plain file (a link, folder, pipe or device)"},
        {dir.path() / "missing.json", 100, kErrorFileNotFound, ""},
    };
    for (const Case& c : cases) {
        // A FIFO with no writer would block a plain open for ever; the test would hang here.
        auto read = read_file_capped(c.path, c.cap);
        // The error may be looked at only once the read is known to have failed, so a read that
        // succeeds ends the test instead of going on to the next line.
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error().code, c.code) << c.path;
        if (!c.text.empty()) {
            EXPECT_EQ(read.error().message, c.text) << c.path;
        }
    }
    // 4u << 20 is 4,194,304 bytes, a whole number of MiB, and is told in that unit; the cap of 9
    // above is told in bytes.
    EXPECT_EQ(file_too_large_error("x", 4u << 20).message, "x is larger than 4 MiB, more than this file can hold");
}

// ---- Trusted files written in a folder the user can write ---------------------------------------

TEST(PlainWriteTargetTest, RefusesLinksOnTheFolderOrFileAndFilesWithOtherNames) {
    TempDir dir;
    const fs::path real = dir.path() / "real";
    fs::create_directory(real);
    // The links lead into this folder, so a write that followed one would show up outside the
    // folder the caller named.
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    write_plain(real / "plain.json", "{}");
    write_plain(elsewhere / "victim", "x");
    fs::create_symlink(elsewhere / "victim", real / "link.json");
    // Nothing is ever made at the target. A check that followed the link would find no file and
    // take the path for a new one, and the write would then create "gone" in the other folder.
    fs::create_symlink(elsewhere / "gone", real / "dangling.json");
    // A hard link has no type of its own: both names look like a plain file, and only the link
    // count, now 2, tells that the contents are shared.
    fs::create_hard_link(elsewhere / "victim", real / "hard.json");
    fs::create_directory(real / "folder.json");
    // The file asked for through this link is never created, and the refusal names the folder
    // link, not the file, so the folder has to be looked at as well as the last component.
    fs::create_directory_symlink(elsewhere, dir.path() / "junction");

    EXPECT_TRUE(check_plain_write_target(real / "plain.json"));
    // A file that isn't there yet is a valid target; only what already stands in the way is
    // refused.
    EXPECT_TRUE(check_plain_write_target(real / "new.json"));
    struct Case {
        fs::path path;
        std::string message;
    };
    const Case cases[] = {
        {real / "link.json",
         (real / "link.json").string() + " is a link or junction; the program does not follow links there"},
        {real / "dangling.json",
         (real / "dangling.json").string() + " is a link or junction; the program does not follow links there"},
        {real / "hard.json", (real / "hard.json").string() +
                                 " has other names (hard links); the program does not write a file that is also "
                                 "elsewhere"},
        {real / "folder.json",
         (real / "folder.json").string() + " is not a plain file (a link, folder, pipe or device)"},
        {dir.path() / "junction" / "state.json",
         (dir.path() / "junction").string() + " is a link or junction; the program does not follow links there"},
    };
    for (const Case& c : cases) {
        auto checked = check_plain_write_target(c.path);
        ASSERT_FALSE(checked) << c.path;
        EXPECT_EQ(checked.error().message, c.message);
    }

    // Every folder up to the one whose place the program does not choose is looked at.
    const fs::path local = dir.path() / "local";
    fs::create_directories(local);
    fs::create_directory_symlink(elsewhere, local / "OrvaneZuzud");
    // The link sits two levels above the file, and "startup-cpu" doesn't exist behind it. A look
    // at the direct parent alone would find nothing to refuse.
    const fs::path deep = local / "OrvaneZuzud" / "startup-cpu" / "status.json";
    auto below = check_plain_write_target(deep, local);
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().message,
              (local / "OrvaneZuzud").string() + " is a link or junction; the program does not follow links there");
    // Folders still to be created are no obstacle: "new" and "folders" are both missing below the
    // given root, and the target is accepted.
    EXPECT_TRUE(check_plain_write_target(dir.path() / "new" / "folders" / "state.json", dir.path()));
}

// The writers' temporary names are ".<name>_<process>_<time>_<counter>.tmp" and nothing else, so
// a sweep never takes a user's own ".tmp" file beside the target.
TEST(TemporaryNamesTest, OnlyTheWritersOwnFormIsATemporarySibling) {
    // With an empty name this gives just the ending, which the first row puts after ".basic.ini".
    // That ties the maker of the names to the check that recognises them: changing the form in one
    // of them alone fails that row.
    const std::string fresh = unique_temp_name("", "tmp");
    const struct {
        std::string name;
        bool ours;
    } cases[] = {
        {".basic.ini" + fresh, true},
        {".basic.ini_12_1700000000000000000_0.tmp", true},
        {".BASIC.INI_1_2_3.TMP", true},
        {".basic.ini_1_2.tmp", false},
        {".basic.ini_1_2_3_4.tmp", false},
        {".basic.ini_1__3.tmp", false},
        {".basic.ini_1_2_3_.tmp", false},
        {".basic.ini_a_2_3.tmp", false},
        {".basic.ini_old.tmp", false},
        {".basic.ini_1_2_3.tmp.tmp", false},
        {"basic.ini_1_2_3.tmp", false},
        {".basic.ini.tmp", false},
        {".basic.ini_1_2_3.txt", false},
        {".basic.inix_1_2_3.tmp", false},
        {".basic.ini_123456789012345678901_2_3.tmp", false},
    };
    // The form needs exactly three groups, each of one or more digits, and letter case doesn't
    // count. "_1__3" fails on its empty middle group, and the group of 21 digits is refused while
    // the 19 digits of the time in the second row pass.
    for (const auto& c : cases) EXPECT_EQ(is_temp_sibling_name(c.name, "basic.ini"), c.ours) << c.name;

    TempDir dir;
    write_plain(dir.path() / ".basic.ini_old.tmp", "mine");
    write_plain(dir.path() / ".basic.ini_1_2_3.tmp", "cut");
    // The result is the number of files removed: "_1_2_3" fits the form and goes, "_old" doesn't
    // and stays.
    EXPECT_EQ(remove_atomic_write_leftovers(dir.path() / "basic.ini"), 1u);
    EXPECT_EQ(read_file(dir.path() / ".basic.ini_old.tmp"), "mine");
}

TEST(UndoCopyByPathTest, ACopyIsMadeOnceWholeAndNeverThroughALink) {
    TempDir dir;
    const fs::path copy = dir.path() / "hosts.backup";
    // Compared with true and false because the call has three outcomes: copy made, copy already
    // there, and error. Testing the result by itself would only tell whether there was an error,
    // and the second call, which keeps the first text, isn't one.
    EXPECT_EQ(keep_undo_copy(copy, "first"), true);
    EXPECT_EQ(keep_undo_copy(copy, "second"), false);
    EXPECT_EQ(read_file(copy), "first");
    write_plain(dir.path() / "victim", "victim");
    fs::create_symlink(dir.path() / "victim", dir.path() / "linked.backup");
    // For a dangling link both easy answers are wrong: it isn't a copy that already exists, and
    // creating the file through it would make "gone". It has to come back as an error.
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling.backup");
    for (const char* name : {"linked.backup", "dangling.backup"}) {
        auto kept = keep_undo_copy(dir.path() / name, "new");
        ASSERT_FALSE(kept) << name;
        EXPECT_EQ(kept.error().code, kErrorAccessDenied) << name;
    }
    EXPECT_EQ(read_file(dir.path() / "victim"), "victim");
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
    // What a killed copy left under its temporary name is swept like a killed atomic write's.
    write_plain(dir.path() / ".hosts.backup_1_2_3.tmp", "cut");
    EXPECT_EQ(remove_atomic_write_leftovers(copy), 1u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    // The four are the copy, "victim" and the two links; the iterator lists a dangling link too. A
    // fifth entry would be a leftover or a file created through a link.
    EXPECT_EQ(entries, 4u);
}

// ---- Trusted files and undo copies by Windows path ------------------------------------------------

class UndoCopyTest : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in the order they are declared.
    TempDir dir;
    fs::path drive = dir.path() / "C";
    // Lies beside the folder that stands for the drive, not in it, so a link to here leaves the
    // drive.
    fs::path outside = dir.path() / "outside";
    std::unique_ptr<WritableFileSystem> files;

    void SetUp() override {
        fs::create_directories(drive / "Game");
        fs::create_directories(outside);
        // From here "C:\Game\x" names the file "Game/x" under the drive folder. The tests set up
        // files by their real path and hand the Windows path to the code they check.
        files = make_mapped_writable_file_system({{'C', drive}});
    }
};

TEST_F(UndoCopyTest, ATrustedFileIsAPlainFileLookedAtItself) {
    write_plain(drive / "Game" / "plain.ini", "a");
    write_plain(outside / "target.ini", "b");
    fs::create_symlink(outside / "target.ini", drive / "Game" / "link.ini");
    fs::create_symlink(outside / "gone.ini", drive / "Game" / "dangling.ini");
    fs::create_directory(drive / "Game" / "folder.ini");

    EXPECT_EQ(trusted_file_state(*files, "C:\\Game\\plain.ini"), TrustedFile::plain);
    // Missing is an ordinary answer, not an error. The dangling link below must not get it, or a
    // caller would go on to create the file at the link's target.
    EXPECT_EQ(trusted_file_state(*files, "C:\\Game\\missing.ini"), TrustedFile::missing);
    struct Case {
        const char* path;
        std::string message;
    };
    const Case cases[] = {
        {"C:\\Game\\link.ini", "C:\\Game\\link.ini is a link or junction; the program does not follow links there"},
        {"C:\\Game\\dangling.ini",
         "C:\\Game\\dangling.ini is a link or junction; the program does not follow links there"},
        {"C:\\Game\\folder.ini", "C:\\Game\\folder.ini is not a plain file (a link, folder, pipe or device)"},
    };
    for (const Case& c : cases) {
        auto state = trusted_file_state(*files, c.path);
        ASSERT_FALSE(state) << c.path;
        EXPECT_EQ(state.error().message, c.message);
    }
}

TEST_F(UndoCopyTest, ACopyIsMadeOnceAndNeverThroughALink) {
    EXPECT_EQ(keep_undo_copy(*files, "C:\\Game\\a.ini.orvane_backup", "first"), true);
    EXPECT_EQ(keep_undo_copy(*files, "C:\\Game\\a.ini.orvane_backup", "second"), false);
    EXPECT_EQ(read_file(drive / "Game" / "a.ini.orvane_backup"), "first");

    write_plain(outside / "victim", "victim");
    fs::create_symlink(outside / "victim", drive / "Game" / "b.ini.orvane_backup");
    fs::create_symlink(outside / "gone", drive / "Game" / "c.ini.orvane_backup");
    for (const char* copy : {"C:\\Game\\b.ini.orvane_backup", "C:\\Game\\c.ini.orvane_backup"}) {
        auto kept = keep_undo_copy(*files, copy, "new");
        ASSERT_FALSE(kept) << copy;
        EXPECT_EQ(kept.error().code, kErrorAccessDenied) << copy;
    }
    EXPECT_EQ(read_file(outside / "victim"), "victim");
    EXPECT_FALSE(fs::exists(outside / "gone"));
    // Only the copies themselves are in the folder: no temporary file stays behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(drive / "Game")) ++entries;
    // The first copy and the two links, which are still in place after being refused.
    EXPECT_EQ(entries, 3u);
}

// A child process makes and deletes the copy over and over until it is killed at a random moment.
// Whatever that moment is, the name must then hold either nothing or all the bytes.
TEST_F(UndoCopyTest, AKillDuringTheCopyNeverLeavesAPartOfItUnderItsName) {
    // 8 MiB, or 8,388,608 bytes, makes the writing take long enough that a kill has a fair chance
    // to land in the middle of it.
    constexpr std::size_t kSize = 8 << 20;
    const std::string bytes(kSize, 'x');
    const fs::path copy = drive / "Game" / "scenes.json.orvane_backup";
    // The fixed seed gives the same pauses on each run, from 0 to 60 ms a round; where the child
    // is at that moment still depends on the scheduler.
    std::mt19937 random(4242);
    std::uniform_int_distribution<int> pause_us(0, 60000);
    int killed_before = 0;
    for (int round = 0; round < 12; ++round) {
        // Clears the copy of the round before, so that a file found after the kill was made by
        // this round's child. Removing a file that isn't there is no error.
        fs::remove(copy);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto child_files = make_mapped_writable_file_system({{'C', drive}});
            for (;;) {
                // Only an error ends the loop. _exit leaves without running destructors or exit
                // handlers, so the child can't clean up the folder it shares with the parent or
                // report as a second test run. Its status 3 is a normal exit, which the check for
                // a signal below turns into a failure.
                if (!keep_undo_copy(*child_files, "C:\\Game\\scenes.json.orvane_backup", bytes)) ::_exit(3);
                ::unlink(copy.c_str());
            }
        }
        ::usleep(static_cast<useconds_t>(pause_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The wait has returned by now, so the child is gone and nothing can change the folder
        // during the checks below. A child that ended by itself proves nothing about a kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the copier stopped by itself with status " << status;
        // No file is a valid outcome too: the kill may come before the copy gets its name or just
        // after the child deleted it.
        if (fs::exists(copy)) {
            EXPECT_EQ(fs::file_size(copy), kSize) << "round " << round << ": a partial copy under its name";
        } else {
            ++killed_before;
        }
        sweep_undo_leftovers(*files, "C:\\Game\\scenes.json.orvane_backup");
        // After the sweep the finished copy is the only entry allowed, and an empty folder passes
        // as well.
        for (const auto& entry : fs::directory_iterator(drive / "Game")) {
            EXPECT_EQ(entry.path(), copy) << "round " << round << ": left behind";
        }
    }
    (void)killed_before;
}

TEST_F(UndoCopyTest, TheSweepRemovesOnlyPlainLeftoversOfThatCopy) {
    const fs::path game = drive / "Game";
    write_plain(game / ".a.ini.orvane_backup_1_2_3.tmp", "partial");
    // Swept together with the lower-case one, since names are compared without regard to case as
    // on Windows; these two make up the count of 2 below.
    write_plain(game / ".A.INI.ORVANE_BACKUP_4_5_6.TMP", "partial");
    write_plain(game / ".b.ini.orvane_backup_1_2_3.tmp", "another copy's");
    write_plain(game / "a.ini.orvane_backup", "kept");
    write_plain(outside / "victim", "victim");
    // The name fits the form in full, so only its being a link keeps it from being removed.
    fs::create_symlink(outside / "victim", game / ".a.ini.orvane_backup_7_8_9.tmp");
    // Near the form but not the writer's: a user's own files stay.
    const char* own[] = {".a.ini.orvane_backup_old.tmp", ".a.ini.orvane_backup_1_2.tmp",
                         ".a.ini.orvane_backup_1_2_3_4.tmp", "a.ini.orvane_backup.tmp"};
    for (const char* name : own) write_plain(game / name, "mine");

    EXPECT_EQ(sweep_undo_leftovers(*files, "C:\\Game\\a.ini.orvane_backup"), 2u);
    for (const char* name : own) EXPECT_EQ(read_file(game / name), "mine") << name;
    EXPECT_TRUE(fs::exists(game / ".b.ini.orvane_backup_1_2_3.tmp"));
    EXPECT_TRUE(fs::exists(game / "a.ini.orvane_backup"));
    // Asks about the link itself; fs::exists would follow it and answer for "victim" instead.
    EXPECT_TRUE(fs::is_symlink(game / ".a.ini.orvane_backup_7_8_9.tmp"));
    EXPECT_EQ(read_file(outside / "victim"), "victim");
}

// ---- Reads of the stand-in drive stay on the drive ------------------------------------------------

TEST_F(UndoCopyTest, ReadsOfTheDriveNeverLeaveItOrWaitOnAPipe) {
    write_plain(outside / "secret", "secret");
    fs::create_symlink(outside / "secret", drive / "Game" / "out.ini");
    // Here the last component, "secret", is a plain file and the link is a folder on the way to
    // it, so looking at the last name alone would let the read out of the drive.
    fs::create_directory_symlink(outside, drive / "Game" / "cache");
    ASSERT_EQ(::mkfifo((drive / "Game" / "pipe.ini").c_str(), 0600), 0);
    write_plain(drive / "Game" / "in.ini", "inside");
    // A link that stays on the drive is followed, unlike in trusted_file_state, which refuses any
    // link. What counts for a read is where the path ends up.
    fs::create_symlink(drive / "Game" / "in.ini", drive / "Game" / "alias.ini");

    EXPECT_EQ(files->read_head("C:\\Game\\alias.ini", 100), "inside");
    EXPECT_TRUE(files->exists("C:\\Game\\alias.ini"));
    for (const char* path : {"C:\\Game\\out.ini", "C:\\Game\\cache\\secret"}) {
        auto read = files->read_head(path, 100);
        ASSERT_FALSE(read) << path;
        EXPECT_EQ(read.error().code, kErrorAccessDenied) << path;
        // A file beyond the drive counts as absent, although the host has it at the end of the
        // link.
        EXPECT_FALSE(files->exists(path)) << path;
    }
    auto pipe = files->read_head("C:\\Game\\pipe.ini", 100);
    ASSERT_FALSE(pipe);
    // The pipe is on the drive, so it is refused for its type and not for its place, and the call
    // has to return although no writer ever opens the other end.
    EXPECT_EQ(pipe.error().code, kErrorBadFileType);
}

}  // namespace
}  // namespace od::platform
