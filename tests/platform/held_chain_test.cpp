// Folders held from their root down (HeldChain in platform/file_system.h): what a hold refuses on
// the way, and that every call of a held folder stays in it once its path names somewhere else.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fake/failing_file_system.h"
#include "platform/fake/file_system_fake.h"
#include "platform/file_fixture.h"
#include "platform/linux/file_system_linux.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;

// C:\Root\Plain\Deep is plain; C:\Root\Inner is a link to C:\Root\Plain (it stays inside the root,
// so only the refusal of each folder on the way, not the resolved place, keeps it out);
// C:\Root\File is a file; C:\Root\Out a link to C:\Elsewhere; C:\Given links to C:\Root.
void lay_out_stand_in(const fs::path& drive) {
    fs::create_directories(drive / "Root" / "Plain" / "Deep");
    fs::create_directories(drive / "Elsewhere");
    fs::create_directory_symlink(drive / "Root" / "Plain", drive / "Root" / "Inner");
    fs::create_directory_symlink(drive / "Elsewhere", drive / "Root" / "Out");
    fs::create_directory_symlink(drive / "Root", drive / "Given");
    std::ofstream(drive / "Root" / "File") << "x";
}

void lay_out_fake(FakeFileSystem& fake) {
    fake.add_folder("C:\\Root\\Plain\\Deep").add_folder("C:\\Elsewhere").add_file("C:\\Root\\File", "x");
    fake.add_link("C:\\Root\\Inner", "C:\\Root\\Plain", kReparseTagSymlink);
    fake.add_link("C:\\Root\\Out", "C:\\Elsewhere", kReparseTagSymlink);
    fake.add_link("C:\\Given", "C:\\Root", kReparseTagSymlink);
}

