// The file-system facility: the Linux stand-in on a temporary tree standing for drive C, and the
// in-memory fake.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/fake/failing_file_system.h"
#include "platform/fake/file_system_fake.h"
#include "platform/file_fixture.h"
#include "platform/linux/file_system_linux.h"
#include "platform/path_place.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;

// A small drive C in a temporary folder: one program file, a link to its folder and a link to
// nothing. Members are destroyed in reverse order, so files goes before the folder it works on is
// removed.
struct Tree {
    file_fixture::TempDir dir;
    std::unique_ptr<FileSystem> files;
    Tree() {
        fs::create_directories(dir.path() / "Program Files" / "App");
        // Twelve bytes, which the size and read checks rely on. The temporary stream closes with
        // the statement, so they are on disk before the first listing.
        std::ofstream(dir.path() / "Program Files" / "App" / "Unins000.exe") << "MZ0123456789";
        fs::create_directory_symlink(dir.path() / "Program Files" / "App", dir.path() / "Link");
        fs::create_symlink(dir.path() / "nowhere", dir.path() / "Dangling");
        files = make_mapped_file_system({{'C', dir.path()}});
    }
};

TEST(MappedFileSystem, ListsEntriesWithTheirAttributes) {
    Tree t;
    auto root = t.files->list("C:\\");
    ASSERT_TRUE(root) << root.error().text();
    std::vector<std::string> names;
    for (const auto& e : *root) names.push_back(e.name + "|" + e.path);
    // Sorted because a directory listing comes in no promised order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"Dangling|C:\\Dangling", "Link|C:\\Link", "Program Files|C:\\Program Files"}));
    for (const auto& e : *root) {
        ASSERT_TRUE(e.info) << e.name;
        // A link to a folder is a directory and a reparse point at once. The dangling one has no
        // target to take the directory bit from and is a reparse point only.
        if (e.name == "Link") {
            EXPECT_TRUE(e.info->is_name_surrogate());
            EXPECT_TRUE(e.info->is_directory());
            EXPECT_EQ(e.info->reparse_tag, kReparseTagSymlink);
        } else if (e.name == "Dangling") {
            EXPECT_TRUE(e.info->is_reparse_point());
            EXPECT_FALSE(e.info->is_directory());
        } else {
            EXPECT_EQ(e.info->attributes, file_attribute::directory);
        }
    }
    auto app = t.files->list("c:/program files/APP/");
    ASSERT_TRUE(app);
    ASSERT_EQ(app->size(), 1u);
    // The folder part keeps the caller's spelling, forward slashes included; only the entry's name
    // comes from the disk and is joined with a backslash.
    EXPECT_EQ((*app)[0].path, "c:/program files/APP\\Unins000.exe");
    EXPECT_EQ((*app)[0].info->size, 12u);
    EXPECT_EQ((*app)[0].info->attributes, file_attribute::archive);
}

TEST(MappedFileSystem, KindsOnlyListingAgreesButForSizes) {
    Tree t;
    for (const char* folder : {"C:\\", "C:\\Program Files\\App"}) {
        auto full = t.files->list(folder);
        auto kinds = t.files->list_kinds(folder);
        ASSERT_TRUE(full && kinds) << folder;
        ASSERT_EQ(full->size(), kinds->size());
        // Pairs entries by position, so both listings must also return them in the same order.
        // Size is left out of the comparison because the kinds-only listing need not fill it in.
        for (std::size_t i = 0; i < full->size(); ++i) {
            const auto& a = (*full)[i];
            const auto& b = (*kinds)[i];
            EXPECT_EQ(a.path, b.path);
            ASSERT_TRUE(a.info && b.info) << a.name;
            EXPECT_EQ(a.info->attributes, b.info->attributes) << a.name;
            EXPECT_EQ(a.info->reparse_tag, b.info->reparse_tag) << a.name;
        }
    }
}

