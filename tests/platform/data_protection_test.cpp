// Data protection: the fake's round trip and its other user, and the Linux key file (made once
// with private modes and reused, refused as a link or when others can read it, and a blob under
// another key refused).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/fake/data_protection_fake.h"
#include "platform/file_fixture.h"
#include "platform/linux/data_protection_linux.h"

namespace od::platform {
namespace {

using file_fixture::TempDir;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(FakeDataProtection, RoundTripsAndRefusesAnotherUsersBlob) {
    FakeDataProtection mine("alice"), theirs("bob");
    auto blob = mine.protect("sk-secret");
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->find("sk-secret"), std::string::npos);
    EXPECT_TRUE(mine.is_blob(*blob));
    EXPECT_TRUE(theirs.is_blob(*blob));
    EXPECT_EQ(mine.unprotect(*blob), std::string("sk-secret"));
    auto foreign = theirs.unprotect(*blob);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message, "wrong user");
    EXPECT_FALSE(mine.is_blob("sk-secret"));
}

TEST(KeyFileProtection, MakesOnePrivateKeyAndReusesIt) {
    TempDir temp;
    auto keys = temp.path() / "local" / "keys";
    auto protection = make_key_file_protection(keys);
    // Opening before anything was sealed makes no key.
    EXPECT_FALSE(protection->unprotect(std::string("ODP1") + std::string(60, 'x')));
    EXPECT_FALSE(std::filesystem::exists(keys / kDataProtectionKeyFile));

    auto first = protection->protect("sk-secret");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(mode_of(keys), 0700u);
    EXPECT_EQ(mode_of(keys / kDataProtectionKeyFile), 0600u);
    EXPECT_EQ(std::filesystem::file_size(keys / kDataProtectionKeyFile), 32u);
    EXPECT_TRUE(first->starts_with("ODP1"));
    EXPECT_EQ(first->find("sk-secret"), std::string::npos);

    // Another object over the same folder (a later run) opens it with the same key; a fresh
    // nonce makes every blob different.
    auto again = make_key_file_protection(keys);
    EXPECT_EQ(again->unprotect(*first), std::string("sk-secret"));
    auto second = again->protect("sk-secret");
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(protection->unprotect(*second), std::string("sk-secret"));

    // A damaged blob fails its tag.
    std::string damaged = *first;
    damaged.back() = static_cast<char>(damaged.back() ^ 1);
    EXPECT_FALSE(protection->unprotect(damaged));
}

TEST(KeyFileProtection, ABlobUnderAnotherKeyFails) {
    TempDir temp;
    auto one = make_key_file_protection(temp.path() / "one" / "keys");
    auto other = make_key_file_protection(temp.path() / "other" / "keys");
    auto blob = one->protect("sk-secret");
    ASSERT_TRUE(blob);
    ASSERT_TRUE(other->protect("x"));
    EXPECT_TRUE(other->is_blob(*blob));
    auto opened = other->unprotect(*blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, kErrorInvalidData);
}

TEST(KeyFileProtection, RefusesLinksAndFilesOthersCanRead) {
    TempDir temp;
    auto keys = temp.path() / "keys";
    ASSERT_TRUE(make_key_file_protection(keys)->protect("x"));
    auto key = keys / kDataProtectionKeyFile;

    // The key file readable by the group.
    ::chmod(key.c_str(), 0640);
    auto open_to_group = make_key_file_protection(keys)->protect("x");
    ASSERT_FALSE(open_to_group);
    EXPECT_EQ(open_to_group.error().code, kErrorAccessDenied);
    ::chmod(key.c_str(), 0600);

    // The folder open to others.
    ::chmod(keys.c_str(), 0755);
    EXPECT_FALSE(make_key_file_protection(keys)->protect("x"));
    ::chmod(keys.c_str(), 0700);

    // The key file replaced by a link to a file that looks right.
    auto elsewhere = temp.path() / "planted.key";
    std::filesystem::copy_file(key, elsewhere);
    ::chmod(elsewhere.c_str(), 0600);
    std::filesystem::remove(key);
    std::filesystem::create_symlink(elsewhere, key);
    auto linked_file = make_key_file_protection(keys)->protect("x");
    ASSERT_FALSE(linked_file);
    EXPECT_EQ(linked_file.error().code, kErrorAccessDenied);

    // The keys folder itself a link.
    auto real = temp.path() / "real-keys";
    std::filesystem::create_directory(real);
    ::chmod(real.c_str(), 0700);
    auto linked_dir = temp.path() / "linked-keys";
    std::filesystem::create_directory_symlink(real, linked_dir);
    EXPECT_FALSE(make_key_file_protection(linked_dir)->protect("x"));
    EXPECT_FALSE(std::filesystem::exists(real / kDataProtectionKeyFile));
}

}  // namespace
}  // namespace od::platform
