/*
 * Runs the platform layer's file system, path resolution, directory-buffer walker and held folders
 * against real Win32 calls. Each test builds its own tree under a fresh temporary path, turns the
 * wide path into narrow text with from_wide, acts through the platform interface and compares
 * names, sizes and error codes with exact values. No state passes between tests, but within one
 * the steps build on each other, so a rename or delete decides what later lines find. Where the
 * system makes no junctions or lets a held folder be renamed, a note is printed instead of a
 * failure.
 */
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <fstream>
#include <vector>

#include "base/text.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/path_place.h"
#include "platform/volume_storage.h"
#include "platform_windows/win_system.h"

namespace od::platform {
namespace {

namespace fs = std::filesystem;
using test::make_junction;

TEST(WinFileSystem, TreeWithAJunction) {
    const fs::path dir = unique_temp_path("od_fs_test", "dir");
    fs::create_directories(dir / L"Program Files" / L"Äpp");
    // The stream is a temporary, closed at the end of the statement, so its 12 bytes are in the
    // file before the listing asks for the size.
    std::ofstream(dir / L"Program Files" / L"Äpp" / L"unins000.exe", std::ios::binary) << "MZ0123456789";
    const std::string base = od::text::from_wide(dir.wstring());
    auto files = default_file_system();

    auto listed = files->list(base + "\\Program Files\\Äpp");
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "unins000.exe");
    ASSERT_TRUE((*listed)[0].info);
    EXPECT_EQ((*listed)[0].info->size, 12u);
    EXPECT_FALSE((*listed)[0].info->is_directory());

    // Forward slashes and changed letter case, ä for Ä included, must still reach the file created
    // above. Of its 12 bytes, read_head with 4 gives only "MZ01".
    const std::string exe = base + "/program files/äpp/UNINS000.EXE";
    EXPECT_TRUE(files->exists(exe));
    EXPECT_EQ(files->info(exe)->size, 12u);
    EXPECT_EQ(files->read_head(exe, 4).value(), "MZ01");
    EXPECT_TRUE(files->info(base + "\\Program Files")->is_directory());
    // A missing name is a plain false from exists, but an error from info and list, and
    // not_found() must recognise that error for a file as well as for a folder.
    EXPECT_FALSE(files->exists(base + "\\Gone.exe"));
    EXPECT_TRUE(files->info(base + "\\Gone.exe").error().not_found());
    EXPECT_TRUE(files->list(base + "\\Gone").error().not_found());

    // info has to describe the junction itself and not the folder behind it, or the reparse tag
    // would be lost; a path that goes on through the junction must still reach the file in the
    // target.
    if (make_junction(dir / L"Link", dir / L"Program Files" / L"Äpp")) {
        auto link = files->info(base + "\\Link");
        ASSERT_TRUE(link) << link.error().text();
        EXPECT_TRUE(link->is_name_surrogate());
        EXPECT_EQ(link->reparse_tag, kReparseTagMountPoint);
        auto root = files->list(base);
        ASSERT_TRUE(root);
        auto entry = std::find_if(root->begin(), root->end(), [](const DirEntry& e) { return e.name == "Link"; });
        ASSERT_NE(entry, root->end());
        EXPECT_EQ(entry->info->reparse_tag, kReparseTagMountPoint);
        EXPECT_TRUE(files->exists(base + "\\Link\\unins000.exe"));
        // RemoveDirectoryW takes away the junction and leaves its target alone, so the recursive
        // cleanup below meets no link.
        RemoveDirectoryW((dir / L"Link").c_str());
    } else {
        std::cout << "[ NOTE     ] this system makes no junctions (error " << GetLastError() << ")\n";
    }
    std::error_code ec;
    // With an error_code the cleanup reports a failure instead of throwing, so a leftover folder
    // does not fail the test.
    fs::remove_all(dir, ec);
}

// The writing half on real Win32: the codes the features test for come from the system itself.
TEST(WinFileSystem, WritingHalf) {
    const fs::path dir = unique_temp_path("od_fs_write", "dir");
    fs::create_directories(dir);
    const std::string base = od::text::from_wide(dir.wstring());
    auto files = default_writable_file_system();

    ASSERT_TRUE(files->create_folders(base + "\\Cache\\Inner"));
    // The folder already exists under another letter case, and that counts as success, not as an
    // error.
    EXPECT_TRUE(files->create_folders(base + "\\cache"));
    ASSERT_TRUE(files->create_new_file(base + "\\Cache\\Inner\\a.txt", "one"));
    // The refused second write must leave the first content: the size of 3 below and the "one"
    // read after the rename both depend on it.
    EXPECT_EQ(files->create_new_file(base + "\\Cache\\Inner\\a.txt", "two").error().code, kErrorFileExists);
    auto meta = files->followed_metadata(base + "\\Cache\\Inner\\a.txt");
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->size, 3u);
    EXPECT_GT(meta->last_write_seconds, 1500000000);
    EXPECT_TRUE(files->followed_metadata(base + "\\Cache")->is_directory);

