#include "shell/url_scheme.h"

#include "platform/fake/registry_fake.h"

#include <gtest/gtest.h>

namespace od::shell {
namespace {

using platform::Hive;

std::optional<std::string> value(platform::Registry& registry, std::string_view key, std::string_view name = "") {
    return platform::read_string(registry, Hive::current_user, key, name);
}

TEST(UrlScheme, RegistersTheProgramForItsLinksAndFollowsAMove) {
    platform::FakeRegistry registry;
    ASSERT_TRUE(register_url_scheme(registry, "orvanesuite", R"(C:\Apps\Orvane\orvanesuite.exe)"));
    EXPECT_EQ(value(registry, R"(Software\Classes\orvanesuite)"), "URL:orvanesuite");
    EXPECT_EQ(value(registry, R"(Software\Classes\orvanesuite)", "URL Protocol"), "");
    EXPECT_EQ(value(registry, R"(Software\Classes\orvanesuite\shell\open\command)"),
              R"("C:\Apps\Orvane\orvanesuite.exe" "%1")");
    EXPECT_EQ(value(registry, R"(Software\Classes\orvanesuite\DefaultIcon)"), R"("C:\Apps\Orvane\orvanesuite.exe",0)");

    // The folder was copied elsewhere and started from there: the links follow it.
    ASSERT_TRUE(register_url_scheme(registry, "orvanesuite", R"(D:\Tools\orvanesuite.exe)"));
    EXPECT_EQ(value(registry, R"(Software\Classes\orvanesuite\shell\open\command)"),
              R"("D:\Tools\orvanesuite.exe" "%1")");
    // Only the current user's classes: nothing machine-wide.
    for (const auto& open : registry.opens()) EXPECT_EQ(open.hive, Hive::current_user) << open.path;
}

TEST(UrlScheme, RefusesAPathThatWouldBreakTheCommandAndReportsARegistryFailure) {
    platform::FakeRegistry registry;
    for (std::string_view bad : {std::string_view(""), std::string_view(R"(C:\a" "--hidden.exe)")}) {
        auto result = register_url_scheme(registry, "orvanesuite", bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error(), "cannot register the orvanesuite links: invalid program path");
    }
    EXPECT_TRUE(registry.writes().empty());

    registry.fail(platform::RegistryOp::open, Hive::current_user, R"(Software\Classes\orvanesuite)");
    auto denied = register_url_scheme(registry, "orvanesuite", R"(C:\o.exe)");
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().find("(os error 5)"), std::string::npos) << denied.error();
}

}  // namespace
}  // namespace od::shell