void check_holds(WritableFileSystem& files) {
    struct Case {
        const char* folder;
        const char* root;
        bool create;
        std::optional<OsError> refused;  // nothing: held
    };
    const Case cases[] = {
        {"C:\\Root\\Plain\\Deep", "C:\\Root", false, std::nullopt},
        {"C:\\Root\\plain\\DEEP", "C:\\Root", false, std::nullopt},
        {"C:\\Given\\Plain", "C:\\Given", false, std::nullopt},  // the root itself may be a link
        {"C:\\Root\\Inner", "C:\\Root", false, linked_path_error("C:\\Root\\Inner")},
        {"C:\\Root\\Inner\\Deep", "C:\\Root", false, linked_path_error("C:\\Root\\Inner")},
        {"C:\\Root\\Out\\New", "C:\\Root", true, linked_path_error("C:\\Root\\Out")},
        {"C:\\Root\\File\\Below", "C:\\Root", true, not_plain_file_error("C:\\Root\\File")},
        {"C:\\Root\\Missing\\Below", "C:\\Root", false, os_error(kErrorPathNotFound)},
        {"C:\\Elsewhere", "C:\\Root", false, outside_root_error("C:\\Elsewhere", "C:\\Root")},
        {"C:\\Root\\..\\Elsewhere", "C:\\Root", false, outside_root_error("C:\\Root\\..\\Elsewhere", "C:\\Root")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        auto held = files.hold_folder(c.folder, c.root, c.create);
        if (c.refused) {
            ASSERT_FALSE(held);
            EXPECT_EQ(held.error().code, c.refused->code) << held.error().text();
            if (!c.refused->message.empty()) {
                EXPECT_EQ(held.error().text(), c.refused->text());
            }
        } else {
            ASSERT_TRUE(held) << held.error().text();
            EXPECT_EQ((*held)->path(), c.folder);
        }
    }
    // A missing chain is made when asked, and nothing is made through a refused one.
    auto made = files.hold_folder("C:\\Root\\New\\Deeper", "C:\\Root", true);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(files.info("C:\\Root\\New\\Deeper")->is_directory());
    EXPECT_FALSE(files.exists("C:\\Elsewhere\\New"));

    // Inside a held folder: names are single plain components, and a link is never read through.
    auto held = files.hold_folder("C:\\Root", "C:\\", false);
    ASSERT_TRUE(held);
    for (const char* bad : {"..", "a\\b", "", "NUL"}) {
        EXPECT_EQ((*held)->create_new_file(bad, "x").error().code, kErrorInvalidName) << bad;
    }
    EXPECT_EQ((*held)->read_file("Out", 10).error().code, kErrorBadFileType);
    EXPECT_EQ((*held)->hold("Inner", false).error(), linked_path_error("C:\\Root\\Inner"));
    EXPECT_TRUE((*held)->info("Out")->is_name_surrogate());
    ASSERT_TRUE((*held)->create_new_file("a.txt", "one"));
    EXPECT_EQ((*held)->create_new_file("A.TXT", "two").error().code, kErrorFileExists);
    ASSERT_TRUE((*held)->write_file_atomic("a.txt", "three"));
    EXPECT_EQ((*held)->read_file("A.txt", 100), "three");
    ASSERT_TRUE((*held)->rename_no_replace("a.txt", "b.txt"));
    EXPECT_EQ((*held)->rename_no_replace("b.txt", "Plain").error().code, kErrorAlreadyExists);
    ASSERT_TRUE((*held)->delete_file("b.txt"));
    EXPECT_EQ((*held)->delete_file("Plain").error().code, kErrorAccessDenied);
    bool listed = false;
    const auto entries = (*held)->list();
    ASSERT_TRUE(entries);
    for (const DirEntry& entry : *entries) {
        if (entry.name == "Plain") listed = entry.path == "C:\\Root\\Plain" && entry.info->is_directory();
    }
    EXPECT_TRUE(listed);
}

TEST(HeldChain, HoldsFromTheRootDownAndRefusesEveryLinkOnTheWay) {
    file_fixture::TempDir dir;
    lay_out_stand_in(dir.path());
    auto mapped = make_mapped_writable_file_system({{'C', dir.path()}});
    {
        SCOPED_TRACE("Linux stand-in");
        check_holds(*mapped);
    }
    FakeFileSystem fake;
    lay_out_fake(fake);
    {
        SCOPED_TRACE("fake");
        check_holds(fake);
    }
    // The check that is a hold's first step refuses a link in the middle of the chain by itself,
    // although this one resolves inside the root.
    for (const char* folder : {"C:\\Root\\Inner\\Deep", "C:\\Root\\Inner"}) {
        EXPECT_EQ(check_plain_folder(*mapped, folder, "C:\\Root").error(), linked_path_error("C:\\Root\\Inner"))
            << folder;
        EXPECT_EQ(check_plain_folder(fake, folder, "C:\\Root").error(), linked_path_error("C:\\Root\\Inner")) << folder;
    }
}

// Held, then renamed away and replaced by a link to a system folder: every call still lands in
// the folder that was held, none in the system folder.
TEST(HeldChain, EveryCallStaysInTheHeldFolderAfterItsPathIsSwapped) {
    file_fixture::TempDir dir;
    const fs::path game = dir.path() / "Users" / "ann" / "Game";
    const fs::path system = dir.path() / "Windows" / "System32";
    fs::create_directories(game / "Sub");
    fs::create_directories(system / "Sub");
    std::ofstream(game / "settings.ini") << "game";
    std::ofstream(system / "settings.ini") << "system";
    auto files = make_mapped_writable_file_system({{'C', dir.path()}});
    auto held = files->hold_folder("C:\\Users\\ann\\Game", "C:\\Users\\ann", false);
    ASSERT_TRUE(held) << held.error().text();

    fs::rename(game, dir.path() / "Users" / "ann" / "Moved");
    fs::create_directory_symlink(system, game);
    HeldChain& folder = **held;
    EXPECT_EQ(folder.read_file("settings.ini", 100), "game");
    ASSERT_TRUE(folder.create_new_file("new.txt", "n"));
    ASSERT_TRUE(folder.write_file_atomic("settings.ini", "optimised"));
    ASSERT_TRUE(folder.rename_no_replace("new.txt", "renamed.txt"));
    ASSERT_TRUE(folder.rename_replace_file("renamed.txt", "replaced.txt"));
    ASSERT_TRUE(folder.delete_file("replaced.txt"));
    auto sub = folder.hold("Sub", false);
    ASSERT_TRUE(sub);
    ASSERT_TRUE((*sub)->create_new_file("deep.txt", "d"));
    EXPECT_EQ(folder.list()->size(), 2u);

    EXPECT_EQ(file_fixture::read_file(system / "settings.ini"), "system");
    EXPECT_EQ(std::distance(fs::directory_iterator(system), fs::directory_iterator()), 2);
    EXPECT_TRUE(fs::is_empty(system / "Sub"));
    const fs::path moved = dir.path() / "Users" / "ann" / "Moved";
    EXPECT_EQ(file_fixture::read_file(moved / "settings.ini"), "optimised");
    EXPECT_TRUE(fs::exists(moved / "Sub" / "deep.txt"));
    EXPECT_FALSE(fs::exists(moved / "new.txt"));
}

// A hold through the failure-injecting wrapper reaches the inner system's chain, and its calls are
// journalled and failed by path like the wrapper's own.
TEST(HeldChain, TheFailingWrapperJournalsAndFailsHeldCalls) {
    file_fixture::TempDir dir;
    fs::create_directories(dir.path() / "Game");
    auto mapped = make_mapped_writable_file_system({{'C', dir.path()}});
    FailingFileSystem files(*mapped);
    files.fail(FsCall::write_file_atomic, kErrorSharingViolation, "C:\\Game\\b.txt");
    auto held = files.hold_folder("C:\\Game", "C:\\", false);
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->create_new_file("a.txt", "a"));
    EXPECT_EQ((*held)->write_file_atomic("b.txt", "b").error().code, kErrorSharingViolation);
    const auto journal = files.journal();
    EXPECT_NE(std::find(journal.begin(), journal.end(), "create_new_file C:\\Game\\a.txt"), journal.end());
    EXPECT_NE(std::find(journal.begin(), journal.end(), "write_file_atomic C:\\Game\\b.txt !"), journal.end());
    EXPECT_TRUE(fs::exists(dir.path() / "Game" / "a.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "Game" / "b.txt"));
}

}  // namespace
}  // namespace od::platform
