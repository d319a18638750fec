#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "platform/win/registry_win.h"

namespace od::platform {
namespace {

// A key of its own per run under the given hive's SOFTWARE, removed again afterwards.
class WinRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_ = default_registry();
        base_ = "SOFTWARE\\OrvanePlatformTest" + std::to_string(GetCurrentProcessId());
    }
    void TearDown() override {
        registry_->delete_tree(Hive::current_user, base_);
        registry_->delete_tree(Hive::local_machine, base_);
    }

    std::unique_ptr<Registry> registry_;
    std::string base_;
};

std::vector<NamedRegValue> every_kind() {
    return {
        {"dword", RegValue::dword(0xDEADBEEF)},
        {"dword big endian", RegValue::dword_big_endian(0x01020304)},
        {"qword", RegValue::qword(0xFFFFFFFFFFFFFFFFull)},
        {"sz", RegValue::sz("C:\\Program Files\\Orvane")},
        {"sz empty", RegValue::sz("")},
        {"sz unicode", RegValue::sz("Configuración — ✓ 😀")},
        {"expand", RegValue::expand_sz("%LOCALAPPDATA%\\OrvaneZuzud")},
        {"multi", RegValue::multi_sz({"first", "second", "ünïcode"})},
        {"binary", RegValue::binary({0x00, 0x01, 0x7F, 0x80, 0xFF})},
        {"binary empty", RegValue::binary({})},
        {"odd type", RegValue::raw(static_cast<RegType>(0x2A), {1, 2, 3})},
        {"", RegValue::sz("the default value")},
    };
}

TEST_F(WinRegistryTest, EveryKindOfValueRoundTripsInTheUsersHive) {
    auto key = registry_->create(Hive::current_user, base_ + "\\Kinds", key_access::all);
    ASSERT_TRUE(key) << key.error().text();
    for (const auto& [name, value] : every_kind()) {
        ASSERT_TRUE((*key)->set_value(name, value)) << name;
    }
    ASSERT_TRUE((*key)->flush());
    auto reopened = registry_->open(Hive::current_user, base_ + "\\kinds", key_access::read);
    ASSERT_TRUE(reopened);
    for (const auto& [name, value] : every_kind()) {
        auto read = (*reopened)->get_value(name);
        ASSERT_TRUE(read) << name << ": " << read.error().text();
        EXPECT_EQ(*read, value) << name;
    }
    auto values = (*reopened)->values();
    ASSERT_TRUE(values);
    EXPECT_EQ(values->size(), every_kind().size());
    for (const auto& expected : every_kind()) {
        bool found = false;
        for (const auto& v : *values) found = found || (v == expected);
        EXPECT_TRUE(found) << expected.name;
    }
}

TEST_F(WinRegistryTest, MissingKeysAndValuesAnswerCodeTwo) {
    EXPECT_EQ(registry_->open(Hive::current_user, base_ + "\\Nowhere", key_access::read).error().code, 2u);
    auto key = registry_->create(Hive::current_user, base_, key_access::all);
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)->get_value("absent").error().code, 2u);
    EXPECT_EQ((*key)->delete_value("absent").error().code, 2u);
}

TEST_F(WinRegistryTest, AReadOnlyKeyRefusesWrites) {
    ASSERT_TRUE(write_value(*registry_, Hive::current_user, base_, "v", RegValue::dword(1)));
    auto key = registry_->open(Hive::current_user, base_, key_access::read);
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)->set_value("v", RegValue::dword(2)).error().code, 5u);
}

TEST_F(WinRegistryTest, SubkeysEnumerateSortedAndDeleteTreeTakesEverything) {
    for (const char* name : {"b", "A", "c"}) {
        ASSERT_TRUE(
            write_value(*registry_, Hive::current_user, base_ + "\\Tree\\" + name + "\\deep", "v", RegValue::dword(1)));
    }
    auto tree = registry_->open(Hive::current_user, base_ + "\\Tree", key_access::read);
    ASSERT_TRUE(tree);
    EXPECT_EQ(*(*tree)->subkey_names(), (std::vector<std::string>{"A", "b", "c"}));

    ASSERT_TRUE(registry_->delete_tree(Hive::current_user, base_ + "\\Tree"));
    EXPECT_EQ(registry_->open(Hive::current_user, base_ + "\\Tree", key_access::read).error().code, 2u);
    EXPECT_TRUE(registry_->open(Hive::current_user, base_, key_access::read));
    EXPECT_EQ(registry_->delete_tree(Hive::current_user, "").error().code, 5u);
}

TEST_F(WinRegistryTest, EveryOpenAsksForTheChosenView) {
    EXPECT_EQ(registry_sam(key_access::read, RegistryView::view64), static_cast<REGSAM>(KEY_READ | KEY_WOW64_64KEY));
    EXPECT_EQ(registry_sam(key_access::all, RegistryView::view64),
              static_cast<REGSAM>(KEY_ALL_ACCESS | KEY_WOW64_64KEY));
    EXPECT_EQ(registry_sam(key_access::read_write, RegistryView::view32),
              static_cast<REGSAM>(0x2001F | KEY_WOW64_32KEY));
    EXPECT_EQ(static_cast<REGSAM>(key_access::write), static_cast<REGSAM>(KEY_WRITE));
    EXPECT_EQ(static_cast<REGSAM>(key_access::set_value), static_cast<REGSAM>(KEY_SET_VALUE));
}

TEST_F(WinRegistryTest, MachineSoftwareWrittenInThe64BitViewIsNotIn32BitView) {
    auto key = registry_->create(Hive::local_machine, base_, key_access::all, RegistryView::view64);
    ASSERT_TRUE(key) << key.error().text();
    ASSERT_TRUE((*key)->set_value("where", RegValue::sz("64")));

    const std::wstring wide(base_.begin(), base_.end());
    HKEY raw = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &raw), ERROR_SUCCESS);
    RegCloseKey(raw);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &raw),
              ERROR_FILE_NOT_FOUND);

    auto in32 = registry_->open(Hive::local_machine, base_, key_access::read, RegistryView::view32);
    ASSERT_FALSE(in32);
    EXPECT_EQ(in32.error().code, 2u);
}

}  // namespace
}  // namespace od::platform
