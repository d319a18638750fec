/*
 * Checks the file helpers on a real Windows disk: atomic and flushed writes, temporary names,
 * known folders, file times, and folders whose access list is restricted. Most tests work inside
 * the fixture's temporary folder and read the results back by a second route, such as
 * std::filesystem or direct Win32 calls. The access list checks turn a folder's entries into text
 * rows with access_list_of and compare them as a set. They are skipped under Wine, which does not
 * store such lists.
 */
#include <windows.h>
// windows.h first: the security headers build on it.
#include <aclapi.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "platform/admin_folder.h"
#include "platform/environment.h"
#include "platform/file_fixture.h"
#include "platform/files.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "platform_windows/win_system.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;
using test::running_under_wine;

using file_fixture::read_file;

// GoogleTest builds a new fixture object for each test, so every test starts with an empty folder
// of its own and may use fixed file names.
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
    // The length is given because a plain literal would end at the zero byte, after "new". The 11
    // bytes are 3 + 1 + 5 + 2; they are also shorter than the old content, so a leftover tail
    // would show, and so would any translation of the line ending.
    ASSERT_TRUE(write_file_atomic(target, std::string("new\0bytes\r\n", 11)));
    EXPECT_EQ(read_file(target), std::string("new\0bytes\r\n", 11));
    // The target must be the only entry, which shows that the write left no helper file beside it.
    std::vector<fs::path> entries(fs::directory_iterator(dir_), fs::directory_iterator{});
    EXPECT_EQ(entries, std::vector<fs::path>{target});
}

// A trusted file written and read back through its own handle: what stood at its name goes, and
// the bytes read back are the ones written.
TEST_F(WinFilesTest, AWrittenFileIsMadeAnewAndReadThroughItsHandle) {
    fs::create_directories(dir_ / L"updates");
    std::ofstream(dir_ / L"updates" / L"package.bin", std::ios::binary) << "old";
    auto made = WrittenFile::create(dir_, "updates", "package.bin");
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(made->append("new "));
    ASSERT_TRUE(made->append("bytes"));
    ASSERT_TRUE(made->flush());
    char buffer[16] = {};
    // The file holds the 9 bytes "new bytes". From offset 4 only 5 remain, so the 16-byte buffer
    // is filled in part; offset 9 is the end and gives 0, not an error.
    EXPECT_EQ(made->read_at(4, std::span<char>(buffer, sizeof buffer)), 5u);
    EXPECT_EQ(std::string(buffer, 5), "bytes");
    EXPECT_EQ(made->read_at(9, std::span<char>(buffer, sizeof buffer)), 0u);
    EXPECT_EQ(made->path(), dir_ / L"updates" / L"package.bin");
    made->remove();
    *made = std::move(*WrittenFile::create(dir_, "updates", "again.bin"));
    // The object has taken over a second file by move assignment. That file must outlive the
    // temporary it was moved from, whose destruction must not remove it.
    EXPECT_TRUE(fs::exists(dir_ / L"updates" / L"again.bin"));
}

TEST_F(WinFilesTest, WriteThroughANamedPendingFileReplacesTheTargetAndLeavesNoPendingFile) {
    const fs::path target = dir_ / L"netopt_backup_v2.json";
    const fs::path pending = dir_ / L"netopt_backup_v2.json.pending";
    // A pending file left from an earlier run must not block the write; its content is simply
    // replaced.
    std::ofstream(pending, std::ios::binary) << "left by a crash";
    ASSERT_TRUE(write_file_through(target, pending, "first"));
    ASSERT_TRUE(write_file_through(target, pending, "second"));
    EXPECT_EQ(read_file(target), "second");
    EXPECT_FALSE(fs::exists(pending));
    // A folder with content holds the target's name: the move fails and the pending file goes.
    const fs::path blocked = dir_ / L"blocked";
    fs::create_directories(blocked / L"inner");
    auto result = write_file_through(blocked, dir_ / L"blocked.pending", "x");
    ASSERT_FALSE(result);
    EXPECT_FALSE(fs::exists(dir_ / L"blocked.pending"));
    // The failed move must leave the folder at the target's name with its content.
    EXPECT_TRUE(fs::is_directory(blocked / L"inner"));
}

