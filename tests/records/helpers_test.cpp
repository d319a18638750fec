#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <tuple>

#include "records/helpers.h"

namespace {

using od::records::RegistryValueSource;

class ScriptedRegistry : public RegistryValueSource {
public:
    void set(Root root, std::string subkey, std::string name, Text text) {
        values_[{root, std::move(subkey), std::move(name)}] = std::move(text);
    }
    std::optional<Text> read(Root root, std::string_view subkey, std::string_view name) const override {
        reads.emplace_back(root, std::string(subkey), std::string(name));
        auto it = values_.find({root, std::string(subkey), std::string(name)});
        if (it == values_.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    mutable std::vector<std::tuple<Root, std::string, std::string>> reads;

private:
    std::map<std::tuple<Root, std::string, std::string>, Text> values_;
};

constexpr auto hklm = RegistryValueSource::Root::local_machine;
constexpr auto hkcu = RegistryValueSource::Root::current_user;
const std::string iface = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{A1}";

RegistryValueSource::Text sz(std::string s) {
    return {RegistryValueSource::Type::string, {std::move(s)}};
}
RegistryValueSource::Text multi(std::vector<std::string> v) {
    return {RegistryValueSource::Type::multi_string, std::move(v)};
}

TEST(ReadRegistryString, HivesTypesAndEmptyTexts) {
    ScriptedRegistry reg;
    reg.set(hklm, "SOFTWARE\\A", "s", sz("text"));
    reg.set(hklm, "SOFTWARE\\A", "empty", sz(""));
    reg.set(hklm, "SOFTWARE\\A", "m", multi({"", "0.0.0.0", "10.0.0.2", "10.0.0.3"}));
    reg.set(hklm, "SOFTWARE\\A", "m0", multi({"0.0.0.0", ""}));
    reg.set(hklm, "SOFTWARE\\A", "n", {RegistryValueSource::Type::other, {}});
    reg.set(hkcu, "SOFTWARE\\B", "s", sz("user"));
    struct Case {
        const char* key;
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"HKLM\\SOFTWARE\\A", "s", "text"},      {"HKLM\\SOFTWARE\\A", "empty", std::nullopt},
        {"HKLM\\SOFTWARE\\A", "m", "10.0.0.2"},  {"HKLM\\SOFTWARE\\A", "m0", std::nullopt},
        {"HKLM\\SOFTWARE\\A", "n", std::nullopt}, {"HKLM\\SOFTWARE\\A", "missing", std::nullopt},
        {"HKCU\\SOFTWARE\\B", "s", "user"},      {"hklm\\SOFTWARE\\A", "s", std::nullopt},
        {"HKU\\SOFTWARE\\A", "s", std::nullopt}, {"HKEY_LOCAL_MACHINE\\SOFTWARE\\A", "s", std::nullopt},
        {"HKLM", "s", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(od::records::read_registry_string(reg, c.key, c.name), c.expected) << c.key << " " << c.name;
    }
}

TEST(InterfaceHasAddress, DhcpThenStaticAddresses) {
    struct Case {
        std::optional<RegistryValueSource::Text> dhcp;
        std::optional<RegistryValueSource::Text> fixed;
        bool expected;
    };
    const Case cases[] = {
        {sz("0.0.0.0"), multi({"0.0.0.0", "192.168.1.20"}), true},
        {sz(""), std::nullopt, false},
        {sz("10.1.2.3"), std::nullopt, true},
        {std::nullopt, multi({"0.0.0.0"}), false},
        {std::nullopt, sz("not an address"), true},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        ScriptedRegistry reg;
        if (c.dhcp) {
            reg.set(hklm, iface, "DhcpIPAddress", *c.dhcp);
        }
        if (c.fixed) {
            reg.set(hklm, iface, "IPAddress", *c.fixed);
        }
        EXPECT_EQ(od::records::interface_has_address(reg, "{A1}"), c.expected);
        ASSERT_FALSE(reg.reads.empty());
        EXPECT_EQ(std::get<1>(reg.reads.front()), iface);
    }
}

TEST(ParseHexAfter0x, Lines) {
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
    std::deque<Entry> queue{{{}, "orvanesuite://auth/callback?code=a"}, {{}, "orvanesuite://auth/callback?code=b"}};
    EXPECT_TRUE(od::records::any_name_matches(queue, "orvanesuite://auth/callback?code=b"));
    EXPECT_FALSE(od::records::any_name_matches(queue, "orvanesuite://auth/callback?code=B"));
    EXPECT_FALSE(od::records::any_name_matches(queue, "orvanesuite://auth/callback?code=b "));
    EXPECT_FALSE(od::records::any_name_matches(std::deque<Entry>{}, "x"));
}

}  // namespace
