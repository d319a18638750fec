// The installed-program, outcome and ledger records, and the pending-uninstall ledger in the
// registry across boots and at its cap.

#include <gtest/gtest.h>

#include <string>

#include "platform/fake/registry_fake.h"
#include "programs/managed_uninstall_outcome.h"
#include "programs/software_updates.h"

namespace od::programs {
namespace {

// A null error_start means the text must read. Otherwise it is matched as a prefix, so a row can
// leave out the position that ends a message, as the null row does by stopping at "at line".
struct ReadCase {
    const char* text;
    const char* error_start;  // nullptr: reads
};

TEST(InstalledProgramRecord, ReadsAndRefuses) {
    // The rows fix which input is tolerated. `key` and `displayName` are required; a field such as
    // `publisher` may be absent but not null; unknown fields are skipped, and a repeated one is
    // refused. A record may also be an array in field order: ["k","App"] reads because the later
    // fields have defaults, while ["k"] stops at length 1, before the required displayName.
    const ReadCase cases[] = {
        {R"([{"key":"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App","displayName":"App"}])",
         nullptr},
        {R"([{"key":"k","displayName":"App","publisher":null}])", "invalid type: null, expected a string at line"},
        {R"([{"key":"k"}])", "missing field `displayName`"},
        {R"([{"key":"k","displayName":"App","installLocation":"C:\\A"}])", nullptr},
        {R"([["k","App"]])", nullptr},
        {R"([["k"]])", "invalid length 1, expected struct InstalledProgram with 12 elements"},
        {R"([{"key":"k","displayName":"App","estimatedSizeKb":-1}])", "invalid value: integer `-1`, expected u64"},
        {R"([{"key":"k","displayName":"A","key":"j"}])", "duplicate field `key`"},
        {R"([{"key":"k","displayName":"A","extra":1}])", nullptr},
    };
    for (const auto& c : cases) {
        auto read = read_installed_programs(c.text);
        if (c.error_start == nullptr) {
            EXPECT_TRUE(read.has_value()) << c.text << ": " << (read ? "" : read.error());
        } else {
            // The assertion ends the test here because error() may not be called on a result that
            // holds a value.
            ASSERT_FALSE(read.has_value()) << c.text;
            EXPECT_TRUE(read.error().starts_with(c.error_start)) << c.text << ": " << read.error();
        }
    }
    // The first row gives just the two required fields, so the checks below show the defaults of
    // the others: empty strings, 0 and false.
    auto one = read_installed_programs(cases[0].text);
    ASSERT_TRUE(one && one->size() == 1);
    EXPECT_EQ((*one)[0].displayName, "App");
    EXPECT_EQ((*one)[0].publisher, "");
    EXPECT_EQ((*one)[0].estimatedSizeKb, 0u);
    EXPECT_FALSE((*one)[0].isOrphaned);
    EXPECT_FALSE((*one)[0].noUninstaller);
    // Writing is not the inverse of the short input: all twelve fields come out in a fixed order,
    // defaults included, and the backslashes of the key are escaped again.
    EXPECT_EQ(installed_programs_json(*one),
              R"([{"key":"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App","displayName":"App",)"
              R"("publisher":"","installLocation":"","uninstallString":"","quietUninstallString":"","displayIcon":"",)"
              R"("installDate":"","displayVersion":"","estimatedSizeKb":0,"isOrphaned":false,"noUninstaller":false}])");
}

TEST(ManagedUninstallOutcomeRecord, WrittenFromExitCodes) {
    struct Case {
        // The code is signed, so a Windows status above 2147483647 is kept and written as a
        // negative number: 3221225477 - 4294967296 = -1073741819.
        std::int32_t code;
        bool removed;
        const char* json;
    };
    // Leftovers may be scanned only when the code is 0 and the registration is gone. With 3010 the
    // registration is gone too, but the pending restart keeps canScanLeftovers false; 1641 sets
    // restartInitiated on top of rebootRequired. A failed code or a registration still in place
    // also gives false.
    const Case cases[] = {
        {3010, true,
         R"({"exitCode":3010,"rebootRequired":true,"restartInitiated":false,"registrationRemoved":true,"canScanLeftovers":false})"},
        {1641, true,
         R"({"exitCode":1641,"rebootRequired":true,"restartInitiated":true,"registrationRemoved":true,"canScanLeftovers":false})"},
        {0, true,
         R"({"exitCode":0,"rebootRequired":false,"restartInitiated":false,"registrationRemoved":true,"canScanLeftovers":true})"},
        {0, false,
         R"({"exitCode":0,"rebootRequired":false,"restartInitiated":false,"registrationRemoved":false,"canScanLeftovers":false})"},
        {static_cast<std::int32_t>(3221225477u), false,
         R"({"exitCode":-1073741819,"rebootRequired":false,"restartInitiated":false,"registrationRemoved":false,"canScanLeftovers":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_json(outcome_of(c.code, c.removed)), c.json) << c.code;

    // This record is filled by hand with a pair that outcome_of does not give for 3010: a restart
    // required and leftovers open to scanning. The writer must put out the stored flags and not
    // work them out again from the exit code.
    ManagedUninstallOutcome written;
    written.exitCode = 3010;
    written.rebootRequired = true;
    written.registrationRemoved = true;
    written.canScanLeftovers = true;
    EXPECT_EQ(
        outcome_json(written),
        R"({"exitCode":3010,"rebootRequired":true,"restartInitiated":false,"registrationRemoved":true,"canScanLeftovers":true})");
    // Both restart codes count as success along with 0, so a caller that tests for 0 alone would
    // treat a finished uninstall as failed.
    for (std::int32_t code : {0, 1641, 3010}) EXPECT_TRUE(is_success_exit(code)) << code;
    for (std::int32_t code : {1, 1602, 1603, -1}) EXPECT_FALSE(is_success_exit(code)) << code;
}

TEST(PendingRecord, WrittenAndRead) {
    const std::vector<Pending> one{Pending{"C:\\Apps\\X", ManagedUninstallOutcome{}}};
    EXPECT_EQ(pending_list_json(one),
              R"([{"install_location":"C:\\Apps\\X","outcome":{"exitCode":0,"rebootRequired":false,)"
              R"("restartInitiated":false,"registrationRemoved":false,"canScanLeftovers":false}}])");
    // The round trip compares whole records, nested outcome included, so a field that is written
    // but not read back shows up here once its value differs from the default.
    auto back = read_pending_list(pending_list_json(one));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, one);
    // Unlike the flags of an installed program, a flag of the outcome has no default: leaving out
    // canScanLeftovers refuses the whole list.
    auto missing = read_pending_list(
        R"([{"install_location":"C:\\X","outcome":{"exitCode":0,"rebootRequired":false,"restartInitiated":false,"registrationRemoved":false}}])");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("missing field `canScanLeftovers`")) << missing.error();
    // Both levels may be arrays in written order: the folder, then the exit code and the four
    // flags.
    EXPECT_TRUE(read_pending_list(R"([["C:\\X",[0,false,false,false,false]]])"));
    auto short_array = read_pending_list(R"([["C:\\X"]])");
    ASSERT_FALSE(short_array);
    EXPECT_TRUE(short_array.error().starts_with("invalid length 1, expected struct Pending with 2 elements"));
}

TEST(PendingLedger, KeepsOneRecordPerFolderWithinOneBoot) {
    platform::FakeRegistry registry;
    // A registry with no ledger key gives an empty list and no error, so a first run needs no
    // setup.
    auto empty = load_ledger(registry, "20260101000000.000000+000");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    const auto reboot = outcome_of(3010, true);
    ASSERT_TRUE(record_pending(registry, "boot-1", Pending{"C:\\Apps\\A", reboot}));
    ASSERT_TRUE(record_pending(registry, "boot-1", Pending{"C:\\Apps\\B", outcome_of(0, false)}));
    // Folders are compared without regard to case, slash direction or a trailing slash, so
    // "c:/apps/a/" is the same folder as "C:\\Apps\\A" and its record replaces the first one.
    ASSERT_TRUE(record_pending(registry, "boot-1", Pending{"c:/apps/a/", outcome_of(1641, true)}));
    auto kept = load_ledger(registry, "boot-1");
    ASSERT_TRUE(kept);
    // Three calls leave two records. The replaced one moves to the end, so B is now at index 0 and
    // the new outcome of A, with 1641, at index 1.
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].install_location, "C:\\Apps\\B");
    EXPECT_EQ((*kept)[1].outcome.exitCode, 1641);
    EXPECT_EQ(platform::read_dword(registry, platform::Hive::current_user, kLedgerKey, "Version"), 1u);
    EXPECT_EQ(platform::read_string(registry, platform::Hive::current_user, kLedgerKey, "BootTime"), "boot-1");

