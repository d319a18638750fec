// The region and language changes: the codes let through, the scripts run and logged, and the
// replies the page gets for a failing script, on a scripted process runner.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "platform/fake/process_fake.h"
#include "settings/region_language.h"
#include "settings/settings_commands.h"

namespace od::settings {
namespace {

using platform::FakeAnswer;

// Calls the two region commands by name with a JSON payload, through a fake shell and a real
// dispatcher, and checks the reply, the PowerShell arguments and the log. The runner is shared
// with the command table, so a test scripts its answer before a call and reads the recorded runs
// afterwards. Codes are checked before a script is built, and that check also has a test of its
// own. SetUp must register the commands before the table moves into the dispatcher, and TearDown
// drops the shell before shutting the dispatcher down.
class RegionCommands : public ::testing::Test {
protected:
    void SetUp() override {
        runner = std::make_shared<platform::FakeProcessRunner>();
        commands::CommandTable table;
        ASSERT_TRUE(register_region_commands(table, runner));
        dispatcher = std::make_unique<commands::Dispatcher>(std::move(table));
        shell = std::make_unique<commands::fake::FakeShell>(dispatcher->handler());
    }
    void TearDown() override {
        // The shell was built on the dispatcher's handler, so it has to go first.
        shell.reset();
        // Null when registration failed, because the ASSERT in SetUp returns before the dispatcher
        // is made and TearDown still runs.
        if (dispatcher) dispatcher->shutdown();
    }
    // Returns only once the reply is there, so the runner and the log can be inspected straight
    // after it.
    commands::Reply call(std::string_view name, std::string payload = "{}") {
        return shell->call_and_wait(name, std::move(payload));
    }

    std::shared_ptr<platform::FakeProcessRunner> runner;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<commands::fake::FakeShell> shell;
};

TEST(RegionCodes, OnlyShortCodesOfLettersDigitsAndHyphensPass) {
    struct Case {
        std::string code;
        bool valid;
    };
    // Ten characters pass ("zh-Hant-TW") and eleven do not ("zh-Hant-TWX"). Only ASCII letters
    // count, so the accented code fails. A quote must be refused because the scripts put the code
    // between single quotes. The explicit length 5 keeps the embedded NUL; without it the string
    // would end at "en", which is valid.
    const std::vector<Case> cases = {
        {"es-ES", true},  {"zh-Hant-TW", true},   {"en", true},      {"-Force", true},
        {"es ES", false}, {"zh-Hant-TWX", false}, {"en-US;", false}, {"en_US", false},
        {"", false},      {"fr-\xC3\xA9", false}, {"en'US", false},  {std::string("en\0US", 5), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_locale_code(c.code), c.valid) << c.code;
}

TEST_F(RegionCommands, RegionAndLanguageRunTheirScriptsAndLogThem) {
    // The reply is "null" whatever a successful script prints, which this output shows.
    runner->otherwise(FakeAnswer::exit(0, "ignored"));
    log::CaptureSink capture;
    EXPECT_EQ(call("set_system_region", R"({"culture":"es-ES","geoid":217})"), commands::Reply("null"));
    EXPECT_EQ(call("set_system_region", R"({"culture":"en-GB","geoid":-1})"), commands::Reply("null"));
    EXPECT_EQ(call("set_system_language", R"({"langCode":"en-US"})"), commands::Reply("null"));
    // The 'Stop' preference makes an error in the first command end the script, so the second is
    // not run after a failure. A negative geoid goes into the script unchanged.
    const std::vector<std::string> scripts = {
        "$ErrorActionPreference = 'Stop'; Set-Culture -CultureInfo 'es-ES'; Set-WinHomeLocation -GeoId 217",
        "$ErrorActionPreference = 'Stop'; Set-Culture -CultureInfo 'en-GB'; Set-WinHomeLocation -GeoId -1",
        "$ErrorActionPreference = 'Stop'; Set-WinUserLanguageList 'en-US' -Force; "
        "Set-WinUILanguageOverride -Language 'en-US'",
    };
    const auto runs = runner->invocations();
    // Equal sizes are asserted first because the loop indexes both lists by script number.
    ASSERT_EQ(runs.size(), scripts.size());
    std::vector<std::string> logged;
    for (const auto& r : capture.records()) {
        if (r.target == "orvanesuite::settings" && r.level == log::Level::info) logged.push_back(r.message);
    }
    ASSERT_EQ(logged.size(), scripts.size());
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        // The whole script travels as a single argument after -Command.
        EXPECT_EQ(runs[i].argv(), (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive",
                                                            "-WindowStyle", "Hidden", "-Command", scripts[i]}));
        EXPECT_EQ(logged[i], "Executing PowerShell: " + scripts[i]);
    }
}

TEST_F(RegionCommands, ARefusedCodeRunsAndLogsNothing) {
    log::CaptureSink capture;
    EXPECT_EQ(call("set_system_region", R"({"culture":"es ES","geoid":217})"),
              commands::Reply(std::unexpected(std::string("Invalid culture code: es ES"))));
    EXPECT_EQ(call("set_system_language", R"({"langCode":"en-US;"})"),
              commands::Reply(std::unexpected(std::string("Invalid language code: en-US;"))));
    EXPECT_EQ(call("set_system_language", R"({"langCode":"zh-Hant-TWX"})"),
              commands::Reply(std::unexpected(std::string("Invalid language code: zh-Hant-TWX"))));
    EXPECT_TRUE(runner->invocations().empty());
    // Checks records of any level, so a refusal may not even leave a warning under this target.
    for (const auto& r : capture.records()) EXPECT_NE(r.target, "orvanesuite::settings") << r.message;
}

TEST_F(RegionCommands, AFailingScriptGivesItsWholeErrorOutput) {
    struct Case {
        FakeAnswer answer;
        commands::Reply reply;
    };
    // A non-zero exit returns the error output untrimmed and leaves out "out"; with no error
    // output the error is an empty string. Exit code 0 is a success even if something was written
    // to the error output. When the process could not be started, the runner's own message is the
    // reply.
    const std::vector<Case> cases = {
        {FakeAnswer::exit(1, "out\r\n", "Set-Culture : Culture is not supported.\r\n  + CategoryInfo\r\n"),
         commands::Reply(
             std::unexpected(std::string("Set-Culture : Culture is not supported.\r\n  + CategoryInfo\r\n")))},
        {FakeAnswer::exit(1), commands::Reply(std::unexpected(std::string()))},
        {FakeAnswer::exit(0, "", "written but not fatal\r\n"), commands::Reply("null")},
        {FakeAnswer::failure(platform::ProcessErrorKind::not_available,
                             "powershell.exe is not available on this system", 2),
         commands::Reply(std::unexpected(std::string("powershell.exe is not available on this system")))},
    };
    for (const auto& c : cases) {
        // Replaces the previous round's answer, and both commands must treat it alike.
        runner->otherwise(c.answer);
        EXPECT_EQ(call("set_system_region", R"({"culture":"xx-XX","geoid":1})"), c.reply);
        EXPECT_EQ(call("set_system_language", R"({"langCode":"xx"})"), c.reply);
    }
}

}  // namespace
}  // namespace od::settings
