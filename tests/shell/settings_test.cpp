/*
 * Checks the settings that reach outside the program: the run-in-background flag, starting with
 * Windows, and the list of blocked names in the hosts file. The startup tests work on a fake
 * registry and a fake process runner, which record writes and commands, so both the result and the
 * order of steps can be compared. The hosts tests change real files in a temporary folder and fake
 * only the command that flushes the DNS cache. A capture sink in each fixture collects the log
 * lines, which are compared as exact text.
 */
#include "base/log.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/registry_fake.h"
#include "platform/files.h"
#include "shell/hosts_privacy.h"
#include "shell/startup_settings.h"

#include "platform/file_fixture.h"

#include <gtest/gtest.h>

namespace od::shell {
namespace {

using platform::FakeAnswer;
using platform::FakeProcessRunner;
using platform::FakeRegistry;
using platform::Hive;
using platform::RegType;
using platform::RegValue;

// Keeps the order of the records but drops other targets, so log lines from elsewhere cannot upset
// the exact comparisons.
std::vector<std::string> messages(const od::log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
        if (r.target == "orvanesuite::settings") out.push_back(r.message);
    }
    return out;
}

// ---- Run in background and start with Windows --------------------------------------------------

class StartupSettings : public ::testing::Test {
protected:
    // The services share the fakes with the fixture, so a test can prepare and inspect the same
    // objects the code under test uses. The path lookup reads exe_error_ when it is called, which
    // lets a test set the error after construction.
    StartupSettings() {
        services_.registry = registry_;
        services_.processes = runner_;
        services_.exe_path = [this]() -> std::expected<std::filesystem::path, platform::OsError> {
            if (exe_error_) return std::unexpected(*exe_error_);
            return exe_;
        };
    }
    // Clears the recorded writes afterwards, so that this preparation does not show up as
    // something the tested code did.
    void set_legacy(const RegValue& value) {
        ASSERT_TRUE(platform::write_value(*registry_, Hive::current_user, kRunKey, kLegacyRunValue, value));
        registry_->clear_writes();
    }
    // Asks only whether the value is there, whatever its type or content. A missing key also
    // counts as absent.
    bool legacy_present() {
        auto key = registry_->open(Hive::current_user, kRunKey, platform::key_access::read);
        return key && (*key)->get_value(kLegacyRunValue).has_value();
    }

