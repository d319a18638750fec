/*
 * Exercises packed asset lookup, page policies, SHA-256 policy hashes and MIME types. The fixture
 * compresses a few small files with Brotli and gives them to a store with global and per-page
 * hashes; it is built afresh for each test that uses it. There, get looks up one exact path, while
 * serve also tries candidate paths, falls back to the start page and puts the hashes into the
 * policy it is given for HTML.
 */
#include "config/asset_store.h"
#include "config/sha256.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace od::config {
namespace {

// Uses EXPECT_TRUE because the fatal ASSERT macros return without a value, which a function
// returning a vector can't do.
std::vector<std::uint8_t> pack(std::string_view bytes) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    // Goes in as the buffer's capacity and comes back as the number of bytes written, so out must
    // be cut to it afterwards.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// A small store shaped like the program's: a start page, a nested page, an asset and shared bytes.
class StoreTest : public ::testing::Test {
protected:
    StoreTest() {
        add("/index.html", "<!doctype html><p>start</p>");
        add("/about.html", "<p>about</p>");
        add("/docs/index.html", "<p>docs</p>");
        add("/assets/app.js", "console.log(1)");
        add("/a b.txt", "spaced");
        // Packed once and listed under two paths, so both logo entries refer to the same
        // compressed bytes.
        blobs_.push_back(pack("PNG"));
        files_.push_back({"/logo_square.png", blobs_.back()});
        files_.push_back({"/assets/logo.png", blobs_.back()});
        store_ = PackedAssetStore(files_, global_, pages_);
    }
    void add(std::string_view path, std::string_view bytes) {
        blobs_.push_back(pack(bytes));
        files_.push_back({path, blobs_.back()});
    }

    std::deque<std::vector<std::uint8_t>> blobs_;
    std::vector<PackedFile> files_;
    std::string_view global_[2] = {"'sha256-AAAA'", "'sha256-BBBB'"};
    std::string_view about_scripts_[1] = {"'sha256-CCCC'"};
    std::string_view about_styles_[1] = {"'sha256-DDDD'"};
    // The start page has no hashes of its own, so its policy gains just the global ones.
    PageHashes pages_[2] = {{"/index.html", {}, {}}, {"/about.html", about_scripts_, about_styles_}};
    PackedAssetStore store_;
};

// For /docs neither that name nor /docs.html is stored, so /docs/index.html answers. Queries and
// fragments take no part in the lookup, %20 becomes a space, and the malformed escape %zz ends at
// the start page like an unknown path.
TEST_F(StoreTest, ServesTheFirstCandidateThatIsStored) {
    struct Case {
        std::string_view request, served;
    };
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index.html?overlay=1", "/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/assets/app.js", "/assets/app.js"},
        {"/a%20b.txt", "/a b.txt"},
        {"/network/adapters", "/index.html"},  // a route of the interface
        {"/missing.js", "/index.html"},
        {"/%zz", "/index.html"},
        {"/assets/app.js#frag", "/assets/app.js"},
    };
    for (const Case& c : cases) {
        auto served = store_.serve(c.request, "default-src 'self';");
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
    }
}

TEST_F(StoreTest, UnpacksEveryLookupAndSharesIdenticalFiles) {
    EXPECT_EQ(store_.get("/index.html"), "<!doctype html><p>start</p>");
    EXPECT_EQ(store_.get("/logo_square.png"), store_.get("/assets/logo.png"));
    EXPECT_FALSE(store_.get("/nope"));
    EXPECT_FALSE(store_.get("index.html"));  // stored paths begin with "/"
    EXPECT_EQ(store_.serve("/index.html?overlay=1", "")->bytes, *store_.get("/index.html"));
}

