// The rules for paths and files from outside on real Win32: the spellings that Windows itself
// turns into another name, and the file checks on the system's own answers.

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "base/text.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform_windows/win_system.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;

class WinPathRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = unique_temp_path("od_rules_test", "dir");
        fs::create_directories(dir_ / L"Game");
        base_ = od::text::from_wide(dir_.wstring());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    std::string base_;
};

// What plain_components refuses is what Windows would read as another name.
TEST_F(WinPathRulesTest, TrailingDotsAndBlanksNameTheFolderWithoutThem) {
    auto files = default_writable_file_system();
    const std::string game = base_ + "\\Game";
    auto real = files->final_path(game);
    ASSERT_TRUE(real) << real.error().text();
    for (const char* spelling : {"Game.", "Game..", "Game ", "Game. ."}) {
        EXPECT_FALSE(winpath::plain_components(spelling)) << spelling;
        auto named = files->final_path(base_ + "\\" + spelling);
        ASSERT_TRUE(named) << spelling << ": " << named.error().text();
        EXPECT_EQ(*named, *real) << spelling;
    }
    EXPECT_FALSE(winpath::plain_components("Game::$INDEX_ALLOCATION"));
    if (auto stream = files->final_path(game + "::$INDEX_ALLOCATION")) {
        EXPECT_EQ(*stream, *real);
    } else {
        std::cout << "[ NOTE     ] this system does not open a folder by its index stream (" << stream.error().text()
                  << ")\n";
    }
    EXPECT_TRUE(winpath::plain_components("Game"));
}

// A game folder in a library that is a junction to a system folder is not one to act in; the
// library itself may be one.
TEST_F(WinPathRulesTest, AFolderFromOutsideReachesItsRootThroughNoJunction) {
    auto files = default_file_system();
    const std::string library = base_ + "\\Library";
    fs::create_directories(dir_ / L"Library" / L"steamapps" / L"common" / L"Game");
    fs::create_directories(dir_ / L"System32");
    EXPECT_TRUE(check_plain_folder(*files, library + "\\steamapps\\common\\Game", library));
    EXPECT_TRUE(check_plain_folder(*files, library + "\\steamapps\\common\\New\\cfg", library));
    EXPECT_FALSE(check_plain_folder(*files, base_ + "\\System32", library));
    if (!test::make_junction(dir_ / L"Library" / L"steamapps" / L"common" / L"Linked", dir_ / L"System32") ||
        !test::make_junction(dir_ / L"LinkedLibrary", dir_ / L"Library")) {
        std::cout << "[ NOTE     ] this system makes no junctions (error " << GetLastError() << ")\n";
        return;
    }
    for (const std::string& folder :
         {library + "\\steamapps\\common\\Linked", library + "\\steamapps\\common\\Linked\\x"}) {
        auto linked = check_plain_folder(*files, folder, library);
        ASSERT_FALSE(linked) << folder;
        EXPECT_EQ(linked.error(), linked_path_error(library + "\\steamapps\\common\\Linked")) << folder;
    }
    const std::string through = base_ + "\\LinkedLibrary";
    EXPECT_TRUE(check_plain_folder(*files, through + "\\steamapps\\common\\Game", through));
}

TEST_F(WinPathRulesTest, ACappedReadTakesOnlyAPlainFileUpToItsCap) {
    std::ofstream(dir_ / L"Game" / L"state.json", std::ios::binary) << "0123456789";
    EXPECT_EQ(read_file_capped(dir_ / L"Game" / L"state.json", 10), "0123456789");
    auto large = read_file_capped(dir_ / L"Game" / L"state.json", 9);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().code, kErrorFileTooLarge);
    for (const fs::path& path : {dir_ / L"Game", fs::path(L"\\\\.\\NUL")}) {
        auto read = read_file_capped(path, 100);
        ASSERT_FALSE(read) << path;
        EXPECT_EQ(read.error().code, kErrorBadFileType) << path << ": " << read.error().text();
    }
    EXPECT_TRUE(read_file_capped(dir_ / L"missing.json", 100).error().not_found());

    // The file-system facility's reads take the same rule.
    auto files = default_file_system();
    EXPECT_EQ(files->read_head(base_ + "\\Game\\state.json", 4), "0123");
    auto folder = files->read_head(base_ + "\\Game", 4);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, kErrorBadFileType);
}

TEST_F(WinPathRulesTest, ATrustedWriteRefusesAFileWithOtherNames) {
    const fs::path plain = dir_ / L"Game" / L"plain.json";
    std::ofstream(plain, std::ios::binary) << "{}";
    EXPECT_TRUE(check_plain_write_target(plain));
    EXPECT_TRUE(check_plain_write_target(dir_ / L"Game" / L"new.json"));
    const fs::path twin = dir_ / L"twin.json";
    if (CreateHardLinkW(twin.c_str(), plain.c_str(), nullptr)) {
        auto checked = check_plain_write_target(plain);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code, kErrorAccessDenied);
        EXPECT_NE(checked.error().message.find("hard links"), std::string::npos) << checked.error().message;
    } else {
        std::cout << "[ NOTE     ] this system makes no hard links (error " << GetLastError() << ")\n";
    }
    auto folder = check_plain_write_target(dir_ / L"Game");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, kErrorBadFileType);
}

TEST_F(WinPathRulesTest, AnUndoCopyIsMadeOnceThroughATemporarySibling) {
    auto files = default_writable_file_system();
    const std::string copy = base_ + "\\Game\\basic.ini.orvane_backup";
    EXPECT_EQ(keep_undo_copy(*files, copy, "first"), true);
    EXPECT_EQ(keep_undo_copy(*files, copy, "second"), false);
    EXPECT_EQ(files->read_head(copy, 100), "first");
    std::ofstream(dir_ / L"Game" / L".basic.ini.orvane_backup_1_2_3.tmp", std::ios::binary) << "partial";
    EXPECT_EQ(sweep_undo_leftovers(*files, copy), 1u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / L"Game")) ++entries;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace od::platform
