// The services that keep removals recoverable: backup folders, registry exports, the Recycle Bin.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/log.h"
#include "platform/admin_folder.h"
#include "platform/fake/files_fake.h"
#include "platform/fake/process_fake.h"
#include "backups/backup_services.h"
#include "../platform/file_fixture.h"

namespace od::backups {
namespace {

using platform::FakeAnswer;
using platform::FakeProcessRunner;
using platform::file_fixture::TempDir;

TEST(BackupFolders, NeverReuseAFolderOfTheSameSecond) {
    TempDir dir;
    // The same stamp is used three times. The first call gets the bare name, the second gets -1,
    // and the third finds -2 occupied by a plain file and moves on to -3.
    const auto first = create_backup_folder(dir.path(), "20261217-171500");
    const auto second = create_backup_folder(dir.path(), "20261217-171500");
    // A file planted under the next name is skipped, not taken over.
    std::ofstream(dir.path() / "20261217-171500-2") << "planted";
    const auto third = create_backup_folder(dir.path(), "20261217-171500");
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->filename(), "20261217-171500");
    EXPECT_EQ(second->filename(), "20261217-171500-1");
    EXPECT_EQ(third->filename(), "20261217-171500-3");

    struct stat info{};
    ASSERT_EQ(::stat(third->c_str(), &info), 0);
    // The mask keeps the set-user, set-group and sticky bits along with the permissions, so none
    // of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(platform::is_admin_owned(*third), true);
    ::chmod(third->c_str(), 0770);
    // Write access for the group is enough to lose the status, although the owner has not changed.
    EXPECT_EQ(platform::is_admin_owned(*third), false);
    EXPECT_FALSE(platform::is_admin_owned(dir.path() / "missing"));
    // The parent folder has to exist already; it is not created on the way.
    EXPECT_FALSE(create_backup_folder(dir.path() / "missing", "20261217-171500"));
}

TEST(BackupFolders, RootIsCreatedOnceAndStampIsLocalTime) {
    TempDir dir;
    platform::FakeFolders folders(dir.path());
    const auto root = ensure_local_backup_root(folders);
    ASSERT_TRUE(root);
    EXPECT_TRUE(std::filesystem::is_directory(*root));
    EXPECT_EQ(root->filename(), "leftover-backups");
    // A root that is already there is a success and gives the same path.
    EXPECT_EQ(ensure_local_backup_root(folders), root);

    const auto stamp = local_backup_stamp(std::chrono::system_clock::now());
    // Eight digits of date, a dash and six of time make 15 characters. Only the shape is checked,
    // as the value depends on the clock and time zone.
    ASSERT_EQ(stamp.size(), 15u);
    EXPECT_EQ(stamp[8], '-');
}

TEST(RegistryExport, FileNameCommandAndFailures) {
    // The number is padded to at least three digits and grows beyond that, so 1000 is not cut
    // short.
    EXPECT_EQ(registry_export_name(0), "reg-000.reg");
    EXPECT_EQ(registry_export_name(42), "reg-042.reg");
    EXPECT_EQ(registry_export_name(1000), "reg-1000.reg");

    TempDir dir;
    const std::string key = "HKCU\\Software\\Example";
    const auto file = dir.path() / "reg-007.reg";
    log::CaptureSink logs;

    FakeProcessRunner writes;
    FakeAnswer written = FakeAnswer::exit(0);
    // Stands in for reg writing its file. Exit code 0 alone does not count as success, as the
    // no_file runner below shows.
    written.effect = [&](const platform::ProcessRequest&) { std::ofstream(file) << "x"; };
    writes.on(platform::program_is("reg"), written);
    EXPECT_EQ(export_registry_key(writes, key, dir.path(), 7), file);
    EXPECT_EQ(writes.invocations().at(0).argv(),
              (std::vector<std::string>{"reg.exe", "export", key, platform::path_to_utf8(file), "/y"}));
    EXPECT_TRUE(logs.records().empty());

    // The file from the successful run has to go, or the no_file case would find it and pass as an
    // export.
    std::filesystem::remove(file);
    FakeProcessRunner no_file;  // exit 0 but nothing written
    no_file.on(platform::program_is("reg"), FakeAnswer::exit(0));
    FakeProcessRunner refused;
    refused.on(platform::program_is("reg"), FakeAnswer::exit(1, "", "ERROR: access denied"));
    FakeProcessRunner missing;  // reg cannot start
    for (FakeProcessRunner* runner : {&no_file, &refused, &missing}) {
        EXPECT_EQ(export_registry_key(*runner, key, dir.path(), 7), std::nullopt);
    }
    // One record for each of the three failures, and the earlier success added none.
    ASSERT_EQ(logs.records().size(), 3u);
    EXPECT_EQ(logs.records()[0].target, "orvanesuite::leftovers");
    EXPECT_EQ(logs.records()[0].message, "leftovers: reg export failed for HKCU\\Software\\Example");
}

TEST(RecyclePaths, OneResultPerPathInOrder) {
    platform::FakeRecycleBin bin;
    // A path that no longer exists counts as recycled, because the aim is already met. A locked
    // one is reported as false and does not keep "/b" from being handled.
    bin.fail("/gone", platform::kErrorFileNotFound);
    bin.fail("/locked", platform::kErrorAccessDenied);
    const auto results = recycle_paths(bin, {"/a", "/gone", "/locked", "/b"});
    EXPECT_EQ(results, (std::vector<RecycleResult>{{"/a", true}, {"/gone", true}, {"/locked", false}, {"/b", true}}));
    EXPECT_TRUE(recycle_paths(bin, {}).empty());
}

}  // namespace
}  // namespace od::backups
