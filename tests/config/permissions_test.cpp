/*
 * Checks which shell operations each window may call and which link targets may be opened.
 * Capabilities are resolved into a table from operation to grants, and check then decides from the
 * operation's name, the window's label and whether the page is local. The tests cover the table's
 * totals, single decisions for the main window, and full sweeps over the operations for other
 * callers. Label patterns and the link rule are tested directly, without an authority.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace od::config {
namespace {

PermissionAuthority authority() {
    auto caps = builtin_capabilities();
    auto a = PermissionAuthority::resolve(caps);
    EXPECT_TRUE(a.has_value());
    return *a;
}

TEST(Permissions, GrantTableShape) {
    const auto a = authority();
    // The totals must agree: 99 operations with one grant and 34 with two give 99 + 68 = 167
    // grants, which is also 165 for main plus 2 for the overlay.
    std::size_t grants = 0, main_grants = 0, overlay_grants = 0, single = 0, doubled = 0;
    for (const auto& [op, list] : a.grants()) {
        grants += list.size();
        (list.size() == 1 ? single : doubled) += 1;
        for (const Grant& g : list) {
            EXPECT_TRUE(g.local_page);
            ASSERT_EQ(g.window_patterns.size(), 1u);
            (g.window_patterns[0] == "main" ? main_grants : overlay_grants) += 1;
        }
    }
    EXPECT_EQ(shell_operations().size(), 205u);
    EXPECT_EQ(a.grants().size(), 133u);
    EXPECT_EQ(grants, 167u);
    EXPECT_EQ(main_grants, 165u);
    EXPECT_EQ(overlay_grants, 2u);
    EXPECT_EQ(single, 99u);
    EXPECT_EQ(doubled, 34u);
}

// Related operations are granted separately: maximize is allowed while unmaximize is not. An
// unknown name such as no:such is refused like one that has no grant.
TEST(Permissions, MainWindowOperations) {
    const auto a = authority();
    struct Case {
        std::string_view op;
        bool allowed;
    };
    const Case cases[] = {
        {"window:maximize", true},
        {"window:minimize", true},
        {"window:close", true},
        {"window:center", true},
        {"window:set_size", true},
        {"window:set_fullscreen", true},
        {"window:start_dragging", true},
        {"window:is_visible", true},
        {"window:internal_toggle_maximize", true},
        {"window:hide", false},
        {"window:show", false},
        {"window:unmaximize", false},
        {"window:toggle_maximize", false},
        {"window:set_title", false},
        {"window:set_position", false},
        {"event:emit", true},
        {"event:listen", true},
        {"store:set", true},
        {"notification:notify", true},
        {"opener:open", true},
        {"opener:execute", false},
        {"process:restart", true},
        {"updater:check", true},
        {"deep-link:get_current", true},
        {"deep-link:register", false},
        {"log:log", false},
        {"app:version", true},
        {"app:hide", false},
        {"webview:print", false},
        {"webview:get_all", true},
        {"no:such", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(a.check(c.op, "main", true).has_value(), c.allowed) << c.op;
    }
    EXPECT_EQ(a.check("window:hide", "main", true).error(), "Command window:hide not allowed by ACL");
}

TEST(Permissions, OverlayOnlyListens) {
    const auto a = authority();
    std::set<std::string> allowed;
    // Walks the whole operation list, so a grant added for the overlay by mistake shows up as an
    // extra name in the set.
    for (const ShellOperation& op : shell_operations()) {
        const std::string name = std::string(op.service) + ":" + std::string(op.name);
        if (a.check(name, "performance-overlay", true)) allowed.insert(name);
    }
    EXPECT_EQ(allowed, (std::set<std::string>{"event:listen", "event:unlisten"}));
}

// Labels are case-sensitive, so "Main" gets nothing. With false as the last argument the page is
// not local, and even the two known labels are refused.
TEST(Permissions, OtherLabelsAndRemotePagesGetNothing) {
    const auto a = authority();
    for (const ShellOperation& op : shell_operations()) {
        const std::string name = std::string(op.service) + ":" + std::string(op.name);
        EXPECT_FALSE(a.check(name, "Main", true)) << name;
        EXPECT_FALSE(a.check(name, "settings", true)) << name;
        EXPECT_FALSE(a.check(name, "main", false)) << name;
        EXPECT_FALSE(a.check(name, "performance-overlay", false)) << name;
    }
}

// One unknown permission name fails the whole resolution; it is not skipped to leave a partial
// table.
TEST(Permissions, UnknownPermissionStopsResolution) {
    Capability c;
    c.identifier = "broken";
    c.window_patterns = {"main"};
    c.permissions = {"window:fly"};
    const Capability caps[] = {c};
    EXPECT_FALSE(PermissionAuthority::resolve(caps).has_value());
}

// The pattern must cover the whole label: "*" stands for a run of characters and "?" for one. An
// empty pattern doesn't match "main".
TEST(Permissions, LabelPatterns) {
    EXPECT_TRUE(label_matches("main", "main"));
    EXPECT_FALSE(label_matches("main", "Main"));
    EXPECT_FALSE(label_matches("main", "main2"));
    EXPECT_TRUE(label_matches("main*", "main2"));
    EXPECT_TRUE(label_matches("*-overlay", "performance-overlay"));
    EXPECT_TRUE(label_matches("m?in", "main"));
    EXPECT_FALSE(label_matches("", "main"));
}

TEST(LinkRule, Targets) {
    struct Case {
        std::string_view target;
        bool allowed;
    };
    const Case cases[] = {
        {"https://ab", true},
        {"https://a", false},  // one word character and nothing after it
        {"https://a/", true},
        {"http://x.y", true},
        {"mailto:a", false},
        {"mailto:", false},
        {"mailto:me@example.com", true},
        {"tel:12", true},
        {"tel:+12", false},  // "+" is not a word character
        {"https://_a", true},
        {"https://é1", true},     // Unicode letter
        {"https://a\nb", false},  // a line feed right after the word character
        {"https://ab\n", true},
        {"ftp://host/file", false},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"C:\\Windows\\notepad.exe", false},
        {"HTTPS://ab", false},  // the scheme is compared as written
        {"javascript:alert(1)", false},
    };
    for (const Case& c : cases) EXPECT_EQ(link_target_allowed(c.target), c.allowed) << c.target;
}

}  // namespace
}  // namespace od::config
