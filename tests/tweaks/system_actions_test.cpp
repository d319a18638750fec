// System actions, the TRIM query, the two text services, and the commands of this area as the
// pages call them.

#include "tweaks/system_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "commands/dispatcher.h"
#include "commands/fake/fake_shell.h"
#include "platform/fake/environment_fake.h"
#include "platform/fake/process_fake.h"
#include "platform/fake/registry_fake.h"
#include "records/json_reader.h"
#include "tweaks/fake/fake_nvapi.h"
#include "tweaks/oem_output.h"
#include "tweaks/tweaks_commands.h"

namespace od::tweaks {
namespace {

using commands::Reply;
using platform::FakeAnswer;
using platform::Invocation;
using platform::ProcessErrorKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A tool that never started, as opposed to one that ran and returned a bad exit code. The tests
// below expect this message word for word, with or without an action's prefix.
const FakeAnswer kCannotStart =
    FakeAnswer::failure(ProcessErrorKind::start_failed, "The system cannot find the file specified. (os error 2)", 2);

// ---- Text services ----------------------------------------------------------------------------

TEST(TextServices, OemOutputFollowsTheCodePage) {
    // In code page 850 the byte 0x81 is ü, which becomes the two UTF-8 bytes C3 BC.
    text::set_oem_code_page(850);
    EXPECT_EQ(decode_oem_output("\x81"), "\xC3\xBC");  // ü
    // Plain ASCII passes through unchanged, and the line ending is kept: decoding does not trim.
    EXPECT_EQ(decode_oem_output("Zugriff verweigert\r\n"), "Zugriff verweigert\r\n");
    EXPECT_EQ(decode_oem_output(""), "");
    // A code page the system cannot convert from at all: the bytes as UTF-8.
    text::set_oem_code_page(99999);
    // The pair C3 BC is valid and stays. The last C3 opens a two-byte sequence that never ends, so
    // it becomes the replacement character, EF BF BD.
    EXPECT_EQ(decode_oem_output("gr\xC3\xBC\xC3"), "gr\xC3\xBC\xEF\xBF\xBD");
    // The setting outlives this test, so it must not be left at 99999 for those that run after it.
    text::set_oem_code_page(437);
}

// ---- Shutdown and restarts -------------------------------------------------------------------

TEST(SystemActions, ShutdownToolGetsItsArgumentsAndStartFailuresTheirTexts) {
    struct Case {
        const char* name;
        ActionOutcome (*action)(platform::ProcessRunner&);
        std::vector<std::string> args;
        // Detached means the action returns once the tool has started; run means it waits for the
        // end. Only the firmware restart waits, because it reports the exit code.
        Invocation::Kind kind;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"restart",
         restart_system,
         {"/r", "/t", "5", "/c", "Orvane Davov: Restarting to apply optimizations"},
         Invocation::Kind::detached,
         "Failed to initiate restart: "},
        {"bios",
         restart_to_bios,
         {"/r", "/fw", "/t", "5", "/c", "Orvane Davov: Restarting to BIOS/UEFI setup"},
         Invocation::Kind::run,
         "Failed to restart to BIOS: "},
        {"shutdown",
         shutdown_system,
         {"/s", "/t", "5", "/c", "Orvane Davov: Shutting down"},
         Invocation::Kind::detached,
         "Failed to initiate shutdown: "},
        {"safe mode",
         restart_safe_mode,
         {"/r", "/o", "/t", "5", "/c", "Orvane Davov: Restarting to Safe Mode options"},
         Invocation::Kind::detached,
         "Failed to initiate restart to safe mode: "},
    };
    for (const auto& c : cases) {
        // A fresh runner for each case, so the recorded invocations belong to this action alone.
        platform::FakeProcessRunner ok;
        ok.otherwise(FakeAnswer::exit(0));
        EXPECT_TRUE(c.action(ok)) << c.name;
        const auto runs = ok.invocations();
        // Fatal on purpose: the lines below read runs[0], which must exist.
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].kind, c.kind) << c.name;
        EXPECT_EQ(runs[0].request.program, platform::Program(platform::SystemTool{"shutdown.exe"}));
        // Compared element by element, so the message after /c has to arrive as one argument
        // despite its spaces.
        EXPECT_EQ(runs[0].request.args, c.args) << c.name;

        // The same action when the tool cannot start: its own prefix comes first, then the
        // runner's message unchanged.
        platform::FakeProcessRunner missing;
        missing.otherwise(kCannotStart);
        EXPECT_EQ(c.action(missing),
                  ActionOutcome(std::unexpected(std::string(c.failure) +
                                                "The system cannot find the file specified. (os error 2)")))
            << c.name;
    }
}

