// The hosts-file privacy list on a hosts file in a folder of the test's own, the resolver cache
// flushed through a scripted process runner.

#include "base/log.h"
#include "platform/fake/process_fake.h"
#include "platform/files.h"
#include "settings/hosts_privacy.h"

#include "platform/file_fixture.h"

#include <gtest/gtest.h>

namespace od::settings {
namespace {

using platform::FakeAnswer;
using platform::FakeProcessRunner;

// Runs `apply_enhanced_privacy` on a hosts file inside a temporary folder and checks what it
// leaves behind. A test writes the starting text, applies a list of domains, then compares the
// exact bytes of the hosts file, its backup, the commands recorded by the fake runner and the log
// messages. The domain check and the search for names already present are tested alone first,
// since the append step depends on both. The last test covers where the simulated hosts file is
// placed.
std::vector<std::string> messages(const od::log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
        if (r.target == "orvanesuite::settings") out.push_back(r.message);
    }
    return out;
}

class HostsPrivacy : public ::testing::Test {
protected:
    // Gives every run a successful default answer, so a test that reaches the flush need not
    // script it.
    HostsPrivacy() { runner_.otherwise(FakeAnswer::exit(0, "Successfully flushed the DNS Resolver Cache.")); }
    void write_hosts(std::string_view text) { ASSERT_TRUE(platform::write_file_atomic(hosts_, text)); }
    std::string hosts_text() const { return platform::file_fixture::read_file(hosts_); }
    std::expected<void, std::string> apply(const std::vector<std::string>& domains) {
        return apply_enhanced_privacy(hosts_, runner_, domains);
    }
    // Counts all recorded runs, whatever the command. It stands for flushes because the append
    // test pins the one command that is run.
    std::size_t flushes() const { return runner_.invocations().size(); }