// The parent folder is not created on the way: its absence comes back as a not_found error.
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
    // GetTempPathW ends its path with a separator and parent_path() does not, so the two are
    // compared with same_path and not as strings.
    EXPECT_TRUE(winpath::same_path(path.parent_path().string(), fs::path(std::wstring(buffer, length)).string()))
        << path.parent_path().string();
    const std::string name = path.filename().string();
    // The name is built from the prefix, the process id and a further part: in process 1234 it
    // would begin with "orvane_recycle_1234_". The id keeps processes running at the same time
    // apart.
    EXPECT_TRUE(name.starts_with("orvane_recycle_" + std::to_string(GetCurrentProcessId()) + "_")) << name;
    EXPECT_TRUE(name.ends_with(".ps1")) << name;

    // The four inner vectors exist before a thread starts and each thread appends only to its own,
    // so no lock is needed. t is captured by value because the loop goes on changing it.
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
    // 4 threads times 500 names; a single repeated name would make the set smaller than 2000.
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

// The folder's access list as (account, rights, flags) rows, and whether it is protected.
struct AccessList {
    // True when the list takes no entries from the parent folder.
    bool protected_list = false;
    // Each row reads like "SYSTEM 1f01ff 3", with rights and flags in hexadecimal. As a set, it
    // compares without regard to the order of the entries.
    std::set<std::string> rows;
};

// Gives the account name without its domain, so "SYSTEM" and not "NT AUTHORITY\SYSTEM". An account
// that cannot be looked up becomes "?", which then fails to match an expected row.
std::string sid_text(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use{};
    if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return "?";
    return od::text::from_wide(name);
}

// Reads the access list through Win32 itself, so that the tests do not rely on the code that set
// it.
AccessList access_list_of(const fs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    AccessList list;
    const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, &dacl, nullptr, &descriptor);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one. On failure the caller gets an empty list.
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    if (status != ERROR_SUCCESS) return list;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    list.protected_list = (control & SE_DACL_PROTECTED) != 0;
    // The pointer is null when the object has no access list at all; the loop then adds no rows.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        // Other kinds of entry may be laid out differently, so only allow entries are cast further
        // down. The rest leave a marker row, which makes a comparison with the expected set fail.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            list.rows.insert("not an allow entry");
            continue;
        }
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        std::ostringstream row;
        // The SID is stored inside the entry, starting at SidStart, so the address of that field
        // is the SID. std::hex stays in force for the flags, and the cast to int keeps the flag
        // byte from being printed as a character.
        row << sid_text(const_cast<DWORD*>(&allowed->SidStart)) << " " << std::hex << allowed->Mask << " "
            << static_cast<int>(header->AceFlags);
        list.rows.insert(row.str());
    }
    // dacl points into this one block, so it is freed only after the loop and dacl is not freed by
    // itself.
    LocalFree(descriptor);
    return list;
}

TEST_F(WinFilesTest, MetadataGivesSizeFolderAndLastWriteSince1970) {
    const fs::path file = dir_ / L"meta.exe";
    std::ofstream(file, std::ios::binary) << "12345";
    // FILE_WRITE_ATTRIBUTES is the access that SetFileTime needs; the content stays as written,
    // which the size of 5 checks below.
    HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 1969-12-31 23:59:59.5 UTC and then 2023-11-14 22:13:20.1234567 UTC, as file times.
    const auto set_time = [&](ULONGLONG ticks) {
        // A FILETIME keeps the 64-bit tick count as two 32-bit halves, the low one first.
        FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
        return SetFileTime(h, nullptr, nullptr, &ft) != 0;
    };
    auto files = default_file_metadata();
    ASSERT_TRUE(set_time(116444736000000000ULL - 5000000ULL));
    auto before = files->metadata(file);
    ASSERT_TRUE(before) << before.error().text();
    // 5000000 ticks of 100 nanoseconds are half a second before 1970. The seconds round down to -1
    // and the nanoseconds stay positive: -1 + 0.5 = -0.5. Cutting towards zero would give 0
    // seconds.
    EXPECT_EQ(before->last_write_seconds, -1);
    EXPECT_EQ(before->last_write_nanoseconds, 500000000u);
    ASSERT_TRUE(set_time(133444736001234567ULL));
    CloseHandle(h);
    auto after = files->metadata(file);
    ASSERT_TRUE(after);
    // 133444736001234567 less the 1970 offset 116444736000000000 leaves 17000000001234567 ticks.
    // Divided by 10000000 that is 1700000000 seconds with 1234567 ticks over, or 123456700
    // nanoseconds.
    EXPECT_EQ(after->last_write_seconds, 1700000000);
    EXPECT_EQ(after->last_write_nanoseconds, 123456700u);
    EXPECT_EQ(after->size, 5u);
    EXPECT_FALSE(after->is_directory);
    EXPECT_FALSE(after->is_name_surrogate);
    auto folder = files->metadata(dir_);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->is_directory);
    EXPECT_TRUE(files->metadata(dir_ / L"missing.exe").error().not_found());
}

