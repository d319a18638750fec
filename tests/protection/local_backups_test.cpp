// Local backups on real temporary trees, read through the Linux file-system stand-in with drive C
// mapped to the tree; reg imports and the Recycle Bin are fakes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fake/files_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/linux/file_system_linux.h"
#include "protection/local_backups.h"
#include "protection/protection_commands.h"
#include "protection/security.h"

namespace od::protection {
namespace {

namespace fs = std::filesystem;
using platform::FakeAnswer;

// This is the Windows spelling of root_. The mapped file system sends drive C to tree_, so both
// name the same folder, and expected messages are built from kRoot because errors carry the
// Windows path.
const std::string kRoot = "C:\\ProgramData\\OrvaneZuzud\\leftover-backups";

class LocalBackups : public ::testing::Test {
protected:
    // mkdtemp rewrites the pattern in place, so it has to be a writable array. The backup root
    // itself is not created here, so a test starts without one until backup() makes it.
    void SetUp() override {
        char pattern[] = "/tmp/od-protection-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tree_ = pattern;
        root_ = tree_ / "ProgramData" / "OrvaneZuzud" / "leftover-backups";
        context_.files = platform::make_mapped_file_system({{'C', tree_}});
        context_.processes = runner_;
        context_.recycle_bin = bin_;
        // Without a more specific rule set by on(), a process started through the runner ends with
        // code 0, so imports succeed by default.
        runner_->otherwise(FakeAnswer::exit(0));
        context_.backup_root = [] { return std::expected<std::string, std::string>(kRoot); };
    }
    void TearDown() override { fs::remove_all(tree_); }

    // Makes one backup folder with mode 0700, set with replace so that the umask has no say; the
    // ownership checks depend on these bits. Passing an empty manifest leaves the file out
    // altogether rather than writing an empty one.
    fs::path backup(const std::string& id, const std::string& manifest = R"({"created":"2024-01-05T10:00:00"})") {
        const fs::path folder = root_ / id;
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        if (!manifest.empty()) write(folder / "manifest.json", manifest);
        return folder;
    }
    // Replaces existing content. The stream is a temporary that closes at the end of its
    // statement, so the bytes are on disk before the mode becomes 0600.
    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }

