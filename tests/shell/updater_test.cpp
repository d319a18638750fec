// The updater against a real HTTPS server on loopback: what each answer of the server, each
// package and each signature gives, and that nothing refused is left on disk.

#include "shell/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/fake/files_fake.h"
#include "platform/fake/http_fake.h"
#include "platform/file_fixture.h"
#include "platform/https_test_server.h"
#include "platform/minisign_fixtures.h"
#include "shell_test_support.h"

namespace od::shell {
namespace {

namespace fs = std::filesystem;
namespace fx = test::minisign_fixtures;
using test::HttpsTestServer;

// The path the server sees once the endpoint template is filled in. The Fixture's setup supplies
// linux and 1.5.3 but no architecture, so x86_64 has to come from the updater itself.
constexpr std::string_view kManifestPath = "/api/update/linux/x86_64/1.5.3";

// Joins the text without JSON escaping, so version and url must hold no quotes or backslashes. The
// signature file may span lines, which base64 makes harmless. An empty signature_file gives an
// empty signature field, not an absent one.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature_file) {
    return R"({"version":")" + std::string(version) + R"(","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z","url":")" +
           std::string(url) + R"(","signature":")" + text::base64_encode(signature_file) + R"("})";
}

// Replaces the first match only and returns the text unchanged if there is none: in "a$b$",
// replacing "$" with "x" gives "axb$".
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out(text);
    if (const auto at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
    return out;
}

// Lists regular files only, so empty folders left behind do not count. A root that does not exist
// sets ec and yields an empty list; an error during the walk ends it with the files found so far.
std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    return files;
}

// Members are destroyed in reverse order, so the updater goes first, while its server and its
// folders still exist.
struct Fixture {
    HttpsTestServer server;
    platform::file_fixture::TempDir temp;
    std::unique_ptr<Updater> updater;

    // An empty endpoint stands for this fixture's own server, whose port is known only once the
    // server member exists, too late for a default argument. The key is base64 text, so a caller
    // with a plain key encodes it first.
    explicit Fixture(std::uint64_t package_cap = 1024 * 1024, std::string endpoint = "",
                     std::chrono::milliseconds progress_interval = std::chrono::milliseconds(100),
                     std::string_view key = fx::kKeyABase64) {
        UpdaterSetup setup;
        // The client is given the test server's own authority certificate, since no public
        // authority vouches for a server on loopback.
        setup.http = platform::make_http_client({server.authority_pem(), "OrvaneSuite-test"});
        setup.current_version = "1.5.3";
        setup.target = "linux";
        // Downloads and the copy made by install have separate roots, so a path tells which of the
        // two steps wrote a file.
        setup.download_root = temp.path() / "program-data" / "updates";
        setup.staging_root = temp.path() / "local-data" / "updates";
        setup.package_cap = package_cap;
        setup.progress_interval = progress_interval;
        if (endpoint.empty()) {
            // The placeholders stay in the text here; the updater fills them in when it builds the
            // request.
            endpoint = "https://127.0.0.1:" + std::to_string(server.port()) +
                       "/api/update/{{target}}/{{arch}}/{{current_version}}";
        }
        auto made = Updater::create(R"({"endpoints":[")" + endpoint + R"("],"pubkey":")" + std::string(key) + R"("})",
                                    std::move(setup));
        // A constructor has no return value for the error; GoogleTest reports the exception as a
        // failure of the test that built the fixture.
        if (!made) throw std::runtime_error(made.error());
        updater = std::move(*made);
    }
};