    std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
    std::shared_ptr<FakeProcessRunner> runner_ = std::make_shared<FakeProcessRunner>();
    StartupSettingsServices services_;
    // The spaces in this path matter: they show that the program path is quoted inside the task's
    // command.
    std::filesystem::path exe_ = "C:\\Program Files\\Orvane Davov\\orvanesuite.exe";
    std::optional<platform::OsError> exe_error_;
    od::log::CaptureSink sink_;
};

// Off needs exactly four bytes holding zero in one of the two DWORD types. Everything else counts
// as on, including a missing key, the text "0", a zero QWORD and a DWORD of two or eight bytes.
// The big-endian bytes 0, 0, 0, 1 hold one, so they mean on.
TEST_F(StartupSettings, RunInBackgroundCountsOnlyAFourByteDword) {
    EXPECT_TRUE(get_run_in_background(*registry_));  // no key
    const struct {
        RegValue value;
        bool on;
    } cases[] = {
        {RegValue::dword(0), false},
        {RegValue::dword(1), true},
        {RegValue::dword(7), true},
        {RegValue::dword_big_endian(0), false},
        {RegValue::raw(RegType::dword_big_endian, {0, 0, 0, 1}), true},
        {RegValue::sz("0"), true},
        {RegValue::qword(0), true},
        {RegValue::raw(RegType::dword, {0, 0, 0, 0, 0, 0, 0, 0}), true},
        {RegValue::raw(RegType::dword, {0, 0}), true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(
            platform::write_value(*registry_, Hive::current_user, kSettingsKey, kRunInBackgroundValue, c.value));
        EXPECT_EQ(get_run_in_background(*registry_), c.on) << platform::describe(c.value);
    }
}

TEST_F(StartupSettings, SetRunInBackgroundCreatesTheKeyLogsAndWrites) {
    ASSERT_TRUE(set_run_in_background(*registry_, false));
    EXPECT_FALSE(get_run_in_background(*registry_));
    // The key has to be created before its value is set, and the flag is stored as 0 for off.
    EXPECT_EQ(registry_->writes(), (std::vector<std::string>{
                                       "create HKCU\\SOFTWARE\\OrvaneZuzud",
                                       "set HKCU\\SOFTWARE\\OrvaneZuzud \"RunInBackground\" REG_DWORD 0",
                                   }));
    EXPECT_EQ(messages(sink_), std::vector<std::string>{"Registry Mod (DWORD): Key: SOFTWARE\\OrvaneZuzud , Value: "
                                                        "RunInBackground, Data: 0"});
    // From here writes to this key fail, and the caller gets the system's error text with nothing
    // added.
    registry_->fail(platform::RegistryOp::write, Hive::current_user, kSettingsKey);
    EXPECT_EQ(set_run_in_background(*registry_, true).error(), platform::os_error(5).text());
}

// All three text types count if they hold something. Four zero bytes in a REG_SZ are just two
// UTF-16 terminators, so that value is as empty as "". A DWORD never counts here, even though it
// is present under the right name.
TEST_F(StartupSettings, LegacyValueCountsOnlyAsNonEmptyText) {
    EXPECT_FALSE(legacy_run_entry_exists(*registry_));
    const struct {
        RegValue value;
        bool present;
    } cases[] = {
        {RegValue::sz("\"C:\\o.exe\""), true},
        {RegValue::expand_sz("%x%"), true},
        {RegValue::multi_sz({"a"}), true},
        {RegValue::sz(""), false},
        {RegValue::raw(RegType::sz, {0, 0, 0, 0}), false},
        {RegValue::dword(1), false},
    };
    for (const auto& c : cases) {
        set_legacy(c.value);
        EXPECT_EQ(legacy_run_entry_exists(*registry_), c.present) << platform::describe(c.value);
    }
}

// When the query succeeds, the task's status decides alone: "Disabled" or "Deshabilitado" means
// off and another status means on, even in the last row, where a legacy value exists. The legacy
// value is consulted only if the query exits with an error or cannot be run.
TEST_F(StartupSettings, QueryOutputDecidesThenTheLegacyValue) {
    const std::vector<std::string> query = {"/Query", "/TN", "OrvaneZuzudStartup", "/FO", "CSV", "/NH"};
    const struct {
        FakeAnswer answer;
        bool legacy;
        bool on;
    } cases[] = {
        {FakeAnswer::exit(0, "\"\\OrvaneZuzudStartup\",\"N/A\",\"Ready\"\r\n"), false, true},
        {FakeAnswer::exit(0, "\"\\OrvaneZuzudStartup\",\"N/A\",\"Disabled\"\r\n"), false, false},
        {FakeAnswer::exit(0, "\"\\OrvaneZuzudStartup\",\"N/D\",\"Deshabilitado\"\r\n"), false, false},
        {FakeAnswer::exit(0, "\"\\OrvaneZuzudStartup\",\"N/D\",\"Listo\"\r\n"), false, true},
        {FakeAnswer::exit(1, "", "ERROR: The system cannot find the file specified.\r\n"), false, false},
        {FakeAnswer::exit(1, "", "ERROR: The system cannot find the file specified.\r\n"), true, true},
        {FakeAnswer::failure(platform::ProcessErrorKind::not_available, "not available on this system"), true, true},
        {FakeAnswer::exit(0, "\"\\OrvaneZuzudStartup\",\"N/A\",\"Disabled\"\r\n"), true, true},
    };
    for (const auto& c : cases) {
        FakeProcessRunner runner;
        // The answer is tied to this exact argument list, so a changed query would not receive it.
        runner.on(platform::command_is("schtasks", query), c.answer);
        // The runner is a local of the loop body, so the shared pointer gets a deleter that does
        // nothing; a normal one would try to free a stack object.
        services_.processes = std::shared_ptr<platform::ProcessRunner>(&runner, [](auto*) {});
        // The registry is shared by all rows, so each one sets or removes the legacy value itself
        // and does not depend on the row before it.
        if (c.legacy)
            set_legacy(RegValue::sz("x"));
        else
            (void)registry_->delete_tree(Hive::current_user, kRunKey);
        EXPECT_EQ(get_start_with_windows(services_), c.on) << c.answer.out << c.answer.err << c.legacy;
        // Read as UTF-8, not through the OEM code page.
        EXPECT_EQ(runner.invocations().size(), 1u);
    }
}

// The old task is deleted, the new one created, and only then does the legacy value go. Until the
// task exists, that value is the one thing that still starts the program.
TEST_F(StartupSettings, SwitchingOnReplacesTheTaskAndThenRemovesTheLegacyValue) {
    set_legacy(RegValue::sz("old"));
    runner_->otherwise(FakeAnswer::exit(0, "SUCCESS"));
    ASSERT_TRUE(set_start_with_windows(services_, true));
    const auto calls = runner_->invocations();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv(),
              (std::vector<std::string>{"schtasks.exe", "/Delete", "/TN", "OrvaneZuzudStartup", "/F"}));
    // The whole command is a single /TR argument. Its inner quotes enclose only the program path,
    // so --hidden remains a separate argument when the task runs.
    EXPECT_EQ(calls[1].argv(),
              (std::vector<std::string>{"schtasks.exe", "/Create", "/TN", "OrvaneZuzudStartup", "/TR",
                                        "\"C:\\Program Files\\Orvane Davov\\orvanesuite.exe\" --hidden", "/SC",
                                        "ONLOGON", "/RL", "HIGHEST", "/IT", "/F", "/DELAY", "0000:05"}));
    EXPECT_FALSE(legacy_present());
    // The cleanup is logged before the line about the created task, although the create command
    // has already succeeded by then.
    EXPECT_EQ(messages(sink_), (std::vector<std::string>{
                                   "Cleaned up legacy HKCU\\Run entry for OrvaneZuzud",
                                   "Created Task Scheduler entry 'OrvaneZuzudStartup' with highest privileges \u2192 "
                                   "\"C:\\Program Files\\Orvane Davov\\orvanesuite.exe\" --hidden",
                               }));
}

// When switching on, a failed delete is ignored, since there may be no task yet; only the create
// result counts. Its message joins the trimmed error output and the trimmed normal output with a
// space, giving "ERROR: Access is denied. out text". A failed delete when switching off is
// reported in lower case with its line ending kept.
TEST_F(StartupSettings, FailuresGiveTheToolsWordsAndKeepTheLegacyValueWhenCreateFails) {
    const auto create = platform::any_arg_contains("/Create");
    const auto del = platform::any_arg_contains("/Delete");
    const auto not_available = FakeAnswer::failure(platform::ProcessErrorKind::not_available, "not available here");
    const struct {
        bool enable;
        std::vector<std::pair<platform::RequestMatcher, FakeAnswer>> rules;
        std::string error;
    } cases[] = {
        {true, {{del, FakeAnswer::exit(0)}, {create, not_available}}, "Failed to run schtasks: not available here"},
        {true,
         {{del, FakeAnswer::exit(1)},
          {create, FakeAnswer::exit(1, "  out text \r\n", "\r\nERROR: Access is denied.\r\n")}},
         "schtasks /Create failed: ERROR: Access is denied. out text"},
        {false, {{del, not_available}}, "Failed to run schtasks: not available here"},
        {false,
         {{del, FakeAnswer::exit(1, "", "ERROR: Access Is Denied.\r\n")}},
         "schtasks /Delete failed: error: access is denied.\r\n"},
    };
    for (const auto& c : cases) {
        set_legacy(RegValue::sz("old"));
        FakeProcessRunner runner;
        for (const auto& [m, a] : c.rules) runner.on(m, a);
        services_.processes = std::shared_ptr<platform::ProcessRunner>(&runner, [](auto*) {});
        EXPECT_EQ(set_start_with_windows(services_, c.enable).error(), c.error);
        // Switching off removes the value first, as before; switching on only after success.
        EXPECT_EQ(legacy_present(), c.enable) << c.error;
    }
    exe_error_ = platform::os_error(122);
    EXPECT_EQ(set_start_with_windows(services_, true).error(), "Cannot get current exe path: " + exe_error_->text());
}

// The tool exits with 1 for a missing task as for other failures, so its wording has to tell them
// apart. Both the English and the Spanish text count as success, because the task is gone either
// way, whereas a denied access is an error.
TEST_F(StartupSettings, SwitchingOffAMissingTaskSucceedsInBothLanguages) {
    for (std::string err :
         {"ERROR: The system cannot find the file specified.\r\nERROR: The specified task name "
          "\"OrvaneZuzudStartup\" does not exist in the system.\r\n",
          "ERROR: El nombre de tarea especificado \"OrvaneZuzudStartup\" no existe en el sistema.\r\n"}) {
        FakeProcessRunner runner;
        runner.otherwise(FakeAnswer::exit(1, "", err));
        services_.processes = std::shared_ptr<platform::ProcessRunner>(&runner, [](auto*) {});
        EXPECT_TRUE(set_start_with_windows(services_, false)) << err;
    }
    // The sink collects over both passes, hence the same line twice: a task that was already
    // missing is logged as deleted too.
    EXPECT_EQ(messages(sink_), (std::vector<std::string>(2, "Deleted Task Scheduler entry 'OrvaneZuzudStartup'")));
}

// ---- Hosts-file privacy list ---------------------------------------------------------------------

class HostsPrivacy : public ::testing::Test {
protected:
    HostsPrivacy() { runner_.otherwise(FakeAnswer::exit(0, "Successfully flushed the DNS Resolver Cache.")); }
    void write_hosts(std::string_view text) { ASSERT_TRUE(platform::write_file_atomic(hosts_, text)); }
    std::string hosts_text() const { return platform::file_fixture::read_file(hosts_); }
    // Only the hosts path is passed in. The code under test chooses the backup's place itself, and
    // backup_ repeats that choice: the same folder, with ".backup" added to the name.
    std::expected<void, std::string> apply(const std::vector<std::string>& domains) {
        return apply_enhanced_privacy(hosts_, runner_, domains);
    }
    // Counts every command that was run, so an unexpected one would show up here as well.
    std::size_t flushes() const { return runner_.invocations().size(); }

