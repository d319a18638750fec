#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/file_fixture.h"
#include "platform/files.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;

using file_fixture::read_file;

class WinFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = unique_temp_path("od_files_test", "dir");
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(WinFilesTest, AtomicWriteReplacesAnExistingFile) {
    const fs::path target = dir_ / L"réglages.json";
    ASSERT_TRUE(write_file_atomic(target, "old content that is longer"));
    ASSERT_TRUE(write_file_atomic(target, std::string("new\0bytes\r\n", 11)));
    EXPECT_EQ(read_file(target), std::string("new\0bytes\r\n", 11));
    std::vector<fs::path> entries(fs::directory_iterator(dir_), fs::directory_iterator{});
    EXPECT_EQ(entries, std::vector<fs::path>{target});
}

TEST_F(WinFilesTest, AtomicWriteIntoAMissingFolderFailsAsNotFound) {
    auto result = write_file_atomic(dir_ / "missing" / "x.json", "x");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().not_found()) << result.error().text();
}

TEST_F(WinFilesTest, TempNamesAreInTheTemporaryFolderAndNeverRepeat) {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    ASSERT_GT(length, 0u);
    const fs::path path = unique_temp_path("orvane_recycle", "ps1");
    EXPECT_TRUE(winpath::same_path(path.parent_path().string(), fs::path(std::wstring(buffer, length)).string()))
        << path.parent_path().string();
    const std::string name = path.filename().string();
    EXPECT_TRUE(name.starts_with("orvane_recycle_" + std::to_string(GetCurrentProcessId()) + "_")) << name;
    EXPECT_TRUE(name.ends_with(".ps1")) << name;

    std::vector<std::vector<std::string>> names(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) names[t].push_back(unique_temp_name("x", "tmp"));
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& list : names) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), 2000u);
}

TEST_F(WinFilesTest, KnownFoldersAreAbsoluteAndHoldTheProgramsFolders) {
    auto folders = default_folders();
    for (KnownFolder folder :
         {KnownFolder::documents, KnownFolder::desktop, KnownFolder::roaming_app_data, KnownFolder::local_app_data,
          KnownFolder::program_data, KnownFolder::temp, KnownFolder::program_files}) {
        auto path = folders->known(folder);
        ASSERT_TRUE(path) << known_folder_name(folder) << ": " << path.error().text();
        EXPECT_TRUE(path->is_absolute()) << known_folder_name(folder);
        EXPECT_TRUE(fs::is_directory(*path)) << known_folder_name(folder) << " " << path->string();
    }
    EXPECT_EQ(app_data_dir(*folders)->filename(), "com.orvanesuite.app");
    EXPECT_EQ(local_data_dir(*folders)->filename(), "OrvaneZuzud");
    EXPECT_EQ(*local_backup_root(*folders),
              *folders->known(KnownFolder::program_data) / "OrvaneZuzud" / "leftover-backups");
    // The temporary folder comes without a separator at its end, like the others.
    EXPECT_FALSE(folders->known(KnownFolder::temp)->filename().empty());
}

}  // namespace
}  // namespace od::platform