TEST(MappedFileSystem, OwnAttributesExistenceAndReading) {
    Tree t;
    struct Case {
        const char* path;
        bool exists;
        std::optional<std::uint32_t> attributes;  // nothing: info fails with "not found"
    };
    // exists follows a link and info describes the link itself, so the dangling link does not
    // exist yet has attributes. Unmapped drives, relative paths and server paths count as "not
    // found", and surplus ".." steps stop at the drive's root.
    const Case cases[] = {
        {"C:\\PROGRAM FILES\\app\\unins000.EXE", true, file_attribute::archive},
        {"C:\\Link", true, file_attribute::reparse_point | file_attribute::directory},
        {"C:\\Link\\Unins000.exe", true, file_attribute::archive},
        {"C:\\Dangling", false, file_attribute::reparse_point},
        {"C:\\Program Files\\Gone.exe", false, std::nullopt},
        {"D:\\Program Files", false, std::nullopt},
        {"Program Files", false, std::nullopt},
        {"\\\\server\\share\\x", false, std::nullopt},
        {"C:\\Program Files\\..\\..\\..\\Program Files", true, file_attribute::directory},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.files->exists(c.path), c.exists) << c.path;
        auto info = t.files->info(c.path);
        if (c.attributes) {
            ASSERT_TRUE(info) << c.path << ": " << info.error().text();
            EXPECT_EQ(info->attributes, *c.attributes) << c.path;
        } else {
            ASSERT_FALSE(info) << c.path;
            EXPECT_TRUE(info.error().not_found()) << c.path << ": " << info.error().text();
        }
    }
    // The number is an upper limit: 4 gives the first four bytes, and 1000 gives all twelve
    // without an error.
    EXPECT_EQ(t.files->read_head("C:\\Program Files\\App\\Unins000.exe", 4).value(), "MZ01");
    EXPECT_EQ(t.files->read_head("c:\\program files\\app\\unins000.exe", 1000).value(), "MZ0123456789");
    EXPECT_TRUE(t.files->read_head("C:\\Program Files\\App\\Other.exe", 4).error().not_found());
    // The native path carries the names as they are on disk, whatever case was asked for.
    EXPECT_EQ(t.files->native_path("C:\\program files\\app\\UNINS000.exe"),
              t.dir.path() / "Program Files" / "App" / "Unins000.exe");
    EXPECT_FALSE(t.files->native_path("E:\\x"));
    EXPECT_TRUE(t.files->list("C:\\Program Files\\App\\Unins000.exe").error().code != 0);
}

TEST(FakeFileSystem, ScriptedTreeAndFailures) {
    FakeFileSystem files;
    // Adding the file also makes its parent folders, which is why Tool appears in the listing
    // below. Each fail_ call affects one kind of operation on one path.
    files.add_file("C:\\Apps\\Tool\\tool.exe", "bytes")
        .add_link("C:\\Apps\\Junction", std::string("C:\\Apps\\Tool"))
        .unreadable_entry("C:\\Apps\\Secret")
        .fail_list("C:\\Locked")
        .fail_info("C:\\Apps\\Tool\\odd.dat")
        .fail_read("C:\\Apps\\Tool\\tool.exe", 32);
    auto apps = files.list("c:\\apps");
    ASSERT_TRUE(apps);
    // One unreadable entry does not fail the listing; it is still returned, with the error in its
    // own info.
    ASSERT_EQ(apps->size(), 3u);
    for (const auto& e : *apps) {
        if (e.name == "Secret") {
            EXPECT_EQ(e.info.error().code, kErrorAccessDenied);
        } else if (e.name == "Junction") {
            EXPECT_TRUE(e.info->is_name_surrogate());
        } else {
            EXPECT_EQ(e.name, "Tool");
        }
    }
    EXPECT_EQ(files.list("C:\\Locked").error().code, kErrorAccessDenied);
    EXPECT_EQ(files.info("C:\\Apps\\Tool\\odd.dat").error().code, kErrorAccessDenied);
    // The code given to fail_read replaces access denied, which the failures scripted without a
    // code report.
    EXPECT_EQ(files.read_head("C:\\Apps\\Tool\\tool.exe", 3).error().code, 32u);
    EXPECT_TRUE(files.exists("C:\\Apps\\Junction"));
    EXPECT_FALSE(files.exists("C:\\Nothing"));
    // The scripted read failure leaves info working on the same file.
    EXPECT_EQ(files.info("C:\\Apps\\Tool\\tool.exe")->size, 5u);
}

// ---- The writing half: the same steps on the Linux stand-in and on the in-memory fake --------