TEST(SystemActions, FirmwareRestartReportsTheToolsExitCode) {
    struct Case {
        int exit_code;
        ActionOutcome expected;
    };
    // Exit code 0 is success, an outcome without an error. Any other code goes into the text as a
    // signed decimal, so a negative one keeps its minus sign.
    const std::vector<Case> cases = {
        {0, {}},
        {1, std::unexpected("Restart to BIOS not supported here (exit 1)")},
        {1168, std::unexpected("Restart to BIOS not supported here (exit 1168)")},
        {-1073741819, std::unexpected("Restart to BIOS not supported here (exit -1073741819)")},
    };
    for (const auto& c : cases) {
        platform::FakeProcessRunner p;
        // The tool's own message is supplied in each case but appears in none of the expected
        // texts; the exit code alone decides the outcome.
        p.otherwise(FakeAnswer::exit(c.exit_code, "", "The system could not find the environment option"));
        EXPECT_EQ(restart_to_bios(p), c.expected) << c.exit_code;
    }
}

TEST(SystemActions, OpenersStartTheirToolAndOnlyTaskManagerReportsFailure) {
    platform::FakeProcessRunner ok;
    ok.otherwise(FakeAnswer::exit(0));
    EXPECT_TRUE(open_startup_impact(ok));
    open_service_manager(ok);
    open_network_settings(ok);
    // Collects the command lines in the order of the calls, which the matcher below checks along
    // with their contents.
    std::vector<std::vector<std::string>> argvs;
    for (const auto& run : ok.invocations()) {
        EXPECT_EQ(run.kind, Invocation::Kind::detached);
        argvs.push_back(run.argv());
    }
    EXPECT_THAT(argvs, ElementsAre(ElementsAre("taskmgr.exe"), ElementsAre("mmc.exe", "services.msc"),
                                   ElementsAre("control.exe", "ncpa.cpl")));

    platform::FakeProcessRunner missing;
    missing.otherwise(kCannotStart);
    EXPECT_EQ(open_startup_impact(missing),
              ActionOutcome(std::unexpected("The system cannot find the file specified. (os error 2)")));
    // These two give the caller no result to check. The calls show that a failed start does not
    // escape as an exception, which would fail the test.
    open_service_manager(missing);
    open_network_settings(missing);
}

TEST(SystemActions, TrimNeedsTheToolsSuccessAndASolidStateDrive) {
    struct Case {
        const char* name;
        std::optional<FakeAnswer> fsutil;  // nullopt: cannot start
        bool ssd;
        records::TrimStatus expected;
    };
    // Two file systems with opposite values: the NTFS line decides, and the 1 for ReFS must not
    // turn the result off.
    const FakeAnswer on =
        FakeAnswer::exit(0, "NTFS DisableDeleteNotify = 0  (Allowed)\r\nReFS DisableDeleteNotify = 1\r\n");
    // A value of 0 counts only if fsutil exited with 0 and the drive is solid-state: the same 0
    // gives false on a hard disk or with exit code 1. has_ssd follows the drive alone, even when
    // fsutil is missing. A stray 0xFF after the value does not spoil the reading.
    const std::vector<Case> cases = {
        {"on, SSD", on, true, {true, true}},
        {"on, hard disk", on, false, {false, false}},
        {"off", FakeAnswer::exit(0, "NTFS DisableDeleteNotify = 1  (Disallowed)\r\n"), true, {false, true}},
        {"non-zero exit", FakeAnswer::exit(1, "NTFS DisableDeleteNotify = 0\r\n"), true, {false, true}},
        {"missing fsutil", std::nullopt, true, {false, true}},
        {"not UTF-8", FakeAnswer::exit(0, "NTFS DisableDeleteNotify = 0 \xFF\r\n"), true, {true, true}},
    };
    for (const auto& c : cases) {
        platform::FakeProcessRunner p;
        p.otherwise(c.fsutil ? *c.fsutil : kCannotStart);
        const auto status = get_trim_status(p, [&] { return c.ssd; });
        EXPECT_EQ(status.trim_enabled, c.expected.trim_enabled) << c.name;
        EXPECT_EQ(status.has_ssd, c.expected.has_ssd) << c.name;
        // Exactly one query in every case, the hard disk included, although its result is false
        // whatever the tool says.
        ASSERT_EQ(p.invocations().size(), 1u);
        EXPECT_THAT(p.invocations()[0].argv(), ElementsAre("fsutil.exe", "behavior", "query", "DisableDeleteNotify"));
    }
}

// ---- The commands -----------------------------------------------------------------------------

class SystemCommands : public ::testing::Test {
protected:
    // Wires the real command table and dispatcher to fake services, so a test calls a command by
    // name and sees the reply a page would get. EXPECT is used because gtest's fatal assertions
    // cannot be used in a constructor.
    SystemCommands() {
        SystemCommandServices services;
        services.base = OptimizerServices{registry, processes, environment, &nvapi};
        services.drive_is_ssd = [] { return true; };
        // Fixed text in place of the machine's hosts file, so results do not depend on the host.
        services.hosts_file = [] { return std::optional<std::string>("0.0.0.0 telemetry.microsoft.com\n"); };
        // Records the member's id and direction, such as "n11 on", and reports success without
        // changing anything. It captures this, so the fixture must outlive the dispatcher that
        // holds it.
        services.run_member = [this](std::string_view, std::string_view id, bool active) -> Outcome {
            members.push_back(std::string(id) + (active ? " on" : " off"));
            return {};
        };
        commands::CommandTable table;
        EXPECT_TRUE(register_system_commands(table, std::move(services)));
        // The table is moved away here, so every command has to be registered before this point.
        dispatcher = std::make_unique<commands::Dispatcher>(std::move(table));
        shell = std::make_unique<commands::fake::FakeShell>(dispatcher->handler());
    }
    ~SystemCommands() override {
        // The shell was built on the dispatcher's handler, so it goes first and no call can come
        // from it once the dispatcher shuts down.
        shell.reset();
        dispatcher->shutdown();
    }
    Reply call(std::string_view name, std::string payload = "{}") {
        return shell->call_and_wait(name, std::move(payload));
    }