    // After a restart the old records no longer hold, and the next record replaces them.
    auto after = load_ledger(registry, "boot-2");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    ASSERT_TRUE(record_pending(registry, "boot-2", Pending{"C:\\Apps\\C", reboot}));
    // A size of 1 and not 3 shows that A and B were dropped on writing, and not carried over under
    // the new boot value.
    auto fresh = load_ledger(registry, "boot-2");
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->size(), 1u);
    EXPECT_EQ((*fresh)[0].install_location, "C:\\Apps\\C");
}

TEST(PendingLedger, RefusesGrowthPastItsCapAndReportsUnreadableAndUnwritableState) {
    platform::FakeRegistry registry;
    const auto reboot = outcome_of(3010, true);
    std::size_t added = 0;
    // A default std::expected<void, ...> holds success; the loop overwrites it on each pass and
    // leaves the first refusal in it.
    std::expected<void, std::string> last;
    // The counter makes each folder different, so records are added and none is replaced. The 200
    // filler characters make each record large enough to reach the cap in fewer than 1000 passes.
    while ((last = record_pending(registry, "b",
                                  Pending{"C:\\Apps\\" + std::string(200, 'x') + std::to_string(added), reboot}))) {
        ++added;
        // Without this bound the loop would never end if the cap were not enforced.
        ASSERT_LT(added, 1000u);
    }
    EXPECT_EQ(last.error(), kLedgerTooLarge);
    auto kept = load_ledger(registry, "b");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), added);  // the refused record left the ledger as it was
    // The cap is checked against the length of the JSON text, not the number of records.
    EXPECT_LE(pending_list_json(*kept).size(), kLedgerCap);

    // BootTime still holds "b" from the loop, so the broken text counts as belonging to this boot
    // and is not passed over as stale.
    ASSERT_TRUE(platform::write_value(registry, platform::Hive::current_user, kLedgerKey, "Records",
                                      platform::RegValue::sz("{not json")));
    EXPECT_EQ(load_ledger(registry, "b").error(), kLedgerUnavailable);
    // Adding a record depends on reading the old ones first. An unreadable list is reported and
    // not taken for an empty one.
    EXPECT_EQ(record_pending(registry, "b", Pending{"C:\\D", reboot}).error(), kLedgerUnavailable);

    // A new registry keeps the two failures apart: there is nothing to read here, so the error
    // comes from the write alone.
    platform::FakeRegistry denied;
    denied.fail(platform::RegistryOp::write, platform::Hive::current_user, kLedgerKey);
    auto refused = record_pending(denied, "b", Pending{"C:\\D", reboot});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(kLedgerSaveFailed) + "Access is denied. (os error 5)");
}

}  // namespace
}  // namespace od::programs