    // Must stay declared before the two paths, because members are initialized in this order and
    // both are built from it.
    platform::file_fixture::TempDir dir_;
    std::filesystem::path hosts_ = dir_.path() / "hosts";
    std::filesystem::path backup_ = dir_.path() / "hosts.backup";
    FakeProcessRunner runner_;
    od::log::CaptureSink sink_;
};

// Labels may hold letters, digits and inner hyphens, and letters outside ASCII are accepted as
// valid UTF-8; a lone FF byte is not. One trailing dot is allowed, but an empty label is not. The
// limit is 253 bytes. The literal with the umlaut is split because the c after \xBC would
// otherwise be read as another hex digit.
TEST(HostsDomain, RulesOfTheAcceptedForm) {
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

// Case is ignored, so TRACKER matches tracker. The address in the first field is not a name, text
// after # does not count, and a longer name such as sub.vortex.example.net does not make
// vortex.example.net present.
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
    std::vector<std::string> wanted;
    for (const auto& c : cases) wanted.push_back(c.domain);
    // The second line puts a tab, two names for one address, a trailing comment and a CRLF ending
    // together, so the splitting has to cope with all of them at once.
    const HostsNames names(
        "127.0.0.1 localhost\n"
        "0.0.0.0\tAds.Example.com  tracker.example.com # metrics.example.com\r\n"
        "# 0.0.0.0 commented.example.com\n"
        "10.0.0.1 sub.vortex.example.net\n",
        wanted);
    for (const auto& c : cases) EXPECT_EQ(names.contains(c.domain), c.present) << c.domain;
}

// Of six entries three are added: -bad is invalid, the second ads.example.com is a repeat, and
// LOCALHOST is already there in lower case. The mention of ads.example.com in a comment does not
// block it, nor does the longer vortex name.
TEST_F(HostsPrivacy, AppendsNewDomainsOnceAndFlushes) {
    write_hosts("127.0.0.1 localhost\r\n# ads.example.com is noted here\r\n10.0.0.1 x.vortex.example.net\r\n");
    ASSERT_TRUE(
        apply({"ads.example.com", "vortex.example.net", "-bad", "ads.example.com", "LOCALHOST", "b\xC3\xBC.de"}));
    // Existing bytes stay as they are, CRLF endings included. The added block starts with a
    // newline and ends without one, which leaves an empty line here because the old text already
    // ended in a line break.
    EXPECT_EQ(hosts_text(),
              "127.0.0.1 localhost\r\n# ads.example.com is noted here\r\n10.0.0.1 x.vortex.example.net\r\n"
              "\n0.0.0.0 ads.example.com\n0.0.0.0 vortex.example.net\n0.0.0.0 b\xC3\xBC.de");
    EXPECT_EQ(platform::file_fixture::read_file(backup_),
              "127.0.0.1 localhost\r\n# ads.example.com is noted here\r\n10.0.0.1 x.vortex.example.net\r\n");
    EXPECT_EQ(runner_.command_texts(), std::vector<std::string>{"ipconfig.exe /flushdns"});
    EXPECT_EQ(messages(sink_),
              (std::vector<std::string>{"Skipping invalid domain: -bad", "Executing CMD: ipconfig /flushdns"}));
}

TEST_F(HostsPrivacy, NothingNewMeansNoWriteAndNoFlush) {
    write_hosts("0.0.0.0 a.com");
    // An empty list, names present in either case and an invalid name all leave nothing to add.
    // The file then keeps its exact text, even without a final newline.
    for (const std::vector<std::string>& domains : {std::vector<std::string>{}, {"a.com", "A.COM"}, {"a..b"}}) {
        ASSERT_TRUE(apply(domains));
    }
    EXPECT_EQ(hosts_text(), "0.0.0.0 a.com");
    EXPECT_EQ(flushes(), 0u);
    EXPECT_TRUE(std::filesystem::exists(backup_));  // the backup is made even so
}

// The second call appends to text that has no final newline, so the newline at the start of each
// block is what keeps a.com and b.com on separate lines. The backup still holds the text from
// before the first call, and each call that changed the file flushed once.
TEST_F(HostsPrivacy, BackupIsMadeOnceAndNeverRefreshed) {
    write_hosts("first");
    ASSERT_TRUE(apply({"a.com"}));
    ASSERT_TRUE(apply({"b.com"}));
    EXPECT_EQ(platform::file_fixture::read_file(backup_), "first");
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
    const auto victim = dir_.path() / "victim";
    // The link's target does not exist, so a check that follows links would find the place free,
    // and a copy made through it would create the target. The test therefore also looks for that
    // file afterwards.
    std::filesystem::create_symlink(victim, backup_);
    auto linked = apply({"a.com"});
    ASSERT_FALSE(linked);
    EXPECT_TRUE(
        linked.error().starts_with("Failed to create hosts backup: " + backup_.string() + " is a link or junction"))
        << linked.error();
    EXPECT_FALSE(std::filesystem::exists(victim));
    EXPECT_EQ(hosts_text(), "original\n");
    // Removes the link itself and not its target, so the next step starts without a backup or a
    // hosts file.
    std::filesystem::remove(backup_);
    std::filesystem::remove(dir_.path() / "hosts");

    // Content that is not UTF-8.
    write_hosts("127.0.0.1 \xFF\n");
    auto invalid = apply({"a.com"});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(),
              "Failed to read hosts file: " + platform::os_error(13).text() + ". Make sure you are running as Admin.");
    EXPECT_EQ(hosts_text(), "127.0.0.1 \xFF\n");