TEST_F(WinFilesTest, FollowedMetadataReadsTheFileItself) {
    const fs::path file = dir_ / L"target.exe";
    std::ofstream(file, std::ios::binary) << "1234567";
    auto files = default_file_metadata();
    auto followed = files->followed_metadata(file);
    ASSERT_TRUE(followed) << followed.error().text();
    EXPECT_EQ(followed->size, 7u);
    EXPECT_FALSE(followed->is_directory);
    EXPECT_FALSE(followed->is_name_surrogate);
    // This file is no link, so reading it with or without following must give the same time.
    EXPECT_EQ(followed->last_write_seconds, files->metadata(file)->last_write_seconds);
    auto folder = files->followed_metadata(dir_);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_TRUE(folder->is_directory);
    EXPECT_TRUE(files->followed_metadata(dir_ / L"missing.exe").error().not_found());
}

TEST_F(WinFilesTest, FlushedWriteReplaceAndFileOnlyRemoval) {
    const fs::path store = dir_ / L"startup-measurements.json";
    const fs::path temp = dir_ / L"startup-measurements.json.tmp";
    ASSERT_TRUE(write_file_flushed(store, "old"));
    ASSERT_TRUE(write_file_flushed(temp, "new text"));
    ASSERT_TRUE(replace_file(temp, store));
    EXPECT_EQ(read_file(store), "new text");
    EXPECT_FALSE(fs::exists(temp));

    ASSERT_TRUE(remove_file(store));
    EXPECT_TRUE(remove_file(store).error().not_found());
    // A folder in the file's place is neither replaced nor removed.
    fs::create_directories(store / L"inner");
    ASSERT_TRUE(write_file_flushed(temp, "x"));
    // Unlike write_file_through, which clears its pending file after a failed move, replace_file
    // leaves the source in place, so the new text is not lost.
    EXPECT_FALSE(replace_file(temp, store));
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_FALSE(remove_file(store));
    EXPECT_TRUE(fs::exists(store / L"inner"));
}

TEST_F(WinFilesTest, StartupKnownFolderIsTheStartMenusStartup) {
    auto startup = default_folders()->known(KnownFolder::startup);
    ASSERT_TRUE(startup) << startup.error().text();
    EXPECT_TRUE(startup->is_absolute());
    EXPECT_TRUE(winpath::equal_ignore_case(path_to_utf8(startup->filename()), "Startup")) << path_to_utf8(*startup);
    auto roaming = default_folders()->known(KnownFolder::roaming_app_data);
    ASSERT_TRUE(roaming);
    // Lying within the roaming folder makes it the user's own Startup folder and not the one
    // shared by all users, which is under the program data folder.
    EXPECT_TRUE(winpath::is_within(path_to_utf8(*startup), path_to_utf8(*roaming)));
}

TEST_F(WinFilesTest, AdminFoldersAreCreatedExclusivelyWithTheProtectedList) {
    const fs::path folder = dir_ / L"20261217-171500";
    ASSERT_TRUE(create_admin_folder(folder));
    EXPECT_TRUE(fs::is_directory(folder));
    const auto again = create_admin_folder(folder);
    ASSERT_FALSE(again);
    // 183 is ERROR_ALREADY_EXISTS. An existing folder is an error here, unlike with
    // create_folders, so success means that this call made the folder.
    EXPECT_EQ(again.error().code, 183u);
    EXPECT_FALSE(create_admin_folder(dir_ / "missing" / "x"));
    // For a missing folder there is no answer at all, which is different from the answer "not
    // owned by administrators"; the Wine branch below checks has_value() for the same reason.
    EXPECT_FALSE(is_admin_owned(dir_ / "missing"));
    if (running_under_wine()) {
        // Wine makes owners up from Unix permissions; only the call itself can be checked.
        EXPECT_TRUE(is_admin_owned(folder).has_value());
    } else {
        const AccessList list = access_list_of(folder);
        EXPECT_TRUE(list.protected_list);
        // The expected answer depends on how the test runs: true for the new folder in an elevated
        // process, false in an ordinary one.
        EXPECT_EQ(is_admin_owned(folder), default_environment()->is_elevated());
    }
}