// ---- Software-update records -------------------------------------------------------------------

namespace od::programs {
namespace {

TEST(SoftwareUpdateRecords, SnapshotPackageAndResultForms) {
    auto none = read_software_snapshot(
        R"({"ready":false,"code":"WINGET_UNAVAILABLE","provider":"none","packages":[],"skipped":0,"warning":null,"scanId":null})");
    ASSERT_TRUE(none) << none.error();
    // The null scanId was read as an empty optional. Filling it in must change that field alone in
    // the output, while warning stays null.
    none->scanId = "s1";
    EXPECT_EQ(
        software_snapshot_json(*none),
        R"({"ready":false,"code":"WINGET_UNAVAILABLE","provider":"none","packages":[],"skipped":0,"warning":null,"scanId":"s1"})");

    struct Case {
        const char* text;
        const char* error_start;
    };
    // In object form `warning`, `scanId` and `availableVersion` may be absent, but `skipped` and
    // `canUpdate` may not. The array form is stricter: six elements are refused even though the
    // seventh, scanId, could be left out of an object.
    const Case snapshots[] = {
        {R"({"ready":true,"code":"OK","provider":"winget","packages":[]})", "missing field `skipped`"},
        {R"({"ready":true,"code":"OK","provider":"winget","packages":[],"skipped":0})", nullptr},
        {R"({"ready":true,"code":"OK","provider":"winget","packages":[{"id":"A","name":"A","installedVersion":"1","source":"winget","canUpdate":false}],"skipped":0})",
         nullptr},
        {R"({"ready":true,"code":"OK","provider":"winget","packages":[{"id":"A","name":"A","installedVersion":"1","source":"winget"}],"skipped":0})",
         "missing field `canUpdate`"},
        {R"({"ready":true,"code":"OK","provider":"winget","packages":[["A","A","1",null,"winget"]],"skipped":0})",
         "invalid length 5, expected struct SoftwarePackage with 6 elements"},
        {R"([true,"OK","winget",[],0,null])", "invalid length 6, expected struct SoftwareSnapshot with 7 elements"},
    };
    for (const auto& c : snapshots) {
        auto read = read_software_snapshot(c.text);
        if (c.error_start == nullptr) {
            // The message after << is evaluated only when the check fails, which is when error()
            // may be called.
            EXPECT_TRUE(read) << c.text << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_TRUE(read.error().starts_with(c.error_start)) << read.error();
        }
    }
    // Empty optionals are written as null and not left out, so a reader finds the same set of
    // fields in each snapshot.
    SoftwareSnapshot one;
    one.packages.push_back(SoftwarePackage{"A", "A", "1", std::nullopt, "winget", false});
    EXPECT_EQ(
        software_snapshot_json(one),
        R"({"ready":false,"code":"","provider":"","packages":[{"id":"A","name":"A","installedVersion":"1",)"
        R"("availableVersion":null,"source":"winget","canUpdate":false}],"skipped":0,"warning":null,"scanId":null})");

    // The package keys of a request are in alphabetical order, while a snapshot writes them in
    // field order. The comparison is on exact text, so a change of order fails here.
    EXPECT_EQ(update_request_json(SoftwarePackage{"A", "A", "1", "2", "winget", true}),
              R"({"mode":"update","package":{"availableVersion":"2","canUpdate":true,"id":"A","installedVersion":"1",)"
              R"("name":"A","source":"winget"}})");

    // Negative exit codes must pass through unchanged. afterVersion and detail are absent from the
    // input and come out as null.
    auto negative = read_update_result(
        R"({"id":"A","name":"A","status":"failed","beforeVersion":"1","targetVersion":"2","exitCode":-1978335189})");
    ASSERT_TRUE(negative) << negative.error();
    EXPECT_EQ(update_results_json({*negative}),
              R"([{"id":"A","name":"A","status":"failed","beforeVersion":"1","afterVersion":null,"targetVersion":"2",)"
              R"("exitCode":-1978335189,"detail":null}])");
    // targetVersion has no default, even in a result whose status is "updated".
    EXPECT_TRUE(read_update_result(R"({"id":"A","name":"A","status":"updated","beforeVersion":"1"})")
                    .error()
                    .starts_with("missing field `targetVersion`"));
}

}  // namespace
}  // namespace od::programs
