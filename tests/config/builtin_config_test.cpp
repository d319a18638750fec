/*
 * Pins the values built into the program: identity, main window, page policy, service settings and
 * version parsing. The configuration is generated around an empty asset store, since none of the
 * checked values come from stored pages. Sizes of lists are asserted before elements are read, so
 * a missing entry stops the test instead of being indexed.
 */
#include "config/builtin_config.h"

#include <gtest/gtest.h>

namespace od::config {
namespace {

TEST(BuiltInConfig, IdentityAndMainWindow) {
    const BuiltInConfig c = generate_context(PackedAssetStore{});
    EXPECT_EQ(c.product_name, "Orvane Davov");
    EXPECT_EQ(c.version, "1.5.3");
    EXPECT_EQ(c.identifier, "com.orvanesuite.app");
    ASSERT_EQ(c.windows.size(), 1u);
    const WindowSettings& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.start_page, "index.html");
    EXPECT_EQ(w.title, "Orvane Davov");
    EXPECT_EQ(w.width, 1400);
    EXPECT_EQ(w.height, 900);
    EXPECT_EQ(w.min_size, std::pair(1200.0, 800.0));
    EXPECT_FALSE(w.max_size);
    EXPECT_TRUE(w.center && w.visible && w.resizable && w.decorations && w.drag_drop);
    EXPECT_FALSE(w.zoom_hotkeys || w.skip_taskbar || w.always_on_top || w.incognito);
    EXPECT_EQ(c.package.version, (SemVer{1, 5, 3, "", ""}));
    EXPECT_EQ(c.package.authors, "Orvane Team");
    EXPECT_EQ(c.icon_files.size(), 5u);
    EXPECT_EQ(c.default_window_icon.width, 32u);
    // Four bytes per pixel: 4096 / (32 * 4) gives 32 rows, so the icon is square.
    EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
}

TEST(BuiltInConfig, SecurityPolicyHasNineDirectivesInOrder) {
    const std::string p = page_security_policy();
    const char* names[] = {"default-src ", "script-src ", "style-src ",  "font-src ", "img-src ",
                           "connect-src ", "frame-src ",  "object-src ", "base-uri "};
    std::size_t pos = 0;
    for (const char* n : names) {
        // Searching from the previous match enforces the order: a directive placed too early is
        // not found.
        const auto at = p.find(n, pos);
        ASSERT_NE(at, std::string::npos) << n;
        // A name counts only at the start of the policy or right after "; ", not inside another
        // directive's sources.
        EXPECT_TRUE(at == 0 || p.compare(at - 2, 2, "; ") == 0) << n;
        pos = at;
    }
    EXPECT_EQ(std::count(p.begin(), p.end(), ';'), 9);
    EXPECT_TRUE(p.starts_with("default-src 'self'; script-src 'self' 'unsafe-inline' https://"));
    EXPECT_NE(p.find("img-src 'self' data: https: blob:;"), std::string::npos);
    EXPECT_NE(p.find("connect-src 'self' ipc: http://ipc.localhost "), std::string::npos);
    EXPECT_TRUE(p.ends_with("object-src 'none'; base-uri 'self';"));
}

TEST(BuiltInConfig, ServiceSettings) {
    const BuiltInConfig c = generate_context(PackedAssetStore{});
    ASSERT_EQ(c.service_settings.size(), 2u);
    EXPECT_EQ(c.service_settings[0].first, "deep-link");
    EXPECT_EQ(c.service_settings[0].second, R"({"desktop":{"schemes":["orvanesuite"]}})");
    EXPECT_EQ(c.service_settings[1].first, "updater");
    const std::string& updater = c.service_settings[1].second;
    const auto key_at = updater.find(R"("pubkey":")");
    ASSERT_NE(key_at, std::string::npos);
    // The searched text is 10 characters long, so key_at + 10 is the key's first character and the
    // next quote ends it.
    const auto key_end = updater.find('"', key_at + 10);
    EXPECT_EQ(key_end - (key_at + 10), 152u);
    EXPECT_EQ(updater_url("windows", "x86_64", "1.5.3"), "https://api.orvanesuite.app/api/update/windows/x86_64/1.5.3");
}

TEST(SemVer, Parsing) {
    EXPECT_EQ(parse_semver("1.5.3"), (SemVer{1, 5, 3, "", ""}));
    EXPECT_EQ(parse_semver("2.0.0-rc.1+b.7"), (SemVer{2, 0, 0, "rc.1", "b.7"}));
    // Covers missing, extra, empty and non-numeric parts, leading zeros (also in a numeric
    // pre-release part, "-01"), an empty pre-release and a "v" prefix.
    for (std::string_view bad :
         {"", "1", "1.5", "1.5.3.0", "01.5.3", "1.5.x", "1.5.3-", "1.5.3-01", "1..3", "v1.5.3"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

}  // namespace
}  // namespace od::config