    ASSERT_TRUE(files->create_folders(base + "\\Empty"));
    // Even an empty folder counts as a taken name. Cache has to stay where it was after the
    // refusal, because the next rename moves it.
    auto onto_empty = files->rename_no_replace(base + "\\Cache", base + "\\Empty");
    ASSERT_FALSE(onto_empty);
    EXPECT_EQ(onto_empty.error().code, kErrorAlreadyExists);
    ASSERT_TRUE(files->rename_no_replace(base + "\\Cache", base + "\\Cache.orvane-launcher-backup"));
    EXPECT_FALSE(files->exists(base + "\\Cache"));
    EXPECT_EQ(files->read_head(base + "\\Cache.orvane-launcher-backup\\Inner\\a.txt", 10).value(), "one");

    // f.txt starts as "new" and is copied to g.txt; g.txt is then overwritten with "replacement"
    // and moved over f.txt. Reading "replacement" from f.txt shows that both the overwrite and the
    // replacing move took effect. With false as the last argument, a copy onto an existing file is
    // refused.
    ASSERT_TRUE(files->write_file_atomic(base + "\\f.txt", "new"));
    ASSERT_TRUE(files->copy_file(base + "\\f.txt", base + "\\g.txt", false));
    EXPECT_EQ(files->copy_file(base + "\\f.txt", base + "\\g.txt", false).error().code, kErrorFileExists);
    ASSERT_TRUE(files->write_file_atomic(base + "\\g.txt", "replacement"));
    ASSERT_TRUE(files->rename_replace_file(base + "\\g.txt", base + "\\f.txt"));
    EXPECT_EQ(files->read_head(base + "\\f.txt", 20).value(), "replacement");
    // delete_file is for files: it refuses a folder even when that is empty, and deleting the same
    // file twice gives not_found the second time.
    EXPECT_FALSE(files->delete_file(base + "\\Empty"));
    ASSERT_TRUE(files->delete_file(base + "\\f.txt"));
    EXPECT_TRUE(files->delete_file(base + "\\f.txt").error().not_found());

