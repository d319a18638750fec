/*
 * Runs the registry, hex and name-search helpers over tables of inputs and compares each result
 * with an exact expected value. The registry cases first seed a FakeRegistry through put and then
 * hand that same object to the helper, so seeding has to come before the call. Negative rows
 * matter as much as the positive ones, since they fix which near misses must give no result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <tuple>

#include "platform/fake/registry_fake.h"
#include "records/helpers.h"

namespace {

using od::platform::FakeRegistry;
using od::platform::Hive;
using od::platform::RegValue;

// The last path component has to equal the "{A1}" passed to interface_has_address, or the seeded
// values sit under a different interface and the positive cases fail.
const std::string iface = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{A1}";

// ASSERT in this void function returns from put and not from the calling test, so after a failed
// seed the test is marked failed but its remaining checks still run.
void put(FakeRegistry& reg, Hive hive, const std::string& path, const std::string& name, const RegValue& value) {
    auto key = reg.create(hive, path, od::platform::key_access::all);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE((*key)->set_value(name, value).has_value());
}

TEST(ReadRegistryString, HivesTypesAndEmptyTexts) {
    FakeRegistry reg;
    put(reg, Hive::local_machine, "SOFTWARE\\A", "s", RegValue::sz("text"));
    put(reg, Hive::local_machine, "SOFTWARE\\A", "x", RegValue::expand_sz("%x%"));
    put(reg, Hive::local_machine, "SOFTWARE\\A", "empty", RegValue::sz(""));
    put(reg, Hive::local_machine, "SOFTWARE\\A", "m", RegValue::multi_sz({"0.0.0.0", "10.0.0.2", "10.0.0.3"}));
    put(reg, Hive::local_machine, "SOFTWARE\\A", "m0", RegValue::multi_sz({"0.0.0.0"}));
    put(reg, Hive::local_machine, "SOFTWARE\\A", "n", RegValue::dword(7));
    put(reg, Hive::current_user, "SOFTWARE\\B", "s", RegValue::sz("user"));
    // Seeded so that the HKU row is refused for its prefix and not for want of a value.
    put(reg, Hive::users, "SOFTWARE\\A", "s", RegValue::sz("other hive"));
    struct Case {
        const char* key;
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"HKLM\\SOFTWARE\\A", "s", "text"},
        {"HKLM\\SOFTWARE\\A", "empty", std::nullopt},
        {"HKLM\\SOFTWARE\\A", "x", "%x%"},
        {"HKLM\\SOFTWARE\\A", "m", "10.0.0.2"},
        {"HKLM\\SOFTWARE\\A", "m0", std::nullopt},
        {"HKLM\\SOFTWARE\\A", "n", std::nullopt},
        {"HKLM\\SOFTWARE\\A", "missing", std::nullopt},
        {"HKCU\\SOFTWARE\\B", "s", "user"},
        {"hklm\\SOFTWARE\\A", "s", std::nullopt},
        {"HKU\\SOFTWARE\\A", "s", std::nullopt},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A", "s", std::nullopt},
        {"HKLM", "s", std::nullopt},
        {"HKLM\\SOFTWARE\\Missing", "s", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(od::records::read_registry_string(reg, c.key, c.name), c.expected) << c.key << " " << c.name;
    }
}

TEST(InterfaceHasAddress, DhcpThenStaticAddresses) {
    struct Case {
        std::optional<RegValue> dhcp;
        std::optional<RegValue> fixed;
        bool expected;
    };
    const Case cases[] = {
        {RegValue::sz("0.0.0.0"), RegValue::multi_sz({"0.0.0.0", "192.168.1.20"}), true},
        {RegValue::sz(""), std::nullopt, false},
        {RegValue::sz("10.1.2.3"), std::nullopt, true},
        {std::nullopt, RegValue::multi_sz({"0.0.0.0"}), false},
        {std::nullopt, RegValue::sz("not an address"), true},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        FakeRegistry reg;
        if (c.dhcp) {
            put(reg, Hive::local_machine, iface, "DhcpIPAddress", *c.dhcp);
        }
        if (c.fixed) {
            put(reg, Hive::local_machine, iface, "IPAddress", *c.fixed);
        }
        EXPECT_EQ(od::records::interface_has_address(reg, "{A1}"), c.expected);
    }
}

TEST(ParseHexAfter0x, Lines) {
    // Leading zeros do not count towards the width, so nine digits may still give 1, while
    // 0x100000000 needs 33 bits and fails. Digits end at the first other character: 0x1fz is 0x1f,
    // or 31. After "0xg" no later prefix is tried.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"    Current AC Power Setting Index: 0x00000064", 100u},
        {"0X10", std::nullopt},
        {"ends in 0x", std::nullopt},
        {"0x000000001", 1u},
        {"0x100000000", std::nullopt},
        {"0xffffffff", 0xFFFFFFFFu},
        {"0x1fz", 31u},
        {"0xg 0x10", std::nullopt},
        {"", std::nullopt},
        {"a0xAbC", 0xABCu},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(od::records::parse_hex_after_0x(line), expected) << line;
    }
}

TEST(AnyNameMatches, ExactBytesOnly) {
    struct Entry {
        std::chrono::steady_clock::time_point arrival;
        std::string url;
    };
    // The urls differ in their last byte alone, so finding the second one shows that the search
    // goes past the first.
    std::deque<Entry> queue{{{}, "orvanesuite://auth/callback?code=a"}, {{}, "orvanesuite://auth/callback?code=b"}};
    EXPECT_TRUE(od::records::any_name_matches(queue, "orvanesuite://auth/callback?code=b"));
    EXPECT_FALSE(od::records::any_name_matches(queue, "orvanesuite://auth/callback?code=B"));
    EXPECT_FALSE(od::records::any_name_matches(queue, "orvanesuite://auth/callback?code=b "));
    EXPECT_FALSE(od::records::any_name_matches(std::deque<Entry>{}, "x"));
}

}  // namespace
