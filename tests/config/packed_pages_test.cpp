// The store built from frontend/: the start page is there, holds no inline script or style, and
// every path that is not stored is answered with it.
#include "config/asset_store.h"
#include "config/builtin_config.h"

#include <gtest/gtest.h>

namespace od::config {
namespace {

TEST(PackedPages, StartPageAndFallback) {
    const PackedAssetStore store = packed_pages();
    const auto start = store.get("/index.html");
    ASSERT_TRUE(start);
    EXPECT_NE(start->find("<div id=\"root\">"), std::string::npos);
    EXPECT_EQ(start->find("<style"), std::string::npos);

    const auto served = store.serve("/hardware/sensors", page_security_policy());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, "/index.html");
    EXPECT_EQ(served->bytes, *start);
    EXPECT_EQ(store.serve("index.html?overlay=1", "")->bytes, *start);
}

TEST(PackedPages, EveryFileUnpacksAndScriptsAreReferencedByTheStartPage) {
    const PackedAssetStore store = packed_pages();
    const auto start = *store.get("/index.html");
    bool has_script = false;
    for (const PackedFile& f : store.files()) {
        EXPECT_TRUE(f.path.starts_with("/"));
        EXPECT_TRUE(store.get(f.path)) << f.path;
        if (f.path.starts_with("/assets/") && f.path.ends_with(".js") && start.find(f.path) != std::string::npos) {
            has_script = true;
        }
    }
    EXPECT_TRUE(has_script);
}

TEST(PackedPages, StartPagePolicyNamesOnlyTheShellScripts) {
    const PackedAssetStore store = packed_pages();
    const auto hashes = store.script_hashes("/index.html");
    EXPECT_EQ(hashes.size(), 1u);  // the injected bridge; the start page has no inline script
    EXPECT_TRUE(store.style_hashes("/index.html").empty());
    const auto served = store.serve("/", page_security_policy());
    ASSERT_TRUE(served->security_policy);
    EXPECT_NE(served->security_policy->find("'unsafe-inline' https://assets.calendly.com " + hashes[0] + ";"),
              std::string::npos);
}

}  // namespace
}  // namespace od::config