    auto final = files->final_path(base + "\\CACHE.ORVANE-LAUNCHER-BACKUP\\inner");
    ASSERT_TRUE(final) << final.error().text();
    EXPECT_FALSE(final->starts_with("\\\\?\\")) << *final;
    EXPECT_TRUE(final->ends_with("\\Cache.orvane-launcher-backup\\Inner")) << *final;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A folder is decided on what it is, not on how it is spelt: a short name, trailing dots and the
// stream suffixes that name the folder itself all land on it.
TEST(WinPathPlace, EverySpellingLandsOnTheFolder) {
    const fs::path dir = unique_temp_path("od_place_test", "dir");
    fs::create_directories(dir / L"Long Folder Name" / L"Inner");
    const std::string folder = od::text::from_wide((dir / L"Long Folder Name").wstring());
    auto files = default_file_system();
    const auto place = resolved_place(*files, folder);
    ASSERT_TRUE(place);
    wchar_t buffer[MAX_PATH] = {};
    // GetShortPathNameW returns 0 on failure and the size it needs when the buffer is too small,
    // so both bounds are checked before the buffer is read.
    const DWORD n = GetShortPathNameW((dir / L"Long Folder Name").c_str(), buffer, MAX_PATH);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
    const std::string short_name = od::text::from_wide(buffer);
    // A volume that keeps no short names hands the long one back; the test stops here then, since
    // comparing the folder with itself would prove nothing.
    ASSERT_EQ(short_name.find("Long Folder Name"), std::string::npos) << short_name;

    // The dots are joined to the name without a separator, so ".." here is two trailing dots,
    // which Windows drops, and not the parent folder.
    for (const auto& spelling : {short_name, folder + ".", folder + ".."}) {
        EXPECT_EQ(resolved_place(*files, spelling), place) << spelling;
    }
    // NTFS opens the folder itself through these; a file system without streams (Wine's) refuses
    // the name, and what cannot be resolved is never taken for another place.
    for (const auto& spelling : {folder + "::$INDEX_ALLOCATION", folder + ":$I30:$INDEX_ALLOCATION"}) {
        const auto resolved = resolved_place(*files, spelling);
        EXPECT_TRUE(!resolved || resolved == place) << spelling << ": " << files->final_path(spelling).error().text();
    }
    // A place is kept in lower case: the short name is resolved to the long one and "\INNER" comes
    // out as "\inner".
    EXPECT_EQ(resolved_place(*files, short_name + "\\INNER"), *place + "\\inner");
    // A last part that does not exist yet is added to its resolved parent. With a trailing dot it
    // is refused: Windows would drop the dot on creation, so the text would not match the folder
    // made.
    EXPECT_EQ(resolved_place(*files, short_name + "\\Not Yet"), *place + "\\not yet");
    EXPECT_FALSE(resolved_place(*files, short_name + "\\Not Yet."));

    // The Windows folder itself.
    wchar_t windows[MAX_PATH] = {};
    ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::string system = od::text::from_wide(windows);
    const auto system_place = resolved_place(*files, system);
    ASSERT_TRUE(system_place);
    for (const auto& spelling : {system + ".", system + ".."}) {
        EXPECT_EQ(resolved_place(*files, spelling), system_place) << spelling;
    }
    const auto stream = resolved_place(*files, system + "::$INDEX_ALLOCATION");
    EXPECT_TRUE(!stream || stream == system_place);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace od::platform

namespace od::platform {
namespace {

// The portable walker reads what GetFileInformationByHandleEx really writes.
TEST(WinDirectoryBuffer, WalkerReadsARealListing) {
    const fs::path dir = unique_temp_path("od_dirinfo_test", "dir");
    fs::create_directories(dir);
    std::ofstream(dir / L"a.txt", std::ios::binary) << "12345";
    std::ofstream(dir / L"Ünïcode-name.bin", std::ios::binary) << "1";
    // 300 entries in a 4096-byte buffer would leave under 14 bytes each, less than the name
    // "filler-0.dat" takes in UTF-16, so one call cannot return them all.
    for (int i = 0; i < 300; ++i) std::ofstream(dir / (L"filler-" + std::to_wstring(i) + L".dat"), std::ios::binary);

    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS, and listing through the
    // handle needs FILE_LIST_DIRECTORY.
    HANDLE folder =
        CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> buffer(4096);  // small, so the listing takes several calls
    std::vector<DirInfoEntry> entries;
    DWORD error = 0;
    // The handle remembers the position between calls. The loop normally ends on the error that
    // marks the end of the listing; the limit of 1000 only stops one that never ends.
    for (int call = 0; call < 1000; ++call) {
        // In this Win32 enumeration 11 restarts the listing from the beginning and 10 continues
        // it, so 11 is used for the first call alone.
        const auto info_class = static_cast<FILE_INFO_BY_HANDLE_CLASS>(call == 0 ? 11 : 10);
        if (!GetFileInformationByHandleEx(folder, info_class, buffer.data(), static_cast<DWORD>(buffer.size()))) {
            // Taken at once, because CloseHandle below may change the thread's last error.
            error = GetLastError();
            break;
        }
        // The entries are collected before the next call overwrites the same buffer.
        for (auto& e : walk_directory_buffer(buffer)) entries.push_back(std::move(e));
    }
    CloseHandle(folder);
    EXPECT_EQ(error, kErrorNoMoreFiles);
    auto find = [&](std::string_view name) {
        return std::find_if(entries.begin(), entries.end(), [&](const DirInfoEntry& e) { return e.name == name; });
    };
    ASSERT_NE(find("a.txt"), entries.end());
    EXPECT_EQ(find("a.txt")->end_of_file, 5);
    // The number is 1970-01-01 in 100-nanosecond ticks since 1601, so creation_time is expected as
    // a raw file time and not as Unix seconds.
    EXPECT_GT(find("a.txt")->creation_time, 116444736000000000);
    ASSERT_NE(find("Ünïcode-name.bin"), entries.end());
    // An entry lost or repeated where one buffer ends and the next begins would change this count.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const DirInfoEntry& e) { return e.name.starts_with("filler-"); }),
              300);
    fs::remove_all(dir);

    // The real facility either opens the folder or says why, in the measurement's own words.
    auto opened = default_volume_storage()->open_system_volume_information("C:");
    // Whether the folder opens depends on the rights of the account running the test, so success
    // is accepted as it is and only the wording of a failure is checked.
    if (!opened) {
        const std::string& text = opened.error();
        EXPECT_TRUE(text.starts_with("System Volume Information unavailable (") ||
                    text == "Orvane needs administrator rights to measure restore points" ||
                    text.starts_with("OpenProcessToken failed (") ||
                    text.starts_with("SeBackupPrivilege lookup failed ("))
            << text;
    }
}

}  // namespace
}  // namespace od::platform

namespace od::platform {
namespace {

// A held folder: every call lands in it, a junction on the way is refused, and while it is held
// the folder cannot be renamed away (Windows refuses; Wine's share checks on folders are looser,
// so there the rename is only reported).
TEST(WinHeldChain, HoldsTheChainAndActsInsideIt) {
    const fs::path dir = unique_temp_path("od_held_test", "dir");
    fs::create_directories(dir / L"Root" / L"Game");
    // An ordinary folder beside Root that only bears this name; it serves as the junction's target
    // outside Root.
    fs::create_directories(dir / L"System32");
    const std::string base = od::text::from_wide(dir.wstring());
    auto files = default_writable_file_system();

    auto held = files->hold_folder(base + "\\Root\\Game", base + "\\Root", false);
    ASSERT_TRUE(held) << held.error().text();
    // A reference into the object that held owns, valid only until held->reset() below.
    HeldChain& game = **held;
    ASSERT_TRUE(game.create_new_file("note.txt", "n"));
    ASSERT_TRUE(game.write_file_atomic("settings.ini", "optimised"));
    EXPECT_EQ(game.read_file("SETTINGS.INI", 100), "optimised");
    ASSERT_TRUE(game.rename_no_replace("note.txt", "kept.txt"));
    // The refused rename leaves both files in place: kept.txt is deleted next and settings.ini is
    // counted in the listing.
    EXPECT_EQ(game.rename_no_replace("kept.txt", "settings.ini").error().code,
              static_cast<std::uint32_t>(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(game.delete_file("kept.txt"));
    auto sub = game.hold("Sub", true);
    ASSERT_TRUE(sub) << sub.error().text();
    ASSERT_TRUE((*sub)->create_new_file("deep.txt", "d"));
    // The two are settings.ini and Sub. note.txt became kept.txt and was deleted, and deep.txt
    // lies one level further down.
    EXPECT_EQ(game.list()->size(), 2u);
    EXPECT_TRUE(fs::exists(dir / L"Root" / L"Game" / L"Sub" / L"deep.txt"));

    const bool renamed = MoveFileExW((dir / L"Root" / L"Game").c_str(), (dir / L"Root" / L"Moved").c_str(), 0) != 0;
    if (renamed) {
        std::cout << "[ NOTE     ] this system renamed a held folder (Wine does; Windows refuses)\n";
    } else {
        EXPECT_TRUE(GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED);
    }
    // The inner hold is released before the outer one, and both before the removal: this
    // remove_all takes no error_code and throws if the folder cannot be deleted.
    sub->reset();
    held->reset();
    fs::remove_all(dir / L"Root" / (renamed ? L"Moved" : L"Game"));

    fs::create_directories(dir / L"Root" / L"Game");
    if (!make_junction(dir / L"Root" / L"Linked", dir / L"System32")) {
        std::cout << "[ NOTE     ] this system makes no junctions (error " << GetLastError() << ")\n";
    } else {
        // The junction is once the last part of the path and once in the middle, with a missing
        // folder behind it. Both must be refused with the junction's own path in the error, not
        // the longer one.
        for (const std::string& folder : {base + "\\Root\\Linked", base + "\\Root\\Linked\\Deeper"}) {
            auto linked = files->hold_folder(folder, base + "\\Root", true);
            ASSERT_FALSE(linked) << folder;
            EXPECT_EQ(linked.error(), linked_path_error(base + "\\Root\\Linked")) << folder;
        }
        // The calls above passed true, which lets hold_folder create missing parts; an empty
        // target shows that "Deeper" was not made through the junction.
        EXPECT_TRUE(fs::is_empty(dir / L"System32"));
        RemoveDirectoryW((dir / L"Root" / L"Linked").c_str());
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace od::platform