// Script hashes go at the end of script-src, global ones before the page's. The base has no
// style-src, so the about page's style hash adds that directive at the end; the start page has no
// style hash and gets none.
TEST_F(StoreTest, HtmlCarriesThePolicyWithGlobalAndPageHashes) {
    const std::string base = "default-src 'self'; script-src 'self' 'unsafe-inline'; object-src 'none';";
    auto start = store_.serve("/", base);
    ASSERT_TRUE(start && start->security_policy);
    EXPECT_EQ(*start->security_policy,
              "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-AAAA' 'sha256-BBBB'; object-src 'none';");
    EXPECT_EQ(start->mime_type, "text/html; charset=utf-8");

    auto about = store_.serve("/about", base);
    EXPECT_EQ(*about->security_policy,
              "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-AAAA' 'sha256-BBBB' 'sha256-CCCC'; "
              "object-src 'none'; style-src 'sha256-DDDD';");

    auto js = store_.serve("/assets/app.js", base);
    EXPECT_FALSE(js->security_policy);
    EXPECT_EQ(js->mime_type, "text/javascript; charset=utf-8");
}

// The Windows browser view gets the stored stream itself: the same candidate, type and policy, with
// the bytes exactly as stored and marked for "Content-Encoding: br".
TEST_F(StoreTest, ServesTheStoredStreamForABrowserThatUnpacks) {
    const std::string base = "default-src 'self';";
    for (std::string_view request : {"/", "/about", "/assets/app.js", "/logo_square.png", "/network/adapters"}) {
        const auto unpacked = store_.serve(request, base);
        const auto stored = store_.serve(request, base, Packing::as_stored);
        ASSERT_TRUE(unpacked && stored) << request;
        EXPECT_FALSE(unpacked->brotli);
        EXPECT_TRUE(stored->brotli);
        EXPECT_EQ(stored->path, unpacked->path);
        EXPECT_EQ(stored->mime_type, unpacked->mime_type);
        EXPECT_EQ(stored->security_policy, unpacked->security_policy);
        const PackedFile& file = *std::ranges::find(files_, stored->path, &PackedFile::path);
        EXPECT_EQ(stored->bytes, std::string(file.packed.begin(), file.packed.end())) << request;
    }
}

TEST(AssetStore, DamagedStreamIsNotServed) {
    static const std::uint8_t junk[] = {0xff, 0x00, 0x13};
    const PackedFile files[] = {{"/index.html", junk}};
    PackedAssetStore store(files, {}, {});
    EXPECT_FALSE(store.get("/index.html"));
    EXPECT_FALSE(store.serve("/", ""));
}

// The fallback is itself a stored file, so an empty store has nothing to answer with.
TEST(AssetStore, StoreWithoutStartPageAnswersNothingForUnknownPaths) {
    PackedAssetStore store;
    EXPECT_FALSE(store.serve("/anything", ""));
}

TEST(Sha256, KnownDigestsAndPolicyForm) {
    // FIPS 180-4 examples, including the two-block padding case.
    EXPECT_EQ(policy_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(policy_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // These 56 bytes, one padding byte and the 8-byte length make 65, one more than a 64-byte
    // block holds.
    EXPECT_EQ(policy_hash("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "'sha256-JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE='");
    // One million bytes fill 15,625 blocks exactly, so the padding takes another block.
    EXPECT_EQ(policy_hash(std::string(1000000, 'a')), "'sha256-zcduXJkU+5KBocfihNc+Z/GAmkiklyAOBG05zMcRLNA='");
    // An opening quote and "sha256-" take 8 characters, Base64 of 32 bytes takes 44, and the
    // closing quote makes 53.
    EXPECT_EQ(policy_hash("x").size(), 53u);
}

// Case is ignored in the extension, and a dot in a directory name, as in /dir.d/file, doesn't
// start one.
TEST(MimeTypes, ByExtension) {
    EXPECT_EQ(mime_type_for("/fonts/a.TTF"), "font/ttf");
    EXPECT_EQ(mime_type_for("/brands/steam.svg"), "image/svg+xml");
    EXPECT_EQ(mime_type_for("/LICENSE"), "application/octet-stream");
    EXPECT_EQ(mime_type_for("/dir.d/file"), "application/octet-stream");
}

}  // namespace
}  // namespace od::config
