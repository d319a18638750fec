// Run in background and start with Windows: the registry value, the logon task and the older
// Run-key value, on a fake registry and a scripted process runner.

#include "base/log.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/registry_fake.h"
#include "settings/startup_settings.h"

#include <gtest/gtest.h>

namespace od::settings {
namespace {

using platform::FakeAnswer;
using platform::FakeProcessRunner;
using platform::FakeRegistry;
using platform::Hive;
using platform::RegType;
using platform::RegValue;

// Checks the background flag in the registry and the start-with-Windows switch, which is kept as a
// logon task with an older Run-key value beside it. Reading the switch asks schtasks first and
// falls back to the older value; turning it on replaces the task and only then removes that value.
// The fixture bundles a fake registry, a scripted runner and the program path into the services
// passed to the code. Tests prepare registry and runner, make one call, then compare results,
// recorded writes, arguments and log messages.
std::vector<std::string> messages(const od::log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
        if (r.target == "orvanesuite::settings") out.push_back(r.message);
    }
    return out;
}

class StartupSettings : public ::testing::Test {
protected:
    StartupSettings() {
        services_.registry = registry_;
        services_.processes = runner_;
        // The path and its error are read at call time, so a test can change either after the
        // fixture is built.
        services_.exe_path = [this]() -> std::expected<std::filesystem::path, platform::OsError> {
            if (exe_error_) return std::unexpected(*exe_error_);
            return exe_;
        };
    }
    void set_legacy(const RegValue& value) {
        ASSERT_TRUE(platform::write_value(*registry_, Hive::current_user, kRunKey, kLegacyRunValue, value));
        // Drops the record of this setup write, so `writes()` shows only what the code under test
        // did.
        registry_->clear_writes();
    }
    // Looks for the value whatever its type or content, unlike `legacy_run_entry_exists`, which
    // ignores empty text and numbers. It can therefore tell a removed value from an ignored one. A
    // key that cannot be opened counts as absent.
    bool legacy_present() {
        auto key = registry_->open(Hive::current_user, kRunKey, platform::key_access::read);
        return key && (*key)->get_value(kLegacyRunValue).has_value();
    }