// Each case goes as far as its strings allow: the check is compared in every case, the download
// only where its text is not empty, and the install only after a verified download.
TEST(Updater, ChecksDownloadsAndRefusesWhatDoesNotVerify) {
    const std::string package(fx::kPackage);
    std::string altered = package;
    // Flips the lowest bit of the fourth byte. The length stays the same, so only the signature
    // can tell the two packages apart.
    altered[3] ^= 0x01;

    struct Case {
        const char* name;
        HttpsTestServer::Route manifest;  // body: "$" stands for the server's https origin
        std::optional<HttpsTestServer::Route> package;
        std::string check;     // the check's reply, or its error
        std::string download;  // the download's outcome: "verified" or its error; "" when not reached
        std::uint64_t cap = 1024 * 1024;
    };
    const std::string good_sig(fx::kSignatureAPrehashed);
    // The manifest must name the server's port, which exists only inside the loop below, so the
    // address starts with "$" and is completed there.
    auto ok_manifest = [&](std::string_view version, std::string_view sig = fx::kSignatureAPrehashed,
                           std::string_view path = "/pkg/package.bin") {
        return HttpsTestServer::Route{200, {}, manifest(version, "$" + std::string(path), sig), {}, false, false};
    };
    // The rid is 1 because each case has its own updater and this is its first offer. The package
    // address and the signature are not part of this reply.
    const std::string offer =
        R"({"currentVersion":"1.5.3","date":"2026-12-01T00:00:00Z","notes":"Fixes","rid":1,"version":"1.6.0"})";
    const HttpsTestServer::Route good_package{200, {}, package, {}, false, false};
    // With 1.5.3 running, 1.5.3, 1.4.9 and 1.5.3-rc.1 give null, as a pre-release ranks below its
    // release, while 1.6 lacks a third number and is an error. An http address in the manifest is
    // refused by the check, but a redirect to http only comes to light in the download. The same
    // goes for signatures: the check makes the offer even with an empty one, and the download
    // refuses it.
    const Case cases[] = {
        {"up to date", {204, {}, "", {}, false, false}, std::nullopt, "null", ""},
        {"newer", ok_manifest("1.6.0"), good_package, offer, "verified"},
        {"newer, legacy signature", ok_manifest("1.6.0", fx::kSignatureALegacy), good_package, offer, "verified"},
        {"equal", ok_manifest("1.5.3"), good_package, "null", ""},
        {"older", ok_manifest("1.4.9"), good_package, "null", ""},
        {"pre-release of the same version", ok_manifest("1.5.3-rc.1"), good_package, "null", ""},
        {"invalid version", ok_manifest("1.6"), good_package,
         "The update information is not valid: `version` is not a semantic version", ""},
        {"http package address",
         {200, {}, manifest("1.6.0", "http://127.0.0.1/pkg/package.bin", good_sig), {}, false, false},
         good_package,
         "Updates are only downloaded over HTTPS",
         ""},
        {"redirect to http", ok_manifest("1.6.0", good_sig, "/pkg/moved"), std::nullopt, offer,
         "Updates are only downloaded over HTTPS"},
        {"missing signature", ok_manifest("1.6.0", ""), good_package, offer,
         "The update could not be verified and was not installed"},
        {"truncated signature", ok_manifest("1.6.0", good_sig.substr(0, good_sig.size() - 20)), good_package, offer,
         "The update could not be verified and was not installed"},
        {"another key", ok_manifest("1.6.0", fx::kSignatureBPrehashed), good_package, offer,
         "The update could not be verified and was not installed"},
        {"one altered byte", ok_manifest("1.6.0"), HttpsTestServer::Route{200, {}, altered, {}, false, false}, offer,
         "The update could not be verified and was not installed"},
        {"altered trusted comment", ok_manifest("1.6.0", replaced(good_sig, "prehashed", "prehashes")), good_package,
         offer, "The update could not be verified and was not installed"},
        {"body cut short", ok_manifest("1.6.0"), HttpsTestServer::Route{200, {}, package, 10, false, false}, offer,
         "The download of the update was interrupted"},
        {"body over the cap", ok_manifest("1.6.0"), good_package, offer, "The update is larger than allowed", 16},
        {"server error",
         {500, {}, "oops", {}, false, false},
         std::nullopt,
         "The update server answered with status 500",
         ""},
        {"manifest without url",
         {200, {}, R"({"version":"1.6.0","signature":""})", {}, false, false},
         std::nullopt,
         "The update information is not valid: `url` is missing",
         ""},
        {"manifest not json",
         {200, {}, "<html>", {}, false, false},
         std::nullopt,
         "The update information is not valid: it is not a JSON object",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case brings its own cap, an empty folder and rids that start again at
        // 1.
        Fixture f(c.cap);
        HttpsTestServer::Route m = c.manifest;
        // Replacing one "$" is enough: the address holds the only one, as base64 has no such
        // character. Bodies without it pass through unchanged.
        m.body = replaced(m.body, "$", "https://127.0.0.1:" + std::to_string(f.server.port()));
        f.server.route(std::string(kManifestPath), m);
        if (c.package) f.server.route("/pkg/package.bin", *c.package);
        // Set up in every case but asked for only where the manifest names /pkg/moved. The
        // manifest's address is HTTPS there; the Location it leads to is not.
        f.server.route("/pkg/moved",
                       {302, {{"Location", f.server.plain_url("/pkg/package.bin")}}, "", {}, false, false});

        const auto checked = f.updater->check();
        // There are three outcomes: an error, no offer, printed as null, or an offer. One string
        // holds whichever it was.
        EXPECT_EQ(checked ? Updater::offer_json(*checked) : checked.error(), c.check);
        if (c.download.empty()) continue;
        // Tests both layers before the rid is read: the outer one for an error, the inner one for
        // no offer. A failed ASSERT returns from the test, so the cases after this one would not
        // run.
        ASSERT_TRUE(checked && *checked);
        const auto downloaded = f.updater->download((*checked)->rid, [](const DownloadProgress&) {});
        EXPECT_EQ(downloaded ? std::string("verified") : downloaded.error(), c.download);
        if (!downloaded) {
            // Searches the whole temporary folder, so a leftover under either the download or the
            // staging root is found.
            EXPECT_EQ(files_under(f.temp.path()), std::vector<fs::path>{});
            continue;
        }
        EXPECT_EQ(platform::file_fixture::read_file(*downloaded), package);
        // The stand-in never installs: it keeps the verified package and says where.
        const auto installed = f.updater->install((*checked)->rid);
        const fs::path staged = f.temp.path() / "local-data" / "updates" / "package.bin";
        // Here install returns an error even when the copy was made, so the exact text with its
        // path is the evidence, and the file's content is compared after it.
        EXPECT_EQ(
            installed ? std::string("installed") : installed.error(),
            "Installing updates is not available on this system; the verified update was saved to " + staged.string());
        EXPECT_EQ(platform::file_fixture::read_file(staged), package);
    }
}

// A package of a length that once ended the program, offered with its prehashed signature marked
// legacy, is refused and leaves nothing behind; a legacy signature of 1 MiB is a good update.
TEST(Updater, LongPackagesAreVerdictsInBothForms) {
    // The rows are picked by position, so the assertions below pin their lengths, 65,535 and 1 <<
    // 20 = 1,048,576 bytes. A reordered table then stops the test instead of quietly testing other
    // lengths.
    const auto& at_limit = fx::kLengthSignatures[1];
    const auto& mebibyte = fx::kLengthSignatures[3];
    ASSERT_EQ(at_limit.length, 65535u);
    ASSERT_EQ(mebibyte.length, 1u << 20);
    struct Case {
        const char* name;
        std::string signature;
        std::size_t length;
        std::string download;
    };
    // In the first case only the mark is changed; the rest of the signature is the one made for
    // that length. The two cases of 1 MiB show that both forms are accepted when the mark is left
    // as it was.
    const Case cases[] = {
        {"flipped mark at 65,535 bytes", fx::with_mark(at_limit.prehashed, "Ed"), at_limit.length,
         "The update could not be verified and was not installed"},
        {"1 MiB, legacy", std::string(mebibyte.legacy), mebibyte.length, "verified"},
        {"1 MiB, prehashed", std::string(mebibyte.prehashed), mebibyte.length, "verified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cap, 2u << 20 or 2,097,152 bytes, is twice the longest package, so no refusal here
        // comes from size. The encoded key is a temporary seen through a string_view, which works
        // because the constructor copies it into the settings text before the statement ends.
        Fixture f(2u << 20, "", std::chrono::milliseconds(100), text::base64_encode(fx::kKeyC));
        const std::string package = fx::length_package(c.length);
        f.server.route(std::string(kManifestPath),
                       {200,
                        {},
                        manifest("1.6.0", "https://127.0.0.1:" + std::to_string(f.server.port()) + "/pkg/package.bin",
                                 c.signature),
                        {},
                        false,
                        false});
        f.server.route("/pkg/package.bin", {200, {}, package, {}, false, false});
        const auto checked = f.updater->check();
        ASSERT_TRUE(checked && *checked);
        const auto downloaded = f.updater->download((*checked)->rid, [](const DownloadProgress&) {});
        EXPECT_EQ(downloaded ? std::string("verified") : downloaded.error(), c.download);
        if (!downloaded) {
            EXPECT_EQ(files_under(f.temp.path()), std::vector<fs::path>{});
            continue;
        }
        // The error can be read without a check because install does not succeed on this system,
        // even for a verified package.
        EXPECT_TRUE(f.updater->install((*checked)->rid).error().starts_with("Installing updates is not available"));
        EXPECT_EQ(platform::file_fixture::read_file(f.temp.path() / "local-data" / "updates" / "package.bin"), package);
    }
}

// The staging folder is the user's: a link planted at the copy's name is never written through,
// and what is checked is what was written, even while another program keeps putting its own file
// at that name.
TEST(Updater, TheStagedCopyIsAPlainFileCheckedThroughItsOwnHandle) {
    const std::string package(fx::kPackage);
    const std::string saved = "Installing updates is not available on this system; the verified update was saved to ";
    Fixture f;
    f.server.route(std::string(kManifestPath),
                   {200,
                    {},
                    manifest("1.6.0", "https://127.0.0.1:" + std::to_string(f.server.port()) + "/pkg/package.bin",
                             fx::kSignatureAPrehashed),
                    {},
                    false,
                    false});
    f.server.route("/pkg/package.bin", {200, {}, package, {}, false, false});
    const auto checked = f.updater->check();
    ASSERT_TRUE(checked && *checked);
    // One verified download serves all the installs below, so an install must not use up the
    // offer.
    const std::uint64_t rid = (*checked)->rid;
    ASSERT_TRUE(f.updater->download(rid, [](const DownloadProgress&) {}));
    const fs::path updates = f.temp.path() / "local-data" / "updates";
    const fs::path staged = updates / "package.bin";
    // Lies outside the staging folder. Had the copy been written through the link, this file would
    // hold the package instead of "system".
    const fs::path victim = f.temp.path() / "victim.dll";
    std::ofstream(victim, std::ios::binary) << "system";
    // The folder must exist before a link can be made in it. No install has run yet, so the copy's
    // name is still free; create_symlink throws if it is taken.
    fs::create_directories(updates);
    fs::create_symlink(victim, staged);

    auto installed = f.updater->install(rid);
    EXPECT_EQ(installed ? std::string("installed") : installed.error(), saved + staged.string());
    EXPECT_EQ(platform::file_fixture::read_file(victim), "system");
    // An untouched victim would also fit an install that wrote nothing. This check and the next
    // show that a plain file with the package has taken the link's place.
    EXPECT_FALSE(fs::is_symlink(staged));
    EXPECT_EQ(platform::file_fixture::read_file(staged), package);

    // A folder of that name that is a link is refused.
    fs::remove_all(updates);
    // This time the folder itself is the link, not the file in it. Its target starts empty, so
    // anything written through the link would show.
    fs::create_directories(f.temp.path() / "elsewhere");
    fs::create_directory_symlink(f.temp.path() / "elsewhere", updates);
    installed = f.updater->install(rid);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(fs::is_empty(f.temp.path() / "elsewhere"));
    // Takes away the link and leaves its target, so that a real folder can be made under the name
    // next.
    fs::remove(updates);

    // Another program puts bytes of its own at the name the moment the copy is there, again and
    // again while the install runs: every install still checks the bytes it wrote, so none is
    // refused because of them.
    fs::create_directories(updates);
    int verified = 0;
    for (int round = 0; round < 20; ++round) {
        // Clears the copy of the round before, so the racer waits until this round's install has
        // put a new one there.
        fs::remove(staged);
        std::atomic<bool> stop{false};
        std::thread racer([&] {
            // The racer writes its file beside the target and renames it over the copy, so the
            // name changes hands in one step and does not show a half-written file. The rename
            // uses up .racer, so the next pass creates a new one.
            const fs::path own = updates / ".racer";
            while (!stop.load()) {
                // The error_code overloads keep a lost race from throwing; an exception that
                // leaves a thread's function ends the whole process.
                std::error_code ignored;
                if (!fs::exists(staged, ignored)) continue;
                std::ofstream(own, std::ios::binary | std::ios::trunc) << "not the package";
                fs::rename(own, staged, ignored);
            }
        });
        auto again = f.updater->install(rid);
        // The order matters: join waits for the loop, which ends only once stop is set. Both must
        // happen within the round, because the racer uses stop by reference.
        stop = true;
        racer.join();
        // The content at the name is not compared, since the racer may have replaced it by now.
        // The message alone tells that install accepted the bytes it wrote.
        if (!again && again.error() == saved + staged.string()) ++verified;
    }
    EXPECT_EQ(verified, 20);
}

TEST(Updater, RefusesHttpAndUnreachableEndpoints) {
    // Creating an updater with an http endpoint succeeds, or the fixture would throw; the refusal
    // comes from the check.
    Fixture plain(1024, "http://127.0.0.1:1/api/update/{{target}}");
    const auto refused = plain.updater->check();
    EXPECT_EQ(refused ? std::string("answered") : refused.error(), "Updates are only downloaded over HTTPS");

    Fixture closed(1024, "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/api/update/{{target}}");
    const auto failed = closed.updater->check();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("The update server could not be reached: ")) << failed.error();
    // Longer than the fixed prefix, so a reason must follow it.
    EXPECT_GT(failed.error().size(), std::string_view("The update server could not be reached: ").size());
}

TEST(Updater, ReportsProgressInOrderAndCancelsOnClose) {
    // Every chunk reported, so that the close lands mid-transfer whatever the timing.
    Fixture f(8 * 1024 * 1024, "", std::chrono::milliseconds(0));
    // Signed content is not needed: the transfer is cancelled before verification.
    f.server.route(
        std::string(kManifestPath),
        {200, {}, manifest("2.0.0", f.server.url("/pkg/big.bin"), fx::kSignatureAPrehashed), {}, false, false});
    // The 4 MiB body fits under the 8 MiB cap, so the cap cannot end the transfer before the close
    // at 512 KiB does.
    f.server.route("/pkg/big.bin", {200, {}, std::string(4 * 1024 * 1024, 'x'), 1024 * 1024, false, true});
    const auto checked = f.updater->check();
    ASSERT_TRUE(checked && *checked);
    const std::uint64_t rid = (*checked)->rid;

    std::vector<DownloadProgress::Kind> kinds;
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    // The close is called from inside the download's own progress callback, so it must not wait
    // for the download to end. Past 512 KiB any further report closes the offer again, so a
    // repeated close has to be accepted too.
    const auto result = f.updater->download(rid, [&](const DownloadProgress& p) {
        kinds.push_back(p.kind);
        if (p.kind == DownloadProgress::Kind::started) total = p.content_length;
        received += p.chunk_length;
        // The page's Cancel: resources:close of the offer.
        if (received >= 512 * 1024) f.updater->close(rid);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The download of the update was cancelled");
    // The checks below use front() and begin() + 1, which need at least one report.
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), DownloadProgress::Kind::started);
    EXPECT_EQ(total, 4u * 1024 * 1024);
    EXPECT_TRUE(std::all_of(kinds.begin() + 1, kinds.end(),
                            [](DownloadProgress::Kind k) { return k == DownloadProgress::Kind::progress; }));
    EXPECT_EQ(files_under(f.temp.path()), std::vector<fs::path>{});
    // The offer is gone with the close.
    const auto again = f.updater->download(rid, [](const DownloadProgress&) {});
    EXPECT_EQ(again ? std::string("downloaded") : again.error(), std::string(kUpdateUnknown));
}

// A responder the test can wait on: the updater's operations reply from a worker.
struct WaitingResponder : commands::Responder {
    // A promise takes one value and a second set_value throws, so each call needs its own
    // responder and may be answered once.
    std::promise<commands::Reply> promise;
    void respond(commands::Reply reply) override { promise.set_value(std::move(reply)); }
};

TEST(Updater, OperationsFromTheMainWindowOnly) {
    testing::TempProfile profile;
    FakeDesktop desktop;
    desktop.data = profile.root() / "data";
    auto app = testing::assembled_app(desktop);
    Fixture f;
    f.server.route(std::string(kManifestPath), {204, {}, "", {}, false, false});
    // Ownership passes to the app, and f.updater is empty from here on; f stays in use for its
    // server, which answers the check below.
    app->manage(std::shared_ptr<Updater>(std::move(f.updater)));
    config::WindowSettings overlay;
    overlay.label = "performance-overlay";
    desktop.script.push_back([&](FakeDesktop& d) {
        (void)d.create_window(overlay);
        // Makes an asynchronous command look like a plain call: it sends the request and blocks on
        // the future until the reply is there. The "error: " prefix lets one string hold either
        // outcome.
        auto call = [&](std::string label, std::string name, std::string args) {
            auto responder = std::make_shared<WaitingResponder>();
            auto reply = responder->promise.get_future();
            app->on_page_call(PageCall{PageCall::Kind::shell, label, true, name, args, responder});
            const auto r = reply.get();
            return r ? *r : "error: " + r.error();
        };
        EXPECT_EQ(call("main", "updater:check", "{}"), "null");
        // Only the window's label differs from the call above, so the label alone decides the
        // refusal.
        EXPECT_EQ(call("performance-overlay", "updater:check", "{}"),
                  "error: Command updater:check not allowed by ACL");
        EXPECT_EQ(call("main", "updater:download", R"({"rid":7})"), "error: " + std::string(kUpdateUnknown));
        // An absent rid is reported as an argument error, not as an unknown offer like the 7
        // above. Closing an unknown rid, by contrast, is no error.
        EXPECT_EQ(call("main", "updater:download", "{}"),
                  "error: invalid args `rid` for command `updater:download`: expected an integer");
        EXPECT_EQ(call("main", "resources:close", R"({"rid":7})"), "null");
        d.exit(0);
    });
    EXPECT_EQ(app->run(nullptr), 0);
}

TEST(Updater, ComparesVersionsByPrecedence) {
    // Listed in rising order. A numeric part ranks below a word, so alpha.1 comes before
    // alpha.beta; numeric parts compare as numbers, so beta.2 comes before beta.11, where
    // comparing text would put 11 first.
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.1.0",       "2.0.0"};
    // Eleven versions give ten neighbouring pairs, and the bound on i + 1 keeps the second index
    // inside the array. Testing both directions catches a function that gives -1 whatever the
    // order.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        const auto a = *config::parse_semver(ordered[i]);
        const auto b = *config::parse_semver(ordered[i + 1]);
        EXPECT_EQ(compare_versions(a, b), -1) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_EQ(compare_versions(b, a), 1) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata after the plus sign takes no part in precedence, so the two versions rank
    // equal.
    EXPECT_EQ(compare_versions(*config::parse_semver("1.0.0+a"), *config::parse_semver("1.0.0+b")), 0);
}

// The running program's updater, on a scripted client so that no test reaches the real server:
// it asks for this version on this target, and a package signed with any other key than the
// built-in one is refused and leaves nothing under the program-data folder.
TEST(Updater, TheProgramsUpdaterUsesTheBuiltInSettingsAndFolders) {
    platform::file_fixture::TempDir temp;
    platform::FakeFolders folders(temp.path());
    const auto config = config::generate_context({});
    // Made from the target, architecture and version the updater is expected to use; the first
    // recorded request must match it exactly.
    const std::string endpoint = config::updater_url("linux", "x86_64", "1.5.3");
    auto http = std::make_shared<platform::FakeHttpClient>();
    // The signature fits this package under key A, the Fixture's default, so the refusal below
    // rests on the built-in key alone. Names under .invalid are reserved and do not resolve.
    http->answer(endpoint,
                 {200, {}, manifest("1.6.0", "https://updates.invalid/p/package.bin", fx::kSignatureAPrehashed), {}});
    http->answer("https://updates.invalid/p/package.bin", {200, {}, std::string(fx::kPackage), {}});

    auto updater = make_program_updater(config, http, folders, nullptr);
    ASSERT_TRUE(updater) << updater.error();
    auto offer = (*updater)->check();
    ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error());
    ASSERT_FALSE(http->requests().empty());
    EXPECT_EQ(http->requests().front().url, endpoint);
    EXPECT_EQ((*updater)->download((*offer)->rid, [](const DownloadProgress&) {}),
              std::unexpected(std::string(kUpdateNotVerified)));
    // The search for files skips folders, so the folder is asked for separately: it must be there,
    // yet hold no file.
    const fs::path updates = *platform::program_data_dir(folders) / "updates";
    EXPECT_TRUE(fs::is_directory(updates));
    EXPECT_EQ(files_under(temp.path()), std::vector<fs::path>{});

    // With no program-data folder, creation itself fails instead of falling back on another place.
    platform::FakeFolders no_program_data(temp.path());
    no_program_data.fail(platform::KnownFolder::program_data);
    EXPECT_FALSE(make_program_updater(config, http, no_program_data, nullptr));
}

}  // namespace
}  // namespace od::shell