    platform::file_fixture::TempDir dir_;
    std::filesystem::path hosts_ = dir_.path() / "hosts";
    // This path is never passed to the code under test, so the tests also pin that the backup sits
    // beside the hosts file under this name.
    std::filesystem::path backup_ = dir_.path() / "hosts.backup";
    FakeProcessRunner runner_;
    od::log::CaptureSink sink_;
};

TEST(HostsDomain, RulesOfTheAcceptedForm) {
    // Hyphens pass inside a label but not at its start, and one trailing dot passes while an empty
    // label does not. Length ends at 253: 253 letters pass even as a single label, 254 fail.
    // Non-ASCII letters pass as UTF-8, but a stray 0xFF byte does not. The literal with the umlaut
    // is split because the following "c" would otherwise be read as another hex digit of the
    // escape.
    const struct {
        std::string domain;
        bool valid;
    } cases[] = {
        {"telemetry.example.com", true},
        {"example.com.", true},
        {"b\xC3\xBC"
         "cher.de",
         true},
        {"a-b.c0", true},
        {"-a.com", false},
        {".a.com", false},
        {"a..com", false},
        {"a b.com", false},
        {"a_b.com", false},
        {"a/b.com", false},
        {"", false},
        {std::string(253, 'a'), true},
        {std::string(254, 'a'), false},
        {"a\xFF.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_hosts_domain(c.domain), c.valid) << c.domain;
}

TEST(HostsDomain, PresentOnlyAsAWholeHostNameFieldBeforeAComment) {
    const struct {
        std::string domain;
        bool present;
    } cases[] = {
        {"localhost", true},
        {"ads.example.com", true},
        {"TRACKER.example.com", true},
        {"metrics.example.com", false},
        {"commented.example.com", false},
        {"vortex.example.net", false},
        {"example.com", false},
        {"0.0.0.0", false},
        {"127.0.0.1", false},
    };
    // The names are handed over at construction, so all those asked about later were also searched
    // for. A false answer then means the text lacks the name, not that nobody looked for it.
    std::vector<std::string> wanted;
    for (const auto& c : cases) wanted.push_back(c.domain);
    // Letter case is ignored, and tabs or runs of spaces separate the fields. The address field is
    // not a name, text after # does not count, and "vortex.example.net" is not found inside
    // "sub.vortex.example.net".
    const HostsNames names(
        "127.0.0.1 localhost\n"
        "0.0.0.0\tAds.Example.com  tracker.example.com # metrics.example.com\r\n"
        "# 0.0.0.0 commented.example.com\n"
        "10.0.0.1 sub.vortex.example.net\n",
        wanted);
    for (const auto& c : cases) EXPECT_EQ(names.contains(c.domain), c.present) << c.domain;
}

TEST_F(HostsPrivacy, AppendsNewDomainsOnceAndFlushes) {
    write_hosts("127.0.0.1 localhost\r\n# ads.example.com is noted here\r\n10.0.0.1 x.vortex.example.net\r\n");
    // Of six entries three are new: the first is so far only in a comment, the second only the
    // tail of a longer name, and the last is absent. "-bad" is invalid, the second
    // "ads.example.com" is a repeat, and "LOCALHOST" matches the existing name.
    ASSERT_TRUE(
        apply({"ads.example.com", "vortex.example.net", "-bad", "ads.example.com", "LOCALHOST", "b\xC3\xBC.de"}));
    // Each entry is written as a line feed followed by the text, with nothing after the last one.
    // The old text already ended in a line break, hence the blank line; its CRLF endings stay as
    // they were.
    EXPECT_EQ(hosts_text(),
              "127.0.0.1 localhost\r\n# ads.example.com is noted here\r\n10.0.0.1 x.vortex.example.net\r\n"
              "\n0.0.0.0 ads.example.com\n0.0.0.0 vortex.example.net\n0.0.0.0 b\xC3\xBC.de");
    EXPECT_EQ(platform::file_fixture::read_file(backup_),
              "127.0.0.1 localhost\r\n# ads.example.com is noted here\r\n10.0.0.1 x.vortex.example.net\r\n");
    // Three added domains still cause a single flush.
    EXPECT_EQ(runner_.command_texts(), std::vector<std::string>{"ipconfig.exe /flushdns"});
    EXPECT_EQ(messages(sink_),
              (std::vector<std::string>{"Skipping invalid domain: -bad", "Executing CMD: ipconfig /flushdns"}));
}

TEST_F(HostsPrivacy, NothingNewMeansNoWriteAndNoFlush) {
    write_hosts("0.0.0.0 a.com");
    // Three ways to have nothing to add: an empty list, names already present in either case, and
    // only invalid names.
    for (const std::vector<std::string>& domains : {std::vector<std::string>{}, {"a.com", "A.COM"}, {"a..b"}}) {
        ASSERT_TRUE(apply(domains));
    }
    EXPECT_EQ(hosts_text(), "0.0.0.0 a.com");
    EXPECT_EQ(flushes(), 0u);
    EXPECT_TRUE(std::filesystem::exists(backup_));  // the backup is made even so
}

TEST_F(HostsPrivacy, BackupIsMadeOnceAndNeverRefreshed) {
    write_hosts("first");
    ASSERT_TRUE(apply({"a.com"}));
    ASSERT_TRUE(apply({"b.com"}));
    EXPECT_EQ(platform::file_fixture::read_file(backup_), "first");
    // "first" has no line end, so the line feed in front of each entry is what keeps it from
    // joining the last line.
    EXPECT_EQ(hosts_text(), "first\n0.0.0.0 a.com\n0.0.0.0 b.com");
    EXPECT_EQ(flushes(), 2u);
}

TEST_F(HostsPrivacy, FailuresGiveTheirTextsAndLeaveTheFileAlone) {
    // No hosts file: nothing to copy or change.
    auto missing = apply({"a.com"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to read hosts file: ")) << missing.error();
    EXPECT_FALSE(std::filesystem::exists(backup_));

    // A link in the copy's place, even one leading nowhere, is never written through.
    write_hosts("original\n");
    // The target does not exist, so a check that follows links would take the backup for absent,
    // and a plain copy would then create the target through the link.
    const auto victim = dir_.path() / "victim";
    std::filesystem::create_symlink(victim, backup_);
    auto linked = apply({"a.com"});
    ASSERT_FALSE(linked);
    EXPECT_TRUE(
        linked.error().starts_with("Failed to create hosts backup: " + backup_.string() + " is a link or junction"))
        << linked.error();
    EXPECT_FALSE(std::filesystem::exists(victim));
    EXPECT_EQ(hosts_text(), "original\n");
    // This removes the link itself, so the next stage starts with neither a backup nor a hosts
    // file.
    std::filesystem::remove(backup_);
    std::filesystem::remove(dir_.path() / "hosts");

    // Content that is not UTF-8.
    write_hosts("127.0.0.1 \xFF\n");
    auto invalid = apply({"a.com"});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Failed to read hosts file: " + platform::os_error(13).text() + ".");
    EXPECT_EQ(hosts_text(), "127.0.0.1 \xFF\n");

    // Failures that rights would not mend give their own reason and no advice about rights.
    std::filesystem::remove(dir_.path() / "hosts");
    // One byte past the cap is the smallest size that is over it.
    write_hosts(std::string(platform::kHostsFileCap + 1, '#'));
    auto large = apply({"a.com"});
    ASSERT_FALSE(large);
    EXPECT_TRUE(large.error().starts_with("Failed to read hosts file: ")) << large.error();
    EXPECT_EQ(large.error().find("Admin"), std::string::npos) << large.error();
    std::filesystem::remove(dir_.path() / "hosts");
    std::filesystem::create_directory(dir_.path() / "hosts");
    auto folder = apply({"a.com"});
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("Failed to read hosts file: ")) << folder.error();
    EXPECT_EQ(folder.error().find("Admin"), std::string::npos) << folder.error();
    std::filesystem::remove(dir_.path() / "hosts");

    // A folder that cannot be written to: the atomic write fails and the file stays whole.
    write_hosts("keep\n");
    std::filesystem::remove(backup_);
    // With a backup already in place, the read-only folder cannot make the backup step fail first,
    // so the error must come from writing the hosts file.
    ASSERT_TRUE(platform::write_file_atomic(backup_, "b"));
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto unwritable = apply({"a.com"});
    // Rights are restored before any assertion, because a failed ASSERT returns at once and would
    // leave a folder that cannot be emptied.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
    // Root is not held back by the permission bits, so for root the write succeeds and the count
    // below becomes one flush.
    if (::geteuid() != 0) {
        ASSERT_FALSE(unwritable);
        EXPECT_TRUE(unwritable.error().starts_with("Failed to write to hosts file: ")) << unwritable.error();
        EXPECT_TRUE(unwritable.error().ends_with(". Make sure you are running as Admin."));
        EXPECT_EQ(hosts_text(), "keep\n");
    }
    EXPECT_EQ(flushes(), geteuid() != 0 ? 0u : 1u);
}

TEST_F(HostsPrivacy, SimulatedHostsFileLivesInTheLocalDataFolder) {
    const auto old = std::getenv("XDG_DATA_HOME");
    // The text is copied because a later setenv may invalidate the pointer from getenv. From here
    // on `old` only tells whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    auto folders = platform::default_folders();
    auto path = platform::hosts_file_path(*folders);
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir_.path() / "OrvaneZuzud" / "simulated-hosts");
    EXPECT_EQ(platform::file_fixture::read_file(*path), "");
}

}  // namespace
}  // namespace od::settings