    fs::path tree_, root_;
    // The runner and the bin are shared with context_, so a test can change their answers after
    // SetUp and read afterwards what was asked of them.
    std::shared_ptr<platform::FakeProcessRunner> runner_ = std::make_shared<platform::FakeProcessRunner>();
    std::shared_ptr<platform::FakeRecycleBin> bin_ = std::make_shared<platform::FakeRecycleBin>();
    ProtectionContext context_;
};

TEST_F(LocalBackups, IdsAndNames) {
    // Digits and hyphens are accepted, even a lone hyphen. Letters, spaces, dots, backslashes, the
    // empty text and 101 digits are refused, which keeps an ID from naming a path outside the
    // root.
    for (const char* good : {"20240105-103000", "1", "-"}) EXPECT_TRUE(is_valid_backup_id(good)) << good;
    for (std::string bad : {std::string(""), std::string(".."), std::string("a1"), std::string("1 2"),
                            std::string(101, '1'), std::string("1\\2")}) {
        EXPECT_FALSE(is_valid_backup_id(bad)) << bad;
        // No backup folder exists yet, so this text shows that the ID is judged by its form and
        // not by a failed lookup.
        EXPECT_EQ(resolve_local_backup(context_, bad).error(), "Invalid local backup ID") << bad;
    }
    // The extension is compared with case and needs at least one character before it: "x..reg"
    // passes, while ".reg" and "x.REG" do not.
    EXPECT_TRUE(is_registry_export("reg-000.reg"));
    EXPECT_TRUE(is_registry_export("x..reg"));
    EXPECT_FALSE(is_registry_export("x.REG"));
    EXPECT_FALSE(is_registry_export(".reg"));
    EXPECT_FALSE(is_registry_export("reg"));
}

TEST_F(LocalBackups, ListingSizesCountsAndOrder) {
    EXPECT_TRUE(get_local_backups(context_)->empty());  // no root yet
    const auto a = backup("20240101-000000", R"({"created":"2024-01-01"})");
    write(a / "reg-000.reg", "12345");
    // An upper-case extension adds to the size but not to registry_files, which stays at 1 for
    // this folder.
    write(a / "reg-001.REG", "1");
    write(a / "task.xml", "12");
    backup("20240301-000000", R"({"created":"2024-03-01"})");
    backup("20240201-000000", R"({"created":7})");
    backup("20240401-000000", "");                                        // no manifest: not listed
    fs::create_directories(root_ / "20240501-000000" / "manifest.json");  // a folder: not listed
    auto listed = get_local_backups(context_);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    // Order is by the created text, newest first, and not by the order in which the folders were
    // made.
    EXPECT_EQ((*listed)[0].id, "20240301-000000");
    EXPECT_EQ((*listed)[1].id, "20240101-000000");
    EXPECT_EQ((*listed)[1].registry_files, 1u);
    // The manifest counts too: 5 + 1 + 2 + 24 gives 32 bytes.
    EXPECT_EQ((*listed)[1].size_bytes, 5u + 1u + 2u + std::string(R"({"created":"2024-01-01"})").size());
    EXPECT_EQ((*listed)[2].created, "");  // a number reads as empty and sorts last

    // A damaged backup fails the whole listing, naming the folder it is in.
    backup("abc");
    // This folder has a manifest, so it is not passed over like the ones without, and its name
    // then fails the ID check.
    EXPECT_EQ(get_local_backups(context_).error(), "Local backup " + kRoot + "\\abc: Invalid local backup ID");
    fs::remove_all(root_ / "abc");
    write(root_ / "20240301-000000" / "manifest.json", "{not json");
    ASSERT_FALSE(get_local_backups(context_));
    // The rest of the message is the JSON parser's own text, so just the folder prefix is
    // compared.
    EXPECT_TRUE(get_local_backups(context_).error().starts_with("Local backup " + kRoot + "\\20240301-000000: "))
        << get_local_backups(context_).error();
}

TEST_F(LocalBackups, ContentRules) {
    const auto full = backup("1");
    // The manifest counts towards the limit: 4095 files and the manifest make 4096, which passes,
    // and one more file makes 4097, which is refused.
    for (int i = 0; i < 4095; ++i) write(full / ("f" + std::to_string(i)), "");
    ASSERT_TRUE(resolve_local_backup(context_, "1")) << resolve_local_backup(context_, "1").error();
    EXPECT_EQ(resolve_local_backup(context_, "1")->files.size(), 4096u);
    write(full / "f4095", "");
    EXPECT_EQ(resolve_local_backup(context_, "1").error(), "Unexpected content in local backup");

    const auto nested = backup("2");
    fs::create_directory(nested / "sub");
    EXPECT_EQ(resolve_local_backup(context_, "2").error(), "Unexpected content in local backup");
    // Folders 1 and 2 both break the content rules with the same text, so the check holds
    // whichever is read first.
    EXPECT_TRUE(get_local_backups(context_).error().ends_with(": Unexpected content in local backup"));
    fs::remove_all(full);
    fs::remove_all(nested);

    backup("3", "");
    // The manifest name is compared with case, so "Manifest.json" counts as missing even though
    // Windows itself would ignore the difference.
    write(root_ / "3" / "Manifest.json", "{}");
    EXPECT_EQ(resolve_local_backup(context_, "3").error(), "Local backup manifest is missing");
    EXPECT_FALSE(resolve_local_backup(context_, "4"));  // missing: the system's text
}

TEST_F(LocalBackups, LinkedFoldersAreRefused) {
    const auto real = backup("5");
    write(real / "a.reg", "x");
    // A symbolic link plays the part of a Windows reparse point on this host.
    fs::create_directory_symlink(real, root_ / "6");
    EXPECT_EQ(resolve_local_backup(context_, "6").error(), "Backup reparse points are not allowed");
    auto listed = get_local_backups(context_);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 1u);  // the link is skipped
    // Listing passes over a link, but naming it directly is an error for resolving, deleting and
    // restoring alike.
    EXPECT_EQ(delete_local_backup(context_, "6").error(), "Backup reparse points are not allowed");
    EXPECT_EQ(restore_local_backup(context_, "6").error(), "Backup reparse points are not allowed");

    // A link on the root's own path refuses every backup below it.
    fs::rename(tree_ / "ProgramData", tree_ / "RealData");
    // Backup 5 is still a plain folder, but its path now runs through a link two levels above the
    // root. Checking the last folder alone would miss this.
    fs::create_directory_symlink(tree_ / "RealData", tree_ / "ProgramData");
    EXPECT_EQ(restore_local_backup(context_, "5").error(), "Backup reparse points are not allowed");
    // The entry itself is no link, so it is not skipped as folder 6 was; resolving it fails, and
    // that fails the listing.
    EXPECT_EQ(get_local_backups(context_).error(),
              "Local backup " + kRoot + "\\5: Backup reparse points are not allowed");
    EXPECT_TRUE(runner_->invocations().empty());
}

