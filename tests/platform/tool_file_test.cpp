// Checked places and files (tool_file.h, admin_folder.h): the access-list rule, the recorded
// digests, and the Linux stand-in of the folder and file holds.
#include "platform/tool_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/text.h"
#include "file_fixture.h"

namespace od::platform {
namespace {

using file_fixture::TempDir;

// The first three identities may own and change a place in the rows below. A grant of write rights
// to kUsers or kUser is what the rule has to report.
constexpr const char* kAdmins = "S-1-5-32-544";
constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kUser = "S-1-5-21-1-2-3-1001";
// kFull holds each single right tried below from 0x2 to 0x80000 (0x1f01ff & 0x40 is 0x40, for
// example). kReadExecute holds none of them (0x1200a9 & 0x40 is 0), so it can be granted to users
// without a finding.
constexpr std::uint32_t kFull = 0x1f01ff, kReadExecute = 0x1200a9;

TEST(LoadPlaceRule, OnlyAdministratorsSystemAndTheInstallerMayChangeAPlace) {
    // The fields are, in order, whether the entry allows or denies, whether it is inherit-only,
    // the access mask and the identity it names.
    const AccessEntry admins{true, false, kFull, kAdmins}, system{true, false, kFull, kSystem},
        installer{true, false, kFull, kInstaller}, users_read{true, false, kReadExecute, kUsers};
    // An absent list is not the same as an empty one, so entries is optional: nullopt means that
    // everyone has full control. In expected, nullopt means nobody else can change the place.
    struct Case {
        const char* what;
        std::string owner;
        std::optional<std::vector<AccessEntry>> entries;
        std::optional<std::string> expected;
    };
    // Where an owner is the finding, the entries alone would pass, so the answer can only come
    // from the owner check. The rights that count as writing stand one to a row, so a bit lost
    // from the rule's mask fails under its own name. The deny rows keep the rule on the strict
    // side: it reports the grant to kUsers even with a full deny for kUsers in front of it.
    const std::vector<Case> cases = {
        {"Program Files as installed", kInstaller, std::vector{installer, system, admins, users_read}, std::nullopt},
        {"made by an elevated installer", kAdmins, std::vector{system, admins, users_read}, std::nullopt},
        {"owned by the user, who may rewrite the list", kUser, std::vector{system, admins},
         "owner " + std::string(kUser)},
        {"no owner given", "", std::vector{admins}, "owner unknown"},
        {"no access list at all", kAdmins, std::nullopt, "no access list (everyone has full control)"},
        {"the user may write (Downloads)", kAdmins, std::vector{admins, AccessEntry{true, false, kFull, kUser}}, kUser},
        {"users may add files", kAdmins, std::vector{admins, AccessEntry{true, false, 0x2, kUsers}}, kUsers},
        {"authenticated users may add folders", kAdmins, std::vector{AccessEntry{true, false, 0x4, "S-1-5-11"}},
         "S-1-5-11"},
        {"users may delete children", kAdmins, std::vector{AccessEntry{true, false, 0x40, kUsers}}, kUsers},
        {"everyone may rename it", kAdmins, std::vector{AccessEntry{true, false, 0x10000, "S-1-1-0"}}, "S-1-1-0"},
        {"users may rewrite the list", kAdmins, std::vector{AccessEntry{true, false, 0x40000, kUsers}}, kUsers},
        {"users may take ownership", kAdmins, std::vector{AccessEntry{true, false, 0x80000, kUsers}}, kUsers},
        {"generic write", kAdmins, std::vector{AccessEntry{true, false, 0x40000000, kUsers}}, kUsers},
        {"generic all", kAdmins, std::vector{AccessEntry{true, false, 0x10000000, kUsers}}, kUsers},
        {"users may read and run", kAdmins, std::vector{users_read}, std::nullopt},
        {"inherit-only entries apply to what is made later", kAdmins,
         std::vector{AccessEntry{true, true, kFull, kUsers}}, std::nullopt},
        {"CREATOR OWNER on the folder itself", kAdmins, std::vector{AccessEntry{true, false, kFull, "S-1-3-0"}},
         std::nullopt},
        {"OWNER RIGHTS of a trusted owner", kSystem, std::vector{AccessEntry{true, false, kFull, "S-1-3-4"}},
         std::nullopt},
        {"a deny entry does not make a grant safe", kAdmins,
         std::vector{AccessEntry{false, false, kFull, kUsers}, AccessEntry{true, false, kFull, kUsers}}, kUsers},
        {"a deny entry alone grants nothing", kAdmins, std::vector{AccessEntry{false, false, kFull, kUsers}},
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(other_writer(c.owner, c.entries), c.expected) << c.what;
}

TEST(RecordedDigest, BuildSettingsGiveADigestOnlyWhenBothAreWhole) {
    // A SHA-256 digest is 32 bytes, hence 64 hex digits. The short and non-hex rows below each
    // differ from this form in one respect only.
    const std::string hex(64, 'a');
    struct Case {
        const char* what;
        std::string size, sha;
        std::optional<FileDigest> expected;
    };
    // Either setting being unusable drops the whole record; there is no digest without a size.
    // Twenty nines is more than 18446744073709551615, the largest 64-bit value, so it must be
    // refused and not wrap round to some smaller size. Upper-case hex is accepted but comes back
    // in lower case, the form hex_digest gives.
    const std::vector<Case> cases = {
        {"both set", "1234", hex, FileDigest{1234, hex}},
        {"upper-case digest", "7", std::string(64, 'F'), FileDigest{7, std::string(64, 'f')}},
        {"unset", "", "", std::nullopt},
        {"size unset", "", hex, std::nullopt},
        {"size not a number", "12k", hex, std::nullopt},
        {"size too long", std::string(20, '9'), hex, std::nullopt},
        {"digest short", "12", std::string(63, 'a'), std::nullopt},
        {"digest not hex", "12", std::string(63, 'a') + "g", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = recorded_digest(c.size, c.sha);
        // This must be an ASSERT: the block below reads c.expected whenever got has a value, which
        // is valid only if both agree.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(got->size, c.expected->size) << c.what;
            EXPECT_EQ(got->sha256, c.expected->sha256) << c.what;
        }
    }
}

// Gives the digest in the lower-case hex form that FileDigest records, or an empty string if
// hashing fails. The cast is there because hex_lower takes characters and the sum is an array of
// bytes.
std::string hex_digest(std::string_view bytes) {
    const auto sum = file_sha256(bytes);
    return sum ? text::hex_lower(std::string_view(reinterpret_cast<const char*>(sum->data()), sum->size())) : "";
}

// The stream is a temporary, so it is flushed and closed before the function returns and the file
// can be opened or checked at once. An existing file is replaced.
void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FileDigestCheck, TheHeldBytesMustMatchTheRecord) {
    // A fixed, published value for "abc" anchors the hash. The cases below compute both sides with
    // file_sha256 and would not notice if it were wrong in a consistent way.
    EXPECT_EQ(hex_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    TempDir dir;
    const std::string genuine = "the shipped library";
    write(dir.path() / "lib.dll", genuine);
    // Opened once and kept for all cases, so only the record and the hash function vary, not the
    // bytes.
    auto file = open_tool_file(dir.path() / "lib.dll");
    ASSERT_TRUE(file);
    const FileDigest right{genuine.size(), hex_digest(genuine)};
    struct Case {
        const char* what;
        std::optional<FileDigest> digest;
        bool hash_fails = false;
        DigestCheck expected;
    };
    // Each failing row breaks one thing. The size row keeps the right digest and says 20 bytes
    // instead of 19. The digest row changes only the case of one letter, so the size still agrees
    // and the hash has to decide. An absent record counts as a mismatch, not as permission.
    const std::vector<Case> cases = {
        {"genuine", right, false, DigestCheck::match},
        {"nothing recorded", std::nullopt, false, DigestCheck::mismatch},
        {"another size", FileDigest{genuine.size() + 1, right.sha256}, false, DigestCheck::mismatch},
        {"same size, other digest", FileDigest{genuine.size(), hex_digest("The shipped library")}, false,
         DigestCheck::mismatch},
        {"hashing fails", right, true, DigestCheck::hash_failed},
    };
    for (const auto& c : cases) {
        // Stands in for the hash function so that a failure can be forced. That row uses the right
        // record, which gets it past the size, and the result must be hash_failed so that a caller
        // can tell it from wrong bytes.
        const Sha256 sha = [&c](std::string_view bytes) -> std::expected<std::array<std::uint8_t, 32>, std::string> {
            if (c.hash_fails) return std::unexpected("BCryptCreateHash failed");
            return file_sha256(bytes);
        };
        EXPECT_EQ(check_digest(**file, c.digest, sha), c.expected) << c.what;
    }
}

TEST(HeldFolderLinux, OnlyARootFolderNobodyElseWritesIsProtected) {
    TempDir dir;
    const auto folder = dir.path() / "program";
    std::filesystem::create_directory(folder);
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        std::optional<std::string> expected;
    };
    // Modes are octal: 0775 adds the group's write bit to 0755 and 0757 adds everyone's. The last
    // row keeps 0755, so only its owner can be the finding.
    const std::vector<Case> cases = {
        {"root's, 0755", 0755, 0, std::nullopt},
        {"its group may write", 0775, 0, "its group"},
        {"everyone may write", 0757, 0, "everyone"},
        {"another owner", 0755, 65534, "owner uid 65534"},
    };
    for (const auto& c : cases) {
        // Giving the folder to another uid needs root, so the test must run as root; otherwise it
        // stops here.
        ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        auto check = hold_folder_checked(folder);
        // A folder that others can write is still held. The finding comes back in other_writer
        // beside the hold, and an error is kept for a folder that cannot be held at all.
        ASSERT_TRUE(check) << c.what;
        EXPECT_EQ(check->other_writer, c.expected) << c.what;
    }
    // The last case left the folder with uid 65534.
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    std::filesystem::create_directory_symlink(folder, dir.path() / "link");
    auto held = hold_folder_checked(folder);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->hold->final_path(), std::filesystem::canonical(folder));
    // A link in the folder's place is refused, never followed.
    EXPECT_FALSE(hold_folder_checked(dir.path() / "link"));
    // A missing folder must be recognisable through not_found(), apart from other failures.
    auto missing = hold_folder_checked(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
}

TEST(HeldFile, APlantedOrUnprotectedFileIsNeverHandedOn) {
    using Kind = HeldFileError::Kind;
    TempDir dir;
    // Resolved first, so that load_path() can be compared with the path below even if the
    // temporary folder is reached through a link.
    const auto folder = std::filesystem::canonical(dir.path());
    const std::string genuine = "MZ the shipped library";
    const FileDigest right{genuine.size(), hex_digest(genuine)};
    struct Case {
        const char* what;
        std::string bytes;
        mode_t folder_mode = 0755, file_mode = 0644;
        bool present = true;
        FileRule rule;
        std::optional<Kind> expected;  // nothing: held
    };
    // The rule's fields are whether the place must be protected, whether a digest is required, and
    // the digest. The planted bytes have the length of the genuine ones, so size cannot give them
    // away. With the first field false, modes 0777 and 0666 pass on the digest alone; with the
    // second false, a file without a record passes on its place alone.
    const std::vector<Case> cases = {
        {"the shipped file", genuine, 0755, 0644, true, {true, true, right}, std::nullopt},
        {"a planted file of the same size",
         "MZ the planted library",
         0755,
         0644,
         true,
         {true, true, right},
         Kind::mismatch},
        {"no digest recorded", genuine, 0755, 0644, true, {true, true, std::nullopt}, Kind::mismatch},
        {"a file others may write", genuine, 0755, 0666, true, {true, true, right}, Kind::unprotected},
        {"a folder others may write", genuine, 0777, 0644, true, {true, true, right}, Kind::unprotected},
        {"an open folder, the digest alone", genuine, 0777, 0666, true, {false, true, right}, std::nullopt},
        {"a driver's file, no digest", "any bytes", 0755, 0644, true, {true, false, std::nullopt}, std::nullopt},
        {"missing", genuine, 0755, 0644, false, {true, true, right}, Kind::missing},
    };
    for (const auto& c : cases) {
        const auto path = folder / "lib.dll";
        // Clears the previous row's file, which the "missing" row would otherwise find.
        std::filesystem::remove(path);
        if (c.present) {
            write(path, c.bytes);
            // Set explicitly because the mode of a new file depends on the umask.
            ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        auto held = hold_checked_file(path, c.rule);
        // Put back before the assertions, which can end the test early. The link checks after the
        // loop also run with this mode.
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        if (!c.expected) {
            ASSERT_TRUE(held) << c.what << ": " << held.error().text;
            EXPECT_EQ(held->load_path(), path) << c.what;
        } else {
            ASSERT_FALSE(held) << c.what;
            EXPECT_EQ(held.error().kind, *c.expected) << c.what << ": " << held.error().text;
            EXPECT_NE(held.error().text.find("lib.dll"), std::string::npos) << c.what;
        }
    }
    EXPECT_FALSE(hold_checked_file("lib.dll", FileRule{}));

    // A link at the file's name is refused, even to a file the rule would take.
    const auto elsewhere = folder / "elsewhere.dll";
    write(elsewhere, genuine);
    std::filesystem::remove(folder / "lib.dll");
    std::filesystem::create_symlink(elsewhere, folder / "lib.dll");
    // The strictest and the loosest rule both refuse the link, so the refusal does not depend on
    // what the rule asks for. The kind is failed, not missing or mismatch.
    for (const FileRule& rule : {FileRule{true, true, right}, FileRule{false, false, std::nullopt}}) {
        auto linked = hold_checked_file(folder / "lib.dll", rule);
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error().kind, Kind::failed);
        EXPECT_NE(linked.error().text.find("is a link"), std::string::npos) << linked.error().text;
    }
    // The link's target is accepted by its own name, which shows that the link was the reason for
    // the refusals above.
    EXPECT_TRUE(hold_checked_file(elsewhere, FileRule{true, true, right}));
}

TEST(UnprotectedFolderText, NamesTheFolderAndAProtectedPlace) {
    const std::string text = unprotected_folder_text("/home/user/Downloads/Orvane Davov");
    EXPECT_NE(text.find("/home/user/Downloads/Orvane Davov"), std::string::npos);
    // Compares with the shared constant, so the advice can be reworded without touching this test.
    EXPECT_NE(text.find(kProtectedFolderAdvice), std::string::npos);
}

}  // namespace
}  // namespace od::platform