void check_writing_half(WritableFileSystem& files) {
    // Each step starts from what the earlier ones left on drive C, so the order matters. A failed
    // ASSERT leaves only this function, and the caller goes on with the next file system.
    ASSERT_TRUE(files.create_folders("C:\\Data\\Cache\\Inner"));
    EXPECT_TRUE(files.create_folders("c:\\data\\cache")) << "an existing folder is success";
    ASSERT_TRUE(files.create_new_file("C:\\Data\\Cache\\Inner\\a.txt", "one"));
    EXPECT_EQ(files.create_new_file("C:\\Data\\Cache\\Inner\\a.txt", "two").error().code, kErrorFileExists);
    // The refused second creation must not have touched the content.
    EXPECT_EQ(files.read_head("C:\\Data\\Cache\\Inner\\a.txt", 10).value(), "one");
    auto meta = files.followed_metadata("C:\\Data\\Cache\\Inner\\a.txt");
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->size, 3u);
    EXPECT_FALSE(meta->is_directory);
    EXPECT_TRUE(files.followed_metadata("C:\\Data\\Cache")->is_directory);
    EXPECT_TRUE(files.followed_metadata("C:\\Data\\Nothing").error().not_found());

    // A name that is taken stops a no-replace rename, an empty folder as much as a file.
    ASSERT_TRUE(files.create_folders("C:\\Data\\Empty"));
    ASSERT_TRUE(files.create_new_file("C:\\Data\\file.txt", "x"));
    for (const char* taken : {"C:\\Data\\Empty", "C:\\Data\\file.txt"}) {
        auto moved = files.rename_no_replace("C:\\Data\\Cache", taken);
        ASSERT_FALSE(moved) << taken;
        EXPECT_EQ(moved.error().code, kErrorAlreadyExists) << taken;
        EXPECT_TRUE(files.exists("C:\\Data\\Cache\\Inner\\a.txt")) << taken;
    }
    EXPECT_TRUE(files.list("C:\\Data\\Empty")->empty());
    ASSERT_TRUE(files.rename_no_replace("C:\\Data\\Cache", "C:\\Data\\Moved"));
    EXPECT_FALSE(files.exists("C:\\Data\\Cache"));
    EXPECT_EQ(files.read_head("C:\\Data\\Moved\\Inner\\a.txt", 10).value(), "one");
    // The source moved away in the step before, so the same rename now finds nothing.
    EXPECT_TRUE(files.rename_no_replace("C:\\Data\\Cache", "C:\\Data\\Other").error().not_found());
    // The result has the spelling the folders were created with, not the one asked for.
    EXPECT_EQ(files.final_path("c:\\data\\moved\\INNER").value(), "C:\\Data\\Moved\\Inner");

    ASSERT_TRUE(files.write_file_atomic("C:\\Data\\file.txt", "new"));
    EXPECT_EQ(files.read_head("C:\\Data\\file.txt", 10).value(), "new");
    // Moved is a folder, and an atomic write must not put a file in its place.
    EXPECT_FALSE(files.write_file_atomic("C:\\Data\\Moved", "x"));
    // The last argument says whether an existing target may be overwritten.
    ASSERT_TRUE(files.copy_file("C:\\Data\\file.txt", "C:\\Data\\copy.txt", false));
    EXPECT_EQ(files.copy_file("C:\\Data\\file.txt", "C:\\Data\\copy.txt", false).error().code, kErrorFileExists);
    // Changes the source first, so that the read after the overwriting copy can tell the new
    // content from the old copy.
    ASSERT_TRUE(files.write_file_atomic("C:\\Data\\file.txt", "newer"));
    ASSERT_TRUE(files.copy_file("C:\\Data\\file.txt", "C:\\Data\\copy.txt", true));
    EXPECT_EQ(files.read_head("C:\\Data\\copy.txt", 10).value(), "newer");
    EXPECT_EQ(files.copy_file("C:\\Data\\Moved", "C:\\Data\\dir-copy", false).error().code, kErrorAccessDenied);

    // Gives the source its own content, so that the read after the rename shows which of the two
    // files survived.
    ASSERT_TRUE(files.write_file_atomic("C:\\Data\\copy.txt", "replacement"));
    ASSERT_TRUE(files.rename_replace_file("C:\\Data\\copy.txt", "C:\\Data\\file.txt"));
    EXPECT_EQ(files.read_head("C:\\Data\\file.txt", 20).value(), "replacement");
    EXPECT_FALSE(files.exists("C:\\Data\\copy.txt"));
    // Only files take part in this rename: a folder is refused here as the source and in the next
    // check as the target.
    EXPECT_EQ(files.rename_replace_file("C:\\Data\\Moved", "C:\\Data\\file.txt").error().code, kErrorAccessDenied);
    EXPECT_EQ(files.rename_replace_file("C:\\Data\\file.txt", "C:\\Data\\Empty").error().code, kErrorAccessDenied);

    EXPECT_EQ(files.delete_file("C:\\Data\\Moved").error().code, kErrorAccessDenied);
    ASSERT_TRUE(files.delete_file("C:\\Data\\file.txt"));
    EXPECT_TRUE(files.delete_file("C:\\Data\\file.txt").error().not_found());
    // Creating a file does not create the folders above it.
    EXPECT_TRUE(files.create_new_file("C:\\NoSuch\\x.txt", "x").error().not_found());
    // a.txt is a file in the middle of the path, so no folder can be made below it; the error says
    // that the name is taken.
    EXPECT_EQ(files.create_folders("C:\\Data\\Moved\\Inner\\a.txt\\sub").error().code, kErrorAlreadyExists);
}