TEST_F(LocalBackups, RestoreImportsEachExport) {
    const auto folder = backup("20240105-103000");
    write(folder / "reg-000.reg", "a");
    write(folder / "reg-001.reg", "b");
    write(folder / "reg-002.reg", "c");
    write(folder / "task.xml", "t");
    // Matches one export, while the other two fall back to the default answer of exit code 0.
    runner_->on(platform::any_arg_contains("reg-001.reg"), FakeAnswer::exit(1, "", "ERROR: Acceso denegado.\r\n"));
    // A failed import does not fail the restore. The result holds a list with one text for each
    // export that failed, and an empty list would mean that all went in.
    auto failures = restore_local_backup(context_, "20240105-103000");
    ASSERT_TRUE(failures) << failures.error();
    ASSERT_EQ(failures->size(), 1u);
    // The text joins the Windows path of the export and the error output as reg wrote it, line end
    // included.
    EXPECT_EQ((*failures)[0], kRoot + "\\20240105-103000\\reg-001.reg: ERROR: Acceso denegado.\r\n");
    const auto invocations = runner_->invocations();
    ASSERT_EQ(invocations.size(), 3u);  // the third import still ran; task.xml is never imported
    for (const auto& invocation : invocations) {
        EXPECT_EQ(invocation.request.args.at(0), "import");
        // The program is given the host path under tree_, although the failure text above names
        // the same file by its Windows path.
        EXPECT_TRUE(invocation.request.args.at(1).starts_with(tree_.string())) << invocation.request.args.at(1);
    }

    backup("7");
    EXPECT_EQ(restore_local_backup(context_, "7").error(), "This backup has no registry exports");
    // A program that cannot be started is an error of the whole restore, unlike one that runs and
    // ends with a failure code.
    runner_->on(platform::program_is("reg"), FakeAnswer::failure(platform::ProcessErrorKind::not_available,
                                                                 "reg.exe is not available on this system"));
    EXPECT_EQ(restore_local_backup(context_, "20240105-103000").error(), "reg.exe is not available on this system");
}

TEST_F(LocalBackups, ForeignOwnerIsNeverImportedOrMoved) {
    const auto folder = backup("8");
    write(folder / "a.reg", "x");
    // Write permission for the group or for others is what marks a backup as foreign in this test;
    // the owner stays the same.
    fs::permissions(folder / "a.reg", fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(restore_local_backup(context_, "8").error(),
              "This backup was not created by Orvane; it was not restored.");
    EXPECT_EQ(delete_local_backup(context_, "8").error(), "This backup was not created by Orvane; it was not deleted.");
    // The file is put right first, so the folder's own mode is the one reason left for the
    // refusal.
    fs::permissions(folder / "a.reg", fs::perms::group_write, fs::perm_options::remove);
    fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(delete_local_backup(context_, "8").error(), "This backup was not created by Orvane; it was not deleted.");
    EXPECT_TRUE(runner_->invocations().empty());
    EXPECT_TRUE(bin_->recycled().empty());
}

TEST_F(LocalBackups, DeleteGoesToTheRecycleBin) {
    const auto folder = backup("9");
    EXPECT_TRUE(delete_local_backup(context_, "9"));
    // The bin receives the whole folder as a host path, in one request.
    EXPECT_EQ(bin_->recycled(), std::vector<fs::path>{folder});
    // The failure is tied to this path and set before the folder exists, so the earlier delete of
    // backup 9 is not affected.
    bin_->fail(root_ / "10");
    backup("10");
    EXPECT_EQ(delete_local_backup(context_, "10").error(), "Could not move backup to the Recycle Bin");
}

}  // namespace
}  // namespace od::protection

namespace od::protection {
namespace {

// The program's own wiring on this host: the backup root under the local data folder, read
// through the stand-in that maps drive C to "/", and the Windows-only sections failing with
// their own texts.
TEST(SystemProtectionContext, LocalBackupsWorkAndWindowsSectionsFail) {
    char pattern[] = "/tmp/od-protection-home-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path home = pattern;
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer from getenv. The optional keeps an unset
    // variable apart from one set to the empty text.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    // Set before the context is built, so that the backup root falls under the temporary home and
    // not in the user's own data folder.
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

    const auto context = system_protection_context();
    auto empty = get_local_backups(context);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    const fs::path root = home / "data" / "ProgramData" / "OrvaneZuzud" / "leftover-backups";
    fs::create_directories(root / "20240105-103000");
    // The mode is set outright because the umask could leave the folder open to group writes.
    fs::permissions(root / "20240105-103000", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(root / "20240105-103000" / "manifest.json") << R"({"created":"2024-01-05"})";
    auto listed = get_local_backups(context);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).created, "2024-01-05");
    // The folder holds just a manifest, so the restore ends here without needing a real reg
    // program.
    EXPECT_EQ(restore_local_backup(context, "20240105-103000").error(), "This backup has no registry exports");

    EXPECT_FALSE(list_windows_backups(context));
    EXPECT_FALSE(query_restore_inventory(context, false));

    // The environment belongs to the whole process, so tests that run later would otherwise
    // inherit the temporary folder.
    if (saved) {
        setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(home);
}

}  // namespace
}  // namespace od::protection