    // Shared with the services, so a test can still add answers after the constructor has handed
    // them over.
    std::shared_ptr<platform::FakeRegistry> registry = std::make_shared<platform::FakeRegistry>();
    std::shared_ptr<platform::FakeProcessRunner> processes = std::make_shared<platform::FakeProcessRunner>();
    std::shared_ptr<platform::FakeEnvironment> environment = std::make_shared<platform::FakeEnvironment>();
    // Passed to the services as a plain pointer. It is declared before the dispatcher and
    // therefore destroyed after it.
    FakeNvapi nvapi;
    std::vector<std::string> members;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::unique_ptr<commands::fake::FakeShell> shell;
};

TEST_F(SystemCommands, RepliesAsThePagesExpect) {
    processes->on(platform::program_is("fsutil"), FakeAnswer::exit(0, "NTFS DisableDeleteNotify = 0\r\n"));
    // The exit code 1 is for restart_to_bios, the shutdown call that waits and so turns it into an
    // error. restart_system does not wait and answers null.
    processes->on(platform::program_is("shutdown"), FakeAnswer::exit(1), 1);
    processes->otherwise(FakeAnswer::exit(0));
    EXPECT_EQ(call("get_trim_status"), Reply(R"({"trim_enabled":true,"has_ssd":true})"));
    EXPECT_EQ(call("restart_to_bios"), Reply(std::unexpected("Restart to BIOS not supported here (exit 1)")));
    EXPECT_EQ(call("restart_system"), Reply("null"));
    EXPECT_EQ(call("open_service_manager"), Reply("null"));
    // An ordinary string literal rather than a raw one, because the bytes of the dash are written
    // as escapes.
    EXPECT_EQ(call("realtime_boost_disable"),
              Reply("{\"success\":true,\"message\":\"Realtime Boost disabled \xE2\x80\x94 all settings reverted\"}"));
    EXPECT_EQ(call("network_fix_command"), Reply(R"({"success":true,"message":"Network stack reset successfully"})"));
    // Added after the general answer, yet it takes effect for the renew step. The failure comes
    // back as a normal reply with success false, not as an error like that of restart_to_bios, and
    // the tool's trailing line break is dropped from the message.
    processes->on(platform::any_arg_contains("/renew"), FakeAnswer::exit(1, "Access is denied.\r\n"));
    EXPECT_EQ(call("network_fix_command"),
              Reply(R"({"success":false,"message":"The network stack was not fully reset: ipconfig /renew failed: )"
                    R"(Access is denied."})"));
}

TEST_F(SystemCommands, GamingModeTakesItsFlagAndAnswersNull) {
    processes->otherwise(FakeAnswer::exit(0, "false"));
    EXPECT_EQ(call("set_gaming_mode", R"({"enable":true})"), Reply("null"));
    // On runs one of the two adapter members, off both.
    EXPECT_EQ(members.size(), 13u);
    EXPECT_EQ(members[3], "n11 on");
    // A string is not accepted as a flag. The unchanged count on the next line shows that the call
    // was refused before any member ran.
    EXPECT_FALSE(call("set_gaming_mode", R"({"enable":"yes"})").has_value());
    EXPECT_EQ(members.size(), 13u);
    EXPECT_EQ(call("reset_all_optimizations"), Reply("null"));
    // The reset adds 14 to the earlier 13, one more than switching on, because off covers both
    // adapter members.
    EXPECT_EQ(members.size(), 27u);
}

TEST_F(SystemCommands, TheStatusMapIsOneObjectOfBooleans) {
    processes->otherwise(FakeAnswer::exit(0));
    const auto reply = call("get_optimizations_status");
    ASSERT_TRUE(reply.has_value());
    // Reads the reply into a map of bool, so the test works on the parsed object and not on the
    // order of keys in the text.
    auto map = json::from_text<std::map<std::string, bool>>(*reply);
    ASSERT_TRUE(map.has_value()) << map.error();
    // 152 entries in all. Adding or removing a status key changes this sum, so it has to be
    // updated together with the scan.
    EXPECT_EQ(map->size(), 90u + 61u + 1u);
    EXPECT_TRUE(map->at("enhanced_privacy"));
    EXPECT_TRUE(map->at("s6_ssd"));
}

}  // namespace
}  // namespace od::tweaks