TEST(WritableFileSystem, StandInAndFakeAgreeOnEveryStep) {
    file_fixture::TempDir dir;
    auto mapped = make_mapped_writable_file_system({{'C', dir.path()}});
    {
        // Both runs execute the same checks, so the trace is what tells in a failure message which
        // file system was at work. The braces end it with the block.
        SCOPED_TRACE("Linux stand-in");
        check_writing_half(*mapped);
    }
    FakeFileSystem fake;
    fake.add_folder("C:\\");
    {
        SCOPED_TRACE("fake");
        check_writing_half(fake);
    }
}

TEST(WritableFileSystem, StandInNeverActsAtOrAboveTheDriveFolder) {
    file_fixture::TempDir dir;
    file_fixture::TempDir outside;
    fs::create_directories(outside.path() / "Victim");
    std::ofstream(outside.path() / "Victim" / "keep.txt") << "keep";
    // Out leads off the drive and Inside, made below, stays on it. The first must be refused and
    // the second followed.
    fs::create_directory_symlink(outside.path(), dir.path() / "Out");
    fs::create_directories(dir.path() / "Real" / "Cache");
    fs::create_directory_symlink(dir.path() / "Real", dir.path() / "Inside");
    auto files = make_mapped_writable_file_system({{'C', dir.path()}});

    struct Case {
        const char* what;
        std::expected<void, OsError> result;
    };
    // The calls run in the listed order while the array is being filled, before any result is
    // looked at. What they left behind is therefore checked after all of them.
    const Case refused[] = {
        {"rename out through a link", files->rename_no_replace("C:\\Out\\Victim", "C:\\Out\\Moved")},
        {"rename into a link", files->rename_no_replace("C:\\Real\\Cache", "C:\\Out\\Cache")},
        {"create through a link", files->create_new_file("C:\\Out\\new.txt", "x")},
        {"atomic write through a link", files->write_file_atomic("C:\\Out\\Victim\\keep.txt", "x")},
        {"delete through a link", files->delete_file("C:\\Out\\Victim\\keep.txt")},
        {"folders through a link", files->create_folders("C:\\Out\\Victim\\Deeper")},
        {"copy out of a link", files->copy_file("C:\\Out\\Victim\\keep.txt", "C:\\stolen.txt", false)},
        {"rename the drive folder", files->rename_no_replace("C:\\", "C:\\Renamed")},
        {"delete the drive folder", files->delete_file("C:\\")},
    };
    for (const auto& c : refused) {
        ASSERT_FALSE(c.result) << c.what;
    }
    // An error result alone would not show that nothing happened, so the folders on both sides of
    // the link are inspected as well.
    EXPECT_EQ(file_fixture::read_file(outside.path() / "Victim" / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(outside.path() / "Moved"));
    EXPECT_FALSE(fs::exists(outside.path() / "new.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "stolen.txt"));
    // ".." never climbs past the drive's root, as on Windows.
    ASSERT_TRUE(files->create_new_file("C:\\..\\escape.txt", "x"));
    // With nothing above the root, C:\..\escape.txt is the same file as C:\escape.txt.
    EXPECT_TRUE(fs::exists(dir.path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.txt"));
    // Even reading through the link is refused once it leaves the drive, and as access denied
    // rather than "not found".
    EXPECT_EQ(files->followed_metadata("C:\\Out").error().code, kErrorAccessDenied);
    EXPECT_EQ(files->final_path("C:\\Out\\Victim").error().code, kErrorAccessDenied);

    // A link that stays inside the drive is gone through, as Windows goes through it, and the
    // link itself is a name-surrogate entry that renames as itself.
    EXPECT_EQ(files->final_path("C:\\Inside\\Cache").value(), "C:\\Real\\Cache");
    EXPECT_TRUE(files->followed_metadata("C:\\Inside")->is_directory);
    // info looks at the link, where followed_metadata above looks at the folder behind it.
    EXPECT_TRUE(files->info("C:\\Inside")->is_name_surrogate());
    ASSERT_TRUE(files->rename_no_replace("C:\\Inside", "C:\\Inside2"));
    // The rename moved the link alone; its target stays where it was.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "Inside2"));
    EXPECT_TRUE(fs::exists(dir.path() / "Real" / "Cache"));
}

// ---- Where a path leads: decided on the place, whatever the spelling --------------------------

TEST(PathPlace, EverySpellingLandsOnThePlaceItNames) {
    file_fixture::TempDir dir;
    file_fixture::TempDir outside;
    fs::create_directories(dir.path() / "Windows" / "System32");
    std::ofstream(dir.path() / "Windows" / "notepad.exe") << "MZ";
    fs::create_directories(dir.path() / "Program Files");
    fs::create_directory_symlink(dir.path() / "Windows", dir.path() / "Linked");
    fs::create_directory_symlink(outside.path(), dir.path() / "Out");
    auto files = make_mapped_file_system({{'C', dir.path()}});

    struct Case {
        const char* path;
        // A place is written in small letters with backslashes and no trailing one, so the root is
        // "c:". Nothing means that the path could not be resolved to a place.
        std::optional<std::string> place;
    };
    const std::string windows = "c:\\windows";
    // Existing and missing names are treated differently. "Windows." is looked up and lands on the
    // existing folder, but "New App." names nothing yet, so its final place would be a guess and
    // is refused. A path with ".." is refused here, although info accepts one.
    const Case cases[] = {
        {"C:\\Windows", windows},
        {"c:/WINDOWS/", windows},
        {"C:\\", "c:"},
        // Trailing dots and blanks go, one dot of a folder on the way.
        {"C:\\Windows.", windows},
        {"C:\\Windows..", windows},
        {"C:\\Windows . .", windows},
        {"C:\\Windows.\\System32", windows + "\\system32"},
        // Stream suffixes that name the entry itself; any other stream is no folder.
        {"C:\\Windows::$INDEX_ALLOCATION", windows},
        {"C:\\windows:$i30:$index_allocation", windows},
        {"C:\\Windows\\notepad.exe::$DATA", windows + "\\notepad.exe"},
        {"C:\\Windows:secret", std::nullopt},
        {"C:\\Windows::$INDEX_ALLOCATION\\System32", std::nullopt},
        // Links are followed; one that leaves the drive cannot be resolved.
        {"C:\\Linked\\System32", windows + "\\system32"},
        {"C:\\Out", std::nullopt},
        {"C:\\Out\\new", std::nullopt},
        // What does not exist yet is appended when plainly named.
        {"C:\\Program Files\\New App\\bin", "c:\\program files\\new app\\bin"},
        {"C:\\Program Files\\New App.\\bin", std::nullopt},
        {"C:\\Program Files\\New:App", std::nullopt},
        // Not a drive path.
        {"Windows", std::nullopt},
        {"C:Windows", std::nullopt},
        {"\\\\server\\share\\Windows", std::nullopt},
        {"D:\\Windows", std::nullopt},
        {"C:\\Program Files\\..\\Windows", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolved_place(*files, c.path), c.place) << c.path;

    EXPECT_TRUE(form_within("c:\\windows\\system32", "c:\\windows"));
    EXPECT_TRUE(form_within("c:\\windows", "c:\\windows"));
    // The shared text alone is not enough: after the folder's name the path must end or go on with
    // a backslash, and here a 2 follows.
    EXPECT_FALSE(form_within("c:\\windows2", "c:\\windows"));
    // One side gets there by a trailing dot, the other through a link.
    EXPECT_TRUE(same_place(*files, "C:\\Windows.", "c:\\linked"));
    // Neither path exists, so the names below the drive are compared without regard to case.
    EXPECT_TRUE(same_place(*files, "C:\\Nothing\\Here", "c:\\NOTHING\\here"));
    // Out has no place of its own, and a path that cannot be resolved is not the same place as
    // another.
    EXPECT_FALSE(same_place(*files, "C:\\Out", "C:\\Out\\."));
}

// A writer killed in the middle leaves the old content or the new, never a mix.
TEST(WritableFileSystem, AtomicWriteKilledMidwayLeavesAWholeFile) {
    file_fixture::TempDir dir;
    auto files = make_mapped_writable_file_system({{'C', dir.path()}});
    // A mebibyte per write gives the kill a good chance of landing inside one. Each content
    // repeats a single letter, so a mixture or a short file matches neither.
    const std::string first(1 << 20, 'a');
    const std::string second(1 << 20, 'b');
    ASSERT_TRUE(files->write_file_atomic("C:\\settings.bin", first));
    for (int round = 0; round < 3; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot run on into the rest of the test
            // program. It starts with the b content and alternates.
            for (int i = 0;; ++i) (void)files->write_file_atomic("C:\\settings.bin", i % 2 ? first : second);
        }
        // Waits 20, 35 and 50 ms, so the kill arrives at a different moment in each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
        ::kill(child, SIGKILL);
        // The wait makes sure the child has ended before the file is read; a signal just sent does
        // not prove that.
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string now = file_fixture::read_file(dir.path() / "settings.bin");
        // Comparing inside EXPECT_TRUE keeps a failure message to the size instead of a megabyte
        // of letters.
        EXPECT_TRUE(now == first || now == second) << "round " << round << ": " << now.size() << " bytes";
    }
}

TEST(FailingFileSystem, InjectsFailuresAndChangesBetweenSteps) {
    FakeFileSystem fake;
    fake.add_folder("C:\\Cache").add_folder("C:\\Other");
    FailingFileSystem files(fake);
    // The rules share one count of rename calls, and the denied one is included. Call 1 is denied
    // by its path, call 2 hits the sharing violation, call 3 runs the hook first and call 4 goes
    // through. The empty path in the second rule stands for any path.
    files.deny(FsCall::rename_no_replace, "C:\\Other")
        .sharing_violation(FsCall::rename_no_replace, {}, 2)
        .fail(FsCall::create_new_file, 112)
        .before(FsCall::rename_no_replace, 3,
                [](WritableFileSystem& inner) { (void)inner.create_folders("C:\\Cache.bak"); });

    // The rule was written as C:\Other, so paths are matched without regard to case.
    EXPECT_EQ(files.rename_no_replace("c:\\other", "C:\\x").error().code, kErrorAccessDenied);
    // The second call with any path: the sharing violation; nothing moved.
    EXPECT_EQ(files.rename_no_replace("C:\\Cache", "C:\\Cache.bak").error().code, kErrorSharingViolation);
    // An injected failure is returned without passing the call on, so the fake is unchanged.
    EXPECT_TRUE(fake.exists("C:\\Cache"));
    // Someone makes the target between the check and the third rename: the fake answers as the
    // system would.
    EXPECT_EQ(files.rename_no_replace("C:\\Cache", "C:\\Cache.bak").error().code, kErrorAlreadyExists);
    EXPECT_TRUE(files.rename_no_replace("C:\\Cache", "C:\\Cache.old"));
    EXPECT_EQ(files.create_new_file("C:\\Cache.old\\f", "x").error().code, 112u);
    // A "!" marks calls failed by the wrapper. The third rename was refused by the fake itself and
    // has none. The hook works on the inner file system directly, so its create_folders does not
    // appear.
    EXPECT_EQ(files.journal(),
              (std::vector<std::string>{
                  "rename_no_replace c:\\other -> C:\\x !", "rename_no_replace C:\\Cache -> C:\\Cache.bak !",
                  "rename_no_replace C:\\Cache -> C:\\Cache.bak", "rename_no_replace C:\\Cache -> C:\\Cache.old",
                  "create_new_file C:\\Cache.old\\f !"}));
}

}  // namespace
}  // namespace od::platform