TEST_F(WinFilesTest, PrivateDirGrantsAdministratorsAndSystemOnlyAndHoldsItsFiles) {
    // Declared outside the block so that the path is still known after the PrivateDir is
    // destroyed, when the folder must be gone.
    fs::path made;
    {
        auto dir = PrivateDir::create_in(dir_, "orvane_script");
        ASSERT_TRUE(dir) << dir.error().text();
        made = dir->path();
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_TRUE(made.filename().string().starts_with("orvane_script_")) << made.string();

        if (running_under_wine()) {
            // Wine keeps no access list on files: it maps one to Unix permissions and makes a list
            // up from those when asked.
            std::cout << "[ SKIPPED  ] access list check: Wine does not store file access lists\n";
        } else {
            const AccessList list = access_list_of(made);
            EXPECT_TRUE(list.protected_list);
            // Full control for each, handed down to files (1) and folders (2) inside, nothing inherited.
            std::set<std::string> expected{"SYSTEM 1f01ff 3", "Administrators 1f01ff 3"};
            // Without elevation the Administrators entry grants this process nothing, so the
            // current user is expected to have a row of its own.
            if (!default_environment()->is_elevated()) {
                wchar_t user[256];
                DWORD size = 256;
                ASSERT_TRUE(GetUserNameW(user, &size));
                expected.insert(od::text::from_wide(user) + " 1f01ff 3");
            }
            EXPECT_EQ(list.rows, expected);
        }

        ASSERT_TRUE(dir->write_file("run.ps1", "Get-Date"));
        const fs::path script = dir->file_path("run.ps1");
        EXPECT_TRUE(dir->check_unchanged("run.ps1"));
        // A child reads it as PowerShell does; nobody writes, deletes or renames it meanwhile.
        HANDLE reader = CreateFileW(script.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        CloseHandle(reader);
        // This open shares reading, writing and deleting, so the sharing violation can only come
        // from a handle that is already open on the script.
        HANDLE writer =
            CreateFileW(script.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        // While dir lives, the script can be neither deleted nor renamed, and the folder around it
        // cannot be moved, so the path handed to a child keeps naming the same file.
        EXPECT_FALSE(DeleteFileW(script.c_str()));
        EXPECT_FALSE(MoveFileW(script.c_str(), (made / L"other.ps1").c_str()));
        EXPECT_FALSE(MoveFileW(made.c_str(), (dir_ / L"moved").c_str()));
        EXPECT_EQ(read_file(script), "Get-Date");

        // write_file only creates: a name already used is refused and the script is not
        // overwritten.
        auto again = dir->write_file("run.ps1", "Format-Volume");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, kErrorFileExists);

        std::ofstream(dir->file_path("result.json"), std::ios::binary) << std::string(17, 'x');
        EXPECT_EQ(dir->read_file("result.json", 17).value_or(""), std::string(17, 'x'));
        // The limit is inclusive. 17 bytes pass with a limit of 17; with 16 the call fails instead
        // of returning a shortened text.
        EXPECT_EQ(dir->read_file("result.json", 16).error().code, kErrorFileTooLarge);
        // These were not made through dir, so its destructor has to remove whatever the folder
        // holds, subfolders included.
        fs::create_directories(made / "sub");
        std::ofstream(made / "sub" / "left.txt") << "x";
    }
    EXPECT_FALSE(fs::exists(made));

    // Without a parent given, create places the folder directly in the program data folder.
    auto in_program_data = PrivateDir::create("orvane_script");
    ASSERT_TRUE(in_program_data) << in_program_data.error().text();
    EXPECT_TRUE(winpath::same_path(in_program_data->path().parent_path().string(),
                                   program_data_dir(*default_folders())->string()))
        << in_program_data->path().string();
}

}  // namespace
}  // namespace od::platform
