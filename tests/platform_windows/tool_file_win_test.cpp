// Checked places and files on Win32 (tool_file.h, admin_folder.h): CNG's digest, what a held file
// and folder keep out, and the access-list reading of a folder a user can change.
#include <windows.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "platform/admin_folder.h"
#include "platform/files.h"
#include "platform/tool_file.h"
#include "platform_windows/win_system.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;
using test::running_under_wine;

class WinCheckedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = unique_temp_path("od_checked_files", "dir");
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

std::string hex_of(std::string_view bytes) {
    auto sum = file_sha256(bytes);
    return sum ? text::hex_lower(std::string_view(reinterpret_cast<const char*>(sum->data()), sum->size())) : "";
}

TEST(WinFileDigest, CngGivesTheStandardDigest) {
    EXPECT_EQ(hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(WinCheckedFiles, AHeldFileAndItsFolderCannotBeReplacedUntilReleased) {
    const fs::path lib = dir_ / L"WebView2Loader.dll";
    const std::string genuine = "MZ shipped loader";
    std::ofstream(lib, std::ios::binary) << genuine;
    const FileRule digest_only{false, true, FileDigest{genuine.size(), hex_of(genuine)}};
    {
        auto held = hold_checked_file(lib, digest_only);
        ASSERT_TRUE(held) << held.error().text;
        EXPECT_TRUE(fs::equivalent(held->load_path(), lib));
        EXPECT_FALSE(DeleteFileW(lib.c_str()));
        EXPECT_FALSE(MoveFileExW(lib.c_str(), (dir_ / L"moved.dll").c_str(), 0));
        HANDLE writer = CreateFileW(lib.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        if (!running_under_wine()) {
            // Wine renames a folder whatever its open handles share; Windows refuses while held.
            const fs::path renamed = dir_.parent_path() / (dir_.filename().wstring() + L"-renamed");
            EXPECT_FALSE(MoveFileExW(dir_.c_str(), renamed.c_str(), 0));
        }
        // A library loads through the hold: the loader's own open shares reading.
        HMODULE module = LoadLibraryExW(held->load_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (module != nullptr) FreeLibrary(module);
    }
    std::ofstream(lib, std::ios::binary) << "MZ planted loader";
    auto planted = hold_checked_file(lib, digest_only);
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error().kind, HeldFileError::Kind::mismatch) << planted.error().text;
    EXPECT_TRUE(DeleteFileW(lib.c_str()));
}

TEST_F(WinCheckedFiles, AFolderTheUserCanChangeIsRefused) {
    // A copy of the program folder whose access list grants the user write, as a folder under
    // Downloads has.
    const fs::path folder = dir_ / L"Orvane Davov";
    fs::create_directories(folder);
    std::ofstream(folder / L"WinDivert.dll", std::ios::binary) << "MZ";
    ASSERT_TRUE(od::platform::test::grant_everyone_write(folder));

    auto check = hold_folder_checked(folder);
    ASSERT_TRUE(check) << check.error().text();
    ASSERT_TRUE(check->other_writer);
    // Wine makes the owner up from the Unix owner (the user running it), which is already enough
    // to refuse; Windows names the owner too, since the test folder is the user's.
    EXPECT_TRUE(check->other_writer->starts_with("owner S-1-5-") || *check->other_writer == "S-1-1-0")
        << *check->other_writer;
    auto file = hold_checked_file(folder / L"WinDivert.dll", FileRule{});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, HeldFileError::Kind::unprotected) << file.error().text;

    if (!running_under_wine()) {
        // Only a real Windows has folders that only administrators can change.
        wchar_t system[MAX_PATH]{};
        ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
        auto system_check = hold_folder_checked(system);
        ASSERT_TRUE(system_check);
        EXPECT_FALSE(system_check->other_writer) << *system_check->other_writer;
    }
}

}  // namespace
}  // namespace od::platform