    std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
    std::shared_ptr<FakeProcessRunner> runner_ = std::make_shared<FakeProcessRunner>();
    StartupSettingsServices services_;
    // The space in the path is what makes the quotes in the task's command line matter.
    std::filesystem::path exe_ = "C:\\Program Files\\Orvane Davov\\orvanesuite.exe";
    std::optional<platform::OsError> exe_error_;
    od::log::CaptureSink sink_;
};

TEST_F(StartupSettings, RunInBackgroundCountsOnlyAFourByteDword) {
    EXPECT_TRUE(get_run_in_background(*registry_));  // no key
    // The flag is off only for four zero bytes stored as a DWORD of either byte order. A zero as
    // text, as a QWORD, or as a DWORD of two or eight bytes does not count as off, and any
    // non-zero number, such as 7, is on.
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
    // False is written because a missing key already reads as on, so only an off value proves that
    // the write took effect.
    ASSERT_TRUE(set_run_in_background(*registry_, false));
    EXPECT_FALSE(get_run_in_background(*registry_));
    // The key is created before the value is set, so the first use needs no earlier setup.
    EXPECT_EQ(registry_->writes(), (std::vector<std::string>{
                                       "create HKCU\\SOFTWARE\\OrvaneZuzud",
                                       "set HKCU\\SOFTWARE\\OrvaneZuzud \"RunInBackground\" REG_DWORD 0",
                                   }));
    EXPECT_EQ(messages(sink_), std::vector<std::string>{"Registry Mod (DWORD): Key: SOFTWARE\\OrvaneZuzud , Value: "
                                                        "RunInBackground, Data: 0"});
    registry_->fail(platform::RegistryOp::write, Hive::current_user, kSettingsKey);
    // The system's text comes back as it is, with no prefix naming the key.
    EXPECT_EQ(set_run_in_background(*registry_, true).error(), platform::os_error(5).text());
}

TEST_F(StartupSettings, LegacyValueCountsOnlyAsNonEmptyText) {
    EXPECT_FALSE(legacy_run_entry_exists(*registry_));
    // All three text types count. The raw value of four zero bytes is two UTF-16 terminators with
    // no text before them, so it is as empty as the plain empty string. A number is not text, even
    // when it is not zero.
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

TEST_F(StartupSettings, QueryOutputDecidesThenTheLegacyValue) {
    const std::vector<std::string> query = {"/Query", "/TN", "OrvaneZuzudStartup", "/FO", "CSV", "/NH"};
    const struct {
        FakeAnswer answer;
        bool legacy;
        // A successful query means on unless the status is the English or Spanish word for
        // disabled. Any other outcome, whether disabled, no such task or no schtasks at all,
        // leaves the decision to the legacy value. The last row shows this: the task is disabled,
        // yet the legacy value keeps the answer on.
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
        // The scripted answer is tied to the exact query arguments, so a changed command line
        // would not receive it.
        runner.on(platform::command_is("schtasks", query), c.answer);
        // The runner lives on the stack, so the shared pointer gets a deleter that does nothing.
        services_.processes = std::shared_ptr<platform::ProcessRunner>(&runner, [](auto*) {});
        // The registry is shared by all rounds, so each one sets or removes the value itself. The
        // removal result is ignored because the key may not exist yet.
        if (c.legacy)
            set_legacy(RegValue::sz("x"));
        else
            (void)registry_->delete_tree(Hive::current_user, kRunKey);
        EXPECT_EQ(get_start_with_windows(services_), c.on) << c.answer.out << c.answer.err << c.legacy;
        // Read as UTF-8, not through the OEM code page.
        EXPECT_EQ(runner.invocations().size(), 1u);
    }
}

TEST_F(StartupSettings, SwitchingOnReplacesTheTaskAndThenRemovesTheLegacyValue) {
    set_legacy(RegValue::sz("old"));
    runner_->otherwise(FakeAnswer::exit(0, "SUCCESS"));
    ASSERT_TRUE(set_start_with_windows(services_, true));
    const auto calls = runner_->invocations();
    // Exactly two runs: the old task is deleted first, then the new one is created.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv(),
              (std::vector<std::string>{"schtasks.exe", "/Delete", "/TN", "OrvaneZuzudStartup", "/F"}));
    // The program path and its option are one argument after /TR. The inner quotes enclose only
    // the path, leaving --hidden outside as a separate word of the task's command.
    EXPECT_EQ(calls[1].argv(),
              (std::vector<std::string>{"schtasks.exe", "/Create", "/TN", "OrvaneZuzudStartup", "/TR",
                                        "\"C:\\Program Files\\Orvane Davov\\orvanesuite.exe\" --hidden", "/SC",
                                        "ONLOGON", "/RL", "HIGHEST", "/IT", "/F", "/DELAY", "0000:05"}));
    EXPECT_FALSE(legacy_present());
    // The cleanup is logged before the creation message, although it happens only after /Create
    // has succeeded. Deleting the old task leaves no message of its own.
    EXPECT_EQ(messages(sink_), (std::vector<std::string>{
                                   "Cleaned up legacy HKCU\\Run entry for OrvaneZuzud",
                                   "Created Task Scheduler entry 'OrvaneZuzudStartup' with highest privileges \u2192 "
                                   "\"C:\\Program Files\\Orvane Davov\\orvanesuite.exe\" --hidden",
                               }));
}

TEST_F(StartupSettings, FailuresGiveTheToolsWordsAndKeepTheLegacyValueWhenCreateFails) {
    const auto create = platform::any_arg_contains("/Create");
    const auto del = platform::any_arg_contains("/Delete");
    const auto not_available = FakeAnswer::failure(platform::ProcessErrorKind::not_available, "not available here");
    // A failed /Delete does not stop switching on, as the second row shows. There the /Create
    // error joins both outputs, each trimmed, error output first: "ERROR: Access is denied." and
    // then "out text". A failed /Delete when switching off is reported in lower case with its line
    // end kept. If schtasks cannot be started, both directions give the same prefix.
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
        // Written anew each round, since a round that switches off removes it.
        set_legacy(RegValue::sz("old"));
        FakeProcessRunner runner;
        for (const auto& [m, a] : c.rules) runner.on(m, a);
        services_.processes = std::shared_ptr<platform::ProcessRunner>(&runner, [](auto*) {});
        EXPECT_EQ(set_start_with_windows(services_, c.enable).error(), c.error);
        // Switching off removes the value first, as before; switching on only after success.
        EXPECT_EQ(legacy_present(), c.enable) << c.error;
    }
    // The path lookup now fails, and its error is reported under its own prefix instead of that of
    // schtasks.
    exe_error_ = platform::os_error(122);
    EXPECT_EQ(set_start_with_windows(services_, true).error(), "Cannot get current exe path: " + exe_error_->text());
}

TEST_F(StartupSettings, SwitchingOffAMissingTaskSucceedsInBothLanguages) {
    // Exit code 1 alone does not tell a missing task from a real failure, so the message text
    // decides. Both languages are needed because schtasks answers in the language of the system.
    for (std::string err :
         {"ERROR: The system cannot find the file specified.\r\nERROR: The specified task name "
          "\"OrvaneZuzudStartup\" does not exist in the system.\r\n",
          "ERROR: El nombre de tarea especificado \"OrvaneZuzudStartup\" no existe en el sistema.\r\n"}) {
        FakeProcessRunner runner;
        runner.otherwise(FakeAnswer::exit(1, "", err));
        services_.processes = std::shared_ptr<platform::ProcessRunner>(&runner, [](auto*) {});
        EXPECT_TRUE(set_start_with_windows(services_, false)) << err;
    }
    // One message per round: a task that was already missing is logged as deleted too.
    EXPECT_EQ(messages(sink_), (std::vector<std::string>(2, "Deleted Task Scheduler entry 'OrvaneZuzudStartup'")));
}

}  // namespace
}  // namespace od::settings
