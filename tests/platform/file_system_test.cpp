// The file-system facility: the Linux stand-in on a temporary tree standing for drive C, and the
// in-memory fake.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/fake/file_system_fake.h"
#include "platform/file_fixture.h"
#include "platform/linux/file_system_linux.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;

struct Tree {
    file_fixture::TempDir dir;
    std::unique_ptr<FileSystem> files;
    Tree() {
        fs::create_directories(dir.path() / "Program Files" / "App");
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
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"Dangling|C:\\Dangling", "Link|C:\\Link", "Program Files|C:\\Program Files"}));
    for (const auto& e : *root) {
        ASSERT_TRUE(e.info) << e.name;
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
    EXPECT_EQ(t.files->read_head("C:\\Program Files\\App\\Unins000.exe", 4).value(), "MZ01");
    EXPECT_EQ(t.files->read_head("c:\\program files\\app\\unins000.exe", 1000).value(), "MZ0123456789");
    EXPECT_TRUE(t.files->read_head("C:\\Program Files\\App\\Other.exe", 4).error().not_found());
    EXPECT_EQ(t.files->native_path("C:\\program files\\app\\UNINS000.exe"),
              t.dir.path() / "Program Files" / "App" / "Unins000.exe");
    EXPECT_FALSE(t.files->native_path("E:\\x"));
    EXPECT_TRUE(t.files->list("C:\\Program Files\\App\\Unins000.exe").error().code != 0);
}

TEST(FakeFileSystem, ScriptedTreeAndFailures) {
    FakeFileSystem files;
    files.add_file("C:\\Apps\\Tool\\tool.exe", "bytes")
        .add_link("C:\\Apps\\Junction", std::string("C:\\Apps\\Tool"))
        .unreadable_entry("C:\\Apps\\Secret")
        .fail_list("C:\\Locked")
        .fail_info("C:\\Apps\\Tool\\odd.dat")
        .fail_read("C:\\Apps\\Tool\\tool.exe", 32);
    auto apps = files.list("c:\\apps");
    ASSERT_TRUE(apps);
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
    EXPECT_EQ(files.read_head("C:\\Apps\\Tool\\tool.exe", 3).error().code, 32u);
    EXPECT_TRUE(files.exists("C:\\Apps\\Junction"));
    EXPECT_FALSE(files.exists("C:\\Nothing"));
    EXPECT_EQ(files.info("C:\\Apps\\Tool\\tool.exe")->size, 5u);
}

}  // namespace
}  // namespace od::platform