    // A folder that cannot be written to: the atomic write fails and the file stays whole.
    write_hosts("keep\n");
    std::filesystem::remove(backup_);
    // With a backup already in place, the copy step has nothing to create, so the failure below
    // comes from writing the hosts file.
    ASSERT_TRUE(platform::write_file_atomic(backup_, "b"));
    // The folder can still be read and entered but not written to. The hosts file can thus be
    // read, while an atomic write, which needs a new file beside it, fails.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto unwritable = apply({"a.com"});
    // Restored before any assertion can leave the test, so that the temporary folder can be
    // removed.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
    // Root is not bound by permission bits, so for root the write goes through and the failure
    // checks do not apply.
    if (::geteuid() != 0) {
        ASSERT_FALSE(unwritable);
        EXPECT_TRUE(unwritable.error().starts_with("Failed to write to hosts file: ")) << unwritable.error();
        EXPECT_TRUE(unwritable.error().ends_with(". Make sure you are running as Admin."));
        EXPECT_EQ(hosts_text(), "keep\n");
    }
    // None of the failed calls may flush. Run as root, the last call succeeds and accounts for the
    // single flush.
    EXPECT_EQ(flushes(), geteuid() != 0 ? 0u : 1u);
}

TEST_F(HostsPrivacy, SimulatedHostsFileLivesInTheLocalDataFolder) {
    const auto old = std::getenv("XDG_DATA_HOME");
    // The text is copied because changing the variable may invalidate the pointer from getenv.
    // After that, the pointer only tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    // Both calls have to happen while the variable points at the temporary folder. It is put back
    // before the first assertion, so a failure here cannot leak the changed setting into later
    // tests.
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
}  // namespace od::shell
